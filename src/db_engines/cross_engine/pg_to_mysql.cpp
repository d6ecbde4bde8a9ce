// PostgreSQL -> MySQL: one COPY reader inside one repeatable-read snapshot, batched multi-row
// prepared INSERTs on several MySQL connections in parallel.
#include <errmsg.h>
#include <mysqld_error.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/pipeline.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/cross_engine/values.h"
#include "db_engines/mysql.h"
#include "db_engines/pg_connect_util.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

inline constexpr const char* LABEL = "PostgreSQL → MySQL: ";
// Placeholders one MySQL statement may carry.
inline constexpr std::size_t MYSQL_MAX_PLACEHOLDERS = 65535;

struct TablePlan {
  std::size_t idx = 0;
  PgTable source;
  std::string name;  // MySQL table
  std::string key;   // schema.table
  std::vector<PgColumn> cols;
  std::vector<PgColumnRead> reads;
  std::vector<bool> binary;  // values bound as bytes
  std::string create_sql;
  std::string copy_sql;
  std::string insert_head;  // INSERT INTO `t` (`a`, `b`) VALUES
  std::string row_placeholders;
  std::size_t rows_per_stmt = 1;
  std::string load_sql;  // empty: the table goes by INSERTs
};

std::string mysql_table_name(const std::string& schema, const std::string& table) {
  return util::lower_ascii(schema) == "public" ? table : schema + "_" + table;
}

std::vector<TablePlan> plan_tables(PGconn* src, const std::vector<PgTable>& tables) {
  std::vector<TablePlan> plans;
  std::vector<std::pair<std::string, std::string>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TablePlan p;
    p.idx = i + 1;
    p.source = tables[i];
    p.name = mysql_table_name(tables[i].schema, tables[i].table);
    p.key = tables[i].schema + "." + tables[i].table;
    p.cols = _pg_table_columns(src, tables[i].schema, tables[i].table);
    names.emplace_back(p.key, p.name);
    if (p.cols.empty()) {
      plans.push_back(std::move(p));
      continue;
    }
    std::vector<std::string> types;
    std::vector<std::pair<std::string, std::string>> col_names;
    for (const auto& c : p.cols) {
      types.push_back(_pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.is_identity, c.udt_name));
      col_names.emplace_back(p.key + "." + c.name, c.name);
    }
    refuse_name_collisions(col_names, true, MYSQL_MAX_IDENTIFIER_CHARS, false, "kolumny");
    fit_mysql_row_size(types);
    // The first NOT NULL identity column becomes the AUTO_INCREMENT primary key; a nullable one
    // would have its NULLs replaced by new numbers.
    std::string pk_auto, defs, cols, select;
    static const std::string suffix = " AUTO_INCREMENT";
    for (std::size_t k = 0; k < p.cols.size(); ++k) {
      const auto& c = p.cols[k];
      std::string type = types[k];
      const auto at = type.find(suffix);
      if (at != std::string::npos) {
        if (pk_auto.empty() && !c.nullable)
          pk_auto = c.name;
        else
          type.erase(at, suffix.size());
      }
      const std::string sep = k == 0 ? "" : ", ";
      defs += std::string(k == 0 ? "" : ",\n") + "  " + _mysql_q(c.name) + " " + type + (c.nullable ? " NULL" : " NOT NULL");
      cols += sep + _mysql_q(c.name);
      p.reads.push_back(_normalize_for_mysql(c));
      select += sep + p.reads.back().select_expr;
      p.binary.push_back(p.reads.back().kind == PgOut::bytea);
    }
    const std::string key_clause = pk_auto.empty() ? "" : ",\n  PRIMARY KEY (" + _mysql_q(pk_auto) + ")";
    p.create_sql = "CREATE TABLE " + _mysql_q(p.name) + " (\n" + defs + key_clause +
                   "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    p.copy_sql = "COPY (SELECT " + select + " FROM " + p.source.from_clause() + ") TO STDOUT";
    p.insert_head = "INSERT INTO " + _mysql_q(p.name) + " (" + cols + ") VALUES ";
    // Bytes travel hex-encoded through LOAD DATA, so no character set conversion can touch them.
    std::string load_cols, load_set;
    for (std::size_t k = 0; k < p.cols.size(); ++k) {
      const std::string var = "@v" + std::to_string(k);
      load_cols += std::string(k == 0 ? "" : ", ") + (p.binary[k] ? var : _mysql_q(p.cols[k].name));
      if (p.binary[k]) load_set += std::string(load_set.empty() ? " SET " : ", ") + _mysql_q(p.cols[k].name) + " = UNHEX(" + var + ")";
    }
    // MariaDB gives a copied 0 a new number despite NO_AUTO_VALUE_ON_ZERO when LOAD DATA has a SET
    // clause: such tables go by INSERTs.
    if (pk_auto.empty() || load_set.empty())
      p.load_sql = "LOAD DATA LOCAL INFILE 'batch' INTO TABLE " + _mysql_q(p.name) +
                   " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (" +
                   load_cols + ")" + load_set;
    p.row_placeholders = "(";
    for (std::size_t k = 0; k < p.cols.size(); ++k) p.row_placeholders += k == 0 ? "?" : ", ?";
    p.row_placeholders += ")";
    p.rows_per_stmt = std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(_CHUNK_SIZE), MYSQL_MAX_PLACEHOLDERS / p.cols.size()));
    plans.push_back(std::move(p));
  }
  refuse_name_collisions(names, true, MYSQL_MAX_IDENTIFIER_CHARS, false, "tabeli");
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
      const auto rows = pg_rows(src, "SELECT COALESCE(max(scale(" + q + ")), 0), COALESCE(max(length(trunc(abs(" + q +
                                         "))::text)), 0), bool_or(" + q + " = 'NaN') FROM " + p.source.from_clause());
      const long long scale = std::stoll(rows[0][0].value_or("0")), digits = std::stoll(rows[0][1].value_or("0"));
      if (rows[0][2].value_or("f") == "t" || scale > ts || digits > tp - ts)
        throw std::runtime_error("Kolumna " + p.key + "." + c.name + ": liczby (do " + std::to_string(digits) +
                                 " cyfr przed i " + std::to_string(scale) + " po przecinku) nie mieszczą się w " + type +
                                 " MySQL; migracja niczego nie zapisała.");
    }
  }
}

// Tables the copy replaces must not be referenced by foreign keys of the target: MySQL would refuse
// the drop half-way, and nothing of the source relies on them.
void refuse_foreign_references(MYSQL* tgt, const std::string& database, const std::vector<TablePlan>& plans) {
  const auto rows = mysql_rows(tgt,
                               "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME "
                               "FROM information_schema.KEY_COLUMN_USAGE "
                               "WHERE REFERENCED_TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL",
                               {database});
  std::string found;
  for (const auto& r : rows) {
    const std::string referenced = util::lower_ascii(r[2].value_or(""));
    for (const auto& p : plans) {
      if (util::lower_ascii(p.name) != referenced) continue;
      found += (found.empty() ? "" : ", ") + r[1].value_or("") + " (" + r[0].value_or("") + " → " +
               r[2].value_or("") + ")";
      break;
    }
  }
  if (!found.empty())
    throw std::runtime_error(
        "Baza docelowa zawiera klucze obce, których migracja nie utworzyła, a które wskazują zastępowane tabele: " +
        found + "; migracja niczego nie zapisała.");
}

struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlStmt = std::unique_ptr<MYSQL_STMT, StmtDeleter>;

// The batch a LOAD DATA LOCAL statement reads. The handler serves only this buffer, whatever
// file name the server asks for: no file of the panel host is ever read.
struct LoadSource {
  std::string text;
  std::size_t pos = 0;
  static int init(void** ptr, const char*, void* user) {
    static_cast<LoadSource*>(user)->pos = 0;
    *ptr = user;
    return 0;
  }
  static int read(void* ptr, char* buf, unsigned int len) {
    auto* s = static_cast<LoadSource*>(ptr);
    const std::size_t n = std::min<std::size_t>(len, s->text.size() - s->pos);
    std::memcpy(buf, s->text.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  }
  static void end(void*) {}
  static int error(void*, char* msg, unsigned int len) {
    std::snprintf(msg, len, "batch source failed");
    return CR_UNKNOWN_ERROR;
  }
};

// LOAD DATA text of a batch: tab-separated, \N for NULL, backslash escapes, bytes as hex.
void load_text(const TablePlan& p, const FieldBatch& b, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.clear();
  out.reserve(b.data.size() + b.fields.size() * 2);
  const std::size_t ncols = p.cols.size();
  for (std::size_t i = 0; i < b.fields.size(); ++i) {
    const FieldRef& f = b.fields[i];
    const std::size_t col = i % ncols;
    if (f.null) {
      out += "\\N";
    } else if (p.binary[col]) {
      for (std::size_t k = 0; k < f.len; ++k) {
        const auto byte = static_cast<unsigned char>(b.data[f.off + k]);
        out += hex[byte >> 4];
        out += hex[byte & 15];
      }
    } else {
      for (std::size_t k = 0; k < f.len; ++k) {
        const char ch = b.data[f.off + k];
        switch (ch) {
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\0': out += "\\0"; break;
          default: out += ch; break;
        }
      }
    }
    out += col + 1 == ncols ? '\n' : '\t';
  }
}

// A MySQL target connection: a batch goes as one LOAD DATA LOCAL statement from memory (or, where
// the server refuses local files, as few multi-row prepared INSERTs as the placeholder and packet
// limits allow), then one commit. LOAD DATA LOCAL turns bad values into warnings, so any warning
// rolls the batch back and fails the copy: nothing cut or changed is ever committed.
struct MysqlSink {
  MysqlConn m;
  std::size_t packet_budget = 8u << 20;
  bool use_load = true;
  std::unique_ptr<LoadSource> load = std::make_unique<LoadSource>();
  std::map<std::pair<const TablePlan*, std::size_t>, MysqlStmt> stmts;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lens;

  explicit MysqlSink(MysqlConn conn) : m(std::move(conn)) {
    const auto rows = mysql_rows(m.get(), "SELECT @@max_allowed_packet");
    if (!rows.empty() && rows[0][0]) packet_budget = std::max<std::size_t>(1u << 20, std::stoull(*rows[0][0]) / 2);
    mysql_set_local_infile_handler(m.get(), LoadSource::init, LoadSource::read, LoadSource::end, LoadSource::error,
                                   load.get());
  }

  // False when the server does not take local files (the caller falls back to INSERTs).
  bool load_batch(const TablePlan& p, const FieldBatch& b) {
    load_text(p, b, load->text);
    if (mysql_real_query(m.get(), p.load_sql.data(), p.load_sql.size()) != 0) {
      const unsigned err = mysql_errno(m.get());
      if (err == ER_NOT_ALLOWED_COMMAND || err == ER_LOAD_INFILE_CAPABILITY_DISABLED || err == 2068) return false;
      throw std::runtime_error(mysql_error(m.get()));
    }
    const auto affected = mysql_affected_rows(m.get());
    if (mysql_warning_count(m.get()) > 0 || affected != b.rows) {
      std::string warnings;
      for (const auto& w : mysql_rows(m.get(), "SHOW WARNINGS LIMIT 3"))
        warnings += (warnings.empty() ? "" : "; ") + w[2].value_or("");
      mysql_rollback(m.get());
      throw std::runtime_error("Tabela " + p.key + ": MySQL nie przyjął wartości bez zmian (" + warnings + ").");
    }
    return true;
  }

  MYSQL_STMT* statement(const TablePlan& p, std::size_t rows) {
    auto& st = stmts[{&p, rows}];
    if (!st) {
      std::string sql = p.insert_head;
      sql.reserve(sql.size() + rows * (p.row_placeholders.size() + 2));
      for (std::size_t r = 0; r < rows; ++r) (sql += r == 0 ? "" : ", ") += p.row_placeholders;
      st.reset(mysql_stmt_init(m.get()));
      if (!st) throw std::runtime_error(mysql_error(m.get()));
      if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
        const std::string err = mysql_stmt_error(st.get());
        st.reset();
        throw std::runtime_error(err);
      }
    }
    return st.get();
  }

  void execute(const TablePlan& p, FieldBatch& b, std::size_t first_row, std::size_t rows) {
    const std::size_t ncols = p.cols.size();
    MYSQL_STMT* st = statement(p, rows);
    binds.assign(rows * ncols, MYSQL_BIND{});
    lens.assign(rows * ncols, 0);
    for (std::size_t i = 0; i < rows * ncols; ++i) {
      const FieldRef& f = b.fields[first_row * ncols + i];
      MYSQL_BIND& bind = binds[i];
      if (f.null) {
        bind.buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      bind.buffer_type = p.binary[i % ncols] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      bind.buffer = b.data.data() + f.off;
      bind.buffer_length = f.len;
      lens[i] = f.len;
      bind.length = &lens[i];
    }
    if (mysql_stmt_bind_param(st, binds.data()) != 0 || mysql_stmt_execute(st) != 0)
      throw std::runtime_error(mysql_stmt_error(st));
  }

  void write(const TablePlan& p, FieldBatch& b) {
    const bool loaded = use_load && !p.load_sql.empty() && (use_load = load_batch(p, b));
    if (!loaded) insert_batch(p, b);
    if (mysql_commit(m.get()) != 0) throw std::runtime_error(mysql_error(m.get()));
  }

  void insert_batch(const TablePlan& p, FieldBatch& b) {
    const std::size_t ncols = p.cols.size();
    std::size_t row = 0;
    while (row < b.rows) {
      std::size_t n = 0, bytes = 0;
      while (row + n < b.rows && n < p.rows_per_stmt) {
        std::size_t row_bytes = 0;
        for (std::size_t k = 0; k < ncols; ++k) row_bytes += b.fields[(row + n) * ncols + k].len;
        if (n > 0 && bytes + row_bytes > packet_budget) break;
        bytes += row_bytes;
        ++n;
      }
      execute(p, b, row, n);
      row += n;
    }
  }

  long long count_target(const TablePlan& p) { return _count_mysql_rows(m.get(), p.name); }
};

using Pipe = Pipeline<TablePlan, FieldBatch>;

struct CopyDataDeleter {
  void operator()(char* p) const { PQfreemem(p); }
};

// Streams one table with COPY ... TO STDOUT (rows come one by one) into batches for the writers.
void read_table(PGconn* src, const TablePlan& p, Pipe& pipe, MysqlSink& own) {
  pg_exec_copy_out(src, p.copy_sql);
  auto table = pipe.begin_table(p);
  FieldBatch batch;
  for (;;) {
    char* raw = nullptr;
    const int len = PQgetCopyData(src, &raw, 0);
    if (len == -1) break;
    if (len < 0) throw std::runtime_error(_decode_maybe_bytes(PQerrorMessage(src)));
    std::unique_ptr<char, CopyDataDeleter> line(raw);
    append_copy_row(std::string_view(raw, static_cast<std::size_t>(len)), p.reads, batch);
    if (batch.rows >= static_cast<std::size_t>(_CHUNK_SIZE) || batch.data.size() >= MAX_BATCH_BYTES) {
      pipe.push(table, std::move(batch));
      batch = FieldBatch{};
    }
  }
  pg_finish_copy_out(src);
  if (batch.rows > 0) pipe.push(table, std::move(batch));
  pipe.end_table(own, *table, _count_pg_rows(src, p.source));
}

}  // namespace

RowCounts migrate_postgres_to_mysql(const Credentials& pg_creds, const std::string& source_database,
                                    const Credentials& mysql_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  validate_mysql_db_name(target_database);
  PgConn src = _pg_connect(pg_creds, source_database);
  // One snapshot for the table list, every row and every source count.
  pg_exec(src.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  const auto tables = _list_pg_tables(src.get(), source_database);
  if (tables.empty()) throw std::runtime_error("Źródłowa baza PostgreSQL nie zawiera tabel użytkownika.");
  const std::vector<TablePlan> plans = plan_tables(src.get(), tables);
  refuse_unfit_decimals(src.get(), plans);

  MysqlSink own(_mysql_connect(mysql_creds, target_database));
  refuse_foreign_references(own.m.get(), target_database, plans);

  CopyRun run(LABEL, plans.size(), progress_callback, cancel_check);
  Pipe pipe(run);
  pipe.start_writers([&] { return MysqlSink(_mysql_connect(mysql_creds, target_database, true)); });
  try {
    for (const auto& p : plans) {
      run.check_continue();
      run.table_started(p.key, p.idx);
      if (p.cols.empty()) continue;
      mysql_exec(own.m.get(), "DROP TABLE IF EXISTS " + _mysql_q(p.name));
      mysql_exec(own.m.get(), p.create_sql);
      if (mysql_commit(own.m.get()) != 0) throw std::runtime_error(mysql_error(own.m.get()));
      read_table(src.get(), p, pipe, own);
    }
    pipe.close();
  } catch (const StopRequested&) {
    pipe.abort();
  } catch (...) {
    run.fail(std::current_exception());
    pipe.abort();
  }
  pipe.stop_and_join();
  run.rethrow_if_failed();
  return run.results();
}

}  // namespace brenmoor::db_engines::cross_engine
