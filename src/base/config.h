#pragma once
// Base configuration: the values the panel starts from, built once at start-up from the process
// environment (KELTO_* variables with their defaults), then config_local.py, or, when that file is
// ignored (container runs), app_pg.json on the data volume.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config_local.h"

namespace brenmoor::base {

//! Marks a password or key as not configured; never accepted as a credential or key.
inline constexpr const char* UNSET_PLACEHOLDER = "unset-pwd";

//! The mail defaults of an installation nobody configured: a host and mailboxes that reach nobody
//! and a login to stand in. A form shows them as placeholders, never as values it would store.
inline constexpr const char* DEFAULT_SMTP_SERVER = "smtp.invalid";
inline constexpr const char* DEFAULT_EMAIL_FROM = "brenmoor@example.invalid";
inline constexpr const char* DEFAULT_EMAIL_TO = "admin@example.invalid";
inline constexpr const char* DEFAULT_EMAIL_USER = "smtp-user";

//! The public values, by the names the rest of the system reads.
struct BaseConfig {
  std::string SERVER = "127.0.0.1";
  std::string PGPASSWORD = UNSET_PLACEHOLDER;
  int PG_PORT = 5432;
  std::string PG_ADMIN_USER = "postgres";
  std::string DB_NAME = "Brenmoor";
  std::string USERNAME = "admin";
  std::string PASSWORD = UNSET_PLACEHOLDER;
  std::string BACKUP_DIR;
  std::string PG_BIN;
  std::string PG_DUMPALL_PATH;
  std::string SEVEN_ZIP;
  std::string SMTP_SERVER = DEFAULT_SMTP_SERVER;
  int SMTP_PORT = 25;
  std::string EMAIL_FROM = DEFAULT_EMAIL_FROM;
  std::string EMAIL_TO = DEFAULT_EMAIL_TO;
  std::string EMAIL_USER = DEFAULT_EMAIL_USER;
  std::string EMAIL_PASS = UNSET_PLACEHOLDER;
  std::string FERNET_KEY = UNSET_PLACEHOLDER;
  //! Second place of config_local.py (the setup wizard writes its copy there); "" when there is none.
  std::string PROGRAMDATA_CONFIG_LOCAL_PATH;

  // Derived, private to the loader but kept for callers that need the places.
  std::filesystem::path base_dir;               // the program folder
  std::filesystem::path app_config_local_path;  // <program folder>/config_local.py

  //! Every value config_local.py assigned, by name, with the type it had in the file (also names
  //! the table above does not know). Empty when the file was not read.
  std::map<std::string, ConfigValue> local_values;
};

//! Where the loader looks; tests point these at scratch folders.
struct BaseConfigOptions {
  std::filesystem::path base_dir;                        // empty: the program folder
  std::filesystem::path dockerenv_path = "/.dockerenv";  // the container runtime's mark
};

//! Builds the configuration: environment and defaults, then config_local.py, then app_pg.json.
//! Throws std::invalid_argument for a KELTO_PG_PORT / KELTO_SMTP_PORT that is not an integer and
//! ConfigLocalError for a faulty config_local.py (nothing of that file is applied). Reads the
//! environment through env_get; may set KELTO_SERVER/PG_PORT/PG_ADMIN_USER/PGPASSWORD (app_pg.json).
BaseConfig build_base_config(const BaseConfigOptions& options = {});

//! Builds the process-wide configuration once (later calls return the first result). Throws as
//! build_base_config.
const BaseConfig& init_base_config(const BaseConfigOptions& options = {});
//! The process-wide configuration; builds it with the defaults when init_base_config was not called.
const BaseConfig& base_config();

//! What opens a metadata-database connection (see metadata_connection.h).
struct MetadataConnectionSettings {
  std::string host;
  int port = 5432;
  std::string user = "postgres";
  std::string password;
  std::string dbname = "Brenmoor";
};
//! SERVER, PG_PORT, PG_ADMIN_USER, PGPASSWORD of the process configuration; the database is
//! DB_NAME ("Brenmoor" unless KELTO_DB_NAME names another).
MetadataConnectionSettings metadata_connection_settings();
MetadataConnectionSettings metadata_connection_settings(const BaseConfig& cfg);

//! First entry that is non-empty and names an existing file or folder, else `fallback`.
std::string _first_existing(const std::vector<std::string>& paths, const std::string& fallback);

//! True when config_local.py is to be ignored: KELTO_IGNORE_CONFIG_LOCAL is 1/true/yes/on (trimmed,
//! any case), or `dockerenv_path` exists as a regular file.
bool _ignore_config_local(const std::filesystem::path& dockerenv_path = "/.dockerenv");

//! The config_local.py layer over `cfg`: reads the program-folder copy (and creates the ProgramData
//! copy when missing), else the ProgramData copy. Throws ConfigLocalError / std::runtime_error.
void apply_config_local_layer(BaseConfig& cfg, const std::filesystem::path& dockerenv_path = "/.dockerenv");

//! Reads, verifies and applies one copy of config_local.py over `cfg`; all or nothing.
void _exec_config_local_py(BaseConfig& cfg, const std::filesystem::path& path);

//! Loads `path` (KEY=VALUE lines, "#" comments, optional "export ", optional quotes) into the
//! process environment; a variable that is already set keeps its value. A missing file is no error.
//! Returns the number of variables set.
int load_dotenv(const std::filesystem::path& path);

}  // namespace brenmoor::base
