#pragma once
// Small libpq helpers of the parallel load and its counts: a connection that closes itself, the
// server's primary message, one column of an answer, the statements that count the tables.
#include <libpq-fe.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/pg_connect_util.h"

namespace brenmoor::db_engines::pq {

struct PgConn {
  PGconn* conn = nullptr;
  PgConn() = default;
  PgConn(PgConn&& o) noexcept : conn(std::exchange(o.conn, nullptr)) {}
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  PgConn& operator=(PgConn&&) = delete;
  ~PgConn() {
    if (conn) PQfinish(conn);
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

//! The statements that count every ordinary table outside the system schemas exactly, the largest
//! first, and how many tables they cover.
struct CountPlan {
  std::vector<std::string> statements;
  long long tables = 0;
};

//! A table of more than `pages_per_part` pages is counted in block ranges (a TID range scan, from
//! server 14 on) that several connections count side by side. The first range starts at block 0 and
//! the last one has no end, so every row is counted once even where the catalogue's page count is
//! stale.
inline CountPlan count_plan(PGconn* c, long long pages_per_part = 16384) {
  const std::string sql =
      "WITH t AS (SELECT n.nspname, c.relname, greatest(c.relpages, 0)::bigint AS pages, CASE WHEN "
      "current_setting('server_version_num')::int >= 140000 THEN least(16, greatest(1, c.relpages / " +
      std::to_string(std::max(1LL, pages_per_part)) +
      ")) ELSE 1 END AS parts FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' "
      "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%') "
      "SELECT format('SELECT count(*) FROM %I.%I', nspname, relname) || CASE WHEN parts = 1 THEN '' ELSE "
      "format(' WHERE ctid >= ''(%s,0)''::tid', pages / parts * p) || CASE WHEN p < parts - 1 THEN "
      "format(' AND ctid < ''(%s,0)''::tid', pages / parts * (p + 1)) ELSE '' END END, p = 0 "
      "FROM t CROSS JOIN LATERAL generate_series(0, parts - 1) p ORDER BY pages / parts DESC, 1";
  const std::vector<std::string> rows = columns_of(c, sql, 2);  // a statement, and whether it is its table's first
  CountPlan plan;
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    plan.statements.push_back(rows[i]);
    if (rows[i + 1] == "t") ++plan.tables;
  }
  return plan;
}

inline long long counted_rows(PGconn* c, const std::string& count_sql) {
  const auto v = column_of(c, count_sql);
  if (v.size() != 1) throw std::runtime_error("unexpected count answer");
  return std::stoll(v[0]);
}

}  // namespace brenmoor::db_engines::pq
