#include "metadata/metadata_db.h"

#include <libpq-fe.h>

#include <charconv>
#include <mutex>
#include <pqxx/pqxx>

#include "base/metadata_connection.h"
#include "util/crypto.h"

namespace brenmoor::metadata::db {

namespace {

std::mutex g_target_lock;
// Unset: the configuration's DB_NAME ("Brenmoor" by default), the same database the key probes use.
std::optional<std::string> g_db_name;
std::optional<base::MetadataConnectionSettings> g_server;

std::string strip(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

}  // namespace

struct Conn::Impl {
  base::PooledConnection conn;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Conn Conn::open(int timeout_sec, const std::optional<std::string>& database) {
  auto settings = metadata_server();
  settings.dbname = database ? *database : metadata_database_name();
  return open_at(settings, timeout_sec);
}

Conn Conn::open_at(const base::MetadataConnectionSettings& settings, int timeout_sec) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->conn = base::pooled_metadata_connection(settings, timeout_sec > 0 ? timeout_sec : 5);
    impl->conn.track_statements();  // every statement goes through query()
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  return Conn(std::move(impl));
}

Conn Conn::open_at(const base::MetadataConnectionSettings& settings, const base::PgLimits& limits) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->conn = base::unpooled_connection(base::open_metadata_connection(settings, limits));
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  return Conn(std::move(impl));
}

Conn Conn::adopt(base::PooledConnection conn) {
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  return Conn(std::move(impl));
}

std::vector<Row> Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  return query(sql, params).rows;
}

Result Conn::query(const std::string& sql, const std::vector<Param>& params) {
  // Every value goes as text; bytea travels in its hex input form.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> ptrs(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].value) continue;
    texts[i] = params[i].binary ? "\\x" + util::hex_encode(*params[i].value) : *params[i].value;
    ptrs[i] = texts[i].c_str();
  }
  pqxx::result r;
  impl_->conn.note_statement(sql);
  try {
    pqxx::nontransaction w(*impl_->conn);
    r = w.exec_params(sql, pqxx::prepare::make_dynamic_params(ptrs));
  } catch (const pqxx::sql_error& e) {
    impl_->conn.note_result(false);
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    impl_->conn.note_result(false);
    throw Error(strip(e.what()), "");
  }
  impl_->conn.note_result(true);
  Result out;
  for (pqxx::row::size_type j = 0; j < r.columns(); ++j) {
    out.names.emplace_back(r.column_name(j));
    out.types.push_back(r.column_type(j));
  }
  out.client_encoding = impl_->conn->get_client_encoding();
  out.rows.reserve(r.size());
  for (const auto& row : r) {
    Row values(row.size());
    for (pqxx::row::size_type j = 0; j < row.size(); ++j)
      if (!row[j].is_null()) values[j] = std::string(row[j].c_str(), row[j].size());
    out.rows.push_back(std::move(values));
  }
  return out;
}

std::string Conn::bytea(const std::string& text) {
  size_t len = 0;
  unsigned char* out = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &len);
  if (!out) throw Error("cannot decode a bytea value", "");
  std::string s(reinterpret_cast<char*>(out), len);
  PQfreemem(out);
  return s;
}

namespace {

const std::string& present(const std::optional<std::string>& v) {
  if (!v) throw Error("unexpected NULL value", "");
  return *v;
}

}  // namespace

long long as_int(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  long long out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) throw Error("not a whole number: " + t, "");
  return out;
}

double as_double(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  double out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) throw Error("not a number: " + t, "");
  return out;
}

bool as_bool(const std::optional<std::string>& v) {
  const std::string& t = present(v);
  if (t == "t" || t == "true") return true;
  if (t == "f" || t == "false") return false;
  throw Error("not a boolean: " + t, "");
}

Transaction::Transaction(Conn& c) : c_(c) { c_.exec("BEGIN"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    c_.exec("ROLLBACK");
  } catch (...) {
  }
}

std::vector<Row> Transaction::exec(const std::string& sql, const std::vector<Param>& params) {
  return c_.exec(sql, params);
}

void Transaction::commit() {
  c_.exec("COMMIT");
  open_ = false;
}

std::string metadata_database_name() {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    if (g_db_name) return *g_db_name;
  }
  return base::metadata_connection_settings().dbname;
}

void set_metadata_database_name(const std::string& name) {
  std::lock_guard<std::mutex> g(g_target_lock);
  g_db_name = name;
}

void set_metadata_server(const std::optional<base::MetadataConnectionSettings>& settings) {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    g_server = settings;
  }
  // Connections made with the old server's login are not lent again.
  base::drain_metadata_pool();
}

base::MetadataConnectionSettings metadata_server() {
  {
    std::lock_guard<std::mutex> g(g_target_lock);
    if (g_server) return *g_server;
  }
  return base::metadata_connection_settings();
}

}  // namespace brenmoor::metadata::db
