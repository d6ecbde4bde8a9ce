/*
 * Asks a PostgreSQL server for the size of one database over a short-lived connection to that same
 * database. A bad port, a failed connection or a failed query ends in a debug log line and 0, so 0
 * can also mean that the size could not be had.
 */
#include "db_engines/db_size.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "db_engines/pg_connect_util.h"

namespace brenmoor::db_engines {

std::int64_t _pg_database_size_bytes(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password,
                                     const std::string& dbname) {
  try {
    std::size_t used = 0;
    long p = std::stol(port, &used);
    // std::stol stops at the first non-digit, so "5432x" parses as 5432 with used at 4 and is
    // caught by the length check.
    if (used != port.size() || p <= 0 || p > 65535) throw std::invalid_argument("invalid port: " + port);
    // Through the one opener: its connect, statement and keep-alive limits, values quoted.
    PgParams params{{"port", std::to_string(p)}, {"user", user}, {"password", password}, {"dbname", dbname}};
    if (!host.empty()) params["host"] = host;
    auto conn = pg_connect(params, server_query_limits(8));
    pqxx::nontransaction tx(*conn);
    const auto rows = tx.exec_params("SELECT pg_database_size($1)", dbname);
    if (rows.empty() || rows[0][0].is_null()) return 0;
    return rows[0][0].as<std::int64_t>();
  } catch (const std::exception& e) {
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    spdlog::debug("pg_database_size failed for {}: {}", dbname, msg);
    return 0;
  }
}

}  // namespace brenmoor::db_engines
