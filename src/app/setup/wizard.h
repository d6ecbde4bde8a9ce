#pragma once
// The first-run setup wizard: its guards and language, the local configuration files, the checks
// of a metadata server the wizard is pointed at, and the switch of the running process onto it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/core/web.h"
#include "app/settings/host_paths.h"
#include "base/config.h"

namespace brenmoor::app::setup {

inline constexpr const char* _SETUP_RECONFIG_SESSION_KEY = "setup_reconfig_unlocked_at";
inline constexpr double _SETUP_RECONFIG_TTL_SEC = 1800;
inline constexpr const char* CONTAINER_BACKUP_ROOT = "/app/backups";

void register_routes(core::RouteTable& routes);

// ---- guards and language ----

//! `?lang=en|pl` is stored in the session; the session language, else "en".
std::string _setup_wizard_lang(core::Request& req);
//! True while the session's unlock stamp is at most 1800 s old; an expired or unreadable stamp is
//! removed from the session.
bool _setup_reconfig_unlocked(core::Request& req);
//! nullopt when wizard work may go on: the installation really needs setup and the caller is on
//! this machine or holds the setup token, or the session unlocked reconfiguration. Otherwise the
//! refusal text in `lang`; an unreachable metadata database refuses (the wizard never opens then).
std::optional<std::string> _setup_guard_reconfig_message(core::Request& req, const std::string& lang);
//! The guard as the 403 JSON answer {"status": "ERROR", "message": ...}, or nullopt.
std::optional<core::Response> _setup_api_guard_response(core::Request& req, const std::string& lang);
//! {"status": "ERROR", "message": text} with the status.
core::Response wizard_error(int status, const std::string& message);

// ---- container paths (one set of rules with the settings page) ----

using settings::_docker_backup_host_path;
using settings::_repo_path_for_storage;
using settings::host_backup_path;
using settings::in_docker_runtime;
using settings::to_display_path;

// ---- local configuration files ----

//! A text literal that config_local.py's reader turns back into exactly `value` (one line always).
std::string python_text_literal(std::string_view value);
//! The whole text of config_local.py for these connection values and master key.
std::string config_local_text(const base::MetadataConnectionSettings& server, const std::string& master_key);
//! Where the wizard writes config_local.py (the program folder; tests point it elsewhere).
std::filesystem::path config_local_path();
void set_config_local_path_for_tests(const std::optional<std::filesystem::path>& path);
//! Writes config_local.py (and its ProgramData copy), app_pg.json and fernet.key from the metadata
//! server and master key in force, each through the atomic writer with mode 0600. Throws
//! std::runtime_error naming what failed.
void persist_config_local_for_service_restart();

// ---- a metadata server the wizard is pointed at ----

struct PgTarget {
  std::string host;
  int port = 5432;
  std::string user = "postgres";
  std::string password;
};

//! Counts of a metadata database, as the PostgreSQL test reports them.
struct TargetInspection {
  bool database_exists = false;
  nlohmann::json stats = nlohmann::json::object();  // settings_rows ... admin_rows
  long long admin_rows = 0;
  bool saved_configuration = false;  // rows in settings, db_servers, repositories or backup_plans
};

//! "connection refused", "timed out", "host name not found" for a server that did not answer;
//! otherwise the readable server message.
std::string short_connect_error(const std::exception& e);
//! nullopt when the login works on the server's "postgres" database; else the error text.
std::optional<std::string> probe_login(const PgTarget& target, int timeout_sec = 5);
//! Reads the counts of the metadata database on `target`. Throws when it cannot be inspected.
TargetInspection inspect_target(const PgTarget& target);
//! Whether `user` names an account in the target's metadata database (false without database or table).
bool target_user_exists(const PgTarget& target, const std::string& username);

enum class KeyProof { opens, does_not_open, nothing_sealed };
//! Whether `key` opens the sealed values of the target's metadata database. A read that fails is
//! an error (std::runtime_error), never a pass.
KeyProof prove_key(const std::string& key, const PgTarget& target);

//! (key, nullopt) or (nullopt, text in `lang`): the typed key, or with `entered_key_only` false the
//! installation's own keys, that opens the target's sealed values; with nothing sealed the typed key,
//! else an installation key, else a new key. Throws std::runtime_error when the target cannot be read.
std::pair<std::optional<std::string>, std::optional<std::string>> _setup_resolve_import_fernet_key(
    const PgTarget& target, const std::string& user_key, const std::string& lang, bool entered_key_only = false);
//! nullopt when the metadata database on `target` may be taken over; else the refusal text.
std::optional<std::string> _setup_probe_can_quick_import(const PgTarget& target, const std::string& lang);

//! Moves the running process onto another metadata server and master key, step by step; unless
//! commit() is called, the destructor puts back the server, the master key (re-sealing what was
//! re-sealed), the key file and the configuration files as they were.
class MetadataSwitch {
 public:
  MetadataSwitch();
  ~MetadataSwitch();
  MetadataSwitch(const MetadataSwitch&) = delete;
  MetadataSwitch& operator=(const MetadataSwitch&) = delete;
  //! Points every metadata connection at `target`, creates its metadata database when missing and
  //! runs the schema pass. Throws std::runtime_error with the text in `lang`.
  void switch_server(const PgTarget& target, const std::string& lang);
  //! Installs the master key (key file, re-seal, memory). Throws as apply_master_encryption_key.
  void install_key(const std::string& key);
  //! persist_config_local_for_service_restart.
  void write_config_files();
  void commit();

 private:
  struct FileCopy {
    std::filesystem::path path;
    std::optional<std::string> content;  // nullopt: the file did not exist
  };
  static FileCopy copy_of(const std::filesystem::path& path);
  static void put_back(const FileCopy& copy);
  base::MetadataConnectionSettings old_server_;
  std::string old_key_;
  std::vector<FileCopy> files_;
  bool key_changed_ = false;
  bool server_changed_ = false;
  bool committed_ = false;
};

//! Serialises every state-changing wizard request (setup save, import, unlock).
std::mutex& setup_mutex();

// ---- the wizard form ----

//! The form values for a reopened wizard (20 keys, never a password or key).
nlohmann::json _setup_collect_prefill();
//! The form values of a new installation.
nlohmann::json _setup_first_run_defaults();
//! The setup page with its context (and `extra` over it).
core::Response _render_setup_template(core::Request& req, const std::optional<std::string>& error,
                                      const nlohmann::json& extra = nlohmann::json::object());
//! The first database server to back up as the wizard's form names it.
struct SetupSourceServer {
  std::string name, engine, instance, host, user, password;
  int port = 0;
};
//! The source server the form names (the metadata server when "same as above" is ticked, its
//! password `metadata_password` when the form left it blank); nullopt when it names none or lacks a
//! host or user.
std::optional<SetupSourceServer> _setup_source_server(const core::Request& req, const std::string& metadata_password);
//! Why the wizard cannot use the source server or the repository path the form names, in `lang`;
//! nullopt when both are usable (or not given). Only reads: nothing is stored or left behind.
std::optional<std::string> _setup_check_source_and_repository(const core::Request& req, const std::string& repo_path,
                                                              const std::string& metadata_password,
                                                              const std::string& lang);
//! Stores the wizard's source server: updates the row an earlier save of the wizard made, else
//! inserts one. Never throws; failures are logged.
void _insert_setup_backup_server_if_requested(const core::Request& req, bool skip);

}  // namespace brenmoor::app::setup
