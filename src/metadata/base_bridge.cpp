/*
 * Passes configuration, cipher and key file calls on to the base layer in plain strings and
 * optionals. It holds no state: a cipher is built from the given key on each call, and the key
 * file functions work on the file alone, not on the key pair in memory.
 */
#include "metadata/base_bridge.h"

#include <filesystem>

#include "base/config.h"
#include "base/fernet.h"
#include "base/fernet_key_store.h"

namespace brenmoor::metadata::base_bridge {

BaseValues base_values() {
  const auto& c = base::base_config();
  BaseValues v;
  v.pg_bin = c.PG_BIN;
  v.seven_zip = c.SEVEN_ZIP;
  v.pg_dumpall_path = c.PG_DUMPALL_PATH;
  v.smtp_server = c.SMTP_SERVER;
  v.smtp_port = c.SMTP_PORT;
  v.email_from = c.EMAIL_FROM;
  v.email_to = c.EMAIL_TO;
  v.email_user = c.EMAIL_USER;
  v.email_pass = c.EMAIL_PASS;
  v.backup_dir = c.BACKUP_DIR;
  v.server = c.SERVER;
  v.pg_port = c.PG_PORT;
  v.pgpassword = c.PGPASSWORD;
  return v;
}

std::string fernet_encrypt(const std::string& key, const std::string& plaintext) {
  return base::Fernet(key).encrypt(plaintext);
}

std::optional<std::string> fernet_decrypt(const std::string& key, const std::string& token) {
  try {
    // The cipher is built inside the try, so an unusable key gives nullopt just like a token that
    // does not open.
    return base::Fernet(key).decrypt(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool valid_master_key(const std::string& key) { return base::validate_master_encryption_key(key); }
void persist_key_file(const std::string& key) { base::persist_fernet_key_file(key); }
void write_key_hint(const std::string& key) { base::write_docker_fernet_env_hint(key); }
std::optional<std::string> read_key_file() { return base::read_persisted_fernet_key(); }
void remove_key_file() {
  std::error_code ec;
  // With the error_code overload an absent file or a failed removal does not throw.
  std::filesystem::remove(base::fernet_key_file_path(), ec);
}
std::string key_mismatch_message() { return base::KEY_MISMATCH_MESSAGE; }

}  // namespace brenmoor::metadata::base_bridge
