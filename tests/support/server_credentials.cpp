#include "support/server_credentials.h"

#include <mysql.h>

#include <memory>
#include <stdexcept>

namespace brenmoor::testing {

base::ServerCredentials credentials_of(const ServerParams& s, const std::string& engine) {
  base::ServerCredentials c;
  c.host = s.host;
  c.port = s.port;
  c.username = s.user;
  c.password = s.password;
  c.engine = engine;
  return c;
}

std::vector<std::string> mysql_rows_as(const base::ServerCredentials& c, const std::string& db, const std::string& sql) {
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> m(mysql_init(nullptr), mysql_close);
  unsigned timeout = 10;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const std::string host = c.host.empty() ? "127.0.0.1" : c.host;
  if (!mysql_real_connect(m.get(), host.c_str(), c.username.c_str(), c.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(c.port), nullptr, 0))
    throw std::runtime_error(mysql_error(m.get()));
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m.get()));
  std::vector<std::string> out;
  MYSQL_RES* res = mysql_store_result(m.get());
  if (!res && mysql_errno(m.get()) != 0) throw std::runtime_error(mysql_error(m.get()));
  if (!res) return out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    std::string line;
    for (unsigned i = 0; i < mysql_num_fields(res); ++i)
      line += (i ? "\t" : "") + (row[i] ? std::string(row[i], len[i]) : std::string("NULL"));
    out.push_back(std::move(line));
  }
  mysql_free_result(res);
  return out;
}

}  // namespace brenmoor::testing
