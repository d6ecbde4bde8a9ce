#pragma once
// Outside SQL (backups, uploads, migrations, roles dumps) runs here, over libpq: each statement in a
// message of its own by the extended protocol, where the server refuses a text holding more than one
// statement, so a statement cut otherwise than the server cuts it fails instead of running what it
// hides; the data after a COPY ... FROM stdin goes by PQputCopyData. There is no client
// program and no client command: pg_dump's \restrict and \unrestrict lines are skipped, any other
// backslash where psql would read a command is refused before anything is sent, and a line read
// wrongly can at worst be a SQL error on the server. Statements are split as the server's own
// report of standard_conforming_strings says, and a database's script may not act outside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"

struct pg_conn;
struct pg_result;

namespace brenmoor::db_engines {

//! What is run: `prefix` statements (one per line, e.g. SET lines) and then the byte ranges of
//! `file` (none: the whole file).
struct SqlSource {
  std::filesystem::path file;
  std::vector<std::string> prefix;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  bool whole_file() const { return ranges.empty(); }
};

struct SqlExecOptions {
  Credentials creds;
  std::string database;
  std::string application_name = "brenmoor-import";
  //! As psql's ON_ERROR_STOP: nothing runs after a failed statement. Off: every failure is
  //! reported through on_line and the script goes on (roles replays).
  bool stop_on_error = true;
  //! A server's roles dump: statements on roles pass. Off (a database's script): CREATE/ALTER/DROP
  //! DATABASE, ALTER SYSTEM, CREATE/ALTER/DROP ROLE, USER or GROUP and COPY to or from a server
  //! file or program are refused before anything is sent.
  bool whole_server = false;
  //! Server errors ("line N: ERROR:  ... DETAIL: ...") and notices, one line each.
  std::function<void(const std::string&)> on_line;
  std::function<bool()> stop;
  //! The whole run; nothing: no limit (keep-alives and the TCP time-out still end a dead peer).
  std::optional<std::chrono::milliseconds> time_limit;
  //! Bytes of the source handled so far.
  std::function<void(std::uint64_t)> on_bytes;
  //! Asked with each statement before it is sent: true when the caller takes it, and it is not
  //! sent; else what it left in the text (it may write the form the load runs instead) is sent.
  //! What it throws fails the statement.
  std::function<bool(std::string&)> hold;
  //! The forms that run no code (pg_runs_ahead: tables, sequences, a column's identity) are sent
  //! without waiting for each answer, each in a transaction of its own as psql runs it; any other
  //! statement, and a check of `hold` that asks the server (catch_up_sent_ahead), first waits for
  //! all of them. After a failure among them nothing more is sent, as with stop_on_error; what was
  //! already sent behind it runs (a load whose target goes when it fails).
  bool run_ahead = false;
};

struct SqlExecResult {
  //! 0 ran, -1 stopped, 3 a statement failed (stop_on_error), 4 the time limit was reached.
  int code = 0;
  int failed_statements = 0;
  //! "line N: ERROR:  ..." of the first failure: the server's primary message (its detail, which
  //! may quote row values, goes to on_line only).
  std::string first_error;
  //! The parallel load only: COPY pieces loaded and connections used.
  std::size_t pieces = 0;
  int connections = 0;
  //! The parallel load only: no whole-database ANALYZE is due. Tables loaded by COPY get their
  //! statistics from autovacuum once the load lets it in, as after pg_restore.
  bool analyzed = false;
  //! The parallel load only: the database's tables and their rows, each counted exactly once the
  //! whole script ran; -1 when it did not count them.
  long long tables = -1, rows = -1;
};

//! The executor's reading of a database's script without a server, fed line by line (each with
//! its newline; a line of more than 64 KiB may come in parts, the first of more than 64 KiB):
//! throws ScriptRefused as check_sql_script_file does.
class SqlScriptScanner {
 public:
  SqlScriptScanner();
  ~SqlScriptScanner();
  void line(std::string_view line);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! Scans a database's script as the executor reads it, without a server. Throws ScriptRefused
//! ("SQL script refused (line N): ...") for a backslash outside strings, quoted names, dollar-quoted
//! bodies, comments and COPY data other than pg_dump's \restrict and \unrestrict lines, a NUL
//! byte, a statement that acts outside its database, a statement above the server's 1 GB limit,
//! or an end inside a COPY's data; std::runtime_error when it cannot be read. Its memory stays
//! bounded however long a line or a statement is. A leading UTF-8 byte-order mark is skipped.
void check_sql_script_file(const std::filesystem::path& path);
void check_sql_script_text(std::string_view text);

//! Scans the source, then opens one connection and runs it. Throws ScriptRefused before connecting,
//! std::runtime_error when the connection cannot be opened. Never starts a program.
SqlExecResult execute_sql_script(const SqlSource& source, const SqlExecOptions& options);
//! Runs the source on a connection the caller opened and owns (scan it first: a refusal here may
//! come after earlier statements ran). Throws ScriptRefused.
SqlExecResult execute_sql_on(pg_conn* conn, const SqlSource& source, const SqlExecOptions& options);
//! Sends one statement of outside SQL (PQsendQueryParams without parameters): the server refuses
//! a text that holds more than one. False when it could not be sent (PQerrorMessage says why).
bool send_statement(pg_conn* conn, const char* text);
//! The same, waiting for its first result (PQexecParams); the caller clears it.
pg_result* exec_statement(pg_conn* conn, const char* text);
//! Called by a check of `hold` before it asks the server or runs a statement of its own: what the
//! run on this thread sent ahead is answered first, so the server is where the script's order
//! has it. After a failure among them (stop_on_error) it throws a type of its own, which that run
//! takes as its stop; nothing without a run sending ahead on this thread.
void catch_up_sent_ahead();
//! The keyword/value connection string of the executor (no statement limit, keep-alives).
std::string sql_executor_conninfo(const SqlExecOptions& options);

}  // namespace brenmoor::db_engines
