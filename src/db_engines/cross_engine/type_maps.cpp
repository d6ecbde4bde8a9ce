#include "db_engines/cross_engine/type_maps.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "db_engines/cross_engine/mssql_side.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

using util::one_of;

// Integer bases are the only ones an auto-numbered column can have on MySQL and MS SQL.
bool integer_base(std::string_view base) {
  return one_of(base, {"INT", "BIGINT", "SMALLINT", "TINYINT", "MEDIUMINT"});
}

std::string with_identity(std::string base, bool is_identity, const char* suffix) {
  return (is_identity && integer_base(base)) ? base + suffix : base;
}

// One source type and what it becomes on each of the source's two targets; `unsigned_to` where a
// MySQL unsigned column needs a wider type.
struct TypeRow {
  std::string_view names;  // the spellings the catalogues use, '|' between them
  std::array<const char*, 2> to;
  std::array<const char*, 2> unsigned_to{};
};

bool spelled(std::string_view names, std::string_view dt) {
  for (std::size_t start = 0;;) {
    const std::size_t bar = names.find('|', start);
    if (names.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == dt)
      return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// The type of `dt` for target `column` of a table, or nullptr when the table has no row for it.
const char* table_type(std::span<const TypeRow> rows, std::string_view dt, std::size_t column,
                       bool is_unsigned = false) {
  for (const auto& row : rows) {
    if (!spelled(row.names, dt)) continue;
    return is_unsigned && row.unsigned_to[column] ? row.unsigned_to[column] : row.to[column];
  }
  return nullptr;
}

// "HEAD(n)".
std::string sized(std::string_view head, long long n) { return std::string(head) + "(" + std::to_string(n) + ")"; }

// "HEAD(p,s)", 18 digits where the catalogue names no precision.
std::string declared_decimal(std::string_view head, std::optional<long long> precision,
                             std::optional<long long> scale) {
  const long long p = precision.value_or(0) > 0 ? *precision : 18;
  return std::string(head) + "(" + std::to_string(p) + "," + std::to_string(scale.value_or(0)) + ")";
}

// ---- from PostgreSQL: column 0 MySQL, column 1 SQL Server ----

constexpr std::size_t TO_MYSQL = 0, TO_MSSQL = 1;

constexpr TypeRow PG_TYPES[] = {
    {"integer|int|int4", {"INT", "INT"}},
    {"bigint|int8", {"BIGINT", "BIGINT"}},
    {"smallint|int2", {"SMALLINT", "SMALLINT"}},
    {"boolean", {"TINYINT(1)", "BIT"}},
    {"text", {"LONGTEXT", "NVARCHAR(MAX)"}},
    {"uuid", {"CHAR(36)", "UNIQUEIDENTIFIER"}},
    {"timestamp without time zone|timestamp", {"DATETIME(6)", "DATETIME2"}},
    {"timestamp with time zone", {"DATETIME(6)", "DATETIMEOFFSET"}},
    {"date", {"DATE", "DATE"}},
    {"time without time zone", {"TIME(6)", "TIME"}},
    {"double precision|float8", {"DOUBLE", "FLOAT"}},
    {"real|float4", {"FLOAT", "REAL"}},
    {"bytea", {"LONGBLOB", "VARBINARY(MAX)"}},
    {"json|jsonb", {"JSON", "NVARCHAR(MAX)"}},
    {"money", {"DECIMAL(19,4)", "MONEY"}},
};

// What differs between the PostgreSQL maps beyond the table: the text types and their limits,
// the decimals and the identity suffix.
struct PgTarget {
  std::size_t column;
  const char* text;   // unbounded text, and what any other type becomes
  const char* range;  // ranges: a short text
  const char* varchar;
  long long max_varchar;
  const char* fixed_char;
  long long max_char;
  std::string (*decimal)(std::optional<long long> precision, std::optional<long long> scale);
  const char* identity;
};

std::string pg_column_type(const PgTarget& to, std::string_view data_type, std::optional<long long> max_len,
                           std::optional<long long> precision, std::optional<long long> scale, bool is_identity,
                           std::string_view udt_name) {
  switch (_pg_text_only(data_type, udt_name)) {
    case PgTextOnly::unbounded:
      return to.text;
    case PgTextOnly::range:
      return to.range;
    case PgTextOnly::none:
      break;
  }
  const std::string dt = util::lower_ascii(data_type);
  if (one_of(dt, {"character varying", "varchar"})) {
    // Longer than the target's VARCHAR holds: the text type, never a shorter column that cuts values.
    const long long l = max_len.value_or(0);
    return (l > 0 && l <= to.max_varchar) ? sized(to.varchar, l) : to.text;
  }
  if (one_of(dt, {"character", "char"})) {
    const long long l = max_len.value_or(0) > 0 ? *max_len : 1;
    return l <= to.max_char ? sized(to.fixed_char, l) : to.text;
  }
  if (one_of(dt, {"numeric", "decimal"})) return to.decimal(precision, scale);
  const char* type = table_type(PG_TYPES, dt, to.column);
  return with_identity(type ? type : to.text, is_identity, to.identity);
}

std::string pg_decimal_for_mysql(std::optional<long long> precision, std::optional<long long> scale) {
  // Without a declared precision PostgreSQL keeps any number of digits: the widest DECIMAL, and the
  // copy checks the data fits.
  long long p = precision.value_or(0) > 0 ? *precision : MYSQL_MAX_DECIMAL_PRECISION;
  long long s = precision.value_or(0) > 0 ? scale.value_or(0) : MYSQL_MAX_DECIMAL_SCALE;
  // A scale below zero rounds to tens, hundreds, ...: every digit stands before the point, and
  // MySQL has no such scale.
  if (s < 0) {
    p -= s;
    s = 0;
  }
  const long long cs = std::min<long long>(s, MYSQL_MAX_DECIMAL_SCALE);
  const long long cp = std::min<long long>(std::max(p, cs), MYSQL_MAX_DECIMAL_PRECISION);
  return decimal_type(cp, cs);
}

std::string pg_decimal_for_mssql(std::optional<long long> precision, std::optional<long long> scale) {
  if (precision.value_or(0) <= 0) return decimal_type(MSSQL_MAX_DECIMAL_PRECISION, 0);
  // PostgreSQL also has scales below zero and above the precision; SQL Server needs 0 <= s <= p.
  const long long p = *precision, s = scale.value_or(0);
  return s < 0 ? decimal_type(p - s, 0) : s > p ? decimal_type(s, s) : decimal_type(p, s);
}

//                             column    text             range            varchar     max
constexpr PgTarget PG_TO_MYSQL{TO_MYSQL, "LONGTEXT",      "VARCHAR(128)",  "VARCHAR",  MYSQL_MAX_VARCHAR,
                               "CHAR",   MYSQL_MAX_CHAR,  pg_decimal_for_mysql,        " AUTO_INCREMENT"};
constexpr PgTarget PG_TO_MSSQL{TO_MSSQL, "NVARCHAR(MAX)", "NVARCHAR(128)", "NVARCHAR", 4000,
                               "NCHAR",  4000,            pg_decimal_for_mssql,        MSSQL_IDENTITY_SUFFIX};

// ---- from SQL Server: column 0 MySQL, column 1 PostgreSQL ----

constexpr std::size_t MS_TO_MYSQL = 0, MS_TO_PG = 1;

constexpr TypeRow MSSQL_TYPES[] = {
    {"int", {"INT", "INTEGER"}},
    {"bigint", {"BIGINT", "BIGINT"}},
    {"smallint|tinyint", {"SMALLINT", "SMALLINT"}},
    {"bit", {"TINYINT(1)", "BOOLEAN"}},
    {"text|ntext", {"LONGTEXT", "TEXT"}},
    {"uniqueidentifier", {"CHAR(36)", "UUID"}},
    {"datetime|datetime2|smalldatetime", {"DATETIME(6)", "TIMESTAMP"}},
    {"datetimeoffset", {"DATETIME(6)", "TIMESTAMPTZ"}},
    {"date", {"DATE", "DATE"}},
    {"time", {"TIME(6)", "TIME"}},
    {"float|real", {"DOUBLE", "DOUBLE PRECISION"}},
    {"money|smallmoney", {"DECIMAL(19,4)", "NUMERIC(19,4)"}},
    {"varbinary|binary|image", {"LONGBLOB", "BYTEA"}},
    // rowversion (catalogued as timestamp): an 8-byte binary counter, not a time.
    {"timestamp|rowversion", {"BINARY(8)", "BYTEA"}},
};

struct MssqlTarget {
  std::size_t column;
  const char* text;
  const char* varchar;
  long long max_varchar;
  const char* decimal;
};

std::string mssql_column_type(const MssqlTarget& to, std::string_view data_type, std::optional<long long> max_len,
                              std::optional<long long> precision, std::optional<long long> scale) {
  const std::string dt = util::lower_ascii(data_type);
  if (one_of(dt, {"nvarchar", "varchar", "nchar", "char"})) {
    const long long l = max_len.value_or(-1);  // -1: (MAX)
    return (l == -1 || l > to.max_varchar) ? to.text : sized(to.varchar, l);
  }
  if (one_of(dt, {"decimal", "numeric"})) return declared_decimal(to.decimal, precision, scale);
  const char* type = table_type(MSSQL_TYPES, dt, to.column);
  return type ? type : to.text;
}

constexpr MssqlTarget MSSQL_TO_MYSQL{MS_TO_MYSQL, "LONGTEXT", "VARCHAR", MYSQL_MAX_VARCHAR, "DECIMAL"};
constexpr MssqlTarget MSSQL_TO_PG{MS_TO_PG, "TEXT", "VARCHAR", 4000, "NUMERIC"};

// ---- from MySQL: column 0 PostgreSQL, column 1 SQL Server ----

constexpr std::size_t MY_TO_PG = 0, MY_TO_MSSQL = 1;

// Unsigned maxima need the next wider signed type (bigint unsigned: 20 digits). Spatial values
// arrive as binary WKB; text would refuse or garble them.
constexpr TypeRow MYSQL_TYPES[] = {
    {"tinyint", {"SMALLINT", "SMALLINT"}},
    {"smallint", {"SMALLINT", "SMALLINT"}, {"INTEGER", "INT"}},
    {"mediumint", {"INTEGER", "INT"}},
    {"int|integer", {"INTEGER", "INT"}, {"BIGINT", "BIGINT"}},
    {"bigint", {"BIGINT", "BIGINT"}, {"NUMERIC(20,0)", "DECIMAL(20,0)"}},
    {"text|mediumtext|longtext|tinytext", {"TEXT", "NVARCHAR(MAX)"}},
    {"datetime|timestamp", {"TIMESTAMP", "DATETIME2"}},
    {"date", {"DATE", "DATE"}},
    {"time", {"TIME", "TIME"}},
    {"double|float|real", {"DOUBLE PRECISION", "FLOAT"}},
    {"blob|mediumblob|longblob|tinyblob|binary|varbinary|geometry|point|linestring|polygon|multipoint|"
     "multilinestring|multipolygon|geometrycollection",
     {"BYTEA", "VARBINARY(MAX)"}},
    {"json", {"JSONB", "NVARCHAR(MAX)"}},
};

// bit(n)'s n from COLUMN_TYPE; 1 without one.
long long mysql_bits(std::string_view column_type) {
  const auto open = column_type.find('(');
  return open == std::string_view::npos ? 1 : std::stoll(std::string(column_type.substr(open + 1)));
}

}  // namespace

PgTextOnly _pg_text_only(std::string_view data_type, std::string_view udt_name) {
  const std::string dt = util::lower_ascii(data_type);
  const std::string udt = util::lower_ascii(udt_name);
  if (dt == "array" || (!udt.empty() && udt[0] == '_')) return PgTextOnly::unbounded;
  if (one_of(udt, {"tstzrange", "tsrange", "daterange", "int4range", "int8range", "numrange"}))
    return PgTextOnly::range;
  if (one_of(udt, {"inet", "cidr", "macaddr", "macaddr8", "interval", "point", "line", "lseg", "box", "path",
                   "polygon", "circle"}))
    return PgTextOnly::unbounded;
  if (dt == "user-defined" && !udt.empty()) return PgTextOnly::unbounded;
  return PgTextOnly::none;
}

std::string decimal_type(long long precision, long long scale) {
  return "DECIMAL(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

std::string _pg_column_to_mysql_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     bool is_identity, std::string_view udt_name) {
  return pg_column_type(PG_TO_MYSQL, data_type, max_len, precision, scale, is_identity, udt_name);
}

std::string _pg_column_to_mssql_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     bool is_identity, std::string_view udt_name) {
  return pg_column_type(PG_TO_MSSQL, data_type, max_len, precision, scale, is_identity, udt_name);
}

bool mysql_decimal_needs_check(std::string_view data_type, std::optional<long long> precision,
                               std::optional<long long> scale) {
  const std::string dt = util::lower_ascii(data_type);
  if (!one_of(dt, {"numeric", "decimal"})) return false;
  if (precision.value_or(0) <= 0) return true;
  return *precision - std::min<long long>(scale.value_or(0), 0) > MYSQL_MAX_DECIMAL_PRECISION ||
         scale.value_or(0) > MYSQL_MAX_DECIMAL_SCALE;
}

void fit_mysql_row_size(std::vector<std::string>& types) {
  // Declared bytes: 4 per utf8mb4 character plus a length prefix; LOB columns count 12 bytes in the
  // row. A rough budget, kept below the limit with a margin for the fixed-size columns.
  auto width = [](const std::string& t) -> long long {
    for (std::string_view head : {"VARCHAR(", "CHAR("}) {
      if (t.rfind(head, 0) == 0) return std::stoll(t.substr(head.size())) * 4 + 2;
    }
    return 16;
  };
  auto total = [&] {
    long long sum = 0;
    for (const auto& t : types) sum += width(t);
    return sum;
  };
  while (total() > MYSQL_MAX_ROW_BYTES - 1024) {
    auto widest = types.end();
    for (auto it = types.begin(); it != types.end(); ++it) {
      if (it->rfind("VARCHAR(", 0) == 0 && (widest == types.end() || width(*it) > width(*widest)))
        widest = it;
    }
    if (widest == types.end()) return;
    *widest = "LONGTEXT";
  }
}

std::string _mysql_column_to_pg_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale,
                                     std::string_view column_type) {
  const std::string dt = util::lower_ascii(data_type);
  const std::string ct = util::lower_ascii(column_type);
  if (dt == "bit") {
    const long long bits = mysql_bits(ct);
    return bits <= 1 ? "BOOLEAN" : sized("BIT", bits);
  }
  if (one_of(dt, {"varchar", "char"})) {
    // CHAR(0) holds only '' and NULL; PostgreSQL has no VARCHAR(0).
    const long long l = max_len.value_or(0);
    return (l > 0 && l <= 4000) ? sized("VARCHAR", l) : "TEXT";
  }
  if (one_of(dt, {"decimal", "numeric"})) return declared_decimal("NUMERIC", precision, scale);
  const char* type = table_type(MYSQL_TYPES, dt, MY_TO_PG, ct.find("unsigned") != std::string::npos);
  return type ? type : "TEXT";
}

std::string _mssql_column_to_mysql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity) {
  return with_identity(mssql_column_type(MSSQL_TO_MYSQL, data_type, max_len, precision, scale), is_identity,
                       " AUTO_INCREMENT");
}

std::string _mssql_column_to_pg_type(std::string_view data_type, std::optional<long long> max_len,
                                     std::optional<long long> precision, std::optional<long long> scale) {
  return mssql_column_type(MSSQL_TO_PG, data_type, max_len, precision, scale);
}

std::string _mysql_column_to_mssql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity, std::string_view column_type) {
  const std::string dt = util::lower_ascii(data_type);
  const std::string ct = util::lower_ascii(column_type);
  std::string base;
  if (dt == "bit") {
    const long long bits = mysql_bits(ct);
    base = bits <= 1 ? "BIT" : sized("BINARY", (bits + 7) / 8);
  } else if (one_of(dt, {"varchar", "char"})) {
    // Longer than NVARCHAR(4000): the MAX type, never a column that cuts values.
    const long long l = max_len.value_or(0);
    base = (l > 0 && l <= 4000) ? sized("NVARCHAR", l) : "NVARCHAR(MAX)";
  } else if (one_of(dt, {"decimal", "numeric"})) {
    base = declared_decimal("DECIMAL", precision, scale);
  } else {
    const char* type = table_type(MYSQL_TYPES, dt, MY_TO_MSSQL, ct.find("unsigned") != std::string::npos);
    base = type ? type : "NVARCHAR(MAX)";
  }
  return with_identity(base, is_identity, MSSQL_IDENTITY_SUFFIX);
}

}  // namespace brenmoor::db_engines::cross_engine
