#pragma once
// Moving a panel's configuration to another installation: the migration package (a ZIP holding
// "package.json"), its export, loading with a proof of the source master key, repository path
// remapping between a Windows and a container installation, and the apply into the metadata
// database with every secret re-sealed under the target key.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "metadata/metadata_db.h"

#include "base/fernet.h"

namespace brenmoor::installation_migration {

using Json = nlohmann::ordered_json;

//! A refusal meant for the user: the message is a complete sentence shown unchanged.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PACKAGE_FORMAT = "brenmoor.migration";
inline constexpr int PACKAGE_VERSION = 1;
inline constexpr const char* PACKAGE_FILENAME_PREFIX = "Brenmoor_migration_";
inline constexpr const char* PACKAGE_MEMBER = "package.json";
inline constexpr const char* EXPORT_TABLES[] = {"settings",     "users",          "db_servers",
                                                "repositories", "backup_plans",   "password_reset_tokens",
                                                "audit_log",    "written_backups"};
inline constexpr const char* SKIP_IMPORT_TABLES[] = {"chart_cache"};
inline constexpr std::pair<const char*, const char*> ALERT_CLEAR_KEYS[] = {{"alerts", "last_alert_level"},
                                                                           {"alerts", "last_alert_sent_at"}};
inline constexpr const char* APP_KEYS_KEEP_ON_TARGET[] = {
    "pg_bin",    "cert_mode",       "waitress_port",   "update_channel",   "key_pem_path",  "proxy_port",
    "seven_zip", "tls_server_name", "pg_dumpall_path", "waitress_threads", "waitress_host", "cert_pem_path"};
inline constexpr const char* _FERNET_PROOF_PLAIN = "brenmoor-migration-key-proof-v1";  // 31 bytes
inline constexpr const char* _FERNET_UNLOCK_HINT =
    "Source Fernet key does not unlock this package. Use the SOURCE install key from "
    "%ProgramData%\\Brenmoor\\fernet.key (Windows) or data/fernet.key / KELTO_FERNET_KEY (Docker) — not "
    "Settings → “Show saved key” for .kvz backups if that key differs after a prior migration.";

//! Largest package upload read at all, and largest "package.json" it may inflate to.
inline constexpr std::size_t MAX_PACKAGE_BYTES = 64u << 20;
inline constexpr std::size_t MAX_PACKAGE_JSON_BYTES = 256u << 20;
//! Deepest JSON nesting "package.json" may have.
inline constexpr int PACKAGE_JSON_DEPTH_LIMIT = 64;

bool is_app_key_kept_on_target(std::string_view key);

//! Opens a new metadata connection that the caller owns.
using ConnFactory = std::function<metadata::db::Conn()>;

// ---- package format and export -------------------------------------------------------------------

struct ExportResult {
  std::string bytes;  // the ZIP archive
  Json summary;       // {tables: {name: rows}, source: {distribution, app_version}}
};

//! Reads the exported tables (a table whose SELECT fails is skipped with an info line) and builds
//! the package in memory, with a key proof when `fernet_key` is usable. Password-reset tokens are
//! never exported (the table is written empty). Throws the database or writer error; a cell type
//! the package cannot carry (NUMERIC, INTERVAL) ends the export.
ExportResult export_package(const ConnFactory& conn_factory, const std::string& source_distribution,
                            const std::string& source_version, const std::optional<std::string>& fernet_key);

//! Standard padded base64, or nullopt for nullopt.
std::optional<std::string> _b64(const std::optional<std::string>& data);
//! Decodes a `__b64__` text (characters outside the alphabet skipped); null gives nullopt. Throws
//! std::invalid_argument for a value that is no ASCII text or does not decode.
std::optional<std::string> _unb64(const Json& value);
//! The row with `__b64__` cells as binary values and `__json__` cells unwrapped; throws as _unb64.
Json _decode_row(const Json& row);

// ---- loading and key proof -------------------------------------------------------------------------

//! Opens the ZIP, reads "package.json" (bounded by MAX_PACKAGE_JSON_BYTES however the archive
//! describes it) and checks format and version. Throws MigrationError with the user's message;
//! other malformed content throws std::runtime_error.
Json load_package_bytes(std::string_view data);
//! The key proof, then distinct db_servers/repositories passwords and settings values over 20 bytes.
std::vector<std::string> collect_fernet_samples(const Json& pkg);
//! The cipher of `key` once one sample opens with it; MigrationError otherwise.
base::Fernet prove_fernet_key(const std::string& key, const std::vector<std::string>& samples);
//! The secret re-sealed under `dst`; an empty blob stays empty; nullopt when `src` cannot open it.
std::optional<std::string> reencrypt_blob(std::string_view blob, const base::Fernet& src,
                                          const base::Fernet& dst);

// ---- repository path remapping ---------------------------------------------------------------------

std::string default_local_backup_dir(const std::optional<std::string>& distribution,
                                     const std::string& env_backup = "");
bool _is_docker_path(const std::optional<std::string>& path);
bool re_win_path(const std::optional<std::string>& p);
bool _is_windows_path(const std::optional<std::string>& path);
//! {path, auto, needs_user, note, original}. S3 and SMB roots are kept as they are in every case.
Json remap_repository_path(const std::optional<std::string>& path,
                           const std::optional<std::string>& source_distribution,
                           const std::optional<std::string>& target_distribution,
                           const std::optional<std::string>& target_default);
//! {source_distribution, target_distribution, repositories, needs_user, auto_changes}.
Json preview_remap(const Json& pkg, const std::string& target_distribution,
                   const std::string& target_default_backup);

// ---- apply -----------------------------------------------------------------------------------------

struct ApplyOptions {
  std::string target_distribution;
  std::string target_default_backup;
  //! Repository id (as text) to the path the administrator chose; blank values are ignored.
  Json repo_path_overrides = Json::object();
  bool keep_target_app_keys = true;
  //! The target's own non-blank values of APP_KEYS_KEEP_ON_TARGET.
  std::vector<std::pair<std::string, std::string>> target_app_settings;
  //! Replace `users` with the package's accounts (never the applying account).
  bool replace_users = false;
  //! The account doing the apply: kept as it is on the target.
  std::string applying_user;
  //! The remap preview the administrator saw; a different one now refuses the apply.
  std::optional<Json> expected_remap;
  //! Longest wait for a table lock, and longest single statement.
  int lock_timeout_ms = 10000;
  int statement_timeout_ms = 120000;
};

//! Replaces the configuration tables in one transaction: {ok, remap, repo_paths_applied,
//! users_replaced, audit_rows_appended}. Throws MigrationError for a refusal (unopenable secrets,
//! foreign keys from outside tables, a row that does not insert, a changed remap); any error leaves
//! the target unchanged.
Json apply_package(const Json& pkg, const ConnFactory& conn_factory, const base::Fernet& source_fernet,
                   const base::Fernet& target_fernet, const ApplyOptions& options);

//! A quoted SQL identifier ("" doubled).
std::string quote_ident(std::string_view name);

}  // namespace brenmoor::installation_migration
