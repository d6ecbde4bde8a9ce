// Copies out of SQL Server: a scripted catalogue as the source, the real PostgreSQL and MariaDB as targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "db_engines/cross_engine/migrate.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/mssql/mssql_fixture.h"
#include "support/error_of.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::db_engines::cross_engine {
namespace {

using brenmoor::testing::FakeStatement;
using brenmoor::testing::ScratchMysqlDatabase;
using brenmoor::testing::ScratchPgDatabase;
using brenmoor::testing::ServerParams;
using odbc::Bytes;
using odbc::Row;
using odbc::Value;
using ::testing::HasSubstr;

using ::brenmoor::testing::credentials_of;

using ::brenmoor::testing::error_of;

// The NULL cell: a default-constructed Value. MssqlValues expects a cell like this to normalize to
// nullopt, whatever its kind says, so it must stay distinct from an empty string or an empty
// Bytes.
const Value SQLNULL{};

// One row of the column query: name, type, length, precision, scale, nullable, identity.
Row col(const std::string& name, const std::string& type, Value len = SQLNULL, Value prec = SQLNULL,
        Value scale = SQLNULL, bool nullable = true, long long identity = 0) {
  // The cells stand by position, so their order has to match what the reader of MSSQL_COLUMNS_SQL
  // expects. Nullability travels as the text YES or NO and identity as a number: col("x", "int")
  // yields x, int, NULL, NULL, NULL, YES, 0.
  return {name, type, len, prec, scale, std::string(nullable ? "YES" : "NO"), identity};
}

// One source table as the catalogue will describe it. The cells of each row follow the order of
// columns. An empty columns list models a table that is listed but shows no columns.
struct FakeTable {
  std::string schema, table;
  std::vector<Row> columns;
  std::vector<Row> rows;
  std::optional<long long> count;  // what COUNT_BIG answers; the rows given when unset
};

// A SQL Server database played by the ODBC fake's responder: the catalogue, the row queries and the
// counts of the tables given. Every row query it answers is kept, so tests can read what was asked.
struct FakeCatalogue {
  // Its responder captures this, so a FakeCatalogue has to stay where it was built while an
  // adapter is in use. The tables are looked up as each statement arrives, which lets tests fill
  // them after construction.
  brenmoor::testing::MssqlFake fake;
  std::vector<FakeTable> tables;
  // Answer to the snapshot isolation query: 1 means the database allows snapshots and the copy
  // reads under SNAPSHOT; with 0 it is expected to fall back to REPEATABLE READ.
  long long snapshot_state = 1;
  // Held while selects grows, since statements may be answered on a thread other than the test's.
  // Tests read selects without it, which is sound only once the migration has returned.
  std::mutex mu;
  std::vector<std::string> selects;

  FakeCatalogue() {
    // Statements are matched by their exact text, the fixed ones first and then those built from
    // each table's name. A changed catalogue query or a different way of quoting therefore falls
    // through to nullopt instead of getting a plausible answer.
    fake.server->responder = [this](const std::string& sql,
                                    const std::vector<Value>& params) -> std::optional<FakeStatement> {
      FakeStatement st;
      if (sql == "SELECT snapshot_isolation_state FROM sys.databases WHERE name = DB_NAME()")
        return st.rows({{snapshot_state}});
      // rfind from position 0 is a prefix test, so either isolation level is accepted here. Which
      // one was asked for is checked afterwards in the log.
      if (sql.rfind("SET TRANSACTION ISOLATION LEVEL ", 0) == 0) return st.no_rows();
      if (sql == MSSQL_TABLES_SQL) {
        std::vector<Row> out;
        // The order of tables is the order of the listing, and it shows up again as the (1/5),
        // (2/5) numbering of the progress messages.
        for (const auto& t : tables) out.push_back({t.schema, t.table});
        return st.rows(out);
      }
      if (sql == MSSQL_COLUMNS_SQL) {
        // Both parameters must match, schema first, so dbo.Orders and Sales.Orders keep their own
        // columns. A pair that is not known gets an empty result, the same as a table declared
        // without columns.
        for (const auto& t : tables)
          if (params == std::vector<Value>{t.schema, t.table}) return st.rows(t.columns);
        return st.rows({});
      }
      for (const auto& t : tables) {
        // Built with the adapter's own quoting, so awkward names match too: table ta]ble in schema
        // we"ird becomes [we"ird].[ta]]ble].
        const std::string from =
            " FROM " + MssqlAdapter::_q_ident(t.schema) + "." + MssqlAdapter::_q_ident(t.table);
        // This has to come before the suffix test below: the count query ends in the same FROM
        // clause and would otherwise be answered with the table's rows and recorded among the
        // selects.
        if (sql == "SELECT COUNT_BIG(*)" + from)
          return st.rows({{t.count.value_or(static_cast<long long>(t.rows.size()))}});
        // Only the tail is compared, because the select list differs by column type and target.
        // Nothing may follow the table name, so a query with a WHERE or ORDER BY would not match.
        // The rows go back as given: conversions in the select list are not carried out, and a
        // test has to supply cells in their converted form.
        if (sql.size() > from.size() && sql.compare(sql.size() - from.size(), from.size(), from) == 0) {
          std::lock_guard lk(mu);
          selects.push_back(sql);
          return st.rows(t.rows);
        }
      }
      return std::nullopt;
    };
  }
  MssqlAdapter adapter() const { return fake.adapter(); }
  std::vector<std::string> log() const { return fake.server->log(); }
};

// Collects the progress calls of one copy. The callback from fn() points back to this object,
// which must outlive the copy; the mutex is there because calls may come from more than one
// thread.
struct Progress {
  std::mutex mu;
  std::vector<std::pair<double, std::string>> calls;
  CrossProgressFn fn() {
    return [this](double p, const std::string& m) {
      std::lock_guard lk(mu);
      calls.emplace_back(p, m);
    };
  }
};

// ---- type map and values ------------------------------------------------------------------------

TEST(MssqlTypeMaps, ColumnsMapToPostgres) {
  // Length, precision and scale are optional because the catalogue leaves them NULL for types they
  // do not apply to. A length of -1 is how SQL Server reports a (max) column.
  struct Case {
    const char* type;
    std::optional<long long> len, prec, scale;
    const char* expected;
  };
  // The rules the rows pin down: type names match in either case; tinyint, 0 to 255, needs
  // SMALLINT because PostgreSQL has no one-byte integer; lengths survive up to 4000, while
  // varchar(8000) turns into TEXT; a numeric without precision gets 18,0; smallmoney shares the
  // type of money. An unknown or empty name ends as TEXT, and so does sql_variant here, although
  // mssql_column_read refuses to read it.
  const Case cases[] = {
      {"int", {}, 10, 0, "INTEGER"},
      {"INT", {}, 10, 0, "INTEGER"},
      {"bigint", {}, 19, 0, "BIGINT"},
      {"tinyint", {}, 3, 0, "SMALLINT"},
      {"bit", {}, {}, {}, "BOOLEAN"},
      {"nvarchar", -1, {}, {}, "TEXT"},
      {"nvarchar", 4000, {}, {}, "VARCHAR(4000)"},
      {"varchar", 8000, {}, {}, "TEXT"},
      {"nchar", 10, {}, {}, "VARCHAR(10)"},
      {"varchar", {}, {}, {}, "TEXT"},
      {"varbinary", -1, {}, {}, "BYTEA"},
      {"image", 2147483647, {}, {}, "BYTEA"},
      {"timestamp", {}, {}, {}, "BYTEA"},  // rowversion: its bytes, not a time
      {"uniqueidentifier", {}, {}, {}, "UUID"},
      {"datetime2", {}, {}, {}, "TIMESTAMP"},
      {"smalldatetime", {}, {}, {}, "TIMESTAMP"},
      {"datetimeoffset", {}, {}, {}, "TIMESTAMPTZ"},
      {"date", {}, {}, {}, "DATE"},
      {"time", {}, {}, {}, "TIME"},
      {"decimal", {}, 10, 2, "NUMERIC(10,2)"},
      {"decimal", {}, 38, 10, "NUMERIC(38,10)"},
      {"numeric", {}, {}, {}, "NUMERIC(18,0)"},
      {"real", {}, 24, {}, "DOUBLE PRECISION"},
      {"float", {}, 53, {}, "DOUBLE PRECISION"},
      {"money", {}, 19, 4, "NUMERIC(19,4)"},
      {"smallmoney", {}, 10, 4, "NUMERIC(19,4)"},
      {"xml", -1, {}, {}, "TEXT"},
      {"ntext", 1073741823, {}, {}, "TEXT"},
      {"sql_variant", {}, {}, {}, "TEXT"},
      {"hierarchyid", {}, {}, {}, "TEXT"},
      {"", {}, {}, {}, "TEXT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_mssql_column_to_pg_type(c.type, c.len, c.prec, c.scale), c.expected)
        << c.type << " " << c.len.value_or(0);
  // The MySQL map keeps rowversion as its 8 bytes too.
  EXPECT_EQ(_mssql_column_to_mysql_type("timestamp", {}, {}, {}, false), "BINARY(8)");
}

// Takes single cells through _normalize_mssql_value, the step between the ODBC value and the text
// handed to a target. A nullopt in expected stands for NULL, which is different from an empty
// text.
TEST(MssqlValues, NormalizedForEachTarget) {
  // The base column for all cases; as() copies it and swaps only the kind. Its last member is the
  // place that error messages begin with, as the refusal at the end of this test shows.
  const MsColumnRead text{"[c]", MsKind::text, "Tabela dbo.T, kolumna c"};
  auto as = [&](MsKind k) {
    MsColumnRead r = text;
    r.kind = k;
    return r;
  };
  struct Case {
    Value value;
    MsKind kind;
    MsTarget target;
    std::optional<std::string> expected;
  };
  // The last two fields are microseconds and the zone offset in minutes. Both values cross a year
  // boundary in UTC: 2024-01-01 01:30 at +120 is 2023-12-31 23:30, and 2024-12-31 22:00 at -300 is
  // 2025-01-01 03:00. PostgreSQL gets the local time with its offset, MySQL gets the UTC time
  // without one.
  const odbc::DateTimeOffset plus2{2024, 1, 1, 1, 30, 0, 5, 120};
  const odbc::DateTimeOffset minus5{2024, 12, 31, 22, 0, 0, 0, -300};
  // Decimals stay text from end to end, since 38 digits do not fit a double; only a missing
  // leading zero is added, so -.0001 becomes -0.0001. A real is printed at float precision, giving
  // 0.1 and not the digits that widening to double adds. For fraction7 a seventh digit of 0 is
  // dropped (.1234560 to .123456) and shorter fractions pass unchanged. The bytes case gives its
  // length explicitly because the value starts with a NUL.
  const Case cases[] = {
      {SQLNULL, MsKind::text, MsTarget::postgres, std::nullopt},
      {std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), MsKind::uuid, MsTarget::postgres,
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), MsKind::uuid, MsTarget::mysql,
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {std::string("9999999999999999999999999999.9999999999"), MsKind::decimal, MsTarget::postgres,
       "9999999999999999999999999999.9999999999"},
      {std::string(".5000"), MsKind::decimal, MsTarget::postgres, "0.5000"},
      {std::string("-.0001"), MsKind::decimal, MsTarget::mysql, "-0.0001"},
      {1LL, MsKind::boolean, MsTarget::postgres, "t"},
      {0LL, MsKind::boolean, MsTarget::postgres, "f"},
      {1LL, MsKind::boolean, MsTarget::mysql, "1"},
      {-9223372036854775807LL - 1, MsKind::integer, MsTarget::postgres, "-9223372036854775808"},
      {static_cast<double>(0.1f), MsKind::real4, MsTarget::postgres, "0.1"},
      {1.5e300, MsKind::real8, MsTarget::postgres, "1.5e+300"},
      {0.1, MsKind::real8, MsTarget::mysql, "0.1"},
      {Bytes{0, 255, 10}, MsKind::bytes, MsTarget::postgres, std::string("\0\xff\n", 3)},
      {std::string("2024-02-29 23:59:59.1234560"), MsKind::fraction7, MsTarget::postgres,
       "2024-02-29 23:59:59.123456"},
      {std::string("2024-02-29 23:59:59.5"), MsKind::fraction7, MsTarget::postgres, "2024-02-29 23:59:59.5"},
      {std::string("2024-02-29 23:59:59"), MsKind::fraction7, MsTarget::mysql, "2024-02-29 23:59:59"},
      {std::string("23:59:59.9999990"), MsKind::fraction7, MsTarget::mysql, "23:59:59.999999"},
      {std::string("2024-01-02 03:04:05.1000000 +02:00"), MsKind::fraction7, MsTarget::postgres,
       "2024-01-02 03:04:05.100000 +02:00"},
      {plus2, MsKind::fraction7, MsTarget::postgres, "2024-01-01 01:30:00.000005+02:00"},
      {plus2, MsKind::fraction7, MsTarget::mysql, "2023-12-31 23:30:00.000005"},
      {minus5, MsKind::fraction7, MsTarget::mysql, "2025-01-01 03:00:00.000000"},
      {std::string("zażółć\t😀"), MsKind::text, MsTarget::postgres, "zażółć\t😀"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_normalize_mssql_value(c.value, as(c.kind), c.target), c.expected) << odbc::to_text(c.value);

  // The 100-ns digit would be rounded away by both targets: refused with the column named.
  for (auto target : {MsTarget::postgres, MsTarget::mysql})
    EXPECT_THAT(error_of([&] {
                  // The seventh fraction digit is 7 here, not 0 as in the accepted cases, so
                  // dropping it would change the value.
                  _normalize_mssql_value(std::string("2024-02-29 23:59:59.1234567"), as(MsKind::fraction7),
                                         target);
                }),
                HasSubstr("Tabela dbo.T, kolumna c: the value has a hundreds-of-nanoseconds digit"));
}

// Checks the expression the server is asked to evaluate for a column and the kind its result is
// then normalized as. The two belong together: a changed expression may need a different kind.
TEST(MssqlValues, SpecialTypesReadAsDocumentedForms) {
  // The column name holds a closing bracket, so every expected expression also proves that it is
  // doubled inside the quotes: c]x is written [c]]x].
  auto read = [](const char* type, MsTarget t) {
    MssqlColumn c;
    c.name = "c]x";
    c.data_type = type;
    return mssql_column_read(c, "Sales.T", t);
  };
  struct Case {
    const char* type;
    MsTarget target;
    const char* expr;
    MsKind kind;
  };
  // The CASE around geography is needed because CONCAT treats NULL as an empty string, so a NULL
  // shape would otherwise arrive as a text starting with SRID=. Style 121 gives a datetimeoffset
  // as at most 34 characters, 27 for date and time with seven digits and 7 for the space and
  // offset. For MySQL the value is moved to UTC first, as the zone is then dropped. A type that is
  // not known is cast to nvarchar(max).
  const Case cases[] = {
      {"nvarchar", MsTarget::postgres, "[c]]x]", MsKind::text},
      {"hierarchyid", MsTarget::postgres, "[c]]x].ToString()", MsKind::text},
      {"geography", MsTarget::mysql,
       "CASE WHEN [c]]x] IS NULL THEN NULL ELSE CONCAT(N'SRID=', [c]]x].STSrid, N';', [c]]x].AsTextZM()) END",
       MsKind::text},
      {"datetimeoffset", MsTarget::postgres, "CONVERT(nvarchar(34), [c]]x], 121)", MsKind::fraction7},
      {"datetimeoffset", MsTarget::mysql, "CAST(SWITCHOFFSET([c]]x], '+00:00') AS datetime2(7))",
       MsKind::fraction7},
      {"timestamp", MsTarget::postgres, "[c]]x]", MsKind::bytes},
      {"my_clr_type", MsTarget::postgres, "CAST([c]]x] AS nvarchar(max))", MsKind::text},
      {"uniqueidentifier", MsTarget::mysql, "[c]]x]", MsKind::uuid},
  };
  for (const auto& c : cases) {
    const auto r = read(c.type, c.target);
    EXPECT_EQ(r.select_expr, c.expr) << c.type;
    EXPECT_EQ(r.kind, c.kind) << c.type;
  }
  // The refusal comes while the expression is being built, before a row is read. The message names
  // the column as it is, c]x, without brackets.
  EXPECT_THAT(error_of([&] { read("sql_variant", MsTarget::postgres); }),
              HasSubstr("Table Sales.T, column c]x: the sql_variant type"));
}

// ---- SQL Server -> PostgreSQL -------------------------------------------------------------------

// Every kind of value the copies meet, in one table of schema dbo: edge values, then NULLs.
FakeTable edge_table() {
  // The cells of the rows depend on the column order below, and a test replaces one of them by
  // index (AtZone is index 8, counted from Id at 0). Inserting a column in the middle shifts them
  // all.
  FakeTable t{"dbo", "Orders", {}, {}, {}};
  t.columns = {
      col("Id", "int", SQLNULL, 10LL, 0LL, false, 1),
      col("Name", "nvarchar", 100LL),
      col("Amount", "decimal", SQLNULL, 38LL, 10LL),
      col("Price", "money", SQLNULL, 19LL, 4LL),
      col("Blob", "varbinary", -1LL),
      col("Guid", "uniqueidentifier"),
      col("Flag", "bit"),
      col("At", "datetime2"),
      col("AtZone", "datetimeoffset"),
      col("Ratio", "float", SQLNULL, 53LL),
      col("Small", "real", SQLNULL, 24LL),
      col("Day", "date"),
      col("Clock", "time"),
      col("Version", "timestamp", SQLNULL, SQLNULL, SQLNULL, false),
      col("Node", "hierarchyid"),
      col("Big", "bigint", SQLNULL, 19LL, 0LL),
  };
  // Every byte value once, 00 to ff, so that a byte lost or altered by escaping on the way to a
  // target shows up.
  Bytes all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<unsigned char>(i));
  // Row 1 holds the extremes: 38 decimal digits, the largest money, the smallest bigint, fractions
  // whose seventh digit is 0 and so still fit. Row 2 has empty text and empty bytes next to NULLs,
  // to show that the two are not confused. Row 3 is NULL wherever the column allows it; Id and
  // Version do not. The last two Version bytes, 7 and 209, are 7 * 256 + 209 = 2001, or 07d1 in
  // hex.
  t.rows = {
      {1LL, std::string("zażółć gęślą jaźń 😀 \"q\" \\ tab\tnl\n"),
       std::string("9999999999999999999999999999.9999999999"), std::string("922337203685477.5807"), all_bytes,
       std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 1LL, std::string("2024-02-29 23:59:59.1234560"),
       std::string("2024-02-29 23:30:00.9999990 +02:00"), 1.5e300, static_cast<double>(0.1f),
       std::string("0001-01-01"), std::string("23:59:59.9999990"), Bytes{0, 0, 0, 0, 0, 0, 7, 209},
       std::string("/1/2/"), -9223372036854775807LL - 1},
      {2LL, std::string(""), std::string("-9999999999999999999999999999.9999999999"), std::string("-.0001"),
       Bytes{}, SQLNULL, 0LL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL,
       Bytes{0, 0, 0, 0, 0, 0, 7, 210}, SQLNULL, SQLNULL},
      {3LL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL, SQLNULL,
       SQLNULL, Bytes{0, 0, 0, 0, 0, 0, 7, 211}, SQLNULL, SQLNULL},
  };
  return t;
}

// 2,001 rows: two batches.
FakeTable many_rows(const std::string& schema, const std::string& table) {
  FakeTable t{
      schema, table, {col("n", "int", SQLNULL, 10LL, 0LL, false), col("label", "varchar", 20LL)}, {}, {}};
  // Numbers run from 1, so the sum of n is 2001 * 2002 / 2 = 2003001. Checked along with the
  // count, it reveals a row that was lost at a batch boundary while another was doubled.
  for (long long i = 1; i <= 2001; ++i) t.rows.push_back({i, "row " + std::to_string(i)});
  return t;
}

// The broad test of the PostgreSQL path: one copy of five tables, then checks on the returned
// counts, the stored values, the created types, the source session's log and the progress
// messages.
TEST(MssqlToPostgres, EdgeValuesSchemasAndBatchesArriveUnchanged) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase tgt(pg);
  FakeCatalogue src;
  // Two tables are called Orders and differ only by schema, so the copy has to keep them apart:
  // dbo goes to public, other schemas keep their own name.
  src.tables = {edge_table(), many_rows("Sales", "Orders"),
                FakeTable{"dbo", "Empty", {col("x", "int")}, {}, {}},
                FakeTable{"dbo", "Gone", {}, {}, {}},  // listed, but its columns are not visible: skipped
                FakeTable{"we\"ird", "ta]ble", {col("c\"ol", "nvarchar", 5LL)}, {{std::string("ok")}}, {}}};
  Progress progress;

  const auto counts = migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name(), progress.fn());

  // Keys are the plain source names, schema.table, without quoting. dbo.Gone is missing on
  // purpose, as a skipped table gets no entry, while the empty table does get one with zeros.
  const std::map<std::string, std::pair<long long, long long>> expected = {{"dbo.Orders", {3, 3}},
                                                                           {"Sales.Orders", {2001, 2001}},
                                                                           {"dbo.Empty", {0, 0}},
                                                                           {"we\"ird.ta]ble", {1, 1}}};
  // Fatal on purpose: with fewer entries, at() in the loop below would throw instead of reporting
  // a clear mismatch.
  ASSERT_EQ(counts.size(), expected.size());
  for (const auto& [key, c] : expected) {
    EXPECT_EQ(counts.at(key).source_rows, c.first) << key;
    EXPECT_EQ(counts.at(key).target_rows, c.second) << key;
  }
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Values are compared as PostgreSQL prints them, through ::text or hex, so the check does not
  // depend on how the client would convert them. Blob is compared inside the server with a
  // generated 00 to ff string. AtZone went in as 23:30 at +02:00 and is expected as 21:30+00,
  // which relies on a session running in UTC.
  const Case cases[] = {
      {"\"Name\"", "zażółć gęślą jaźń 😀 \"q\" \\ tab\tnl\n"},
      {"\"Amount\"::text", "9999999999999999999999999999.9999999999"},
      {"\"Price\"::text", "922337203685477.5807"},
      {"encode(\"Blob\", 'hex') = (SELECT string_agg(lpad(to_hex(g), 2, '0'), '' ORDER BY g) FROM "
       "generate_series(0, 255) g)",
       "t"},
      {"\"Guid\"::text", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"\"Flag\"::text", "true"},
      {"\"At\"::text", "2024-02-29 23:59:59.123456"},
      {"\"AtZone\"::text", "2024-02-29 21:30:00.999999+00"},
      {"\"Ratio\"::text", "1.5e+300"},
      {"\"Small\"::text", "0.1"},
      {"\"Day\"::text", "0001-01-01"},
      {"\"Clock\"::text", "23:59:59.999999"},
      {"encode(\"Version\", 'hex')", "00000000000007d1"},
      {"\"Node\"", "/1/2/"},
      {"\"Big\"::text", "-9223372036854775808"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tgt.scalar(std::string("SELECT ") + c.expr + " FROM public.\"Orders\" WHERE \"Id\" = 1"),
              c.expected)
        << c.expr;
  // Row 2 in a single condition: the empty text and the empty bytes must arrive as empty values,
  // next to a Guid that is really NULL. With a NULL in place of either, the result would not be t.
  EXPECT_EQ(
      tgt.scalar("SELECT \"Name\" = '' AND length(\"Blob\") = 0 AND \"Guid\" IS NULL AND NOT \"Flag\" AND "
                 "\"Amount\"::text = '-9999999999999999999999999999.9999999999' AND \"Price\"::text = "
                 "'-0.0001' FROM public.\"Orders\" WHERE \"Id\" = 2"),
      "t");
  EXPECT_EQ(
      tgt.scalar(
          "SELECT count(*) FROM public.\"Orders\" WHERE \"Id\" = 3 AND \"Name\" IS NULL AND \"Blob\" IS "
          "NULL AND \"AtZone\" IS NULL AND \"Node\" IS NULL"),
      "1");
  // Columns keep their mapped types and nullability; the identity is a plain column, no key.
  EXPECT_EQ(
      tgt.scalar("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' ORDER BY "
                 "ordinal_position) FROM information_schema.columns WHERE table_schema = 'public' AND "
                 "table_name = 'Orders' AND ordinal_position IN (1, 3, 9, 14)"),
      "Id integer NO, Amount numeric YES, AtZone timestamp with time zone YES, Version bytea NO");
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM pg_constraint WHERE conrelid = 'public.\"Orders\"'::regclass"),
            "0");
  // 2003001 is the sum of 1 to 2001, so no number was lost or doubled between the batches.
  EXPECT_EQ(tgt.scalar("SELECT count(*)::text || ' ' || sum(n)::text FROM \"Sales\".\"Orders\""),
            "2001 2003001");
  // Each side quotes by its own rules: the double quote in the schema and column names is doubled
  // for PostgreSQL, while the bracket in ta]ble needs nothing there.
  EXPECT_EQ(tgt.scalar("SELECT \"c\"\"ol\" FROM \"we\"\"ird\".\"ta]ble\""), "ok");
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'Gone'"), "0");

  // One source session for the whole read, in a snapshot, with its own time-outs; counts inside it.
  const auto log = src.log();
  // A snapshot belongs to one session, so a second connection could see the tables at a different
  // moment and the counts would no longer match the rows.
  EXPECT_EQ(src.fake.server->connects().size(), 1u);
  EXPECT_THAT(log, ::testing::Contains(
                       ::testing::AllOf(::testing::StartsWith("connect "), ::testing::EndsWith(" 15"))));
  EXPECT_THAT(log, ::testing::Contains("query timeout 600"));
  EXPECT_THAT(log, ::testing::Contains("execute SET TRANSACTION ISOLATION LEVEL SNAPSHOT"));
  EXPECT_THAT(log, ::testing::Contains("execute SELECT COUNT_BIG(*) FROM [Sales].[Orders]"));
  EXPECT_THAT(log, ::testing::Not(::testing::Contains("commit")));
  // Needed before the index below: size() is unsigned, and size() - 2 on a shorter log would wrap
  // around to a huge position.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "rollback");  // the session ends without a trace on the source
  EXPECT_EQ(log.back(), "close");
  EXPECT_THAT(src.fake.server->problems(), ::testing::IsEmpty());
  // Shows which conversions are left to SQL Server: AtZone becomes text and Node goes through
  // ToString(), while the columns between them are read as they are. The order has to follow the
  // catalogue, because the cells are matched by position.
  EXPECT_THAT(src.selects,
              ::testing::Contains(HasSubstr("CONVERT(nvarchar(34), [AtZone], 121), [Ratio], [Small], "
                                            "[Day], [Clock], [Version], [Node].ToString(), [Big] FROM "
                                            "[dbo].[Orders]")));

  // Progress: before and after each table (writers may finish a table after the next one began);
  // the skipped one reports only before.
  std::vector<std::string> messages;
  for (const auto& [pct, m] : progress.calls) messages.push_back(m);
  EXPECT_THAT(
      messages,
      ::testing::UnorderedElementsAre(
          "MS SQL → PostgreSQL: dbo.Orders (1/5)", "MS SQL → PostgreSQL: dbo.Orders OK (3 rows)",
          "MS SQL → PostgreSQL: Sales.Orders (2/5)", "MS SQL → PostgreSQL: Sales.Orders OK (2,001 rows)",
          "MS SQL → PostgreSQL: dbo.Empty (3/5)", "MS SQL → PostgreSQL: dbo.Empty OK (0 rows)",
          "MS SQL → PostgreSQL: dbo.Gone (4/5)", "MS SQL → PostgreSQL: we\"ird.ta]ble (5/5)",
          "MS SQL → PostgreSQL: we\"ird.ta]ble OK (1 rows)"));
  // The largest value is taken, not the last one, because the calls may arrive out of order. Each
  // finished table counts a fifth here: 4 / 5 * 100 = 80.
  double highest = 0;
  for (const auto& [pct, m] : progress.calls) highest = std::max(highest, pct);
  EXPECT_EQ(highest, 80.0);  // four of five tables copied, one skipped
}

// The counts and the rows are read by separate statements, so some isolation is still needed when
// snapshots are off. This copy also runs without a progress or stop callback, which are both
// optional.
TEST(MssqlToPostgres, WithoutSnapshotIsolationTheReadIsRepeatable) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase tgt(pg);
  FakeCatalogue src;
  src.snapshot_state = 0;
  src.tables = {FakeTable{"dbo", "T", {col("x", "int")}, {{1LL}, {2LL}}, {}}};
  migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name());
  EXPECT_THAT(src.log(), ::testing::Contains("execute SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  EXPECT_EQ(tgt.scalar("SELECT sum(x) FROM public.\"T\""), "3");
}

// Each problem must be found from the catalogue alone, before the first CREATE or DROP, so that a
// refused copy leaves the target as it was.
TEST(MssqlToPostgres, RefusalsComeBeforeAnythingIsWritten) {
  BRENMOOR_REQUIRE_PG(pg);
  struct Case {
    const char* name;
    std::vector<FakeTable> tables;
    const char* error;
  };
  // One byte over PostgreSQL's limit of 63. The server would shorten such a name instead of
  // rejecting it, and two long names could then become the same one.
  const std::string long_name(64, 'n');
  // dbo is stored as public, which is why dbo.X and public.X collide. In the sql_variant case a
  // good table with a row comes first: the target must still end up empty, so the columns of all
  // tables have to be examined before any table is created.
  const Case cases[] = {
      {"dbo and public land on one table",
       {FakeTable{"dbo", "X", {col("a", "int")}, {}, {}},
        FakeTable{"public", "X", {col("a", "int")}, {}, {}}},
       "The sources dbo.X and public.X would land in one table"},
      {"a name PostgreSQL would cut",
       {FakeTable{"dbo", "T", {col(long_name, "int")}, {}, {}}},
       "is longer than the 63 bytes"},
      {"sql_variant",
       {FakeTable{"dbo", "A", {col("a", "int")}, {{1LL}}, {}},
        FakeTable{"dbo", "V", {col("v", "sql_variant")}, {}, {}}},
       "Table dbo.V, column v: the sql_variant type"},
  };
  for (const auto& c : cases) {
    // A new database for each case, so the table count below can only come from this copy.
    ScratchPgDatabase tgt(pg);
    FakeCatalogue src;
    src.tables = c.tables;
    EXPECT_THAT(error_of([&] { migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name()); }),
                HasSubstr(c.error))
        << c.name;
    EXPECT_EQ(tgt.scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema NOT IN "
                         "('pg_catalog', 'information_schema')"),
              "0")
        << c.name;
  }
  // A view of the target on a table the copy replaces is not dropped along with it.
  ScratchPgDatabase tgt(pg);
  // PostgreSQL refuses to drop a table that a view depends on unless CASCADE is given, and CASCADE
  // would remove the view as well.
  tgt.exec("CREATE TABLE public.\"T\" (x int); CREATE VIEW keep AS SELECT x FROM public.\"T\"");
  FakeCatalogue src;
  src.tables = {FakeTable{"dbo", "T", {col("x", "int")}, {{1LL}}, {}}};
  EXPECT_THAT(error_of([&] { migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name()); }),
              HasSubstr("the migration does not remove them and wrote nothing"));
  // Two things in one query: the view can still be read, and the 0 shows that the source row did
  // not get into the old table.
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM keep"), "0");
}

// Unlike the refusals, these problems appear only when the rows are read or counted, so nothing is
// claimed about what the target holds afterwards.
TEST(MssqlToPostgres, ValuesThePostgresCannotKeepFailTheCopy) {
  BRENMOOR_REQUIRE_PG(pg);
  struct Case {
    const char* name;
    FakeTable table;
    const char* error;
  };
  // The text is given with its length of 3, since a plain literal would end at the NUL; PostgreSQL
  // text cannot store that character. In the last case COUNT_BIG answers 4 while three rows are
  // delivered, so the check after the copy has to compare the source's own count with the target,
  // not with the rows it received.
  const Case cases[] = {
      {"NUL in text", FakeTable{"dbo", "T", {col("t", "nvarchar", -1LL)}, {{std::string("a\0b", 3)}}, {}},
       "Table dbo.T, column t: a text holding a NUL character"},
      {"100 ns",
       FakeTable{"dbo", "T", {col("d", "datetime2")}, {{std::string("2024-01-01 00:00:00.0000001")}}, {}},
       "Table dbo.T, column d: the value has a hundreds-of-nanoseconds digit"},
      {"a count that differs", FakeTable{"dbo", "T", {col("x", "int")}, {{1LL}, {2LL}, {3LL}}, 4},
       "Table dbo.T: source 4 rows, target 3 rows"},
  };
  for (const auto& c : cases) {
    ScratchPgDatabase tgt(pg);
    FakeCatalogue src;
    src.tables = {c.table};
    EXPECT_THAT(error_of([&] { migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name()); }),
                HasSubstr(c.error))
        << c.name;
  }
  // A catalogue without tables is an error, not a successful copy of nothing. The whole message is
  // compared here, not just a part of it.
  FakeCatalogue empty;
  ScratchPgDatabase tgt(pg);
  EXPECT_EQ(error_of([&] { migrate_mssql_to_postgres(empty.adapter(), "shop", credentials_of(pg), tgt.name()); }),
            "The source MS SQL database holds no user tables.");
}

TEST(MssqlToPostgres, AStopEndsTheCopy) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase tgt(pg);
  FakeCatalogue src;
  src.tables = {many_rows("dbo", "A"), many_rows("dbo", "B")};
  // Written by the progress callback and read by the stop callback; atomic because the two need
  // not run on the same thread.
  std::atomic<bool> stop{false};
  // The stop comes as the second table begins: its rows are not read.
  auto progress = [&](double, const std::string& m) {
    // The (2/2) is part of the message sent before a table and not of the one with OK after it, so
    // the stop is set before the rows of dbo.B are copied.
    if (m.find("dbo.B (2/2)") != std::string::npos) stop = true;
  };
  EXPECT_EQ(error_of([&] {
              migrate_mssql_to_postgres(src.adapter(), "shop", credentials_of(pg), tgt.name(), progress,
                                        [&] { return stop.load(); });
            }),
            "CANCELLED");
  // The query would fail if the table did not exist, so a 0 also says that B had already been
  // created when the stop came.
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM public.\"B\""), "0");
  // The second table's rows are abandoned on the server, not read to their end.
  EXPECT_THAT(src.log(), ::testing::Contains("cancel"));
}

// migrate_cross_engine gets credentials and engine names instead of an adapter, so the fake can
// only be reached through the adapter's default runtime.
TEST(MssqlToPostgres, TheDispatcherReachesTheSourceServerOfTheRecord) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase tgt(pg);
  FakeCatalogue src;
  src.tables = {FakeTable{"dbo", "T", {col("x", "int")}, {{41LL}}, {}}};
  // The lambda keeps its own copy of this handle and does not refer to src.
  auto server = src.fake.server;
  MssqlAdapter::Runtime rt;
  rt.driver_manager = [server] { return server->manager(); };
  // This default is shared by the whole process, so it has to be put back after the call. That
  // happens before the checks, because a failed ASSERT leaves the test at once and would skip a
  // reset placed further down.
  MssqlAdapter::set_default_runtime_for_tests(rt);
  Credentials mssql = brenmoor::testing::mssql_creds();
  mssql.host = "sql.example";
  const auto counts = migrate_cross_engine("MSSQL", "Postgres", mssql, credentials_of(pg), "shop", tgt.name());
  MssqlAdapter::set_default_runtime_for_tests({});
  EXPECT_EQ(counts.at("dbo.T").target_rows, 1);
  EXPECT_EQ(tgt.scalar("SELECT x FROM public.\"T\""), "41");
  // Fatal, as the lines below index the first connection string.
  ASSERT_EQ(server->connects().size(), 1u);
  // The host from the credentials and the database name given to the call must both reach the
  // driver, each wrapped in braces.
  EXPECT_THAT(server->connects()[0], HasSubstr("SERVER={tcp:sql.example,1433}"));
  EXPECT_THAT(server->connects()[0], HasSubstr("DATABASE={shop}"));
}

// ---- SQL Server -> MariaDB ----------------------------------------------------------------------

TEST(MssqlToMysql, EdgeValuesNamesAndIdentityArrive) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase tgt(my);
  FakeCatalogue src;
  // A copy that can be changed for this target: the fake does not evaluate SWITCHOFFSET, so the
  // cell has to hold the UTC time already, 23:30 at +02:00 being 21:30.
  FakeTable edge = edge_table();
  // What the server gives for the zone column read in UTC.
  edge.rows[0][8] = std::string("2024-02-29 21:30:00.9999990");
  // Two identity columns: the first becomes the key; a copied 0 stays 0.
  FakeTable two_ids{
      "Sales",
      "Orders",
      {col("a", "int", SQLNULL, 10LL, 0LL, false, 1), col("b", "bigint", SQLNULL, 19LL, 0LL, false, 1)},
      {{0LL, 5LL}, {7LL, 6LL}},
      {}};
  src.tables = {edge, two_ids, many_rows("dbo", "Many")};

  const auto counts = migrate_mssql_to_mysql(src.adapter(), "shop", credentials_of(my), tgt.name());
  // Fatal, so that a missing entry is reported here and not as an exception from at().
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.at("dbo.Orders").target_rows, 3);
  EXPECT_EQ(counts.at("Sales.Orders").target_rows, 2);
  EXPECT_EQ(counts.at("dbo.Many").source_rows, 2001);
  EXPECT_EQ(counts.at("dbo.Many").target_rows, 2001);

  struct Case {
    const char* expr;
    const char* expected;
  };
  // The same edge row as for PostgreSQL, in MariaDB's spelling: booleans read as 1, the exponent
  // has no plus sign and HEX gives capitals. seq_0_to_255 is a virtual table of MariaDB's sequence
  // engine and supplies the 256 numbers for the Blob comparison.
  const Case cases[] = {
      {"Name", "zażółć gęślą jaźń 😀 \"q\" \\ tab\tnl\n"},
      {"CAST(Amount AS CHAR)", "9999999999999999999999999999.9999999999"},
      {"CAST(Price AS CHAR)", "922337203685477.5807"},
      {"HEX(`Blob`) = (SELECT GROUP_CONCAT(LPAD(HEX(seq), 2, '0') ORDER BY seq SEPARATOR '') FROM "
       "seq_0_to_255)",
       "1"},
      {"Guid", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"CAST(Flag AS CHAR)", "1"},
      {"CAST(`At` AS CHAR)", "2024-02-29 23:59:59.123456"},
      {"CAST(AtZone AS CHAR)", "2024-02-29 21:30:00.999999"},
      {"CAST(Ratio AS CHAR)", "1.5e300"},
      {"CAST(Small AS CHAR)", "0.1"},
      {"CAST(Clock AS CHAR)", "23:59:59.999999"},
      {"HEX(Version)", "00000000000007D1"},
      {"Node", "/1/2/"},
      {"CAST(Big AS CHAR)", "-9223372036854775808"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tgt.scalar(std::string("SELECT ") + c.expr + " FROM Orders WHERE Id = 1"), c.expected)
        << c.expr;
  EXPECT_EQ(
      tgt.scalar(
          "SELECT COUNT(*) FROM Orders WHERE Id = 3 AND Name IS NULL AND `Blob` IS NULL AND AtZone IS NULL"),
      "1");
  // dbo tables keep their names, others take the schema as a prefix; identity becomes the key.
  EXPECT_EQ(
      tgt.scalar(
          "SELECT GROUP_CONCAT(CONCAT(TABLE_NAME, '.', COLUMN_NAME, ' ', COLUMN_TYPE, ' ', COLUMN_KEY, ' ', "
          "EXTRA) ORDER BY TABLE_NAME, ORDINAL_POSITION SEPARATOR ', ') FROM information_schema.COLUMNS "
          "WHERE TABLE_SCHEMA = DATABASE() AND (TABLE_NAME = 'Sales_Orders' OR COLUMN_NAME IN ('Id', "
          "'Version'))"),
      "Orders.Id int(11) PRI auto_increment, Orders.Version binary(8)  , Sales_Orders.a int(11) PRI "
      "auto_increment, Sales_Orders.b bigint(20)  ");
  // An auto_increment column normally answers an inserted 0 with the next free number, so 0:5
  // shows that the copy turns this off. Only a can be auto_increment, as MariaDB allows one such
  // column per table; b keeps its values as a plain bigint.
  EXPECT_EQ(tgt.scalar("SELECT GROUP_CONCAT(CONCAT(a, ':', b) ORDER BY a) FROM Sales_Orders"), "0:5,7:6");
  EXPECT_EQ(src.fake.server->connects().size(), 1u);
  EXPECT_THAT(src.selects,
              ::testing::Contains(HasSubstr("CAST(SWITCHOFFSET([AtZone], '+00:00') AS datetime2(7))")));
  EXPECT_THAT(src.fake.server->problems(), ::testing::IsEmpty());
}

// Covers both problems found before writing and those met during or after the copy. The flag in
// each case tells them apart.
TEST(MssqlToMysql, RefusalsAndFailures) {
  BRENMOOR_REQUIRE_MYSQL(my);
  struct Case {
    const char* name;
    std::vector<FakeTable> tables;
    const char* error;
    // True where the catalogue alone is enough to refuse, and the target must then hold no table.
    // False where rows had to be copied first; the target's state is not checked for those.
    bool nothing_written;
  };
  // Names are compared without regard to case, so Orders and ORDERS collide. MySQL has no schemas
  // inside a database, so a.b is stored as a_b and meets dbo.a_b. In the last case nvarchar(2)
  // limits the target column to two characters and the server itself rejects abc, so the text of
  // the error is the server's.
  const Case cases[] = {
      {"names that differ only in case",
       {FakeTable{"dbo", "Orders", {col("a", "int")}, {}, {}},
        FakeTable{"dbo", "ORDERS", {col("a", "int")}, {}, {}}},
       "would land in one table",
       true},
      {"schema prefix meets a dbo table",
       {FakeTable{"dbo", "a_b", {col("a", "int")}, {}, {}}, FakeTable{"a", "b", {col("a", "int")}, {}, {}}},
       "The sources dbo.a_b and a.b would land in one table",
       true},
      {"sql_variant",
       {FakeTable{"dbo", "V", {col("v", "sql_variant")}, {}, {}}},
       "Table dbo.V, column v: the sql_variant type",
       true},
      {"a count that differs",
       {FakeTable{"dbo", "T", {col("x", "int")}, {{1LL}}, 2}},
       "Table dbo.T: source 2 rows, target 1 rows",
       false},
      {"a value MySQL refuses",
       {FakeTable{"dbo", "T", {col("s", "nvarchar", 2LL)}, {{std::string("abc")}}, {}}},
       "Data too long",
       false},
  };
  for (const auto& c : cases) {
    ScratchMysqlDatabase tgt(my);
    FakeCatalogue src;
    src.tables = c.tables;
    EXPECT_THAT(error_of([&] { migrate_mssql_to_mysql(src.adapter(), "shop", credentials_of(my), tgt.name()); }),
                HasSubstr(c.error))
        << c.name;
    if (c.nothing_written) {
      EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
                "0")
          << c.name;
    }
  }
}

// The same stop as on the PostgreSQL path, checked again for the MySQL target: the error is
// exactly CANCELLED, B exists but is empty, and the open read on the source is cancelled.
TEST(MssqlToMysql, AStopEndsTheCopy) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase tgt(my);
  FakeCatalogue src;
  src.tables = {many_rows("dbo", "A"), many_rows("dbo", "B")};
  std::atomic<bool> stop{false};
  auto progress = [&](double, const std::string& m) {
    // Matches the message sent before dbo.B, so table A is not affected by the stop through this
    // condition until the second table begins.
    if (m.find("dbo.B (2/2)") != std::string::npos) stop = true;
  };
  EXPECT_EQ(error_of([&] {
              migrate_mssql_to_mysql(src.adapter(), "shop", credentials_of(my), tgt.name(), progress,
                                     [&] { return stop.load(); });
            }),
            "CANCELLED");
  EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM B"), "0");
  EXPECT_THAT(src.log(), ::testing::Contains("cancel"));
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
