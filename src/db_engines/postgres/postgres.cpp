/*
 * Runs a PostgreSQL server's databases for the panel: listing, sessions, creating, dropping,
 * dumping and loading. The short questions go through pg_open, which gives a new connection to the
 * maintenance database, and pg_query, which runs one statement in autocommit; dumps run as a
 * pg_dump child and loads go to the SQL import functions. Loading is where calls depend on each
 * other: check_script_file leaves a plan that execute_sql_file uses up, and execute_sql_file
 * leaves marks that analyze_database and take_import_counts use up. The free functions at the end
 * build statement texts, arguments and environment for client programs, and check database names
 * before quoting them.
 */
#include "db_engines/postgres/postgres.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/engine_traits.h"
#include "db_engines/child_process.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/script_feed.h"
#include "db_engines/script_guard.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "util/stopped.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// The panel's own questions in the maintenance database, with their messages in the form pages show
// (Windows code pages decoded).
std::unique_ptr<pqxx::connection> pg_open(const Credentials& c, int connect_timeout_sec) {
  try {
    return pg_own_connection(c, PG_MAINTENANCE_DB, server_query_limits(connect_timeout_sec));
  } catch (const PgConnectionError& e) {
    // A server on a Polish Windows may answer in Windows-1250; callers put this text into pages.
    throw std::runtime_error(util::trim(_decode_maybe_bytes(e.raw_message.empty() ? e.what() : e.raw_message)));
  } catch (const std::exception& e) {
    throw std::runtime_error(util::trim(safe_pg_error_message(e)));
  }
}

// Runs one statement outside a transaction block, which CREATE DATABASE and DROP DATABASE require.
// The parameters go to the server apart from the text as $1, $2 and so on, so values in them need
// no quoting. The nontransaction ends on return, so a caller may run several statements one after
// another on the same connection.
pqxx::result pg_query(pqxx::connection& conn, const std::string& sql,
                      const std::vector<std::string>& params = {}) {
  // Server notices (e.g. "PID n is not a PostgreSQL backend process") are not ours to print.
  pqxx::quiet_errorhandler quiet(conn);
  // These pointers borrow from params, which must stay unchanged until exec_params returns.
  std::vector<const char*> values;
  for (auto& p : params) values.push_back(p.c_str());
  try {
    pqxx::nontransaction tx(conn);
    return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
  } catch (const std::exception& e) {
    throw std::runtime_error(util::trim(safe_pg_error_message(e)));
  }
}

// Keeps SQL NULL (nullopt) apart from an empty text.
std::optional<std::string> cell(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

}  // namespace

ConnectionTestResult PostgresAdapter::test_connection(bool quick) {
  // Opening is the whole test: the lambda sends no query and drops the connection at once. A
  // failure leaves it as the runtime_error made by pg_open.
  return connection_test_by_opening([&] { pg_open(credentials, quick ? 2 : 4); });
}

std::vector<std::string> PostgresAdapter::list_databases() {
  auto conn = pg_open(credentials, 5);
  auto res = pg_query(*conn,
                      "SELECT datname FROM pg_catalog.pg_database WHERE datistemplate = false AND datname NOT IN "
                      "('postgres', 'Brenmoor') ORDER BY datname");
  std::vector<std::string> out;
  for (const auto& row : res) out.emplace_back(row[0].c_str());
  return out;
}

std::vector<SessionRow> PostgresAdapter::list_active_connections() {
  auto conn = pg_open(credentials, 4);
  // The server's background processes have no database, and the IS NOT NULL test leaves them out.
  // The loop below reads the columns by position, so a change to this list must be made there too.
  auto res =
      pg_query(*conn,
               "SELECT pid, datname, usename, client_addr, application_name, state, backend_start FROM "
               "pg_catalog.pg_stat_activity WHERE datname IS NOT NULL AND datname NOT IN ('postgres', 'Brenmoor') "
               "ORDER BY datname, usename");
  std::vector<SessionRow> rows;
  for (const auto& row : res) {
    SessionRow r;
    r.pid = std::stoll(row[0].c_str());
    r.dbname = cell(row[1]);
    r.user = cell(row[2]);
    // NULL for a session over a local socket, so it stays optional.
    r.client_addr = cell(row[3]);
    r.app = cell(row[4]);
    r.state = cell(row[5]);
    r.started = cell(row[6]);
    rows.push_back(std::move(r));
  }
  return rows;
}

bool PostgresAdapter::terminate_connection(long long pid) {
  // A nontransaction runs each statement on its own: autocommit.
  auto conn = pg_open(credentials, 4);
  // The cast makes a pid beyond int4 a server error, thrown by pg_query, not a shortened number
  // that might hit another session.
  auto res = pg_query(*conn, "SELECT pg_catalog.pg_terminate_backend($1::pg_catalog.int4)", {std::to_string(pid)});
  // Booleans arrive as the text t or f. A t says that the signal was sent; the session may still
  // take a moment to go.
  return !res.empty() && !res[0][0].is_null() && std::string(res[0][0].c_str()) == "t";
}

namespace {
// A text[] literal of `items`, each element quoted (the value goes as a parameter).
std::string pg_text_array(const std::vector<std::string>& items) {
  // The size is 1 only before the first item, so commas stand between items. For a,b and c"d the
  // result is {"a,b","c\"d"}. Quoting also keeps an item spelled NULL a text, and an empty list
  // gives {}.
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}
}  // namespace

SessionEnd PostgresAdapter::end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                                           const std::vector<std::string>& never) {
  // A pid that cannot be an int4 is answered without connecting.
  if (pid <= 0 || pid > 2147483647) return {};
  // One statement reads where the backend stands and ends it only there.
  auto conn = pg_open(credentials, 4);
  // The never list wins over databases. With never = {a} and databases = {a, b}, a session in a or
  // c gets NULL from the CASE and only one in b is ended. Without databases $3 is true and each
  // database outside never qualifies; a given but empty list matches none, so everything is
  // refused.
  auto res = pg_query(*conn,
                      "SELECT a.datname::pg_catalog.text, CASE WHEN a.datname IS NOT NULL "
                      "AND a.datname::pg_catalog.text <> ALL ($2::pg_catalog.text[]) "
                      "AND ($3::pg_catalog.bool OR a.datname::pg_catalog.text = ANY ($4::pg_catalog.text[])) "
                      "THEN pg_catalog.pg_terminate_backend(a.pid) END "
                      "FROM pg_catalog.pg_stat_activity a WHERE a.pid = $1::pg_catalog.int4 "
                      "AND a.pid <> pg_catalog.pg_backend_pid()",
                      {std::to_string(pid), pg_text_array(never), databases ? "f" : "t",
                       pg_text_array(databases.value_or(std::vector<std::string>{}))});
  SessionEnd out;
  // No row means that the pid is gone or is this very connection.
  if (res.empty()) return out;
  out.database = cell(res[0][0]);
  // NULL comes from the CASE without a matching branch: the function was not called, and
  // out.database still tells where the session stood.
  if (res[0][1].is_null())
    out.result = SessionEnd::Result::refused;
  else
    out.result = std::string(res[0][1].c_str()) == "t" ? SessionEnd::Result::ended : SessionEnd::Result::not_ended;
  return out;
}

// ---- lifecycle ----

void PostgresAdapter::create_database(const std::string& db_name) {
  // Built first, so a bad name throws before a connection is opened.
  const std::string sql = _pg_psql_c_create_database(db_name);
  if (database_exists(db_name)) return;
  auto conn = pg_open(credentials, 5);
  pg_query(*conn, sql);
}

namespace {

// Any name a database can have (restored and test databases keep the names users gave them),
// quoted by doubling.
std::string pg_any_ident(const std::string& name) {
  // The limit counts bytes, not letters: 32 two-byte letters make 64 and are refused. The server
  // would cut a longer identifier to 63 bytes, and the statement could then reach another
  // database.
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid database name: " + name);
  // A name such as a"b becomes "a""b".
  return util::enclose_doubling(name, '"');
}

}  // namespace

void PostgresAdapter::drop_database(const std::string& db_name) {
  const std::string quoted = pg_any_ident(db_name);
  if (db_name == "postgres" || db_name == "template0" || db_name == "template1")
    throw std::invalid_argument("Refused to drop the server's own database " + db_name);
  auto conn = pg_open(credentials, 5);
  // The server refuses to drop a database that others are connected to, so their sessions are
  // ended first. This connection stands in the maintenance database and does not block the DROP.
  pg_query(*conn,
           "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE datname = "
           "$1::pg_catalog.text AND pid <> pg_catalog.pg_backend_pid()",
           {db_name});
  pg_query(*conn, "DROP DATABASE IF EXISTS " + quoted);
}

void PostgresAdapter::create_database_with(const std::string& db_name,
                                           const std::optional<DatabaseProperties>& props,
                                           std::vector<std::string>& notes) {
  pg_create_database_with(credentials, db_name, props, notes);
}

std::optional<DatabaseProperties> PostgresAdapter::read_database_properties(const std::string& db_name) {
  return read_pg_database_properties(credentials, db_name);
}

bool PostgresAdapter::database_exists(const std::string& db_name) {
  auto conn = pg_open(credentials, 5);
  // The comparison is exact, including case, and also finds template databases, which
  // list_databases leaves out.
  return !pg_query(*conn, "SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1::pg_catalog.text", {db_name}).empty();
}

void PostgresAdapter::apply_database_properties(const std::string& db_name, const DatabaseProperties& props,
                                                std::vector<std::string>& notes) {
  // Properties recorded by another engine are passed over without an error or a note from here.
  if (props.engine == ENGINE) pg_apply_database_properties(credentials, db_name, props, notes);
}

void PostgresAdapter::set_database_comment(const std::string& db_name, const std::string& comment) {
  const std::string quoted = pg_any_ident(db_name);
  if (comment.find('\0') != std::string::npos) throw std::invalid_argument("NUL in a comment");
  auto conn = pg_open(credentials, 5);
  // COMMENT ON takes no parameters, so the text is written in as a literal: it's becomes 'it''s'.
  pg_query(*conn, "COMMENT ON DATABASE " + quoted + " IS " + util::enclose_doubling(comment, '\''));
}

void PostgresAdapter::analyze_database(const std::string& db_name) {
  // The mark set by execute_sql_file is good for one call. Clearing it makes a later call run
  // ANALYZE again, when the data may have changed.
  if (!analyzed_.empty() && analyzed_ == db_name) {
    analyzed_.clear();
    return;
  }
  // No statement limit: the statistics of a large database take their time. No name is resolved
  // (each table's expressions run as its owner), so the server's own path stays.
  auto conn = pg_connect(credentials, db_name, base::transfer_limits(5), PgPath::server_default);
  pqxx::quiet_errorhandler quiet(*conn);
  try {
    pqxx::nontransaction tx(*conn);
    tx.exec("ANALYZE");
  } catch (const std::exception& e) {
    throw std::runtime_error(util::trim(safe_pg_error_message(e)));
  }
}

std::optional<std::string> PostgresAdapter::data_directory() {
  auto conn = pg_open(credentials, 5);
  const auto res = pg_query(*conn, "SHOW data_directory");
  if (res.empty() || res[0][0].is_null()) return std::nullopt;
  return util::trim(res[0][0].c_str());
}

// ---- transfer ----

void PostgresAdapter::export_database_sql(const std::string& database, const std::string& output_sql_path,
                                          const ProgressFn& progress_callback, const CancelFn& cancel_check) {
  ChildRequest req;
  req.argv = {pg_dump_program};
  req.argv.insert(req.argv.end(), pg_dump_options.begin(), pg_dump_options.end());
  for (auto& a : pg_client_connection_args(credentials, database)) req.argv.push_back(std::move(a));
  // The password travels in the environment because arguments can be read in the system's process
  // list.
  req.env = _pg_subprocess_env(credentials.password);
  req.stdout_file = output_sql_path;
  req.cancel = cancel_check;
  req.terminate_grace = std::chrono::seconds(5);
  req.stall_limit = _stall_limit;
  req.on_started = _register_proc;
  req.on_finished = _unregister_proc;
  if (progress_callback) progress_callback(10, "PostgreSQL dump: " + database);
  const auto res = run_child(req);
  // Cancel and stall are looked at before the exit code: a child stopped for either may also end
  // with a nonzero code, which would then be reported as a failure of pg_dump itself.
  if (res.cancelled) throw util::Stopped();
  if (res.stalled) throw ChildStalled("pg_dump made no progress and was stopped");
  if (res.exit_code != 0)
    throw std::runtime_error("pg_dump zakończył się kodem " + std::to_string(res.exit_code) + ": " +
                             util::trim(res.stderr_text));
  if (progress_callback) progress_callback(100, "PostgreSQL export completed");
}

void PostgresAdapter::check_script_file(const std::string& sql_path) {
  // The old plan goes first, so a check that throws cannot leave it for the next import.
  planned_.reset();
  planned_path_.clear();
  if (!parallel_load) {
    check_psql_script_file(sql_path);
    return;
  }
  planned_ = plan_pg_dump_import(sql_path);
  check_pg_dump_whole(sql_path);
  // Set last: a matching path tells execute_sql_file that both the planning and the whole-file
  // check passed.
  planned_path_ = sql_path;
}

void PostgresAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                       const ProgressFn& progress_callback, const CancelFn& cancel_check) {
  // A script without a plan is checked here, except when a feed is set, since such a script is
  // loaded while it is still being written.
  if (parallel_load && planned_path_ != sql_path && !script_feed) check_script_file(sql_path);
  std::optional<PgDumpLayout> layout;
  if (planned_path_ == sql_path) layout = std::move(planned_);
  // A moved-from optional still holds a value, so the reset is needed. The plan serves one import,
  // as the file may change afterwards.
  planned_.reset();
  planned_path_.clear();
  PgImportOptions o;
  o.creds = credentials;
  o.database = database;
  // The callbacks hold progress_callback by reference, so they must not be used after this method
  // returns.
  o.on_line = [&progress_callback](const std::string& line) {
    if (progress_callback) progress_callback(-1, line);
  };
  o.stop = cancel_check;
  o.on_progress = [&progress_callback](double done) {
    // The share is cut, not rounded: 0.375 gives 37.
    if (progress_callback) progress_callback(static_cast<int>(done * 100), "");
  };
  // The settings for the next import are taken out with exchange before the load starts, so even a
  // load that throws does not pass them on to a later one.
  o.on_bytes = std::exchange(on_script_bytes, nullptr);
  // A proven backup's owners and grants are applied as recorded.
  ScriptOrigin origin = std::exchange(script_origin, ScriptOrigin{});
  o.proven = origin.proven;
  o.owner = std::move(origin.owner);
  o.changes = std::move(origin.changes);
  o.replaced_owner = std::move(origin.replaced_owner);
  o.properties = std::move(origin.properties);
  o.missing_roles_to_owner = std::exchange(missing_roles_to_owner, false);
  // Cleared before the load: after a failed one, marks from an earlier load would let
  // analyze_database skip its work or hand out old counts.
  analyzed_.clear();
  counted_.clear();
  const std::shared_ptr<ScriptFeed> feed = std::exchange(script_feed, nullptr);
  const auto res = feed ? import_pg_script_streamed(sql_path, *feed, o) : import_pg_script(sql_path, layout, o);
  if (res.code == 0) report_whole_script(o.on_bytes, sql_path);
  spread_ = {res.connections, res.pieces};
  if (res.code == 0 && res.analyzed) analyzed_ = database;
  // A negative table count means there are no figures; 0 tables is a real result and is kept.
  if (res.code == 0 && res.tables >= 0) {
    counted_ = database;
    counts_ = {res.tables, res.rows};
  }
  // The throws come last, so the spread of a stopped or failed load can still be read. -1 is a
  // stop and must be told apart before the general test for failure.
  if (res.code == -1) throw util::Stopped();
  if (res.code != 0) throw ScriptImportFailed(res.code, res.first_error);
}

std::optional<std::pair<long long, long long>> PostgresAdapter::take_import_counts(const std::string& database) {
  // Asking for another database leaves the counts in place; the right name gets them once, as
  // counted_ is what marks them valid.
  if (counted_.empty() || counted_ != database) return {};
  counted_.clear();
  return counts_;
}

// ---- statement texts ----

std::string _pg_validate_db_name(std::optional<std::string_view> name) {
  // A missing name is treated as an empty one. Callers must go on with the returned text, not
  // their own: " shop " comes back as "shop".
  std::string trimmed = util::trim(name.value_or(""));
  // A backtick as the client's connection arguments refuse it: no backup could have such a name.
  if (db_name_refusal(trimmed, "postgres") || trimmed.find('`') != std::string::npos)
    throw std::invalid_argument(etext("Invalid database name: {name}", {{"name", "'" + trimmed + "'"}}));
  return trimmed;
}

namespace {
using util::enclose_doubling;
}  // namespace

std::string _pg_sql_literal_datname(std::string_view name) {
  return enclose_doubling(_pg_validate_db_name(name), '\'');
}
std::string _pg_sql_quoted_ident(std::string_view name) {
  return enclose_doubling(_pg_validate_db_name(name), '"');
}

// The name stands inside the text because psql -c takes no parameters, so it must pass through the
// quoting helpers.
std::string _pg_psql_c_select_datname_exists(std::string_view db_name) {
  return "SELECT 1 FROM pg_database WHERE datname = " + _pg_sql_literal_datname(db_name) + ";";
}
std::string _pg_psql_c_terminate_backends(std::string_view db_name) {
  return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " +
         _pg_sql_literal_datname(db_name) + ";";
}
std::string _pg_psql_c_drop_database(std::string_view db_name) {
  return "DROP DATABASE IF EXISTS " + _pg_sql_quoted_ident(db_name) + ";";
}
std::string _pg_psql_c_create_database(std::string_view db_name) {
  return "CREATE DATABASE " + _pg_sql_quoted_ident(db_name);
}

std::map<std::string, std::string> _pg_subprocess_env(const std::optional<std::string>& password) {
  auto env = minimal_child_environment();
  env["PGPASSWORD"] = password.value_or("");
  // The panel's own setting wins when it is set and not empty. pg_dump writes its script in this
  // encoding unless an option names another.
  const char* encoding = std::getenv("PGCLIENTENCODING");
  env["PGCLIENTENCODING"] = encoding && *encoding ? encoding : "UTF8";
  return env;
}

std::string pg_dbname_conninfo(std::string_view db_name) {
  // Any name the backup accepts (blanks, quotes, dots, any script): the quoting below carries it.
  // What could read as a path, an option or a connection string is refused as the backup refuses it.
  const std::string name(db_name);
  bool bad = name.empty() || name.size() > 63 || name.front() == '-' || name.find("..") != std::string::npos;
  // Read as unsigned char so that the bytes of non-ASCII letters, 0x80 and up, pass; as signed
  // values they would fall below 0x20 and be refused.
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '`' || c == '=';
  if (bad) throw std::invalid_argument("Invalid database name: " + name);
  std::string out = "dbname='";
  for (char c : name) {
    // Connection strings escape with a backslash, unlike SQL, which doubles the quote: o'neil
    // gives dbname='o\'neil'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> pg_client_connection_args(const Credentials& creds, std::string_view db_name) {
  // -w: an empty or wrong stored password is an error at once, never a prompt a child waits on.
  std::vector<std::string> args{"-w"};
  // Without a host the client program falls back to its default.
  if (!creds.host.empty()) args.insert(args.end(), {"-h", creds.host});
  args.insert(args.end(), {"-p", std::to_string(login_port("postgres", creds.port))});
  args.insert(args.end(), {"-U", login_user("postgres", creds.username)});
  if (!db_name.empty()) {
    // Dumps and imports: keep-alives and a connect limit, but no statement limit.
    std::string conninfo = pg_dbname_conninfo(db_name);
    // The limits ride in the same connection string as the database, so a call with an empty
    // db_name passes none of them. Values are quoted because a blank would otherwise end one and
    // start the next keyword.
    for (const auto& [k, v] : base::pg_limit_keywords(base::transfer_limits(8)))
      conninfo += " " + k + "=" + util::pq_quote(v);
    args.insert(args.end(), {"-d", conninfo});
  }
  return args;
}

std::vector<std::string> psql_safe_options() { return {"-X", "-q", "-v", "ON_ERROR_STOP=1"}; }

}  // namespace brenmoor::db_engines
