#pragma once
// One place per engine for running scripts from backups and uploads: PostgreSQL through the SQL
// executor, MySQL through the client with the option set that keeps a script to SQL.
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

// ---- PostgreSQL: no client program ----

//! Runs a script from a backup or an upload against `db_name` through the SQL executor (libpq; no
//! psql is started, so `psql` is not used): the guard's early refusal (check_psql_script_file), then
//! the executor's. `base` gives the stop check (cancel) and the time limit. Throws ScriptRefused
//! before anything is sent, std::runtime_error with the server's message on a failed statement.
void run_psql_script(const std::string& psql, const Credentials& creds, std::string_view db_name,
                     const std::filesystem::path& script_path, const ChildRequest& base);

// ---- MySQL / MariaDB: mysql ----

//! --no-defaults (option files could add options), --binary-mode (the client's own commands off
//! in a piped script), --local-infile=0 (LOAD DATA LOCAL cannot read the panel host's files), and
//! --sandbox when `mysql_program` knows it.
std::vector<std::string> mysql_safe_options(const std::string& mysql_program);
//! Whether a MySQL client program lists `option` in its --help (asked once per program path;
//! a program that does not answer lists nothing).
bool mysql_tool_has_option(const std::string& program, const std::string& option);
//! Whether the client lists --sandbox in its --help (asked once per program path).
bool mysql_client_supports_sandbox(const std::string& mysql_program);
//! -h host -P port -u user (defaults 127.0.0.1, 3306, root).
std::vector<std::string> mysql_client_connection_args(const Credentials& creds);
//! The child environment of a MySQL client: the minimal one plus MYSQL_PWD.
std::map<std::string, std::string> mysql_child_env(const std::string& password);
//! mysql reading a script on its standard input into `database` (validated), comments kept (they
//! are part of a routine's or trigger's body).
ClientCommand mysql_script_command(const std::string& mysql, const Credentials& creds, std::string_view database);

//! The error lines of a mysql client that failed on a script, without the statement it echoes
//! before them (in a restore: rows of the backup), then MYSQL_PACKET_HINT on a line of its own
//! when the server dropped a statement for its size. Empty when it printed none.
std::string mysql_client_error(std::string_view stderr_text);

//! The text key of what to do when the server drops a statement above its max_allowed_packet.
inline constexpr const char* MYSQL_PACKET_HINT =
    "The server refused a statement above its max_allowed_packet: raise max_allowed_packet on the "
    "target server (SET GLOBAL max_allowed_packet = 1073741824, or in its configuration file) and run the "
    "restore again.";

}  // namespace brenmoor::db_engines
