#pragma once
// The engine adapter interface every subsystem talks to a customer database server through.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/server_credentials.h"

namespace brenmoor::util {
class Subprocess;
}

namespace brenmoor::db_engines {

using Credentials = base::ServerCredentials;

//! Percentage 0-100 and a message.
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

//! (ok, message): (true, "OK") or (false, the error's text).
struct ConnectionTestResult {
  bool ok = false;
  std::string message;
};

//! Engine name as the factory and the capability check read it: absent/empty means "postgres",
//! then trimmed and lower-cased (so blanks only give "").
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

  Credentials credentials;
};

//! Called with a started client program, and again when the wait for it ends (the job registry's
//! _register_cancelable_proc / _unregister_cancelable_proc take the same handle).
using ProcHook = std::function<void(const std::shared_ptr<util::Subprocess>&)>;

//! Adapters that create and drop databases themselves (MySQL, SQL Server).
class DatabaseLifecycle {
 public:
  virtual ~DatabaseLifecycle() = default;
  //! Throws std::invalid_argument for a refused name, the client's error otherwise.
  virtual void create_database(const std::string& db_name) = 0;
  virtual void drop_database(const std::string& db_name) = 0;
};

//! Adapters that move a database as an SQL script through the engine's client programs.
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

  //! Set by the backup run so a stop of the job can end the dump program.
  ProcHook _register_proc;
  ProcHook _unregister_proc;
};

}  // namespace brenmoor::db_engines
