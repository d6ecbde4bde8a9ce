#include "metadata/metadata_db.h"

#include <libpq-fe.h>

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
  auto impl = std::make_unique<Impl>();
  try {
    impl->conn = base::pooled_metadata_connection(settings, timeout_sec > 0 ? timeout_sec : 5);
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  return Conn(std::move(impl));
}

std::vector<Row> Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  // Every value goes as text; bytea travels in its hex input form.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> ptrs(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].value) continue;
    texts[i] = params[i].binary ? "\\x" + util::hex_encode(*params[i].value) : *params[i].value;
    ptrs[i] = texts[i].c_str();
  }
  pqxx::result r;
  try {
    pqxx::nontransaction w(*impl_->conn);
    r = w.exec_params(sql, pqxx::prepare::make_dynamic_params(ptrs));
  } catch (const pqxx::sql_error& e) {
    throw Error(strip(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    throw Error(strip(e.what()), "");
  }
  std::vector<Row> rows;
  rows.reserve(r.size());
  for (const auto& row : r) {
    Row out(row.size());
    for (pqxx::row::size_type j = 0; j < row.size(); ++j)
      if (!row[j].is_null()) out[j] = std::string(row[j].c_str(), row[j].size());
    rows.push_back(std::move(out));
  }
  return rows;
}

std::string Conn::bytea(const std::string& text) {
  size_t len = 0;
  unsigned char* out = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &len);
  if (!out) throw Error("cannot decode a bytea value", "");
  std::string s(reinterpret_cast<char*>(out), len);
  PQfreemem(out);
  return s;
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
