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
//! Installs another master key in memory, then writes the key file, then the container hint.
//! Throws std::invalid_argument for an invalid key (nothing changed); file errors reach the caller.
void apply_master_encryption_key(const std::optional<std::string>& key);
//! Stores the master key as archive key when none is set. Never throws.
void _sync_backup_encryption_key_with_fernet();

}  // namespace brenmoor::metadata
