// MySQL -> MS SQL: one streamed reader inside one consistent snapshot, batches written as parameter
// arrays by several SQL Server connections in parallel.
#include <stdexcept>

#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/mariadb/mysql.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "MySQL → MS SQL: ";

// Fills plans and selects in step: each plan's SELECT sits at the plan's own position, and the
// caller relies on that to find it again.
std::vector<MssqlTablePlan> plan_tables(MYSQL* src, const std::string& source_database,
                                        const std::vector<std::string>& tables, std::vector<std::string>& selects) {
  std::vector<MssqlTablePlan> plans;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    MssqlTablePlan p;
    // Counts from one, so the first table gets idx 1 and its SELECT is read back as selects[p.idx
    // - 1], that is selects[0].
    p.idx = i + 1;
    p.key = source_database + "." + tables[i];
    p.schema = "dbo";
    p.table = tables[i];
    p.ident = MssqlAdapter::_q_ident(p.schema) + "." + MssqlAdapter::_q_ident(p.table);
    const auto cols = _mysql_table_columns(src, source_database, tables[i]);
    std::vector<MssqlColumnDef> defs;
    std::string select;
    for (const auto& c : cols) {
      // Definitions, writes and the SELECT list grow in the same pass, so all three keep one
      // column order.
      defs.push_back({c.name,
                      _mysql_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity,
                                                  c.column_type),
                      c.nullable});
      p.writes.push_back(mysql_value_kind_for_mssql(c, p.key));
      select += (select.empty() ? "" : ", ") + _mysql_select_column(c);
    }
    if (!cols.empty()) plan_mssql_table(p, defs);
    selects.push_back("SELECT " + select + " FROM " + _mysql_q(p.table));
    plans.push_back(std::move(p));
  }
  // A clash is between two tables, so this needs the finished list.
  refuse_mssql_name_collisions(plans);
  return plans;
}

// Streams one table into batches for the writers, then counts it inside the snapshot.
long long read_table(MYSQL* src, const MssqlTablePlan& p, const std::string& select,
                     const std::function<void(FieldBatch&&)>& push) {
  FieldBatch batch;
  std::size_t longest = 0;
  stream_mysql_rows(
      src, select,
      [&](MYSQL_ROW row, const unsigned long* len, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
          FieldRef f;
          f.null = row[i] == nullptr;
          if (!f.null) {
            // Values lie end to end in one buffer and are found by offset, because a pointer would
            // dangle once append reallocates. A row of "ab", NULL, "cde" leaves "abcde" with
            // offsets 0 and 2; an empty string stays a non-null field of length 0.
            f.off = batch.data.size();
            f.len = len[i];
            batch.data.append(row[i], len[i]);
            longest = std::max<std::size_t>(longest, len[i]);
          }
          batch.fields.push_back(f);
        }
        ++batch.rows;
        if (mssql_batch_full(batch.rows, batch.data.size(), longest)) {
          push(std::move(batch));
          // A moved-from batch is not guaranteed to be empty, so the next row starts in a new one.
          batch = FieldBatch{};
          longest = 0;
        }
      },
      [&] {
        // Sends the rows left since the last full batch; an empty table pushes nothing.
        if (batch.rows > 0) push(std::move(batch));
      });
  // Runs on the connection that streamed the rows, which takes a new query only once that result
  // has been read to its end.
  return _count_mysql_rows(src, p.table);
}

}  // namespace

RowCounts migrate_mysql_to_mssql(const Credentials& mysql_creds, const std::string& source_database,
                                 const MssqlAdapter& mssql, const std::string& target_database,
                                 const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  MysqlSource source = open_mysql_source(mysql_creds, source_database);
  MysqlConn& src = source.conn;
  const std::vector<std::string>& tables = source.tables;
  std::vector<std::string> selects;
  const std::vector<MssqlTablePlan> plans = plan_tables(src.get(), source_database, tables, selects);
  return copy_into_mssql(
      mssql, target_database, LABEL, plans,
      [&](const MssqlTablePlan& p, const std::function<void(FieldBatch&&)>& push) {
        return read_table(src.get(), p, selects[p.idx - 1], push);
      },
      progress_callback, cancel_check);
}

}  // namespace brenmoor::db_engines::cross_engine
