// The parallel load of mysqldump scripts: where a script is cut (from written scripts) and what
// lands in a real MariaDB database (a real dump of mixed types, compared table by table).
#include "db_engines/mariadb/mysql_parallel_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "db_engines/mariadb/mysql.h"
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

// A table whose data is one block is made by the client that loads it: its data block names the
// structure of the same name. A block holding a statement that may touch another table (it could
// run before that table is made), or a second structure of one name, loads in order from there: with
// no data before them, nothing is loaded side by side.
TEST(MysqlDumpLayout, EachWholeBlockNamesItsOwnTablesStructure) {
  const std::string other = "--\n-- Dumping data for table `a`\n--\n\nLOCK TABLES `a` WRITE;\nINSERT INTO `a` VALUES\n(1);\n"
                            "UNLOCK TABLES;\nINSERT INTO `b` VALUES (9);\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> joined;  // each data block's structure's table, "" for none
  };
  const Case cases[] = {
      {"mysqldump's order", structure("a") + rows("a", "(1)") + structure("b") + rows("b", "(2)"), std::vector<std::string>{"a", "b"}},
      {"every structure first", structure("a") + structure("b") + rows("b", "(2)") + rows("a", "(1)"), std::vector<std::string>{"b", "a"}},
      {"a statement on another table in a block", structure("a") + structure("b") + other + rows("b", "(2)"), std::nullopt},
      {"two structures of one name", structure("a") + structure("a") + structure("b") + rows("a", "(1)") + rows("b", "(2)"),
       std::nullopt},
      // LOCK TABLES of a locks the tables its keys name as they stand then: b made meanwhile is refused.
      {"a key naming another table",
       "--\n-- Table structure for table `a`\n--\n\nCREATE TABLE `a` (\n  `a` int,\n  CONSTRAINT `k` FOREIGN KEY "
       "(`a`) REFERENCES `b` (`b`)\n);\n\n" + rows("a", "(1)") + structure("b") + rows("b", "(2)"),
       std::vector<std::string>{"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string script = kHead + c.body + kFoot;
    const auto layout = plan_mysqldump_import(write(dir, script));
    ASSERT_EQ(layout.has_value(), c.joined.has_value());
    if (!layout) continue;
    ASSERT_EQ(layout->data_structure.size(), layout->data.size());
    std::multiset<std::string> got, want(c.joined->begin(), c.joined->end());
    for (std::size_t i = 0; i < layout->data.size(); ++i) {
      const auto k = layout->data_structure[i];
      if (k == MysqlDumpLayout::kNone) {
        got.insert("");
        continue;
      }
      ASSERT_LT(k, layout->structures.size());
      const std::string made = script.substr(layout->structures[k].first, layout->structures[k].second - layout->structures[k].first);
      const std::string data = script.substr(layout->data[i].first, layout->data[i].second - layout->data[i].first);
      const auto name = made.substr(made.find('`'), made.find('`', made.find('`') + 1) - made.find('`') + 1);
      EXPECT_NE(data.find("LOCK TABLES " + name), std::string::npos) << made << data;
      got.insert(name.substr(1, name.size() - 2));
    }
    EXPECT_EQ(got, want);
  }
  // A structure's DROP of its own table, its first statement, is known: a load into a database
  // that held no table leaves it out for a table made with its data.
  ScratchDir dir;
  const std::string dropping = "--\n-- Table structure for table `a`\n--\n\nDROP TABLE IF EXISTS `a`;\nCREATE TABLE `a` (\n  `a` int\n);\n\n";
  const std::string script = kHead + dropping + rows("a", "(1)") + structure("b") + rows("b", "(2)") + kFoot;
  const auto layout = plan_mysqldump_import(write(dir, script));
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->structure_drops.size(), 2u);
  const auto [from, to] = layout->structure_drops[0];
  EXPECT_EQ(script.substr(from, to - from), "DROP TABLE IF EXISTS `a`;");
  EXPECT_EQ(layout->structure_drops[1].first, layout->structure_drops[1].second);
}

// The structures are made side by side only where no order among them matters: the header turns
// foreign key checks off (its last word on them) and no sequence is among them.
TEST(MysqlDumpLayout, StructuresGoSideBySideOnlyWithTheChecksOffAndNoSequence) {
  const std::string tables = structure("a") + rows("a", "(1)") + structure("b") + rows("b", "(2)") + kFoot;
  const std::string no_checks = "/*!40101 SET NAMES utf8mb4 */;\n\n";
  const std::string sequence = "--\n-- Sequence structure for `s`\n--\n\nCREATE SEQUENCE `s`;\n\n";
  struct Case {
    const char* name;
    std::string script;
    bool apart;
  };
  const Case cases[] = {
      {"mysqldump's header", kHead + tables, true},
      {"no foreign key checks setting", no_checks + tables, false},
      {"the checks turned on again", kHead + std::string("/*!40014 SET FOREIGN_KEY_CHECKS=1 */;\n\n") + tables, false},
      {"a sequence among the structures", kHead + sequence + tables, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto layout = plan_mysqldump_import(write(dir, c.script), 0);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->structures_apart, c.apart);
  }
}

// A block whose statements mean the same on a session that ran the header alone loads side by side:
// every setting it changes it puts back from its own save. Any other setting, a user variable read,
// a statement mysqldump does not write there, and the rest loads in order from that block.
TEST(MysqlDumpLayout, ABlockThatLeavesTheSessionChangedBeginsTheRest) {
  struct Case {
    const char* name;
    std::string in_c;         // at the end of c's data block
    std::string after = "";   // after the blocks
    std::string header = "";  // at the end of the header
    const char* rest_at;      // where the rest begins ("" for no layout)
  };
  const char* kInOrderFromC = "-- Dumping data for table `c`";
  const char* kFooter = "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;";
  const char* kRoutines = "-- Dumping routines";
  const Case cases[] = {
      {"nothing between the blocks", "", "", "", kFooter},
      {"a setting", "SET time_zone='+05:00';\n", "", "", kInOrderFromC},
      {"a setting put back from its save", "SET @s=@@time_zone;\nSET time_zone='+05:00';\nSET time_zone=@s;\n", "", "",
       kFooter},
      {"a setting put back in one statement", "SET @s=@@time_zone, time_zone='+05:00';\nSET time_zone=@s;\n", "", "",
       kFooter},
      {"a save taken after the change", "SET time_zone='+05:00';\nSET @s=@@time_zone;\nSET time_zone=@s;\n", "", "",
       kInOrderFromC},
      {"a setting put back from another's save", "SET @s=@@sql_mode;\nSET time_zone='+05:00';\nSET time_zone=@s;\n", "",
       "", kInOrderFromC},
      {"in a version comment the server runs", "/*!40103 SET @s=@@time_zone, time_zone='+05:00' */;\n"
                                               "/*!40103 SET time_zone=@s */;\n",
       "", "", kFooter},
      {"in a version comment the server skips", "/*!999999 SET time_zone='+05:00' */;\n", "", "", kInOrderFromC},
      {"a user variable", "SET @v='x';\n", "", "", kInOrderFromC},
      {"SET NAMES", "SET NAMES latin1;\n", "", "", kInOrderFromC},
      {"SET STATEMENT … FOR", "SET STATEMENT max_statement_time=1 FOR SELECT 1;\n", "", "", kInOrderFromC},
      {"a collation put back gives back its character set",
       "SET @c=@@collation_connection;\nSET character_set_connection=latin1;\nSET collation_connection=@c;\n", "", "",
       kFooter},
      {"a character set put back leaves its collation changed",
       "SET @c=@@character_set_connection;\nSET collation_connection='latin1_bin';\nSET character_set_connection=@c;\n",
       "", "", kInOrderFromC},
      {"the foreign key checks turned on for a while",
       "SET @k=@@foreign_key_checks, foreign_key_checks=1;\nSET foreign_key_checks=@k;\n", "", "", kInOrderFromC},
      {"a statement mysqldump does not write there", "DO 1;\n", "", "", kInOrderFromC},
      {"its table left locked", "LOCK TABLES `c` WRITE;\n", "", "", kInOrderFromC},
      {"a second statement on a line", "SET @s=@@time_zone; SET time_zone='+05:00';\n", "", "", kInOrderFromC},
      {"a row reading a user variable", "INSERT INTO `c` VALUES (@v);\n", "", "", kInOrderFromC},
      {"a saved value read after the blocks", "SET @s=@@time_zone;\n", "SELECT @s;\n", "", ""},
      {"a saved value written again after the blocks", "SET @s=@@time_zone;\n", "SET @s='+00:00';\nSET time_zone=@s;\n", "",
       kRoutines},
      {"a header setting that calls something", "", "", "/*!40101 SET @t=NOW() */;\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = kHead + c.header + structure("a") + rows("a", "(1)") + structure("b") + rows("b", "(2)") +
                         structure("c") + rows("c", "(3)") + c.in_c + structure("d") + rows("d", "(4)") +
                         (c.after.empty() ? "" : "--\n-- Dumping routines for database 'd'\n--\n" + c.after) + kFoot;
    ScratchDir dir;
    const auto layout = plan_mysqldump_import(write(dir, script), 0);
    ASSERT_EQ(layout.has_value(), *c.rest_at != '\0');
    if (!layout) continue;
    EXPECT_EQ(script.substr(layout->rest_begin, std::strlen(c.rest_at)), c.rest_at);
    // A tally only where every block loaded side by side.
    EXPECT_EQ(layout->table_rows.has_value(), c.rest_at != kInOrderFromC);
  }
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
// Tables whose keys name tables made after them, made over several clients at once, come back
// with every key.
TEST_F(MysqlParallelImport, StructuresMadeSideBySideKeepEveryForeignKey) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_), target(server_);
  constexpr int kTables = 24;
  for (int i = kTables; i >= 1; --i) {
    const std::string t = "t" + std::to_string(100 + i);
    source.exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, up INT" +
                (i < kTables ? ", FOREIGN KEY (up) REFERENCES t" + std::to_string(101 + i) + " (id)" : std::string()) +
                ") ENGINE=InnoDB");
    source.exec("INSERT INTO " + t + " VALUES (1, " + (i < kTables ? "1" : "NULL") + ")");
  }
  ScratchDir dir;
  const fs::path script = dump(source.name(), dir);
  const auto layout = plan_mysqldump_import(script, 0);
  ASSERT_TRUE(layout.has_value());
  ASSERT_TRUE(layout->structures_apart);
  auto o = options(target.name());
  o.connections = 4;
  const auto r = import_mysqldump_parallel(script, *layout, o);
  ASSERT_EQ(r.code, 0) << r.error;
  const std::string keys = "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
                           "DATABASE()";
  EXPECT_EQ(target.scalar(keys), std::to_string(kTables - 1));
  EXPECT_EQ(target.scalar(keys), source.scalar(keys));
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
            std::to_string(kTables));
}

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
  // A duplicate key in a small table's block (and only there: a statement on `v` in another
  // table's block would fail first, as not locked, whenever that block ran first).
  std::ifstream in(script, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto again = text.find("UNLOCK TABLES;", text.find("-- Dumping data for table `v`"));
  ASSERT_NE(again, std::string::npos);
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


namespace tallies {

//! The base tables of `db` that `condition` (on information_schema.TABLES) holds for.
std::vector<std::string> tables_where(const ::brenmoor::testing::ScratchMysqlDatabase& db, const std::string& condition) {
  const std::string names = db.scalar(
      "SELECT COALESCE(GROUP_CONCAT(TABLE_NAME), '') FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') AND " + condition);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < names.size();) {
    const auto comma = std::min(names.find(',', at), names.size());
    out.push_back(names.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

long long rows_of(const ::brenmoor::testing::ScratchMysqlDatabase& db, const std::string& table) {
  return std::stoll(db.scalar("SELECT COUNT(*) FROM `" + table + "`"));
}

//! Every base table's COUNT(*) in `db`, summed, with the number of tables.
std::pair<long long, long long> counted(const ::brenmoor::testing::ScratchMysqlDatabase& db) {
  const auto tables = tables_where(db, "TRUE");
  long long rows = 0;
  for (const auto& t : tables) rows += rows_of(db, t);
  return {static_cast<long long>(tables.size()), rows};
}

//! The tables of `db` that hold rows while their row figure reads 0.
std::string filled_but_shown_empty(const ::brenmoor::testing::ScratchMysqlDatabase& db) {
  std::string out;
  for (const auto& t : tables_where(db, "COALESCE(TABLE_ROWS, 0) = 0"))
    if (rows_of(db, t) > 0) out += (out.empty() ? "" : ",") + t;
  return out;
}

//! `text` with `add` put before the first `before` after `after`.
std::string put(std::string text, const std::string& after, const std::string& before, const std::string& add) {
  const auto from = text.find(after);
  const auto at = from == std::string::npos ? from : text.find(before, from);
  if (at == std::string::npos) throw std::runtime_error("no place for " + add);
  return text.insert(at, add);
}

}  // namespace tallies

// The rows a load shows come from its own tally only where no statement could add or remove rows
// beyond what the plain INSERTs carry; everywhere else they are counted. Either way they are what
// COUNT(*) finds in the loaded database.
TEST_F(MysqlParallelImport, RowsAreTalliedOnlyWhereTheTallyIsExact) {
  ::brenmoor::testing::ScratchMysqlDatabase source(server_);
  source.exec("CREATE TABLE a (id INT PRIMARY KEY, s VARCHAR(60))");
  source.exec("INSERT INTO a SELECT seq, CONCAT('(', seq, '), (x'')', IF(seq % 2, ')', '\\\\')) FROM seq_1_to_30");
  source.exec("CREATE TABLE b (id INT PRIMARY KEY, s VARCHAR(20)) ENGINE=InnoDB");
  source.exec("INSERT INTO b SELECT seq, REPEAT('b', seq % 7) FROM seq_1_to_20");
  source.exec("CREATE TABLE c (id INT PRIMARY KEY, k INT, KEY (k)) ENGINE=MyISAM");
  source.exec("INSERT INTO c SELECT seq, seq % 3 FROM seq_1_to_10");
  source.exec("CREATE TABLE log (id INT)");
  source.exec("INSERT INTO log VALUES (7)");
  // Made after the data: it never fires on the rows the load writes.
  source.exec("CREATE TRIGGER a_ins AFTER INSERT ON a FOR EACH ROW INSERT INTO log VALUES (NEW.id)");
  ScratchDir dir;
  std::string dumped;
  {
    std::ifstream in(dump(source.name(), dir), std::ios::binary);
    dumped.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string foot = "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;";
  const std::string a_data = "-- Dumping data for table `a`";
  // The trigger's definer, as the dump wrote it.
  const auto definer_at = dumped.find("/*!50017 DEFINER=");
  ASSERT_NE(definer_at, std::string::npos);
  const std::string definer = dumped.substr(definer_at, dumped.find("*/", definer_at) + 2 - definer_at);
  // A function elsewhere, open to every account, that writes a row into the database being loaded.
  ::brenmoor::testing::ScratchMysqlDatabase elsewhere(server_);
  const std::string bump = "`" + elsewhere.name() + "`.bump()";
  struct Revoke {
    const ::brenmoor::testing::ScratchMysqlDatabase& db;
    ~Revoke() {
      try {
        db.exec("REVOKE EXECUTE ON FUNCTION `" + db.name() + "`.bump FROM PUBLIC");
      } catch (const std::exception&) {
        // never granted
      }
    }
  } revoke{elsewhere};
  using tallies::put;
  // `statement` put at the end of a's data block, under its LOCK TABLES.
  auto in_a = [&](std::string statement) {
    return [&a_data, statement](const std::string& t) { return put(t, a_data, "UNLOCK TABLES;", statement); };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    bool tallied;
  };
  const std::vector<Case> cases = {
      {"as dumped (columns named; values holding parentheses, quotes, backslashes)",
       [](const std::string& t) { return t; }, true},
      {"no columns named, the values on lines of their own",
       [](std::string t) {
         const std::string named = "INSERT INTO `a` (`id`,`s`) VALUES ";
         const auto at = t.find(named);
         if (at == std::string::npos) throw std::runtime_error("no INSERT of a");
         t.replace(at, named.size(), "INSERT INTO `a` VALUES\n");
         for (auto cut = t.find("),(", at); cut != std::string::npos && cut < t.find(";\n", at); cut = t.find("),(", cut))
           t.replace(cut, 3, "),\n("), cut += 4;
         return t;
       },
       true},
      {"INSERT IGNORE over a row already in", in_a("INSERT IGNORE INTO `a` VALUES (1,'again'),(901,'new');\n"), false},
      {"REPLACE of a row already in", in_a("REPLACE INTO `a` VALUES (1,'again'),(902,'new');\n"), false},
      {"ON DUPLICATE KEY UPDATE", in_a("INSERT INTO `a` VALUES (1,'u') ON DUPLICATE KEY UPDATE s = 'u';\n"), false},
      {"an INSERT into another table after a block",
       [&](const std::string& t) { return put(t, a_data, "--\n", "INSERT INTO `b` VALUES (999,'x');\n"); },
       false},
      {"a DELETE after the data", [&](const std::string& t) { return put(t, a_data, foot, "DELETE FROM `a` WHERE id < 5;\n"); },
       false},
      {"a TRUNCATE after the data", [&](const std::string& t) { return put(t, a_data, foot, "TRUNCATE TABLE `b`;\n"); },
       false},
      {"a structure filled by its own SELECT",
       [&](const std::string& t) {
         return put(t, "-- Table structure for table `a`", "--\n-- Table structure for table `b`",
                    "--\n-- Table structure for table `s`\n--\n\nCREATE TABLE `s` SELECT 1 AS x UNION SELECT 2;\n\n");
       },
       false},
      {"a table that shows another's rows (MERGE)",
       [&](const std::string& t) {
         return put(t, "-- Table structure for table `a`", "--\n-- Table structure for table `b`",
                    "--\n-- Table structure for table `m`\n--\n\nCREATE TABLE `m` (`id` int(11) NOT NULL, `k` int(11) "
                    "DEFAULT NULL, PRIMARY KEY (`id`), KEY `k` (`k`)) ENGINE=MRG_MyISAM UNION=(`c`);\n\n");
       },
       false},
      {"a system-versioned table",
       [&](const std::string& t) {
         const auto create = t.find("CREATE TABLE `c`");
         std::string out = t;
         return out.insert(out.find(";\n", create), " WITH SYSTEM VERSIONING");
       },
       false},
      {"a value that calls a function of another database (outside LOCK TABLES, which would refuse it)",
       [&](const std::string& t) { return put(t, a_data, "--\n", "INSERT INTO `a` VALUES (960," + bump + ");\n"); },
       false},
      {"a setting that calls a function of another database",
       [&](const std::string& t) { return put(t, a_data, foot, "SET @x = " + bump + ";\n"); }, false},
      // Rows the server skips: in version comments above its version, after "--" and a control character.
      {"rows in a version comment the server skips",
       in_a("INSERT INTO `a` VALUES (901,'x')/*!999999 ,(902,'y')*/;\n"), false},
      {"rows in a MariaDB version comment the server skips",
       in_a("INSERT INTO `a` VALUES (903,'x')/*M!999999 ,(904,'y')*/;\n"), false},
      {"rows after \"--\" and a control character", in_a("INSERT INTO `a` VALUES (905,'x')\n--\x01,(906,'y')\n;\n"),
       false},
      // Every statement of a line is judged, not only its first.
      {"a DELETE after an INSERT on its line", in_a("INSERT INTO `a` VALUES (907,'x'); DELETE FROM `a` WHERE id < 5;\n"),
       false},
      {"a second INSERT on a line", in_a("INSERT INTO `a` VALUES (908,'x'); INSERT INTO `a` VALUES (909,'y');\n"), false},
      {"a table dropped and made again after its data",
       [&](const std::string& t) {
         return put(t, a_data, foot,
                    "--\n-- Table structure for table `b`\n--\n\nDROP TABLE IF EXISTS `b`;\nCREATE TABLE `b` (`id` int "
                    "PRIMARY KEY, `s` varchar(20)) ENGINE=InnoDB;\n\n--\n-- Dumping data for table `b`\n--\n\n"
                    "LOCK TABLES `b` WRITE;\nINSERT INTO `b` VALUES (1,'x'),(2,'y');\nUNLOCK TABLES;\n\n");
       },
       false},
      {"a table dropped after the blocks",
       [&](const std::string& t) { return put(t, a_data, foot, "DROP TABLE IF EXISTS `c`;\n"); }, false},
      {"an event, which may change rows as soon as it is made",
       [&](const std::string& t) {
         return put(t, a_data, foot,
                    "DELIMITER ;;\n/*!50106 CREATE*/ " + definer + " /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DISABLE "
                    "DO DELETE FROM a */ ;;\nDELIMITER ;\n");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::brenmoor::testing::ScratchMysqlDatabase target(server_);
    elsewhere.exec("CREATE OR REPLACE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO `" + target.name() +
                   "`.log VALUES (0); RETURN 1; END");
    elsewhere.exec("GRANT EXECUTE ON FUNCTION `" + elsewhere.name() + "`.bump TO PUBLIC");
    const fs::path script = write(dir, c.edit(dumped));
    MysqlAdapter adapter(creds_);
    adapter.parallel_load = true;
    adapter.script_origin.proven = true;  // the panel's own dump: its definers are the source's
    adapter.script_origin.database = source.name();
    ASSERT_NO_THROW(adapter.check_script_file(script.string()));
    ASSERT_NO_THROW(adapter.execute_sql_file(target.name(), script.string()));
    const auto tally = adapter.take_import_counts(target.name());
    const auto truth = tallies::counted(target);
    EXPECT_EQ(tally.has_value(), c.tallied);
    // What the restore shows: the tally where there is one, else the count.
    EXPECT_EQ(tally.value_or(truth), truth);
    EXPECT_FALSE(adapter.take_import_counts(target.name()).has_value());  // once
    // The figures shown after a load: no table that holds rows reads 0 once the load is analysed.
    ASSERT_NO_THROW(adapter.analyze_database(target.name()));
    EXPECT_EQ(tallies::filled_but_shown_empty(target), "");
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
