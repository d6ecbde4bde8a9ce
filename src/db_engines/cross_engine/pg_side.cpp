// PostgreSQL connection, catalogue and counts of the cross-engine copies.
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

[[noreturn]] void throw_pg(PGconn* c) { throw std::runtime_error(_decode_maybe_bytes(PQerrorMessage(c))); }

}  // namespace

PgConn _pg_connect(const Credentials& creds, const std::string& database) {
  PgParams p = pg_credential_params(creds, database);
  p["application_name"] = "brenmoor-migration";
  // The panel's own statements on both sides (a source's catalogue and rows, a target's tables, all
  // names qualified): no name the database's owner wrote is met.
  const std::string conninfo = pg_conninfo(pg_connect_params(p, base::transfer_limits(30), PgPath::catalog_only));
  PgConn c(PQconnectdb(conninfo.c_str()));
  if (!c) throw std::runtime_error("PostgreSQL: out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK) throw_pg(c.get());
  // Notices ("table does not exist, skipping") are no news to anyone.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  // Values travel as text: fix every setting that shapes it, so the copy does not depend on the
  // server's or the role's defaults. Zones travel in UTC.
  pg_exec(c.get(),
          "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'; "
          "SET extra_float_digits = 1; SET bytea_output = 'hex'; SET standard_conforming_strings = on; "
          "SET client_encoding = 'UTF8'");
  return c;
}

void pg_exec(PGconn* c, const std::string& sql) {
  PgResult r(PQexec(c, sql.c_str()));
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw_pg(c);
}

std::vector<std::vector<std::optional<std::string>>> pg_rows(PGconn* c, const std::string& sql,
                                                             const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PgResult r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw_pg(c);
  std::vector<std::vector<std::optional<std::string>>> rows;
  const int n = PQntuples(r.get()), f = PQnfields(r.get());
  for (int i = 0; i < n; ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < f; ++j) {
      if (PQgetisnull(r.get(), i, j))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j), PQgetlength(r.get(), i, j)));
    }
  }
  return rows;
}

void pg_start_copy(PGconn* c, const std::string& sql, bool from_stdin) {
  PgResult r(PQexec(c, sql.c_str()));
  if (PQresultStatus(r.get()) != (from_stdin ? PGRES_COPY_IN : PGRES_COPY_OUT)) throw_pg(c);
}

void pg_finish_copy(PGconn* c) {
  std::string error;
  while (PGresult* res = PQgetResult(c)) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK && error.empty())
      error = _decode_maybe_bytes(PQresultErrorMessage(res));
    PQclear(res);
  }
  if (!error.empty()) throw std::runtime_error(error);
}

std::string pg_q(std::string_view name) { return util::enclose_doubling(name, '"'); }

std::string PgTable::from_clause() const { return (only ? "ONLY " : "") + pg_q(schema) + "." + pg_q(table); }

std::vector<PgTable> _list_pg_tables(PGconn* c, const std::string&) {
  // From pg_class rather than information_schema: partitions are base tables there too, and their
  // rows would be copied once with the parent and once again on their own.
  const auto rows =
      pg_rows(c,
              "SELECT n.nspname, c.relname, c.relkind = 'r' "
              "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
              "WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition "
              "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
              "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%' "
              "ORDER BY n.nspname COLLATE \"C\", c.relname COLLATE \"C\"");
  std::vector<PgTable> out;
  for (const auto& r : rows) out.push_back({*r[0], *r[1], *r[2] == "t"});
  return out;
}

std::vector<PgColumn> _pg_table_columns(PGconn* c, const std::string& schema, const std::string& table) {
  // information_schema gives a scale below zero (numeric(5,-2)) as 2048 plus the scale; real scales
  // never pass 1000.
  const auto rows = pg_rows(c,
                            "SELECT column_name, data_type, character_maximum_length, numeric_precision, "
                            "CASE WHEN numeric_scale > 1000 THEN numeric_scale - 2048 ELSE numeric_scale END, "
                            "is_nullable, udt_name, column_default, is_identity "
                            "FROM information_schema.columns "
                            "WHERE table_schema = $1::pg_catalog.text AND table_name = $2::pg_catalog.text "
                            "ORDER BY ordinal_position",
                            {schema, table});
  std::vector<PgColumn> out;
  for (const auto& r : rows) {
    PgColumn col;
    read_catalog_column(r, col);
    col.udt_name = r[6].value_or("");
    col.is_identity = (r[7] && util::lower_ascii(*r[7]).find("nextval(") != std::string::npos) ||
                      (r[8] && util::lower_ascii(*r[8]) == "yes");
    out.push_back(std::move(col));
  }
  return out;
}

long long _count_pg_rows(PGconn* c, const PgTable& t) {
  const auto rows = pg_rows(c, "SELECT pg_catalog.count(*) FROM " + t.from_clause());
  return rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

long long count_pg_target_rows(PGconn* c, const std::string& table) {
  return count_pg_target_rows(c, "public", table);
}

long long count_pg_target_rows(PGconn* c, const std::string& schema, const std::string& table) {
  // The table's own rows: an inheriting child's are counted under the child alone.
  const auto rows = pg_rows(c, "SELECT pg_catalog.count(*) FROM ONLY " + pg_q(schema) + "." + pg_q(table));
  return rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

void replace_pg_table(PGconn* c, const PgTargetTable& t) {
  pg_exec(c, "BEGIN");
  if (t.create_schema) pg_exec(c, "CREATE SCHEMA IF NOT EXISTS " + pg_q(t.schema));
  pg_exec(c, "DROP TABLE IF EXISTS " + t.qualified);
  pg_exec(c, t.create_sql);
  pg_exec(c, "COMMIT");
}

void pg_copy_batch(PGconn* c, const std::string& copy_sql, const std::string& copy_text) {
  pg_exec(c, "BEGIN");
  pg_start_copy(c, copy_sql, true);
  if (PQputCopyData(c, copy_text.data(), static_cast<int>(copy_text.size())) != 1 ||
      PQputCopyEnd(c, nullptr) != 1)
    throw_pg(c);
  pg_finish_copy(c);
  pg_exec(c, "COMMIT");
}

// Nothing that the migration did not create is dropped along with a table it replaces: a dry run
// of every DROP (without CASCADE) inside a transaction that is rolled back.
void refuse_pg_foreign_dependents(PGconn* c, const std::vector<std::string>& qualified_tables) {
  pg_exec(c, "BEGIN");
  try {
    for (const auto& t : qualified_tables) pg_exec(c, "DROP TABLE IF EXISTS " + t);
  } catch (const std::exception& e) {
    pg_exec(c, "ROLLBACK");
    throw std::runtime_error(
        ctext("The target database holds objects the migration did not create that depend on the replaced "
              "tables; the migration does not remove them and wrote nothing. ") +
        std::string(e.what()));
  }
  pg_exec(c, "ROLLBACK");
}

PgConn pg_batch_writer_connection(const Credentials& creds, const std::string& database) {
  PgConn c = _pg_connect(creds, database);
  pg_exec(c.get(), "SET synchronous_commit = off");
  return c;
}

}  // namespace brenmoor::db_engines::cross_engine
