// Where the dump layout planner keeps a table's rows in order: columns the server fills as a row
// leaves them, statements that read or change what other blocks hold, structures made from another
// table; and a hostile upload it must read within what it holds (from written scripts).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/mariadb/mysql_load_order.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/test_helpers.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const char* kHead =
    "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n-- Host: h    Database: d\n\n"
    "/*!40101 SET NAMES utf8mb4 */;\n/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, "
    "FOREIGN_KEY_CHECKS=0 "
    "*/;\n\n";
const char* kFoot = "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n\n-- Dump completed on 2026-01-01\n";

std::string structure(const std::string& t) {
  return "--\n-- Table structure for table `" + t + "`\n--\n\nCREATE TABLE `" + t + "` (\n  `a` int\n);\n\n";
}
std::string rows(const std::string& t, const std::string& values) {
  return "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t + "` WRITE;\nINSERT INTO `" +
         t + "` VALUES\n" + values + ";\nUNLOCK TABLES;\n\n";
}

fs::path write(const ScratchDir& dir, const std::string& text) {
  const fs::path p = dir.path() / "dump.sql";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Which columns the server fills as a row goes in, read from each structure's CREATE TABLE, and how
// each decides whether a large table's INSERTs may go in pieces: a row that leaves such a column to the
// server keeps its table in one block, a default that may reach other tables makes the rest load in
// order, and mysqldump's rows (every column given) are cut.
TEST(MysqlDumpLayout, RowsLeavingAColumnToTheServerKeepTheirTableWhole) {
  const std::string create =
      "(\n  `id` int NOT NULL AUTO_INCREMENT,\n  `ts` timestamp NOT NULL DEFAULT current_timestamp() ON "
      "UPDATE "
      "current_timestamp(),\n  `n` int DEFAULT nextval(`s`),\n  `c` varchar(9) DEFAULT 'a,(b)' COMMENT "
      "'DEFAULT now()',\n  `g` int GENERATED ALWAYS AS (`id` + 1) VIRTUAL,\n  `h` int INVISIBLE DEFAULT 3,\n "
      " "
      "`w` timestamp NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB AUTO_INCREMENT=5";
  const auto columns = mysql_table_columns("CREATE TABLE `t` " + create);
  ASSERT_TRUE(columns.has_value());
  struct Column {
    const char* name;
    const char* left;  // what fills it when a row leaves it
    bool null_filled, zero_fills, reaches_out, invisible;
  } want[] = {
      {"id", "AUTO_INCREMENT", true, true, false, false},
      {"ts", "DEFAULT current_timestamp(...)", true, false, false, false},
      {"n", "DEFAULT nextval(...)", false, false, true, false},
      {"c", "", false, false, false, false},
      {"g", "", false, false, false, false},
      {"h", "", false, false, false, true},
      {"w", "", false, false, false, false},
  };
  ASSERT_EQ(columns->size(), std::size(want));
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const auto& c = (*columns)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.left_filled, want[i].left);
    EXPECT_EQ(!c.null_filled.empty(), want[i].null_filled);
    EXPECT_EQ(c.zero_fills, want[i].zero_fills);
    EXPECT_EQ(c.reaches_out, want[i].reaches_out);
    EXPECT_EQ(c.invisible, want[i].invisible);
  }
  EXPECT_FALSE(mysql_table_columns("CREATE TABLE `t` SELECT 1").has_value());
  EXPECT_FALSE(mysql_table_columns("CREATE TABLE `t` (\n  `a` varchar(9) DEFAULT 'open\n").has_value());

  const std::string keyed =
      "--\n-- Table structure for table `b`\n--\n\nCREATE TABLE `b` (\n  `id` int NOT NULL "
      "AUTO_INCREMENT,\n  `v` varchar(9),\n  `d` int DEFAULT nextval(`s`)\n);\n\n";
  auto block = [](const std::string& head, const std::vector<std::string>& rows) {
    std::string out = "--\n-- Dumping data for table `b`\n--\n\nLOCK TABLES `b` WRITE;\n";
    for (const auto& r : rows) out += "INSERT INTO `b`" + head + " VALUES " + r + ";\n";
    return out + "UNLOCK TABLES;\n\n";
  };
  const std::string header_zero =
      std::string(kHead) + "/*!40101 SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n\n";
  struct Case {
    const char* what;
    std::string head, rows_head;
    std::vector<std::string> rows;
    const char* whole;  // why b stays one block; empty: cut
    bool rest = false;  // b begins the rest, in order
  } cases[] = {
      {"every column given", kHead, "", {"(1,'a',1)", "(2,'b',2)", "(3,'c',3)"}, ""},
      {"the id left out",
       kHead,
       " (`v`, `d`)",
       {"('a',1)", "('b',2)", "('c',3)"},
       "column `id` is filled by the server (AUTO_INCREMENT)"},
      {"NULL for the id",
       kHead,
       "",
       {"(1,'a',1)", "(NULL,'b',2)", "(3,'c',3)"},
       "column `id` is filled by the server (AUTO_INCREMENT)"},
      {"0 for the id",
       kHead,
       "",
       {"(1,'a',1)", "(0,'b',2)", "(3,'c',3)"},
       "column `id` is filled by the server (AUTO_INCREMENT)"},
      {"0 for the id under NO_AUTO_VALUE_ON_ZERO",
       header_zero,
       "",
       {"(1,'a',1)", "(0,'b',2)", "(3,'c',3)"},
       ""},
      {"a string for the id",
       kHead,
       "",
       {"(1,'a',1)", "('2','b',2)", "(3,'c',3)"},
       "column `id` is filled by the server (AUTO_INCREMENT)"},
      {"a sequence's default left to the server",
       kHead,
       " (`id`, `v`)",
       {"(1,'a')", "(2,'b')", "(3,'c')"},
       "",
       true},
      {"DEFAULT for a sequence's default",
       kHead,
       "",
       {"(1,'a',1)", "(2,'b',DEFAULT)", "(3,'c',3)"},
       "",
       true},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = c.head + structure("a") + rows("a", "(1)") + structure("x") +
                               rows("x", "(2)") + keyed + block(c.rows_head, c.rows) + kFoot;
    const auto layout = plan_mysqldump_import(write(dir, script), 0, 1);
    ASSERT_TRUE(layout.has_value());
    // The rest begins with b's data block.
    EXPECT_EQ(layout->rest_begin == script.find("-- Dumping data for table `b`"), c.rest) << layout->in_order;
    if (c.rest) continue;
    if (*c.whole) {
      ASSERT_EQ(layout->kept_whole.size(), 1u);
      EXPECT_EQ(layout->kept_whole[0], "table `b` loads in order: " + std::string(c.whole));
      EXPECT_TRUE(layout->first_inserts.empty());
    } else {
      EXPECT_TRUE(layout->kept_whole.empty()) << layout->kept_whole[0];
      EXPECT_EQ(layout->first_inserts.size(), 1u);
    }
  }
}

// Statements whose effect hangs on what other blocks hold begin the rest, loaded in order: a structure
// made from another table's rows or like it, an INSERT that reads rows or does more than add its own.
TEST(MysqlDumpLayout, StructuresAndStatementsThatReadOtherTablesBeginTheRest) {
  const std::string two = structure("a") + rows("a", "(1)") + structure("x") + rows("x", "(1)");
  struct Case {
    const char* what;
    std::string block;
    const char* why;
  } cases[] = {
      {"CREATE TABLE ... SELECT",
       "--\n-- Table structure for table `c`\n--\n\nCREATE TABLE `c` SELECT * FROM `a`;\n\n",
       "CREATE TABLE ... SELECT"},
      {"CREATE TABLE ... LIKE", "--\n-- Table structure for table `c`\n--\n\nCREATE TABLE `c` LIKE `a`;\n\n",
       "CREATE TABLE ... LIKE"},
      {"CREATE TABLE (LIKE ...)",
       "--\n-- Table structure for table `c`\n--\n\nCREATE TABLE `c` (LIKE `a`);\n\n",
       "CREATE TABLE ... LIKE"},
      {"INSERT ... SELECT",
       structure("c") + "--\n-- Dumping data for table `c`\n--\n\nINSERT INTO `c` (`a`) SELECT `a` "
                        "FROM `a`;\n\n",
       "a statement mysqldump does not write there"},
      {"ON DUPLICATE KEY UPDATE", structure("c") + rows("c", "(1) ON DUPLICATE KEY UPDATE `a` = VALUES(`a`)"),
       "does more than add its rows"},
      {"REPLACE",
       structure("c") + "--\n-- Dumping data for table `c`\n--\n\nREPLACE INTO `c` VALUES (1);\n\n",
       "a statement mysqldump does not write there"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = std::string(kHead) + two + c.block + structure("z") + rows("z", "(1)") + kFoot;
    const auto layout = plan_mysqldump_import(write(dir, script), 0, 1);
    ASSERT_TRUE(layout.has_value());
    // From the heading of the block that holds it.
    const bool made = std::string_view(c.why).starts_with("CREATE");
    EXPECT_EQ(layout->rest_begin,
              script.find(made ? "-- Table structure for table `c`" : "-- Dumping data for table `c`"));
    EXPECT_NE(layout->in_order.find(c.why), std::string::npos) << layout->in_order;
    EXPECT_EQ(layout->data.size(), 2u);  // a's and x's, side by side
  }
  // A CHECK that says LIKE reads no other table.
  const std::string check =
      "--\n-- Table structure for table `c`\n--\n\nCREATE TABLE `c` (\n  `a` varchar(9) CHECK "
      "(`a` LIKE 'x%')\n);\n\n";
  const auto layout =
      plan_mysqldump_import(write(dir, std::string(kHead) + two + check + rows("c", "('x')") + kFoot), 0, 1);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->data.size(), 3u);
}

// A data block's rows before any structure (a 210-byte upload): the planner counts them into no
// block that is gone, and every range it gives lies in the script.
TEST(MysqlDumpLayout, RowsBeforeAnyBlockAreReadWithinWhatThePlannerHolds) {
  const std::string script =
      "/*M!999999\\- eatin1_sw */;\n--\n-- Dumping data for table `a`\n--\n\nLOCK TABLES `a` WRITE/*!40000 "
      "),\n"
      "(3,'z'); INSERT INTO `a` VALUES (7,'extra'),(8,'extra'0000 ALTER TABLE `a` ENAav6-12-30  1:21:51\n-3\n"
      "-30  1:21:51\n";
  ASSERT_EQ(script.size(), 210u);
  for (std::size_t step : {0u, 1u, 7u}) {
    const auto layout = plan_mysqldump_text(script, step, 0, 1);
    if (!layout) continue;
    for (const auto c : mysqldump_layout_cuts(*layout)) EXPECT_LE(c, script.size());
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
