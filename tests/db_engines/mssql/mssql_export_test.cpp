// The logical export: T-SQL rendering of every value kind, the script layout over the scripted
// server, and that no data value can become a line a batch splitter reads as a command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "db_engines/mssql/mssql_fixture.h"
#include "util/files.h"
#include "util/stopped.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using odbc::Value;
using A = MssqlAdapter;

// The scripts queue this exact text for the table list. Rows come back in the order a test gives
// them, and the export keeps that order.
const std::string kTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME\nFROM INFORMATION_SCHEMA.TABLES\nWHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";
// Selects seven values in the order that col() fills them, so a change in one needs the same
// change in the other. The two markers are bound to schema and table name, in that order.
const std::string kColumns =
    "SELECT\nc.COLUMN_NAME,\nc.DATA_TYPE,\nc.IS_NULLABLE,\nc.CHARACTER_MAXIMUM_LENGTH,\nc.NUMERIC_PRECISION,\n"
    "c.NUMERIC_SCALE,\nCOLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, 'IsIdentity') "
    "AS IS_IDENTITY\nFROM INFORMATION_SCHEMA.COLUMNS c\nWHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

Value t(const std::string& s) { return Value(s); }
Value n(long long v) { return Value(v); }
// A default-constructed Value stands for SQL NULL, and it also serves as "not given" for length,
// precision and scale in column records.
const Value null{};

// The offset is in minutes and the fraction in microseconds: off = -330 is rendered as -05:30, and
// us = 250 as .000250.
odbc::DateTimeOffset dt(int y, int mo, int d, int h, int mi, int s, int us, int off = 0) {
  return odbc::DateTimeOffset{y, mo, d, h, mi, s, us, off};
}

// name, type, nullable, max length, precision, scale, identity
MssqlColumnRecord col(const std::string& name, const std::string& type, const std::string& nullable = "YES",
                      Value len = {}, Value prec = {}, Value scale = {}, Value ident = n(0)) {
  // Length, precision and scale default to null, as for a type that has none, while identity
  // defaults to 0, a plain column. Pass null explicitly to test a missing identity flag.
  return {t(name), t(type), t(nullable), len, prec, scale, ident};
}

TEST(MssqlRender, LiteralsByValueKind) {
  struct Case {
    Value v;
    std::string want;
  };
  // A whole double keeps its ".0", so 1.0 does not turn into an integer literal, and very large or
  // small values switch to an exponent: 0.0001 stays positional while -2.5e-5 does not. Numbers
  // that arrive as text stay quoted, which keeps the trailing zeros of 123.4500. An empty byte
  // string is 0x, not NULL.
  const Case cases[] = {
      {null, "NULL"},
      {n(42), "42"},
      {n(-7), "-7"},
      {Value(1e16), "1e+16"},
      {Value(0.5), "0.5"},
      {Value(1.0), "1.0"},
      {Value(123.25), "123.25"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(-2.5e-5), "-2.5e-05"},
      {Value(0.0001), "0.0001"},
      {Value(123456789012345.6), "123456789012345.6"},
      {Value(odbc::Bytes{0x01, 0xAB}), "0x01ab"},
      {Value(odbc::Bytes{}), "0x"},
      {t("O'Brien"), "N'O''Brien'"},
      {t(""), "N''"},
      {t("123.4500"), "N'123.4500'"},
      {t("Zażółć \t gęślą \\ jaźń"), "N'Zażółć \t gęślą \\ jaźń'"},
      {Value(dt(2024, 2, 29, 10, 20, 30, 0, 120)), "'2024-02-29T10:20:30+02:00'"},
      {Value(dt(2024, 2, 29, 10, 20, 30, 250, -330)), "'2024-02-29T10:20:30.000250-05:30'"},
  };
  for (const auto& c : cases) EXPECT_EQ(A::_sql_literal(c.v), c.want) << c.want;
}

TEST(MssqlRender, FloatsReadBackExactly) {
  // Includes the smallest subnormal and the largest finite double, plus fractions with no exact
  // binary form, where too few digits would read back as a neighbouring value.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e20, 5e-324, 1.7976931348623157e308, -0.0001234, 9.999999e15,
                           1e15, 123456.789e-9};
  for (double v : values) {
    const std::string s = A::_sql_literal(Value(v));
    // The comparison is exact on purpose; a tolerance would hide a lost last digit.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    EXPECT_EQ(s.find_first_of("E"), std::string::npos) << s;
  }
}

TEST(MssqlRender, TypedLiteralsForDateAndTimeColumns) {
  struct Case {
    Value v;
    std::optional<std::string> type;
    std::string want;
  };
  // The column type decides the form. A date value for datetime2 is cut, not rounded, to
  // milliseconds (123456 µs gives .123, 999 µs gives .000) and a zero fraction is dropped, while
  // datetimeoffset keeps six digits and the offset. Text is trimmed and keeps all seven digits.
  // Placeholders such as "None", "N/D" or "0" become NULL for date and time types, yet "0" for an
  // int column stays N'0'. Other types, or no type, fall back to the untyped literal.
  const Case cases[] = {
      {Value(dt(2024, 1, 2, 3, 4, 5, 123456)), "datetime2", "CONVERT(datetime2, '2024-01-02T03:04:05.123', 126)"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 999)), "datetime2", "CONVERT(datetime2, '2024-01-02T03:04:05.000', 126)"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 0)), "datetime", "CONVERT(datetime, '2024-01-02T03:04:05', 126)"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 0)), "datetimeoffset", "CONVERT(datetimeoffset, '2024-01-02T03:04:05+00:00', 127)"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 500, 120)), "datetimeoffset",
       "CONVERT(datetimeoffset, '2024-01-02T03:04:05.000500+02:00', 127)"},
      {Value(dt(9999, 12, 31, 23, 59, 59, 999999, -840)), "datetimeoffset",
       "CONVERT(datetimeoffset, '9999-12-31T23:59:59.999999-14:00', 127)"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 0)), "date", "CONVERT(date, '2024-01-02', 23)"},
      {t("  2024-01-02 03:04:05.1234567 "), "datetime2", "CONVERT(datetime2, '2024-01-02T03:04:05.1234567', 126)"},
      {t("  2024-01-02 03:04:05.1234567 "), "DateTime2", "CONVERT(datetime2, '2024-01-02T03:04:05.1234567', 126)"},
      {t("2024-01-02 03:04"), "date", "CONVERT(date, '2024-01-02 03:04', 23)"},
      {t("2024-01-02t03:04 x y"), "datetime", "CONVERT(datetime, '2024-01-02t03:04 x y', 126)"},
      {t("2024-01-02 10:00:00.0000000 +02:00"), "datetimeoffset",
       "CONVERT(datetimeoffset, '2024-01-02T10:00:00.0000000 +02:00', 127)"},
      {t("00:00:00"), "time", "CONVERT(time, '00:00:00', 126)"},
      {t("1' OR '1"), "date", "CONVERT(date, '1'' OR ''1', 23)"},
      {t(""), "date", "NULL"},
      {t("   "), "time", "NULL"},
      {t("NULL"), "datetime", "NULL"},
      {t("None"), "datetime2", "NULL"},
      {t("N/D"), "smalldatetime", "NULL"},
      {t("0000-00-00"), "date", "NULL"},
      {t("0000-00-00 00:00:00"), "datetime", "NULL"},
      {t("0"), "time", "NULL"},
      {null, "date", "NULL"},
      {t("0"), "int", "N'0'"},
      {n(5), "int", "5"},
      {t("x"), std::nullopt, "N'x'"},
      {Value(dt(2024, 1, 2, 3, 4, 5, 0, 60)), "nvarchar", "'2024-01-02T03:04:05+01:00'"},
  };
  // The string_view points into the case's own string, which outlives the call. An absent type is
  // passed as nullopt, not as an empty name.
  for (const auto& c : cases)
    EXPECT_EQ(A::_sql_literal_typed(c.v, c.type ? std::optional<std::string_view>(*c.type) : std::nullopt), c.want)
        << c.want;
}

TEST(MssqlRender, ColumnDeclarations) {
  struct Case {
    MssqlColumnRecord row;
    std::string want;
  };
  // Length -1 or null gives (max), and a length may arrive as text, as "4000" does. For decimal, a
  // null or zero precision falls back to (18,0), but for time a scale of 0 is a real value and
  // gives time(0); only a null scale leaves the brackets out. Just "NO", in either case, means NOT
  // NULL, so an empty flag gives NULL.
  const Case cases[] = {
      {col("id", "int", "NO", {}, n(10), n(0), n(1)), "int IDENTITY(1,1) NOT NULL"},
      {col("n", "NVARCHAR", "YES", n(-1)), "nvarchar(max) NULL"},
      {col("n", "varchar", "YES", {}), "varchar(max) NULL"},
      {col("b", "varbinary", "NO", n(16)), "varbinary(16) NOT NULL"},
      {col("c", "nchar", "YES", t("4000")), "nchar(4000) NULL"},
      {col("d", "numeric", "NO"), "numeric(18,0) NOT NULL"},
      {col("d", "decimal", "YES", {}, n(9), n(4)), "decimal(9,4) NULL"},
      {col("d", "decimal", "YES", {}, n(0), n(0)), "decimal(18,0) NULL"},
      {col("t", "datetime2", "YES", {}, {}, n(3)), "datetime2(3) NULL"},
      {col("t", "datetime2", "YES"), "datetime2 NULL"},
      {col("t", "time", "YES", {}, {}, n(0)), "time(0) NULL"},
      {col("t", "datetimeoffset", "NO", {}, {}, n(7)), "datetimeoffset(7) NOT NULL"},
      {col("m", "money", ""), "money NULL"},
      {col("x", "xml", "no"), "xml NOT NULL"},
      {col("i", "bigint", "NO", {}, {}, {}, null), "bigint NOT NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(A::_column_type_sql(c.row), c.want) << c.want;
  // A length that is not a number must raise an error rather than end up in the CREATE TABLE text.
  EXPECT_THROW(A::_column_type_sql(col("n", "nvarchar", "YES", t("ten"))), std::invalid_argument);
}

// Values that would end a line: none of them may leave a line break in the script.
TEST(MssqlRender, TextWithLineBreaksStaysOnOneLine) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Each break character becomes an NCHAR call by code point, so U+2028 is NCHAR(8232), and the
  // text between breaks stays quoted. The first piece is always present, even as N'', because it
  // carries the CONVERT to nvarchar(max): without it SQL Server would cut a concatenation of
  // shorter strings at 4000 characters. Later empty pieces are skipped, so "\r\n" gives two
  // adjacent NCHAR calls. The last case holds incomplete starts of U+0085 and U+2028, which must
  // not count as breaks.
  const Case cases[] = {
      {"a\nGO\nb", "(CONVERT(nvarchar(max), N'a') + NCHAR(10) + N'GO' + NCHAR(10) + N'b')"},
      {"\nUSE master\n", "(CONVERT(nvarchar(max), N'') + NCHAR(10) + N'USE master' + NCHAR(10))"},
      {"it's\r\nGO", "(CONVERT(nvarchar(max), N'it''s') + NCHAR(13) + NCHAR(10) + N'GO')"},
      {"x\u2028GO\u2029\u0085\v\f\x1c\x1d\x1ey",
       "(CONVERT(nvarchar(max), N'x') + NCHAR(8232) + N'GO' + NCHAR(8233) + NCHAR(133) + NCHAR(11) + NCHAR(12) + "
       "NCHAR(28) + NCHAR(29) + NCHAR(30) + N'y')"},
      {"plain '' text", "N'plain '''' text'"},
      // Bytes that are no UTF-8 pass unchanged.
      {"\xC2\x41\xE2\x80", "N'\xC2\x41\xE2\x80'"},
  };
  for (const auto& c : cases) {
    const std::string got = A::_sql_literal(Value(c.value));
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(_has_line_boundary(got)) << got;
  }
  // The typed path builds its own literal, so it needs its own check; here only the absence of a
  // break matters, not the exact text.
  const std::string typed = A::_sql_literal_typed(Value(std::string("2024-01-02\nGO")), "date");
  EXPECT_FALSE(_has_line_boundary(typed)) << typed;
}

// Binary mode keeps the bytes as written, so the layout checks see the real line ends. A file that
// can't be opened reads as an empty string.
std::string read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One export run with everything a test inspects afterwards. Queue the server's answers and set
// cancel before calling run().
struct Export {
  MssqlFake f;
  util::ScopedTempPath out = util::ScopedTempPath::file({}, "mssql-export-", ".sql");
  std::vector<std::pair<int, std::string>> progress;
  // Filled only when the export returns; after a throw it stays empty, while progress and the
  // script still show how far the run got.
  std::vector<std::string> warnings;
  std::function<bool()> cancel;

  // The adapter lives only for this call, so the log read afterwards covers the whole connection.
  void run(const std::string& db = "shop") {
    auto a = f.adapter();
    warnings = a._export_database_sql(
        db, out.path().string(), [this](int p, const std::string& m) { progress.emplace_back(p, m); }, cancel);
  }
  std::string script() const { return read(out.path().string()); }
};

TEST(MssqlExport, EmptyDatabaseGivesTheHeaderOnly) {
  Export e;
  e.f.server->expect(kTables).rows({});
  e.run("Sklep ]1");
  EXPECT_EQ(e.script(), "SET NOCOUNT ON;\nUSE [Sklep ]]1];\nGO\n\n");
  EXPECT_EQ(e.progress, (std::vector<std::pair<int, std::string>>{{100, "MS SQL export completed"}}));
  // The streamed front() is evaluated only if the check fails, that is, when the list has an
  // entry; the macro skips it on success.
  EXPECT_TRUE(e.f.server->problems().empty()) << e.f.server->problems().front();
  const auto log = e.f.server->log();
  // The same name is escaped by two rules: the USE statement doubles the closing bracket, while
  // the connection string takes the name unchanged inside braces.
  EXPECT_NE(log.front().find("DATABASE={Sklep ]1}"), std::string::npos) << log.front();
  EXPECT_EQ(log.back(), "close");
  struct stat st {};
  ASSERT_EQ(::stat(e.out.path().c_str(), &st), 0);
  // The script holds the database's data, so only its owner may read or write it. The mask drops
  // the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MssqlExport, TablesHeadsChunksAndIdentity) {
  Export e;
  e.f.server->expect(kTables).rows({{t("dbo"), t("O'Brien")}, {t("dbo"), t("a]b")}, {t("dbo"), t("gone")},
                                     {t("sales"), t("Empty")}});
  // O'Brien: an identity table with a rowversion column, 2 rows.
  e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("O'Brien")})
      .rows({col("id", "int", "NO", {}, n(10), n(0), n(1)), col("note", "nvarchar", "YES", n(20)),
             col("rv", "timestamp", "NO"), col("at", "datetime2", "YES", {}, {}, n(7))});
  // The select list leaves out rv, and the CREATE TABLE and INSERT lists below must leave it out
  // too, or values and columns would no longer line up.
  e.f.server->expect("SELECT [id], [note], [at] FROM [dbo].[O'Brien]")
      .rows({{n(1), t("it's"), t("2024-01-02 03:04:05.1200000")}, {n(2), null, null}});
  // a]b: 5 plain columns, 1050 rows: chunks of 500, 500, 50 with 50 rows per INSERT.
  std::vector<MssqlColumnRecord> five;
  for (const char* c : {"c1", "c2", "c3", "c4", "c5"}) five.push_back(col(c, "int"));
  e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("a]b")}).rows(five);
  std::vector<odbc::Row> many;
  for (long long i = 0; i < 1050; ++i) many.push_back({n(i), n(1), n(2), n(3), n(4)});
  e.f.server->expect("SELECT [c1], [c2], [c3], [c4], [c5] FROM [dbo].[a]]b]").rows(many);
  // gone: no columns any more.
  e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("gone")}).rows({});
  e.f.server->expect(kColumns, std::vector<Value>{t("sales"), t("Empty")}).rows({col("x", "bit")});
  e.f.server->expect("SELECT [x] FROM [sales].[Empty]").rows({});
  e.run();
  EXPECT_TRUE(e.f.server->problems().empty()) << e.f.server->problems().front();

  const std::string s = e.script();
  // SQL Server allows IDENTITY_INSERT to be ON for one table per session, so the chunk switches it
  // on and off around its own rows. The first GO after the rows ends the chunk and the second ends
  // the table. The OBJECT_ID guard takes the name inside a string, hence the doubled quote there
  // but not in the bracketed name.
  const std::string obrien =
      "-- Table: dbo.O'Brien\n"
      "IF OBJECT_ID(N'dbo.O''Brien', N'U') IS NULL\n"
      "BEGIN\n"
      "    CREATE TABLE [dbo].[O'Brien] (\n"
      "        [id] int IDENTITY(1,1) NOT NULL,\n"
      "        [note] nvarchar(20) NULL,\n"
      "        [at] datetime2(7) NULL\n"
      "    );\n"
      "END\n"
      "GO\n"
      "SET IDENTITY_INSERT [dbo].[O'Brien] ON;\n"
      "INSERT INTO [dbo].[O'Brien] ([id], [note], [at]) VALUES\n"
      "(1, N'it''s', CONVERT(datetime2, '2024-01-02T03:04:05.1200000', 126)),\n"
      "(2, NULL, NULL);\n"
      "SET IDENTITY_INSERT [dbo].[O'Brien] OFF;\n"
      "GO\n"
      "GO\n"
      "\n";
  EXPECT_NE(s.find(obrien), std::string::npos) << s.substr(0, 800);
  EXPECT_EQ(e.warnings, (std::vector<std::string>{
                            "Table dbo.O'Brien: rowversion column rv left out (the server gives its values)."}));

  // The batches the import will see.
  const auto batches = split_go_batches(s);
  std::size_t ab_chunks = 0, ab_inserts = 0, ab_rows = 0;
  for (const auto& b : batches) {
    // Skips the header, the table heads and the other tables' rows.
    if (b.find("INSERT INTO [dbo].[a]]b]") == std::string::npos) continue;
    ++ab_chunks;
    std::size_t inserts = 0, rows = 0;
    for (std::size_t p = 0; (p = b.find("INSERT INTO", p)) != std::string::npos; ++p) ++inserts;
    // Each row starts its own line with a bracket, whereas the column list's bracket follows a
    // space, so this counts rows only.
    for (std::size_t p = 0; (p = b.find("\n(", p)) != std::string::npos; ++p) ++rows;
    EXPECT_EQ(b.find("IDENTITY_INSERT"), std::string::npos);
    ab_inserts += inserts;
    ab_rows += rows;
    // Two full chunks hold 10 INSERTs of 50 rows each and the last holds one, so the totals are 10
    // + 10 + 1 = 21 INSERTs and 1050 rows.
    if (ab_chunks < 3) {
      EXPECT_EQ(inserts, 10u);
      EXPECT_EQ(rows, 500u);
    } else {
      EXPECT_EQ(inserts, 1u);
      EXPECT_EQ(rows, 50u);
    }
  }
  EXPECT_EQ(ab_chunks, 3u);
  EXPECT_EQ(ab_inserts, 21u);
  EXPECT_EQ(ab_rows, 1050u);
  // No head for the table without columns; the empty table's head is followed by the table end.
  EXPECT_EQ(s.find("gone"), std::string::npos);
  EXPECT_NE(s.find("        [x] bit NULL\n    );\nEND\nGO\nGO\n\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("GO\nGO\n\n"));
  // The percentage is the table's index over the table count, sent before its rows: with four
  // tables 0, 25, 50, 75. A table without columns still counts and is reported, though it leaves
  // nothing in the script.
  EXPECT_EQ(e.progress, (std::vector<std::pair<int, std::string>>{{0, "MS SQL export: dbo.O'Brien"},
                                                                  {25, "MS SQL export: dbo.a]b"},
                                                                  {50, "MS SQL export: dbo.gone"},
                                                                  {75, "MS SQL export: sales.Empty"},
                                                                  {100, "MS SQL export completed"}}));
}

TEST(MssqlExport, LargeObjectColumnsGetOneRowPerInsert) {
  Export e;
  e.f.server->expect(kTables).rows({{t("dbo"), t("docs")}});
  // The length of -1 makes body an nvarchar(max) column, which is what changes the grouping here.
  e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("docs")})
      .rows({col("id", "int"), col("body", "nvarchar", "YES", n(-1))});
  std::vector<odbc::Row> rows;
  for (long long i = 0; i < 150; ++i) rows.push_back({n(i), t("x")});
  e.f.server->expect("SELECT [id], [body] FROM [dbo].[docs]").rows(rows);
  e.run();
  std::vector<std::size_t> inserts;
  for (const auto& b : split_go_batches(e.script())) {
    std::size_t k = 0;
    for (std::size_t p = 0; (p = b.find("INSERT INTO", p)) != std::string::npos; ++p) ++k;
    // Batches without an INSERT, the header and the table head, are passed over, so the list holds
    // data chunks only. With one row per INSERT, 150 rows give chunks of 100 and 50, against 500
    // rows for the plain columns above.
    if (k) inserts.push_back(k);
  }
  EXPECT_EQ(inserts, (std::vector<std::size_t>{100, 50}));
}

// Data that reads like batch separators or a database switch stays data: the split script holds
// exactly the batches the export made, and every value arrives whole.
TEST(MssqlExport, NoDataValueBecomesACommand) {
  Export e;
  // Covers GO alone and with a count, after both \n and \r\n, a Unicode line separator, quotes
  // that try to close the literal, and the sqlcmd commands :r and !!.
  const std::vector<std::string> hostile = {"\nGO\n", "\nUSE master\n", "'", "x\r\nGO 5\r\n", "\u2028GO\u2028",
                                            "'); DROP TABLE t; --", "\n:r /etc/passwd\n", "\n!! id\n"};
  e.f.server->expect(kTables).rows({{t("dbo"), t("t")}});
  e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("t")})
      .rows({col("v", "nvarchar", "YES", n(100)), col("w", "varchar", "YES", n(100))});
  std::vector<odbc::Row> rows;
  for (const auto& h : hostile) rows.push_back({t(h), t(h)});
  e.f.server->expect("SELECT [v], [w] FROM [dbo].[t]").rows(rows);
  e.run();
  const std::string s = e.script();
  const auto batches = split_go_batches(s);
  // Stops the test here on a wrong count, since batches[0] and batches[2] are read below. The
  // doubled GO at the end of the table adds no batch, because the splitter drops empty ones.
  ASSERT_EQ(batches.size(), 3u) << s;  // header, head, one chunk
  EXPECT_EQ(batches[0], "SET NOCOUNT ON;\nUSE [shop];");
  // With the second argument set, the splitter leaves out the USE line, so the batches can run in
  // another database.
  EXPECT_EQ(split_go_batches(s, true)[0], "SET NOCOUNT ON;");
  // Every script line is one the export wrote: no line starts with data.
  std::istringstream lines(s);
  std::size_t data_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    // getline splits on \n alone, so a stray \r or U+2028 would still be inside the line and is
    // caught here.
    EXPECT_FALSE(_has_line_boundary(line)) << line;
    if (line.starts_with("(")) ++data_lines;
    EXPECT_FALSE(line.starts_with(":") || line.starts_with("!!") || line.starts_with("USE master")) << line;
  }
  // One line per row: eight values, eight lines, each carrying the value twice, for v and w.
  EXPECT_EQ(data_lines, hostile.size());
  // The quote in the data is doubled right after the opening one, so the bracket and the DROP stay
  // inside the literal.
  EXPECT_NE(batches[2].find("N'''); DROP TABLE t; --'"), std::string::npos);
}

TEST(MssqlExport, RefusesNamesWithLineBreaksAndStops) {
  {
    Export e;
    EXPECT_THROW(e.run("shop\nGO"), std::runtime_error);
    EXPECT_TRUE(e.f.server->log().empty());  // refused before connecting
  }
  {
    Export e;
    // This name comes from the server, not the caller, so it can be refused only after connecting;
    // the connection must still be closed, as the last check shows.
    e.f.server->expect(kTables).rows({{t("dbo"), t("x\nGO\nDROP DATABASE shop")}});
    try {
      e.run();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& err) {
      EXPECT_NE(std::string(err.what()).find("holds a line break"), std::string::npos) << err.what();
    }
    EXPECT_EQ(e.script().find("DROP"), std::string::npos);
    EXPECT_EQ(e.f.server->log().back(), "close");
  }
  {
    // A stop while the second table is written: the first table is whole, the second's head and
    // its first chunk stay, and the call fails with "CANCELLED".
    Export e;
    e.f.server->expect(kTables).rows({{t("dbo"), t("a")}, {t("dbo"), t("b")}});
    e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("a")}).rows({col("id", "int")});
    e.f.server->expect("SELECT [id] FROM [dbo].[a]").rows({{n(1)}});
    e.f.server->expect(kColumns, std::vector<Value>{t("dbo"), t("b")}).rows({col("id", "int")});
    std::vector<odbc::Row> rows;
    for (long long i = 0; i < 1200; ++i) rows.push_back({n(i)});
    e.f.server->expect("SELECT [id] FROM [dbo].[b]").rows(rows);
    int chunks_seen = 0;
    // The size test comes first, so polls made during the first table are not counted. Once the
    // second table is reported, the first poll lets its first chunk through and the second one
    // stops the run.
    e.cancel = [&] { return e.progress.size() == 2 && ++chunks_seen > 1; };
    try {
      e.run();
      ADD_FAILURE() << "no stop";
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "CANCELLED");
      // Callers can catch a stop as a runtime_error, but should tell it from a real failure by
      // this type, not by the message.
      EXPECT_NE(dynamic_cast<const brenmoor::util::Stopped*>(&err), nullptr) << "a stop is told by its type";
    }
    const std::string s = e.script();
    EXPECT_NE(s.find("INSERT INTO [dbo].[a] ([id]) VALUES\n(1);\nGO\nGO\n\n-- Table: dbo.b"), std::string::npos) << s;
    const auto batches = split_go_batches(s);
    EXPECT_EQ(batches.size(), 5u);  // header, a head, a chunk, b head, b first chunk
    // The last report is that of the second table, 1 of 2 done; a stopped run must not report 100.
    EXPECT_EQ(e.progress.back().first, 50);
    EXPECT_EQ(e.f.server->log().back(), "close");
  }
}

}  // namespace
}  // namespace brenmoor::testing
