#pragma once
// Small libpq helpers of the parallel load and the panel's own questions: a connection that closes
// itself, the server's primary message, one column of an answer.
#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_session_bank.h"

namespace brenmoor::db_engines::pq {

struct PgConn {
  PGconn* conn = nullptr;
  PgConn() = default;
  PgConn(PgConn&& o) noexcept : conn(std::exchange(o.conn, nullptr)) {}
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  PgConn& operator=(PgConn&&) = delete;
  ~PgConn() {
    if (conn) close_session(conn);  // a load login's session goes back to its bank
  }
};

// The server's primary message only: its detail and context quote the rows, and this text travels
// on to reports and alerts.
inline std::string server_message(PGconn* conn, PGresult* res = nullptr) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string m = primary ? primary : res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return _decode_maybe_bytes(m);
}

//! The columns `0 .. width - 1` of every row `sql` answers, row after row; throws with the
//! server's message.
inline std::vector<std::string> columns_of(PGconn* c, const std::string& sql, int width) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    const std::string err = server_message(c, r);
    PQclear(r);
    throw std::runtime_error(err);
  }
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r); ++i)
    for (int j = 0; j < width; ++j) out.emplace_back(PQgetvalue(r, i, j));
  PQclear(r);
  return out;
}

//! The first column of every row `sql` answers; throws with the server's message.
inline std::vector<std::string> column_of(PGconn* c, const std::string& sql) { return columns_of(c, sql, 1); }

}  // namespace brenmoor::db_engines::pq
