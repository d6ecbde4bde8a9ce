#include "db_engines/postgres.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include "db_engines/child_process.h"
#include "db_engines/pg_connect_util.h"

namespace brenmoor::db_engines {

namespace {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

std::string trim_copy(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string libpq_error_text(PGconn* conn) {
  std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
  return msg;
}

// Values go to libpq as separate keywords with expand_dbname off: no value can name another
// parameter or a connection string.
PgConnPtr pg_open(const Credentials& c, const std::string& dbname, int timeout) {
  std::vector<std::pair<std::string, std::string>> kv;
  if (!c.host.empty()) kv.emplace_back("host", c.host);
  kv.emplace_back("port", std::to_string(c.port > 0 ? c.port : 5432));
  kv.emplace_back("user", c.username.empty() ? "postgres" : c.username);
  kv.emplace_back("password", c.password);
  kv.emplace_back("dbname", dbname);
  kv.emplace_back("connect_timeout", std::to_string(timeout));
  std::vector<const char*> keys, values;
  for (auto& [k, v] : kv) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    // A server on a Polish Windows may answer in Windows-1250; callers put this text into pages.
    throw std::runtime_error(_decode_maybe_bytes(trim_copy(libpq_error_text(conn.get()))));
  }
  // Server notices (e.g. "PID n is not a PostgreSQL backend process") are not ours to print.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

PgResultPtr pg_query(PGconn* conn, const char* sql, const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  for (auto& p : params) values.push_back(p.c_str());
  PgResultPtr res(
      PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  auto st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw std::runtime_error(
        _decode_maybe_bytes(trim_copy(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn))));
  }
  return res;
}

std::optional<std::string> cell(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col));
}

}  // namespace

ConnectionTestResult PostgresAdapter::test_connection(bool quick) {
  try {
    auto conn = pg_open(credentials, "postgres", quick ? 2 : 4);
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::vector<std::string> PostgresAdapter::list_databases() {
  auto conn = pg_open(credentials, "postgres", 5);
  auto res =
      pg_query(conn.get(),
               "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN ('postgres', "
               "'Brenmoor') ORDER BY datname");
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(res.get()); ++i) out.emplace_back(PQgetvalue(res.get(), i, 0));
  return out;
}

std::vector<SessionRow> PostgresAdapter::list_active_connections() {
  auto conn = pg_open(credentials, "postgres", 4);
  auto res =
      pg_query(conn.get(),
               "SELECT pid, datname, usename, client_addr, application_name, state, backend_start FROM "
               "pg_stat_activity WHERE datname IS NOT NULL AND datname NOT IN ('postgres', 'Brenmoor') "
               "ORDER BY datname, usename");
  std::vector<SessionRow> rows;
  for (int i = 0; i < PQntuples(res.get()); ++i) {
    SessionRow r;
    r.pid = std::stoll(PQgetvalue(res.get(), i, 0));
    r.dbname = cell(res.get(), i, 1);
    r.user = cell(res.get(), i, 2);
    r.client_addr = cell(res.get(), i, 3);
    r.app = cell(res.get(), i, 4);
    r.state = cell(res.get(), i, 5);
    r.started = cell(res.get(), i, 6);
    rows.push_back(std::move(r));
  }
  return rows;
}

bool PostgresAdapter::terminate_connection(long long pid) {
  // libpq runs each statement outside a transaction block unless one is opened: autocommit.
  auto conn = pg_open(credentials, "postgres", 4);
  auto res = pg_query(conn.get(), "SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
  return PQntuples(res.get()) > 0 && !PQgetisnull(res.get(), 0, 0) &&
         std::string(PQgetvalue(res.get(), 0, 0)) == "t";
}

// ---- statement texts ----

std::string _pg_validate_db_name(std::optional<std::string_view> name) {
  static const std::regex re("^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$");
  std::string trimmed = trim_copy(name.value_or(""));
  if (!std::regex_match(trimmed, re)) {
    throw std::invalid_argument(
        "Nieprawidłowa nazwa bazy (litery, cyfry, _, -, pierwszy znak nie może być cyfrą, max 63 znaki).");
  }
  return trimmed;
}

namespace {
std::string enclose_doubling(const std::string& s, char q) {
  std::string out(1, q);
  for (char c : s) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}
}  // namespace

std::string _pg_sql_literal_datname(std::string_view name) {
  return enclose_doubling(_pg_validate_db_name(name), '\'');
}
std::string _pg_sql_quoted_ident(std::string_view name) {
  return enclose_doubling(_pg_validate_db_name(name), '"');
}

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
  const char* encoding = std::getenv("PGCLIENTENCODING");
  env["PGCLIENTENCODING"] = encoding && *encoding ? encoding : "UTF8";
  return env;
}

std::string pg_dbname_conninfo(std::string_view db_name) {
  const std::string name = _pg_validate_db_name(db_name);
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> pg_client_connection_args(const Credentials& creds, std::string_view db_name) {
  std::vector<std::string> args;
  if (!creds.host.empty()) args.insert(args.end(), {"-h", creds.host});
  args.insert(args.end(), {"-p", std::to_string(creds.port > 0 ? creds.port : 5432)});
  args.insert(args.end(), {"-U", creds.username.empty() ? std::string("postgres") : creds.username});
  if (!db_name.empty()) args.insert(args.end(), {"-d", pg_dbname_conninfo(db_name)});
  return args;
}

std::vector<std::string> psql_safe_options() { return {"-X", "-q", "-v", "ON_ERROR_STOP=1"}; }

}  // namespace brenmoor::db_engines
