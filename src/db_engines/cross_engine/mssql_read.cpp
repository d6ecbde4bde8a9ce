// Reading an SQL Server source: the snapshot session, the catalogue, the PostgreSQL type map and
// the value preparation shared by the copies out of SQL Server.
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/copy_text.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

using util::one_of;

// Gives nothing for NULL and blank text, so callers choose their own default. A double is cut
// toward zero, and text is parsed by std::stoll, which reads "12.5" as 12 and throws when the text
// does not begin with a number.
std::optional<long long> opt_ll(const odbc::Value& v) {
  if (const auto* n = std::get_if<long long>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
  if (const auto* t = std::get_if<std::string>(&v)) {
    const std::string s = util::trim(*t);
    if (!s.empty()) return std::stoll(s);
  }
  return std::nullopt;
}

// NULL and an empty string come out alike, so a caller that must tell them apart has to test the
// value itself.
std::string text_of(const odbc::Value& v) { return odbc::is_null(v) ? std::string() : odbc::to_text(v); }

[[noreturn]] void refuse_value(const MsColumnRead& col, const std::string& why, std::string_view value) {
  refuse_value_text(col.where, why, value, "the migration stopped.");
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // The computed year begins in March, which puts the leap day at its end; January and February
  // therefore count with the year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of that shifted year, from 0 on 1 March: 1 January gives month index 10, and (153 * 10 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: era 4, year of era 369 and day 306 give 4 * 146097 + 135080 = 719468,
  // so the result is 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of days_from_civil; the two must keep the same March-based year and the same 719468
// shift, or UTC dates drift.
void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so negative day numbers are lowered by 146096 first to land in
  // the era below.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far, so that dividing by 365 cannot run over
  // into the next year on day 366.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string datetimeoffset_text(const odbc::DateTimeOffset& v, MsTarget target) {
  char buf[64];
  if (target == MsTarget::postgres) {
    // The sign is printed apart from the digits: -30 minutes must read "-00:30", while -30 / 60 is
    // 0 and would lose the minus.
    const int off = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d%c%02d:%02d", v.year, v.month, v.day,
                  v.hour, v.minute, v.second, v.microsecond, v.offset_minutes < 0 ? '-' : '+', off / 60,
                  off % 60);
    return buf;
  }
  // MySQL keeps no zone: the instant as UTC wall-clock time.
  const long long minutes =
      (days_from_civil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) * 24 + v.hour) *
          60 +
      v.minute - v.offset_minutes;
  // Rounds down for instants before 1970 as well: minute -1 gives day -1 and in_day 1439, which is
  // 23:59 on 1969-12-31.
  const long long days = (minutes >= 0 ? minutes : minutes - 1439) / 1440;
  const long long in_day = minutes - days * 1440;
  int y = 0, m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // Offsets are whole minutes, so seconds and microseconds pass unchanged. 2024-03-01 01:30 at
  // +02:00 becomes 2024-02-29 23:30.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, m, d, static_cast<int>(in_day / 60),
                static_cast<int>(in_day % 60), v.second, v.microsecond);
  return buf;
}

// std::to_chars without a precision writes the fewest digits that read back as the same F,
// whatever the locale. It adds no terminating zero, so the length comes from r.ptr.
template <class F>
std::string shortest(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// A default-constructed or moved-from source has no connection and is skipped. Rollback and close
// have separate handlers: a failed rollback must not prevent the close, and an exception leaving a
// destructor would end the process.
MssqlSource::~MssqlSource() {
  if (!conn) return;
  try {
    conn->rollback();
  } catch (...) {
  }
  try {
    conn->close();
  } catch (...) {
  }
}

MssqlSource open_mssql_source(const MssqlAdapter& adapter, const std::string& database) {
  MssqlSource s;
  s.conn = adapter._connect(database, MSSQL_SOURCE_LOGIN_TIMEOUT);
  s.conn->set_query_timeout(MSSQL_SOURCE_QUERY_TIMEOUT);
  bool snapshot = false;
  {
    auto cur = s.conn->cursor();
    cur->execute("SELECT snapshot_isolation_state FROM sys.databases WHERE name = DB_NAME()");
    const auto row = cur->fetchone();
    // Only state 1 (on) selects SNAPSHOT. A missing row, a NULL or a database still switching the
    // option falls back to REPEATABLE READ.
    snapshot = row && !row->empty() && opt_ll(row->front()) == 1;
    cur->close();
  }
  // The isolation level of a transaction is fixed by its first read: end the one the look-up began.
  s.conn->rollback();
  s.isolation = snapshot ? "SNAPSHOT" : "REPEATABLE READ";
  auto cur = s.conn->cursor();
  // Sent before the session is handed out, so the caller's first read, the table list, already
  // runs at this level.
  cur->execute("SET TRANSACTION ISOLATION LEVEL " + s.isolation);
  cur->close();
  return s;
}

// The whole list is fetched and the cursor closed before returning, so no result is pending when
// the column queries follow on the same connection.
std::vector<MssqlTable> _list_mssql_tables(odbc::OdbcConnection& conn) {
  auto cur = conn.cursor();
  cur->execute(MSSQL_TABLES_SQL);
  std::vector<MssqlTable> out;
  for (const auto& r : cur->fetchall()) out.push_back({text_of(r.at(0)), text_of(r.at(1))});
  cur->close();
  return out;
}

std::vector<MssqlColumn> _mssql_table_columns(odbc::OdbcConnection& conn, const std::string& schema,
                                              const std::string& table) {
  auto cur = conn.cursor();
  cur->execute(MSSQL_COLUMNS_SQL, {schema, table});
  std::vector<MssqlColumn> out;
  // Positions 0 to 6 follow the select list of MSSQL_COLUMNS_SQL; a change to one needs the same
  // change to the other.
  for (const auto& r : cur->fetchall()) {
    MssqlColumn c;
    c.name = text_of(r.at(0));
    c.data_type = text_of(r.at(1));
    c.max_len = opt_ll(r.at(2));
    c.precision = opt_ll(r.at(3));
    c.scale = opt_ll(r.at(4));
    const std::string nullable = util::lower_ascii(util::trim(text_of(r.at(5))));
    // An absent answer counts as nullable, because a wrong NOT NULL on the target would reject
    // rows, while a missing one loses no data.
    c.nullable = nullable.empty() || nullable == "yes";
    // COLUMNPROPERTY can answer NULL, which is taken as no identity.
    c.is_identity = opt_ll(r.at(6)).value_or(0) == 1;
    out.push_back(std::move(c));
  }
  cur->close();
  return out;
}

long long count_mssql_rows_on(odbc::OdbcConnection& conn, const std::string& schema,
                              const std::string& table) {
  auto cur = conn.cursor();
  // COUNT_BIG returns a bigint; COUNT would fail with an overflow above 2147483647 rows.
  cur->execute("SELECT COUNT_BIG(*) FROM " + MssqlAdapter::_q_ident(schema) + "." +
               MssqlAdapter::_q_ident(table));
  const auto row = cur->fetchone();
  cur->close();
  return row && !row->empty() ? opt_ll(row->front()).value_or(0) : 0;
}

// Starts from a plain text read of the quoted column; each branch changes only the kind, the
// expression or both. Character types match no branch and keep the start values.
MsColumnRead mssql_column_read(const MssqlColumn& col, const std::string& table_key, MsTarget target) {
  const std::string dt = util::lower_ascii(col.data_type);
  const std::string q = MssqlAdapter::_q_ident(col.name);
  MsColumnRead r{q, MsKind::text, ctext("Table {table}, column {column}", {{"table", table_key}, {"column", col.name}})};
  if (dt == "bit") {
    r.kind = MsKind::boolean;
  } else if (one_of(dt, {"int", "bigint", "smallint", "tinyint"})) {
    r.kind = MsKind::integer;
  } else if (dt == "real") {
    r.kind = MsKind::real4;
  } else if (dt == "float") {
    r.kind = MsKind::real8;
  } else if (one_of(dt, {"decimal", "numeric", "money", "smallmoney"})) {
    r.kind = MsKind::decimal;
  } else if (dt == "uniqueidentifier") {
    r.kind = MsKind::uuid;
  } else if (one_of(dt, {"varbinary", "binary", "image", "timestamp", "rowversion"})) {
    // SQL Server's timestamp is the old name of rowversion, a binary counter, so it belongs here
    // and not with the date types.
    r.kind = MsKind::bytes;
  } else if (one_of(dt, {"datetime", "smalldatetime", "date"})) {
    r.kind = MsKind::datetime;
  } else if (dt == "datetime2" || dt == "time") {
    r.kind = MsKind::fraction7;
  } else if (dt == "datetimeoffset") {
    r.kind = MsKind::fraction7;
    // 34 characters hold the longest form: 10 for the date, 16 for a time with seven digits, 6 for
    // the offset and two blanks. For MySQL the value is moved to +00:00 before the cast, since
    // datetime2 drops the offset.
    r.select_expr = target == MsTarget::postgres ? "CONVERT(nvarchar(34), " + q + ", 121)"
                                                 : "CAST(SWITCHOFFSET(" + q + ", '+00:00') AS datetime2(7))";
  } else if (dt == "hierarchyid") {
    r.select_expr = q + ".ToString()";
  } else if (dt == "geometry" || dt == "geography") {
    // CONCAT treats NULL as an empty string, so without the CASE a NULL shape would arrive as the
    // text "SRID=;".
    r.select_expr = "CASE WHEN " + q + " IS NULL THEN NULL ELSE CONCAT(N'SRID=', " + q + ".STSrid, N';', " +
                    q + ".AsTextZM()) END";
  } else if (dt == "sql_variant") {
    throw std::runtime_error(
        r.where + ": " +
        ctext("the sql_variant type holds values of different types that one column cannot keep faithfully; "
              "the migration wrote nothing."));
  } else if (!one_of(dt, {"nvarchar", "varchar", "nchar", "char", "text", "ntext", "xml", "sysname"})) {
    // Types the panel does not know (CLR types among them) travel as their own text.
    r.select_expr = "CAST(" + q + " AS nvarchar(max))";
  }
  return r;
}

// The type the driver delivered is examined first and the column's kind second, so one kind may
// arrive in several forms: a bit as a number or as text, for instance.
std::optional<std::string> _normalize_mssql_value(const odbc::Value& value, const MsColumnRead& col,
                                                  MsTarget target) {
  if (odbc::is_null(value)) return std::nullopt;
  const bool pg = target == MsTarget::postgres;
  if (const auto* n = std::get_if<long long>(&value)) {
    if (col.kind == MsKind::boolean) return pg ? (*n ? "t" : "f") : (*n ? "1" : "0");
    return std::to_string(*n);
  }
  // A real arrives widened to double. Narrowing it first gives "0.1", where the double would print
  // as 0.10000000149011612.
  if (const auto* d = std::get_if<double>(&value))
    return col.kind == MsKind::real4 ? shortest(static_cast<float>(*d)) : shortest(*d);
  // The string carries its length, so zero bytes inside binary data are kept.
  if (const auto* b = std::get_if<odbc::Bytes>(&value)) return std::string(b->begin(), b->end());
  if (const auto* o = std::get_if<odbc::DateTimeOffset>(&value)) return datetimeoffset_text(*o, target);
  std::string s = std::get<std::string>(value);
  switch (col.kind) {
    case MsKind::uuid:
      return util::lower_ascii(s);
    case MsKind::decimal:
      if (s.rfind(".", 0) == 0) return "0" + s;
      // "-.5" becomes "-0" plus ".5", that is "-0.5".
      if (s.rfind("-.", 0) == 0) return "-0" + s.substr(1);
      return s;
    case MsKind::boolean:
      if (s == "1" || util::lower_ascii(s) == "true") return pg ? "t" : "1";
      if (s == "0" || util::lower_ascii(s) == "false") return pg ? "f" : "0";
      // refuse_value is declared noreturn, so control does not run on into the next case.
      refuse_value(col, ctext("an unexpected bit value"), s);
    case MsKind::fraction7: {
      const auto dot = s.find('.');
      if (dot == std::string::npos) return s;
      std::size_t end = dot + 1;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      if (end - dot - 1 <= 6) return s;
      // A seventh digit passes only when it is 0: ".1234560" is shortened and ".1234567" refused.
      // More than seven digits are refused whatever they are.
      if (end - dot - 1 > 7 || s[end - 1] != '0')
        refuse_value(
            col,
            ctext("the value has a hundreds-of-nanoseconds digit and the target server keeps time to the "
                  "microsecond"),
            s);
      // Removes the one digit in place, because an offset may follow it: ".1234560 +02:00" becomes
      // ".123456 +02:00".
      s.erase(end - 1, 1);
      return s;
    }
    default:
      return s;
  }
}

// The select list has the order of `reads`, and stream_mssql_values pairs values with reads by
// position. An empty `reads` would give invalid SQL, so tables without columns must be left out
// before this call.
std::string mssql_select_sql(const MssqlTable& table, const std::vector<MsColumnRead>& reads) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < reads.size(); ++i) sql += (i ? ", " : "") + reads[i].select_expr;
  return sql + " FROM " + MssqlAdapter::_q_ident(table.schema) + "." + MssqlAdapter::_q_ident(table.table);
}

void stream_mssql_rows(odbc::OdbcConnection& conn, const std::string& select_sql,
                       const std::function<void(const odbc::Row&)>& on_row) {
  auto cur = conn.cursor();
  try {
    cur->execute(select_sql);
    while (auto row = cur->fetchone()) on_row(*row);
  } catch (...) {
    // The rest of the result is abandoned, not read to its end.
    cur->cancel();
    try {
      // A failure to close here would replace the error that stopped the stream, so it is
      // swallowed and the first error is rethrown.
      cur->close();
    } catch (...) {
    }
    throw;
  }
  // Outside the try block, so a close that fails after a full read is reported to the caller.
  cur->close();
}

void stream_mssql_values(odbc::OdbcConnection& conn, const std::string& select_sql, const std::string& table_key,
                         const std::vector<MsColumnRead>& reads, MsTarget target,
                         const std::function<void(const std::vector<std::optional<std::string>>&)>& on_row) {
  // One vector serves every row, so `on_row` must copy what it wants to keep after it returns.
  std::vector<std::optional<std::string>> values;
  stream_mssql_rows(conn, select_sql, [&](const odbc::Row& row) {
    // Checked before the loop, which indexes `reads` by the row's length.
    if (row.size() != reads.size())
      throw std::runtime_error(ctext("Table {table}: an unexpected number of columns", {{"table", table_key}}));
    values.clear();
    for (std::size_t i = 0; i < row.size(); ++i) values.push_back(_normalize_mssql_value(row[i], reads[i], target));
    on_row(values);
  });
}

}  // namespace brenmoor::db_engines::cross_engine
