#include "db_engines/mariadb/mysql.h"

#include <mysql.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/pg_limits.h"
#include "util/crypto.h"
#include "db_engines/child_process.h"
#include "db_engines/database_properties.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "db_engines/safe_clients.h"
#include "util/cpu_count.h"
#include "util/environment.h"
#include "util/stage_clock.h"
#include "util/stopped.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlDeleter>;

// The panel's own queries: a lock wait ends on the server after the panel's statement limit (so a
// statement given up on is not carried out later), and the client stops waiting for a stalled
// server a little after that.
MysqlPtr my_open(const Credentials& c, unsigned int timeout) {
  MysqlConnectOptions o;
  o.connect_timeout_sec = timeout;
  MysqlPtr m(open_mysql(c, o).release());
  mysql_autocommit(m.get(), 1);
  return m;
}

// With its offset, so the pages can show it in the application zone.
std::string utc_time_minus(long long seconds) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// A text value as a quoted literal in the connection's character set.
std::string my_literal(MYSQL* m, const std::string& v) {
  std::string out(v.size() * 2 + 1, '\0');
  const auto n = mysql_real_escape_string(m, out.data(), v.data(), static_cast<unsigned long>(v.size()));
  out.resize(n);
  return "'" + out + "'";
}

}  // namespace

std::string validate_mysql_db_name(std::string_view name) {
  const bool bad = name.empty() || name == "." || name == ".." || name.front() == '-' ||
                   name.find_first_of(std::string_view("`\\/\0", 4)) != std::string_view::npos;
  if (bad) throw std::invalid_argument(INVALID_MYSQL_DB_NAME);
  return std::string(name);
}

std::string resolve_mysqldump() {
  const auto cand = (program_folder() / "tools" / "mysql" / "bin" / "mysqldump").string();
  if (is_regular_file(cand)) return cand;
  auto found = find_on_path("mysqldump");
  return found.empty() ? "mysqldump" : found;
}

std::string resolve_mysql_client() {
  // Only the file name changes: a folder whose name holds "mysqldump" stays as it is.
  std::filesystem::path dump(resolve_mysqldump());
  std::string fname = dump.filename().string();
  if (auto pos = fname.find("mysqldump"); pos != std::string::npos) fname.replace(pos, 9, "mysql");
  const auto cand = (dump.parent_path() / fname).string();
  if (dump.has_parent_path() && is_regular_file(cand)) return cand;
  auto found = find_on_path("mysql");
  return found.empty() ? "mysql" : found;
}

ConnectionTestResult MysqlAdapter::test_connection(bool quick) {
  return connection_test_by_opening([&] { my_open(credentials, quick ? 2 : 5); });
}

std::vector<std::string> MysqlAdapter::list_databases() {
  auto m = my_open(credentials, 5);
  std::vector<std::string> out;
  for (auto& row : mysql_text_rows(m.get(), "SHOW DATABASES")) {
    if (row.empty() || !row[0]) continue;
    const std::string& n = *row[0];
    if (n == "information_schema" || n == "mysql" || n == "performance_schema" || n == "sys" ||
        n == "Brenmoor")
      continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SessionRow> MysqlAdapter::list_active_connections() {
  auto m = my_open(credentials, 5);
  auto rows =
      mysql_text_rows(m.get(),
                      "SELECT ID, COALESCE(DB, ''), USER, HOST, COALESCE(COMMAND, ''), COALESCE(STATE, ''), "
                      "COALESCE(TIME, 0) FROM INFORMATION_SCHEMA.PROCESSLIST ORDER BY DB, USER");
  std::vector<SessionRow> out;
  for (auto& r : rows) {
    SessionRow s;
    s.pid = std::stoll(r[0].value_or("0"));
    const std::string db = r[1].value_or("");
    s.dbname = db.empty() ? "(no-db)" : db;
    s.user = r[2];
    const std::string host = r[3].value_or("");
    s.client_addr = host.substr(0, host.find(':'));
    const std::string command = r[4].value_or("");
    const std::string state = r[5].value_or("");
    s.app = command.empty() ? "mysql-client" : command;
    s.state = !state.empty() ? state : (!command.empty() ? command : "running");
    long long secs = 0;
    try {
      secs = std::stoll(r[6].value_or("0"));
    } catch (const std::exception&) {
      secs = 0;
    }
    s.started = utc_time_minus(secs);
    out.push_back(std::move(s));
  }
  return out;
}

bool MysqlAdapter::terminate_connection(long long pid) {
  auto m = my_open(credentials, 5);
  mysql_exec(m.get(), "KILL CONNECTION " + std::to_string(pid));
  return true;
}

namespace {
// `CAST(DB AS BINARY) [NOT] IN (...)` over exact bytes (the column's collation ignores case, the
// server's names do not); an empty list is FALSE for IN and TRUE for NOT IN.
std::string db_in(const std::vector<std::string>& names, bool in) {
  if (names.empty()) return in ? "FALSE" : "TRUE";
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + ("X'" + util::hex_encode(n) + "'");
  return std::string("CAST(DB AS BINARY) ") + (in ? "IN (" : "NOT IN (") + list + ")";
}
}  // namespace

SessionEnd MysqlAdapter::end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                                        const std::vector<std::string>& never) {
  auto m = my_open(credentials, 5);
  const char* info = mysql_get_server_info(m.get());
  // Only MariaDB runs a compound statement outside a routine: elsewhere the list and the end
  // would be two steps.
  if (!info || std::string_view(info).find("MariaDB") == std::string_view::npos)
    return DatabaseAdapter::end_session_in(pid, databases, never);
  const std::string id = std::to_string(pid);
  const std::string row = "FROM information_schema.PROCESSLIST WHERE ID = " + id + " AND ID <> CONNECTION_ID()";
  // Where it stands is read in the statement that ends it, and again after the end for the record
  // (a killed session runs nothing more, so the second read is where it was ended).
  mysql_exec(m.get(),
             "BEGIN NOT ATOMIC\n"
             "SET @brenmoor_end_seen = (SELECT COUNT(*) " + row + "), @brenmoor_end_done = 0,\n"
             "  @brenmoor_end_db = (SELECT DB " + row + ");\n"
             "IF EXISTS (SELECT 1 " + row + " AND DB IS NOT NULL AND " + db_in(never, false) + " AND " +
                 (databases ? db_in(*databases, true) : std::string("TRUE")) + ") THEN\n"
             "  KILL CONNECTION " + id + ";\n"
             "  SET @brenmoor_end_done = 1, @brenmoor_end_db = COALESCE((SELECT DB " + row + "), @brenmoor_end_db);\n"
             "END IF;\n"
             "END");
  const auto rows = mysql_text_rows(m.get(), "SELECT @brenmoor_end_seen, @brenmoor_end_db, @brenmoor_end_done");
  SessionEnd out;
  if (rows.empty() || rows[0].size() < 3 || rows[0][0].value_or("0") == "0") return out;
  out.database = rows[0][1];
  out.result = rows[0][2].value_or("0") == "1" ? SessionEnd::Result::ended : SessionEnd::Result::refused;
  return out;
}

void MysqlAdapter::create_database(const std::string& db_name) {
  const std::string name = validate_mysql_db_name(db_name);
  auto m = my_open(credentials, 5);
  mysql_exec(m.get(), "CREATE DATABASE IF NOT EXISTS `" + name + "`");
}

namespace {
std::mutex g_looks_mu;
std::function<void()> g_between_looks;  // guarded by g_looks_mu
}  // namespace

void _set_between_looks_hook(std::function<void()> hook) {
  std::lock_guard lock(g_looks_mu);
  g_between_looks = std::move(hook);
}

void mysql_end_sessions_in(MYSQL* m, const std::string& db) {
  // The column shows where a catalogue read is at, not where its session stands: those are left.
  const std::string sql = "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = " + my_literal(m, db) +
                          " AND ID <> CONNECTION_ID() AND COALESCE(STATE, '') <> 'checking permissions' AND "
                          "LOCATE('information_schema', COALESCE(INFO, '')) = 0 AND "
                          "LTRIM(COALESCE(INFO, '')) NOT LIKE 'SHOW%'";
  const auto standing_in_db = [&] {
    std::set<long long> ids;
    for (const auto& r : mysql_text_rows(m, sql)) ids.insert(std::stoll(r.empty() ? "0" : r[0].value_or("0")));
    return ids;
  };
  const auto first = standing_in_db();
  if (first.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::function<void()> between;
  {
    std::lock_guard lock(g_looks_mu);
    between = g_between_looks;
  }
  if (between) between();
  for (const long long id : standing_in_db()) {
    if (!first.contains(id)) continue;
    try {
      mysql_exec(m, "KILL CONNECTION " + std::to_string(id));
    } catch (const std::exception& e) {
      spdlog::debug("mysql: session {} of {} not ended: {}", id, db, e.what());  // gone meanwhile
    }
  }
}

bool MysqlAdapter::end_sessions_in(const std::string& db_name) {
  auto m = my_open(credentials, 5);
  mysql_end_sessions_in(m.get(), db_name);
  return true;
}

void MysqlAdapter::drop_database(const std::string& db_name) {
  const std::string name = validate_mysql_db_name(db_name);
  auto m = my_open(credentials, 5);
  mysql_exec(m.get(), "DROP DATABASE IF EXISTS `" + name + "`");
}

void MysqlAdapter::create_database_with(const std::string& db_name, const std::optional<DatabaseProperties>& props,
                                        std::vector<std::string>&) {
  mysql_create_database_with(credentials, validate_mysql_db_name(db_name),
                             props && props->engine == ENGINE ? props : std::nullopt);
}

std::optional<DatabaseProperties> MysqlAdapter::read_database_properties(const std::string& db_name) {
  return read_mysql_database_properties(credentials, db_name);
}

void MysqlAdapter::set_database_comment(const std::string& db_name, const std::string& comment) {
  mysql_set_database_comment(credentials, db_name, comment);
}

bool MysqlAdapter::database_exists(const std::string& db_name) {
  auto m = my_open(credentials, 5);
  return !mysql_text_rows(m.get(), "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                       my_literal(m.get(), db_name))
              .empty();
}

void MysqlAdapter::analyze_database(const std::string& db_name) {
  // Large tables take time: ten minutes, as a client program would get, and no lock wait limit.
  MysqlConnectOptions o;
  o.connect_timeout_sec = 5;
  o.io_timeout_sec = 600;
  o.lock_wait_limits = false;
  MysqlPtr m(open_mysql(credentials, o).release());
  // Only a table whose row figure reads 0 (or none): the engine keeps the others' as rows go in,
  // and each ANALYZE is a durable write of the table's statistics.
  std::vector<std::string> names;
  for (const auto& row : mysql_text_rows(
           m.get(), "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                        my_literal(m.get(), db_name) +
                        " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') AND COALESCE(TABLE_ROWS, 0) = 0 "
                        "ORDER BY TABLE_NAME"))
    names.push_back(util::enclose_doubling(db_name, '`') + "." +
                    util::enclose_doubling(row.empty() ? "" : row[0].value_or(""), '`'));
  if (names.empty()) return;
  // Many tables over several connections: the server writes their statistics side by side.
  constexpr std::size_t kPerStatement = 100;
  const std::size_t lists = (names.size() + kPerStatement - 1) / kPerStatement;
  const std::size_t workers = std::min<std::size_t>(lists, static_cast<std::size_t>(std::clamp(util::usable_cores(), 1, 8)));
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;
  auto work = [&](MYSQL* c) {
    try {
      for (std::size_t i; (i = next++) < lists;) {
        std::string list;
        for (std::size_t k = i * kPerStatement; k < std::min(names.size(), (i + 1) * kPerStatement); ++k)
          list += (list.empty() ? "" : ", ") + names[k];
        mysql_text_rows(c, "ANALYZE TABLE " + list);
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
      next = lists;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w)
    threads.emplace_back([&, o] {
      try {
        MysqlPtr c(open_mysql(credentials, o).release());
        work(c.get());
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failed) failed = std::current_exception();
      }
    });
  work(m.get());
  for (auto& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
}

std::optional<std::string> MysqlAdapter::data_directory() {
  auto m = my_open(credentials, 5);
  const auto rows = mysql_text_rows(m.get(), "SELECT @@datadir");
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return std::nullopt;
  return util::trim(*rows[0][0]);
}

void MysqlAdapter::export_database_sql(const std::string& database, const std::string& output_sql_path,
                                       const ProgressFn& progress_callback, const CancelFn& cancel_check) {
  validate_mysql_db_name(database);
  export_warnings_.clear();
  ChildRequest req;
  // Option files could add options or point the dump elsewhere; the password only via MYSQL_PWD.
  req.env = mysql_child_env(credentials.password);
  req.cancel = cancel_check;
  req.terminate_grace = std::chrono::milliseconds(2000);
  req.stall_limit = _stall_limit;
  req.on_started = _register_proc;
  req.on_finished = _unregister_proc;
  if (progress_callback) progress_callback(10, "MySQL dump: " + database);
  const auto result = dump_mysql_database(credentials, database, output_sql_path, req);
  if (result.row_above_packet())
    export_warnings_.push_back(std::to_string(result.largest_row) + ":" + std::to_string(result.server_packet));
  if (progress_callback) progress_callback(100, "MySQL export completed");
}

void MysqlAdapter::check_script_file(const std::string& sql_path) {
  planned_.reset();
  planned_path_.clear();
  // The load's sessions start from the server's global settings, as the check reads the script.
  MysqlSessionStart start;
  {
    auto m = my_open(credentials, 5);
    const auto rows =
        mysql_text_rows(m.get(), "SELECT @@GLOBAL.sql_mode, @@GLOBAL.character_set_client, VERSION()");
    if (rows.empty() || rows[0].size() < 3 || !rows[0][0])
      throw std::runtime_error("The server's sql_mode cannot be read");
    // Its version comments are read as this server reads them.
    start = {*rows[0][0], rows[0][1].value_or(""), mysql_server_kind(rows[0][2].value_or(""))};
  }
  // One reading: the script is loaded side by side only where the check reads what each client gets.
  auto read = read_mysql_load(
      sql_path, script_origin.database.empty() ? std::nullopt : std::optional<std::string>(script_origin.database),
      start, parallel_load);
  reading_ = std::move(read.reading);
  planned_ = std::move(read.layout);
  // No load runs under the registered login: one it cannot confine is refused before anything is made.
  check_mysql_load_login(credentials);
  planned_path_ = sql_path;
}

namespace {

//! Whether `db` holds a table or a view.
bool holds_tables(const Credentials& c, const std::string& db) {
  auto m = my_open(c, 5);
  return !mysql_text_rows(m.get(), "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                       my_literal(m.get(), db) + " LIMIT 1")
              .empty();
}

//! Whether a base table of `db` holds a row (the first one found is enough).
bool holds_rows(const Credentials& c, const std::string& db) {
  auto m = my_open(c, 5);
  for (const auto& row : mysql_text_rows(
           m.get(), "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                        my_literal(m.get(), db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')"))
    if (!mysql_text_rows(m.get(), "SELECT 1 FROM " + util::enclose_doubling(db, '`') + "." +
                                      util::enclose_doubling(row[0].value_or(""), '`') + " LIMIT 1")
             .empty())
      return true;
  return false;
}

//! Tables and rows of `db` as the load tallied them, when the tallies are exact (see take_import_counts).
std::optional<std::pair<long long, long long>> tallied_counts(const Credentials& c, const std::string& db,
                                                              const MysqlDumpLayout& layout,
                                                              const MysqlScriptReading& reading,
                                                              const MysqlCodeObjects& code) {
  if (!layout.table_rows) return std::nullopt;
  for (const auto& e : code.plan.entries)
    if (e.object_kind == "EVENT") return std::nullopt;  // it may run at once, and change rows
  for (const auto& st : reading.creates_and_sets)
    if (st.no_backslash_escapes) return std::nullopt;  // the tally read its strings with escapes
  auto m = my_open(c, 5);
  std::set<std::string> plain;
  for (const auto& row : mysql_text_rows(
           m.get(), "SELECT TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                        my_literal(m.get(), db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')")) {
    // A versioned table counts its current rows only; other engines may keep none, or another's.
    const std::string type = row.size() > 1 ? row[1].value_or("") : "";
    const std::string engine = row.size() > 2 ? row[2].value_or("") : "";
    if (type != "BASE TABLE" || (engine != "InnoDB" && engine != "MyISAM" && engine != "Aria")) return std::nullopt;
    plain.insert(row[0].value_or(""));
  }
  long long rows = 0;
  for (const auto& [table, n] : *layout.table_rows) {
    if (!plain.contains(table)) return std::nullopt;  // rows that went elsewhere, or a table gone since
    rows += static_cast<long long>(n);
  }
  return std::pair<long long, long long>{static_cast<long long>(plain.size()), rows};
}

}  // namespace

std::optional<std::pair<long long, long long>> MysqlAdapter::take_import_counts(const std::string& database) {
  if (counted_.empty() || counted_ != database) return {};
  counted_.clear();
  return counts_;
}

void MysqlAdapter::execute_sql_file(const std::string& database, const std::string& sql_path,
                                    const ProgressFn& progress_callback, const CancelFn& cancel_check) {
  validate_mysql_db_name(database);
  if (!is_regular_file(sql_path)) throw std::runtime_error("Cannot open SQL script: " + sql_path);
  util::StageClock clock;
  counted_.clear();
  if (planned_path_ != sql_path) check_script_file(sql_path);
  std::optional<MysqlDumpLayout> layout = std::move(planned_);
  const MysqlScriptReading reading = std::move(*reading_);
  planned_.reset();
  reading_.reset();
  planned_path_.clear();
  spread_ = {0, 0};
  // What carries a definer and runs code is made by the panel after the data: the load never holds
  // a routine, trigger or event, and no statement of it runs as another account.
  const ScriptOrigin origin = std::exchange(script_origin, ScriptOrigin{});
  // Where an object's text names its own database it names the database loaded, until the swap gives
  // it the name it ends in: spelled as written where that is the name it had.
  std::optional<MysqlOwnName> own_as;
  if (reading.qualified_name)
    own_as = MysqlOwnName{database, origin.database.empty() || origin.database == *reading.qualified_name};
  MysqlCodeObjects code = find_mysql_code_objects(sql_path, reading, own_as);
  // Whose rights each runs with is decided before anything is made: a refusal leaves nothing.
  const auto notes = decide_mysql_definers(credentials, sql_path, origin, database, code);
  // A trigger the script makes before rows of its table fires for them under the client, never here:
  // the run says so, naming them.
  if (auto before = mysql_triggers_before_rows(code, reading, true); !before.empty()) {
    auto m = my_open(credentials, 5);
    before = mysql_triggers_before_rows(code, reading, mysql_folds_table_names(m.get()));
    for (auto& change : before) {
      spdlog::warn("MariaDB load of {}: {} (line {}): {}", database, change.object, change.line, change.text);
      if (origin.changes) origin.changes->add(std::move(change));
    }
  }
  // The server itself keeps the script to `database`: its clients sign in as a login granted it alone.
  std::optional<MysqlLoadLogin> login(std::in_place, credentials, database, code.referenced);
  // The definer of what runs as its caller: the panel's own account that holds no right at all.
  const std::string no_rights_definer = MYSQL_INVOKER_DEFINER;
  clock.mark("code objects read, definers and login");
  MysqlImportOptions o;
  o.creds = login->creds();
  o.database = database;
  o.stop = cancel_check;
  o.blanks = reading.blanks;
  o.drops = code.ranges;
  o.stall_limit = _stall_limit;
  o.on_bytes = std::exchange(on_script_bytes, nullptr);
  MysqlImportResult res;
  if (layout) {
    // A mysqldump script: its tables' data over several clients, each as a whole load would run it.
    o.into_empty = !holds_tables(credentials, database);
    o.on_progress = [&progress_callback](double done) {
      if (progress_callback) progress_callback(static_cast<int>(done * 100), "");
    };
    res = import_mysqldump_parallel(sql_path, *layout, o);
  } else {
    if (progress_callback) progress_callback(10, "MySQL import: " + database);
    res = import_mysql_script(sql_path, o);
  }
  if (res.code == -1) throw util::Stopped();
  if (res.code != 0) throw std::runtime_error(res.error);
  if (layout) spread_ = {res.connections, res.blocks};
  clock.mark("load");
  login.reset();
  clock.mark("login dropped");
  if (cancel_check && cancel_check()) throw util::Stopped();
  {
    // A definer granted the database's own name makes its objects in the scratch with those rights;
    // one granted only the name the script had, with those, and the run names what it lacks.
    const MysqlLentRights lent(credentials, database, origin.database, reading.qualified_name.value_or(""), code,
                               origin.changes.get(), origin.lending);
    try {
      create_mysql_code_objects(credentials, database, code, no_rights_definer);
    } catch (const std::exception& e) {
      if (lent.advice().empty()) throw;
      throw std::runtime_error(std::string(e.what()) + ". " + lent.advice());
    }
  }
  clock.mark("code objects");
  if (progress_callback)
    for (const auto& note : notes) progress_callback(100, note);
  const auto tallied = layout ? tallied_counts(credentials, database, *layout, reading, code) : std::nullopt;
  // Rows that went elsewhere leave the loaded database empty: that is no restore.
  if (reading.writes_rows && !(tallied ? tallied->second > 0 : holds_rows(credentials, database)))
    throw std::runtime_error(MYSQL_LOAD_CAME_OUT_EMPTY);
  if (tallied) {
    counted_ = database;
    counts_ = *tallied;
  }
  clock.mark("rows check");
  spdlog::info("MariaDB load stages of {}: {} (load: {})", database, clock.text(), res.stages);
  report_whole_script(o.on_bytes, sql_path);
  if (progress_callback && !layout) progress_callback(100, "MySQL import completed");
}

}  // namespace brenmoor::db_engines
