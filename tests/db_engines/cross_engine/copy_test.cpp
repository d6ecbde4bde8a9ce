// The copies between the real PostgreSQL and MariaDB test servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "db_engines/cross_engine/copy_internal.h"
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

// Collects the reports of one migration in the order they arrive. The callback holds a pointer to
// this object, so the object must stay in place and outlive the migration it is passed to. The
// vector has no lock of its own, so the calls have to come one at a time.
struct Progress {
  std::vector<std::pair<double, std::string>> calls;
  CrossProgressFn fn() {
    return [this](double p, const std::string& m) { calls.emplace_back(p, m); };
  }
};

using ::brenmoor::testing::error_of;

// ---- MySQL -> PostgreSQL ----------------------------------------------------------------------

TEST(MysqlToPostgres, EdgeValuesArriveUnchanged) {
  BRENMOOR_REQUIRE_PG(pg);
  // The macro argument names a variable that the macro brings into the test: my and pg are the
  // server parameters used below.
  BRENMOOR_REQUIRE_MYSQL(my);
  // A 16 MiB blob needs a larger packet than MariaDB's default.
  brenmoor::testing::raise_mysql_packet_limit(my);
  // Opened only after the limit is raised, because a MySQL session takes its max_allowed_packet
  // from the global value when it connects.
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // One column for each type with an awkward edge. ts says NULL explicitly, since MariaDB can
  // otherwise make a TIMESTAMP column NOT NULL on its own.
  src.exec(
      "CREATE TABLE edge (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, ti tinyint, tu tinyint unsigned, "
      "su smallint unsigned, iu int unsigned, bu bigint unsigned, bs bigint, d65 decimal(65,30), dbl double, "
      "b1 bit(1), b10 bit(10), vc varchar(10), ch char(3), tx text, bl longblob, dt datetime(6), ts "
      "timestamp(6) NULL, "
      "dd date, tm time(6), yr year, en enum('a','b'), js json) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // The session zone gives the ts literal its meaning: 12:00 at +02:00 is the instant 10:00 UTC.
  // The d65 value fills decimal(65,30) completely, with 35 digits before the point and 30 after.
  // Backslashes pass two layers: C++ turns four into two, and MySQL's string escapes turn those
  // into one.
  src.exec(
      "SET time_zone = '+02:00'; INSERT INTO edge VALUES (1, -128, 255, 65535, 4294967295, "
      "18446744073709551615, "
      "-9223372036854775808, 99999999999999999999999999999999999.999999999999999999999999999999, 1.5e300, "
      "b'1', "
      "b'1000000101', 'zażółć gęś', 'abc', 'tab\\there\\nnew \\\\ slash', X'00FF10', '2024-02-29 "
      "23:59:59.123456', "
      "'2024-05-01 12:00:00', '1000-01-01', '23:59:59.5', 2024, 'b', '{\"k\": \"ł\"}')");
  // Leaves everything but the key NULL, for the check that NULL does not arrive as zero or as an
  // empty string.
  src.exec("INSERT INTO edge (id) VALUES (2)");
  // 16777216 bytes is 2^24, one more than a single MySQL protocol packet can carry, so this value
  // has to cross a packet boundary.
  src.exec("INSERT INTO edge (id, bl) VALUES (3, REPEAT(X'AB', 16777216))");

  // The engine names are in mixed case here and in lower case in the other tests; both spellings
  // have to be accepted.
  const auto counts = migrate_cross_engine("MySQL", "Postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name());
  // Stops the test on a wrong size, because at() below throws when the key is absent. The keys are
  // the source's names, database and table joined by a dot.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at(src.name() + ".edge").source_rows, 3);
  EXPECT_EQ(counts.at(src.name() + ".edge").target_rows, 3);

  struct Case {
    const char* expr;
    const char* expected;
  };
  // Values are compared as PostgreSQL's own text. bit(1) becomes a boolean while bit(10) keeps its
  // bits. The unsigned types need a wider home: 4294967295 is above the integer limit of
  // 2147483647, so iu is a bigint, and 18446744073709551615 is above the bigint limit, so bu is a
  // numeric.
  const Case cases[] = {
      {"ti::text", "-128"},
      {"tu::text", "255"},
      {"su::text", "65535"},
      {"iu::text", "4294967295"},
      {"bu::text", "18446744073709551615"},
      {"bs::text", "-9223372036854775808"},
      {"d65::text", "99999999999999999999999999999999999.999999999999999999999999999999"},
      {"dbl::text", "1.5e+300"},
      {"b1::text", "true"},
      {"b10::text", "1000000101"},
      {"vc", "zażółć gęś"},
      {"ch", "abc"},
      {"tx", "tab\there\nnew \\ slash"},
      {"encode(bl, 'hex')", "00ff10"},
      {"dt::text", "2024-02-29 23:59:59.123456"},
      // A MySQL TIMESTAMP is an instant: it travels in UTC.
      {"ts::text", "2024-05-01 10:00:00"},
      {"dd::text", "1000-01-01"},
      {"tm::text", "23:59:59.5"},
      {"yr", "2024"},
      {"en", "b"},
      {"(js::jsonb ->> 'k')", "ł"},
      {"pg_typeof(bu)::text", "numeric"},
      {"pg_typeof(iu)::text", "bigint"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tgt.scalar(std::string("SELECT ") + c.expr + " FROM public.edge WHERE id = 1"), c.expected)
        << c.expr;
  // One count covers both the row and its NULLs: a missing row or a single column that arrived as
  // zero or as an empty string gives 0 instead of 1.
  EXPECT_EQ(
      tgt.scalar("SELECT count(*) FROM public.edge WHERE id = 2 AND ti IS NULL AND tx IS NULL AND bl IS NULL "
                 "AND b10 IS NULL AND dt IS NULL"),
      "1");
  // Each server hashes its own copy, so the test compares 16 MiB without fetching them. The length
  // is checked beside the hash and shows a truncation directly.
  EXPECT_EQ(tgt.scalar("SELECT length(bl)::text || ' ' || md5(bl) FROM public.edge WHERE id = 3"),
            "16777216 " + src.scalar("SELECT MD5(bl) FROM edge WHERE id = 3"));
  // The key is not carried by the copy itself; AUTO_INCREMENT's numbering is, as an identity going on past the
  // highest row.
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM pg_constraint WHERE conrelid = 'public.edge'::regclass"), "0");
  // In pg_attribute "d" means GENERATED BY DEFAULT, the kind of identity that accepts explicit ids
  // as well as handing out its own.
  EXPECT_EQ(tgt.scalar("SELECT attidentity::text FROM pg_attribute WHERE attrelid = 'public.edge'::regclass AND "
                       "attname = 'id'"),
            "d");
  // The copied ids are 1, 2 and 3, so the next one must be 4. With no key on the target, an
  // identity starting again at 1 would insert a second 1 without any error, and only the unchanged
  // maximum of 3 would show it.
  tgt.exec("INSERT INTO public.edge (ti) VALUES (1)");
  EXPECT_EQ(tgt.scalar("SELECT max(id)::text FROM public.edge"), "4");
}

// MySQL can store dates with a zero month or day and times beyond a day, for which PostgreSQL's
// date, timestamp and time have no value. The copy has to fail and name the column rather than
// adjust the value.
TEST(MysqlToPostgres, ZeroDatesAndLongTimesAreRefusedNotGarbled) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  struct Case {
    const char* column;
    const char* value;
  };
  // Each case calls its column d, so one expected message fits all three.
  const Case cases[] = {
      {"d date", "'0000-00-00'"}, {"d datetime", "'2024-00-01 00:00:00'"}, {"d time", "'100:00:00'"}};
  for (const auto& c : cases) {
    ScratchMysqlDatabase src(my);
    ScratchPgDatabase tgt(pg);
    // The SET has to come first and in the same session, because sql_mode decides whether MySQL
    // accepts zero dates in the INSERT.
    src.exec(std::string("SET SESSION sql_mode = ''; CREATE TABLE z (") + c.column +
             "); INSERT INTO z VALUES (" + c.value + ")");
    const std::string err = error_of(
        [&] { migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name()); });
    EXPECT_NE(err.find("Table " + src.name() + ".z, column d"), std::string::npos)
        << c.column << ": " << err;
    // The query needs public.z to exist, so it pins two things: the table was created, and no row
    // stayed in it.
    EXPECT_EQ(tgt.scalar("SELECT count(*) FROM public.z"), "0") << c.column;
  }
}

// Quoting differs on the two sides: MySQL doubles a backtick inside backticks, PostgreSQL a double
// quote inside double quotes. A name must be taken in its plain form and quoted again for the
// target.
TEST(MysqlToPostgres, HostileNamesKeepTheirSpellingAndOverlongOnesAreRefused) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // The plain names are we`ird "na'me".x for the table and c`ol" for the column. The dot belongs
  // to the name and must not be read as a separator between schema and table.
  src.exec(
      "CREATE TABLE `we``ird \"na'me\".x` (`c``ol\"` int, `Id` int); INSERT INTO `we``ird \"na'me\".x` "
      "VALUES (7, 8)");
  src.exec("CREATE TABLE `Orders` (`OrderId` int); INSERT INTO `Orders` VALUES (1), (2)");
  const auto counts = migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name());
  EXPECT_EQ(counts.size(), 2u);
  // The same names in PostgreSQL's quoting: the backticks are now ordinary characters and each
  // inner double quote is doubled.
  EXPECT_EQ(tgt.scalar("SELECT \"c`ol\"\"\"::text FROM public.\"we`ird \"\"na'me\"\".x\""), "7");
  // The quotes in this query matter, as PostgreSQL folds unquoted names to lower case. It finds
  // the table only if the capitals were kept; 1 + 2 gives 3.
  EXPECT_EQ(tgt.scalar("SELECT sum(\"OrderId\")::text FROM public.\"Orders\""), "3");

  ScratchMysqlDatabase longer(my);
  ScratchPgDatabase tgt2(pg);
  // 64 characters is the longest name MySQL allows and one more than the 63 bytes PostgreSQL
  // keeps. PostgreSQL would cut the name by itself with no more than a notice, so the migration
  // has to refuse it.
  longer.exec("CREATE TABLE a (x int); CREATE TABLE `" + std::string(64, 't') + "` (x int)");
  const std::string err = error_of(
      [&] { migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), longer.name(), tgt2.name()); });
  EXPECT_NE(err.find("63 bytes"), std::string::npos) << err;
  // Table a has a usable name and is still absent: one bad name refuses the whole migration, not
  // just its own table.
  EXPECT_EQ(tgt2.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
}

// Replacing the target's t would mean dropping a table that a view depends on. The migration has
// to stop and name the view instead of taking it down with the table.
TEST(MysqlToPostgres, TargetObjectsTheMigrationDidNotCreateAreNeverDropped) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // Table a has no conflict on the target. It is there to show that the refusal of t leaves
  // nothing behind from the other tables.
  src.exec("CREATE TABLE a (x int); CREATE TABLE t (x int); INSERT INTO t VALUES (1)");
  tgt.exec("CREATE TABLE t (old int); INSERT INTO t VALUES (42); CREATE VIEW keep_me AS SELECT old FROM t");
  const std::string err = error_of(
      [&] { migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name()); });
  EXPECT_NE(err.find("keep_me"), std::string::npos) << err;
  // Reading through the view proves three things at once: the view is there, the table under it is
  // there, and its row is still 42 and not the source's 1.
  EXPECT_EQ(tgt.scalar("SELECT old::text FROM keep_me"), "42");
  EXPECT_EQ(tgt.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'a'"), "0");
}

// A BEFORE INSERT trigger that returns NULL drops the row without an error, so the server reports
// no failure. Only comparing the two row counts can reveal the loss.
TEST(MysqlToPostgres, LostTargetRowsFailTheTable) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // seq_1_to_10 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to 10,
  // so the source has to be MariaDB.
  src.exec("CREATE TABLE t (x int); INSERT INTO t SELECT seq FROM seq_1_to_10");
  // A target that silently skips rows: every table created there gets a trigger dropping odd x (its
  // name qualified: the copy's session sees only the catalogue's names).
  tgt.exec(
      "CREATE FUNCTION skip_odd() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.x % 2 = 1 THEN RETURN NULL; END IF; RETURN NEW; END $$;"
      "CREATE FUNCTION add_skip() RETURNS event_trigger LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN "
      "FOR r IN SELECT objid::regclass AS t FROM pg_event_trigger_ddl_commands() WHERE command_tag = 'CREATE "
      "TABLE' "
      "LOOP EXECUTE format('CREATE TRIGGER s BEFORE INSERT ON %s FOR EACH ROW EXECUTE FUNCTION public.skip_odd()', "
      "r.t); "
      "END LOOP; END $$;"
      "CREATE EVENT TRIGGER add_skip ON ddl_command_end EXECUTE FUNCTION add_skip()");
  const std::string err = error_of(
      [&] { migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name()); });
  // The trigger drops 1, 3, 5, 7 and 9, which leaves 5 of the 10 rows. The whole message is
  // compared, so its wording and both counts are fixed here.
  EXPECT_EQ(
      err, "Table " + src.name() + ".t: source 10 rows, target 5 rows (the row counts must be equal).");
}

TEST(MysqlToPostgres, BatchesProgressAndAnEmptySource) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // Covers a table with many rows, one with none, and a view that must not be counted as a table.
  src.exec(
      "CREATE TABLE big (x int); INSERT INTO big SELECT seq FROM seq_1_to_4001; CREATE TABLE empty_one (x "
      "int);"
      "CREATE VIEW v AS SELECT x FROM big");
  // Declared ahead of the call because fn() hands out a callback that writes into it.
  Progress progress;
  const auto counts =
      migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name(), progress.fn());
  EXPECT_EQ(counts.at(src.name() + ".big").target_rows, 4001);
  // An empty table still gets an entry, with 0 rows, so a caller can tell it from a table that was
  // never copied.
  EXPECT_EQ(counts.at(src.name() + ".empty_one").target_rows, 0);
  EXPECT_EQ(counts.size(), 2u);  // the view is not copied
  // 1 + 2 + ... + 4001 = 4001 * 4002 / 2 = 8006001. The sum also catches a row lost and another
  // doubled, which the row count alone would miss.
  EXPECT_EQ(tgt.scalar("SELECT sum(x)::text FROM public.big"), "8006001");
  // Writers finish tables while the reader is on the next one: the order of the reports may vary,
  // the closing percentages grow with the finished tables.
  const std::string label = "MySQL → PostgreSQL: " + src.name();
  std::vector<std::string> messages;
  std::vector<double> closing;
  for (const auto& [percent, message] : progress.calls) {
    messages.push_back(message);
    // Picks out the reports of finished tables by their text, since opening reports also carry a
    // percentage.
    if (message.find(" OK (") != std::string::npos) closing.push_back(percent);
  }
  // The very first report is fixed even though later ones may change places: nothing can finish
  // before the first table has been announced at 0 percent.
  EXPECT_EQ(progress.calls.front(), std::make_pair(0.0, label + ".big (1/2)"));
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre(
                            label + ".big (1/2)", label + ".big OK (4,001 rows)",
                            label + ".empty_one (2/2)", label + ".empty_one OK (0 rows)"));
  // Two tables make steps of 50. This comparison is ordered, unlike the one above: whichever table
  // finishes first must report 50 and the second 100.
  EXPECT_EQ(closing, (std::vector<double>{50.0, 100.0}));

  ScratchMysqlDatabase none(my);
  // The only table is dropped again, so the database is not empty but holds just a view. That has
  // to count as having no user tables.
  none.exec("CREATE TABLE t (x int); CREATE VIEW only_view AS SELECT 1 AS x; DROP TABLE t");
  EXPECT_EQ(error_of([&] {
              migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), none.name(), tgt.name());
            }),
            "The source MySQL database holds no user tables.");
}

// The stop callback must be asked while rows are flowing and not just between tables, as there is
// only one table here.
TEST(MysqlToPostgres, StopEndsTheCopyInTheMiddleOfATable) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  ScratchPgDatabase tgt(pg);
  // Large enough, at 200000 rows of 100 characters and more, that the copy is still under way when
  // the stop arrives.
  src.exec(
      "CREATE TABLE big (x int, pad varchar(100)); "
      "INSERT INTO big SELECT seq, REPEAT('p', 100) FROM seq_1_to_200000");
  // Atomic because the migration may ask from more than one thread.
  std::atomic<int> checks{0};
  const std::string err = error_of([&] {
    // The empty braces stand for no progress callback. The stop callback answers false five times
    // and true from the sixth call on, so the copy gets started before it is told to end.
    migrate_cross_engine("mysql", "postgres", credentials_of(my), credentials_of(pg), src.name(), tgt.name(), {},
                         [&] { return ++checks > 5; });
  });
  EXPECT_EQ(err, "CANCELLED");
  // The query needs the table to be there after the stop. How many rows it holds depends on
  // timing, so any number below the full 200000 is accepted, 0 included.
  const long long copied = std::stoll(tgt.scalar("SELECT count(*) FROM public.big"));
  EXPECT_LT(copied, 200000);
}

// ---- PostgreSQL -> MySQL ----------------------------------------------------------------------

// Both roads into MySQL: a serial key with bytes goes by INSERTs, a plain table by LOAD DATA.
class PostgresToMysqlEdge : public ::testing::TestWithParam<const char*> {};

// Runs once for each type given as the parameter, which is the declared type of id and thereby
// selects the road.
TEST_P(PostgresToMysqlEdge, EdgeValuesArriveUnchanged) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  brenmoor::testing::raise_mysql_packet_limit(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // Only the serial variant gets a primary key, because MySQL demands that an AUTO_INCREMENT
  // column be a key.
  const bool serial = std::string(GetParam()) == "serial";
  src.exec(std::string("CREATE TABLE edge (id ") + GetParam() + (serial ? " PRIMARY KEY" : "") +
           ", n numeric, n12 numeric(12,3), tx text, vc varchar(20000), by bytea, "
           "bo boolean, u uuid, tz timestamptz, ts timestamp, js jsonb, ia int[], ta text[], r int4range, er "
           "int4range, "
           "mo money, iv interval, ch char(3), d date, t time, f8 float8)");
  // The id 0 is deliberate: MySQL normally takes 0 in an AUTO_INCREMENT column as a request for
  // the next number. tz has its offset in the literal, so it is 10:00 UTC whatever the session
  // zone; ts has no zone and must not shift.
  src.exec(
      "SET TimeZone = 'Europe/Warsaw'; INSERT INTO edge VALUES (0, 12345678901234567890.123456789, "
      "123456789.123, "
      "E'zażółć\\tgęś\\n\\\\', repeat('x', 20000), '\\x00ff10', true, "
      "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', "
      "'2024-05-01 12:00:00+02', '2024-02-29 23:59:59.123456', '{\"k\": \"łódź\"}', '{1,2,3}', '{a,b}', "
      "'[1,10)', 'empty', '1234.56', '1 day 02:00:00', 'ab', '2024-02-29', '23:59:59', 0.1)");
  src.exec("INSERT INTO edge (id) VALUES (5)");
  // Two hex digits make one byte, so the 16777216 repeats of "ab" decode to exactly 16 MiB.
  src.exec("INSERT INTO edge (id, by) VALUES (6, decode(repeat('ab', 16777216), 'hex'))");
  src.exec("CREATE TABLE nocols ()");

  const auto counts = migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name());
  // A table without columns is skipped, and the summary says so.
  EXPECT_EQ(counts.size(), 2u);
  // The skipped table keeps its entry in the result, so a caller must look at this flag before
  // reading the counts.
  EXPECT_TRUE(counts.at("public.nocols").skipped);
  EXPECT_FALSE(counts.at("public.edge").skipped);
  EXPECT_EQ(counts.at("public.edge").target_rows, 3);

  struct Case {
    const char* expr;
    const char* expected;
  };
  // A numeric without a declared scale arrives with 30 decimal places, hence the 21 zeros after
  // the nine digits. Arrays become JSON text, ranges and intervals stay readable text, and a uuid
  // has the lower case PostgreSQL prints. `by` needs backticks because BY is a reserved word in
  // MySQL.
  const Case cases[] = {
      {"CAST(n AS CHAR)", "12345678901234567890.123456789000000000000000000000"},
      {"CAST(n12 AS CHAR)", "123456789.123"},
      {"tx", "zażółć\tgęś\n\\"},
      {"CAST(LENGTH(vc) AS CHAR)", "20000"},
      {"HEX(`by`)", "00FF10"},
      {"CAST(bo AS CHAR)", "1"},
      {"u", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      // Zoned timestamps travel in UTC.
      {"CAST(tz AS CHAR)", "2024-05-01 10:00:00.000000"},
      {"CAST(ts AS CHAR)", "2024-02-29 23:59:59.123456"},
      {"JSON_VALUE(js, '$.k')", "łódź"},
      {"ia", "[1, 2, 3]"},
      {"ta", "[\"a\", \"b\"]"},
      {"r", "[1, 10)"},
      {"er", "empty"},
      {"CAST(mo AS CHAR)", "1234.5600"},
      {"iv", "1 day 02:00:00"},
      {"ch", "ab"},
      {"CAST(d AS CHAR)", "2024-02-29"},
      {"CAST(t AS CHAR)", "23:59:59.000000"},
      {"CAST(f8 AS CHAR)", "0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tgt.scalar(std::string("SELECT ") + c.expr + " FROM edge WHERE id = 0"), c.expected) << c.expr;
  EXPECT_EQ(
      tgt.scalar("SELECT COUNT(*) FROM edge WHERE id = 5 AND n IS NULL AND tx IS NULL AND `by` IS NULL AND "
                 "ia IS NULL AND r IS NULL AND bo IS NULL"),
      "1");
  // Both servers print MD5 as lower-case hex, so the two texts can be compared directly.
  EXPECT_EQ(tgt.scalar("SELECT CONCAT(LENGTH(`by`), ' ', MD5(`by`)) FROM edge WHERE id = 6"),
            "16777216 " + src.scalar("SELECT md5(by) FROM edge WHERE id = 6"));
  // The serial column is the AUTO_INCREMENT key, and the copied 0 stayed 0.
  EXPECT_EQ(tgt.scalar("SELECT EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = 'edge' AND COLUMN_NAME = 'id'"),
            serial ? "auto_increment" : "");
  EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM edge WHERE id = 0"), "1");
}

// Applies to every TEST_P of the fixture, the one below included, so each of them runs once per
// road.
INSTANTIATE_TEST_SUITE_P(Roads, PostgresToMysqlEdge, ::testing::Values("serial", "int"));

// MySQL's DATETIME ends with the year 9999 and has no infinity. Both roads must fail on such a
// value, though each notices it in its own way.
TEST_P(PostgresToMysqlEdge, ValuesMysqlWouldChangeFailAndNothingChangedIsCommitted) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  const bool serial = std::string(GetParam()) == "serial";
  const char* values[] = {"'12000-01-01 00:00:00'", "'infinity'"};
  for (const char* v : values) {
    ScratchPgDatabase src(pg);
    ScratchMysqlDatabase tgt(my);
    // Column b stays NULL; it is there because a bytea beside a serial key is what sends the table
    // by INSERTs. The ten good rows come before the bad one, so a partial commit would be visible.
    src.exec(std::string("CREATE TABLE t (id ") + GetParam() + (serial ? " PRIMARY KEY" : "") +
             ", b bytea, at timestamp); INSERT INTO t (id, at) SELECT g, '2024-01-01' FROM "
             "generate_series(1, 10) g;"
             "INSERT INTO t (id, at) VALUES (11, " +
             v + ")");
    const std::string err = error_of(
        [&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
    // On the INSERT road the text is MySQL's own error for the bad value. On the LOAD DATA road it
    // is the migration's message, which names the table.
    EXPECT_NE(err.find(serial ? "Incorrect datetime value"
                              : "Table public.t: MySQL did not take the values unchanged"),
              std::string::npos)
        << v << ": " << err;
    // Not even the ten good rows may remain.
    EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM t"), "0") << v << ": " << err;
  }
}

// MySQL's DECIMAL holds at most 65 digits, 30 of them after the point. With that scale 35 are left
// before it: 1e40 needs 41, and the second value has 31 decimal places.
TEST(PostgresToMysql, NumbersMysqlCannotHoldAreRefusedBeforeWriting) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  // Each refused with its own reason: a NaN or an infinity is named, never taken for too many digits.
  const std::pair<const char*, const char*> values[] = {
      {"1e40", "do not fit MySQL's DECIMAL"},
      {"0.1234567890123456789012345678901", "do not fit MySQL's DECIMAL"},
      {"'NaN'", "holds NaN, which MySQL's DECIMAL"},
      {"'-Infinity'", "holds Infinity, which MySQL's DECIMAL"},
  };
  for (const auto& [v, reason] : values) {
    ScratchPgDatabase src(pg);
    ScratchMysqlDatabase tgt(my);
    // The 1 would fit, so the refusal has to come from looking at the stored values and not at the
    // declared type. Table a is harmless and must not be created either.
    src.exec(std::string("CREATE TABLE a (x int); CREATE TABLE n (v numeric); INSERT INTO n VALUES (1), (") +
             v + ")");
    const std::string err = error_of(
        [&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
    EXPECT_NE(err.find("Column public.n.v"), std::string::npos) << v << ": " << err;
    EXPECT_NE(err.find(reason), std::string::npos) << v << ": " << err;
    EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
              "0")
        << v;
  }
}

// MySQL has no schemas inside a database, so a table outside public gets its schema as a prefix:
// a.b becomes a_b. Names that are distinct in PostgreSQL can then meet in one MySQL name.
TEST(PostgresToMysql, NamesThatWouldCoincideOrOverflowAreRefusedBeforeWriting) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  struct Case {
    const char* setup;
    const char* expected;
  };
  // 63 characters is the longest name PostgreSQL keeps. It would fit MySQL's 64 alone, but with
  // the prefix "s_" it reaches 65.
  const std::string long_name(63, 'n');
  // Three ways to collide: a schema prefix that produces an existing name, table names that differ
  // only in case, and column names that differ only in case, which MySQL never tells apart.
  const Case cases[] = {
      {"CREATE TABLE public.a_b (x int); CREATE SCHEMA a; CREATE TABLE a.b (x int)", "a_b"},
      {"CREATE TABLE public.\"Orders\" (x int); CREATE TABLE public.orders (x int)", "orders"},
      {"CREATE TABLE public.t (\"Col\" int, col int)", "col"},
  };
  for (const auto& c : cases) {
    ScratchPgDatabase src(pg);
    ScratchMysqlDatabase tgt(my);
    src.exec(c.setup);
    const std::string err = error_of(
        [&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
    EXPECT_NE(err.find("would land in one"), std::string::npos) << c.setup << ": " << err;
    EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
              "0");
  }
  // Here each name is unusable by itself, without a second one to collide with. MySQL identifiers
  // cannot end in a space or contain characters beyond U+FFFF, such as the emoji.
  const std::pair<std::string, const char*> unusable[] = {
      {"CREATE TABLE a (x int); CREATE SCHEMA s; CREATE TABLE s.\"" + long_name + "\" (x int)", "64 characters"},
      {"CREATE TABLE a (x int); CREATE TABLE \"blank \" (x int)", "a trailing space"},
      {"CREATE TABLE a (\"emoji😀\" int)", "beyond the BMP"},
  };
  for (const auto& [setup, expected] : unusable) {
    ScratchPgDatabase src(pg);
    ScratchMysqlDatabase tgt(my);
    src.exec(setup);
    const std::string err = error_of(
        [&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
    EXPECT_NE(err.find(expected), std::string::npos) << setup << ": " << err;
    // The first two setups also hold a plain table a, so zero tables shows that names are checked
    // for the whole database before the first CREATE.
    EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
              "0");
  }
}

TEST(PostgresToMysql, HostileNamesAreQuotedNotDropped) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // PostgreSQL doubles the inner double quote, so the real table name is a`b"c.d, with a dot that
  // is part of the name.
  src.exec("CREATE TABLE public.\"a`b\"\"c.d\" (\"x`y\" int); INSERT INTO public.\"a`b\"\"c.d\" VALUES (3)");
  // A table named as the hostile one would be without its backtick must survive.
  tgt.exec("CREATE TABLE `ab\"c.d` (keep int); INSERT INTO `ab\"c.d` VALUES (9)");
  const auto counts = migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name());
  // The result is keyed by the unquoted spelling, schema in front.
  EXPECT_EQ(counts.at("public.a`b\"c.d").target_rows, 1);
  EXPECT_EQ(tgt.scalar("SELECT `x``y` FROM `a``b\"c.d`"), "3");
  EXPECT_EQ(tgt.scalar("SELECT keep FROM `ab\"c.d`"), "9");
}

// Replacing t would take away the table that child refers to. The migration has to refuse and name
// the constraint with both its ends.
TEST(PostgresToMysql, TablesReferencedByForeignKeysOfTheTargetAreNotReplaced) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  src.exec("CREATE TABLE a (x int); CREATE TABLE t (id int); INSERT INTO t VALUES (1)");
  // InnoDB is named explicitly because the engine has to support foreign keys for the constraint
  // to exist at all.
  tgt.exec(
      "CREATE TABLE t (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (42);"
      "CREATE TABLE child (t_id int, CONSTRAINT child_t FOREIGN KEY (t_id) REFERENCES t (id)) ENGINE=InnoDB;"
      "INSERT INTO child VALUES (42)");
  const std::string err = error_of(
      [&] { migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name()); });
  EXPECT_NE(err.find("child_t (child → t)"), std::string::npos) << err;
  // 42 is the target's old row; a replaced table would hold the source's 1.
  EXPECT_EQ(tgt.scalar("SELECT id FROM t"), "42");
  EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = 'a'"),
            "0");
}

// A copy into PostgreSQL proves each table by its own rows: a child inheriting from it (which the
// target may gain while the copy runs) adds none to its parent's count.
TEST(PostgresTarget, ATablesCountIsItsOwnRowsNotAnInheritingChilds) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase db(pg);
  db.exec(
      "CREATE SCHEMA s; CREATE TABLE s.parent (x int); CREATE TABLE s.child () INHERITS (s.parent);"
      "CREATE TABLE s.grandchild () INHERITS (s.child);"
      "INSERT INTO s.parent VALUES (1); INSERT INTO s.child VALUES (2), (3); INSERT INTO s.grandchild VALUES (4)");
  const PgConn c = _pg_connect(credentials_of(pg), db.name());
  // A plain count would include descendants: 4 for parent (1 + 2 + 1) and 3 for child (2 + 1). The
  // second level of inheritance shows that child, itself a parent, is treated the same way.
  const std::pair<const char*, long long> cases[] = {{"parent", 1}, {"child", 2}, {"grandchild", 1}};
  for (const auto& [table, rows] : cases) EXPECT_EQ(count_pg_target_rows(c.get(), "s", table), rows) << table;
}

TEST(PostgresToMysql, PartitionedTableIsCopiedOnceThroughItsParent) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // The dates run from 2023-06-02 to 2024-07-05, so both partitions hold rows. parent and child
  // use plain inheritance instead, where each table owns its rows and is copied separately.
  src.exec(
      "CREATE TABLE m (id int, at date) PARTITION BY RANGE (at);"
      "CREATE TABLE m_2023 PARTITION OF m FOR VALUES FROM ('2023-01-01') TO ('2024-01-01');"
      "CREATE TABLE m_2024 PARTITION OF m FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');"
      "INSERT INTO m SELECT g, DATE '2023-06-01' + g FROM generate_series(1, 400) g;"
      "CREATE TABLE parent (x int); CREATE TABLE child () INHERITS (parent);"
      "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (2), (3)");
  const auto counts = migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name());
  // m, parent and child. The two partitions have no entries of their own, or their rows would be
  // copied twice.
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.at("public.m").target_rows, 400);
  // Reading parent without ONLY would give 3, its own row and the two of child.
  EXPECT_EQ(counts.at("public.parent").target_rows, 1);
  EXPECT_EQ(counts.at("public.child").target_rows, 2);
  // The backslash makes the underscore literal; bare, it would match any character.
  EXPECT_EQ(tgt.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME LIKE 'm\\_%'"),
            "0");
}

TEST(PostgresToMysql, SchemasProgressAndStopMidTable) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchPgDatabase src(pg);
  ScratchMysqlDatabase tgt(my);
  // Two tables of the same name in different schemas: public.orders keeps its name and
  // archive.orders lands as archive_orders, so they do not collide.
  src.exec(
      "CREATE SCHEMA archive; CREATE TABLE archive.orders (x int); INSERT INTO archive.orders VALUES (1);"
      "CREATE TABLE public.orders (x int); INSERT INTO public.orders SELECT generate_series(1, 4001)");
  Progress progress;
  const auto counts =
      migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), src.name(), tgt.name(), progress.fn());
  EXPECT_EQ(counts.at("archive.orders").target_rows, 1);
  EXPECT_EQ(counts.at("public.orders").target_rows, 4001);
  EXPECT_EQ(tgt.scalar("SELECT SUM(x) FROM archive_orders"), "1");
  // Tables run in parallel: the reports may interleave, the closing percentages grow.
  std::vector<std::string> messages;
  std::vector<double> closing;
  for (const auto& [percent, message] : progress.calls) {
    messages.push_back(message);
    if (message.find(" OK (") != std::string::npos) closing.push_back(percent);
  }
  // The messages use the source's names with their schema, not the MySQL names, and say "rows"
  // even for a single one.
  EXPECT_THAT(messages,
              ::testing::UnorderedElementsAre("PostgreSQL → MySQL: archive.orders (1/2)",
                                              "PostgreSQL → MySQL: archive.orders OK (1 rows)",
                                              "PostgreSQL → MySQL: public.orders (2/2)",
                                              "PostgreSQL → MySQL: public.orders OK (4,001 rows)"));
  EXPECT_EQ(closing, (std::vector<double>{50.0, 100.0}));

  ScratchPgDatabase big(pg);
  ScratchMysqlDatabase tgt2(my);
  // A single big table, so the stop has to take effect inside it.
  big.exec(
      "CREATE TABLE big (x int, pad text); INSERT INTO big SELECT g, repeat('p', 100) FROM "
      "generate_series(1, 200000) g");
  std::atomic<int> checks{0};
  const std::string err = error_of([&] {
    migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), big.name(), tgt2.name(), {},
                         [&] { return ++checks > 5; });
  });
  EXPECT_EQ(err, "CANCELLED");
  // The table must exist after the stop, holding any number of rows short of the full source.
  EXPECT_LT(std::stoll(tgt2.scalar("SELECT COUNT(*) FROM big")), 200000);

  ScratchPgDatabase none(pg);
  // A view alone does not count as something to copy. tgt2 can serve again because this call fails
  // for want of a source table.
  none.exec("CREATE VIEW v AS SELECT 1 AS x");
  EXPECT_EQ(error_of([&] {
              migrate_cross_engine("postgres", "mysql", credentials_of(pg), credentials_of(my), none.name(), tgt2.name());
            }),
            "The source PostgreSQL database holds no user tables.");
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
