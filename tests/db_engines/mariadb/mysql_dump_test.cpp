// A MariaDB dump comes back exactly or the backup fails: every byte of every column kind, the
// ENUM marker of an invalid value, bytes a column's character set does not hold, comments inside
// routine bodies, and structures and rows of one moment even while a table changes.
#include "db_engines/mariadb/mysql_dump.h"

#include <gtest/gtest.h>

#include <mysql.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/safe_clients.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
namespace bt = ::brenmoor::testing;
using testing::ScratchDir;

class MysqlDump : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = bt::mysql_server();
    if (!s) {
      if (bt::servers_required()) FAIL() << "no MariaDB test server";
      GTEST_SKIP() << "no MariaDB test server";
    }
    my_ = *s;
    creds_.host = my_.host;
    creds_.port = my_.port;
    creds_.username = my_.user;
    creds_.password = my_.password;
  }

  ChildRequest base() const {
    ChildRequest b;
    b.env = mysql_child_env(creds_.password);
    return b;
  }

  //! Dumped as a backup dumps, loaded as every restore loads.
  void round_trip(const bt::ScratchMysqlDatabase& from, const bt::ScratchMysqlDatabase& into) const {
    const fs::path p = dir_.path() / "dump.sql";
    dump_mysql_database(creds_, from.name(), p.string(), base());
    MysqlAdapter a(creds_);
    a.check_script_file(p.string());
    a.script_origin = {true, into.name()};  // the panel's own backup
    a.execute_sql_file(into.name(), p.string());
  }

  //! Column `col` of the first row `sql` gives in `db` (SHOW CREATE, CHECKSUM TABLE).
  std::string cell(const bt::ScratchMysqlDatabase& db, const std::string& sql, unsigned col) const {
    MysqlConnectOptions o;
    o.database = db.name();
    auto m = open_mysql(creds_, o);
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0)
      throw std::runtime_error(mysql_error(m.get()));
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m.get()), mysql_free_result);
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    if (!row || col >= mysql_num_fields(res.get()) || !row[col]) return "";
    return std::string(row[col], mysql_fetch_lengths(res.get())[col]);
  }

  bt::ServerParams my_;
  Credentials creds_;
  ScratchDir dir_;
};

// Each column's bytes (as HEX), ENUM index and BIT value, row by row, after a round trip.
TEST_F(MysqlDump, EveryByteOfEveryColumnKindComesBack) {
  bt::ScratchMysqlDatabase src(my_);
  bt::ScratchMysqlDatabase into(my_);
  src.exec(
      "CREATE TABLE k (id INT PRIMARY KEY, b BINARY(4), vb VARBINARY(300), bl BLOB, b1 BIT(1), b13 BIT(13), "
      "b64 BIT(64), a VARCHAR(10) CHARACTER SET ascii, c VARCHAR(10) CHARACTER SET cp1250, l TEXT CHARACTER "
      "SET "
      "latin1, u VARCHAR(20) CHARACTER SET utf8mb4, g VARCHAR(10) CHARACTER SET gbk, e ENUM('', 'x', 'y'), s "
      "SET('p', 'q'))");
  // Every byte value in the binary kinds; bytes the ascii and cp1250 sets do not hold; the ENUM's
  // invalid-value marker (index 0) beside its '' member (index 1).
  src.exec(
      "INSERT INTO k VALUES (1, X'00FF5C27', (SELECT UNHEX(GROUP_CONCAT(LPAD(HEX(seq), 2, '0') SEPARATOR "
      "'')) FROM "
      "seq_0_to_255), (SELECT UNHEX(GROUP_CONCAT(LPAD(HEX(255 - seq), 2, '0') SEPARATOR '')) FROM "
      "seq_0_to_255), "
      "b'1', b'1010101010101', X'FFFFFFFFFFFFFFFF', _ascii X'41FF80', _cp1250 X'81985C27', _latin1 "
      "X'80FF5C0D0A1A', "
      "'zażółć \\\\ ''q'' 😀', _gbk X'BF5C', 'x', 'p,q')");
  src.exec(
      "SET STATEMENT sql_mode = '' FOR INSERT INTO k (id, b, vb, bl, b1, b13, b64, e) VALUES (2, "
      "X'00000000', '', "
      "'', b'0', b'0', 0, 'bad')");
  src.exec("INSERT INTO k (id, e) VALUES (3, ''), (4, NULL)");
  ASSERT_EQ(src.scalar("SELECT GROUP_CONCAT(COALESCE(e + 0, 'null') ORDER BY id) FROM k"), "2,0,1,null");
  round_trip(src, into);
  const std::string row =
      "SELECT GROUP_CONCAT(CONCAT_WS('|', id, HEX(b), HEX(vb), HEX(bl), b1 + 0, b13 + 0, b64 + 0, HEX(a), "
      "HEX(c), "
      "HEX(l), HEX(u), HEX(g), COALESCE(e + 0, 'null'), s + 0) ORDER BY id SEPARATOR '\\n') FROM k";
  EXPECT_EQ(into.scalar(row), src.scalar(row));
  EXPECT_EQ(into.scalar("SELECT HEX(a) FROM k WHERE id = 1"), "41FF80");
  EXPECT_EQ(into.scalar("SELECT HEX(c) FROM k WHERE id = 1"), "81985C27");
  EXPECT_EQ(into.scalar("SELECT GROUP_CONCAT(COALESCE(e + 0, 'null') ORDER BY id) FROM k"), "2,0,1,null");
  const auto checksum = [this](const bt::ScratchMysqlDatabase& db) {
    return cell(db, "CHECKSUM TABLE k EXTENDED", 1);
  };
  EXPECT_EQ(checksum(into), checksum(src));
  // Text of the script's own utf8mb4 needs no introducer; another set's keeps its own.
  std::ifstream in(dir_.path() / "dump.sql", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(",'za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 "), std::string::npos);
  EXPECT_EQ(text.find("_utf8mb4'"), std::string::npos);
  EXPECT_NE(text.find("_latin1'"), std::string::npos);
}

// Each FLOAT as the shortest text that comes back as the same FLOAT, not as its double's digits.
TEST_F(MysqlDump, FloatsAreWrittenShortAndComeBackExactly) {
  bt::ScratchMysqlDatabase src(my_);
  bt::ScratchMysqlDatabase into(my_);
  src.exec("CREATE TABLE f (id INT PRIMARY KEY, f FLOAT)");
  src.exec(
      "INSERT INTO f VALUES (1, 1234.567), (2, 16777217), (3, -3.4028234e38), (4, 1.17549435e-38), (5, "
      "1e-45), "
      "(6, 0.1), (7, -0.0), (8, NULL)");
  src.exec(
      "INSERT INTO f SELECT 100 + seq, RAND(seq) * POW(10, CAST(seq % 40 AS SIGNED) - 20) FROM "
      "seq_1_to_2000");
  round_trip(src, into);
  const std::string exact = "SELECT MD5(GROUP_CONCAT(id, ':', COALESCE(f + 0e0, 'null') ORDER BY id)) FROM f";
  EXPECT_EQ(into.scalar(exact), src.scalar(exact));
  std::ifstream in(dir_.path() / "dump.sql", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("(1,1234.567)"), std::string::npos);
  EXPECT_EQ(text.find("1234.5670166015625"), std::string::npos);
}

// A column added while the structures are written: the backup fails naming why, and never writes
// a file that cannot load. Added once the rows are being read, it is in neither part: the file loads.
TEST_F(MysqlDump, AColumnAddedDuringTheBackupFailsItOrIsInTheFile) {
  bt::ScratchMysqlDatabase src(my_);
  src.exec("CREATE TABLE t (id INT PRIMARY KEY, x INT)");
  src.exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  const fs::path p = dir_.path() / "dump.sql";
  {
    ChildRequest b = base();
    std::atomic<int> finished{0};
    // When mysqldump has written the structures, before the rows are read.
    b.on_finished = [&](const auto&) {
      if (finished++ == 0) src.exec("ALTER TABLE t ADD COLUMN extra INT DEFAULT 5, ALGORITHM=INSTANT");
    };
    try {
      dump_mysql_database(creds_, src.name(), p.string(), b);
      ADD_FAILURE() << "the backup passed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), STRUCTURE_CHANGED_DURING_BACKUP);
    }
  }
  {
    ChildRequest b = base();
    std::atomic<int> started{0};
    // When the triggers and events are dumped, the rows are read.
    b.on_started = [&](const auto&) {
      if (started++ == 1) src.exec("ALTER TABLE t ADD COLUMN later INT DEFAULT 7, ALGORITHM=INSTANT");
    };
    dump_mysql_database(creds_, src.name(), p.string(), b);
    bt::ScratchMysqlDatabase into(my_);
    MysqlAdapter a(creds_);
    a.check_script_file(p.string());
    a.execute_sql_file(into.name(), p.string());
    EXPECT_EQ(into.scalar("SELECT GROUP_CONCAT(CONCAT_WS(':', id, x, extra) ORDER BY id) FROM t"),
              "1:10:5,2:20:5");
  }
}

// Comments inside a routine's and a trigger's body are part of it: the load keeps them.
TEST_F(MysqlDump, CommentsInsideBodiesComeBack) {
  bt::ScratchMysqlDatabase src(my_);
  bt::ScratchMysqlDatabase into(my_);
  src.exec("CREATE TABLE t (id INT)");
  src.exec("CREATE PROCEDURE p() BEGIN -- counts the rows\n  SELECT COUNT(*) /* all of them */ FROM t;\nEND");
  src.exec("CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW /* never negative */ SET NEW.id = ABS(NEW.id)");
  round_trip(src, into);
  for (const char* sql : {"SHOW CREATE PROCEDURE p", "SHOW CREATE TRIGGER tr"}) {
    const auto text = [&](const bt::ScratchMysqlDatabase& db) { return cell(db, sql, 2); };
    EXPECT_EQ(text(into), text(src)) << sql;
  }
  EXPECT_NE(cell(into, "SHOW CREATE PROCEDURE p", 2).find("-- counts the rows"), std::string::npos);
}

// The structure check compares what the catalogue holds, never the order the server lists it in:
// the catalogue's collation ties `v` and `V`, so two reads of an unchanged database may list them
// either way round.
TEST(MysqlDumpStructureState, AnUnchangedCatalogueIsUnchangedInAnyOrder) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  const Rows listed = {{"T", "V", "VIEW", "", ""},        {"T", "v", "VIEW", "", ""},
                       {"T", "s", "SEQUENCE", "InnoDB", ""}, {"C", "V", "1", "y", "int(1)", "NO", std::nullopt},
                       {"C", "v", "1", "x", "int(1)", "NO", std::nullopt}};
  struct Case {
    const char* what;
    Rows read;
    bool same;
  };
  const Case cases[] = {
      {"the same order", listed, true},
      {"tied names the other way round",
       {listed[1], listed[0], listed[2], listed[4], listed[3]},
       true},
      {"every row in reverse", {listed.rbegin(), listed.rend()}, true},
      {"a name's case changed",
       {{"T", "V", "VIEW", "", ""}, {"T", "V", "VIEW", "", ""}, listed[2], listed[3], listed[4]},
       false},
      {"a column's default set", {listed[0], listed[1], listed[2], listed[3], {"C", "v", "1", "x", "int(1)", "NO", "0"}},
       false},
      {"a default of '' for none", {listed[0], listed[1], listed[2], listed[3], {"C", "v", "1", "x", "int(1)", "NO", ""}},
       false},
      {"a value moved to the next field", {listed[0], listed[1], {"T", "s", "SEQUENCEInnoDB", "", ""}, listed[3], listed[4]},
       false},
      {"a row gone", {listed[0], listed[1], listed[2], listed[3]}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(structure_state_of(c.read) == structure_state_of(listed), c.same) << c.what;
}

// Names that differ only in case are different tables, views, sequences and triggers on this server
// (routine names never are): an unchanged database backs up every time and comes back exactly.
TEST_F(MysqlDump, NamesThatDifferOnlyInCaseBackUpEveryTimeAndComeBackExactly) {
  bt::ScratchMysqlDatabase src(my_);
  if (src.scalar("SELECT @@lower_case_table_names") != "0") GTEST_SKIP() << "names are folded on this server";
  src.exec("CREATE SEQUENCE s START WITH 100");
  src.exec("CREATE SEQUENCE S START WITH 7 INCREMENT BY 3");
  src.exec("CREATE TABLE t (id INT PRIMARY KEY, n INT DEFAULT NEXTVAL(s))");
  src.exec("CREATE TABLE T (id INT PRIMARY KEY, label VARCHAR(10), m INT DEFAULT NEXTVAL(S))");
  src.exec("CREATE TABLE a (x INT)");
  src.exec("CREATE TABLE A (y VARCHAR(5), z INT)");
  src.exec("INSERT INTO t (id) VALUES (1), (2), (3)");
  src.exec("INSERT INTO T (id, label) VALUES (1, 'one'), (2, 'two')");
  src.exec("INSERT INTO a VALUES (10); INSERT INTO A VALUES ('p', 20)");
  src.exec("CREATE VIEW v AS SELECT id, n FROM t");
  src.exec("CREATE VIEW V AS SELECT label FROM T");
  src.exec("CREATE TRIGGER tr BEFORE INSERT ON a FOR EACH ROW SET NEW.x = NEW.x + 1");
  src.exec("CREATE TRIGGER TR BEFORE INSERT ON A FOR EACH ROW SET NEW.z = NEW.z * 2");
  src.exec("CREATE FUNCTION both_counts() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM t) * 10 + "
           "(SELECT COUNT(*) FROM T)");
  // What one database holds, object by object, read as exactly as the server says it.
  const auto state = [this](const bt::ScratchMysqlDatabase& db) {
    struct Shown {
      const char* sql;
      unsigned column;
    };
    const Shown shown[] = {{"SHOW CREATE TABLE t", 1},        {"SHOW CREATE TABLE T", 1},
                           {"SHOW CREATE TABLE a", 1},        {"SHOW CREATE TABLE A", 1},
                           {"SHOW CREATE VIEW v", 1},         {"SHOW CREATE VIEW V", 1},
                           {"SHOW CREATE SEQUENCE s", 1},     {"SHOW CREATE SEQUENCE S", 1},
                           {"SHOW CREATE TRIGGER tr", 2},     {"SHOW CREATE TRIGGER TR", 2},
                           {"SHOW CREATE FUNCTION both_counts", 2}};
    std::string out;
    for (const auto& q : shown) out += std::string(q.sql) + "\n" + cell(db, q.sql, q.column) + "\n";
    for (const char* t : {"t", "T", "a", "A"}) out += cell(db, std::string("CHECKSUM TABLE `") + t + "` EXTENDED", 1) + "\n";
    for (const char* s : {"s", "S"})
      out += db.scalar(std::string("SELECT CONCAT_WS(',', next_not_cached_value, increment) FROM `") + s + "`") + "\n";
    out += db.scalar("SELECT GROUP_CONCAT(id, ':', n ORDER BY id) FROM v") + "|" +
           db.scalar("SELECT GROUP_CONCAT(label ORDER BY label) FROM V") + "|" + db.scalar("SELECT both_counts()");
    // A default drawing from the database's own sequence names the database it is in.
    for (std::size_t at; (at = out.find("`" + db.name() + "`")) != std::string::npos;)
      out.replace(at, db.name().size() + 2, "`<db>`");
    return out;
  };
  const std::string expected = state(src);
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE(run);
    bt::ScratchMysqlDatabase into(my_);
    try {
      round_trip(src, into);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(state(into), expected);
  }
  EXPECT_EQ(state(src), expected) << "the backups changed nothing";
}

}  // namespace
}  // namespace brenmoor::db_engines
