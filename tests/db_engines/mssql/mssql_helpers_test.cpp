// The adapter's pure parts: quoting, the datetimeoffset converter, GO batches, error texts, the
// script tool settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mssql/mssql_fixture.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
namespace fs = std::filesystem;
using odbc::Bytes;
using odbc::DateTimeOffset;
using odbc::Value;

// A hash is hidden when PASSWORD follows WITH as a separate word and the value starts with 0x, in
// either letter case. The text around it, spacing included, stays as written. A quoted password
// and the run-together WITHPASSWORD come back unchanged.
TEST(MssqlPasswordHashes, HashesAreMaskedInTextsOfAnyLength) {
  using brenmoor::db_engines::mask_password_hashes;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"CREATE LOGIN [a] WITH PASSWORD = 0x0200AB HASHED", "CREATE LOGIN [a] WITH PASSWORD = <password hash hidden> HASHED"},
      {"with\tpassword=0XFF;", "with\tpassword=<password hash hidden>;"},
      {"WITH PASSWORD = 'plain'", "WITH PASSWORD = 'plain'"},
      {"WITHPASSWORD = 0x01", "WITHPASSWORD = 0x01"},
      {"a WITH PASSWORD = 0x01, b WITH  PASSWORD =0x02", "a WITH PASSWORD = <password hash hidden>, b WITH  PASSWORD =<password hash hidden>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_password_hashes(c.in), c.out) << c.in;
  // Half a million digits make one match; a matcher that recurses for each character would run out
  // of stack here.
  const std::string huge = "WITH PASSWORD = 0x" + std::string(500000, 'A') + " HASHED";
  EXPECT_EQ(mask_password_hashes(huge), "WITH PASSWORD = <password hash hidden> HASHED");
}

// Inside a SQL literal only the single quote ends the text, so brackets, semicolons and
// backslashes pass through. In a bracketed name the closing bracket plays that part: a]b'c becomes
// [a]]b'c] with its quote untouched.
TEST(MssqlFrame, SqlEscapeDoublesOnlySingleQuotes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},          {"O'Brien", "O''Brien"},   {"'", "''"},
                        {"''", "''''"},    {"a]b;--\\ż", "a]b;--\\ż"}, {"N'x'); DROP--", "N''x''); DROP--"}};
  for (const auto& c : cases) EXPECT_EQ(MssqlAdapter::_sql_escape(c.in), c.out) << c.in;
  EXPECT_EQ(MssqlAdapter::_q_ident("a]b'c"), "[a]]b'c]");
  EXPECT_EQ(MssqlAdapter::_q_ident(""), "[]");
}

TEST(MssqlFrame, FactoryMakesTheAdapterWithoutTouchingOdbc) {
  auto a = get_adapter("MSSQL", {});
  EXPECT_EQ(a->engine(), "mssql");
  EXPECT_TRUE(is_supported_engine("mssql"));
  // No unixODBC reachable: the first connection says what is missing; nothing else breaks.
  MssqlAdapter::Runtime rt;
  // The load sits inside the callable, so building the adapter throws nothing and the failure
  // shows up in _connect.
  rt.driver_manager = []() -> std::shared_ptr<odbc::DriverManager> {
    return odbc::load_driver_manager("libodbc-not-installed.so.2");
  };
  MssqlAdapter missing(mssql_creds(), rt);
  try {
    missing._connect();
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), MSSQL_MISSING_ODBC);
    try {
      // The fixed text is the outer exception and the loader's own error, which names the library,
      // travels nested in it. With nothing nested this call returns and the FAIL below is reached.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const odbc::OdbcUnavailable& cause) {
      EXPECT_NE(std::string(cause.what()).find("libodbc-not-installed.so.2"), std::string::npos);
    }
  }
  // The same failure comes back as a result here instead of an exception.
  const auto t = missing.test_connection();
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.message, MSSQL_MISSING_ODBC);
}

// Builds the raw little-endian structure: six 16-bit fields from year to second, a 32-bit fraction
// in nanoseconds at byte 12, then offset hours at 16 and offset minutes at 18. Negative offsets
// are stored in two's complement, so -5 becomes the bytes FB FF. Another size than 20 gives a cut
// or padded buffer for the length checks.
Bytes dto(int y, int mo, int d, int h, int mi, int s, std::uint32_t frac, int oh, int om, std::size_t size = 20) {
  Bytes b(size, 0);
  auto put16 = [&](std::size_t at, int v) {
    // A field that does not fit whole is left out: at size 19 the offset minutes would need byte
    // 19, so byte 18 stays zero.
    if (at + 1 >= b.size()) return;
    b[at] = static_cast<unsigned char>(v & 0xff);
    b[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
  };
  put16(0, y), put16(2, mo), put16(4, d), put16(6, h), put16(8, mi), put16(10, s);
  for (int i = 0; i < 4 && 12 + i < static_cast<int>(b.size()); ++i) b[12 + i] = (frac >> (8 * i)) & 0xff;
  put16(16, oh), put16(18, om);
  return b;
}

TEST(MssqlConverter, DatetimeoffsetEdgeValues) {
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<DateTimeOffset> expected;  // nothing: the conversion fails
  };
  // Nanoseconds are cut to microseconds, never rounded: 1500 gives 1, and 999999999 gives 999999
  // without moving into the next year. Offset hours and minutes are added with their signs, so -5
  // and -30 make -330 while 5 and -30 make 270. An offset of a full day either way, an impossible
  // date or a length other than 20 bytes must throw.
  const Case cases[] = {
      {"sub-microsecond cut", dto(2024, 3, 1, 12, 0, 0, 1500, -5, -30), DateTimeOffset{2024, 3, 1, 12, 0, 0, 1, -330}},
      {"no second roll-over", dto(2024, 12, 31, 23, 59, 59, 999999999, 0, 0),
       DateTimeOffset{2024, 12, 31, 23, 59, 59, 999999, 0}},
      {"signed fields add", dto(2000, 1, 1, 0, 0, 0, 0, 5, -30), DateTimeOffset{2000, 1, 1, 0, 0, 0, 0, 270}},
      {"+14:00", dto(9999, 12, 31, 0, 0, 0, 0, 14, 0), DateTimeOffset{9999, 12, 31, 0, 0, 0, 0, 840}},
      {"leap day", dto(2024, 2, 29, 1, 2, 3, 0, 0, 0), DateTimeOffset{2024, 2, 29, 1, 2, 3, 0, 0}},
      {"24 hours offset", dto(2024, 1, 1, 0, 0, 0, 0, 24, 0), std::nullopt},
      {"-24 hours offset", dto(2024, 1, 1, 0, 0, 0, 0, -24, 0), std::nullopt},
      {"no 29 February", dto(2023, 2, 29, 0, 0, 0, 0, 0, 0), std::nullopt},
      {"all zeros", Bytes(20, 0), std::nullopt},
      {"19 bytes", dto(2024, 3, 1, 12, 0, 0, 0, 0, 0, 19), std::nullopt},
      {"21 bytes", dto(2024, 3, 1, 12, 0, 0, 0, 0, 0, 21), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(std::get<DateTimeOffset>(_mssql_datetimeoffset_converter(Value(c.raw))), *c.expected);
    } else {
      EXPECT_THROW(_mssql_datetimeoffset_converter(Value(c.raw)), std::invalid_argument);
    }
  }
  // Values that are no raw structure come back as they are.
  for (const Value& v : {Value(), Value(std::string("2024-01-01")), Value(5LL), Value(DateTimeOffset{})})
    EXPECT_EQ(_mssql_datetimeoffset_converter(v), v);
}

TEST(MssqlConverter, RegisteredForTypeMinus155AndFailuresSwallowed) {
  auto server = std::make_shared<FakeServer>();
  auto conn = server->manager()->connect("x", 1);
  _register_mssql_odbc_converters(*conn);
  EXPECT_EQ(server->log().back(), "converter -155");
  // A connection that cannot take converters must stay usable, so the registration has to swallow
  // this exception.
  struct Refusing : odbc::OdbcConnection {
    std::unique_ptr<odbc::OdbcCursor> cursor() override { return nullptr; }
    void set_autocommit(bool) override {}
    void set_query_timeout(int) override {}
    void add_output_converter(int, odbc::OutputConverter) override { throw std::runtime_error("no converters"); }
    void commit() override {}
    void rollback() override {}
    void close() override {}
  } refusing;
  EXPECT_NO_THROW(_register_mssql_odbc_converters(refusing));
}

TEST(MssqlBatches, GoSplitsOnEveryLineBoundary) {
  struct Case {
    const char* name;
    std::string script;
    bool skip_use;
    std::vector<std::string> batches;
  };
  const std::vector<std::string> two = {"SELECT 1", "SELECT 2"};
  // A line cuts only when it holds nothing but GO in any letter case with blanks around it; GO 5,
  // GO; and GO -- x stay in the batch text. Empty batches are dropped, and no SQL syntax is
  // parsed, so comments do not shield a GO. With skip_use a line goes when USE, after optional
  // blanks, is followed by a space, which keeps USE with a tab, a bare USE and USER_NAME().
  const Case cases[] = {
      {"empty", "", false, {}},
      {"blank lines", " \n\t\n\r\n", false, {}},
      {"LF", "SELECT 1\nGO\nSELECT 2", false, two},
      {"CR LF", "SELECT 1\r\nGO\r\nSELECT 2\r\n", false, two},
      {"CR", "SELECT 1\rGO\rSELECT 2", false, two},
      {"VT", "SELECT 1\vGO\vSELECT 2", false, two},
      {"FF", "SELECT 1\fGO\fSELECT 2", false, two},
      {"FS", "SELECT 1\x1cGO\x1dSELECT 2\x1e", false, two},
      {"NEL", "SELECT 1\u0085GO\u0085SELECT 2", false, two},
      {"LS and PS", "SELECT 1\u2028GO\u2029SELECT 2", false, two},
      {"lower-case go with blanks", "SELECT 1\n  go \t\nSELECT 2", false, two},
      {"go between Unicode spaces", "SELECT 1\n\u00a0\u3000GO\u2003\nSELECT 2", false, two},
      {"GO first, twice, after blanks", "GO\nSELECT 1\nGO\nGO\n\n\n  \nGO\nSELECT 2\nGO\n", false, two},
      {"GO with a count, a semicolon, a comment", "SELECT 1\nGO 5\nGO;\nGO -- x", false,
       {"SELECT 1\nGO 5\nGO;\nGO -- x"}},
      {"inner indentation kept, ends trimmed", "  \u3000SELECT 1\n    FROM t  \n\tWHERE 1=1\u00a0  \nGO", false,
       {"SELECT 1\n    FROM t  \n\tWHERE 1=1"}},
      {"USE kept without skip_use", "USE [a]\nSELECT 1", false, {"USE [a]\nSELECT 1"}},
      {"USE lines dropped", "use [a];\n  USE b\nUSE\tc\nUSE\nUSER_NAME()\nSELECT 1", true,
       {"USE\tc\nUSE\nUSER_NAME()\nSELECT 1"}},
      {"GO inside a comment still cuts", "/*\nGO\n*/", false, {"/*", "*/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_go_batches(c.script, c.skip_use), c.batches) << c.name;
}

TEST(MssqlErrors, PreviewFoldsAndCutsByCodePoint) {
  struct Case {
    std::string in;
    int limit;
    std::string out;
  };
  const std::string ten = "0123456789";
  // The limit counts code points and includes the ellipsis: eleven characters at limit 10 leave
  // nine and the mark, while exactly ten stay whole. Limit 0 still gives the mark, so that result
  // is longer than its limit. Runs of white space, U+2028 included, become one space before the
  // cut.
  const Case cases[] = {
      {ten, 10, ten},
      {ten + "a", 10, "012345678…"},
      {"a\r\n\tb  c\u2028d", 400, "a b c d"},
      {"  x  ", 400, "x"},
      {"zażółć gęślą", 6, "zażół…"},
      {"abc", 0, "…"},
      {"abc", 1, "…"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_err_preview(c.in, c.limit), c.out) << c.in;
}

TEST(MssqlErrors, TransientMarkers) {
  struct Case {
    std::string text;
    bool transient;
  };
  // The text alone decides, by SQLSTATE or by wording. Polish driver messages count with their
  // accents and without them.
  const Case cases[] = {
      {"[08S01] [Microsoft][ODBC Driver 18 for SQL Server]Communication link failure (0)", true},
      {"[HYT00] [Microsoft][ODBC Driver 18 for SQL Server]Query timeout expired (0)", true},
      {"named pipes or tcp provider: error 40", true},
      {"Błąd łącza komunikacyjnego", true},
      {"blad lacza", true},
      {"[42000] Incorrect syntax near 'x'. (102)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_transient_odbc_error(c.text), c.transient) << c.text;
}

TEST(MssqlResults, ConsumeDrainsEveryResultAndRaisesLateErrors) {
  consume_odbc_results(nullptr);
  auto server = std::make_shared<FakeServer>();
  server->expect("CREATE TABLE t (a INT)").no_rows();
  server->expect("SELECT 1; SELECT 2; SELECT 3").rows({{Value(1LL)}}).rows({{Value(2LL)}}).rows({{Value(3LL)}});
  // The server reports this failure after the first result set, so execute succeeds and only
  // moving on to the next result raises it.
  server->expect("BACKUP DATABASE x").rows({{Value(std::string("10 percent"))}}).late_error(
      sql_error("42000", 3013, "BACKUP DATABASE is terminating abnormally."));
  auto conn = server->manager()->connect("x", 1);
  auto cur = conn->cursor();
  cur->execute("CREATE TABLE t (a INT)");
  EXPECT_NO_THROW(consume_odbc_results(cur.get()));
  cur->execute("SELECT 1; SELECT 2; SELECT 3");
  consume_odbc_results(cur.get());
  EXPECT_FALSE(cur->nextset());
  cur->execute("BACKUP DATABASE x");
  try {
    consume_odbc_results(cur.get());
    FAIL() << "a failed BACKUP read as success";
  } catch (const odbc::OdbcError& e) {
    EXPECT_EQ(e.native_error(), 3013);
    EXPECT_NE(std::string(e.what()).find("(3013)"), std::string::npos);
  }
  EXPECT_TRUE(server->problems().empty());
}

TEST(MssqlSettings, ImportModes) {
  struct Case {
    std::optional<std::string> value;
    std::string mode;
    std::optional<std::string> unknown;  // what the start-up warns of
  };
  // The value is trimmed, lower-cased and has underscores turned into hyphens before the
  // comparison. An unknown value falls back to auto and is reported in that cleaned form, so
  // sql_cmd is named as sql-cmd. A blank value counts as unset and gives no warning.
  const Case cases[] = {{std::nullopt, "auto", std::nullopt},
                        {"", "auto", std::nullopt},
                        {"   ", "auto", std::nullopt},
                        {" SQLCMD ", "sqlcmd", std::nullopt},
                        {"Auto_Fallback", "auto-fallback", std::nullopt},
                        {"ODBC", "odbc", std::nullopt},
                        {"auto", "auto", std::nullopt},
                        {"sql_cmd", "auto", "sql-cmd"},
                        {"yes", "auto", "yes"},
                        {" Odbc2 ", "auto", "odbc2"}};
  for (const auto& c : cases) {
    // Both functions must read the variable on each call; a mode kept from the first case would
    // fail at SQLCMD.
    ScopedEnv env{{"KELTO_MSSQL_IMPORT", c.value}};
    EXPECT_EQ(mssql_import_mode(), c.mode) << c.value.value_or("<unset>");
    EXPECT_EQ(mssql_import_mode_unknown(), c.unknown) << c.value.value_or("<unset>");
  }
}

void make_exe(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable.
  std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args\"\nexit 0\n";
  ::chmod(p.c_str(), 0755);
}

TEST(MssqlSettings, SqlcmdFromTheClientFolderFirstThenPath) {
  auto root = util::ScopedTempPath::folder({}, "sqlcmd-");
  const fs::path pf = root.path() / "pf", bin = root.path() / "bin";
  const auto client = [&](const char* v) {
    return pf / "Microsoft SQL Server" / "Client SDK" / "ODBC" / v / "Tools" / "Binn" / "SQLCMD.EXE";
  };
  ScopedEnv env{{"ProgramFiles", pf.string()}, {"PATH", bin.string() + ":relative/dir"}};
  EXPECT_EQ(resolve_sqlcmd(), std::nullopt);
  make_exe(bin / "sqlcmd");
  EXPECT_EQ(resolve_sqlcmd(), (bin / "sqlcmd").string());
  // A directory of that name is no program.
  fs::create_directories(client("170"));
  EXPECT_EQ(resolve_sqlcmd(), (bin / "sqlcmd").string());
  make_exe(client("130"));
  EXPECT_EQ(resolve_sqlcmd(), client("130").string());
  // The directory has to go first, or no file of the same name could be created.
  fs::remove(client("170"));
  make_exe(client("170"));
  // With both versions present, folder 170 wins over 130, although 130 was found a moment ago.
  EXPECT_EQ(resolve_sqlcmd(), client("170").string());
  // Unset ProgramFiles points at the Windows default, which is not here.
  env.set("ProgramFiles", nullptr);
  EXPECT_EQ(resolve_sqlcmd(), (bin / "sqlcmd").string());
}

TEST(MssqlSettings, RowsPerInsert) {
  // Makes n equal columns; the fourth field is the length, null unless given.
  auto cols = [](std::size_t n, std::string type = "int", Value len = Value()) {
    std::vector<MssqlColumnRecord> out(n, MssqlColumnRecord{Value(std::string("c")), Value(type), Value(std::string("YES")),
                                                            len, Value(), Value(), Value(0LL)});
    return out;
  };
  auto with = [&](std::vector<MssqlColumnRecord> base, MssqlColumnRecord extra) {
    base.push_back(std::move(extra));
    return base;
  };
  const MssqlColumnRecord xml{Value(std::string("x")), Value(std::string("xml")), Value(), Value()};
  struct Case {
    const char* name;
    std::vector<MssqlColumnRecord> cols;
    int rows;
  };
  // The column count sets the rows: 50 below 20 columns, 25 from 20 to 39, and 10 from 40 on. One
  // column that can hold very large values brings it down to 1 whatever the count. Such a column
  // is xml, a character or binary type of length -1, or one whose length is null; a decimal has no
  // length by nature and does not count.
  const Case cases[] = {
      {"none", {}, 50},
      {"19", cols(19), 50},
      {"20", cols(20), 25},
      {"39", cols(39), 25},
      {"40", cols(40), 10},
      {"300", cols(300), 10},
      {"xml among three", with(cols(2), xml), 1},
      {"NVARCHAR -1", cols(1, "NVARCHAR", Value(-1LL)), 1},
      {"nvarchar 100", cols(1, "nvarchar", Value(100LL)), 50},
      {"char 10", cols(1, "char", Value(10LL)), 50},
      {"decimal null length", cols(1, "decimal"), 50},
      {"varbinary null length", cols(1, "varbinary"), 1},
      {"three fields varchar", {{Value(std::string("a")), Value(std::string("varchar")), Value()}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_rows_per_insert(c.cols), c.rows) << c.name;
}

}  // namespace
}  // namespace brenmoor::testing
