// PostgreSQL -> MS SQL: one COPY reader inside one repeatable-read snapshot, batches written as
// parameter arrays by several SQL Server connections in parallel.
#include <stdexcept>

#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/postgres/pg_connect_util.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

// Plans the tables over one PostgreSQL connection, then streams their rows to SQL Server.
// plan_tables fills two parallel lists, the target plans and the matching source reads, and
// refuses data that cannot fit while nothing has been written yet. copy_into_mssql then takes the
// plans and calls back into read_table, which runs a table's COPY, hands over batches and returns
// the source count. Planning, COPY and counting share the one connection and its open transaction,
// so each COPY must be finished before the next query runs.
inline constexpr const char* LABEL = "PostgreSQL → MS SQL: ";

// Reading half of a table's plan, held at the same position as its MssqlTablePlan.
struct PgSource {
  PgTable table;
  // In the order of the select list in copy_sql; the copied fields are matched to them by
  // position.
  std::vector<PgColumnRead> reads;
  // Stays empty for a table without columns, which is never streamed.
  std::string copy_sql;
};

// numeric without a declared precision holds any digits: the column gets the scale its data has in
// the snapshot, and data beyond 38 digits (or NaN, infinities) is refused before anything is written.
std::string fitted_decimal(PGconn* src, const PgTable& t, const std::string& key, const PgColumn& c) {
  // The maxima are taken separately and may come from different rows: 12345.6 and 0.001 give 5
  // digits and scale 3, hence DECIMAL(38,3). An empty table gives 0 and 0, hence DECIMAL(38,0).
  const std::string q = pg_q(c.name);
  const auto rows = pg_rows(src, "SELECT COALESCE(pg_catalog.max(pg_catalog.scale(" + q + ")), 0), "
                                 "COALESCE(pg_catalog.max(pg_catalog.length(pg_catalog.trunc(pg_catalog.abs(" + q +
                                 "))::pg_catalog.text)), 0), COALESCE(pg_catalog.bool_or(" + q +
                                 " OPERATOR(pg_catalog.=) ANY ('{NaN,Infinity,-Infinity}'::pg_catalog.numeric[])), "
                                 "false) FROM " + t.from_clause());
  const long long scale = std::stoll(rows[0][0].value_or("0")), digits = std::stoll(rows[0][1].value_or("0"));
  // DECIMAL(38,s) leaves 38 - s places before the point, so the sum decides. A value below 1 still
  // counts one digit, as its whole part is written "0".
  if (rows[0][2].value_or("f") == "t" || digits + scale > MSSQL_MAX_DECIMAL_PRECISION)
    throw std::runtime_error(ctext("Table {table}, column {column}: the numbers (up to {digits} digits before and "
                                   "{scale} after the point, or NaN/infinity) do not fit SQL Server's DECIMAL (38 "
                                   "digits); the migration wrote nothing.",
                                   {{"table", key},
                                    {"column", c.name},
                                    {"digits", std::to_string(digits)},
                                    {"scale", std::to_string(scale)}}));
  return "DECIMAL(" + std::to_string(MSSQL_MAX_DECIMAL_PRECISION) + "," + std::to_string(scale) + ")";
}

void plan_tables(PGconn* src, const std::vector<PgTable>& tables, std::vector<MssqlTablePlan>& plans,
                 std::vector<PgSource>& sources) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    MssqlTablePlan p;
    // One-based; the copy callback subtracts 1 to find the source.
    p.idx = i + 1;
    p.key = tables[i].schema + "." + tables[i].table;
    p.schema = _mssql_target_schema(tables[i].schema);
    p.table = tables[i].table;
    p.ident = MssqlAdapter::_q_ident(p.schema) + "." + MssqlAdapter::_q_ident(p.table);
    PgSource s;
    s.table = tables[i];
    const auto cols = _pg_table_columns(src, tables[i].schema, tables[i].table);
    std::vector<MssqlColumnDef> defs;
    std::string select;
    for (const auto& c : cols) {
      // numeric(10,2) takes the ordinary type mapping; only a missing or non-positive precision
      // costs the extra scan of the table.
      const bool unconstrained =
          (c.data_type == "numeric" || c.data_type == "decimal") && (!c.precision || *c.precision <= 0);
      defs.push_back({c.name,
                      unconstrained ? fitted_decimal(src, tables[i], p.key, c)
                                    : _pg_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale,
                                                               c.is_identity, c.udt_name),
                      c.nullable});
      const PgToMssqlColumn kind = pg_value_kind_for_mssql(c, p.key);
      s.reads.push_back(kind.read);
      p.writes.push_back(kind.write);
      select += (select.empty() ? "" : ", ") + kind.read.select_expr;
    }
    if (!cols.empty()) {
      plan_mssql_table(p, defs);
      s.copy_sql = "COPY (SELECT " + select + " FROM " + tables[i].from_clause() + ") TO STDOUT";
    }
    // Both lists grow together, also for a table without columns, or the index lookup would pair a
    // plan with another table's source.
    plans.push_back(std::move(p));
    sources.push_back(std::move(s));
  }
  refuse_mssql_name_collisions(plans);
}

long long read_table(PGconn* src, const PgSource& s, const std::function<void(FieldBatch&&)>& push) {
  pg_start_copy(src, s.copy_sql, false);
  FieldBatch batch;
  std::size_t longest = 0;
  const std::size_t ncols = s.reads.size();
  while (next_copy_row(src, s.reads, batch)) {
    // The newest row is the last ncols fields: with 3 columns and 12 fields, indexes 9 to 11. Only
    // these are measured, as longest already covers the earlier rows of the batch.
    for (std::size_t k = batch.fields.size() - ncols; k < batch.fields.size(); ++k)
      longest = std::max(longest, batch.fields[k].len);
    if (mssql_batch_full(batch.rows, batch.data.size(), longest)) {
      push(std::move(batch));
      // A moved-from batch has no dependable content, so a fresh one is started along with its
      // longest field.
      batch = FieldBatch{};
      longest = 0;
    }
  }
  // Ends the COPY before the count query can use the connection, and throws on a server error
  // before the last partial batch is handed over.
  pg_finish_copy(src);
  if (batch.rows > 0) push(std::move(batch));
  return _count_pg_rows(src, s.table);
}

}  // namespace

RowCounts migrate_postgres_to_mssql(const Credentials& pg_creds, const std::string& source_database,
                                    const MssqlAdapter& mssql, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  PgConn src = _pg_connect(pg_creds, source_database);
  // One snapshot for the table list, every row and every source count.
  pg_exec(src.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  // Under repeatable read the first query fixes the snapshot, not BEGIN; the scales measured while
  // planning therefore still hold for the rows copied later.
  const auto tables = _list_pg_tables(src.get(), source_database);
  if (tables.empty()) throw std::runtime_error(ctext("The source PostgreSQL database holds no user tables."));
  std::vector<MssqlTablePlan> plans;
  std::vector<PgSource> sources;
  plan_tables(src.get(), tables, plans, sources);
  auto counts = copy_into_mssql(
      mssql, target_database, LABEL, plans,
      [&](const MssqlTablePlan& p, const std::function<void(FieldBatch&&)>& push) {
        return read_table(src.get(), sources[p.idx - 1], push);
      },
      progress_callback, cancel_check);
  for (const auto& p : plans)
    if (p.cols.empty()) counts[p.key] = TableRowCount{0, 0, true};
  return counts;
}

}  // namespace brenmoor::db_engines::cross_engine
