// MS SQL -> PostgreSQL: one streamed reader inside one snapshot of the source, COPY writers in
// parallel.
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/pipeline.h"
#include "db_engines/cross_engine/values.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "MS SQL → PostgreSQL: ";

struct TablePlan {
  std::size_t idx = 0;
  MssqlTable source;
  std::string pg_schema;
  std::string key;  // schema.table as in the source
  std::vector<MssqlColumn> cols;
  std::vector<MsColumnRead> reads;
  std::vector<MyColumnWrite> writes;  // COPY field form: text or bytes
  std::string qualified;              // "schema"."table"
  std::string create_sql;
  std::string copy_sql;
  std::string select_sql;
};

struct PgSink {
  PgConn c;
  void write(const TablePlan& p, const std::string& copy_text) {
    pg_copy_batch(c.get(), p.copy_sql, copy_text);
  }
  long long count_target(const TablePlan& p) {
    return count_pg_target_rows(c.get(), p.pg_schema, p.source.table);
  }
};

using Pipe = Pipeline<TablePlan, std::string>;

std::string pg_schema_of(const std::string& mssql_schema) {
  return util::lower_ascii(mssql_schema) == "dbo" ? "public" : mssql_schema;
}

std::vector<TablePlan> plan_tables(odbc::OdbcConnection& src, const std::vector<MssqlTable>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TablePlan p;
    p.idx = i + 1;
    p.source = tables[i];
    p.pg_schema = pg_schema_of(tables[i].schema);
    p.key = tables[i].schema + "." + tables[i].table;
    p.cols = _mssql_table_columns(src, tables[i].schema, tables[i].table);
    p.qualified = pg_q(p.pg_schema) + "." + pg_q(tables[i].table);
    // PostgreSQL cuts longer names: each part is checked on its own, the pair for collisions.
    refuse_name_collisions({{p.key, p.pg_schema}}, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:schema");
    refuse_name_collisions({{p.key, tables[i].table}}, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:table");
    names.emplace_back(p.key, p.qualified);
    std::vector<std::pair<std::string, std::string>> col_names;
    std::string defs, cols;
    for (const auto& c : p.cols) {
      col_names.emplace_back(p.key + "." + c.name, c.name);
      const std::string sep = defs.empty() ? "" : ", ";
      defs += sep + pg_q(c.name) + " " +
              _mssql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale) +
              (c.nullable ? " NULL" : " NOT NULL");
      cols += sep + pg_q(c.name);
      p.reads.push_back(mssql_column_read(c, p.key, MsTarget::postgres));
      MyColumnWrite w;
      w.kind = p.reads.back().kind == MsKind::bytes ? MyOut::bytea : MyOut::text;
      w.where = p.reads.back().where;
      p.writes.push_back(std::move(w));
    }
    refuse_name_collisions(col_names, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:column");
    p.create_sql = "CREATE TABLE " + p.qualified + " (" + defs + ")";
    p.copy_sql = "COPY " + p.qualified + " (" + cols + ") FROM STDIN";
    p.select_sql = mssql_select_sql(p.source, p.reads);
    plans.push_back(std::move(p));
  }
  refuse_name_collisions(names, false, SIZE_MAX, true, "kind:table");
  return plans;
}

// Streams one table into COPY batches for the writers, then counts it inside the snapshot.
void read_table(odbc::OdbcConnection& src, const TablePlan& p, Pipe& pipe, PgSink& own) {
  auto table = pipe.begin_table(p);
  std::string text;
  std::size_t rows = 0;
  stream_mssql_rows(src, p.select_sql, [&](const odbc::Row& row) {
    if (row.size() != p.reads.size())
      throw std::runtime_error(ctext("Table {table}: an unexpected number of columns", {{"table", p.key}}));
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) text += '\t';
      const auto v = _normalize_mssql_value(row[i], p.reads[i], MsTarget::postgres);
      append_copy_field(text, v ? v->data() : nullptr, v ? v->size() : 0, p.writes[i]);
    }
    text += '\n';
    if (++rows >= static_cast<std::size_t>(_CHUNK_SIZE) || text.size() >= MAX_BATCH_BYTES) {
      pipe.push(table, std::move(text));
      text = {};
      rows = 0;
    }
  });
  if (rows > 0) pipe.push(table, std::move(text));
  pipe.end_table(own, *table, count_mssql_rows_on(src, p.source.schema, p.source.table));
}

}  // namespace

RowCounts migrate_mssql_to_postgres(const MssqlAdapter& mssql, const std::string& source_database,
                                    const Credentials& pg_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  // One session and one snapshot for the table list, every row and every source count.
  MssqlSource src = open_mssql_source(mssql, source_database);
  const auto tables = _list_mssql_tables(*src.conn);
  if (tables.empty()) throw std::runtime_error(ctext("The source MS SQL database holds no user tables."));
  const std::vector<TablePlan> plans = plan_tables(*src.conn, tables);

  PgConn tgt = _pg_connect(pg_creds, target_database);
  std::vector<std::string> replaced;
  for (const auto& p : plans)
    if (!p.cols.empty()) replaced.push_back(p.qualified);
  refuse_pg_foreign_dependents(tgt.get(), replaced);

  CopyRun run(LABEL, plans.size(), progress_callback, cancel_check);
  PgSink own{std::move(tgt)};
  Pipe pipe(run);
  pipe.start_writers([&] { return PgSink{pg_batch_writer_connection(pg_creds, target_database)}; });
  return run_tables(run, pipe, plans, [&](const TablePlan& p) {
    pg_exec(own.c.get(), "BEGIN");
    pg_exec(own.c.get(), "CREATE SCHEMA IF NOT EXISTS " + pg_q(p.pg_schema));
    pg_exec(own.c.get(), "DROP TABLE IF EXISTS " + p.qualified);
    pg_exec(own.c.get(), p.create_sql);
    pg_exec(own.c.get(), "COMMIT");
    read_table(*src.conn, p, pipe, own);
  });
}

}  // namespace brenmoor::db_engines::cross_engine
