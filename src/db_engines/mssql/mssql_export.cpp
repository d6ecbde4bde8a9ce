// The logical export of a SQL Server database: T-SQL rendering of names, values and column
// declarations, and the script of guarded CREATE TABLEs and chunked INSERT batches.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_script_file.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

namespace {

const std::string kTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME\nFROM INFORMATION_SCHEMA.TABLES\nWHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";
const std::string kColumns =
    "SELECT\nc.COLUMN_NAME,\nc.DATA_TYPE,\nc.IS_NULLABLE,\nc.CHARACTER_MAXIMUM_LENGTH,\nc.NUMERIC_PRECISION,\n"
    "c.NUMERIC_SCALE,\n"
    "COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, 'IsIdentity') "
    "AS IS_IDENTITY\nFROM INFORMATION_SCHEMA.COLUMNS c\nWHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

using util::one_of;

bool is_date_type(std::string_view t) {
  return one_of(t, {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset", "time"});
}

// The code point of the line break at `i` and its length in bytes (0 when none).
std::size_t boundary_at(std::string_view s, std::size_t i, char32_t& code) {
  const std::size_t n = _line_break_length(s, i);
  if (n == 0) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  code = n == 1 || b == '\r' ? b : n == 2 ? 0x85 : static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029;
  return b == '\r' ? 1 : n;  // CR LF is written as two characters
}

// A quoted text literal ("N'...'" or "'...'"). With a line break inside, the text is rebuilt as
// nvarchar(max) pieces joined with NCHAR(n): the script then holds the value on one line.
std::string text_literal(std::string_view s, bool unicode) {
  std::vector<std::pair<std::string_view, char32_t>> pieces;  // text before each break, the break
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t code = 0;
    if (const std::size_t n = boundary_at(s, i, code)) {
      pieces.emplace_back(s.substr(start, i - start), code);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  const std::string_view tail = s.substr(start);
  if (pieces.empty()) return std::string(unicode ? "N'" : "'") + MssqlAdapter::_sql_escape(s) + "'";
  // Plain pieces are at most nvarchar(4000): the first is widened so nothing is cut.
  std::string out = "(CONVERT(nvarchar(max), N'" + MssqlAdapter::_sql_escape(pieces[0].first) + "')";
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0 && !pieces[k].first.empty()) out += " + N'" + MssqlAdapter::_sql_escape(pieces[k].first) + "'";
    out += " + NCHAR(" + std::to_string(static_cast<unsigned>(pieces[k].second)) + ")";
  }
  if (!tail.empty()) out += " + N'" + MssqlAdapter::_sql_escape(tail) + "'";
  return out + ")";
}

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string date_text(const odbc::DateTimeOffset& d) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
  return b;
}

std::string clock_text(const odbc::DateTimeOffset& d, bool micro) {
  std::string s = two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
  if (micro && d.microsecond != 0) {
    char b[16];
    std::snprintf(b, sizeof b, ".%06d", d.microsecond);
    s += b;
  }
  return s;
}

std::string offset_text(int minutes) {
  const int a = std::abs(minutes);
  return std::string(minutes < 0 ? "-" : "+") + two(a / 60) + ":" + two(a % 60);
}

// The shortest text that reads back as the same double: plain between 1e-4 and 1e16, else
// scientific with a signed exponent of at least two digits.
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  bool neg = false;
  for (char c : mant) {
    if (c == '-') neg = true;
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::string out;
  if (exp >= -4 && exp <= 15) {
    if (exp >= 0) {
      std::string ip = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
      while (ip.size() < static_cast<std::size_t>(exp + 1)) ip += '0';
      std::string fp = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out = ip + "." + fp;
    } else {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int a = std::abs(exp);
    out += std::string("e") + (exp < 0 ? "-" : "+") + (a < 10 ? "0" : "") + std::to_string(a);
  }
  return neg ? "-" + out : out;
}

std::optional<long long> number_field(const MssqlColumnRecord& row, std::size_t i) {
  if (i >= row.size() || odbc::is_null(row[i])) return std::nullopt;
  if (const auto* n = std::get_if<long long>(&row[i])) return *n;
  if (const auto* d = std::get_if<double>(&row[i])) return static_cast<long long>(*d);
  const std::string t = util::trim(odbc::to_text(row[i]));
  if (t.empty()) return std::nullopt;
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(t, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != t.size()) throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  return v;
}

std::string text_field(const MssqlColumnRecord& row, std::size_t i) {
  return i < row.size() ? odbc::to_text(row[i]) : std::string();
}

}  // namespace

std::string MssqlAdapter::_sql_literal(const odbc::Value& value) {
  if (odbc::is_null(value)) return "NULL";
  if (const auto* n = std::get_if<long long>(&value)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&value)) return float_text(*d);
  if (const auto* t = std::get_if<odbc::DateTimeOffset>(&value))
    return "'" + date_text(*t) + "T" + clock_text(*t, true) + offset_text(t->offset_minutes) + "'";
  if (const auto* b = std::get_if<odbc::Bytes>(&value)) {
    static const char* hex = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + b->size() * 2);
    for (unsigned char c : *b) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  return text_literal(std::get<std::string>(value), true);
}

std::string MssqlAdapter::_sql_literal_typed(const odbc::Value& value, std::optional<std::string_view> data_type) {
  const std::string t = data_type ? util::lower_ascii(*data_type) : std::string();
  if (odbc::is_null(value)) return "NULL";
  if (!is_date_type(t)) return _sql_literal(value);
  if (const auto* d = std::get_if<odbc::DateTimeOffset>(&value)) {
    if (t == "date") return "CONVERT(date, '" + date_text(*d) + "', 23)";
    if (t == "datetimeoffset")
      return "CONVERT(datetimeoffset, '" + date_text(*d) + "T" + clock_text(*d, true) + offset_text(d->offset_minutes) +
             "', 127)";
    std::string s = date_text(*d) + "T" + clock_text(*d, false);
    if (d->microsecond != 0) {
      char b[16];
      std::snprintf(b, sizeof b, ".%03d", d->microsecond / 1000);
      s += b;
    }
    return "CONVERT(" + t + ", '" + s + "', 126)";
  }
  std::string s = util::trim(odbc::to_text(value));
  static const std::string_view kNullTokens[] = {"null", "none", "na", "n/d", "-", "0", "0000-00-00",
                                                 "0000-00-00 00:00:00"};
  if (s.empty()) return "NULL";
  for (auto tok : kNullTokens)
    if (util::lower_ascii(s) == tok) return "NULL";
  const bool has_t = s.find_first_of("tT") != std::string::npos;
  if (t != "date" && !has_t)
    if (const auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
  const char* style = t == "date" ? "23" : t == "datetimeoffset" ? "127" : "126";
  return "CONVERT(" + t + ", " + text_literal(s, false) + ", " + style + ")";
}

std::string MssqlAdapter::_column_type_sql(const MssqlColumnRecord& row) {
  const std::string t = util::lower_ascii(text_field(row, 1));
  std::string out;
  if (one_of(t, {"nvarchar", "nchar", "varchar", "char", "varbinary", "binary"})) {
    const auto len = number_field(row, 3);
    out = !len || *len == -1 ? t + "(max)" : t + "(" + std::to_string(*len) + ")";
  } else if (one_of(t, {"decimal", "numeric"})) {
    const auto p = number_field(row, 4), s = number_field(row, 5);
    out = t + "(" + std::to_string(p && *p ? *p : 18) + "," + std::to_string(s && *s ? *s : 0) + ")";
  } else if (one_of(t, {"datetime2", "datetimeoffset", "time"})) {
    const auto s = number_field(row, 5);
    out = s ? t + "(" + std::to_string(*s) + ")" : t;
  } else {
    out = t;
  }
  if (number_field(row, 6).value_or(0) == 1) out += " IDENTITY(1,1)";
  const std::string nullable = util::trim(text_field(row, 2));
  out += nullable.empty() || util::lower_ascii(nullable) == "yes" ? " NULL" : " NOT NULL";
  return out;
}

std::vector<std::string> MssqlAdapter::_export_database_sql(const std::string& database,
                                                           const std::string& output_sql_path,
                                                           const ProgressFn& progress_callback,
                                                           const CancelFn& cancel_check) {
  // A name with a line break would put a line of its own into the script, where the import reads
  // batch separators: such a database or table is refused, never written half-safe.
  auto check_name = [&](const std::string& kind, const std::string& name) {
    if (_has_line_boundary(name))
      throw std::runtime_error("MS SQL export refused: the " + kind + " name " + _q_ident(name) +
                               " holds a line break and cannot be written to a script safely.");
  };
  check_name("database", database);
  auto conn = _connect(database);
  std::unique_ptr<odbc::OdbcCursor> cur;
  odbc::SessionCloser closer{conn, cur};
  cur = conn->cursor();
  cur->execute(kTables);
  const auto tables = cur->fetchall();
  const std::size_t total = std::max<std::size_t>(1, tables.size());
  std::vector<std::string> warnings;

  PrivateScript out(output_sql_path);
  out.line("SET NOCOUNT ON;");
  out.line("USE " + _q_ident(database) + ";");
  out.line("GO");
  out.line("");
  auto cancelled = [&] { return cancel_check && cancel_check(); };

  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string schema = tables[i].size() > 0 ? odbc::to_text(tables[i][0]) : "";
    const std::string table = tables[i].size() > 1 ? odbc::to_text(tables[i][1]) : "";
    if (cancelled()) throw util::Stopped();
    if (progress_callback)
      progress_callback(static_cast<int>(static_cast<double>(i) * 100.0 / static_cast<double>(total)),
                        "MS SQL export: " + schema + "." + table);
    check_name("schema", schema);
    check_name("table", table);
    cur->execute(kColumns, {odbc::Value(schema), odbc::Value(table)});
    auto all_columns = cur->fetchall();
    if (all_columns.empty()) continue;
    // The server sets rowversion values itself and refuses given ones: such columns are left out.
    std::vector<MssqlColumnRecord> columns;
    for (auto& c : all_columns) {
      check_name("column", text_field(c, 0));
      if (util::lower_ascii(text_field(c, 1)) == "timestamp")
        warnings.push_back("Table " + schema + "." + table + ": rowversion column " + text_field(c, 0) +
                           " left out (the server gives its values).");
      else
        columns.push_back(std::move(c));
    }
    if (columns.empty()) continue;
    const std::string q = _q_ident(schema) + "." + _q_ident(table);
    std::string list;
    bool identity = false;
    std::vector<std::string> types;
    for (const auto& c : columns) {
      list += (list.empty() ? "" : ", ") + _q_ident(text_field(c, 0));
      if (number_field(c, 6).value_or(0) == 1) identity = true;
      types.push_back(text_field(c, 1));
    }
    out.line("-- Table: " + schema + "." + table);
    out.line("IF OBJECT_ID(N'" + _sql_escape(schema) + "." + _sql_escape(table) + "', N'U') IS NULL");
    out.line("BEGIN");
    out.line("    CREATE TABLE " + q + " (");
    for (std::size_t k = 0; k < columns.size(); ++k)
      out.line("        " + _q_ident(text_field(columns[k], 0)) + " " + _column_type_sql(columns[k]) +
               (k + 1 < columns.size() ? "," : ""));
    out.line("    );");
    out.line("END");
    out.line("GO");

    cur->execute("SELECT " + list + " FROM " + q);
    const std::size_t r = static_cast<std::size_t>(mssql_rows_per_insert(columns));
    const std::size_t f = std::max<std::size_t>(100, 10 * r);
    auto fetch_chunk = [&] {
      std::vector<odbc::Row> rows;
      while (rows.size() < f) {
        auto row = cur->fetchone();
        if (!row) break;
        rows.push_back(std::move(*row));
      }
      return rows;
    };
    for (auto chunk = fetch_chunk(); !chunk.empty(); chunk = fetch_chunk()) {
      if (cancelled()) throw util::Stopped();
      if (identity) out.line("SET IDENTITY_INSERT " + q + " ON;");
      for (std::size_t at = 0; at < chunk.size(); at += r) {
        out.line("INSERT INTO " + q + " (" + list + ") VALUES");
        const std::size_t end = std::min(chunk.size(), at + r);
        for (std::size_t k = at; k < end; ++k) {
          std::string line = "(";
          for (std::size_t c = 0; c < types.size(); ++c) {
            if (c) line += ", ";
            line += _sql_literal_typed(c < chunk[k].size() ? chunk[k][c] : odbc::Value{}, types[c]);
          }
          line += k + 1 < end ? ")," : ");";
          out.line(line);
        }
      }
      if (identity) out.line("SET IDENTITY_INSERT " + q + " OFF;");
      out.line("GO");
    }
    out.line("GO");
    out.line("");
  }
  if (progress_callback) progress_callback(100, "MS SQL export completed");
  out.close();
  return warnings;
}

}  // namespace brenmoor::db_engines

namespace brenmoor::db_engines {

void MssqlAdapter::export_database_sql(const std::string& database, const std::string& output_sql_path,
                                       const ProgressFn& progress_callback, const CancelFn& cancel_check) {
  export_warnings_.clear();
  export_warnings_ = _export_database_sql(database, output_sql_path, progress_callback, cancel_check);
}

}  // namespace brenmoor::db_engines
