#pragma once
// Which PostgreSQL client programs (pg_dump, psql, pg_dumpall, pg_restore) to run against a server:
// discovery of the installed client majors, the server's version, the choice, and the wrapper that
// feeds it the panel's settings.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

//! Client major -> bin folder holding that client's pg_dump.
using ClientMap = std::map<int, std::string>;

struct PgVersion {
  int major = 0;
  int minor = 0;
  bool operator==(const PgVersion&) const = default;
};

//! Reads "PostgreSQL 16.4 on ...", "pg_dump (PostgreSQL) 15.20", "psql (PostgreSQL) 15.10 (Debian
//! 15.10-0+deb12u1)", "PostgreSQL 17beta1" (minor 0). Throws std::invalid_argument
//! "Nie rozpoznano wersji PostgreSQL: '<text>'" otherwise.
PgVersion parse_pg_version_string(std::optional<std::string_view> version_text);

bool _pg_dump_exists(const std::string& bin_dir, bool runtime_is_linux);
//! The major of `bin_dir`'s pg_dump from "--version" (8 s limit), or nothing. Never throws.
std::optional<int> _read_client_major_from_dump(const std::string& bin_dir, bool runtime_is_linux);
ClientMap _scan_bundled_tools(const std::string& base_dir, bool runtime_is_linux);
ClientMap _scan_linux_pgdg();
ClientMap _scan_windows_program_files();
//! Every installed client, cached per arguments for the life of the process; the caller's own copy.
ClientMap list_available_pg_clients(const std::string& base_dir, bool runtime_is_linux,
                                    const std::optional<std::string>& user_pg_bin = std::nullopt,
                                    bool include_program_files = true);
//! {"platform", "clients": [{"major","bin_dir","pg_dump","version_label"}], "majors"}.
nlohmann::ordered_json describe_available_clients(
    const std::string& base_dir, bool runtime_is_linux,
    const std::optional<std::string>& user_pg_bin = std::nullopt, bool include_program_files = true);

//! Where the scans look; tests point them at fake folders. Clears the scan cache.
struct PgScanRoots {
  std::string linux_pgdg = "/usr/lib/postgresql";
  std::string windows_program_files = "C:\\Program Files\\PostgreSQL";
};
void set_pg_scan_roots_for_tests(const PgScanRoots& roots);
void _clear_client_scan_cache();

// ---- server version and choice ----

inline constexpr double _SERVER_VERSION_CACHE_TTL = 300.0;

//! One connection (libpq, database "postgres") and "SELECT version()". Errors reach the caller.
PgVersion detect_server_pg_version(const std::optional<std::string>& host,
                                   const std::optional<std::string>& port,
                                   const std::optional<std::string>& user,
                                   const std::optional<std::string>& password, int connect_timeout = 5);
//! The cache key: "id:<server_id>" or the (host, port text, user) triple; never the password.
std::string _server_version_cache_key(std::optional<int> server_id, const std::optional<std::string>& host,
                                      const std::optional<std::string>& port,
                                      const std::optional<std::string>& user);
//! `now` is seconds since the epoch (the wall clock when absent).
std::optional<PgVersion> _cache_get_server_version(const std::string& server_key,
                                                   std::optional<double> now = {});
void _cache_set_server_version(const std::string& server_key, int major, int minor,
                               std::optional<double> now = {});
PgVersion get_server_pg_version(const std::optional<std::string>& host,
                                const std::optional<std::string>& port,
                                const std::optional<std::string>& user,
                                const std::optional<std::string>& password,
                                std::optional<int> server_id = std::nullopt, int connect_timeout = 5);
//! The server's own major when installed, else the smallest newer one, else nothing.
std::optional<int> select_client_major(int server_major, const ClientMap& available);

//! The client programs chosen for one server.
struct PgToolSelection {
  std::string pg_dump;
  std::string psql;
  std::string pg_dumpall;
  std::string pg_restore;
  std::string bin_dir;
  std::optional<int> client_major;
  std::optional<int> server_major;
  std::optional<int> server_minor;
  std::string selection_reason = "default_newest";  // exact_major, newer_client, no_compatible_client
  std::vector<int> available_majors;
};
void to_json(nlohmann::ordered_json& j, const PgToolSelection& s);

struct PgToolsRequest {
  std::string base_dir;
  bool runtime_is_linux = true;
  std::optional<std::string> user_pg_bin;
  std::optional<std::string> user_pg_dumpall_path;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<int> server_id;
  bool docker_lab = false;
  std::function<bool(const std::optional<std::string>&)> stored_pg_path_looks_windows;
};
//! Never fails on an unreachable server (a warning, then the newest client).
PgToolSelection resolve_pg_tools(const PgToolsRequest& request);

// ---- the panel's wrapper: its settings, its server, its monitor line ----

bool _runtime_is_linux();
//! KELTO_IGNORE_CONFIG_LOCAL == "1", or `dockerenv_path` is a regular file.
bool _docker_lab_runtime(const std::string& dockerenv_path = "/.dockerenv");
//! ".exe" (any case), "Program Files" or "program files" in the path.
bool _stored_pg_path_looks_windows(const std::optional<std::string>& stored);

//! The panel's settings the wrapper reads (runtime options; nothing or empty means "not set").
struct PgToolSettings {
  std::optional<std::string> pg_bin;
  std::optional<std::string> pg_dumpall_path;
  // The panel's own database server, used when no credentials are given.
  std::optional<std::string> db_host, db_port, db_user, db_password;
};
using SettingLookupFn = std::function<std::optional<std::string>(const std::string& key)>;
//! The settings read through `opt` (the caller passes the runtime option reader).
PgToolSettings pg_tool_settings(const SettingLookupFn& opt);

//! The selection for `creds` (empty or none: the panel's own database server from the settings).
PgToolSelection _pg_tools(const PgToolSettings& settings, const std::optional<Credentials>& creds = std::nullopt,
                          std::optional<int> server_id = std::nullopt);
//! "pg_dump", "psql", "pg_restore" (".exe" ignored); anything else gives the pg_dump path.
std::string _pg_executable(const PgToolSettings& settings, std::string_view tool_name,
                           const std::optional<Credentials>& creds = std::nullopt,
                           std::optional<int> server_id = std::nullopt);
std::string _pg_dumpall_executable(const PgToolSettings& settings,
                                   const std::optional<Credentials>& creds = std::nullopt,
                                   std::optional<int> server_id = std::nullopt);
//! The translated line that explains a selection; "" when the server's version is unknown.
std::string pg_selection_line(const PgToolSelection& selection, std::string_view lang);
//! Makes a selection, logs its line at info level and returns it ("" without a server version).
//! `lang` is the monitor's language.
std::string _log_pg_tool_selection(const PgToolSettings& settings,
                                   const std::optional<Credentials>& creds = std::nullopt,
                                   std::optional<int> server_id = std::nullopt, std::string_view lang = "en");
nlohmann::ordered_json _pg_clients_status(const PgToolSettings& settings);
//! The selection's fields with `message` (the line) and `ok` (not "no_compatible_client").
nlohmann::ordered_json _pg_probe_for_creds(const PgToolSettings& settings,
                                           const std::optional<Credentials>& creds = std::nullopt,
                                           std::optional<int> server_id = std::nullopt,
                                           std::string_view lang = "en");
//! "🟢 Online" or "🔴 Offline" (3 s connect). Never throws.
std::string check_server_status(const std::string& host, int port, const std::string& username,
                                const std::string& password);

}  // namespace brenmoor::db_engines
