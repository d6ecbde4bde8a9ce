/*
 * Turns a test server's parameters into credentials and queries a MariaDB server with them, as
 * whichever login a test wants to check. mysql_rows_as opens a connection for each call and
 * returns the rows as text; mysql_code_objects_shown builds on it, listing the objects of a
 * database and asking for the definition of each. The resulting maps can be compared between a
 * database and its copy.
 */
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
  // The deleter closes the connection on each throw below as well as on the normal return.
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
  // A null result has two meanings: with an error number the statement failed while giving its
  // rows, without one it simply has no result set, as an INSERT, and the list stays empty.
  if (!res && mysql_errno(m.get()) != 0) throw std::runtime_error(mysql_error(m.get()));
  if (!res) return out;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    std::string line;
    // The length comes from the server, so a cell with a zero byte in it is kept whole.
    for (unsigned i = 0; i < mysql_num_fields(res); ++i)
      line += (i ? "\t" : "") + (row[i] ? std::string(row[i], len[i]) : std::string("NULL"));
    out.push_back(std::move(line));
  }
  mysql_free_result(res);
  return out;
}

std::map<std::string, std::string> mysql_code_objects_shown(const base::ServerCredentials& c, const std::string& db) {
  std::map<std::string, std::string> out;
  const auto each = [&](const std::string& list, const std::string& kind) {
    for (const auto& name : mysql_rows_as(c, db, list)) {
      const auto shown = mysql_rows_as(c, db, "SHOW CREATE " + kind + " `" + name + "`");
      std::string text = shown.empty() ? "" : shown[0];
      const std::string own = "`" + db + "`";
      // The replacement `<db>` is six characters long, so the search goes on right behind it: in
      // `shop`.t the next look starts at the dot. Starting at the same place again would loop
      // forever for a database itself named <db>.
      for (auto at = text.find(own); at != std::string::npos; at = text.find(own, at + 6)) text.replace(at, own.size(), "`<db>`");
      // The creation time is the last column, behind the last tab; it would make a copied trigger
      // differ from its source.
      if (kind == "TRIGGER") text = text.substr(0, text.rfind('\t'));
      out[kind + " " + name] = text;
    }
  };
  each("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()", "VIEW");
  for (const char* k : {"FUNCTION", "PROCEDURE"})
    each(std::string("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
                     "AND ROUTINE_TYPE = '") + k + "'",
         k);
  each("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()", "TRIGGER");
  each("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()", "EVENT");
  return out;
}

}  // namespace brenmoor::testing
