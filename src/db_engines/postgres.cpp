#include "db_engines/postgres.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_text.h"
#include "db_engines/pg_connect_util.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// The one connection helper, with its messages in the form pages show (Windows code pages decoded).
std::unique_ptr<pqxx::connection> pg_open(const Credentials& c, int connect_timeout_sec) {
  try {
    return pg_connect(c, "postgres", server_query_limits(connect_timeout_sec));
  } catch (const PgConnectionError& e) {
    // A server on a Polish Windows may answer in Windows-1250; callers put this text into pages.
    throw std::runtime_error(util::trim(_decode_maybe_bytes(e.raw_message.empty() ? e.what() : e.raw_message)));
  } catch (const std::exception& e) {
    throw std::runtime_error(util::trim(safe_pg_error_message(e)));
  }
}

pqxx::result pg_query(pqxx::connection& conn, const std::string& sql,
                      const std::vector<std::string>& params = {}) {
  // Server notices (e.g. "PID n is not a PostgreSQL backend process") are not ours to print.
  pqxx::quiet_errorhandler quiet(conn);
  std::vector<const char*> values;
  for (auto& p : params) values.push_back(p.c_str());
  try {
    pqxx::nontransaction tx(conn);
    return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
  } catch (const std::exception& e) {
    throw std::runtime_error(util::trim(safe_pg_error_message(e)));
  }
}

std::optional<std::string> cell(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

}  // namespace

ConnectionTestResult PostgresAdapter::test_connection(bool quick) {
  try {
    auto conn = pg_open(credentials, quick ? 2 : 4);
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::vector<std::string> PostgresAdapter::list_databases() {
  auto conn = pg_open(credentials, 5);
  auto res = pg_query(*conn,
                      "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN "
                      "('postgres', 'Brenmoor') ORDER BY datname");
  std::vector<std::string> out;
  for (const auto& row : res) out.emplace_back(row[0].c_str());
  return out;
}

std::vector<SessionRow> PostgresAdapter::list_active_connections() {
  auto conn = pg_open(credentials, 4);
  auto res =
      pg_query(*conn,
               "SELECT pid, datname, usename, client_addr, application_name, state, backend_start FROM "
               "pg_stat_activity WHERE datname IS NOT NULL AND datname NOT IN ('postgres', 'Brenmoor') "
               "ORDER BY datname, usename");
  std::vector<SessionRow> rows;
  for (const auto& row : res) {
    SessionRow r;
    r.pid = std::stoll(row[0].c_str());
    r.dbname = cell(row[1]);
    r.user = cell(row[2]);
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
  auto res = pg_query(*conn, "SELECT pg_terminate_backend($1::int)", {std::to_string(pid)});
  return !res.empty() && !res[0][0].is_null() && std::string(res[0][0].c_str()) == "t";
}

// ---- statement texts ----

std::string _pg_validate_db_name(std::optional<std::string_view> name) {
  static const std::regex re("^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$");
  std::string trimmed = util::trim(name.value_or(""));
  if (!std::regex_match(trimmed, re)) {
    throw std::invalid_argument(etext(
        "Invalid database name (letters, digits, _, -, the first character not a digit, at most 63 characters)."));
  }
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
  // Any name the backup accepts (blanks, quotes, dots, any script): the quoting below carries it.
  // What could read as a path, an option or a connection string is refused as the backup refuses it.
  const std::string name(db_name);
  bool bad = name.empty() || name.size() > 63 || name.front() == '-' || name.find("..") != std::string::npos;
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '`' || c == '=';
  if (bad) throw std::invalid_argument("Invalid database name: " + name);
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> pg_client_connection_args(const Credentials& creds, std::string_view db_name) {
  // -w: an empty or wrong stored password is an error at once, never a prompt a child waits on.
  std::vector<std::string> args{"-w"};
  if (!creds.host.empty()) args.insert(args.end(), {"-h", creds.host});
  args.insert(args.end(), {"-p", std::to_string(creds.port > 0 ? creds.port : 5432)});
  args.insert(args.end(), {"-U", creds.username.empty() ? std::string("postgres") : creds.username});
  if (!db_name.empty()) {
    // Dumps and imports: keep-alives and a connect limit, but no statement limit.
    std::string conninfo = pg_dbname_conninfo(db_name);
    for (const auto& [k, v] : base::pg_limit_keywords(base::transfer_limits(8)))
      conninfo += " " + k + "=" + util::pq_quote(v);
    args.insert(args.end(), {"-d", conninfo});
  }
  return args;
}

std::vector<std::string> psql_safe_options() { return {"-X", "-q", "-v", "ON_ERROR_STOP=1"}; }

}  // namespace brenmoor::db_engines
