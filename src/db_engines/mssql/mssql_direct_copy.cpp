// The direct copy of a database from one SQL Server to another over two live ODBC sessions:
// checks and the whole source catalogue first, then the target (or the database the caller makes
// for it) made and filled batch by batch.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "db_engines/mssql/mssql.h"
#include "db_engines/engine_traits.h"
#include "db_engines/preflight.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

namespace {

constexpr std::size_t kChunkSize = 1000;
constexpr const char* kPrefix = "MS SQL direct copy: ";
const std::set<std::string, std::less<>> kBinaryForm = {"geography", "geometry", "hierarchyid"};
const std::set<std::string, std::less<>> kBinaryTypes = {"binary", "varbinary", "image"};

const std::string kTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' "
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";
// Quoted names inside OBJECT_ID: a table named "a.b" or "x]y" is still that table.
const std::string kColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
    "c.NUMERIC_SCALE, "
    "COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsIdentity') AS IS_IDENTITY, "
    "COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsComputed') AS IS_COMPUTED "
    "FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? "
    "ORDER BY c.ORDINAL_POSITION";
// Which server and which database a session sees: the source row also tells whether the database
// allows snapshot reads.
const std::string kSourceIdentity =
    "SELECT CONVERT(nvarchar(256), SERVERPROPERTY('ServerName')), d.database_id, "
    "CONVERT(varchar(23), d.create_date, 126), d.snapshot_isolation_state FROM sys.databases d "
    "WHERE d.database_id = DB_ID()";
const std::string kTargetIdentity =
    "SELECT CONVERT(nvarchar(256), SERVERPROPERTY('ServerName')), d.database_id, "
    "CONVERT(varchar(23), d.create_date, 126) FROM sys.databases d WHERE d.name = ?";

std::string field_text(const odbc::Row& row, std::size_t i) {
  return i < row.size() ? odbc::to_text(row[i]) : std::string();
}

// A catalogue flag (IsIdentity, IsComputed): 1 marks it, empty or anything else does not.
bool flag(const odbc::Row& row, std::size_t i) {
  if (i >= row.size() || odbc::is_null(row[i])) return false;
  if (const auto* n = std::get_if<long long>(&row[i])) return *n == 1;
  return util::trim(odbc::to_text(row[i])) == "1";
}

bool loopback(const std::string& host) {
  const std::string h = util::lower_ascii(util::trim(host));
  return h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
}

// The two records name one server: the same record, or the same host (loopback names as one),
// port and instance.
bool same_server(const Credentials& a, const Credentials& b) {
  if (a.id > 0 && a.id == b.id) return true;
  const bool host = (loopback(a.host) && loopback(b.host)) ||
                    util::lower_ascii(util::trim(a.host)) == util::lower_ascii(util::trim(b.host));
  const int pa = login_port("mssql", a.port), pb = login_port("mssql", b.port);
  return host && pa == pb &&
         util::lower_ascii(util::trim(a.instance)) == util::lower_ascii(util::trim(b.instance));
}

struct Table {
  std::string schema, name;
  std::vector<MssqlColumnRecord> columns;
};

std::vector<odbc::Row> fetch_chunk(odbc::OdbcCursor& cur) {
  std::vector<odbc::Row> rows;
  while (rows.size() < kChunkSize) {
    auto row = cur.fetchone();
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

PreflightError same_database(const std::string& target_database) {
  return PreflightError("same_database", std::string(kPrefix) + "refused: the target database " +
                                             MssqlAdapter::_q_ident(target_database) +
                                             " is the source database itself.");
}

}  // namespace

void MssqlAdapter::copy_database_to(const std::string& source_database, const MssqlAdapter& target_adapter,
                                    const std::string& target_database, const ProgressFn& progress_callback,
                                    const CancelFn& cancel_check, const MakeTargetFn& make_target) {
  auto stop_if_asked = [&] {
    if (cancel_check && cancel_check()) throw util::Stopped();
  };
  // Checks that need no server come before anything on the target is dropped or made.
  assert_not_protected_db(target_database, APP_METADATA_DB());
  if (util::trim(source_database).empty())
    throw PreflightError("empty_db_name", std::string(kPrefix) + "no source database.");
  const bool same_name =
      util::lower_ascii(util::trim(source_database)) == util::lower_ascii(util::trim(target_database));
  if (same_name && same_server(credentials, target_adapter.credentials)) throw same_database(target_database);

  auto src_conn = _connect(source_database);
  std::unique_ptr<odbc::OdbcCursor> src;
  odbc::SessionCloser src_closer{src_conn, src};
  src = src_conn->cursor();
  src->execute(kSourceIdentity);
  const auto source_identity = src->fetchone();
  consume_odbc_results(src.get());
  // The whole copy reads one snapshot where the database allows it, else under repeatable read.
  const bool snapshot = source_identity && flag(*source_identity, 3);
  src_conn->rollback();
  src->execute(snapshot ? "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"
                        : "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");

  // The source catalogue is read whole before the target is touched: a source that cannot be read
  // leaves the target as it is.
  src->execute(kTables);
  std::vector<Table> tables;
  for (const auto& row : src->fetchall()) tables.push_back({field_text(row, 0), field_text(row, 1), {}});
  for (auto& t : tables) {
    src->execute(kColumns, {odbc::Value(t.schema), odbc::Value(t.name)});
    t.columns = src->fetchall();
  }

  {
    // Another name for the same server (an address for a host name, a second record) is caught by
    // asking the target which database of which server it would drop.
    auto master_conn = target_adapter._connect(std::string("master"));
    std::unique_ptr<odbc::OdbcCursor> master;
    odbc::SessionCloser master_closer{master_conn, master};
    master_conn->set_autocommit(true);
    master = master_conn->cursor();
    master->execute(kTargetIdentity, {odbc::Value(target_database)});
    const auto target_identity = master->fetchone();
    consume_odbc_results(master.get());
    if (source_identity && target_identity && source_identity->size() >= 3 && target_identity->size() >= 3 &&
        std::equal(target_identity->begin(), target_identity->begin() + 3, source_identity->begin()))
      throw same_database(target_database);
    master_closer.close();
  }
  stop_if_asked();

  std::string into = target_database;
  if (make_target) {
    into = make_target();
  } else {
    MssqlAdapter target = target_adapter;
    target.drop_database(target_database);
    target.create_database(target_database);
  }

  auto data_conn = target_adapter._connect(into);
  std::unique_ptr<odbc::OdbcCursor> data;
  odbc::SessionCloser data_closer{data_conn, data};
  _apply_query_timeout(*data_conn, 300);
  data = data_conn->cursor();
  // Date-times arrive as ISO texts; datetime and smalldatetime read them by the session's date
  // order, which a login's language can make day-first.
  data->execute("SET DATEFORMAT ymd");

  const double total = static_cast<double>(std::max<std::size_t>(1, tables.size()));
  auto report = [&](std::size_t done, const std::string& message) {
    if (progress_callback)
      progress_callback(static_cast<int>(static_cast<double>(done) * 100.0 / total), message);
  };
  try {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const Table& t = tables[i];
      const std::string shown = t.schema + "." + t.name;
      stop_if_asked();
      report(i, kPrefix + shown);
      if (!t.schema.empty() && util::lower_ascii(t.schema) != "dbo") {
        data->execute("IF SCHEMA_ID(N'" + _sql_escape(t.schema) + "') IS NULL EXEC(N'CREATE SCHEMA " +
                      _sql_escape(_q_ident(t.schema)) + "')");
        data_conn->commit();
      }
      if (t.columns.empty()) continue;

      const std::string table_ident = _q_ident(t.schema) + "." + _q_ident(t.name);
      std::string col_defs, column_list, select_list, placeholders;
      bool has_identity = false;
      for (const auto& c : t.columns) {
        const bool computed = flag(c, 7);
        const std::string type = util::lower_ascii(field_text(c, 1));
        // A computed column becomes a plain one that receives no values: it must take NULL.
        MssqlColumnRecord declared = c;
        if (computed && declared.size() > 2) declared[2] = odbc::Value(std::string("YES"));
        col_defs += (col_defs.empty() ? "" : ",\n") + std::string(8, ' ') + _q_ident(field_text(c, 0)) + " " +
                    _column_type_sql(declared);
        if (computed || type == "timestamp" || type == "rowversion") continue;
        const std::string col = _q_ident(field_text(c, 0));
        column_list += (column_list.empty() ? "" : ", ") + col;
        // CLR types travel in their binary form, which the target converts back as it was.
        select_list += (select_list.empty() ? "" : ", ") +
                       (kBinaryForm.count(type) ? "CAST(" + col + " AS varbinary(max))" : col);
        // A batch whose values of a column are all NULL binds them untyped, as text, and the server
        // converts text to no binary or CLR type implicitly: such columns take an explicit cast.
        const std::string marker = kBinaryForm.count(type)    ? "CAST(? AS " + type + ")"
                                   : kBinaryTypes.count(type) ? "CAST(? AS varbinary(max))"
                                                              : "?";
        placeholders += (placeholders.empty() ? "" : ", ") + marker;
        if (flag(c, 6)) has_identity = true;
      }
      data->execute("IF OBJECT_ID(N'" + _sql_escape(table_ident) +
                    "', N'U') IS NULL\nBEGIN\n    CREATE TABLE " + table_ident + " (\n" + col_defs +
                    "\n    );\nEND");
      data_conn->commit();
      if (column_list.empty()) continue;

      const std::string insert_sql =
          "INSERT INTO " + table_ident + " (" + column_list + ") VALUES (" + placeholders + ")";
      src->execute("SELECT " + select_list + " FROM " + table_ident);
      long long copied = 0;
      for (auto batch = fetch_chunk(*src); !batch.empty(); batch = fetch_chunk(*src)) {
        stop_if_asked();
        if (has_identity) data->execute("SET IDENTITY_INSERT " + table_ident + " ON");
        data->executemany(insert_sql, batch);
        if (has_identity) data->execute("SET IDENTITY_INSERT " + table_ident + " OFF");
        data_conn->commit();
        copied += static_cast<long long>(batch.size());
      }
      // Every row sent must be there: a driver that skips parameter rows shows here.
      data->execute("SELECT COUNT_BIG(*) FROM " + table_ident);
      const auto count = data->fetchone();
      consume_odbc_results(data.get());
      data_conn->commit();
      const std::string landed = count && !count->empty() ? util::trim(odbc::to_text((*count)[0])) : "?";
      if (landed != std::to_string(copied))
        throw std::runtime_error(std::string(kPrefix) + "table " + shown + " holds " + landed +
                                 " rows on the target after " + std::to_string(copied) + " were copied.");
      report(i + 1, kPrefix + shown + " OK");
    }
  } catch (...) {
    // The batch in progress is not kept; the committed ones stay.
    try {
      data_conn->rollback();
    } catch (...) {
    }
    throw;
  }
  data_closer.close();
  src_conn->rollback();
  src_closer.close();
}

}  // namespace brenmoor::db_engines
