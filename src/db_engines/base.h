#pragma once
// The engine adapter interface every subsystem talks to a customer database server through.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/server_credentials.h"
#include "db_engines/load_changes.h"

namespace brenmoor::util {
class Subprocess;
}

namespace brenmoor::db_engines {

struct DatabaseProperties;

using Credentials = base::ServerCredentials;

//! Percentage 0-100 and a message; -1 with a line of the server's output (no new percentage), or a
//! percentage with an empty message.
using ProgressFn = std::function<void(int percent, const std::string& message)>;
//! True when the job is to stop.
using CancelFn = std::function<bool()>;

//! One client session, always these seven values in this order (the connection monitor reads them
//! by position). Values a server leaves NULL are nullopt.
struct SessionRow {
  long long pid = 0;                       // the value terminate_connection takes
  std::optional<std::string> dbname;       // database name
  std::optional<std::string> user;         // user name
  std::optional<std::string> client_addr;  // client address or host
  std::optional<std::string> app;          // application name
  std::optional<std::string> state;        // session state
  std::optional<std::string> started;      // session start, as text
};

//! What ending a session came to, as the server saw the session when it judged it.
struct SessionEnd {
  enum class Result {
    ended,       // it stood in a database it could be ended in, and the server ended it
    not_ended,   // it stood there, but the server did not end it
    refused,     // it stood elsewhere (or in no database): left alone
    not_found,   // the server has no such session
    unsupported  // this server cannot check and end in one step: left alone
  };
  Result result = Result::not_found;
  std::optional<std::string> database;  // where it stood (nullopt: in none, or not known)
};

//! (ok, message): (true, "OK") or (false, the error's text).
struct ConnectionTestResult {
  bool ok = false;
  std::string message;
};

//! (true, "OK") when `open` returns, (false, the text of what it threw) otherwise. Never throws.
ConnectionTestResult connection_test_by_opening(const std::function<void()>& open);

//! Engine name as the factory and the capability check read it: absent or empty means "postgres",
//! then trimmed and lower-cased, so a name of blanks stays blank and is refused as it was written.
//! A stored record's engine is read by `base::normalize_engine_name` before it gets here.
std::string normalize_engine_name(std::optional<std::string_view> engine);

//! Base of every adapter. Holds only the server's connection record; every operation opens and
//! closes its own connection.
class DatabaseAdapter {
 public:
  explicit DatabaseAdapter(Credentials credentials = {}) : credentials(std::move(credentials)) {}
  virtual ~DatabaseAdapter() = default;

  //! The engine this class serves ("postgres", "mysql", "mssql").
  virtual std::string_view engine() const = 0;

  //! Opens and closes a connection. Never throws.
  virtual ConnectionTestResult test_connection(bool quick = false) = 0;
  //! User databases sorted by name, without system ones and "Brenmoor". Throws on failure.
  virtual std::vector<std::string> list_databases() = 0;
  //! The server's client sessions. Throws on failure.
  virtual std::vector<SessionRow> list_active_connections() = 0;
  //! Ends one session; whether the server reported it ended. Throws on failure.
  virtual bool terminate_connection(long long pid) = 0;
  //! Ends session `pid` only while it stands in one of `databases` (any when nullopt), never one in
  //! no database or in one of `never`: the check and the end one step on the server, so a session
  //! that moves meanwhile is judged where it is. This default can do that only for any database
  //! (its list and its end are two steps) and answers `unsupported` otherwise. Throws on failure.
  virtual SessionEnd end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                                    const std::vector<std::string>& never);

  Credentials credentials;
};

//! An import that ran and failed: the executor's code (3 a statement failed, 4 the time limit) and
//! the server's first error ("line N: ERROR:  ..."), which is also what() when there is one.
class ScriptImportFailed : public std::runtime_error {
 public:
  ScriptImportFailed(int code, std::string first_error)
      : std::runtime_error(first_error.empty() ? "import exit code " + std::to_string(code) : first_error),
        code(code),
        first_error(std::move(first_error)) {}
  int code;
  std::string first_error;
};

//! Called with a started client program, and again when the wait for it ends (the job registry's
//! _register_cancelable_proc / _unregister_cancelable_proc take the same handle).
using ProcHook = std::function<void(const std::shared_ptr<util::Subprocess>&)>;

//! Adapters that create and drop databases themselves (every engine the panel serves).
class DatabaseLifecycle {
 public:
  virtual ~DatabaseLifecycle() = default;
  //! Throws std::invalid_argument for a refused name, the client's error otherwise.
  virtual void create_database(const std::string& db_name) = 0;
  virtual void drop_database(const std::string& db_name) = 0;
  //! Creates `db_name` with the properties recorded with a backup (nullopt or another engine's: the
  //! server's defaults); what the server could not take goes into `notes`. Throws.
  virtual void create_database_with(const std::string& db_name, const std::optional<DatabaseProperties>& props,
                                    std::vector<std::string>& notes);
  //! Whether `db_name` exists, asked of the server (system and hidden names too). Throws when unknown.
  virtual bool database_exists(const std::string& db_name) = 0;
  //! The database's own properties a dump of its contents lacks, to record with a backup; nullopt
  //! for an engine that records none. Throws when they cannot be read.
  virtual std::optional<DatabaseProperties> read_database_properties(const std::string& db_name);
  //! After a load: the recorded owner, privileges and settings of the engine's own properties (the
  //! rest into `notes`). Throws when the privileges cannot be set. Engines that record none: nothing.
  virtual void apply_database_properties(const std::string&, const DatabaseProperties&, std::vector<std::string>&) {}
  //! The database's comment as recorded. Throws. Engines that record none: nothing.
  virtual void set_database_comment(const std::string&, const std::string&) {}
  //! Fresh planner statistics for every table of `db_name` after a load. Throws.
  virtual void analyze_database(const std::string&) {}
  //! The folder the server keeps its data in, as the server names it; nullopt when it does not say.
  virtual std::optional<std::string> data_directory() { return std::nullopt; }
  //! Ends the other sessions that stand in `db_name` by the engine's own rule; false for an engine
  //! whose session list says it plainly (the caller ends those it lists).
  virtual bool end_sessions_in(const std::string&) { return false; }
};

//! Adapters that move a database as an SQL script (through the engine's client programs, or for
//! PostgreSQL the import through the panel's own libpq executor).
class ScriptFeed;

//! One right the panel lends an account on one database: granted on that name alone, and taken back
//! from that account alone, those rights and no others.
struct LentRight {
  std::string user, host;
  std::string rights;  // as a GRANT lists them: "SELECT, EXECUTE"
  bool operator==(const LentRight&) const = default;
};

//! Where a load that lends rights on the database it loads writes that down: `lending` is told each
//! account and what it is lent before the first grant (a throw lends nothing), `taken_back` once
//! every grant was taken back (not when the server could not be reached: the row stays for the
//! next start). A load lends nothing without it.
struct LendingJournal {
  std::function<void(const std::vector<LentRight>&)> lending;
  std::function<void()> taken_back;
};

class SqlScriptTransfer {
 public:
  virtual ~SqlScriptTransfer() = default;
  //! Writes `database` to `output_sql_path`. Throws util::Stopped on a stop,
  //! else with the client's error text. The output file stays (complete or partial) for the caller.
  virtual void export_database_sql(const std::string& database, const std::string& output_sql_path,
                                   const ProgressFn& progress_callback = {},
                                   const CancelFn& cancel_check = {}) = 0;
  //! Runs the script at `sql_path` against `database`. Throws util::Stopped when
  //! `cancel_check` asks for a stop (adapters whose client program the job registry ends may only
  //! notice it through the program's end).
  virtual void execute_sql_file(const std::string& database, const std::string& sql_path,
                                const ProgressFn& progress_callback = {}, const CancelFn& cancel_check = {}) = 0;
  //! What the last export_database_sql of this adapter left out or changed, for the report.
  virtual std::vector<std::string> export_warnings() const { return {}; }
  //! Reads the script at `sql_path` as execute_sql_file will, before anything on the server is
  //! touched: throws ScriptRefused for what the import would refuse. Engines whose client checks
  //! for itself accept every script here.
  virtual void check_script_file(const std::string&) {}
  //! Connections and pieces of the last execute_sql_file that loaded in parallel; {0, 0} otherwise.
  virtual std::pair<int, std::size_t> last_import_spread() const { return {0, 0}; }
  //! Tables and rows of `database` as the last execute_sql_file into it counted them exactly at
  //! its end, once; nothing when it did not.
  virtual std::optional<std::pair<long long, long long>> take_import_counts(const std::string&) { return {}; }

  //! The import may spread one script over several connections (engines that can; the restore).
  bool parallel_load = false;
  //! Where the next execute_sql_file's script comes from; read by check_script_file, taken (and
  //! reset) by that import.
  struct ScriptOrigin {
    //! A backup whose bytes this panel proves it wrote, or its own dump of a live database: the
    //! accounts it names came from that database. Any other script names them on a stranger's word.
    bool proven = false;
    //! The name the loaded database will have once it takes its place (empty: the one loaded into).
    //! Set before check_script_file by a restore or a copy: a MariaDB script that calls its own
    //! functions named like built-ins can be restored under its own name only.
    std::string database{};
    //! PostgreSQL: the database's owner as the file names it (believed when proven; in any other
    //! file judged by the load's rules).
    std::string owner{};
    //! Where the load records what it changed in what the script asked for; none: not recorded.
    std::shared_ptr<LoadChanges> changes{};
    //! PostgreSQL: the owner of the database the loaded copy will replace; empty for a new one.
    std::string replaced_owner{};
    //! The file's properties line, applied by the load once it is in, as its rules allow.
    std::shared_ptr<const DatabaseProperties> properties{};
    //! MariaDB: where the rights its view definers are lent on the database loaded are written down.
    LendingJournal lending{};
  };
  ScriptOrigin script_origin;
  //! The import can start on a script another thread is still writing (see script_feed).
  virtual bool loads_while_written() const { return false; }
  //! Set for the next execute_sql_file when loads_while_written(): how far the script is written.
  //! That import checks the script as it reads it (check_script_file is not called first).
  std::shared_ptr<ScriptFeed> script_feed;
  //! Set for the next execute_sql_file: told now and then, from the load's threads, the bytes of
  //! the script sent to the server so far and the script's whole size (0 while unknown); once more
  //! with the whole size when the load ran.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_script_bytes;
  //! Set by the backup run so a stop of the job can end the dump program.
  ProcHook _register_proc;
  ProcHook _unregister_proc;
  //! Set by the backup run: a dump program whose output stops growing this long is ended
  //! (ChildStalled).
  std::optional<std::chrono::milliseconds> _stall_limit;
};

//! What a load's byte report is told once it ran: the whole size of the script at `path` (nothing
//! when `on_bytes` is unset or the file cannot be read).
void report_whole_script(const std::function<void(std::uint64_t, std::uint64_t)>& on_bytes, const std::string& path);

}  // namespace brenmoor::db_engines
