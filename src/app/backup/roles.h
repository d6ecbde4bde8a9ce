#pragma once
// Roles dumps: the server-level security objects of one server in one SQL file under the
// repository's "roles" folder, their listing, the gate a requested dump path passes, and the replay
// of a dump on a server.
//
// A dump holds password hashes: it is written 0600 under a temporary name, renamed when complete,
// and sealed with an HMAC under the master key in a ".hmac" file beside it. Only a dump whose seal
// matches is ever replayed.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/server_credentials.h"

namespace brenmoor::app::backup {

struct RolesDumpResult {
  std::string path;                   // full path of the file written
  std::vector<std::string> warnings;  // the SQL Server export's warnings; empty for PostgreSQL
  std::string engine;
};

//! Writes a roles-only dump of `server_id` (null: the default server) below repository
//! `repository_id`'s "roles" folder. Nothing when the file came out empty or the engine has no
//! role dump; other failures are logged and thrown.
std::optional<RolesDumpResult> dump_roles(const nlohmann::json& server_id,
                                          const nlohmann::json& repository_id);

struct RolesRestoreResult {
  bool ok = true;
  std::vector<std::string> warnings;  // statements the target refused (PostgreSQL) or skipped blocks
  std::string engine;
};

//! Replays a panel-written roles dump on `target_server_id` (none or 0: the runtime default
//! server). Throws on every failure: a refused path or seal, an engine without a roles replay, a
//! client that failed or ran out of time.
RolesRestoreResult restore_roles(const std::string& roles_file_path,
                                 std::optional<int> target_server_id = std::nullopt);

//! A requested path that is refused (empty, badly named, outside every roles folder, not sealed).
class RolesPathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
//! A requested dump that does not exist.
class RolesFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The folders dumps are accepted from, canonical: the default backup folder's "roles", then each
//! repository's. Never throws (an unreadable catalogue leaves the default root only).
std::vector<std::string> _roles_dump_allowed_roots();
//! The canonical path of an existing roles dump inside an allowed root. Throws RolesPathError or
//! RolesFileNotFound with the user-facing text.
std::string _resolve_roles_dump_path(const std::optional<std::string>& roles_file_path);

//! The roles dumps below the repository's (none/0/unknown: the backup folder's) "roles" folder,
//! newest first: {path, filename, date, server_name, size}. Never throws; failures give [].
std::vector<nlohmann::ordered_json> list_role_dumps(std::optional<long long> repository_id = std::nullopt);

//! The server part of a dump file name for a server ("default" for none), as dumps are named.
std::string roles_file_label(std::optional<int> server_id);
//! A server label made safe as one folder level: letters, digits, "-", "_" and inner "." kept,
//! everything else "_"; never empty, ".", ".." or hidden.
std::string sanitize_roles_label(const std::string& label);

//! The seal file of a dump and its checks.
std::string roles_seal_path(const std::string& dump_path);
void write_roles_seal(const std::string& dump_path);
bool roles_seal_matches(const std::string& dump_path);

//! Time limit of one pg_dumpall or psql run inside a request.
inline constexpr int ROLES_CLIENT_TIMEOUT_SECONDS = 300;

//! SQL Server's roles script export and replay (the SQL Server adapter provides them).
class MssqlRolesScripts {
 public:
  virtual ~MssqlRolesScripts() = default;
  //! Writes the roles script to `path`; the export's warnings.
  virtual std::vector<std::string> export_roles_sql(const std::string& path) = 0;
  //! Runs a roles script; the skipped blocks' warnings. Throws when a batch fails.
  virtual std::vector<std::string> execute_roles_sql_file(const std::string& path) = 0;
};
using MssqlRolesFactory = std::function<std::unique_ptr<MssqlRolesScripts>(const base::ServerCredentials&)>;
//! Installs the SQL Server side (start-up, or a test's fake). Unset, an SQL Server dump or replay
//! fails with the engine layer's "unsupported" error.
void set_mssql_roles_factory_for_tests(MssqlRolesFactory factory);

}  // namespace brenmoor::app::backup
