// The SQL Server adapter: the connection search and the server administration operations.
#include "db_engines/mssql/mssql.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <regex>
#include <thread>

#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/preflight.h"
#include "util/background.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

std::string lower(std::string_view s) { return util::lower_ascii(s); }
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// A whole number from a text as a form gives it: decimal digits, a sign, blanks around.
std::optional<long long> whole_number(std::string_view text) {
  static const std::regex re(R"(^[+-]?[0-9]{1,18}$)");
  const std::string t = util::trim(text);
  if (!std::regex_match(t, re)) return std::nullopt;
  return std::stoll(t);
}

std::optional<std::string> text_of(const odbc::Value& v) {
  if (odbc::is_null(v)) return std::nullopt;
  return odbc::to_text(v);
}

void close_quietly(std::unique_ptr<odbc::OdbcConnection>& conn) {
  std::unique_ptr<odbc::OdbcCursor> no_cursor;
  odbc::SessionCloser{conn, no_cursor}.close();
}

// A connection and its cursor that close on every path; the happy path closes them in order.
struct Session {
  std::unique_ptr<odbc::OdbcConnection> conn;
  std::unique_ptr<odbc::OdbcCursor> cur;
  Session() = default;
  Session(Session&&) = default;
  ~Session() { odbc::SessionCloser{conn, cur}.close(); }
  void close() {
    if (cur) cur->close();
    if (conn) conn->close();
  }
};

// Every row of one query on a session of its own, closed in order once the rows are read.
std::vector<odbc::Row> rows_of(const MssqlAdapter& adapter, const std::string& sql) {
  Session s;
  s.conn = adapter._connect();
  s.cur = s.conn->cursor();
  s.cur->execute(sql);
  auto rows = s.cur->fetchall();
  s.close();
  return rows;
}

// One connect attempt that returns within its login limit and a second of grace even when the
// driver does not (FreeTDS keeps waiting on a server that accepts and stays silent). An abandoned
// attempt finishes on its own thread of the background owner (joined at stop) and closes what it
// may still open.
std::unique_ptr<odbc::OdbcConnection> connect_within(const std::shared_ptr<odbc::DriverManager>& dm,
                                                     const std::string& cs, int login_timeout) {
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::unique_ptr<odbc::OdbcConnection> conn;
    std::exception_ptr error;
  };
  auto a = std::make_shared<Attempt>();
  const bool started = util::background_work().start([a, dm, cs, login_timeout] {
    std::unique_ptr<odbc::OdbcConnection> conn;
    std::exception_ptr error;
    try {
      conn = dm->connect(cs, login_timeout);
    } catch (...) {
      error = std::current_exception();
    }
    std::unique_lock lk(a->mu);
    if (a->abandoned) {
      lk.unlock();
      close_quietly(conn);
      return;
    }
    a->conn = std::move(conn);
    a->error = error;
    a->done = true;
    a->cv.notify_all();
  });
  if (!started) throw odbc::OdbcError("08001", "No connection attempt: the process is stopping");
  std::unique_lock lk(a->mu);
  if (!a->cv.wait_for(lk, std::chrono::seconds(login_timeout + 1), [&] { return a->done; })) {
    a->abandoned = true;
    throw odbc::OdbcError("HYT00", "Login timeout expired: the driver did not answer within " +
                                       std::to_string(login_timeout) + " s");
  }
  if (a->error) std::rethrow_exception(a->error);
  return std::move(a->conn);
}

}  // namespace

namespace {
std::mutex g_default_runtime_mu;
MssqlAdapter::Runtime g_default_runtime;

MssqlAdapter::Runtime with_defaults(MssqlAdapter::Runtime rt) {
  std::lock_guard lk(g_default_runtime_mu);
  if (!rt.driver_manager) rt.driver_manager = g_default_runtime.driver_manager;
  if (!rt.now) rt.now = g_default_runtime.now;
  if (!rt.sleep) rt.sleep = g_default_runtime.sleep;
  return rt;
}
}  // namespace

void MssqlAdapter::set_default_runtime_for_tests(Runtime runtime) {
  std::lock_guard lk(g_default_runtime_mu);
  g_default_runtime = std::move(runtime);
}

MssqlAdapter::MssqlAdapter(Credentials credentials, Runtime runtime)
    : DatabaseAdapter(std::move(credentials)), runtime_(with_defaults(std::move(runtime))) {}

double MssqlAdapter::now() const {
  if (runtime_.now) return runtime_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void MssqlAdapter::sleep(double seconds) const {
  if (runtime_.sleep) return runtime_.sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string MssqlAdapter::_sql_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string MssqlAdapter::_q_ident(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// ---- connection search ----------------------------------------------------------------------------

std::unique_ptr<odbc::OdbcConnection> MssqlAdapter::_connect(const std::optional<std::string>& database, int timeout,
                                                             bool quick) const {
  return _connect_detail(database, timeout, quick).conn;
}

MssqlAdapter::Connected MssqlAdapter::_connect_detail(const std::optional<std::string>& database, int timeout,
                                                      bool quick) const {
  std::shared_ptr<odbc::DriverManager> dm;
  try {
    dm = runtime_.driver_manager ? runtime_.driver_manager() : odbc::unixodbc_driver_manager();
    if (!dm) throw odbc::OdbcUnavailable("no driver manager");
  } catch (const odbc::OdbcUnavailable&) {
    std::throw_with_nested(std::runtime_error(MSSQL_MISSING_ODBC));
  }

  const Credentials& c = credentials;
  const std::string host_shown = c.host.empty() ? "127.0.0.1" : c.host;
  // A record without a login name signs in as the engine's default user; one without a password
  // is refused.
  const std::string login = login_user(ENGINE, util::trim(c.username).empty() ? std::string() : c.username);
  if (c.password.empty())
    throw std::invalid_argument("MS SQL connection failed for server '" + host_shown +
                                "': no password is set for this server.");
  const int T = timeout > 0 ? timeout : 5;
  const std::string instance = util::trim(c.instance);
  const auto endpoints = mssql_server_candidates(c.host, c.port, instance, quick);
  const double deadline = now() + (quick ? 8.0 : 20.0);

  std::vector<std::string> installed;
  try {
    installed = dm->drivers();
  } catch (const std::exception&) {
    installed.clear();
  }
  auto is_mssql = [](const std::string& n) { return contains(lower(n), "sql server"); };
  auto is_modern = [](const std::string& n) {
    const std::string l = lower(n);
    return contains(l, "odbc driver") && contains(l, "sql server");
  };
  std::vector<std::string> candidates;
  auto add = [&](const std::string& drv) {
    const std::string d = util::trim(drv);
    if (d.empty() || std::find(candidates.begin(), candidates.end(), d) != candidates.end()) return;
    if (!installed.empty() && std::find(installed.begin(), installed.end(), d) == installed.end()) return;
    candidates.push_back(d);
  };
  for (const auto& n : installed)
    if (is_modern(n)) add(n);
  add("ODBC Driver 18 for SQL Server");
  add("ODBC Driver 17 for SQL Server");
  // A legacy driver cannot encrypt: only a server record that allows it gets one.
  if (!quick && c.allow_unencrypted_driver) {
    add("SQL Server");
    for (auto it = installed.rbegin(); it != installed.rend(); ++it)
      if (is_mssql(*it)) add(*it);
  }
  if (candidates.empty()) {
    std::string text = "MS SQL connection failed for server '" + host_shown +
                       "'. No usable ODBC SQL Server driver is installed (found: " + join(installed, ", ") +
                       "). Install 'ODBC Driver 18 for SQL Server'.";
    if (!c.allow_unencrypted_driver && std::any_of(installed.begin(), installed.end(), is_mssql))
      text += " Legacy drivers that cannot encrypt are used only when the server's settings allow them.";
    throw std::runtime_error(text);
  }

  std::optional<std::string> last_err, useful_err;
  auto remember = [&](const std::string& text) {
    last_err = text;
    const std::string l = lower(text);
    if (contains(l, "can't open lib") || contains(l, "file not found")) return;
    if (!useful_err) useful_err = text;
  };
  bool deadline_hit = false;
  for (const auto& drv : candidates) {
    const bool modern = contains(lower(drv), "odbc driver");
    for (const auto& ep : endpoints) {
      const double remaining = deadline - now();
      if (remaining <= 0) {
        remember("MS SQL login deadline exceeded");
        deadline_hit = true;
        break;
      }
      long long r = static_cast<long long>(remaining);
      if (r == 0) r = 1;
      const int login_timeout = static_cast<int>(std::max<long long>(1, std::min<long long>(T, r)));
      std::string cs = "DRIVER=" + odbc::connection_string_value(drv) + ";SERVER=" + odbc::connection_string_value(ep) +
                       ";UID=" + odbc::connection_string_value(login) +
                       ";PWD=" + odbc::connection_string_value(c.password) + ";";
      if (database && !database->empty()) cs += "DATABASE=" + odbc::connection_string_value(*database) + ";";
      if (modern) {
        if (c.trust_server_certificate) cs += "TrustServerCertificate=yes;";
        cs += "Encrypt=yes;";
      }
      std::unique_ptr<odbc::OdbcConnection> conn;
      try {
        conn = connect_within(dm, cs, login_timeout);
        _register_mssql_odbc_converters(*conn);
        try {
          conn->set_query_timeout(std::max(30, 12 * T));
        } catch (...) {
        }
        return Connected{std::move(conn), drv, ep, modern};
      } catch (const std::exception& e) {
        if (conn) close_quietly(conn);
        remember(e.what());
      }
    }
    if (deadline_hit) break;
  }
  std::string text = "MS SQL connection failed for server '" + host_shown + "'";
  if (!instance.empty()) text += "\\" + instance;
  text += ". Tried drivers: " + join(candidates, ", ") +
          ". Installed ODBC drivers: " + (installed.empty() ? std::string("(none)") : join(installed, ", ")) +
          "; error: " + (useful_err ? *useful_err : last_err.value_or(""));
  throw std::runtime_error(text);
}

// ---- administration -------------------------------------------------------------------------------

ConnectionTestResult MssqlAdapter::test_connection(bool quick) {
  try {
    auto c = _connect_detail(std::nullopt, quick ? 4 : 8, quick);
    c.conn->close();
    if (!c.encrypted)
      return {true, "OK. Warning: the driver '" + c.driver +
                        "' cannot encrypt, so the password crossed the network in clear."};
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::vector<std::string> MssqlAdapter::list_databases() {
  std::vector<std::string> names;
  for (const auto& row : rows_of(*this,
                                 "SELECT name\n"
                                 "FROM sys.databases\n"
                                 "WHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Brenmoor')\n"
                                 "ORDER BY name"))
    names.push_back(row.empty() ? "" : odbc::to_text(row[0]));
  return names;
}

std::vector<SessionRow> MssqlAdapter::list_active_connections() {
  const auto found = rows_of(*this,
                             "SELECT\n"
                             "s.session_id,\n"
                             "DB_NAME(s.database_id) AS dbname,\n"
                             "s.login_name,\n"
                             "s.host_name,\n"
                             "s.program_name,\n"
                             "s.status,\n"
                             "s.login_time\n"
                             "FROM sys.dm_exec_sessions s\n"
                             "WHERE s.is_user_process = 1\n"
                             "AND DB_NAME(s.database_id) IS NOT NULL\n"
                             "ORDER BY DB_NAME(s.database_id), s.login_name");
  // The text columns after the session id, in the order of the SELECT.
  static constexpr std::optional<std::string> SessionRow::*texts[] = {
      &SessionRow::dbname, &SessionRow::user,  &SessionRow::client_addr,
      &SessionRow::app,    &SessionRow::state, &SessionRow::started};
  std::vector<SessionRow> rows;
  for (const auto& r : found) {
    if (r.size() < 7) throw std::runtime_error("MS SQL session list: a row has fewer than 7 values");
    SessionRow row;
    if (auto p = std::get_if<long long>(&r[0]))
      row.pid = *p;
    else
      row.pid = whole_number(odbc::to_text(r[0])).value_or(0);
    for (std::size_t i = 0; i < std::size(texts); ++i) row.*texts[i] = text_of(r[i + 1]);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool MssqlAdapter::terminate_connection(long long pid) { return terminate_connection(std::to_string(pid)); }

bool MssqlAdapter::terminate_connection(const std::string& pid) {
  Session s;
  s.conn = _connect();
  s.cur = s.conn->cursor();
  const auto id = whole_number(pid);
  if (!id) throw std::invalid_argument("invalid session id: " + pid);
  s.cur->execute("KILL " + std::to_string(*id));
  s.cur->close();
  s.conn->commit();
  s.conn->close();
  return true;
}

void MssqlAdapter::_apply_query_timeout(odbc::OdbcConnection& conn, double seconds) const {
  try {
    if (!std::isfinite(seconds)) return;
    conn.set_query_timeout(static_cast<int>(std::trunc(seconds)));
  } catch (...) {
    // The earlier limit stays.
  }
}

namespace {

// A session on master in autocommit (CREATE and DROP DATABASE refuse a transaction) whose
// statements may run `seconds`.
Session master_session(const MssqlAdapter& adapter, double seconds) {
  Session s;
  s.conn = adapter._connect(std::string("master"));
  s.conn->set_autocommit(true);
  adapter._apply_query_timeout(*s.conn, seconds);
  s.cur = s.conn->cursor();
  return s;
}

}  // namespace

void MssqlAdapter::create_database(const std::string& db_name) {
  Session s = master_session(*this, 60);
  const std::string q = _q_ident(db_name), e = _sql_escape(db_name);
  s.cur->execute("IF DB_ID(N'" + e + "') IS NULL CREATE DATABASE " + q);
  consume_odbc_results(s.cur.get());
  const double deadline = now() + 30.0;
  std::string state;
  while (now() < deadline) {
    s.cur->execute("SELECT state_desc FROM sys.databases WHERE name = ?", {odbc::Value(db_name)});
    auto row = s.cur->fetchone();
    consume_odbc_results(s.cur.get());
    state = (row && !row->empty()) ? odbc::to_text((*row)[0]) : "";
    if (util::upper_ascii(state) == "ONLINE") break;
    sleep(0.4);
  }
  s.close();
  if (!state.empty() && util::upper_ascii(state) != "ONLINE")
    throw std::runtime_error("MS SQL database '" + db_name + "' did not become ONLINE (state=" + state + ")");
}

bool MssqlAdapter::database_exists(const std::string& db_name) {
  const auto names = list_databases();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return same_database_name(ENGINE, n, db_name); });
}

void MssqlAdapter::drop_database(const std::string& db_name) {
  // The same fail-closed check every destructive step passes, here where the DROP is sent.
  assert_not_protected_db(db_name, APP_METADATA_DB());
  Session s = master_session(*this, 30);
  const std::string q = _q_ident(db_name), e = _sql_escape(db_name);
  s.cur->execute("IF DB_ID(N'" + e + "') IS NOT NULL ALTER DATABASE " + q + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  consume_odbc_results(s.cur.get());
  try {
    s.cur->execute("IF DB_ID(N'" + e + "') IS NOT NULL DROP DATABASE " + q);
    consume_odbc_results(s.cur.get());
  } catch (...) {
    // A database that stays must not stay locked to one session.
    try {
      s.cur->execute("IF DB_ID(N'" + e + "') IS NOT NULL ALTER DATABASE " + q + " SET MULTI_USER");
      consume_odbc_results(s.cur.get());
    } catch (...) {
    }
    throw;
  }
  s.close();
}

}  // namespace brenmoor::db_engines
