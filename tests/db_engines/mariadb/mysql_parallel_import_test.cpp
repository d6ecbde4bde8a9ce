// The parallel load of mysqldump scripts: where a script is cut (from written scripts) and what
// lands in a real MariaDB database (a real dump of mixed types, compared table by table).
#include "db_engines/mariadb/mysql_parallel_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/safe_clients.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const char* kHead =
    "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n-- Host: h    Database: d\n\n"
    "/*!40101 SET NAMES utf8mb4 */;\n/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n\n";
const char* kFoot = "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n\n-- Dump completed on 2026-01-01\n";

std::string structure(const std::string& t) {
  return "--\n-- Table structure for table `" + t + "`\n--\n\nCREATE TABLE `" + t + "` (\n  `a` int\n);\n\n";
}
std::string rows(const std::string& t, const std::string& values) {
  return "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t + "` WRITE;\nINSERT INTO `" + t +
         "` VALUES\n" + values + ";\nUNLOCK TABLES;\n\n";
}

fs::path write(const ScratchDir& dir, const std::string& text) {
  const fs::path p = dir.path() / "dump.sql";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(MysqlDumpLayout, CutsOnlyBetweenTheBlocksMysqldumpWrites) {
  const std::string trigger =
      "DELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER tr AFTER INSERT ON a FOR EACH ROW BEGIN\n"
      "-- Dumping data for table `x`\nINSERT INTO b VALUES (1); END */;;\nDELIMITER ;\n";
  const std::string base = std::string(kHead) + structure("a") + rows("a", "(1)") + structure("b");
  struct Case {
    const char* name;
    std::string script;
    bool parallel;
    std::size_t structures, data;
    bool rest;
  };
  const std::vector<Case> cases = {
      {"two tables", base + rows("b", "(2)") + kFoot, true, 2, 2, true},
      {"a header in a trigger body is not a header", base + rows("b", "(2)") + trigger + kFoot, true, 2, 2, true},
      {"a header in a string is not a header", base + rows("b", "('x\n-- Dumping data for table `c`\n')") + kFoot,
       true, 2, 2, true},
      {"views and routines after the data", base + rows("b", "(2)") +
                                                "--\n-- Dumping routines for database 'd'\n--\nSELECT 1;\n",
       true, 2, 2, true},
      {"one data block", std::string(kHead) + structure("a") + rows("a", "(1)"), false, 0, 0, false},
      {"USE in the header", "USE `other`;\n" + base + rows("b", "(2)"), false, 0, 0, false},
      {"unclosed quote", base + rows("b", "('x)"), false, 0, 0, false},
      {"escaped and doubled quotes inside values", base + rows("b", "('it\\'s','a''b',\"q\\\"\"\"x\",'back\\\\')") + kFoot,
       true, 2, 2, true},
      {"a header after an escaped quote is in the string",
       base + rows("b", "('x\\'\n-- Dumping data for table `c`\n')") + kFoot, true, 2, 2, true},
      {"a backslash at a line end keeps the next line in the string",
       base + rows("b", "('x\\\n-- Dumping data for table `c`\n')") + kFoot, true, 2, 2, true},
      {"a quote escaped at the end leaves it open", base + rows("b", "('x\\')"), false, 0, 0, false},
      {"delimiter left open", base + rows("b", "(2)") + "DELIMITER ;;\n", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto layout = plan_mysqldump_import(write(dir, c.script), 0);
    ASSERT_EQ(layout.has_value(), c.parallel);
    if (!layout) continue;
    EXPECT_EQ(layout->structures.size(), c.structures);
    EXPECT_EQ(layout->data.size(), c.data);
    EXPECT_EQ(layout->rest_begin < layout->size, c.rest);
    EXPECT_EQ(std::string_view(c.script).substr(layout->header_end, 3), "-- ");
    for (const auto& [b, e] : layout->data) {
      EXPECT_EQ(std::string_view(c.script).substr(b, 27), "-- Dumping data for table `");
      EXPECT_EQ(c.script[e - 1], '\n');
    }
  }
}

TEST(MysqlDumpLayout, ALargeTablesInsertsGoInPiecesAndWhatFollowsThemAfter) {
  const std::string inserts = "INSERT INTO `b` VALUES\n(1),\n(2);\nINSERT INTO `b` VALUES\n(3);\nINSERT INTO `b` VALUES (4);\n";
  const std::string block = "--\n-- Dumping data for table `b`\n--\n\nLOCK TABLES `b` WRITE;\n"
                            "/*!40000 ALTER TABLE `b` DISABLE KEYS */;\n" + inserts +
                            "/*!40000 ALTER TABLE `b` ENABLE KEYS */;\nUNLOCK TABLES;\nDELIMITER ;;\n"
                            "/*!50003 CREATE TRIGGER tr AFTER INSERT ON b FOR EACH ROW BEGIN SET @x = 1; END */;;\n"
                            "DELIMITER ;\n\n";
  const std::string script = std::string(kHead) + structure("a") + rows("a", "(1)") + structure("b") + block + kFoot;
  ScratchDir dir;
  const auto layout = plan_mysqldump_import(write(dir, script), 0, 1);
  ASSERT_TRUE(layout.has_value());
  // b's first INSERT runs alone before the pieces: they never start on an empty table.
  ASSERT_EQ(layout->first_inserts.size(), 1u);
  const std::string first = "INSERT INTO `b` VALUES\n(1),\n(2);\n";
  EXPECT_EQ(script.substr(layout->first_inserts[0].first, layout->first_inserts[0].second - layout->first_inserts[0].first),
            first);
  ASSERT_EQ(layout->data.size(), 3u);  // a's block and b's two other INSERTs
  std::string pieces;
  for (const auto& [b, e] : layout->data)
    if (script.compare(b, 6, "INSERT") == 0) pieces += script.substr(b, e - b);
  EXPECT_EQ(first + pieces, inserts);
  ASSERT_EQ(layout->after_data.size(), 1u);
  EXPECT_EQ(script.substr(layout->after_data[0].first, 40), "/*!40000 ALTER TABLE `b` ENABLE KEYS */;");
  EXPECT_EQ(layout->after_data[0].second, layout->rest_begin);
  // With larger pieces the block stays whole, LOCK TABLES and all.
  const auto whole = plan_mysqldump_import(write(dir, script), 0, 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->data.size(), 2u);
  EXPECT_TRUE(whole->after_data.empty());
  EXPECT_TRUE(whole->first_inserts.empty());
}

// Split tables' pieces alternate, so the clients write different tables at once; a small whole
// block fills the end.
TEST(MysqlDumpLayout, SplitTablesArePlacedSideBySideAndSmallBlocksLast) {
  auto split = [](const std::string& t, int n) {
    std::string b = "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t + "` WRITE;\n";
    for (int i = 0; i < n; ++i) b += "INSERT INTO `" + t + "` VALUES (" + std::to_string(i) + ");\n";
    return b + "UNLOCK TABLES;\n\n";
  };
  const std::string script = std::string(kHead) + structure("a") + rows("a", "(1)") + structure("b") +
                             split("b", 20) + structure("c") + split("c", 20) + kFoot;
  ScratchDir dir;
  auto order = [&](std::uint64_t piece_bytes) {
    const auto layout = plan_mysqldump_import(write(dir, script), 0, piece_bytes);
    std::string out;
    for (const auto& [b, e] : layout ? layout->data : std::vector<ByteRange>{})
      out += script.compare(b, 13, "INSERT INTO `") == 0 ? script[b + 13] : 'a';
    return out;
  };
  EXPECT_EQ(order(200), "bcbcbca");  // pieces of eight INSERTs after the first of each table
  // One INSERT a piece: a's whole block is above a piece's size and goes first.
  std::string one_each = "a";
  for (int i = 0; i < 19; ++i) one_each += "bc";
  EXPECT_EQ(order(1), one_each);
}

// ---- against the server ----------------------------------------------------------------------------

class MysqlParallelImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::brenmoor::testing::mysql_server();
    if (!s) {
      if (::brenmoor::testing::servers_required()) FAIL() << "no MariaDB test server";
      GTEST_SKIP() << "no MariaDB test server";
    }
    server_ = *s;
    creds_.host = server_.host;
    creds_.port = server_.port;
    creds_.username = server_.user;
    creds_.password = server_.password;
  }

  fs::path dump(const std::string& db, const ScratchDir& dir) const {
    const fs::path out = dir.path() / "dump.sql";
    ChildRequest base;
    base.env = mysql_child_env(creds_.password);
    dump_mysql_database(creds_, db, out.string(), base);
    return out;
  }

  MysqlImportOptions options(const std::string& db) const {
    MysqlImportOptions o;
    o.creds = creds_;
    o.database = db;
    o.connections = 3;
    return o;
  }

  //! Every table's rows and the objects, in a form both databases give alike.
  std::string fingerprint(const ::brenmoor::testing::ScratchMysqlDatabase& db) const {
    std::string out;
    for (int i = 0; i < 6; ++i) {
      const std::string t = "t" + std::to_string(i);
      out += db.scalar("SELECT CONCAT(COUNT(*), ':', MD5(GROUP_CONCAT(CONCAT_WS('|', id, HEX(b), HEX(s), u, ip, d, "
                       "dt, j, bits + 0, COALESCE(n, 'null')) ORDER BY id SEPARATOR ';'))) FROM " + t) +
             "\n";
    }
    out += db.scalar("SELECT COUNT(*) FROM v FOR SYSTEM_TIME ALL") + "\n";
    out += db.scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM log") + "\n";
    out += db.scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()") + "\n";
    out += db.scalar("SELECT COUNT(*) FROM tv") + "\n";
    out += db.scalar("SELECT twice(21)") + "\n";
    return out;
  }

  void seed(const ::brenmoor::testing::ScratchMysqlDatabase& db, int rows_each) const {
    db.exec("ALTER DATABASE `" + db.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    for (int i = 0; i < 6; ++i) {
      const std::string t = "t" + std::to_string(i);
      db.exec("CREATE TABLE " + t +
              " (id INT PRIMARY KEY, b BLOB, s VARCHAR(40) CHARACTER SET " + (i % 2 ? "latin1" : "utf8mb4") +
              ", u UUID, ip INET6, d DOUBLE, dt DATETIME(6), j JSON, bits BIT(7), n DECIMAL(30,10) NULL)");
      db.exec("INSERT INTO " + t +
              " SELECT seq, UNHEX(MD5(seq)), IF(seq % 3 = 0, NULL, CONCAT('" + (i % 2 ? "café" : "zażółć 😀") + " ', seq, ' ''q'' \\\\ é')), "
              "UUID(), IF(seq % 2, '2001:db8::1', '::ffff:10.0.0.1'), seq / 7e10, "
              "'2024-02-29 23:59:59.123456', JSON_OBJECT('k', seq), seq % 128, IF(seq % 5, seq / 3, NULL) "
              "FROM seq_1_to_" + std::to_string(rows_each * (i + 1)));
    }
    db.exec("CREATE TABLE log (id INT)");
    db.exec("INSERT INTO log VALUES (100)");
    // A trigger firing on the rows the load writes would add them to this table.
    db.exec("CREATE TRIGGER t0_ins AFTER INSERT ON t0 FOR EACH ROW INSERT INTO log VALUES (NEW.id)");
    db.exec("CREATE TRIGGER t5_ins AFTER INSERT ON t5 FOR EACH ROW INSERT INTO log VALUES (NEW.id)");
    db.exec("CREATE TABLE v (id INT PRIMARY KEY, x INT) WITH SYSTEM VERSIONING");
    db.exec("INSERT INTO v VALUES (1, 1)");
    db.exec("UPDATE v SET x = 2");
    db.exec("CREATE VIEW tv AS SELECT t0.id FROM t0 JOIN t1 USING (id)");
    db.exec("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
  }

  ::brenmoor::testing::ServerParams server_;
  Credentials creds_;
};

TEST_F(MysqlParallelImport, LoadsEveryTableAsTheSourceHeldIt) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_), target(server_);
  seed(source, 3000);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir);
  // Small pieces: the larger tables' INSERTs go to several clients at once.
  const auto layout = plan_mysqldump_import(script, 0, 64 << 10);
  ASSERT_TRUE(layout.has_value());
  EXPECT_GE(layout->data.size(), 12u);
  EXPECT_GE(layout->after_data.size(), 1u);
  std::vector<double> progress;
  auto o = options(target.name());
  o.on_progress = [&](double p) { progress.push_back(p); };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
  o.on_bytes = [&](std::uint64_t sent, std::uint64_t size) { bytes.emplace_back(sent, size); };
  const auto r = import_mysqldump_parallel(script, *layout, o);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.connections, 3);
  EXPECT_EQ(fingerprint(target), fingerprint(source));
  // The bytes the clients took rise to the whole script but the comment lines between its blocks,
  // its header counted once.
  ASSERT_FALSE(bytes.empty());
  const std::uint64_t size = fs::file_size(script);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i].second, size);
    EXPECT_LE(bytes[i].first, size);
    if (i) EXPECT_GE(bytes[i].first, bytes[i - 1].first);
  }
  EXPECT_GE(bytes.back().first, size - 4096);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// A row the restoring server would refuse is seen at backup time: the dump measures its largest
// one-row statement (text as it is, binary in hex) beside the server's limit.
TEST_F(MysqlParallelImport, TheDumpMeasuresItsLargestRowBesideTheServersLimit) {
  ::brenmoor::testing::ScratchMysqlDatabase db(server_);
  ScratchDir dir;
  db.exec("CREATE TABLE r (id INT PRIMARY KEY, t LONGTEXT, b LONGBLOB)");
  db.exec("INSERT INTO r VALUES (1, REPEAT('a', 3145728), NULL), (2, 'x', REPEAT('b', 1048576)), (3, 'y''z', NULL)");
  ChildRequest base;
  base.env = mysql_child_env(creds_.password);
  const auto r = dump_mysql_database(creds_, db.name(), (dir.path() / "dump.sql").string(), base);
  EXPECT_GT(r.largest_row, 3145728u);
  EXPECT_LT(r.largest_row, 3145728u + 200);
  EXPECT_EQ(std::to_string(r.server_packet), db.scalar("SELECT @@max_allowed_packet"));
  struct Case {
    MysqlDumpResult result;
    bool warns;
  };
  const Case cases[] = {{{25165900, 16777216}, true}, {{16777216, 16777216}, false}, {{10, 0}, false}};
  for (const auto& c : cases) {
    const auto w = row_size_warning(c.result, "en");
    ASSERT_EQ(w.has_value(), c.warns) << c.result.largest_row;
    if (w) EXPECT_NE(w->find("(25165900) is above this server's max_allowed_packet (16777216)"), std::string::npos) << *w;
  }
}

TEST_F(MysqlParallelImport, AFailingBlockFailsTheLoadWithTheServersMessage) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_), target(server_);
  seed(source, 300);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir);
  // A duplicate key in the smallest table's block.
  std::ifstream in(script, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto at = text.find("UNLOCK TABLES;", text.find("-- Dumping data for table `log`"));
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "INSERT INTO `v` (id, x) VALUES (1, 9);\n");
  const auto again = text.find("UNLOCK TABLES;", text.find("-- Dumping data for table `v`"));
  text.insert(again, "INSERT INTO `v` (id, x) VALUES (1, 9);\n");
  std::ofstream(script, std::ios::binary | std::ios::trunc) << text;
  const auto layout = plan_mysqldump_import(script);
  ASSERT_TRUE(layout.has_value());
  const auto r = import_mysqldump_parallel(script, *layout, options(target.name()));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.error.find("Duplicate entry"), std::string::npos) << r.error;
  // The client echoes the failing statement before its error: the backup's rows stay out of it.
  EXPECT_EQ(r.error.find("INSERT"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("--------------"), std::string::npos) << r.error;
}

TEST(MysqlClientError, KeepsTheClientsLinesAndDropsTheEchoedStatement) {
  const struct {
    const char* said;
    const char* kept;
  } cases[] = {
      {"--------------\nINSERT INTO `t` VALUES\n(1,'secret'),\n(1,'secret')\n--------------\n\n"
       "ERROR 1062 (23000) at line 2: Duplicate entry '1' for key 'PRIMARY'\n",
       "ERROR 1062 (23000) at line 2: Duplicate entry '1' for key 'PRIMARY'"},
      // A tail that starts inside the echoed statement.
      {"(7,'secret'),\n(8,'secret')\n--------------\n\nERROR 1213 (40001) at line 21: Deadlock found\r\n",
       "ERROR 1213 (40001) at line 21: Deadlock found"},
      {"mysql: unknown option '--sandbox'\n", "mysql: unknown option '--sandbox'"},
      {"(1,'secret')\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_client_error(c.said), c.kept) << c.said;
  // A statement above the server's limit: the error then names the setting to raise.
  const struct {
    const char* said;
    bool hint;
  } sizes[] = {
      {"ERROR 2006 (HY000) at line 40: MySQL server has gone away\n", true},
      {"(1,'x')\n--------------\n\nERROR 2013 (HY000) at line 7: Lost connection to server during query\n", true},
      {"ERROR 1153 (08S01) at line 3: Got a packet bigger than 'max_allowed_packet' bytes\n", true},
      {"ERROR 1062 (23000) at line 2: Duplicate entry '1' for key 'PRIMARY'\n", false},
      {"ERROR 20061 (HY000): not a size error\n", false},
  };
  for (const auto& c : sizes) {
    const std::string kept = mysql_client_error(c.said);
    EXPECT_EQ(kept.find(std::string("\n") + MYSQL_PACKET_HINT) != std::string::npos, c.hint) << c.said;
  }
}

// mysqldump's header turns unique and foreign key checks off, and MariaDB then locks the whole
// of an empty table for the first insert into it: two clients starting on one empty table at once
// each wait for the other's table lock.
TEST_F(MysqlParallelImport, ClientsStartingOnOneEmptyTableLoadIt) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_);
  source.exec("CREATE TABLE big (id INT PRIMARY KEY, s VARCHAR(80), KEY s_idx (s))");
  source.exec("INSERT INTO big SELECT seq, REPEAT(MD5(seq), 2) FROM seq_1_to_150000");
  source.exec("CREATE TABLE small (id INT PRIMARY KEY)");
  source.exec("INSERT INTO small VALUES (1)");
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir);
  // A piece for each INSERT: the clients all start on the same table.
  const auto layout = plan_mysqldump_import(script, 0, 1);
  ASSERT_TRUE(layout.has_value());
  ASSERT_GE(layout->data.size(), 8u);
  const std::string want = source.scalar("SELECT CONCAT(COUNT(*), ':', SUM(CRC32(CONCAT_WS('|', id, s)))) FROM big");
  for (int round = 0; round < 2; ++round) {
    ::brenmoor::testing::ScratchMysqlDatabase target(server_);
    auto o = options(target.name());
    o.connections = 6;
    const auto r = import_mysqldump_parallel(script, *layout, o);
    ASSERT_EQ(r.code, 0) << "round " << round << ": " << r.error.substr(0, 300);
    EXPECT_EQ(target.scalar("SELECT CONCAT(COUNT(*), ':', SUM(CRC32(CONCAT_WS('|', id, s)))) FROM big"), want);
  }
}

TEST_F(MysqlParallelImport, StopEndsEveryClient) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_), target(server_);
  seed(source, 20000);
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir);
  const auto layout = plan_mysqldump_import(script);
  ASSERT_TRUE(layout.has_value());
  std::atomic<bool> stop{false};
  auto o = options(target.name());
  o.on_progress = [&](double p) {
    if (p > 0) stop = true;
  };
  o.stop = [&] { return stop.load(); };
  const auto r = import_mysqldump_parallel(script, *layout, o);
  EXPECT_EQ(r.code, -1);
  // No client of the load is left on the server.
  for (int i = 0; i < 50; ++i) {
    if (::brenmoor::testing::mysql_scalar(server_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                                                       target.name() + "'") == "0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(::brenmoor::testing::mysql_scalar(
                server_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + target.name() + "'"),
            "0");
  EXPECT_LT(std::stoll(target.scalar("SELECT COUNT(*) FROM t5")), 120000);
}

}  // namespace
}  // namespace brenmoor::db_engines
