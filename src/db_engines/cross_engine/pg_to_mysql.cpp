// PostgreSQL -> MySQL: one COPY reader inside one repeatable-read snapshot, batched multi-row
// prepared INSERTs on several MySQL connections in parallel.
#include <errmsg.h>
#include <mysqld_error.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/cross_engine/values.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "PostgreSQL → MySQL: ";

struct TablePlan : TablePlanHead<PgTable, PgColumn> {  // key: schema.table
  std::string name;  // MySQL table
  std::vector<PgColumnRead> reads;
  std::vector<bool> binary;  // values bound as bytes
  std::string create_sql;
  std::string copy_sql;
  MysqlInsertShape insert;
  std::string load_sql;  // empty: the table goes by INSERTs
};

std::vector<TablePlan> plan_tables(PGconn* src, const std::vector<PgTable>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const PgTable& t = tables[i];
    TablePlan p;
    p.start(i, t, t.schema + "." + t.table, _pg_table_columns(src, t.schema, t.table));
    p.name = pg_table_name_in_mysql(t.schema, t.table);
    names.emplace_back(p.key, p.name);
    if (p.cols.empty()) {
      plans.push_back(std::move(p));
      continue;
    }
    std::vector<std::string> types, col_names_only;
    std::vector<std::pair<std::string, std::string>> col_names;
    std::vector<bool> nullable;
    std::string select;
    for (std::size_t k = 0; k < p.cols.size(); ++k) {
      const auto& c = p.cols[k];
      types.push_back(
          _pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity, c.udt_name));
      col_names.emplace_back(p.key + "." + c.name, c.name);
      col_names_only.push_back(c.name);
      nullable.push_back(c.nullable);
      p.reads.push_back(_normalize_for_mysql(c));
      select += (k == 0 ? "" : ", ") + p.reads.back().select_expr;
      p.binary.push_back(p.reads.back().kind == PgOut::bytea);
    }
    refuse_unfit_mysql_names(col_names, "kind:column");
    MysqlCreateTable create = mysql_create_table(p.name, col_names_only, nullable, std::move(types));
    const std::string& pk_auto = create.auto_column;
    p.create_sql = std::move(create.sql);
    p.copy_sql = "COPY (SELECT " + select + " FROM " + p.source.from_clause() + ") TO STDOUT";
    // Bytes travel hex-encoded through LOAD DATA, so no character set conversion can touch them.
    std::string load_cols, load_set;
    for (std::size_t k = 0; k < p.cols.size(); ++k) {
      const std::string var = "@v" + std::to_string(k);
      load_cols += std::string(k == 0 ? "" : ", ") + (p.binary[k] ? var : _mysql_q(p.cols[k].name));
      if (p.binary[k])
        load_set += std::string(load_set.empty() ? " SET " : ", ") + _mysql_q(p.cols[k].name) + " = UNHEX(" +
                    var + ")";
    }
    // MariaDB gives a copied 0 a new number despite NO_AUTO_VALUE_ON_ZERO when LOAD DATA has a SET
    // clause: such tables go by INSERTs.
    if (pk_auto.empty() || load_set.empty())
      p.load_sql =
          "LOAD DATA LOCAL INFILE 'batch' INTO TABLE " + _mysql_q(p.name) +
          " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (" +
          load_cols + ")" + load_set;
    p.insert = mysql_insert_shape(p.name, col_names_only, p.binary);
    plans.push_back(std::move(p));
  }
  refuse_unfit_mysql_names(names, "kind:table");
  return plans;
}

// Numeric columns whose declared precision MySQL cannot hold as declared (or that have none):
// the data is measured in the snapshot and refused before anything is written when it does not fit.
void refuse_unfit_decimals(PGconn* src, const std::vector<TablePlan>& plans) {
  for (const auto& p : plans) {
    for (const auto& c : p.cols) {
      if (!mysql_decimal_needs_check(c.data_type, c.precision, c.scale)) continue;
      const std::string type = _pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, false);
      const auto comma = type.find(',');
      const long long tp = std::stoll(type.substr(8)), ts = std::stoll(type.substr(comma + 1));
      const std::string q = pg_q(c.name);
      const auto rows =
          pg_rows(src, "SELECT COALESCE(pg_catalog.max(pg_catalog.scale(" + q + ")), 0), COALESCE(pg_catalog.max("
                       "pg_catalog.length(pg_catalog.trunc(pg_catalog.abs(" + q + "))::pg_catalog.text)), 0), "
                       "pg_catalog.bool_or(" + q + "::pg_catalog.text OPERATOR(pg_catalog.=) 'NaN'), "
                       "pg_catalog.bool_or(" + q + "::pg_catalog.text OPERATOR(pg_catalog.=) 'Infinity' OR " + q +
                       "::pg_catalog.text OPERATOR(pg_catalog.=) '-Infinity') FROM " + p.source.from_clause());
      // MySQL's DECIMAL has no NaN and no infinity: such a value is refused by its name.
      for (const auto& [at, value] : {std::pair<std::size_t, const char*>{2, "NaN"}, {3, "Infinity"}})
        if (rows[0][at].value_or("f") == "t")
          throw std::runtime_error(
              ctext("Column {column} holds {value}, which MySQL's {type} cannot store; the "
                    "migration wrote nothing.",
                    {{"column", p.key + "." + c.name}, {"value", value}, {"type", type}}));
      const long long scale = std::stoll(rows[0][0].value_or("0")),
                      digits = std::stoll(rows[0][1].value_or("0"));
      if (scale > ts || digits > tp - ts)
        throw std::runtime_error(ctext("Column {column}: the numbers (up to {digits} digits before and {scale} "
                                       "after the point) do not fit MySQL's {type}; the migration wrote nothing.",
                                       {{"column", p.key + "." + c.name},
                                        {"digits", std::to_string(digits)},
                                        {"scale", std::to_string(scale)},
                                        {"type", type}}));
    }
  }
}

void load_text(const TablePlan& p, const FieldBatch& b, std::string& out) {
  out.clear();
  out.reserve(b.data.size() + b.fields.size() * 2);
  const std::size_t ncols = p.cols.size();
  for (std::size_t i = 0; i < b.fields.size(); ++i) {
    const FieldRef& f = b.fields[i];
    const std::size_t col = i % ncols;
    if (f.null) {
      out += "\\N";
    } else if (p.binary[col]) {
      append_hex(out, b.data.data() + f.off, f.len);
    } else {
      append_escaped_text(out, b.data.data() + f.off, f.len, true);
    }
    out += col + 1 == ncols ? '\n' : '\t';
  }
}

// What one streamed LOAD DATA LOCAL statement reads: the rows of the table's COPY, converted as
// the server asks for them. The handler serves only this stream, whatever file name the server
// names: no file of the panel host is ever read.
struct LoadStream {
  PGconn* src = nullptr;
  const TablePlan* plan = nullptr;
  CopyRun* run = nullptr;
  FieldBatch row;
  std::string pending, piece;
  std::size_t pos = 0;
  long long rows = 0;
  bool done = false;
  std::exception_ptr error;

  static int init(void** ptr, const char*, void* user) {
    *ptr = user;
    return 0;
  }
  static int read(void* ptr, char* buf, unsigned int len) {
    auto* s = static_cast<LoadStream*>(ptr);
    try {
      while (!s->done && s->pending.size() - s->pos < len) {
        if (s->pos > (1u << 20)) {
          s->pending.erase(0, s->pos);
          s->pos = 0;
        }
        s->row.clear();
        if (!s->src || !next_copy_row(s->src, s->plan->reads, s->row)) {
          s->done = true;
          break;
        }
        load_text(*s->plan, s->row, s->piece);
        s->pending += s->piece;
        if (++s->rows % _CHUNK_SIZE == 0) s->run->check_continue();
      }
    } catch (...) {
      s->error = std::current_exception();
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(len, s->pending.size() - s->pos);
    std::memcpy(buf, s->pending.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  }
  static void end(void*) {}
  static int error_text(void*, char* msg, unsigned int len) {
    std::snprintf(msg, len, "the copy stopped");
    return CR_UNKNOWN_ERROR;
  }
};

// A MySQL target connection. A table goes as one LOAD DATA LOCAL statement streamed from the
// source, in one transaction (InnoDB then loads the empty table without undo per row); where the
// server refuses local files, as batches of multi-row prepared INSERTs, each committed. LOAD DATA
// LOCAL turns bad values into warnings, so any warning rolls the table back and fails the copy:
// nothing cut or changed is ever committed.
struct MysqlSink {
  MysqlConn m;
  bool use_load = true;
  std::unique_ptr<LoadStream> stream = std::make_unique<LoadStream>();
  MysqlBatchInserter inserter{m.get()};

  explicit MysqlSink(MysqlConn conn) : m(std::move(conn)) {
    mysql_set_local_infile_handler(m.get(), LoadStream::init, LoadStream::read, LoadStream::end,
                                   LoadStream::error_text, stream.get());
  }

  // Loads the whole COPY stream of `src`; false (nothing read) when the server takes no local files.
  bool load_table(const TablePlan& p, PGconn* src, CopyRun& run) {
    LoadStream& s = *stream;
    s = LoadStream{};
    s.src = src;
    s.plan = &p;
    s.run = &run;
    const int rc = mysql_real_query(m.get(), p.load_sql.data(), p.load_sql.size());
    s.src = nullptr;  // a later request for a local file gets an empty one
    if (rc != 0) {
      const unsigned err = mysql_errno(m.get());
      const std::string text = mysql_error(m.get());
      mysql_rollback(m.get());
      if (s.error) std::rethrow_exception(s.error);
      if (s.rows == 0 && !s.done &&
          (err == ER_NOT_ALLOWED_COMMAND || err == ER_LOAD_INFILE_CAPABILITY_DISABLED || err == 2068))
        return false;
      throw std::runtime_error(text);
    }
    if (s.error) {
      // The stream ended early (a stop, a source error): whatever the server took is undone.
      mysql_rollback(m.get());
      std::rethrow_exception(s.error);
    }
    const auto affected = mysql_affected_rows(m.get());
    if (mysql_warning_count(m.get()) > 0 || affected != static_cast<my_ulonglong>(s.rows)) {
      std::string warnings;
      for (const auto& w : mysql_rows(m.get(), "SHOW WARNINGS LIMIT 3"))
        warnings += (warnings.empty() ? "" : "; ") + w[2].value_or("");
      mysql_rollback(m.get());
      throw std::runtime_error(ctext("Table {table}: MySQL did not take the values unchanged ({warnings}).",
                                     {{"table", p.key}, {"warnings", warnings}}));
    }
    if (mysql_commit(m.get()) != 0) throw std::runtime_error(mysql_error(m.get()));
    return true;
  }

  void insert_batch(const TablePlan& p, FieldBatch& b) { inserter.insert_batch(p.insert, b); }
};

// One table on a worker's own connections: drop and create, stream the rows, count and verify.
void copy_table(const TablePlan& p, PGconn* src, MysqlSink& sink, CopyRun& run) {
  run.check_continue();
  run.table_started(p.key, p.idx);
  if (p.cols.empty()) return;
  mysql_exec(sink.m.get(), "DROP TABLE IF EXISTS " + _mysql_q(p.name));
  mysql_exec(sink.m.get(), p.create_sql);
  pg_start_copy(src, p.copy_sql, false);
  const bool loaded = sink.use_load && !p.load_sql.empty() && (sink.use_load = sink.load_table(p, src, run));
  if (!loaded) {
    FieldBatch batch;
    for (;;) {
      const bool more = next_copy_row(src, p.reads, batch);
      if (batch.rows > 0 && (!more || batch.full())) {
        run.check_continue();
        sink.insert_batch(p, batch);
        batch.clear();
      }
      if (!more) break;
    }
  }
  pg_finish_copy(src);
  const long long src_count = _count_pg_rows(src, p.source);
  const long long tgt_count = _count_mysql_rows(sink.m.get(), p.name);
  _verify_counts(p.key, src_count, tgt_count);
  run.table_done(p.key, src_count, tgt_count);
}

// A snapshot id as pg_export_snapshot gives it (hex digits and dashes), never anything else.
std::string snapshot_literal(const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos)
    throw std::runtime_error("unexpected snapshot id");
  return "'" + id + "'";
}

}  // namespace

std::string pg_table_name_in_mysql(const std::string& schema, const std::string& table) {
  return util::lower_ascii(schema) == "public" ? table : schema + "_" + table;
}

RowCounts migrate_postgres_to_mysql(const Credentials& pg_creds, const std::string& source_database,
                                    const Credentials& mysql_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  validate_mysql_db_name(target_database);
  PgConn src = _pg_connect(pg_creds, source_database);
  // One snapshot for the table list, every row and every source count.
  pg_exec(src.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  const auto tables = _list_pg_tables(src.get(), source_database);
  if (tables.empty()) throw std::runtime_error(ctext("The source PostgreSQL database holds no user tables."));
  const std::vector<TablePlan> plans = plan_tables(src.get(), tables);
  refuse_unfit_decimals(src.get(), plans);

  std::vector<std::string> replaced;
  for (const auto& p : plans) replaced.push_back(p.name);
  refuse_mysql_foreign_references(_mysql_connect(mysql_creds, target_database).get(), target_database,
                                  replaced);

  // Tables are copied in parallel, each worker reading inside the same exported snapshot.
  const std::string snapshot =
      snapshot_literal(pg_rows(src.get(), "SELECT pg_catalog.pg_export_snapshot()")[0][0].value_or(""));
  CopyRun run(LABEL, plans.size(), progress_callback, cancel_check);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(PARALLEL_TABLES, plans.size());
  for (std::size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      try {
        PgConn pc = _pg_connect(pg_creds, source_database);
        pg_exec(pc.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        pg_exec(pc.get(), "SET TRANSACTION SNAPSHOT " + snapshot);
        MysqlSink sink(_mysql_connect(mysql_creds, target_database, true));
        for (std::size_t i = next++; i < plans.size() && !run.failed(); i = next++)
          copy_table(plans[i], pc.get(), sink, run);
      } catch (const StopRequested&) {
      } catch (...) {
        run.fail(std::current_exception());
      }
    });
  }
  for (auto& w : workers) w.join();
  run.rethrow_if_failed();
  auto counts = run.results();
  for (const auto& p : plans)
    if (p.cols.empty()) counts[p.key] = TableRowCount{0, 0, true};
  return counts;
}

}  // namespace brenmoor::db_engines::cross_engine
