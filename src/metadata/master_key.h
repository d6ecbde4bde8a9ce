#pragma once
// The process master key and its cipher (replaced together), sealed secrets, and the archive key.
#include <optional>
#include <string>

namespace brenmoor::metadata {

//! Installs the process key pair at start-up (the key chosen by the master-key resolution). Builds
//! the cipher and self-tests it; throws std::runtime_error "Nieprawidłowy klucz szyfrowania: ..." on
//! a key it cannot use.
void set_process_master_key(const std::string& key);
//! The master key text (`FERNET_KEY`); empty before start-up installed one.
std::string process_master_key();

//! The Fernet token text of `plaintext` under the current key; throws when no key is installed.
std::string seal_secret(const std::string& plaintext);
//! Opens a token (no age limit); nullopt when it does not open or no key is installed.
std::optional<std::string> open_secret(const std::string& token);

//! The archive key: the runtime `backup_encryption_key` trimmed, else the master key.
std::string _backup_encryption_key();
//! Installs another master key: writes and reads back the key file, re-seals every stored secret
//! that opens with the current key under the new one (one transaction), then swaps the pair in
//! memory and writes the container hint. Throws std::invalid_argument for an invalid key (nothing
//! changed); when the file or the re-seal fails the old key file is put back, memory keeps the old
//! key and the error reaches the caller. Secrets that do not open with the current key (an
//! imported database sealed with the new key) are left as they are.
void apply_master_encryption_key(const std::optional<std::string>& key);
//! Stores the master key as archive key when no archive key row exists (or it holds blanks).
//! Throws std::runtime_error with the key-mismatch text when a stored archive key does not open
//! with the master key: it is never replaced. Other errors are logged at debug level.
void _sync_backup_encryption_key_with_fernet();

//! The sealed columns: table and byte column holding Fernet tokens under the master key.
struct SealedColumn {
  const char* table;
  const char* column;
};
inline constexpr SealedColumn SEALED_COLUMNS[] = {
    {"settings", "value"}, {"repositories", "password"}, {"db_servers", "password"}};

}  // namespace brenmoor::metadata
