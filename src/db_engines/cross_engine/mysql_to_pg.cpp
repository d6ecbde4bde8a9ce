// MySQL -> PostgreSQL: one streamed reader inside one consistent snapshot, COPY writers in parallel.

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/pipeline.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/cross_engine/values.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/pg_connect_util.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "MySQL → PostgreSQL: ";

// source: the table's name, the same on both sides; key: source_database + "." + name.
struct TablePlan : TablePlanHead<std::string, MysqlColumn> {
  // One entry per column in SELECT order; read_table picks the entry by field position.
  std::vector<MyColumnWrite> writes;
  PgTargetTable target;  // public."name"
  std::string select_sql;
};

using PgSink = PgCopySink;

using Pipe = Pipeline<TablePlan, std::string>;

// Builds the CREATE, COPY and SELECT texts of every table before any row is read.
std::vector<TablePlan> plan_tables(MYSQL* src, const std::string& source_database,
                                   const std::vector<std::string>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TablePlan p;
    // Has to come first: the lines below take key, source and cols from the plan.
    p.start(i, tables[i], source_database + "." + tables[i], _mysql_table_columns(src, source_database, tables[i]));
    // Pairs the full key with the bare name: table orders in database shop gives "shop.orders" and
    // "orders", and its column id gives "shop.orders.id" and "id".
    names.emplace_back(p.key, p.source);
    std::vector<std::pair<std::string, std::string>> col_names;
    std::string defs, cols, select;
    for (const auto& c : p.cols) {
      col_names.emplace_back(p.key + "." + c.name, c.name);
      // Taken before defs grows, so it is empty for the first column only, and the three lists
      // share it because they gain one item each per pass.
      const std::string sep = defs.empty() ? "" : ", ";
      defs += sep + pg_q(c.name) + " " +
              _mysql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale, c.column_type) +
              (c.nullable ? " NULL" : " NOT NULL");
      cols += sep + pg_q(c.name);
      select += sep + _mysql_select_column(c);
      p.writes.push_back(mysql_value_kind(c, p.key));
    }
    // Checked per table, since two tables may share a column name. PostgreSQL cuts identifiers at
    // its byte limit, so long names that differ only past it would become one.
    refuse_name_collisions(col_names, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:column");
    PgTargetTable& t = p.target;
    t.schema = "public";
    t.table = p.source;
    t.qualified = "public." + pg_q(p.source);
    t.create_sql = "CREATE TABLE " + t.qualified + " (" + defs + ")";
    // COPY matches fields to this column list by position, so it must keep the order of the SELECT
    // list.
    t.copy_sql = "COPY " + t.qualified + " (" + cols + ") FROM STDIN";
    p.select_sql = "SELECT " + select + " FROM " + _mysql_q(p.source);
    plans.push_back(std::move(p));
  }
  refuse_name_collisions(names, false, PG_MAX_IDENTIFIER_BYTES, true, "kind:table");
  return plans;
}

// Streams one table into batches for the writers, then counts it inside the snapshot.
void read_table(MYSQL* src, const TablePlan& p, Pipe& pipe, PgSink& own) {
  auto table = pipe.begin_table(p);
  CopyTextBatch batch;
  stream_mysql_rows(
      src, p.select_sql,
      [&](MYSQL_ROW row, const unsigned long* len, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
          // COPY's text format separates columns with a tab: three fields get two tabs, with none
          // before the first.
          if (i) batch.text += '\t';
          // The null pointer itself is passed on, which keeps NULL distinct from an empty string,
          // where the pointer is set and the length is 0.
          append_copy_field(batch.text, row[i], row[i] ? len[i] : 0, p.writes[i]);
        }
        if (batch.end_row()) pipe.push(table, batch.take());
      },
      [&] {
        // Rows since the last push would be lost without this; a table with no rows pushes
        // nothing.
        if (batch.rows > 0) pipe.push(table, batch.take());
      });
  // The count is an argument, so it is finished before end_table is entered, and the stream has
  // ended by then.
  pipe.end_table(own, *table, _count_mysql_rows(src, p.source));
}

}  // namespace

RowCounts migrate_mysql_to_postgres(const Credentials& mysql_creds, const std::string& source_database,
                                    const Credentials& pg_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  MysqlSource source = open_mysql_source(mysql_creds, source_database);
  MysqlConn& src = source.conn;
  const std::vector<std::string>& tables = source.tables;
  // Planning completes before pg_creds is used, so an exception from it leaves the target
  // untouched.
  const std::vector<TablePlan> plans = plan_tables(src.get(), source_database, tables);

  return copy_into_postgres(pg_creds, target_database, LABEL, plans, progress_callback, cancel_check,
                            [&](const TablePlan& p, Pipe& pipe, PgSink& own) {
                              read_table(src.get(), p, pipe, own);
                            });
}

}  // namespace brenmoor::db_engines::cross_engine
