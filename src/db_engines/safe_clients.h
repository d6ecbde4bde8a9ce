#pragma once
// One builder per engine for the client programs that run scripts from backups and uploads: the
// option set that keeps a script to SQL is decided here, once. (sqlcmd joins here with its -X.)
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/child_process.h"

namespace brenmoor::db_engines {

//! A client program's argument vector and its whole environment (the password only there).
struct ClientCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// ---- PostgreSQL: psql ----

//! psql running the script at `script_path` against `db_name`: -X -q -v ON_ERROR_STOP=1, the
//! connection (keep-alives, no statement limit) and -f. The database name is validated.
ClientCommand psql_script_command(const std::string& psql, const Credentials& creds, std::string_view db_name,
                                  const std::filesystem::path& script_path);
//! Scans the script (check_psql_script_file: ScriptRefused for a backslash command), then runs it
//! with psql_script_command. The caller's hooks, time-out and stop check come in `base`.
//! Throws ScriptRefused before psql starts, std::runtime_error with psql's error text on failure.
void run_psql_script(const std::string& psql, const Credentials& creds, std::string_view db_name,
                     const std::filesystem::path& script_path, const ChildRequest& base);

// ---- MySQL / MariaDB: mysql ----

//! --no-defaults (option files could add options), --binary-mode (the client's own commands off
//! in a piped script), --local-infile=0 (LOAD DATA LOCAL cannot read the panel host's files), and
//! --sandbox when `mysql_program` knows it.
std::vector<std::string> mysql_safe_options(const std::string& mysql_program);
//! Whether the client lists --sandbox in its --help (asked once per program path).
bool mysql_client_supports_sandbox(const std::string& mysql_program);
//! -h host -P port -u user (defaults 127.0.0.1, 3306, root).
std::vector<std::string> mysql_client_connection_args(const Credentials& creds);
//! The child environment of a MySQL client: the minimal one plus MYSQL_PWD.
std::map<std::string, std::string> mysql_child_env(const std::string& password);
//! mysql reading a script on its standard input into `database` (validated).
ClientCommand mysql_script_command(const std::string& mysql, const Credentials& creds, std::string_view database);

}  // namespace brenmoor::db_engines
