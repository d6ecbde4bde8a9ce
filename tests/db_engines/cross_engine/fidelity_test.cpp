// What PostgreSQL <-> MariaDB copies keep or refuse, on the real test servers: array bounds, the
// sign of zero, tables without columns, empty strings beside NULLs, four-byte characters and the
// declarations one side has and the other not (negative numeric scales, zero-length CHAR).
#include <gtest/gtest.h>

#include <string>

#include "db_engines/cross_engine/migrate.h"
#include "support/error_of.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::db_engines::cross_engine {
namespace {

using brenmoor::testing::ScratchMysqlDatabase;
using brenmoor::testing::ScratchPgDatabase;
using brenmoor::testing::ServerParams;

using ::brenmoor::testing::credentials_of;

using ::brenmoor::testing::error_of;

// JSON has no place for array bounds, so an array that does not start at 1 would lose its
// subscripts if written as JSON.
TEST(PostgresToMysqlFidelity, ArrayBoundsAndEmptyTablesArriveAsTheyAre) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // The first v runs over the subscripts -2 to 0. In the second m only the outer dimension starts
  // at 0, and that is enough to keep the text form. zeros holds a positive zero and a tiny number,
  // neither of which may be refused as a negative zero.
  src.exec(
      "CREATE TABLE a (id int PRIMARY KEY, v int[], m text[]);"
      "INSERT INTO a VALUES (1, '[-2:0]={7,8,9}', '{x}'), (2, '{1,2}', '[0:1][1:1]={{p},{q}}'),"
      " (3, NULL, '{}');"
      "CREATE TABLE nocols ();"
      "CREATE TABLE zeros (id int PRIMARY KEY, d float8);"
      "INSERT INTO zeros VALUES (1, 0), (2, 1e-300);");
  const auto counts = migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name());
  struct Case {
    const char* sql;
    const char* expected;
  };
  // Row 3 separates two cases that are easily merged: a NULL array stays NULL, which COALESCE
  // makes visible, and an empty array becomes "[]".
  const Case cases[] = {
      // A bound other than 1 keeps PostgreSQL's own text; the usual arrays stay JSON.
      {"SELECT v FROM a WHERE id = 1", "[-2:0]={7,8,9}"},
      {"SELECT v FROM a WHERE id = 2", "[1, 2]"},
      {"SELECT m FROM a WHERE id = 2", "[0:1][1:1]={{p},{q}}"},
      {"SELECT m FROM a WHERE id = 1", "[\"x\"]"},
      {"SELECT COALESCE(v, 'null') FROM a WHERE id = 3", "null"},
      {"SELECT m FROM a WHERE id = 3", "[]"},
      {"SELECT CAST(d AS CHAR) FROM zeros WHERE id = 2", "1e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(tgt.scalar(c.sql), c.expected) << c.sql;
  // The table without columns is in the summary, marked skipped, and nothing of it is created.
  ASSERT_TRUE(counts.count("public.nocols"));
  EXPECT_TRUE(counts.at("public.nocols").skipped);
  EXPECT_FALSE(counts.at("public.a").skipped);
  EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = 'nocols'"),
            "0");
}

// One negative zero among ordinary values fails the migration. Both float widths are tried.
TEST(PostgresToMysqlFidelity, NegativeZeroIsRefusedNotTurnedIntoZero) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  for (const char* type : {"float8", "real"}) {
    ScratchPgDatabase src(pg);
    ScratchMysqlDatabase tgt(my);
    // The quotes around -0 matter: unquoted, PostgreSQL would negate the integer 0 and store a
    // plain zero without the sign.
    src.exec(std::string("CREATE TABLE z (id int PRIMARY KEY, d ") + type +
             "); INSERT INTO z VALUES (1, 1.5), (2, '-0')");
    const std::string err =
        error_of([&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
    EXPECT_NE(err.find("-0 (negative zero)"), std::string::npos) << type << ": " << err;
  }
}

TEST(MysqlToPostgresFidelity, EmptyStringsStayBesideNullsAndFourByteCharactersArrive) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  src.exec(
      "CREATE TABLE s (id INT PRIMARY KEY, a VARCHAR(10), b VARCHAR(10), c TEXT) "
      "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  // The bytes are UTF-8 written out: F0 9F 98 80 is U+1F600 and F0 9D 84 9E is U+1D11E. Rows 1 and
  // 2 swap empty strings and NULLs in each column, so a copy that merges the two fails on either.
  src.exec("INSERT INTO s VALUES (1, '', NULL, ''), (2, NULL, '', NULL), (3, '\xF0\x9F\x98\x80', 'a\xF0\x9D\x84\x9E', 'ok')");
  migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name());
  struct Case {
    const char* sql;
    const char* expected;
  };
  // A boolean comes back as the text "t". The octet counts are 4 for the single character in a,
  // and 1 + 4 = 5 for the letter and the character in b.
  const Case cases[] = {
      {"SELECT a = '' AND b IS NULL AND c = '' FROM s WHERE id = 1", "t"},
      {"SELECT a IS NULL AND b = '' AND c IS NULL FROM s WHERE id = 2", "t"},
      // Four bytes each: a connection in utf8 (three bytes) would have made them '?'.
      {"SELECT octet_length(a) || ' ' || octet_length(b) FROM s WHERE id = 3", "4 5"},
      {"SELECT a = U&'\\+01F600' FROM s WHERE id = 3", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(tgt.scalar(c.sql), c.expected) << c.sql;
}

// A FLOAT read as the server's text keeps 6 significant digits (16777216 came as 16777200).
TEST(MysqlToPostgresFidelity, FloatValuesThatNeedNineDigitsArriveExact) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  struct Case {
    int id;
    const char* value;
  };
  // Includes both ends of single precision: close to the largest finite value, the smallest normal
  // one, and 1e-45, which rounds to the smallest subnormal. 16777216 is 2^24, the limit up to
  // which a float holds every integer.
  const Case cases[] = {
      {1, "16777216"},    {2, "0.1234567016"}, {3, "-16777215"},       {4, "3.4028234e38"},
      {5, "1.17549435e-38"}, {6, "123456.789"},  {7, "-0.000123456789"}, {8, "1e-45"},
  };
  src.exec("CREATE TABLE f (id INT PRIMARY KEY, v FLOAT, w FLOAT(7,3))");
  // Only row 6 fills w, whose FLOAT(7,3) declares a display format of three decimals; the other
  // rows leave it NULL.
  for (const auto& c : cases)
    src.exec("INSERT INTO f VALUES (" + std::to_string(c.id) + ", " + c.value + ", " + (c.id == 6 ? "1234.567" : "NULL") + ")");
  src.exec("INSERT INTO f VALUES (9, NULL, NULL)");
  migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name());
  // The cast to real picks the nearest single-precision value and the cast to float8 widens it
  // without change. Comparing with the decimal as a double would fail for values such as
  // 0.1234567016, which a float holds only approximately.
  for (const auto& c : cases)
    EXPECT_EQ(tgt.scalar("SELECT v = '" + std::string(c.value) + "'::real::float8 FROM f WHERE id = " + std::to_string(c.id)),
              "t")
        << c.value << " arrived as " << tgt.scalar("SELECT v::text FROM f WHERE id = " + std::to_string(c.id));
  EXPECT_EQ(tgt.scalar("SELECT w = '1234.567'::real::float8 FROM f WHERE id = 6"), "t");
  // Row 9 is the only one with both columns NULL, so a NULL that became 0 would make this count 0.
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM f WHERE v IS NULL AND w IS NULL"), "1");
}

TEST(PostgresToMysqlFidelity, NegativeScalesKeepTheirRoundedNumbers) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // A scale of -2 rounds to hundreds as PostgreSQL stores the row: 1234567 becomes 1234600 and
  // -99999 becomes -100000. MySQL's DECIMAL has no negative scale, so the target needs a type wide
  // enough for the written-out digits, seven here and not five.
  src.exec("CREATE TABLE r (id int, h numeric(5,-2)); INSERT INTO r VALUES (1, 1234567), (2, -99999), (3, NULL)");
  const auto counts = migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name());
  EXPECT_EQ(counts.at("public.r").target_rows, 3);
  // GROUP_CONCAT skips NULLs, so COALESCE turns the third one into a word that can be seen.
  EXPECT_EQ(tgt.scalar("SELECT GROUP_CONCAT(COALESCE(CAST(h AS CHAR), 'NULL') ORDER BY id) FROM r"),
            "1234600,-100000,NULL");
}

TEST(MysqlToPostgresFidelity, ZeroLengthCharsArriveAsText) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // CHAR(0) holds '' and NULL only; PostgreSQL has no zero-length VARCHAR.
  src.exec("CREATE TABLE z (id INT PRIMARY KEY, flag CHAR(0), v VARCHAR(0))");
  src.exec("INSERT INTO z VALUES (1, '', ''), (2, NULL, NULL)");
  migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name());
  // Joining with || gives NULL as soon as one part is NULL. "[]" therefore proves that both
  // columns of row 1 are empty strings, and "NULL" that row 2 did not turn entirely into empty
  // strings.
  EXPECT_EQ(tgt.scalar("SELECT string_agg(coalesce('[' || flag || v || ']', 'NULL'), ',' ORDER BY id) FROM z"),
            "[],NULL");
  EXPECT_EQ(tgt.scalar("SELECT data_type FROM information_schema.columns WHERE table_name = 'z' AND "
                       "column_name = 'flag'"),
            "text");
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
