#include "db_engines/db_size.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace brenmoor::db_engines {

std::int64_t _pg_database_size_bytes(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password,
                                     const std::string& dbname) {
  try {
    std::size_t used = 0;
    long p = std::stol(port, &used);
    if (used != port.size() || p <= 0 || p > 65535) throw std::invalid_argument("invalid port: " + port);
    const std::string port_s = std::to_string(p);
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "client_encoding",
                          nullptr};
    const char* vals[] = {host.c_str(), port_s.c_str(), user.c_str(), password.c_str(), dbname.c_str(),
                          "8",          "UTF8",         nullptr};
    PGconn* conn = PQconnectdbParams(keys, vals, 0);
    struct Finish {
      PGconn* c;
      ~Finish() { PQfinish(c); }
    } finish{conn};
    if (!conn || PQstatus(conn) != CONNECTION_OK)
      throw std::runtime_error(conn ? PQerrorMessage(conn) : "out of memory");
    const char* params[] = {dbname.c_str()};
    PGresult* res =
        PQexecParams(conn, "SELECT pg_database_size($1)", 1, nullptr, params, nullptr, nullptr, 0);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    if (PQresultStatus(res) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(res));
    if (PQntuples(res) < 1 || PQgetisnull(res, 0, 0)) return 0;
    return std::stoll(PQgetvalue(res, 0, 0));
  } catch (const std::exception& e) {
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    spdlog::debug("pg_database_size failed for {}: {}", dbname, msg);
    return 0;
  }
}

}  // namespace brenmoor::db_engines
