#pragma once
// Internal: the one place where this library reaches the base layer (configuration, Fernet, key file).
#include <optional>
#include <string>

namespace brenmoor::metadata::base_bridge {

//! The base configuration values the runtime settings default to, read now.
struct BaseValues {
  std::string pg_bin, seven_zip, pg_dumpall_path, smtp_server;
  int smtp_port = 25;
  std::string email_from, email_to, email_user, email_pass;
  std::string backup_dir;
  std::string server;
  int pg_port = 5432;
  std::string pgpassword;
};
BaseValues base_values();

//! Fernet token text of `plaintext`; throws on an unusable key.
std::string fernet_encrypt(const std::string& key, const std::string& plaintext);
//! Opens a token without an age limit; nullopt when it does not open.
std::optional<std::string> fernet_decrypt(const std::string& key, const std::string& token);
//! A valid master key (Fernet form, 32 bytes, not the placeholder).
bool valid_master_key(const std::string& key);
//! Writes the key file; throws on failure.
void persist_key_file(const std::string& key);
//! Writes the container key hint (nothing outside container installs); throws on failure.
void write_key_hint(const std::string& key);
//! The valid key the key file holds now, or nullopt.
std::optional<std::string> read_key_file();
//! Removes the key file (nothing when absent). Never throws.
void remove_key_file();
//! The start-up refusal text for stored secrets that the master key does not open.
std::string key_mismatch_message();

}  // namespace brenmoor::metadata::base_bridge
