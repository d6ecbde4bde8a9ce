#pragma once
// The panel's own questions to a PostgreSQL database (sizes, counts, properties, inventories,
// connections, swaps, a copy's catalogue), which often belongs to someone else. Every connection
// here sees only pg_catalog's names (the pin of pg_connect_params), its statements name catalog
// functions with their schema and type their parameters: no function, operator or type a
// database's owner wrote answers them with the asking login's rights. A script's own statements
// (the executor, the loader, pg_dump and psql) never come this way: they set their own path.
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "base/pg_limits.h"
#include "db_engines/base.h"
#include "db_engines/postgres/pg_connect_util.h"

namespace brenmoor::db_engines {

//! The maintenance database, where every question about a database as a whole is asked.
inline constexpr const char* PG_MAINTENANCE_DB = "postgres";

//! A libpqxx connection to `dbname` for the panel's own questions. Throws PgConnectionError.
std::unique_ptr<pqxx::connection> pg_own_connection(const Credentials& creds, const std::string& dbname,
                                                    const base::PgLimits& limits = server_query_limits());
//! The libpq connection string of such a connection (`application_name` set when given).
std::string pg_own_conninfo(const Credentials& creds, const std::string& dbname, const base::PgLimits& limits,
                            const std::string& application_name = {});

//! The size of `dbname` on disk, asked in the maintenance database; 0 on any failure (logged at
//! debug level).
std::int64_t pg_database_size_bytes(const Credentials& creds, const std::string& dbname);

//! The server's own objects in `database` (of pg_catalog: routines, tables, columns, types, the
//! schema itself; built-in languages) whose rights differ from what the server gave them, as
//! "KIND name": a dump carries each as a GRANT or REVOKE that no restore of the panel applies.
//! Throws with the server's message.
std::vector<std::string> pg_server_object_rights(const Credentials& creds, const std::string& database);

//! The statements that count every ordinary table outside the system schemas exactly, the largest
//! first, and how many tables they cover.
struct PgCountPlan {
  std::vector<std::string> statements;
  long long tables = 0;
};
//! The count plan of the database `c` is connected to (a pinned connection). A table of more than
//! `pages_per_part` pages is counted in block ranges (a TID range scan, from server 14 on) that
//! several connections count side by side; the first range starts at block 0 and the last has no
//! end, so every row is counted once even where the catalogue's page count is stale. Throws with
//! the server's message.
PgCountPlan pg_count_plan(PGconn* c, long long pages_per_part = 16384);
//! The rows one statement of a count plan counts. Throws with the server's message.
long long pg_counted_rows(PGconn* c, const std::string& count_sql);
//! Every user table of `database` and the sum of their rows, counted exactly as `creds` (a loaded
//! database: its load's login) on up to `connections` pinned connections side by side (0: as the
//! load), the largest tables first. Throws std::runtime_error with the server's message.
std::pair<long long, long long> count_pg_tables_and_rows(const Credentials& creds, const std::string& database,
                                                         int connections = 0);

}  // namespace brenmoor::db_engines
