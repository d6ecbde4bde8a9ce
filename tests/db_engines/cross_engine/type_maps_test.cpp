/*
 * Pins down the decisions taken around a table copy between PostgreSQL, MySQL and SQL Server:
 * target column types, CREATE TABLE text, quoting, name collisions, row-count checks and the
 * routing of engine pairs. The type tests walk a table of cases through one mapping function and
 * compare the exact string. Refusals are checked by the exception they throw, often down to its
 * wording. That wording follows a language source set with set_text_language, which outlives the
 * call that sets it, so the tests that change it clear it at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db_engines/capabilities.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/copy_text.h"
#include "db_engines/cross_engine/migrate.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/type_maps.h"

namespace brenmoor::db_engines::cross_engine {
namespace {

using std::nullopt;
using N = std::optional<long long>;

TEST(PgToMysqlTypeMap, LadderGivesTypesThatHoldEveryValue) {
  struct Case {
    const char* data_type;
    // nullopt means the column declares no such attribute, and the mapping must tell that from a
    // number: character with length 10 becomes CHAR(10), a bare character becomes CHAR(1).
    N max_len, precision, scale;
    bool identity;
    // For arrays and extension types data_type says only ARRAY or USER-DEFINED; this field is the
    // one that names the type, such as _int4 or citext.
    const char* udt;
    const char* expected;
  };
  // The boundaries come from MySQL's limits. VARCHAR(16383) at four bytes a character is 65,532
  // bytes, just under the 65,535 a row may take, and CHAR stops at 255. DECIMAL stops at 65 digits
  // with 30 after the point. A negative scale adds digits: (5,-2) needs 5 + 2 = 7, and (64,-3)
  // needs 67, which is capped at 65. For (2,5) the precision rises to 5, because MySQL wants it no
  // smaller than the scale.
  const Case cases[] = {
      {"integer", nullopt, 32, 0, true, "int4", "INT AUTO_INCREMENT"},
      {"bigint", nullopt, 64, 0, true, "int8", "BIGINT AUTO_INCREMENT"},
      {"smallint", nullopt, 16, 0, false, "int2", "SMALLINT"},
      // MySQL refuses AUTO_INCREMENT on a text or JSON column: identity stays only on integers.
      {"text", nullopt, nullopt, nullopt, true, "text", "LONGTEXT"},
      {"jsonb", nullopt, nullopt, nullopt, true, "jsonb", "JSON"},
      {"ARRAY", nullopt, nullopt, nullopt, true, "_int4", "LONGTEXT"},
      {"character varying", 100, nullopt, nullopt, false, "varchar", "VARCHAR(100)"},
      {"character varying", 16383, nullopt, nullopt, false, "varchar", "VARCHAR(16383)"},
      // Beyond MySQL's VARCHAR: the text type, never a shorter column that cuts values.
      {"character varying", 20000, nullopt, nullopt, false, "varchar", "LONGTEXT"},
      {"character varying", nullopt, nullopt, nullopt, false, "varchar", "LONGTEXT"},
      {"character", 10, nullopt, nullopt, false, "bpchar", "CHAR(10)"},
      {"character", 300, nullopt, nullopt, false, "bpchar", "LONGTEXT"},
      {"character", nullopt, nullopt, nullopt, false, "bpchar", "CHAR(1)"},
      {"numeric", nullopt, 12, 3, false, "numeric", "DECIMAL(12,3)"},
      // No declared precision, or more than MySQL holds: the widest DECIMAL (the data is checked).
      {"numeric", nullopt, nullopt, nullopt, false, "numeric", "DECIMAL(65,30)"},
      {"numeric", nullopt, 70, 10, false, "numeric", "DECIMAL(65,10)"},
      {"numeric", nullopt, 40, 35, false, "numeric", "DECIMAL(40,30)"},
      // A scale below zero (PostgreSQL 15) puts every digit before the point; MySQL has no such scale.
      {"numeric", nullopt, 5, -2, false, "numeric", "DECIMAL(7,0)"},
      {"numeric", nullopt, 64, -3, false, "numeric", "DECIMAL(65,0)"},
      {"numeric", nullopt, 2, 5, false, "numeric", "DECIMAL(5,5)"},
      {"boolean", nullopt, nullopt, nullopt, false, "bool", "TINYINT(1)"},
      {"uuid", nullopt, nullopt, nullopt, false, "uuid", "CHAR(36)"},
      {"bytea", nullopt, nullopt, nullopt, false, "bytea", "LONGBLOB"},
      {"money", nullopt, nullopt, nullopt, false, "money", "DECIMAL(19,4)"},
      {"double precision", nullopt, 53, nullopt, false, "float8", "DOUBLE"},
      {"real", nullopt, 24, nullopt, false, "float4", "FLOAT"},
      {"time without time zone", nullopt, nullopt, nullopt, false, "time", "TIME(6)"},
      {"timestamp with time zone", nullopt, nullopt, nullopt, false, "timestamptz", "DATETIME(6)"},
      {"timestamp without time zone", nullopt, nullopt, nullopt, false, "timestamp", "DATETIME(6)"},
      {"int4range", nullopt, nullopt, nullopt, false, "int4range", "VARCHAR(128)"},
      {"interval", nullopt, nullopt, nullopt, false, "interval", "LONGTEXT"},
      {"USER-DEFINED", nullopt, nullopt, nullopt, false, "citext", "LONGTEXT"},
      {"time with time zone", nullopt, nullopt, nullopt, false, "timetz", "LONGTEXT"},
  };
  // An undeclared length or precision is printed as -1, which tells apart the cases that share a
  // type name.
  for (const auto& c : cases)
    EXPECT_EQ(_pg_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity, c.udt),
              c.expected)
        << c.data_type << " " << c.udt << " len " << c.max_len.value_or(-1) << " p "
        << c.precision.value_or(-1);
}

// The check is asked for when the capped DECIMAL could be too small for a value the source allows,
// so a column that fits by its declaration is spared it.
TEST(PgToMysqlTypeMap, DecimalChecksOnlyWhereMysqlCannotHoldTheDeclaration) {
  // A numeric without a precision can hold more digits than DECIMAL(65,30), so its declaration
  // proves nothing about the data.
  EXPECT_TRUE(mysql_decimal_needs_check("numeric", nullopt, nullopt));
  // One step past each limit is enough: 66 digits here, a scale of 31 in the next line, while
  // exactly (65,30) needs no check.
  EXPECT_TRUE(mysql_decimal_needs_check("numeric", 66, 0));
  EXPECT_TRUE(mysql_decimal_needs_check("numeric", 40, 31));
  EXPECT_FALSE(mysql_decimal_needs_check("numeric", 65, 30));
  EXPECT_FALSE(mysql_decimal_needs_check("numeric", 5, -2));
  // The zeros implied by a negative scale count as digits: 63 + 2 = 65 still fits, 64 + 3 = 67
  // does not.
  EXPECT_FALSE(mysql_decimal_needs_check("numeric", 63, -2));
  EXPECT_TRUE(mysql_decimal_needs_check("numeric", 64, -3));
  // Missing precision matters for numeric only; an integer column has none of this risk.
  EXPECT_FALSE(mysql_decimal_needs_check("integer", nullopt, nullopt));
}

TEST(PgToMysqlTypeMap, RowTooWideForMysqlTurnsWidestVarcharsIntoText) {
  // At four bytes a character the two wide columns take 65,532 + 64,000 bytes, far beyond MySQL's
  // 65,535 for a row. Turning the wider one into LONGTEXT, whose content does not count towards
  // that limit, leaves about 64,400, so the second wide column may stay.
  std::vector<std::string> types = {"INT", "VARCHAR(16383)", "VARCHAR(100)", "VARCHAR(16000)"};
  // The list is changed in place and keeps its order, so each entry still belongs to the same
  // column.
  fit_mysql_row_size(types);
  EXPECT_EQ(types, (std::vector<std::string>{"INT", "LONGTEXT", "VARCHAR(100)", "VARCHAR(16000)"}));
  // About 1,200 bytes in all, so nothing may change.
  std::vector<std::string> narrow = {"INT", "VARCHAR(255)", "CHAR(36)"};
  fit_mysql_row_size(narrow);
  EXPECT_EQ(narrow, (std::vector<std::string>{"INT", "VARCHAR(255)", "CHAR(36)"}));
}

TEST(MysqlToPgTypeMap, LadderWidensUnsignedAndKeepsBits) {
  struct Case {
    const char* data_type;
    // The lengths need long long: the longblob case carries 4294967295, more than a signed 32-bit
    // integer holds.
    N max_len, precision, scale;
    // The full declaration is needed beside data_type, because only it says unsigned: int(11) and
    // int(10) unsigned share the data_type int and the precision 10.
    const char* column_type;
    const char* expected;
  };
  // Unsigned types move up only when their largest value demands it. An unsigned tinyint ends at
  // 255 and fits SMALLINT, an unsigned int ends at 4,294,967,295 and needs BIGINT, and an unsigned
  // bigint has 20 digits, which only NUMERIC(20,0) holds. For bit the precision is the number of
  // bits, and a single bit becomes BOOLEAN. Lengths up to 4000 stay VARCHAR; 4001 becomes TEXT.
  const Case cases[] = {
      {"tinyint", nullopt, 3, 0, "tinyint(4)", "SMALLINT"},
      {"tinyint", nullopt, 3, 0, "tinyint(3) unsigned", "SMALLINT"},
      {"smallint", nullopt, 5, 0, "smallint(6)", "SMALLINT"},
      {"smallint", nullopt, 5, 0, "smallint(5) unsigned", "INTEGER"},
      {"mediumint", nullopt, 7, 0, "mediumint(8) unsigned", "INTEGER"},
      {"int", nullopt, 10, 0, "int(11)", "INTEGER"},
      {"int", nullopt, 10, 0, "int(10) unsigned", "BIGINT"},
      {"bigint", nullopt, 19, 0, "bigint(20)", "BIGINT"},
      {"bigint", nullopt, 20, 0, "bigint(20) unsigned", "NUMERIC(20,0)"},
      {"bit", nullopt, 1, nullopt, "bit(1)", "BOOLEAN"},
      {"bit", nullopt, 10, nullopt, "bit(10)", "BIT(10)"},
      {"varchar", 4000, nullopt, nullopt, "varchar(4000)", "VARCHAR(4000)"},
      {"varchar", 4001, nullopt, nullopt, "varchar(4001)", "TEXT"},
      {"char", 36, nullopt, nullopt, "char(36)", "VARCHAR(36)"},
      // CHAR(0) holds '' and NULL only; PostgreSQL refuses VARCHAR(0).
      {"char", 0, nullopt, nullopt, "char(0)", "TEXT"},
      {"varchar", 0, nullopt, nullopt, "varchar(0)", "TEXT"},
      {"decimal", nullopt, 10, 2, "decimal(10,2)", "NUMERIC(10,2)"},
      {"decimal", nullopt, 65, 30, "decimal(65,30)", "NUMERIC(65,30)"},
      {"datetime", nullopt, nullopt, nullopt, "datetime(6)", "TIMESTAMP"},
      {"timestamp", nullopt, nullopt, nullopt, "timestamp", "TIMESTAMP"},
      {"float", nullopt, 12, nullopt, "float", "DOUBLE PRECISION"},
      {"longblob", 4294967295, nullopt, nullopt, "longblob", "BYTEA"},
      {"geometry", nullopt, nullopt, nullopt, "geometry", "BYTEA"},
      {"json", nullopt, nullopt, nullopt, "json", "JSONB"},
      {"year", nullopt, nullopt, nullopt, "year(4)", "TEXT"},
      {"enum", 1, nullopt, nullopt, "enum('a','b')", "TEXT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_mysql_column_to_pg_type(c.data_type, c.max_len, c.precision, c.scale, c.column_type),
              c.expected)
        << c.column_type;
}

// Covers both directions between SQL Server and MySQL; the last argument tells whether the source
// column numbers its own rows.
TEST(MssqlTypeMaps, IdentityOnlyOnIntegersAndNoValueCut) {
  EXPECT_EQ(_mssql_column_to_mysql_type("int", nullopt, 10, 0, true), "INT AUTO_INCREMENT");
  // SQL Server allows identity on a decimal, MySQL does not allow AUTO_INCREMENT there, so the
  // numbering is dropped and the type kept.
  EXPECT_EQ(_mssql_column_to_mysql_type("decimal", nullopt, 18, 0, true), "DECIMAL(18,0)");
  // SQL Server reports the length of a MAX column as -1. Taken as a plain number it would pass the
  // upper limit and give VARCHAR(-1).
  EXPECT_EQ(_mssql_column_to_mysql_type("nvarchar", -1, nullopt, nullopt, false), "LONGTEXT");
  EXPECT_EQ(_mssql_column_to_mysql_type("nchar", 10, nullopt, nullopt, false), "VARCHAR(10)");
  EXPECT_EQ(_mysql_column_to_mssql_type("bigint", nullopt, 19, 0, true), "BIGINT IDENTITY(1,1)");
  // NVARCHAR(n) ends at 4000 characters, so a length of 10000 has to become MAX to keep long
  // values whole.
  EXPECT_EQ(_mysql_column_to_mssql_type("varchar", 10000, nullopt, nullopt, false), "NVARCHAR(MAX)");
  EXPECT_EQ(_mysql_column_to_mssql_type("varchar", 255, nullopt, nullopt, false), "NVARCHAR(255)");
}

TEST(MssqlToMysqlTypeMap, EverySqlServerTypeGetsAColumnThatHoldsIt) {
  struct Case {
    // The name is matched without regard to case, as the BIGINT row shows.
    const char* data_type;
    N max_len, precision, scale;
    bool identity;
    const char* expected;
  };
  // The length cases sit on both sides of the row limit: 16383 characters still give a VARCHAR,
  // 16384 would need 65,536 bytes and give LONGTEXT. A length of -1 or none at all means no usable
  // bound, so text is chosen too. A decimal without precision takes SQL Server's own default,
  // (18,0). Rows with identity set on bit, rowversion and sql_variant show that the flag has no
  // effect outside the integer types.
  const Case cases[] = {
      {"int", nullopt, 10, 0, false, "INT"},
      {"BIGINT", nullopt, 19, 0, true, "BIGINT AUTO_INCREMENT"},
      {"smallint", nullopt, 5, 0, true, "SMALLINT AUTO_INCREMENT"},
      {"tinyint", nullopt, 3, 0, false, "SMALLINT"},  // SQL Server's tinyint is 0-255
      {"bit", nullopt, nullopt, nullopt, true, "TINYINT(1)"},
      {"nvarchar", 16383, nullopt, nullopt, false, "VARCHAR(16383)"},
      {"varchar", 16384, nullopt, nullopt, false, "LONGTEXT"},
      {"char", -1, nullopt, nullopt, false, "LONGTEXT"},
      {"varchar", nullopt, nullopt, nullopt, false, "LONGTEXT"},
      {"ntext", nullopt, nullopt, nullopt, false, "LONGTEXT"},
      {"uniqueidentifier", nullopt, nullopt, nullopt, false, "CHAR(36)"},
      {"datetime", nullopt, nullopt, nullopt, false, "DATETIME(6)"},
      {"datetime2", nullopt, nullopt, nullopt, false, "DATETIME(6)"},
      {"smalldatetime", nullopt, nullopt, nullopt, false, "DATETIME(6)"},
      {"datetimeoffset", nullopt, nullopt, nullopt, false, "DATETIME(6)"},
      {"date", nullopt, nullopt, nullopt, false, "DATE"},
      {"time", nullopt, nullopt, nullopt, false, "TIME(6)"},
      {"numeric", nullopt, 38, 10, false, "DECIMAL(38,10)"},
      {"decimal", nullopt, nullopt, nullopt, false, "DECIMAL(18,0)"},
      {"float", nullopt, 53, nullopt, false, "DOUBLE"},
      {"real", nullopt, 24, nullopt, false, "DOUBLE"},
      {"money", nullopt, 19, 4, false, "DECIMAL(19,4)"},
      {"smallmoney", nullopt, 10, 4, false, "DECIMAL(19,4)"},
      {"varbinary", -1, nullopt, nullopt, false, "LONGBLOB"},
      {"image", nullopt, nullopt, nullopt, false, "LONGBLOB"},
      {"rowversion", nullopt, nullopt, nullopt, true, "BINARY(8)"},
      {"xml", -1, nullopt, nullopt, false, "LONGTEXT"},
      {"sql_variant", nullopt, nullopt, nullopt, true, "LONGTEXT"},
  };
  // A missing length is printed as -2 here, since -1 is a real input that stands for MAX.
  for (const auto& c : cases)
    EXPECT_EQ(_mssql_column_to_mysql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity), c.expected)
        << c.data_type << " len " << c.max_len.value_or(-2);
}

// MySQL accepts one AUTO_INCREMENT column per table and demands that it be a key, so the builder
// has to pick the column, add the primary key and strip the suffix from the other candidates.
TEST(MysqlCreateTable, FirstNotNullAutoIncrementColumnBecomesTheKey) {
  struct Case {
    // names, nullable and types run in parallel: entry i of each describes the same column.
    std::vector<std::string> names;
    std::vector<bool> nullable;
    std::vector<std::string> types;
    std::string defs;  // between "CREATE TABLE `t` (\n" and "\n) ENGINE=..."
    // Empty when no column keeps AUTO_INCREMENT; the statement then has no PRIMARY KEY line
    // either.
    std::string auto_column;
  };
  // In the three-column case a is passed over as nullable, b wins, and c loses its suffix though
  // it is NOT NULL. In the last case 65,532 + 400 bytes exceed the row limit, so the builder has
  // to fit the types itself.
  const Case cases[] = {
      {{"id", "v"}, {false, true}, {"INT AUTO_INCREMENT", "LONGTEXT"},
       "  `id` INT AUTO_INCREMENT NOT NULL,\n  `v` LONGTEXT NULL,\n  PRIMARY KEY (`id`)", "id"},
      // A nullable one would have its NULLs replaced by new numbers; only one column may count.
      {{"a", "b", "c"}, {true, false, false}, {"BIGINT AUTO_INCREMENT", "INT AUTO_INCREMENT", "INT AUTO_INCREMENT"},
       "  `a` BIGINT NULL,\n  `b` INT AUTO_INCREMENT NOT NULL,\n  `c` INT NOT NULL,\n  PRIMARY KEY (`b`)", "b"},
      {{"x`y"}, {false}, {"CHAR(36)"}, "  `x``y` CHAR(36) NOT NULL", ""},
      // Fitted to the row size: the widest VARCHAR becomes text.
      {{"w", "n"}, {true, true}, {"VARCHAR(16383)", "VARCHAR(100)"}, "  `w` LONGTEXT NULL,\n  `n` VARCHAR(100) NULL",
       ""},
  };
  for (const auto& c : cases) {
    const MysqlCreateTable t = mysql_create_table("t", c.names, c.nullable, c.types);
    EXPECT_EQ(t.sql, "CREATE TABLE `t` (\n" + c.defs + "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    EXPECT_EQ(t.auto_column, c.auto_column);
  }
}

// Two empty tables count as a good copy. There is no tolerance, so one row lost out of 100 is
// refused.
TEST(VerifyCounts, OnlyEqualCountsPass) {
  EXPECT_NO_THROW(_verify_counts("public.t", 0, 0));
  EXPECT_NO_THROW(_verify_counts("public.t", 1234, 1234));
  struct Case {
    long long src, tgt;
  };
  // The last pair has more rows in the target than in the source, which must fail just like a
  // loss.
  for (const Case c : {Case{1, 0}, Case{100, 99}, Case{50, 49}, Case{1234, 1300}}) {
    EXPECT_THROW(_verify_counts("public.t", c.src, c.tgt), std::runtime_error) << c.src << " " << c.tgt;
  }
  // Caught by hand because the wording matters here, not only the exception type.
  try {
    _verify_counts("public.t", 100, 97);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The English text depends on no language source being set when this test runs.
    EXPECT_STREQ(e.what(),
                 "Table public.t: source 100 rows, target 97 rows (the row counts must be equal).");
  }
}

// Refusals and row lines speak the language the run gives them; without one, English.
TEST(CopyTexts, FollowTheRunsLanguage) {
  struct Case {
    const char* lang;  // nullptr: no language source set
    std::string counts, pair, rows;
  };
  // Only the words change with the language; the thousands separator stays a comma in the Polish
  // row line.
  const Case cases[] = {
      {nullptr, "Table public.t: source 3 rows, target 2 rows (the row counts must be equal).",
       "Unsupported engine pair: mysql → mysql", "OK (4,001 rows)"},
      {"en", "Table public.t: source 3 rows, target 2 rows (the row counts must be equal).",
       "Unsupported engine pair: mysql → mysql", "OK (4,001 rows)"},
      {"pl", "Tabela public.t: źródło 3 wierszy, cel 2 wierszy (liczby wierszy muszą być równe).",
       "Nieobsługiwana para silników: mysql → mysql", "OK (4,001 wierszy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "none");
    if (c.lang) {
      const std::string lang = c.lang;
      // The lambda holds its own copy of the string, because the source is called after this block
      // has ended and the local is gone.
      set_text_language([lang] { return lang; });
    } else {
      // An empty function removes the source, which is the state of a run that was given no
      // language.
      set_text_language({});
    }
    try {
      _verify_counts("public.t", 3, 2);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.counts);
    }
    try {
      // A pair of equal engines is refused for the pair itself, so empty credentials are enough to
      // reach the message.
      migrate_cross_engine("mysql", "mysql", {}, {}, "a", "b");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.pair);
    }
    std::vector<std::string> lines;
    // The run reports through this callback; the number is ignored and the text kept. lines is
    // declared first because the callback refers to it.
    CopyRun run("", 1, [&](double, const std::string& m) { lines.push_back(m); }, {});
    run.table_done("t", 4001, 4001);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("t ") + c.rows);
  }
  // Clears the source so that later tests in the same process see English again.
  set_text_language({});
}

TEST(CopyTexts, ValueRefusalsEndWithWhatTheTargetLacksInTheRunsLanguage) {
  // One refusal of each value preparation: into PostgreSQL, into SQL Server, out of SQL Server.
  const auto refusals = [] {
    std::vector<std::string> out;
    try {
      std::string field;
      append_copy_field(field, "25:00:00", 8, MyColumnWrite{MyOut::time, 0, "T.c"});
    } catch (const std::runtime_error& e) {
      out.emplace_back(e.what());
    }
    try {
      // Twenty nines exceed the largest 64-bit integer, 9,223,372,036,854,775,807, so no SQL
      // Server integer type can take the value.
      _normalize_pg_value("99999999999999999999", 20, MssqlValueWrite{MsIn::integer, "T.c"});
    } catch (const std::runtime_error& e) {
      out.emplace_back(e.what());
    }
    try {
      // The target here is PostgreSQL, yet the message names no engine: a bit other than 0 or 1 is
      // a fault of the value, not a limit of the target.
      _normalize_mssql_value(odbc::Value(std::string("2")), MsColumnRead{"[c]", MsKind::boolean, "T.c"},
                             MsTarget::postgres);
    } catch (const std::runtime_error& e) {
      out.emplace_back(e.what());
    }
    return out;
  };
  struct Case {
    const char* lang;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"en",
       {"T.c: a time outside 00:00–24:00 („25:00:00”); PostgreSQL has no such value.",
        "T.c: an integer out of range („99999999999999999999”); SQL Server has no such value.",
        "T.c: an unexpected bit value („2”); the migration stopped."}},
      {"pl",
       {"T.c: czas spoza zakresu 00:00–24:00 („25:00:00”); PostgreSQL nie ma takiej wartości.",
        "T.c: liczba całkowita poza zakresem („99999999999999999999”); SQL Server nie ma takiej wartości.",
        "T.c: nieoczekiwana wartość bitu („2”); migracja zatrzymana."}},
  };
  for (const auto& c : cases) {
    const std::string lang = c.lang;
    set_text_language([lang] { return lang; });
    EXPECT_EQ(refusals(), c.expected) << c.lang;
  }
  set_text_language({});
}

// Covers the edges of the grouping: zero, the last number without a comma, the first with one, and
// one with two.
TEST(Thousands, GroupsByThree) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
}

TEST(Quoting, InnerQuotesAreDoubledNeverDropped) {
  EXPECT_EQ(_mysql_q("order"), "`order`");
  EXPECT_EQ(_mysql_q("my`table"), "`my``table`");
  // The dot stays inside one pair of backticks, so the text is a single name and not a schema with
  // a table.
  EXPECT_EQ(_mysql_q("sales.2024"), "`sales.2024`");
  EXPECT_EQ(pg_q("Or\"der"), "\"Or\"\"der\"");
}

// Each pair is the source name and the name it would get in the target. The arguments after the
// list say whether names differing only in case collide, the longest name allowed, whether that
// length counts bytes, and the noun for the message.
TEST(NameCollisions, RefusedBeforeAnythingIsWritten) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_NO_THROW(
      refuse_name_collisions(Names{{"public.a", "a"}, {"public.b", "b"}}, true, 64, false, "tabeli"));
  // Two different sources flatten to the same a_b, so one table would land on the other.
  EXPECT_THROW(
      refuse_name_collisions(Names{{"public.a_b", "a_b"}, {"a.b", "a_b"}}, false, 64, false, "tabeli"),
      std::runtime_error);
  // The same two names are refused here and accepted in the next check; only the case flag decides
  // that.
  EXPECT_THROW(refuse_name_collisions(Names{{"public.Orders", "Orders"}, {"public.orders", "orders"}}, true,
                                      64, false, "tabeli"),
               std::runtime_error);
  EXPECT_NO_THROW(refuse_name_collisions(Names{{"s.Orders", "Orders"}, {"s.orders", "orders"}}, false, 63,
                                         true, "tabeli"));
  // 64 characters of two bytes each: fine for MySQL (characters), too long for PostgreSQL (bytes).
  std::string wide;
  // Each letter takes two bytes in UTF-8, so the name is 64 characters but 128 bytes long.
  for (int i = 0; i < 64; ++i) wide += "ż";
  // Exactly 64 characters pass, so the limit itself is allowed.
  EXPECT_NO_THROW(refuse_name_collisions(Names{{"k", wide}}, true, 64, false, "tabeli"));
  EXPECT_THROW(refuse_name_collisions(Names{{"k", wide}}, false, 63, true, "tabeli"), std::runtime_error);
}

TEST(Dispatcher, RefusesUnknownPairsAndRoutesSqlServer) {
  struct Case {
    const char* src;
    const char* tgt;
    const char* message;
  };
  // Engine names must match apart from case: the longer name postgresql and a leading space are
  // both refused, and the message repeats them as given.
  const Case refused[] = {
      {"postgresql", "mysql", "Unsupported engine pair: postgresql → mysql"},
      {" mysql", "postgres", "Unsupported engine pair:  mysql → postgres"},
      {"mysql", "mysql", "Unsupported engine pair: mysql → mysql"},
      {"", "", "Unsupported engine pair:  → "},
  };
  for (const auto& c : refused) {
    try {
      migrate_cross_engine(c.src, c.tgt, {}, {}, "a", "b");
      ADD_FAILURE() << c.src << " → " << c.tgt;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The copies out of SQL Server are routed: they reach the adapter, which wants a login first.
  for (auto [src, tgt] : {std::pair{"MSSQL", "postgres"}, {"mssql", "MySQL"}}) {
    // Refused and routed pairs both end in invalid_argument, so only the message shows that the
    // call got past the pair check. The mixed-case names must be accepted on the way.
    try {
      migrate_cross_engine(src, tgt, {}, {}, "a", "b");
      ADD_FAILURE() << src << " → " << tgt;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("MS SQL connection failed")) << src << " → " << tgt;
    }
  }
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
