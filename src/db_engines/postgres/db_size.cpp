/*
 * Turns a port given as text into a number and passes the login on to pg_database_size_bytes; a
 * port that does not parse ends in 0 before that call.
 */
#include "db_engines/postgres/db_size.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "db_engines/postgres/pg_own_questions.h"

namespace brenmoor::db_engines {

std::int64_t _pg_database_size_bytes(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password,
                                     const std::string& dbname) {
  std::size_t used = 0;
  long p = 0;
  try {
    p = std::stol(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stol stops at the first non-digit, so "5432x" gives used 4 against size 5.
  if (used == 0 || used != port.size() || p <= 0 || p > 65535) {
    spdlog::debug("pg_database_size failed for {}: invalid port: {}", dbname, port);
    return 0;
  }
  Credentials c;
  c.host = host;
  c.port = static_cast<int>(p);
  c.username = user;
  c.password = password;
  c.engine = "postgres";
  return pg_database_size_bytes(c, dbname);
}

}  // namespace brenmoor::db_engines
