// MS SQL -> MySQL: one streamed reader inside one snapshot of the source, batched multi-row
// prepared INSERTs on several MySQL connections in parallel.
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/pipeline.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/mariadb/mysql.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "MS SQL → MySQL: ";

// Everything needed to copy one table, prepared before the target is touched. The entries of
// `reads` match the columns by position; a table without columns keeps empty statements.
struct TablePlan : TablePlanHead<MssqlTable, MssqlColumn> {  // key: schema.table as in the source
  std::string name;  // MySQL table
  std::vector<MsColumnRead> reads;
  std::string create_sql;
  std::string select_sql;
  MysqlInsertShape insert;
};

struct MysqlSink {
  MysqlConn m;
  // Built from the connection's handle, so it must stay declared after `m`: members are
  // initialised in declaration order.
  MysqlBatchInserter inserter{m.get()};
  explicit MysqlSink(MysqlConn conn) : m(std::move(conn)) {}
  void write(const TablePlan& p, const FieldBatch& b) { inserter.insert_batch(p.insert, b); }
  long long count_target(const TablePlan& p) { return _count_mysql_rows(m.get(), p.name); }
};

using Pipe = Pipeline<TablePlan, FieldBatch>;

// dbo.Orders becomes Orders and Sales.Orders becomes Sales_Orders. Two source tables can thus get
// one name, as dbo.Sales_Orders would here; plan_tables passes every pair of names to
// refuse_unfit_mysql_names.
std::string mysql_table_name(const MssqlTable& t) {
  return util::lower_ascii(t.schema) == "dbo" ? t.table : t.schema + "_" + t.table;
}

// Uses only the source connection and finishes before the first DROP, so a refused type or name
// leaves the target as it was.
std::vector<TablePlan> plan_tables(odbc::OdbcConnection& src, const std::vector<MssqlTable>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const MssqlTable& t = tables[i];
    TablePlan p;
    p.start(i, t, t.schema + "." + t.table, _mssql_table_columns(src, t.schema, t.table));
    p.name = mysql_table_name(t);
    names.emplace_back(p.key, p.name);
    // The plan stays in the list, without statements, so that the table still has its entry in the
    // run.
    if (p.cols.empty()) {
      plans.push_back(std::move(p));
      continue;
    }
    std::vector<std::string> types, col_names_only;
    std::vector<std::pair<std::string, std::string>> col_names;
    std::vector<bool> binary, nullable;
    // Each pass adds one entry to every list, which keeps types, names, flags and reads aligned by
    // column index.
    for (const auto& c : p.cols) {
      types.push_back(
          _mssql_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity));
      col_names.emplace_back(p.key + "." + c.name, c.name);
      col_names_only.push_back(c.name);
      nullable.push_back(c.nullable);
      p.reads.push_back(mssql_column_read(c, p.key, MsTarget::mysql));
      binary.push_back(p.reads.back().kind == MsKind::bytes);
    }
    refuse_unfit_mysql_names(col_names, "kind:column");
    p.create_sql = mysql_create_table(p.name, col_names_only, nullable, std::move(types)).sql;
    p.select_sql = mssql_select_sql(p.source, p.reads);
    p.insert = mysql_insert_shape(p.name, col_names_only, std::move(binary));
    plans.push_back(std::move(p));
  }
  refuse_unfit_mysql_names(names, "kind:table");
  return plans;
}

// Streams one table into batches for the writers, then counts it inside the snapshot.
void read_table(odbc::OdbcConnection& src, const TablePlan& p, Pipe& pipe, MysqlSink& own) {
  auto table = pipe.begin_table(p);
  FieldBatch batch;
  stream_mssql_values(src, p.select_sql, p.key, p.reads, MsTarget::mysql, [&](const auto& values) {
    for (const auto& v : values) {
      FieldRef f;
      // Fields hold offsets, not pointers, because `data` may move as it grows. The values "ab",
      // NULL, "xyz" give offset 0 length 2, a null field, then offset 2 length 3. An empty string
      // has length 0 without the null mark.
      if (v) {
        f.off = batch.data.size();
        f.len = v->size();
        batch.data += *v;
      } else {
        f.null = true;
      }
      batch.fields.push_back(f);
    }
    ++batch.rows;
    if (batch.full()) {
      pipe.push(table, std::move(batch));
      // A moved-from batch has no dependable content; the next one must start with no rows and
      // offsets from 0.
      batch = {};
    }
  });
  if (batch.rows > 0) pipe.push(table, std::move(batch));
  // Runs after the stream has closed its cursor, on the same connection and in the same
  // transaction, so the count matches the rows that were read.
  pipe.end_table(own, *table, count_mssql_rows_on(src, p.source.schema, p.source.table));
}

}  // namespace

RowCounts migrate_mssql_to_mysql(const MssqlAdapter& mssql, const std::string& source_database,
                                 const Credentials& mysql_creds, const std::string& target_database,
                                 const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  // Checked before either server is contacted.
  validate_mysql_db_name(target_database);
  // One session and one snapshot for the table list, every row and every source count.
  MssqlSource src = open_mssql_source(mssql, source_database);
  const auto tables = _list_mssql_tables(*src.conn);
  if (tables.empty()) throw std::runtime_error(ctext("The source MS SQL database holds no user tables."));
  const std::vector<TablePlan> plans = plan_tables(*src.conn, tables);

  // This connection serves the checks and the DROP and CREATE statements, and goes to end_table;
  // the writers open their own.
  MysqlSink own(_mysql_connect(mysql_creds, target_database));
  // Only tables with columns are gathered, and the check on references to them comes before any of
  // them is dropped.
  std::vector<std::string> replaced;
  for (const auto& p : plans)
    if (!p.cols.empty()) replaced.push_back(p.name);
  refuse_mysql_foreign_references(own.m.get(), target_database, replaced);

  CopyRun run(LABEL, plans.size(), progress_callback, cancel_check);
  Pipe pipe(run);
  pipe.start_writers([&] { return MysqlSink(_mysql_connect(mysql_creds, target_database)); });
  // The table is created before its rows are read, so it exists when a writer receives the first
  // batch. MySQL commits DROP and CREATE at once: a later failure does not bring the old table
  // back.
  return run_tables(run, pipe, plans, [&](const TablePlan& p) {
    mysql_exec(own.m.get(), "DROP TABLE IF EXISTS " + _mysql_q(p.name));
    mysql_exec(own.m.get(), p.create_sql);
    read_table(*src.conn, p, pipe, own);
  });
}

}  // namespace brenmoor::db_engines::cross_engine
