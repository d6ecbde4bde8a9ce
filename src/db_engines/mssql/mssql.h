#pragma once
// The SQL Server adapter, over the ODBC layer of db_engines/odbc. The layer is bound at the first
// connection attempt, so the panel starts and serves on a host without unixODBC.
//
// The logical export and script import make it a SqlScriptTransfer, so backups, restores and test
// restores treat SQL Server like the other engines; the direct copy and the native operations
// (mssql_native.h) are its own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/odbc/odbc.h"

namespace brenmoor::db_engines {

//! Column types a logical export writes one row per INSERT for.
inline const std::set<std::string, std::less<>> _MSSQL_SINGLE_ROW_TYPES = {
    "hierarchyid", "sql_variant", "text", "xml", "geography", "ntext", "geometry", "image"};

// ---- script tool settings -------------------------------------------------------------------------

//! The sqlcmd program: the SQL Server client folders under %ProgramFiles% (170, then 130) first,
//! then the PATH (absolute entries only). Nothing when none is found. Reads the environment on
//! every call.
std::optional<std::string> resolve_sqlcmd();
//! "auto", "auto-fallback", "sqlcmd" or "odbc" from KELTO_MSSQL_IMPORT, trimmed, lower-cased, "_"
//! read as "-"; unset, blank or any other value: "auto". Logs nothing; reads the environment on
//! every call.
std::string mssql_import_mode();
//! The normalised value of KELTO_MSSQL_IMPORT when it names no mode (so it is read as "auto"), for
//! the start-up to warn of once; nothing when it is unset, blank or a mode.
std::optional<std::string> mssql_import_mode_unknown();
//! A column record: COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, ... in order.
using MssqlColumnRecord = std::vector<odbc::Value>;
//! A table's columns in their order: (name, data type).
using MssqlColumnTypes = std::vector<std::pair<std::string, std::string>>;
//! The environment variable holding the time limit of a sqlcmd import in seconds (0: none).
inline constexpr const char* SQLCMD_TIMEOUT_VARIABLE = "KELTO_MSSQL_SQLCMD_TIMEOUT";
inline constexpr long long SQLCMD_DEFAULT_TIMEOUT_SECONDS = 12 * 3600;
//! Throws ScriptRefused when a decoded script line may be read by sqlcmd as one of its commands
//! ("!!", ":r", ":out", ":setvar", ED, EXIT, QUIT, RESET, "GO n"; also after Unicode blanks, and
//! after a form feed, vertical tab, NEL or U+2028/9) or holds a NUL or a byte-order mark.
void check_sqlcmd_script_line(std::string_view line, long long line_number);
//! The same for every whole line of a script file, decoded as the sqlcmd import copies it (CR LF,
//! CR and LF end a line, a leading byte-order mark skipped, bytes that are not UTF-8 left out): what
//! a restore checks before it touches its target. Throws ScriptRefused naming the line,
//! std::runtime_error when the file cannot be read.
void check_sqlcmd_script_file(const std::string& path);
//! Rows per INSERT of a table: 1, 10, 25 or 50.
int mssql_rows_per_insert(const std::vector<MssqlColumnRecord>& cols);

// ---- connection helpers ---------------------------------------------------------------------------

//! Endpoints in the order they are tried: "tcp:h,p", "h,p", "h\inst" (with an instance), "h"
//! (unless quick). Host trimmed (127.0.0.1 when blank), port 1433 when 0 or less.
std::vector<std::string> mssql_server_candidates(std::string_view host, int port, std::string_view instance = "",
                                                 bool quick = false);

//! Batches of a T-SQL script cut at lines that hold only "GO" (any case, blanks around); USE lines
//! dropped when `skip_use`. Never throws.
std::vector<std::string> split_go_batches(std::string_view content, bool skip_use = false);
//! Bytes of the line break starting at `at` (CR LF counts as one), 0 when none: the breaks
//! split_go_batches cuts lines at, read on bytes.
std::size_t _line_break_length(std::string_view text, std::size_t at);
//! True for a line split_go_batches takes as a batch separator.
bool _is_go_line(std::string_view line);

class ScriptBlocks;

//! The batches of a script file, read block by block: exactly what split_go_batches gives for the
//! whole file (a byte-order mark at its start dropped), with only one batch held at a time.
class GoBatchReader {
 public:
  //! Throws std::system_error when the file cannot be opened.
  GoBatchReader(const std::string& path, bool skip_use, std::size_t block_size = 1 << 20);
  ~GoBatchReader();
  GoBatchReader(const GoBatchReader&) = delete;
  GoBatchReader& operator=(const GoBatchReader&) = delete;
  //! The next batch; nothing at the end. Throws std::system_error when a read fails.
  std::optional<std::string> next();
  //! Bytes of the file up to the end of the last batch handed out.
  std::uint64_t bytes_read() const { return consumed_ + line_start_; }

 private:
  void fill();
  std::unique_ptr<ScriptBlocks> blocks_;
  bool skip_use_;
  std::size_t block_;
  bool eof_ = false;
  std::string buf_, pending_;
  std::size_t line_start_ = 0, scan_ = 0;
  std::uint64_t consumed_ = 0;
};

//! Reads and drops every pending result. An error that the server reports for a later statement of
//! the batch (SQLMoreResults) is raised; only "no rows to read" is passed over. No cursor: nothing.
void consume_odbc_results(odbc::OdbcCursor* cur);
//! One line of at most `limit` code points, white space runs folded to one blank, "…" when cut.
std::string _safe_err_preview(std::string_view text, int limit = 400);
std::string _safe_err_preview(const std::exception& exc, int limit = 400);
//! A dropped link or a time-out (08S01, HYT00, HYT01, "communication link", ...).
bool _is_transient_odbc_error(std::string_view text);
bool _is_transient_odbc_error(const std::exception& exc);
//! SQL Server's raw 20-byte datetimeoffset to a DateTimeOffset; null, date-times and non-bytes
//! come back unchanged. Throws std::invalid_argument for a wrong length or an impossible value.
odbc::Value _mssql_datetimeoffset_converter(const odbc::Value& raw_value);
//! Puts the converter on `conn` for type -155; a failure is swallowed.
void _register_mssql_odbc_converters(odbc::OdbcConnection& conn);

// ---- the adapter ----------------------------------------------------------------------------------

class MssqlAdapter : public DatabaseAdapter, public DatabaseLifecycle, public SqlScriptTransfer {
 public:
  //! What the adapter reaches outside itself; tests give fakes. Empty members take the real ones
  //! (the unixODBC driver manager, the steady clock, a thread sleep).
  struct Runtime {
    std::function<std::shared_ptr<odbc::DriverManager>()> driver_manager;
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
  };

  explicit MssqlAdapter(Credentials credentials = {}, Runtime runtime = {});
  //! What adapters made later take for the members their own Runtime leaves empty (tests put a
  //! scripted driver manager in for the adapters the runs make themselves); {} restores the real ones.
  static void set_default_runtime_for_tests(Runtime runtime);

  static constexpr std::string_view ENGINE = "mssql";
  std::string_view engine() const override { return ENGINE; }

  //! What a successful connection search found.
  struct Connected {
    std::unique_ptr<odbc::OdbcConnection> conn;
    std::string driver;
    std::string endpoint;
    bool encrypted = true;  // false for a legacy driver that sends the login in clear
  };

  //! An open connection (manual commit, converters and query timeout max(30, 12 T) set), owned by
  //! the caller. Throws std::runtime_error with the fixed failure texts; std::invalid_argument for
  //! a missing login or password.
  std::unique_ptr<odbc::OdbcConnection> _connect(const std::optional<std::string>& database = std::nullopt,
                                                 int timeout = 5, bool quick = false) const;
  Connected _connect_detail(const std::optional<std::string>& database = std::nullopt, int timeout = 5,
                            bool quick = false) const;

  //! (true, "OK"), or with a legacy driver (true, the warning that the password crossed the
  //! network in clear); (false, the error's text) on any failure. Never throws.
  ConnectionTestResult test_connection(bool quick = false) override;
  std::vector<std::string> list_databases() override;
  std::vector<SessionRow> list_active_connections() override;
  //! "KILL <pid>", committed; true. The server's error is raised.
  bool terminate_connection(long long pid) override;
  //! The same with the id as text ("57", " 57 "); std::invalid_argument, nothing sent, for a text
  //! that holds no whole number.
  bool terminate_connection(const std::string& pid);
  //! Sets the query timeout (cut to whole seconds); never throws, a NaN or an error changes nothing.
  void _apply_query_timeout(odbc::OdbcConnection& conn, double seconds = 30) const;
  //! IF DB_ID(...) IS NULL CREATE DATABASE, then waits up to 30 s for ONLINE.
  void create_database(const std::string& db_name) override;
  //! Refuses protected names (PreflightError), then SINGLE_USER WITH ROLLBACK IMMEDIATE and DROP;
  //! a failed DROP sets the database back to MULTI_USER before the error is raised.
  void drop_database(const std::string& db_name) override;
  //! Among the user databases, names compared as the server's usual collations do (any case).
  bool database_exists(const std::string& db_name) override;

  //! Every "'" doubled; no quotes added.
  static std::string _sql_escape(std::string_view text);
  //! "[" + name with every "]" doubled + "]".
  static std::string _q_ident(std::string_view name);

  //! T-SQL rendering of names, values and column declarations. Pure; callable from any thread.
  //! Text values holding a line break come out as a concatenation with NCHAR(n), so no line of a
  //! script reads as data a batch splitter could take for GO or USE.
  static std::string _sql_literal(const odbc::Value& value);
  //! The literal for a column of `data_type` (any case): CONVERT(...) for date and time types.
  static std::string _sql_literal_typed(const odbc::Value& value, std::optional<std::string_view> data_type);
  //! "nvarchar(max) NULL", "int IDENTITY(1,1) NOT NULL", ...; std::invalid_argument for a length,
  //! precision, scale or identity field that holds no number.
  static std::string _column_type_sql(const MssqlColumnRecord& row);

  //! A batch's statements: cut at semicolons outside single-quoted literals, trimmed, none empty.
  static std::vector<std::string> _split_sql_statements_safe(std::string_view sql);
  //! Day-first dates and date-times with a blank before the time, as whole literals, in ISO 8601
  //! form (fraction cut to milliseconds); nothing else changes.
  static std::string _normalize_datetime_literals_in_sql(std::string_view sql);
  //! Blank and all-zero date literals, and CONVERTs to a date type over them, replaced by NULL.
  static std::string _nullify_bad_date_literals_in_sql(std::string_view sql);
  //! `rewrite` applied to each value of an INSERT INTO ... VALUES that goes into a date or time
  //! column, nothing else touched. `types_of(schema or nothing, table)` gives the table's columns
  //! (asked only for a statement a rewrite would change; nullptr or empty: left as it is).
  using ColumnTypesOf = std::function<const MssqlColumnTypes*(const std::optional<std::string>&, const std::string&)>;
  //! `only_types` narrows the columns further (by data type, any case); empty: every date type.
  static std::string _rewrite_date_column_values(std::string_view sql,
                                                 const std::function<std::string(std::string_view)>& rewrite,
                                                 const ColumnTypesOf& types_of,
                                                 const std::function<bool(std::string_view)>& only_types = {});
  //! True when `sql` holds a "yyyy-mm-dd" text for a datetime or smalldatetime column: under
  //! DATEFORMAT dmy the server would read it as year, day, month, and swap day and month quietly.
  static bool _misread_under_dmy(std::string_view sql, const ColumnTypesOf& types_of);

  //! Writes `database` as one T-SQL script (0600, created or emptied) of guarded CREATE TABLEs and
  //! chunked INSERT batches; returns its warnings (rowversion columns left out). Throws the
  //! connection's or the file's error, util::Stopped on a stop, and refuses a
  //! name holding a line break. A partial file stays for the caller to remove.
  std::vector<std::string> _export_database_sql(const std::string& database, const std::string& output_sql_path,
                                               const ProgressFn& progress_callback = {},
                                               const CancelFn& cancel_check = {});

  //! The same, keeping the warnings for export_warnings().
  void export_database_sql(const std::string& database, const std::string& output_sql_path,
                           const ProgressFn& progress_callback = {}, const CancelFn& cancel_check = {}) override;
  std::vector<std::string> export_warnings() const override { return export_warnings_; }

  //! The script import: sqlcmd or ODBC by KELTO_MSSQL_IMPORT, as mssql_import_mode() tells. When
  //! sqlcmd fails (not on a stop or a refused script), the target is dropped and created again
  //! before the ODBC road runs the whole script, so no row goes in twice.
  void execute_sql_file(const std::string& database, const std::string& sql_path,
                        const ProgressFn& progress_callback = {}, const CancelFn& cancel_check = {}) override {
    execute_sql_file(database, sql_path, progress_callback, true, cancel_check);
  }
  void execute_sql_file(const std::string& database, const std::string& sql_path, const ProgressFn& progress_callback,
                        bool force_database, const CancelFn& cancel_check);
  //! check_sqlcmd_script_file: a script with sqlcmd commands is refused before the target is touched.
  void check_script_file(const std::string& sql_path) override { check_sqlcmd_script_file(sql_path); }

  //! Makes the empty database a copy fills and returns its name; called once the copy's checks and
  //! its read of the source catalogue have passed.
  using MakeTargetFn = std::function<std::string()>;
  //! Copies `source_database` of this adapter's server into `target_database` on the server of
  //! `target_adapter`, table by table over ODBC. Without `make_target` the target database is
  //! dropped and made anew; with it the rows go into the database it makes, and `target_database`
  //! is only checked (never the source itself, never a protected name) and left alone.
  void copy_database_to(const std::string& source_database, const MssqlAdapter& target_adapter,
                        const std::string& target_database, const ProgressFn& progress_callback = {},
                        const CancelFn& cancel_check = {}, const MakeTargetFn& make_target = {});

  //! The script import through sqlcmd, run as a child of the job (a stop ends its group) within
  //! KELTO_MSSQL_SQLCMD_TIMEOUT seconds. The script is copied into a wrapper beside it (USE lines
  //! dropped with `force_database`); a line holding a sqlcmd command throws ScriptRefused before
  //! sqlcmd starts. Throws "sqlcmd not found", util::Stopped, or sqlcmd's own error text; the wrapper
  //! is removed on every path.
  void _execute_sql_file_sqlcmd(const std::string& database, const std::string& sql_path,
                                const ProgressFn& progress_callback = {}, bool force_database = true,
                                const CancelFn& cancel_check = {});
  //! "tcp:" + host + "," + port (127.0.0.1 and 1433 when missing).
  std::string _sqlcmd_server_arg() const;
  //! The sqlcmd command line for a wrapper script; the password is never on it.
  std::vector<std::string> _sqlcmd_argv(const std::string& program, const std::string& database,
                                        const std::string& wrapper_path) const;
  //! True when a line of the script, trimmed and upper-cased, begins with "USE ".
  static bool _sql_file_needs_use_strip(const std::string& sql_path);
  //! Writes `dest_path` (0600) as `src_path` without its USE lines.
  static void _write_sql_without_use(const std::string& src_path, const std::string& dest_path);

  //! What one ODBC import left out, and the column types it read, kept for the whole import.
  struct ImportState {
    std::vector<std::string> skipped_batches;     // "i/n"
    std::vector<std::string> skipped_statements;  // "i/n stmt j/m"
    std::map<std::pair<std::string, std::string>, MssqlColumnTypes> column_types;
  };
  //! A failed batch through the recovery chain (8106 and 1088: skipped and counted; 241: dates
  //! repaired in date columns only, then DATEFORMAT dmy for the batch alone, then statement by
  //! statement; 701: statement by statement). True when the batch is in or counted as skipped,
  //! false when no recovery applies; throws "MS SQL import failed in batch ..." from a replay.
  bool _recover_failed_batch(const std::string& batch, std::size_t i, std::size_t n, const std::string& odbc_tag,
                             const std::string& failure, odbc::OdbcConnection& conn, odbc::OdbcCursor& cur,
                             const ProgressFn& progress_callback, ImportState& state);

  //! Runs the script at `sql_path` in `database` over ODBC, batch by batch (read streaming, each
  //! batch committed on its own; USE lines dropped with `force_database`). A dropped link is
  //! retried three times (after 2, 4 and 6 s) on a new session, repeating only the batch that did
  //! not commit; a batch the server rejects goes through _recover_failed_batch. Skipped batches or
  //! statements make the import fail at its end with "MS SQL import incomplete: ..." and their
  //! count. Throws util::Stopped at a batch start on a stop, and "MS SQL import failed in batch i/n:
  //! ...; sql: ..." for a batch that fails; the batches before it stay committed.
  void _execute_sql_file_odbc(const std::string& database, const std::string& sql_path,
                              const ProgressFn& progress_callback = {}, bool force_database = true,
                              const CancelFn& cancel_check = {}, const std::string& odbc_tag = "ODBC");

  //! Writes the roles script (created 0600) and returns its warnings. Throws on any failure; the
  //! lines written so far stay.
  std::vector<std::string> export_roles_sql(const std::string& output_sql_path);
  //! Replays a roles script the panel wrote (the caller has checked its seal) on master, one
  //! transaction per section; sections of databases the target lacks are skipped with a warning.
  //! Throws "MS SQL import failed in roles batch: ..." with password hashes masked.
  std::vector<std::string> execute_roles_sql_file(const std::string& sql_path);

 private:
  double now() const;
  void sleep(double seconds) const;
  Runtime runtime_;
  std::vector<std::string> export_warnings_;
};

//! The missing-dependency text of a host without the ODBC driver manager.
inline constexpr const char* MSSQL_MISSING_ODBC = "Missing dependency: unixODBC (libodbc.so.2)";

//! True when the text holds a character that ends a line for split_go_batches.
bool _has_line_boundary(std::string_view text);

//! Masks every hexadecimal literal after "WITH PASSWORD =" (a login's password hash).
std::string mask_password_hashes(std::string_view text);

}  // namespace brenmoor::db_engines
