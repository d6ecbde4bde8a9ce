#pragma once
// The master key: its validity tests, generation, the key file fernet.key, the container hint file,
// the probes against the metadata database and the choice of the key at start-up, setup and import.
// Logs through the spdlog logger "fernet_key_store".
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/connection>

namespace brenmoor::base {

// ---- key text, key file, hint ----

//! A usable Fernet key (trimmed, not "unset-pwd", encrypts and decrypts). Never throws.
bool is_valid_fernet_key(const std::optional<std::string>& key);
//! is_valid_fernet_key and also usable as the 32-byte archive AES key. Never throws.
bool validate_master_encryption_key(const std::optional<std::string>& key);
//! 32 random bytes as URL-safe base64 (44 characters).
std::string generate_master_encryption_key();
//! KELTO_DATA_DIR/fernet.key, else <program folder>/data/fernet.key (Windows: %ProgramData%\Brenmoor).
std::filesystem::path fernet_key_file_path();
//! The valid key in the key file, or nullopt (missing, unreadable, invalid).
std::optional<std::string> read_persisted_fernet_key();
//! Writes the key (trimmed) atomically, 0600, and reads it back. Throws std::invalid_argument
//! "Invalid Fernet key", std::runtime_error on a failed write, KeyFileError on a failed read-back.
void persist_fernet_key_file(const std::optional<std::string>& key);
//! In container installs (KELTO_IN_DOCKER "1") writes KELTO_DATA_DIR/KELTO_FERNET_KEY.txt (0600).
//! Write errors reach the caller.
void write_docker_fernet_env_hint(const std::optional<std::string>& key);
//! The program folder (absolute).
std::filesystem::path _base_dir();

//! An I/O failure of the key file (the read-back did not return the key).
struct KeyFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
//! A check against the metadata server that cannot be made (unreachable, login refused), or a
//! key that does not open the stored secrets.
struct KeyProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- probes ----

//! Where the probes connect. `dbname` is "Brenmoor" in production; tests pass scratch names.
struct ProbeTarget {
  std::string host = "127.0.0.1";
  int port = 5432;
  std::string password;
  std::string user = "postgres";  // blank means "postgres"
  std::string dbname = "Brenmoor";
};
inline constexpr int PROBE_CONNECT_TIMEOUT_SEC = 4;

std::unique_ptr<pqxx::connection> _connect_brenmoor(const ProbeTarget& target);
//! The server answered but the metadata database does not exist (SQLSTATE 3D000 or its message in
//! English, Polish, French, German or Spanish naming the database). Never throws.
bool _is_missing_brenmoor_db(const std::string& error_text, const std::string& sqlstate = {},
                             const std::string& dbname = "Brenmoor");
//! True when settings.value, repositories.password or db_servers.password holds a value. False when
//! the database is missing. Throws KeyProbeError when the server cannot be used.
bool database_has_encrypted_secrets(const ProbeTarget& target);
//! The same, retried `attempts` times `delay_sec` apart while the server cannot be used.
bool _database_has_encrypted_secrets_with_retry(const ProbeTarget& target, int attempts = 8,
                                                double delay_sec = 1.5);
//! True when the first stored value of some place decrypts with `key`, or nothing is stored; false
//! otherwise, also when the key is unusable or the connection fails.
bool key_unlocks_database(const std::string& key, const ProbeTarget& target);

// ---- resolution ----

struct KeyCandidate {
  std::string label;  // "file", "env", "config"
  std::string key;
};
std::vector<KeyCandidate> _collect_candidates(const std::optional<std::string>& config_key);
std::string _persist_install_fernet_candidate(const std::vector<KeyCandidate>& candidates);

//! The key the installation would use (file, env, config), without touching the database.
std::optional<std::string> preferred_install_fernet_key(
    const std::optional<std::string>& config_key = std::nullopt);

//! The setup wizard's choice: (key, reused_install_key). Throws std::invalid_argument
//! "Invalid Fernet key" for a pasted key that fails the master key test. Writes nothing.
std::pair<std::string, bool> choose_initial_setup_fernet_key(
    const std::optional<std::string>& user_key, bool generate_requested,
    const std::optional<std::string>& config_key = std::nullopt);

//! The key the process starts on. Throws KeyProbeError (no key opens the stored secrets, or the
//! server is unreachable and there is no candidate) and the key file writer's errors for a new key.
std::string resolve_fernet_key(const std::optional<std::string>& config_key, const ProbeTarget& target);

//! Import: (key or nullopt, needs_user_key). Throws KeyProbeError when the server is unreachable.
std::pair<std::optional<std::string>, bool> resolve_import_fernet_key(
    const ProbeTarget& target, const std::optional<std::string>& user_provided_key = std::nullopt,
    const std::optional<std::string>& config_key = std::nullopt);

//! Host names under which the container distribution reaches its own PostgreSQL (8 × 1.5 s probe).
bool is_companion_db_host(const std::string& host);

inline constexpr const char* KEY_MISMATCH_MESSAGE =
    "Klucz szyfrowania (Fernet) nie pasuje do danych w bazie PostgreSQL. Przy aktualizacji/reinstalacji użyj "
    "tego samego klucza co wcześniej (plik fernet.key w katalogu danych / ProgramData, lub KELTO_FERNET_KEY "
    "z "
    "pierwszej instalacji). Nowy klucz nie został wygenerowany, aby nie utracić haseł repozytoriów i "
    "ustawień.";

}  // namespace brenmoor::base
