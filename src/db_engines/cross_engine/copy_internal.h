#pragma once
// Building blocks the engine-pair copies share: connections, catalogues, counts, quoting, the row
// batches that travel between a reader and a writer, and the run's shared stop/progress state.
#include <libpq-fe.h>
#include <mysql.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/cross_engine/migrate.h"
#include "db_engines/mariadb/mysql_query.h"

namespace brenmoor::db_engines::cross_engine {

//! Rows per fetch, per insert batch and per target commit.
inline constexpr int _CHUNK_SIZE = 2000;
//! Tables copied at the same time (each with its own pair of connections, or its own writer).
inline constexpr int PARALLEL_TABLES = 4;
//! A batch is cut earlier when its values reach this size (large blobs).
inline constexpr std::size_t MAX_BATCH_BYTES = 16u << 20;
//! PostgreSQL keeps identifiers up to this many bytes and silently cuts longer ones.
inline constexpr std::size_t PG_MAX_IDENTIFIER_BYTES = 63;
//! MySQL identifiers hold up to this many characters.
inline constexpr std::size_t MYSQL_MAX_IDENTIFIER_CHARS = 64;

//! A catalogue number: absent for NULL or empty text.
inline std::optional<long long> opt_num(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::stoll(*v);
}

// ---- PostgreSQL -------------------------------------------------------------------------------

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

//! A connection to `database` on the server of `creds` (port 0: 5432, no user: "postgres"), 30 s to
//! connect, keep-alives, no statement limit, pinned to pg_catalog's names (pg_own_questions.h).
//! Throws std::runtime_error with libpq's message.
PgConn _pg_connect(const Credentials& creds, const std::string& database);
//! Runs a statement that returns no rows; throws std::runtime_error with the server's message.
void pg_exec(PGconn* c, const std::string& sql);
//! Runs a statement with text parameters; returns every row, NULL as nullopt.
std::vector<std::vector<std::optional<std::string>>> pg_rows(PGconn* c, const std::string& sql,
                                                             const std::vector<std::string>& params = {});
//! Starts a COPY ... TO STDOUT (rows then come through PQgetCopyData) or FROM STDIN (rows go
//! through PQputCopyData); throws when the server did not enter that COPY state.
void pg_start_copy(PGconn* c, const std::string& sql, bool from_stdin);
//! After the last row (and PQputCopyEnd for FROM STDIN): the COPY's own result, thrown when it failed.
void pg_finish_copy(PGconn* c);
//! "name" with inner double quotes doubled.
std::string pg_q(std::string_view name);

//! What every engine's catalogue says of a column.
struct CatalogColumn {
  std::string name;
  std::string data_type;
  std::optional<long long> max_len;
  std::optional<long long> precision;
  std::optional<long long> scale;
  bool nullable = true;
  bool is_identity = false;
};

//! The first six values of a catalogue row (name, data type, length, precision, scale, and
//! nullability: "YES" in any case, or nothing, for nullable) into `col`.
void read_catalog_column(const std::vector<std::optional<std::string>>& row, CatalogColumn& col);

//! PostgreSQL column record.
struct PgColumn : CatalogColumn {
  std::string udt_name;
};

//! One table to copy. `only` is set for plain tables, so rows of inheriting children are not read
//! twice; a partitioned table is read whole through its parent and its partitions are not listed.
struct PgTable {
  std::string schema;
  std::string table;
  bool only = true;
  std::string from_clause() const;  // [ONLY] "schema"."table"
};

//! User tables ordered by schema, then name: plain tables that are not partitions, and
//! partitioned parents.
std::vector<PgTable> _list_pg_tables(PGconn* c, const std::string& database);
std::vector<PgColumn> _pg_table_columns(PGconn* c, const std::string& schema, const std::string& table);
//! Exact count of a listed table (ONLY for plain tables, as it is read).
long long _count_pg_rows(PGconn* c, const PgTable& t);
//! Exact count of public."table" on a PostgreSQL target (its own rows, ONLY).
long long count_pg_target_rows(PGconn* c, const std::string& table);
//! Exact count of "schema"."table" on a PostgreSQL target (its own rows, ONLY).
long long count_pg_target_rows(PGconn* c, const std::string& schema, const std::string& table);
//! One batch of COPY text rows into a target table, in a transaction of its own.
void pg_copy_batch(PGconn* c, const std::string& copy_sql, const std::string& copy_text);
//! A writer's own target connection for pg_copy_batch: each batch is its own transaction and the
//! copy is verified at the end, so it does not wait for the WAL flush of every commit.
PgConn pg_batch_writer_connection(const Credentials& creds, const std::string& database);
//! Refuses (std::runtime_error) when a target table the copy replaces ("schema"."table" texts) has
//! dependents the copy did not make: every DROP is tried without CASCADE and rolled back.
void refuse_pg_foreign_dependents(PGconn* c, const std::vector<std::string>& qualified_tables);

//! One PostgreSQL table a copy writes: where it goes and the statements that make and load it.
struct PgTargetTable {
  std::string schema;
  std::string table;
  std::string qualified;   // the schema-qualified name the statements use
  std::string create_sql;  // CREATE TABLE
  std::string copy_sql;    // COPY ... FROM STDIN
  bool create_schema = false;  // CREATE SCHEMA IF NOT EXISTS first (needs the right to create schemas)
};
//! Drops and creates the target table in one transaction, its schema first where asked.
void replace_pg_table(PGconn* c, const PgTargetTable& t);

//! A PostgreSQL target connection of a pipeline: one COPY and one commit a batch. `Plan` has a
//! PgTargetTable `target`.
struct PgCopySink {
  PgConn c;
  template <class Plan>
  void write(const Plan& p, const std::string& copy_text) {
    pg_copy_batch(c.get(), p.target.copy_sql, copy_text);
  }
  template <class Plan>
  long long count_target(const Plan& p) {
    return count_pg_target_rows(c.get(), p.target.schema, p.target.table);
  }
};

//! COPY text rows of one table, handed on in batches of _CHUNK_SIZE rows or MAX_BATCH_BYTES.
struct CopyTextBatch {
  std::string text;
  std::size_t rows = 0;
  //! Ends the row being written into `text`; true when the batch is full and is to be taken.
  bool end_row() {
    text += '\n';
    return ++rows >= static_cast<std::size_t>(_CHUNK_SIZE) || text.size() >= MAX_BATCH_BYTES;
  }
  std::string take() {
    rows = 0;
    return std::exchange(text, {});
  }
};

// ---- MySQL ------------------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlConn = std::unique_ptr<MYSQL, MysqlDeleter>;

//! A connection with utf8mb4, 30 s to connect, autocommit off, UTC session time zone, strict SQL
//! mode (values that do not fit are refused, never cut) and NO_AUTO_VALUE_ON_ZERO. `local_batches`
//! lets LOAD DATA LOCAL read batches the caller serves from memory (a handler it installs).
MysqlConn _mysql_connect(const Credentials& creds, const std::optional<std::string>& database = std::nullopt,
                         bool local_batches = false);
struct MysqlStmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlStmt = std::unique_ptr<MYSQL_STMT, MysqlStmtDeleter>;

using db_engines::mysql_exec;
//! Runs a prepared statement with text parameters; returns every row as text, NULL as nullopt.
std::vector<std::vector<std::optional<std::string>>> mysql_rows(MYSQL* m, const std::string& sql,
                                                                const std::vector<std::string>& params = {});
//! `name` with inner backticks doubled.
std::string _mysql_q(std::string_view ident);

struct MysqlColumn : CatalogColumn {
  std::string column_type;                    // COLUMN_TYPE: carries unsigned and bit widths
  std::optional<std::string> column_default;  // COLUMN_DEFAULT as the catalogue writes it
};

//! The tables of `database` that hold rows, by name: base tables and system-versioned ones (read
//! as their current rows). Sequences are listed by _list_mysql_sequences.
std::vector<std::string> _list_mysql_tables(MYSQL* m, const std::string& database);

//! A MariaDB sequence: its bounds and `next`, the first value it has not handed out (values the
//! server holds in its cache count as handed out, as mysqldump writes them).
struct MysqlSequence {
  std::string name;
  long long next = 1, minimum = 1, maximum = 0, start = 1, increment = 1;
  bool cycle = false;
};
//! The sequences of `database`, by name, each read on `m` (inside its snapshot).
std::vector<MysqlSequence> _list_mysql_sequences(MYSQL* m, const std::string& database);
//! The sequence of `database` a column's default draws from (`nextval(`db`.`s`)` as the catalogue
//! writes it, the database's own name or none); nullopt for any other default.
std::optional<std::string> mysql_default_sequence(const std::optional<std::string>& column_default,
                                                  const std::string& database);
//! The next value `table`'s AUTO_INCREMENT counter gives; nullopt when the table has none.
std::optional<long long> mysql_auto_increment_next(MYSQL* m, const std::string& database, const std::string& table);
//! Whether a PostgreSQL column of `pg_type` (a type map's result) can be an identity column.
bool pg_identity_type(std::string_view pg_type);

//! The MySQL source of a copy: one connection inside one consistent read-only snapshot (the table
//! list, every row and every source count), with its tables and sequences. Refuses an invalid name
//! and a database with neither.
struct MysqlSource {
  MysqlConn conn;
  std::vector<std::string> tables;
  std::vector<MysqlSequence> sequences;
};
MysqlSource open_mysql_source(const Credentials& creds, const std::string& database);
std::vector<MysqlColumn> _mysql_table_columns(MYSQL* m, const std::string& database,
                                              const std::string& table);
//! The select-list item that reads `c` exactly: a FLOAT as its double value, anything else as it is.
std::string _mysql_select_column(const MysqlColumn& c);
long long _count_mysql_rows(MYSQL* m, const std::string& table);
//! Runs `select_sql` with mysql_use_result (rows come as the server reads them, never the whole
//! result) and hands every row to `on_row(values, lengths, count)`, then calls `on_end()`. When the
//! statement, a fetch or a callback fails, the statement is cancelled (an unfinished streamed
//! result would otherwise be read to its end when it is freed) and the error passes on.
void stream_mysql_rows(MYSQL* m, const std::string& select_sql,
                       const std::function<void(MYSQL_ROW, const unsigned long*, unsigned)>& on_row,
                       const std::function<void()>& on_end);

//! The MySQL name of a PostgreSQL table: its own in schema public (any case), else "schema_table".
std::string pg_table_name_in_mysql(const std::string& schema, const std::string& table);
//! Refuses (std::runtime_error) MySQL target names that coincide (case aside), are longer than
//! MySQL keeps, or that MySQL does not allow (a blank at the end, characters beyond the Basic
//! Multilingual Plane). `names` are (source key, target name).
void refuse_unfit_mysql_names(const std::vector<std::pair<std::string, std::string>>& names,
                              std::string_view what);

//! The CREATE TABLE of a MySQL target table and its AUTO_INCREMENT column (empty for none).
struct MysqlCreateTable {
  std::string sql;
  std::string auto_column;
};
//! `types` come from a type map and are fitted to MySQL's row size here. The first NOT NULL column
//! whose type carries " AUTO_INCREMENT" becomes the primary key; the others lose it (a nullable one
//! would have its NULLs replaced by new numbers).
MysqlCreateTable mysql_create_table(const std::string& table, const std::vector<std::string>& names,
                                    const std::vector<bool>& nullable, std::vector<std::string> types);
//! Refuses (std::runtime_error) when foreign keys of `database` reference one of `tables` (the
//! tables the copy replaces): MySQL would refuse the drop half-way.
void refuse_mysql_foreign_references(MYSQL* m, const std::string& database,
                                     const std::vector<std::string>& tables);

//! What a copy's table plan starts with: its number in the run (from 1), its source table, its key
//! (the source's name for it in progress, counts and refusals) and its columns.
template <class Source, class Column>
struct TablePlanHead {
  std::size_t idx = 0;
  Source source;
  std::string key;
  std::vector<Column> cols;
  //! The head of the `index`th table of the run (from 0).
  void start(std::size_t index, Source from, std::string source_key, std::vector<Column> columns) {
    idx = index + 1;
    source = std::move(from);
    key = std::move(source_key);
    cols = std::move(columns);
  }
};

//! Rows of one batch: values back to back in `data`, `ncols` FieldRefs a row.
struct FieldRef {
  std::size_t off = 0;
  std::size_t len = 0;
  bool null = false;
};

struct FieldBatch {
  std::string data;
  std::vector<FieldRef> fields;
  std::size_t rows = 0;
  void clear() {
    data.clear();
    fields.clear();
    rows = 0;
  }
  //! _CHUNK_SIZE rows or MAX_BATCH_BYTES of values: time to hand the batch on.
  bool full() const { return rows >= static_cast<std::size_t>(_CHUNK_SIZE) || data.size() >= MAX_BATCH_BYTES; }
};

//! The INSERT of one MySQL table as multi-row prepared statements.
struct MysqlInsertShape {
  std::string head;              // INSERT INTO `t` (`a`, `b`) VALUES
  std::string row_placeholders;  // (?, ?)
  std::vector<bool> binary;      // values bound as bytes
  std::size_t rows_per_stmt = 1;
};
//! The shape for `table` and its columns (names unquoted, in order).
MysqlInsertShape mysql_insert_shape(const std::string& table, const std::vector<std::string>& columns,
                                    std::vector<bool> binary);

//! Writes batches on one MySQL connection: multi-row prepared INSERTs within half the server's
//! packet limit, one commit per batch. Not for two threads.
class MysqlBatchInserter {
 public:
  explicit MysqlBatchInserter(MYSQL* m);
  //! Inserts every row of `b`, then commits. Throws std::runtime_error with MySQL's message.
  void insert_batch(const MysqlInsertShape& shape, const FieldBatch& b);

 private:
  MYSQL_STMT* statement(const MysqlInsertShape& shape, std::size_t rows);
  void execute(const MysqlInsertShape& shape, const FieldBatch& b, std::size_t first_row, std::size_t rows);
  MYSQL* m_;
  std::size_t packet_budget_ = 8u << 20;
  std::map<std::pair<const MysqlInsertShape*, std::size_t>, MysqlStmt> stmts_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lens_;
};

// ---- Verification and shared run state ---------------------------------------------------------

//! Throws std::runtime_error when the counts differ (no tolerance: a lost row fails the table).
void _verify_counts(const std::string& table_key, long long src_count, long long tgt_count);
//! 1234567 -> "1,234,567".
std::string thousands(long long n);
//! "CANCELLED": the text a stop ends a copy with.
inline constexpr const char* CANCELLED = "CANCELLED";

//! Stop flag, first error, results and the caller's progress/cancel functions, shared by the
//! threads of one copy. The caller's functions are called under one lock.
class CopyRun {
 public:
  CopyRun(std::string label, std::size_t total_tables, const CrossProgressFn& progress,
          const CancelFn& cancel);
  //! Throws util::Stopped(CANCELLED) when a stop was asked, or ends quietly-by-throw when another thread failed.
  void check_continue();
  bool failed() const { return failed_.load(); }
  //! Keeps the first error and tells every thread to stop.
  void fail(std::exception_ptr e);
  //! Rethrows the first error, if any.
  void rethrow_if_failed();
  void table_started(const std::string& table_key, std::size_t idx);
  void table_done(const std::string& table_key, long long src, long long tgt);
  RowCounts results() const;

 private:
  std::string label_;
  std::size_t total_;
  CrossProgressFn progress_;
  CancelFn cancel_;
  mutable std::mutex mu_;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  std::size_t done_ = 0;
  RowCounts counts_;
};

//! Thrown inside a thread that stops because another one failed; never leaves the copy.
struct StopRequested {};

//! A bounded queue between one reader and one writer. close() marks the end; abort() wakes both
//! sides for good.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  //! False when aborted.
  bool push(T item) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return aborted_ || items_.size() < capacity_; });
    if (aborted_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  //! nullopt at the end or when aborted.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return aborted_ || closed_ || !items_.empty(); });
    if (aborted_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void abort() {
    std::lock_guard lk(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

//! Refuses (std::runtime_error) target names that would coincide, and names longer than the
//! target keeps. `names` are (source key, target name); `case_insensitive` compares as MySQL may.
void refuse_name_collisions(const std::vector<std::pair<std::string, std::string>>& names,
                            bool case_insensitive, std::size_t max_len, bool len_in_bytes,
                            std::string_view what);

}  // namespace brenmoor::db_engines::cross_engine
