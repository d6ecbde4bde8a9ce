#pragma once
// The SQL Server side of the cross-engine copies. Every SQL Server connection comes from
// MssqlAdapter::_connect, so tests reach the copies through an adapter over a scripted driver.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/migrate.h"
#include "db_engines/cross_engine/values.h"
#include "db_engines/mssql/mssql.h"

namespace brenmoor::db_engines::cross_engine {

//! Exact row count of [schema].[table] in `database`, on a connection of its own (so it sees only
//! committed rows), closed before it returns. Errors pass through.
long long _count_mssql_rows(const MssqlAdapter& adapter, const std::string& database, const std::string& schema,
                            const std::string& table);


// ---- reading an SQL Server source (MS SQL -> PostgreSQL, MS SQL -> MySQL) ------------------------

//! Seconds each login attempt of the source connection may take.
inline constexpr int MSSQL_SOURCE_LOGIN_TIMEOUT = 15;
//! Seconds the source connection waits on one answer of the server (a large table's first rows).
inline constexpr int MSSQL_SOURCE_QUERY_TIMEOUT = 600;

//! The base-table query: (schema, table) of every base table, by schema then name.
inline constexpr const char* MSSQL_TABLES_SQL =
    "SELECT TABLE_SCHEMA, TABLE_NAME\n"
    "FROM INFORMATION_SCHEMA.TABLES\n"
    "WHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";
//! The column query (schema and table as parameters). The names are bracket-quoted for OBJECT_ID,
//! so a table whose name holds a dot or a blank still has its identity found.
inline constexpr const char* MSSQL_COLUMNS_SQL =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH,\n"
    "c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.IS_NULLABLE,\n"
    "COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsIdentity') AS is_identity\n"
    "FROM INFORMATION_SCHEMA.COLUMNS c\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

struct MssqlTable {
  std::string schema;
  std::string table;
};

//! SQL Server column record: one row of the column query.
//! An SQL Server column; its max_len is -1 for the MAX types.
struct MssqlColumn : CatalogColumn {};

//! The source session: one connection whose every read (catalogue, rows, counts) sees one
//! snapshot. `isolation` is "SNAPSHOT" when the database allows it, else "REPEATABLE READ" (rows
//! read stay locked until the end, and a row added meanwhile shows in the count, failing the table).
//! Closing rolls back; nothing is ever committed on the source.
struct MssqlSource {
  std::unique_ptr<odbc::OdbcConnection> conn;
  std::string isolation;
  MssqlSource() = default;
  MssqlSource(MssqlSource&&) = default;
  MssqlSource& operator=(MssqlSource&&) = default;
  ~MssqlSource();
};
//! Opens the session on `database` with the time-outs above. Errors pass through.
MssqlSource open_mssql_source(const MssqlAdapter& adapter, const std::string& database);

std::vector<MssqlTable> _list_mssql_tables(odbc::OdbcConnection& conn);
//! Columns in table order; none for a table the catalogue does not show.
std::vector<MssqlColumn> _mssql_table_columns(odbc::OdbcConnection& conn, const std::string& schema,
                                              const std::string& table);
//! Exact row count of [schema].[table] on `conn`, inside its transaction.
long long count_mssql_rows_on(odbc::OdbcConnection& conn, const std::string& schema,
                              const std::string& table);

//! PostgreSQL type of an SQL Server column (no identity: the column becomes a plain one). rowversion
//! (catalogued as timestamp) keeps its 8 bytes as BYTEA.
std::string _mssql_column_to_pg_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale);

enum class MsTarget { postgres, mysql };
//! How a column's values are read and turned into the target's text.
enum class MsKind { text, boolean, integer, real4, real8, decimal, uuid, bytes, datetime, fraction7 };

struct MsColumnRead {
  std::string select_expr;  // what the row query reads for the column
  MsKind kind = MsKind::text;
  std::string where;  // "Table k, column c" in the run's language, for refusals
};

//! How `col` is read for `target`: hierarchyid as its ToString() text, geometry and geography as
//! "SRID=n;" + well-known text with Z and M, datetimeoffset as text with its offset (PostgreSQL) or
//! as UTC wall-clock time (MySQL), other types the panel does not know as their nvarchar text.
//! Refuses (std::runtime_error naming table and column) sql_variant, whose values have no single
//! faithful type.
MsColumnRead mssql_column_read(const MssqlColumn& col, const std::string& table_key, MsTarget target);

//! One source value as the target's text (raw bytes for binary columns); nothing for NULL.
//! UUIDs become lower-case text, bits "t"/"f" (PostgreSQL) or "1"/"0" (MySQL), decimals keep every
//! digit (".5" gets its leading zero), reals their shortest exact text, datetimeoffsets travel with
//! their offset or in UTC. A value with a non-zero seventh fraction digit (100 ns) is refused: both
//! targets keep microseconds, and the digit would be rounded away.
std::optional<std::string> _normalize_mssql_value(const odbc::Value& value, const MsColumnRead& col,
                                                  MsTarget target);

//! "SELECT <reads> FROM [schema].[table]": no ORDER BY, rows in the server's order.
std::string mssql_select_sql(const MssqlTable& table, const std::vector<MsColumnRead>& reads);
//! Runs `select_sql` on `conn` and hands every row to `on_row` as it arrives (one row held at a
//! time). When `on_row` or a fetch throws, the statement is cancelled and the error passes on.
void stream_mssql_rows(odbc::OdbcConnection& conn, const std::string& select_sql,
                       const std::function<void(const odbc::Row&)>& on_row);
//! stream_mssql_rows with each row's values prepared by `reads` for `target` (_normalize_mssql_value),
//! handed to `on_row` in column order. Refuses a row with another number of columns, naming `table_key`.
void stream_mssql_values(odbc::OdbcConnection& conn, const std::string& select_sql, const std::string& table_key,
                         const std::vector<MsColumnRead>& reads, MsTarget target,
                         const std::function<void(const std::vector<std::optional<std::string>>&)>& on_row);

// ---- writing into SQL Server (PostgreSQL -> MS SQL, MySQL -> MS SQL) -----------------------------

//! SQL Server's widest DECIMAL.
inline constexpr long long MSSQL_MAX_DECIMAL_PRECISION = 38;
//! What the type maps append to an auto-numbered integer column for SQL Server.
inline constexpr const char* MSSQL_IDENTITY_SUFFIX = " IDENTITY(1,1)";
//! SQL Server names hold up to this many characters.
inline constexpr std::size_t MSSQL_MAX_IDENTIFIER_CHARS = 128;
//! Seconds each statement on a copy's target connection may run.
inline constexpr int MSSQL_TARGET_QUERY_TIMEOUT = 600;

//! "dbo" for public (any case, blanks around ignored) and for no name; else the trimmed name.
std::string _mssql_target_schema(std::string_view pg_schema);

//! MS SQL type of a PostgreSQL column. Identity (serial or GENERATED) columns with an integer base
//! get " IDENTITY(1,1)"; other bases never do. Texts longer than NVARCHAR(4000) holds are
//! NVARCHAR(MAX). numeric without precision gives DECIMAL(38,0), which the copy widens to the scale
//! its data has; a precision above 38 is kept in the text, and the copy refuses it.
std::string _pg_column_to_mssql_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     bool is_identity, std::string_view udt_name = "");

//! How a source value is bound as a parameter of an SQL Server insert.
enum class MsIn { text, integer, real, decimal, boolean, bytes, date, timestamp, timestamptz, time };

struct MssqlValueWrite {
  MsIn kind = MsIn::text;
  std::string where;  // "Table t, column c" in the run's language, for refusals
};

//! A PostgreSQL column's SELECT expression (its COPY text is then decoded by `read.kind`) and how
//! that text is bound on SQL Server: arrays as JSON text, money as its number, bytea as bytes.
struct PgToMssqlColumn {
  PgColumnRead read;
  MssqlValueWrite write;
};
PgToMssqlColumn pg_value_kind_for_mssql(const PgColumn& col, const std::string& table_key);
MssqlValueWrite mysql_value_kind_for_mssql(const MysqlColumn& col, const std::string& table_key);

//! One source value (its text form, or raw bytes for bytes and MySQL bits; `v` null for NULL) as the
//! parameter SQL Server gets: integers and booleans as numbers, floats as doubles, decimals as
//! their exact text, dates as that day's midnight, zoned times with a "+hh:mm" offset. Refuses
//! (std::runtime_error naming the column) what SQL Server cannot hold: NaN and infinities, dates
//! before year 1 or after 9999, zero dates, times outside 00:00-23:59:59.
odbc::Value _normalize_pg_value(const char* v, std::size_t len, const MssqlValueWrite& col);

//! One column of a target table.
struct MssqlColumnDef {
  std::string name;
  std::string type_sql;  // as the type map gives it
  bool nullable = true;
};

//! A target table: names, statements and value kinds, made before anything is written.
struct MssqlTablePlan {
  std::size_t idx = 0;
  std::string key;     // the source's name for the table
  std::string schema;  // target schema
  std::string table;   // target table
  std::string ident;   // [schema].[table]
  std::vector<MssqlColumnDef> cols;  // none: the table is reported, not copied
  bool has_identity = false;
  std::string create_sql;
  std::string insert_sql;
  std::vector<MssqlValueWrite> writes;
};

//! Keeps `cols` as the plan's columns and fills its statements from them (and `plan.writes`, one
//! per column): the first NOT NULL identity column stays an identity (SQL Server has one a table,
//! never nullable), later ones become plain columns. Refuses decimals wider than 38 digits and
//! column names that SQL Server would take as one, naming them.
void plan_mssql_table(MssqlTablePlan& plan, const std::vector<MssqlColumnDef>& cols);

//! Refuses target names that coincide (SQL Server compares them without case) or are too long.
void refuse_mssql_name_collisions(const std::vector<MssqlTablePlan>& plans);

//! Refuses, before anything is written, tables the copy would have to replace that are referenced
//! by foreign keys of other tables or by views, and names held by an object that is not a table.
void refuse_mssql_target_conflicts(const MssqlAdapter& adapter, const std::string& database,
                                   const std::vector<MssqlTablePlan>& plans);

//! True when a batch with `rows` rows, `bytes` of values and a longest value of `longest` bytes is
//! to be sent (the parameter arrays hold every row at the width of the longest value).
bool mssql_batch_full(std::size_t rows, std::size_t bytes, std::size_t longest);

//! A target connection of a copy (600 s statements, manual commit): creates tables and writes
//! batches, each committed with IDENTITY_INSERT around it when the table has an identity.
class MssqlSink {
 public:
  MssqlSink(const MssqlAdapter& adapter, const std::string& database);
  MssqlSink(MssqlSink&&) noexcept;
  ~MssqlSink();
  //! Schema when missing, DROP of the old table, CREATE; committed.
  void create_table(const MssqlTablePlan& p);
  void write(const MssqlTablePlan& p, FieldBatch& batch);
  //! On a connection of its own, so only committed rows count.
  long long count_target(const MssqlTablePlan& p);

 private:
  const MssqlAdapter* adapter_;
  std::string database_;
  std::unique_ptr<odbc::OdbcConnection> conn_;
  std::unique_ptr<odbc::OdbcCursor> cur_;
  std::vector<odbc::Row> rows_;
};

//! Reads one table into the pipeline: calls `push(batch)` for every full batch and the last one,
//! returns the source count taken in the source's snapshot.
using MssqlTableReader =
    std::function<long long(const MssqlTablePlan& p, const std::function<void(FieldBatch&&)>& push)>;

//! The copy's run: checks the target, then for each plan creates its table and reads it through
//! `read`, while writers on connections of their own write the batches in parallel. Returns the
//! verified counts; the first error (or a stop) ends it and is thrown.
RowCounts copy_into_mssql(const MssqlAdapter& adapter, const std::string& database, const std::string& label,
                          const std::vector<MssqlTablePlan>& plans, const MssqlTableReader& read,
                          const CrossProgressFn& progress, const CancelFn& cancel);

}  // namespace brenmoor::db_engines::cross_engine
