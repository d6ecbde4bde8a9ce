#include "db_engines/cross_engine/type_maps.h"

#include <algorithm>
#include <initializer_list>

#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

using util::one_of;

// Integer bases are the only ones an auto-numbered column can have on MySQL and MS SQL.
bool integer_base(std::string_view base) {
  return one_of(base, {"INT", "BIGINT", "SMALLINT", "TINYINT", "MEDIUMINT"});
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
  switch (_pg_text_only(data_type, udt_name)) {
    case PgTextOnly::unbounded:
      return "LONGTEXT";
    case PgTextOnly::range:
      return "VARCHAR(128)";
    case PgTextOnly::none:
      break;
  }
  const std::string dt = util::lower_ascii(data_type);
  if (dt == "json" || dt == "jsonb") return "JSON";

  std::string base;
  if (one_of(dt, {"integer", "int", "int4"})) {
    base = "INT";
  } else if (one_of(dt, {"bigint", "int8"})) {
    base = "BIGINT";
  } else if (one_of(dt, {"smallint", "int2"})) {
    base = "SMALLINT";
  } else if (dt == "boolean") {
    base = "TINYINT(1)";
  } else if (one_of(dt, {"character varying", "varchar"})) {
    const long long l = max_len.value_or(0);
    // Longer than a MySQL VARCHAR holds: the text type, never a shorter column that cuts values.
    base = (l > 0 && l <= MYSQL_MAX_VARCHAR) ? "VARCHAR(" + std::to_string(l) + ")" : "LONGTEXT";
  } else if (one_of(dt, {"character", "char"})) {
    const long long l = max_len.value_or(0) > 0 ? *max_len : 1;
    base = l <= MYSQL_MAX_CHAR ? "CHAR(" + std::to_string(l) + ")" : "LONGTEXT";
  } else if (dt == "text") {
    base = "LONGTEXT";
  } else if (dt == "uuid") {
    base = "CHAR(36)";
  } else if (one_of(dt, {"timestamp without time zone", "timestamp", "timestamp with time zone"})) {
    base = "DATETIME(6)";
  } else if (dt == "date") {
    base = "DATE";
  } else if (dt == "time without time zone") {
    base = "TIME(6)";
  } else if (one_of(dt, {"numeric", "decimal"})) {
    // Without a declared precision PostgreSQL keeps any number of digits: the widest DECIMAL, and the
    // copy checks the data fits.
    const long long p = precision.value_or(0) > 0 ? *precision : MYSQL_MAX_DECIMAL_PRECISION;
    const long long s = precision.value_or(0) > 0 ? scale.value_or(0) : MYSQL_MAX_DECIMAL_SCALE;
    const long long cs = std::min<long long>(s, MYSQL_MAX_DECIMAL_SCALE);
    const long long cp = std::min<long long>(std::max(p, cs), MYSQL_MAX_DECIMAL_PRECISION);
    base = decimal_type(cp, cs);
  } else if (one_of(dt, {"double precision", "float8"})) {
    base = "DOUBLE";
  } else if (one_of(dt, {"real", "float4"})) {
    base = "FLOAT";
  } else if (dt == "bytea") {
    base = "LONGBLOB";
  } else if (dt == "money") {
    base = "DECIMAL(19,4)";
  } else {
    base = "LONGTEXT";
  }
  return (is_identity && integer_base(base)) ? base + " AUTO_INCREMENT" : base;
}

bool mysql_decimal_needs_check(std::string_view data_type, std::optional<long long> precision,
                               std::optional<long long> scale) {
  const std::string dt = util::lower_ascii(data_type);
  if (!one_of(dt, {"numeric", "decimal"})) return false;
  if (precision.value_or(0) <= 0) return true;
  return *precision > MYSQL_MAX_DECIMAL_PRECISION || scale.value_or(0) > MYSQL_MAX_DECIMAL_SCALE;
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
  const bool is_unsigned = ct.find("unsigned") != std::string::npos;
  // Unsigned maxima need the next wider signed type (bigint unsigned: 20 digits).
  if (one_of(dt, {"tinyint", "smallint"})) return (is_unsigned && dt == "smallint") ? "INTEGER" : "SMALLINT";
  if (one_of(dt, {"int", "integer", "mediumint"}))
    return (is_unsigned && dt != "mediumint") ? "BIGINT" : "INTEGER";
  if (dt == "bigint") return is_unsigned ? "NUMERIC(20,0)" : "BIGINT";
  if (dt == "bit") {
    long long bits = 1;
    const auto open = ct.find('(');
    if (open != std::string::npos) bits = std::stoll(ct.substr(open + 1));
    return bits <= 1 ? "BOOLEAN" : "BIT(" + std::to_string(bits) + ")";
  }
  if (one_of(dt, {"varchar", "char"})) {
    if (!max_len || *max_len == -1 || *max_len > 4000) return "TEXT";
    return "VARCHAR(" + std::to_string(*max_len) + ")";
  }
  if (one_of(dt, {"text", "mediumtext", "longtext", "tinytext"})) return "TEXT";
  if (one_of(dt, {"datetime", "timestamp"})) return "TIMESTAMP";
  if (dt == "date") return "DATE";
  if (dt == "time") return "TIME";
  if (one_of(dt, {"decimal", "numeric"})) {
    const long long p = precision.value_or(0) > 0 ? *precision : 18;
    return "NUMERIC(" + std::to_string(p) + "," + std::to_string(scale.value_or(0)) + ")";
  }
  if (one_of(dt, {"double", "float", "real"})) return "DOUBLE PRECISION";
  // Spatial values arrive as binary WKB; text would refuse or garble them.
  if (one_of(dt, {"blob", "mediumblob", "longblob", "tinyblob", "binary", "varbinary", "geometry", "point",
                  "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                  "geometrycollection"}))
    return "BYTEA";
  if (dt == "json") return "JSONB";
  return "TEXT";
}

std::string _mssql_column_to_mysql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity) {
  const std::string dt = util::lower_ascii(data_type);
  std::string base;
  if (dt == "int") {
    base = "INT";
  } else if (dt == "bigint") {
    base = "BIGINT";
  } else if (one_of(dt, {"smallint", "tinyint"})) {
    base = "SMALLINT";
  } else if (dt == "bit") {
    base = "TINYINT(1)";
  } else if (one_of(dt, {"nvarchar", "varchar", "nchar", "char"})) {
    const long long l = max_len.value_or(-1);
    base = (l == -1 || l > MYSQL_MAX_VARCHAR) ? "LONGTEXT" : "VARCHAR(" + std::to_string(l) + ")";
  } else if (one_of(dt, {"text", "ntext"})) {
    base = "LONGTEXT";
  } else if (dt == "uniqueidentifier") {
    base = "CHAR(36)";
  } else if (one_of(dt, {"datetime", "datetime2", "smalldatetime", "datetimeoffset"})) {
    base = "DATETIME(6)";
  } else if (dt == "date") {
    base = "DATE";
  } else if (dt == "time") {
    base = "TIME(6)";
  } else if (one_of(dt, {"decimal", "numeric"})) {
    const long long p = precision.value_or(0) > 0 ? *precision : 18;
    base = decimal_type(p, scale.value_or(0));
  } else if (one_of(dt, {"float", "real"})) {
    base = "DOUBLE";
  } else if (one_of(dt, {"money", "smallmoney"})) {
    base = "DECIMAL(19,4)";
  } else if (one_of(dt, {"varbinary", "binary", "image"})) {
    base = "LONGBLOB";
  } else if (one_of(dt, {"timestamp", "rowversion"})) {
    base = "BINARY(8)";  // rowversion: an 8-byte binary counter, not a time
  } else {
    base = "LONGTEXT";
  }
  return (is_identity && integer_base(base)) ? base + " AUTO_INCREMENT" : base;
}

std::string _mysql_column_to_mssql_type(std::string_view data_type, std::optional<long long> max_len,
                                        std::optional<long long> precision, std::optional<long long> scale,
                                        bool is_identity, std::string_view column_type) {
  const std::string dt = util::lower_ascii(data_type);
  const std::string ct = util::lower_ascii(column_type);
  const bool is_unsigned = ct.find("unsigned") != std::string::npos;
  std::string base;
  if (one_of(dt, {"int", "integer"})) {
    base = is_unsigned ? "BIGINT" : "INT";
  } else if (dt == "mediumint") {
    base = "INT";
  } else if (dt == "bigint") {
    base = is_unsigned ? "DECIMAL(20,0)" : "BIGINT";
  } else if (dt == "smallint") {
    base = is_unsigned ? "INT" : "SMALLINT";
  } else if (dt == "tinyint") {
    base = "SMALLINT";
  } else if (dt == "bit") {
    long long bits = 1;
    const auto open = ct.find('(');
    if (open != std::string::npos) bits = std::stoll(ct.substr(open + 1));
    base = bits <= 1 ? "BIT" : "BINARY(" + std::to_string((bits + 7) / 8) + ")";
  } else if (one_of(dt, {"varchar", "char"})) {
    // Longer than NVARCHAR(4000): the MAX type, never a column that cuts values.
    const long long l = max_len.value_or(0);
    base = (l > 0 && l <= 4000) ? "NVARCHAR(" + std::to_string(l) + ")" : "NVARCHAR(MAX)";
  } else if (one_of(dt, {"text", "mediumtext", "longtext", "tinytext", "json"})) {
    base = "NVARCHAR(MAX)";
  } else if (one_of(dt, {"datetime", "timestamp"})) {
    base = "DATETIME2";
  } else if (dt == "date") {
    base = "DATE";
  } else if (dt == "time") {
    base = "TIME";
  } else if (one_of(dt, {"decimal", "numeric"})) {
    const long long p = precision.value_or(0) > 0 ? *precision : 18;
    base = decimal_type(p, scale.value_or(0));
  } else if (one_of(dt, {"double", "float", "real"})) {
    base = "FLOAT";
  } else if (one_of(dt, {"blob", "mediumblob", "longblob", "tinyblob", "binary", "varbinary", "geometry", "point",
                          "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                          "geometrycollection"})) {
    base = "VARBINARY(MAX)";
  } else {
    base = "NVARCHAR(MAX)";
  }
  return (is_identity && integer_base(base)) ? base + " IDENTITY(1,1)" : base;
}

}  // namespace brenmoor::db_engines::cross_engine
