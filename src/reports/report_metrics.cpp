/*
 * Asks a database engine's own catalogue for the number of base tables and an estimate of the
 * rows, and formats such counts for report cells. collect_database_inventory normalises the engine
 * name, picks the PostgreSQL, SQL Server or MySQL path, and turns a standard exception thrown
 * there into a record with a reason and no figures. Each path opens a connection, runs the table
 * query and then the row query, and reads both results through count_of. The row figures come from
 * stored statistics, not from scanning tables, so records stay marked as approximate.
 */
#include "reports/report_metrics.h"

#include <mysql.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <pqxx/pqxx>
#include <stdexcept>

#include "base/server_credentials.h"
#include "db_engines/base.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "reports/text_util.h"
#include "util/text.h"

namespace brenmoor::reports {

using nlohmann::ordered_json;

// Missing figures are written as null, which keeps "not known" apart from a real count of 0.
void to_json(ordered_json& j, const DatabaseInventory& inv) {
  j = ordered_json::object();
  j["tables"] = inv.tables ? ordered_json(*inv.tables) : ordered_json(nullptr);
  j["rows"] = inv.rows ? ordered_json(*inv.rows) : ordered_json(nullptr);
  j["rows_approx"] = inv.rows_approx;
  j["detail"] = inv.detail;
}

namespace {

constexpr const char* kPgTables =
    "SELECT pg_catalog.count(*)\nFROM information_schema.tables\nWHERE table_type = 'BASE TABLE'\n"
    "AND table_schema NOT IN ('pg_catalog', 'information_schema')";
// PostgreSQL may hold -1 in reltuples for a table not yet analysed; GREATEST lifts it to 0, so
// estimates of -1 and 500 add up to 500, not 499.
constexpr const char* kPgRows =
    "SELECT COALESCE(pg_catalog.sum(GREATEST(c.reltuples, 0))::bigint, 0)\nFROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\nWHERE c.relkind = 'r'\n"
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema')";
constexpr const char* kMssqlTables =
    "SELECT COUNT(*)\nFROM INFORMATION_SCHEMA.TABLES\nWHERE TABLE_TYPE = 'BASE TABLE'\nAND TABLE_CATALOG = DB_NAME()";
// index_id 0 is a heap and 1 a clustered index, and a table has one or the other. Without this
// filter its rows would be counted again for each further index.
constexpr const char* kMssqlRows =
    "SELECT COALESCE(SUM(p.rows), 0)\nFROM sys.tables t\nINNER JOIN sys.partitions p ON t.object_id = p.object_id\n"
    "WHERE p.index_id IN (0, 1)";
constexpr const char* kMysqlTables =
    "SELECT COUNT(*)\nFROM information_schema.tables\nWHERE table_schema = ? AND table_type = 'BASE TABLE'";
// For InnoDB tables table_rows is an estimate. SUM over no tables is NULL, which COALESCE turns
// into 0.
constexpr const char* kMysqlRows =
    "SELECT COALESCE(SUM(table_rows), 0)\nFROM information_schema.tables\n"
    "WHERE table_schema = ? AND table_type = 'BASE TABLE'";

// The first column of a first row: nothing or 0 read as 0.
long long count_of(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 0;
  // Read as a real number first, so "1500.0" gives 1500 just as "1500" does. Text that does not
  // start with a number makes std::stod throw, which collect_database_inventory reports as a
  // failure.
  return static_cast<long long>(std::llround(std::stod(*v)));
}

DatabaseInventory ok(long long tables, long long rows) { return {tables, rows, true, ""}; }

DatabaseInventory _pg_inventory(const metadata::ServerCredentials& creds, const std::string& database) {
  db_engines::PgParams p{
      {"host", creds.host.empty() ? "localhost" : creds.host},
      {"port", std::to_string(creds.port > 0 ? creds.port : 5432)},
      {"user", creds.username.empty() ? "postgres" : creds.username},
      {"password", creds.password},
      {"dbname", database},
      {"connect_timeout", "10"},
  };
  // pg_connect quotes every value, so the name is never read as a connection string; inside the
  // database it sees only the catalogue's names (the panel's own question).
  auto conn = db_engines::pg_connect(db_engines::pg_connect_params(std::move(p)), db_engines::server_query_limits(),
                                     db_engines::PgPath::catalog_only);
  // No transaction spans the two queries, so the table and row figures may belong to slightly
  // different moments.
  pqxx::nontransaction w(*conn);
  auto first = [&](const char* sql) {
    auto r = w.exec(sql);
    if (r.empty() || r[0][0].is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(r[0][0].c_str());
  };
  const long long tables = count_of(first(kPgTables));
  const long long rows = count_of(first(kPgRows));
  conn->disconnect();
  return ok(tables, rows);
}

// One statement with the database name bound as its only parameter.
std::optional<std::string> mysql_scalar(MYSQL* m, const char* sql, const std::string& database) {
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  // The owner closes the statement on every return and throw below. If creating it fails there is
  // no statement to ask, so the message comes from the connection.
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m));
  if (!st) throw std::runtime_error(mysql_error(m));
  if (mysql_stmt_prepare(st.get(), sql, std::strlen(sql)) != 0) throw std::runtime_error(mysql_stmt_error(st.get()));
  MYSQL_BIND in{};
  // The client library reads the length through a pointer, so `in_len` has to live until the
  // statement has been executed.
  unsigned long in_len = database.size();
  in.buffer_type = MYSQL_TYPE_STRING;
  in.buffer = const_cast<char*>(database.data());
  in.buffer_length = in_len;
  in.length = &in_len;
  if (mysql_stmt_bind_param(st.get(), &in) != 0 || mysql_stmt_execute(st.get()) != 0)
    throw std::runtime_error(mysql_stmt_error(st.get()));
  char buf[64] = {0};
  unsigned long out_len = 0;
  my_bool is_null = 0;
  MYSQL_BIND out{};
  out.buffer_type = MYSQL_TYPE_STRING;
  out.buffer = buf;
  // One byte is held back, so a value has room for 63 characters; the zero-filled buffer keeps its
  // last byte as terminator.
  out.buffer_length = sizeof buf - 1;
  out.length = &out_len;
  out.is_null = &is_null;
  if (mysql_stmt_bind_result(st.get(), &out) != 0) throw std::runtime_error(mysql_stmt_error(st.get()));
  const int rc = mysql_stmt_fetch(st.get());
  if (rc == MYSQL_NO_DATA) return std::nullopt;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) throw std::runtime_error(mysql_stmt_error(st.get()));
  if (is_null) return std::nullopt;
  // `out_len` is the value's full length even when the fetch was truncated, so it is capped to
  // what the buffer can hold.
  return std::string(buf, std::min<unsigned long>(out_len, sizeof buf - 1));
}

DatabaseInventory _mysql_inventory(const metadata::ServerCredentials& creds, const std::string& database) {
  db_engines::MysqlConnectOptions o;
  o.database = database;
  o.io_timeout_sec = 10;
  const db_engines::MysqlHandle m = db_engines::open_mysql(creds, o);
  const long long tables = count_of(mysql_scalar(m.get(), kMysqlTables, database));
  const long long rows = count_of(mysql_scalar(m.get(), kMysqlRows, database));
  return ok(tables, rows);
}

DatabaseInventory _mssql_inventory(const metadata::ServerCredentials& creds, const std::string& database,
                                   MssqlConnector* adapter) {
  // Declared before `conn` so that they are destroyed after it: the connector only borrows the
  // adapter, and the connection came from both.
  std::optional<db_engines::MssqlAdapter> owned;
  std::optional<MssqlAdapterConnector> connector;
  if (!adapter) {
    owned.emplace(creds);
    adapter = &connector.emplace(*owned);
  }
  auto conn = adapter->_connect(database);
  DatabaseInventory inv;
  try {
    const auto t = conn->fetch_one(kMssqlTables);
    const auto r = conn->fetch_one(kMssqlRows);
    inv = ok(count_of(t.empty() ? std::nullopt : t[0]), count_of(r.empty() ? std::nullopt : r[0]));
  } catch (...) {
    // A failing close is swallowed here so that the rethrow below still carries the query's own
    // error.
    try {
      conn->close();
    } catch (...) {
    }
    throw;
  }
  try {
    conn->close();
  } catch (...) {
    // The counts are read; a failing close changes nothing.
  }
  return inv;
}

}  // namespace

namespace {
class OdbcQueryConnection : public MssqlQueryConnection {
 public:
  explicit OdbcQueryConnection(std::unique_ptr<db_engines::odbc::OdbcConnection> conn) : conn_(std::move(conn)) {}
  std::vector<std::optional<std::string>> fetch_one(const std::string& sql) override {
    auto cur = conn_->cursor();
    cur->execute(sql);
    // Stays empty when there is no row; a NULL column becomes an unset element. The inventory
    // checks for the empty case before taking element 0.
    std::vector<std::optional<std::string>> out;
    if (auto row = cur->fetchone())
      for (const auto& v : *row)
        out.push_back(db_engines::odbc::is_null(v) ? std::nullopt : std::optional(db_engines::odbc::to_text(v)));
    cur->close();
    return out;
  }
  void close() override { conn_->close(); }

 private:
  std::unique_ptr<db_engines::odbc::OdbcConnection> conn_;
};
}  // namespace

std::unique_ptr<MssqlQueryConnection> MssqlAdapterConnector::_connect(const std::string& database) {
  return std::make_unique<OdbcQueryConnection>(adapter_._connect(database));
}

DatabaseInventory collect_database_inventory(const std::optional<std::string>& engine,
                                             const metadata::ServerCredentials& creds, const std::string& database,
                                             MssqlConnector* mssql_adapter) {
  const std::string name = base::normalize_engine_name(engine);
  DatabaseInventory fail;
  try {
    if (name == "postgres" || name == "postgresql" || name == "pg") return _pg_inventory(creds, database);
    if (name == "mssql") return _mssql_inventory(creds, database, mssql_adapter);
    if (name == "mysql") return _mysql_inventory(creds, database);
  } catch (const std::exception& e) {
    spdlog::warn("collect_database_inventory({}/{}): {}", name, database, e.what());
    // The report gets a shortened message; the log line above has it in full.
    fail.detail = detail::utf8_prefix(e.what(), 200);
    return fail;
  }
  fail.detail = "unsupported engine: " + name;
  return fail;
}

namespace {
// Drops the sign from the text instead of negating the number, which would overflow for the
// smallest long long. For 1234567 (n = 7) a blank goes in at i = 1 and i = 4, where 6 and 3 digits
// remain: "1 234 567".
std::string grouped(long long v) {
  const bool neg = v < 0;
  std::string digits = std::to_string(v);
  if (neg) digits.erase(0, 1);
  std::string out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}
}  // namespace

std::string format_int(const ordered_json& n) {
  if (n.is_null()) return "-";
  if (n.is_number_integer()) return grouped(n.get<long long>());
  if (n.is_boolean()) return grouped(n.get<bool>() ? 1 : 0);
  if (n.is_number()) {
    const double d = n.get<double>();
    // The fraction is cut off, so 12.9 gives "12". The limit lies just below the largest long
    // long, because casting a real number beyond that range is undefined.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return grouped(static_cast<long long>(std::trunc(d)));
    return detail::text_form(n);
  }
  if (n.is_string()) {
    const auto s = detail::strip(n.get_ref<const std::string&>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Starts false when nothing follows the sign, so "" and "-" stay text, as does "12.5"; "+1200"
    // gives "1 200".
    bool digits = i < s.size();
    for (std::size_t k = i; k < s.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(s[k]));
    // Any 18 digits fit a long long, so std::stoll cannot go out of range; longer digit strings
    // come back ungrouped.
    if (digits && s.size() - i <= 18) return grouped(std::stoll(s));
  }
  return detail::text_form(n);
}

}  // namespace brenmoor::reports
