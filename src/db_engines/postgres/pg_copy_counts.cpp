#include "db_engines/postgres/pg_copy_counts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/pg_limits.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "util/text.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace brenmoor::db_engines {

using pq::column_of;
using pq::PgConn;
using pq::server_message;

void PgCopyCounts::data_starts(PGconn* session) {
  if (!session) return;
  try {
    const auto v = column_of(
        session,
        "SELECT EXISTS (SELECT FROM pg_catalog.pg_trigger t WHERE NOT t.tgisinternal) OR EXISTS (SELECT FROM "
        "pg_catalog.pg_rewrite w JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) w.ev_class WHERE "
        "c.relkind OPERATOR(pg_catalog.=) ANY ('{r,p,f}'::pg_catalog.\"char\"[])) OR EXISTS (SELECT FROM "
        // A table that holds anything before its COPY (a row the schema wrote) is not its tags' alone.
        "pg_catalog.pg_class c WHERE c.relkind OPERATOR(pg_catalog.=) 'r' AND c.relnamespace OPERATOR(pg_catalog.<>) "
        "ALL ('{pg_catalog,information_schema}'::pg_catalog.regnamespace[]) AND c.relpersistence "
        "OPERATOR(pg_catalog.<>) 't' AND pg_catalog.pg_relation_size(c.oid) OPERATOR(pg_catalog.>) 0)");
    if (v.size() == 1 && v[0] == "f") return;
  } catch (const std::exception& e) {
    spdlog::debug("the load's COPY counts are not used: {}", e.what());
  }
  std::lock_guard lock(mu_);
  exact_ = false;
}

void PgCopyCounts::copied(const std::string& table, const char* tag) {
  long long n = -1;
  if (tag && *tag) {
    char* end = nullptr;
    n = std::strtoll(tag, &end, 10);
    if (*end != '\0') n = -1;
  }
  std::lock_guard lock(mu_);
  if (table.empty() || n < 0)
    exact_ = false;
  else
    rows_[table] += n;
}

void PgCopyCounts::sent_after_data(std::string_view statement) {
  if (writes_no_rows(statement)) return;
  std::lock_guard lock(mu_);
  if (exact_) spdlog::debug("the load's COPY counts are not used after: {}", statement.substr(0, 80));
  exact_ = false;
}

bool PgCopyCounts::writes_no_rows(std::string_view statement) {
  std::size_t at = 0;
  for (;;) {  // past blanks and comment lines
    while (at < statement.size() && std::isspace(static_cast<unsigned char>(statement[at]))) ++at;
    if (statement.substr(at, 2) != "--") break;
    at = statement.find('\n', at);
    if (at == std::string_view::npos) return true;
  }
  const std::string head = util::lower_ascii(std::string(statement.substr(at, 4096)));
  static const char* const kinds[] = {"alter table ",
                                      "create index ",
                                      "create unique index ",
                                      "create trigger ",
                                      "create constraint trigger ",
                                      "create policy ",
                                      "create rule ",
                                      "comment on ",
                                      "grant ",
                                      "revoke ",
                                      "security label ",
                                      "set ",
                                      "reset ",
                                      "alter index ",
                                      "alter sequence ",
                                      "alter default privileges ",
                                      "alter policy ",
                                      "create publication ",
                                      "alter publication ",
                                      "create statistics ",
                                      "create event trigger ",
                                      "select pg_catalog.setval(",
                                      "select pg_catalog.set_config(",
                                      "select pg_catalog.lo_"};
  // An ALTER TABLE that rewrites a column by an expression may call anything.
  if (head.starts_with("alter table ") && head.find(" type ") != std::string::npos &&
      head.find(" using ") != std::string::npos)
    return false;
  return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return head.starts_with(k); });
}

// The tags are exact when every row of a table went in through its own COPY and no other statement
// wrote one: the caller knows the script is a backup the panel wrote (pg_dump's, whose statements
// outside its COPY data write no rows) whose data is all COPY; here no trigger or rule stood on a
// table when the data went in, every COPY named an ordinary table of its own, and no check or
// default calls a volatile function of the database's (it could write elsewhere). A table no COPY
// named is counted by count(*).
bool PgCopyCounts::count(const Credentials& creds, const std::string& database, SqlExecResult& into) {
  nlohmann::json named = nlohmann::json::array();
  {
    std::lock_guard lock(mu_);
    if (!exact_) return false;
    for (const auto& [table, rows] : rows_) named.push_back({table, rows});
  }
  PgConn c;
  // A loaded database is asked on its load login's own sessions: that login signs in no more.
  c.conn = pq::open_session(pg_own_conninfo(creds, database, base::transfer_limits(10), "brenmoor-restore"));
  if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
  const std::string text = named.dump();
  const char* values[] = {text.c_str()};
  PGresult* r = PQexecParams(
      c.conn,
      "WITH n AS (SELECT e->>0 AS name, (e->>1)::bigint AS rows FROM "
      "pg_catalog.jsonb_array_elements($1::jsonb) e), "
      "r AS (SELECT pg_catalog.to_regclass(n.name) AS oid, n.rows FROM n), "
      "t AS (SELECT c.oid, pg_catalog.format('%I.%I', s.nspname, c.relname) AS name FROM pg_catalog.pg_class "
      "c "
      "JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace WHERE c.relkind = 'r' AND "
      "c.relpersistence <> 't' AND s.nspname NOT IN ('pg_catalog', 'information_schema') AND s.nspname NOT "
      "LIKE 'pg\\_toast%') "
      "SELECT (SELECT count(*) FROM t), (SELECT coalesce(sum(rows), 0) FROM r), "
      "(SELECT count(*) FROM r) = (SELECT count(DISTINCT r.oid) FROM r JOIN t ON t.oid = r.oid) AND NOT "
      "EXISTS "
      "(SELECT FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_proc p ON p.oid = d.refobjid WHERE "
      "d.refclassid = "
      "'pg_catalog.pg_proc'::regclass AND d.classid IN ('pg_catalog.pg_constraint'::regclass, "
      "'pg_catalog.pg_attrdef'::regclass) AND p.provolatile = 'v' AND p.pronamespace <> "
      "'pg_catalog'::regnamespace), "
      "(SELECT coalesce(pg_catalog.string_agg(t.name, E'\\n'), '') FROM t WHERE t.oid NOT IN (SELECT r.oid "
      "FROM r "
      "WHERE r.oid IS NOT NULL))",
      1, nullptr, values, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  const std::string err = ok ? "" : server_message(c.conn, r);
  const long long tables = ok ? std::atoll(PQgetvalue(r, 0, 0)) : 0;
  long long rows = ok ? std::atoll(PQgetvalue(r, 0, 1)) : 0;
  const bool exact = ok && std::string_view(PQgetvalue(r, 0, 2)) == "t";
  const std::string others = ok ? PQgetvalue(r, 0, 3) : "";
  PQclear(r);
  if (!ok) throw std::runtime_error(err);
  if (!exact) return false;
  std::istringstream names(others);
  for (std::string name; std::getline(names, name);)
    if (!name.empty()) rows += pg_counted_rows(c.conn, "SELECT pg_catalog.count(*) FROM ONLY " + name);
  into.tables = tables;
  into.rows = rows;
  return true;
}

}  // namespace brenmoor::db_engines
