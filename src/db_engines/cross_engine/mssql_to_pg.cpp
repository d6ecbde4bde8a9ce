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

// The vectors run parallel to cols: entry i of reads and of writes belongs to column i, and
// read_table picks the write form by the position of the value in its row.
struct TablePlan : TablePlanHead<MssqlTable, MssqlColumn> {  // key: schema.table as in the source
  std::vector<MsColumnRead> reads;
  std::vector<MyColumnWrite> writes;  // COPY field form: text or bytes
  PgTargetTable target;               // "schema"."table"
  std::string select_sql;
};

using PgSink = PgCopySink;

using Pipe = Pipeline<TablePlan, std::string>;

// Only dbo is renamed, in any letter case; every other schema keeps its exact spelling. A source
// with both dbo and public therefore lands in one target schema.
std::string pg_schema_of(const std::string& mssql_schema) {
  return util::lower_ascii(mssql_schema) == "dbo" ? "public" : mssql_schema;
}

// Works from the source catalogue alone and gets no target connection, so a refusal here comes
// before copy_into_postgres is called.
std::vector<TablePlan> plan_tables(odbc::OdbcConnection& src, const std::vector<MssqlTable>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TablePlan p;
    p.start(i, tables[i], tables[i].schema + "." + tables[i].table,
            _mssql_table_columns(src, tables[i].schema, tables[i].table));
    PgTargetTable& t = p.target;
    t.schema = pg_schema_of(tables[i].schema);
    t.table = tables[i].table;
    t.qualified = pg_q(t.schema) + "." + pg_q(t.table);
    t.create_schema = true;
    // PostgreSQL cuts longer names: each part is checked on its own, the pair for collisions.
    refuse_name_collisions({{p.key, t.schema}}, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:schema");
    refuse_name_collisions({{p.key, t.table}}, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:table");
    // The quoted target name is collected, not the source name: dbo.T and public.T both become
    // "public"."T" and meet as equals in the check after the loop.
    names.emplace_back(p.key, t.qualified);
    std::vector<std::pair<std::string, std::string>> col_names;
    std::string defs, cols;
    for (const auto& c : p.cols) {
      col_names.emplace_back(p.key + "." + c.name, c.name);
      // defs and cols grow in step, so an empty defs marks the first column for both.
      const std::string sep = defs.empty() ? "" : ", ";
      defs += sep + pg_q(c.name) + " " +
              _mssql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale) +
              (c.nullable ? " NULL" : " NOT NULL");
      cols += sep + pg_q(c.name);
      p.reads.push_back(mssql_column_read(c, p.key, MsTarget::postgres));
      MyColumnWrite w;
      // The write form follows what the reader decided, so both sides agree on which columns carry
      // raw bytes. The read entry must be pushed first, as back() looks at it.
      w.kind = p.reads.back().kind == MsKind::bytes ? MyOut::bytea : MyOut::text;
      w.where = p.reads.back().where;
      p.writes.push_back(std::move(w));
    }
    refuse_name_collisions(col_names, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:column");
    t.create_sql = "CREATE TABLE " + t.qualified + " (" + defs + ")";
    // The column list is spelled out in the order of reads, because COPY assigns the tab-separated
    // fields by position.
    t.copy_sql = "COPY " + t.qualified + " (" + cols + ") FROM STDIN";
    p.select_sql = mssql_select_sql(p.source, p.reads);
    plans.push_back(std::move(p));
  }
  // SIZE_MAX takes the length out of this check: a joined and quoted pair may be longer than one
  // identifier although both parts fit.
  refuse_name_collisions(names, false, SIZE_MAX, true, "kind:table");
  return plans;
}

// Streams one table into COPY batches for the writers, then counts it inside the snapshot.
void read_table(odbc::OdbcConnection& src, const TablePlan& p, Pipe& pipe, PgSink& own) {
  auto table = pipe.begin_table(p);
  CopyTextBatch batch;
  stream_mssql_values(src, p.select_sql, p.key, p.reads, MsTarget::postgres, [&](const auto& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) batch.text += '\t';
      const auto& v = values[i];
      // A missing value is passed as a null pointer, which keeps NULL apart from an empty string
      // of size 0.
      append_copy_field(batch.text, v ? v->data() : nullptr, v ? v->size() : 0, p.writes[i]);
    }
    if (batch.end_row()) pipe.push(table, batch.take());
  });
  // The rows left after the last full batch; without this push the tail of nearly every table
  // would be lost. An empty table pushes nothing.
  if (batch.rows > 0) pipe.push(table, batch.take());
  pipe.end_table(own, *table, count_mssql_rows_on(src, p.source.schema, p.source.table));
}

}  // namespace

RowCounts migrate_mssql_to_postgres(const MssqlAdapter& mssql, const std::string& source_database,
                                    const Credentials& pg_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  // One session and one snapshot for the table list, every row and every source count.
  MssqlSource src = open_mssql_source(mssql, source_database);
  const auto tables = _list_mssql_tables(*src.conn);
  // Stops before the target is connected to, so an empty source changes nothing there.
  if (tables.empty()) throw std::runtime_error(ctext("The source MS SQL database holds no user tables."));
  const std::vector<TablePlan> plans = plan_tables(*src.conn, tables);

  return copy_into_postgres(pg_creds, target_database, LABEL, plans, progress_callback, cancel_check,
                            [&](const TablePlan& p, Pipe& pipe, PgSink& own) {
                              read_table(*src.conn, p, pipe, own);
                            });
}

}  // namespace brenmoor::db_engines::cross_engine
