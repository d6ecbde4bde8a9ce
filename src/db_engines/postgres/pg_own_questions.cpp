/*
 * Asks the server about a database as a whole: its size, changed rights on built-in objects, and
 * exact row counts. Connections are opened with the catalog-only path, through libpqxx for single
 * questions and through libpq for counting. A count first turns the catalogue into a list of
 * SELECT statements, which several sessions then take one by one from a shared index, adding to a
 * shared total. The first error stops the handing out of statements and is thrown once every
 * thread has ended.
 */
#include "db_engines/postgres/pg_own_questions.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_parallel_import.h"

namespace brenmoor::db_engines {

using pq::column_of;
using pq::columns_of;
using pq::PgConn;
using pq::server_message;

std::unique_ptr<pqxx::connection> pg_own_connection(const Credentials& creds, const std::string& dbname,
                                                    const base::PgLimits& limits) {
  return pg_connect(creds, dbname, limits, PgPath::catalog_only);
}

// Uses the same catalog-only path as the libpqxx connection, so sessions opened from this string
// resolve names alike.
std::string pg_own_conninfo(const Credentials& creds, const std::string& dbname, const base::PgLimits& limits,
                            const std::string& application_name) {
  PgParams p = pg_credential_params(creds, dbname);
  if (!application_name.empty()) p["application_name"] = application_name;
  return pg_conninfo(pg_connect_params(p, limits, PgPath::catalog_only));
}

std::int64_t pg_database_size_bytes(const Credentials& creds, const std::string& dbname) {
  try {
    // Asked where the database's owner writes nothing: inside it, its own functions are a step away.
    auto conn = pg_own_connection(creds, PG_MAINTENANCE_DB, server_query_limits(8));
    // A single SELECT needs no transaction block around it.
    pqxx::nontransaction tx(*conn);
    const auto rows = tx.exec_params("SELECT pg_catalog.pg_database_size($1::pg_catalog.name)", dbname);
    if (rows.empty() || rows[0][0].is_null()) return 0;
    return rows[0][0].as<std::int64_t>();
  } catch (const std::exception& e) {
    // Server messages end in a line break, which would split the log entry.
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    spdlog::debug("pg_database_size failed for {}: {}", dbname, msg);
    return 0;
  }
}

// The first part of the query lists each object with its present ACL and its default, the second
// sets that beside the ACL recorded in pg_init_privs. Containment is tested both ways because @>
// alone would miss rights that were added or taken; two ACLs with the same items in another order
// pass as equal. Columns are matched by attribute number, whole objects by 0.
std::vector<std::string> pg_server_object_rights(const Credentials& creds, const std::string& database) {
  // pg_dump writes a GRANT or REVOKE for each of these whose rights differ from what initdb gave
  // (information_schema it leaves out whole); a restore refuses every one of them. Like pg_dump, an
  // ACL is compared as a set of items, no ACL standing for the object's default: rights revoked and
  // granted back are what initdb gave.
  static const char* const kSql =
      "WITH o(kind, name, acl, cls, obj, sub, dflt) AS ("
      "SELECT 'FUNCTION', p.oid::pg_catalog.regprocedure::text, p.proacl, 'pg_catalog.pg_proc'::pg_catalog.regclass, "
      "p.oid, 0, pg_catalog.acldefault('f', p.proowner) FROM pg_catalog.pg_proc p "
      "WHERE p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
      "UNION ALL SELECT 'TABLE', c.oid::pg_catalog.regclass::text, c.relacl, 'pg_catalog.pg_class'::pg_catalog.regclass, "
      "c.oid, 0, pg_catalog.acldefault(CASE WHEN c.relkind = 'S' THEN 's' ELSE 'r' END::\"char\", c.relowner) "
      "FROM pg_catalog.pg_class c WHERE c.relnamespace = 'pg_catalog'::pg_catalog.regnamespace "
      "UNION ALL SELECT 'COLUMN', a.attrelid::pg_catalog.regclass::text || '.' || pg_catalog.quote_ident(a.attname), "
      "a.attacl, 'pg_catalog.pg_class'::pg_catalog.regclass, a.attrelid, a.attnum::pg_catalog.int4, "
      "pg_catalog.acldefault('c', c.relowner) FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = "
      "a.attrelid WHERE c.relnamespace = 'pg_catalog'::pg_catalog.regnamespace AND a.attnum > 0 "
      "UNION ALL SELECT 'TYPE', t.oid::pg_catalog.regtype::text, t.typacl, 'pg_catalog.pg_type'::pg_catalog.regclass, "
      "t.oid, 0, pg_catalog.acldefault('T', t.typowner) FROM pg_catalog.pg_type t "
      "WHERE t.typnamespace = 'pg_catalog'::pg_catalog.regnamespace "
      "UNION ALL SELECT 'SCHEMA', n.nspname::text, n.nspacl, 'pg_catalog.pg_namespace'::pg_catalog.regclass, n.oid, 0, "
      "pg_catalog.acldefault('n', n.nspowner) FROM pg_catalog.pg_namespace n WHERE n.nspname = 'pg_catalog' "
      "UNION ALL SELECT 'LANGUAGE', l.lanname::text, l.lanacl, 'pg_catalog.pg_language'::pg_catalog.regclass, l.oid, 0, "
      "pg_catalog.acldefault('l', l.lanowner) FROM pg_catalog.pg_language l WHERE l.oid < 16384 AND l.lanispl), "
      "d AS (SELECT o.kind, o.name, COALESCE(o.acl, o.dflt) AS now, COALESCE(i.initprivs, o.dflt) AS given FROM o "
      "LEFT JOIN pg_catalog.pg_init_privs i ON i.objoid = o.obj AND i.classoid = o.cls AND i.objsubid = o.sub) "
      "SELECT d.kind || ' ' || d.name FROM d WHERE NOT (d.now OPERATOR(pg_catalog.@>) d.given AND d.given "
      "OPERATOR(pg_catalog.@>) d.now) ORDER BY 1";
  auto conn = pg_own_connection(creds, database, server_query_limits(30));
  pqxx::nontransaction tx(*conn);
  std::vector<std::string> out;
  for (const auto& row : tx.exec(kSql)) out.emplace_back(row[0].c_str());
  return out;
}

// Parts are pages divided by the part size, kept between 1 and 16. With 40000 pages and the
// default 16384 that gives 2 parts of 20000 blocks: one from (0,0) up to (20000,0), one from
// (20000,0) on. ONLY keeps a parent from counting its children's rows, as each child has its own
// statement. A part size below 1 is raised to 1, so the division cannot be by zero.
PgCountPlan pg_count_plan(PGconn* c, long long pages_per_part) {
  // A temporary table is its session's, never the database's (and no other session may read it).
  const std::string sql =
      "WITH t AS (SELECT n.nspname, c.relname, greatest(c.relpages, 0)::bigint AS pages, CASE WHEN "
      "pg_catalog.current_setting('server_version_num')::pg_catalog.int4 >= 140000 THEN least(16, greatest(1, "
      "c.relpages / " +
      std::to_string(std::max(1LL, pages_per_part)) +
      ")) ELSE 1 END AS parts FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind = 'r' AND c.relpersistence <> 't' AND n.nspname NOT IN ('pg_catalog', "
      "'information_schema') AND n.nspname NOT LIKE 'pg_toast%') SELECT pg_catalog.format('SELECT "
      "pg_catalog.count(*) FROM ONLY %I.%I', nspname, relname) || CASE "
      "WHEN parts = 1 THEN '' ELSE pg_catalog.format(' WHERE ctid >= ''(%s,0)''::pg_catalog.tid', pages / parts * "
      "p) || CASE WHEN p < parts - 1 THEN pg_catalog.format(' AND ctid < ''(%s,0)''::pg_catalog.tid', pages / "
      "parts * (p + 1)) ELSE '' END END, p = 0 FROM t CROSS JOIN LATERAL pg_catalog.generate_series(0, parts - 1) "
      "p ORDER BY pages / parts DESC, 1";
  const std::vector<std::string> rows = columns_of(c, sql, 2);  // a statement, and whether it is its table's first
  PgCountPlan plan;
  // The answer comes as one flat list, so each step takes a pair.
  for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
    plan.statements.push_back(rows[i]);
    // True just for a table's part 0, so a table cut into 16 ranges still counts once.
    if (rows[i + 1] == "t") ++plan.tables;
  }
  return plan;
}

long long pg_counted_rows(PGconn* c, const std::string& count_sql) {
  const auto v = column_of(c, count_sql);
  // A count gives exactly one value; another shape must not pass as a number.
  if (v.size() != 1) throw std::runtime_error("unexpected count answer");
  return std::stoll(v[0]);
}

std::pair<long long, long long> count_pg_tables_and_rows(const Credentials& creds, const std::string& database,
                                                         int connections) {
  // No statement limit: a large table takes its time.
  const std::string conninfo = pg_own_conninfo(creds, database, base::transfer_limits(10), "brenmoor-restore");
  auto open = [&conninfo] {
    PgConn c;
    c.conn = pq::open_session(conninfo);  // a loaded database: its load login's sessions
    if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
    return c;
  };
  PgConn first = open();
  const PgCountPlan plan = pg_count_plan(first.conn);
  const auto& parts = plan.statements;
  // No more sessions than statements: 3 statements with 8 connections allowed use 3. With none, no
  // thread starts and the result is zero tables and zero rows.
  const auto n = std::min<std::size_t>(parts.size(), static_cast<std::size_t>(pg_import_connections(connections)));
  std::atomic<std::size_t> next{0};
  std::atomic<long long> rows{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;
  auto count = [&](PGconn* c) {
    // The atomic increment hands each statement to one session only. A failure elsewhere is seen
    // before the next statement; one already running goes on to its end.
    for (std::size_t i; !failed && (i = next++) < parts.size();) rows += pg_counted_rows(c, parts[i]);
  };
  // An exception that left a thread's function would end the whole process, so it is kept here as
  // text.
  auto guarded = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& ex) {
      std::lock_guard lock(mu);
      // Later errors are dropped, so the message thrown is that of the first failure recorded.
      if (!failed.exchange(true)) error = ex.what();
    }
  };
  std::vector<std::thread> others;
  // Starts at 1 because the calling thread counts as well, on the session that read the plan.
  for (std::size_t t = 1; t < n; ++t)
    others.emplace_back([&] {
      guarded([&] {
        // Opened inside the thread: a libpq connection must not be used by two threads at once,
        // and a failed login is caught like a failed count.
        PgConn c = open();
        count(c.conn);
      });
    });
  // Guarded on this thread too: an exception passing the threads before they are joined would end
  // the process.
  guarded([&] { count(first.conn); });
  // After the joins nobody writes the error or the total any more, so both are read without the
  // lock.
  for (auto& t : others) t.join();
  if (failed) throw std::runtime_error(error);
  return {plan.tables, rows.load()};
}

}  // namespace brenmoor::db_engines
