/*
 * Runs statements over the text protocol, buffering any result on the client and turning a failed
 * query into an exception, and builds literals and grant names by string work that needs no
 * connection.
 */
#include "db_engines/mariadb/mysql_query.h"

#include <mysql.h>

#include <memory>
#include <stdexcept>

#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::db_engines {

void mysql_exec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
}

MysqlTextRows mysql_text_rows(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(m));
  const std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m),
                                                                     &mysql_free_result);
  MysqlTextRows out;
  if (!res) {
    // No result is normal for a statement without columns; a nonzero field count means rows were
    // due and storing them failed.
    if (mysql_field_count(m) != 0) throw std::runtime_error(mysql_error(m));
    return out;
  }
  const unsigned n = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths belong to the row just fetched, and let a value holding zero bytes be copied
    // whole.
    const unsigned long* len = mysql_fetch_lengths(res.get());
    std::vector<std::optional<std::string>> r;
    r.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      r.push_back(row[i] ? std::optional(std::string(row[i], len[i])) : std::nullopt);
    out.push_back(std::move(r));
  }
  return out;
}

std::string mysql_hex_literal(const std::string& text) {
  return text.empty() ? std::string("''") : "CONVERT(X'" + util::hex_encode(text) + "' USING utf8mb4)";
}

std::string mysql_grant_pattern(const std::string& db) {
  std::string out;
  for (const char c : db) {
    // So shop_1 becomes shop\_1; unescaped, the underscore matches any one character and the grant
    // would also cover shopX1.
    if (c == '_' || c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string mysql_grant_db(const std::string& db) { return util::enclose_doubling(mysql_grant_pattern(db), '`'); }

}  // namespace brenmoor::db_engines
