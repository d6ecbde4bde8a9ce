// A script loaded side by side means what the plain mysql client makes of it: settings between its
// blocks (time zone, sql_mode, character set, user variables), split tables before and after them,
// version comments around them. Each script goes through the real client, the serial road and the
// parallel road, and the stored rows and tables must be alike, or the road refuses before loading.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "db_engines/child_process.h"
#include "db_engines/load_changes.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
namespace bt = ::brenmoor::testing;
using testing::creds_of;
using testing::replaced;
using testing::ScratchDir;
using testing::write_text;

std::string head(const std::string& sql_mode) {
  return "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n-- Host: h    Database: d\n\n"
         "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n"
         "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
         "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
         "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='" +
         sql_mode + "' */;\n\n";
}
const char* kFoot =
    "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
    "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n\n-- Dump completed on 2026-01-01\n";

std::string structure(const std::string& t) {
  return "--\n-- Table structure for table `" + t + "`\n--\n\nDROP TABLE IF EXISTS `" + t +
         "`;\nCREATE TABLE `" + t +
         "` (\n  `id` int NOT NULL AUTO_INCREMENT,\n  `ts` timestamp NULL,\n  `s` varchar(200) CHARACTER SET "
         "utf8mb4,\n"
         "  `v` varchar(40),\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n\n";
}
//! A data block of `inserts` (each one INSERT statement's VALUES), as mysqldump writes one.
std::string data(const std::string& t, const std::vector<std::string>& inserts) {
  std::string out = "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t +
                    "` WRITE;\n/*!40000 ALTER TABLE `" + t + "` DISABLE KEYS */;\n";
  for (const auto& v : inserts) out += "INSERT INTO `" + t + "` VALUES " + v + ";\n";
  return out + "/*!40000 ALTER TABLE `" + t + "` ENABLE KEYS */;\nUNLOCK TABLES;\n\n";
}
//! Rows whose stored value depends on the session: the time zone (ts), the character set (s),
//! NO_BACKSLASH_ESCAPES (s), NO_AUTO_VALUE_ON_ZERO (the id 0, last) and `v` (a user variable or not).
std::string row(int id, const std::string& v = "'v'") {
  return "(" + std::to_string(id) + ",'2020-01-01 12:00:00','é a\\\\b " + std::to_string(id) + "'," + v + ")";
}
//! A table's INSERTs of `rows` rows, `per` a statement; its last row has the id 0.
std::vector<std::string> inserts(int rows, int per, const std::string& v = "'v'") {
  std::vector<std::string> out;
  for (int first = 1; first <= rows; first += per) {
    std::string values;
    for (int id = first; id < first + per && id <= rows; ++id)
      values += (values.empty() ? "" : ",") + row(id, v);
    out.push_back(values);
  }
  out.back() += "," + row(0, v);
  return out;
}

//! Every table of `db` with its rows (as stored: the instant, the bytes) and its definition.
std::string stored(const bt::ServerParams& my, const std::string& db) {
  std::string out;
  const std::string names = bt::mysql_scalar(my,
                                             "SELECT COALESCE(GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME), "
                                             "'') FROM information_schema.TABLES WHERE "
                                             "TABLE_SCHEMA = '" +
                                                 db + "'");
  for (std::size_t at = 0; at < names.size();) {
    const auto comma = std::min(names.find(',', at), names.size());
    const std::string t = names.substr(at, comma - at);
    at = comma + 1;
    const std::string q = "`" + db + "`.`" + t + "`";
    const bool ours =
        bt::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + db +
                                 "' AND TABLE_NAME = '" + t + "' AND COLUMN_NAME = 'ts'") == "1";
    out += t + ": " +
           bt::mysql_scalar(
               my, ours ? "SELECT CONCAT(COUNT(*), ' ', COALESCE(MD5(GROUP_CONCAT(CONCAT_WS('|', id, "
                          "UNIX_TIMESTAMP(ts), HEX(s), COALESCE(v, 'null')) ORDER BY id)), '-')) FROM " +
                              q
                        : "SELECT COUNT(*) FROM " + q) +
           "\n";
  }
  return out;
}

MysqlSessionStart session_start_of(const bt::ServerParams& my) {
  return {bt::mysql_scalar(my, "SELECT @@GLOBAL.sql_mode"),
          bt::mysql_scalar(my, "SELECT @@GLOBAL.character_set_client"),
          mysql_server_kind(bt::mysql_scalar(my, "SELECT VERSION()"))};
}

//! `script` through the real client into `db`; its exit code.
int real_client(const bt::ServerParams& my, const fs::path& script, const std::string& db) {
  const ClientCommand cmd = mysql_script_command(resolve_mysql_client(), creds_of(my), db);
  ChildRequest req;
  req.argv = cmd.argv;
  req.env = cmd.env;
  req.stdin_file = script.string();
  req.timeout = std::chrono::seconds(120);
  return run_child(req).exit_code;
}

struct Road {
  bool refused = false;  // by the check, before the load
  bool side_by_side = false;
  std::string error;
};

//! `script` through the panel's own road into `db`: the check, then the load.
Road panel_road(const bt::ServerParams& my, const fs::path& script, const std::string& db, bool parallel) {
  MysqlAdapter adapter(creds_of(my));
  adapter.parallel_load = parallel;
  Road r;
  try {
    adapter.check_script_file(script.string());
  } catch (const ScriptRefused& e) {
    r.refused = true;
    r.error = e.what();
    return r;
  }
  try {
    adapter.execute_sql_file(db, script.string());
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.side_by_side = adapter.last_import_spread().second > 0;
  return r;
}

// ---- the same-meaning table -------------------------------------------------------------------------

TEST(MysqlSameMeaning, EveryRoadStoresWhatTheRealClientStores) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  // Two tables above a piece's size (1 MiB), before and after the setting: each goes in pieces.
  const auto big = [](const std::string& t, const std::string& v = "'v'") {
    return structure(t) + data(t, inserts(24000, 400, v));
  };
  // Version comments at this server's own version and just above it: read for any other version, a
  // setting or its putting back would be taken as run where the server skips it, or the other way round.
  const unsigned long own = mysql_server_kind(bt::mysql_scalar(my, "SELECT VERSION()")).version;
  ASSERT_GT(own, 0UL);
  const std::string at_own = "/*!" + std::to_string(own), above_own = "/*!" + std::to_string(own + 1);
  struct Case {
    const char* name;
    std::string header_mode = "NO_AUTO_VALUE_ON_ZERO";
    std::string setting;        // at the end of c's block, between big1 (split) and big2 (split)
    std::string in_big1;        // in big1's block, after its INSERTs
    std::string v = "'v'";      // what c, big2 and d store in `v`
    bool side_by_side = false;  // the blocks before the setting still load side by side
    std::function<std::string(std::string)> edit = [](std::string s) { return s; };
  };
  const std::vector<Case> cases = {
      {.name = "no setting between the blocks", .side_by_side = true},
      {.name = "a time zone and a user variable",
       .setting = "SET time_zone='+05:00', @v='from the SET';\n",
       .v = "@v",
       .side_by_side = true},
      {.name = "sql_mode without NO_AUTO_VALUE_ON_ZERO",
       .setting = "SET sql_mode='';\n",
       .side_by_side = true},
      {.name = "sql_mode with NO_AUTO_VALUE_ON_ZERO after a header without it",
       .header_mode = "",
       .setting = "SET sql_mode='NO_AUTO_VALUE_ON_ZERO';\n",
       .side_by_side = true},
      {.name = "NO_BACKSLASH_ESCAPES between the blocks",
       .setting = "SET sql_mode='NO_BACKSLASH_ESCAPES,NO_AUTO_VALUE_ON_ZERO';\n",
       .side_by_side = true},
      {.name = "NO_BACKSLASH_ESCAPES in the header", .header_mode = "NO_BACKSLASH_ESCAPES"},
      // Read with escapes, the setting is inside a string.
      {.name = "a setting that only NO_BACKSLASH_ESCAPES from the header makes one",
       .header_mode = "NO_BACKSLASH_ESCAPES",
       .edit =
           [](std::string s) {
             const auto at = s.find("UNLOCK TABLES;\n", s.find("-- Dumping data for table `c`"));
             return s.insert(at + 15,
                             "INSERT INTO `c` (id, s) VALUES (99,'a\\');SET time_zone='+05:00';-- ');\n");
           }},
      {.name = "a character set", .setting = "SET NAMES latin1;\n", .side_by_side = true},
      {.name = "in a version comment the server runs",
       .setting = "/*!40103 SET time_zone='+05:00' */;\n",
       .side_by_side = true},
      {.name = "in version comments the server skips",
       .setting = "/*!999999 SET time_zone='+05:00' */;\n/*M!999999 SET @v='skipped' */;\n",
       .v = "@v",
       .side_by_side = true},
      {.name = "in a comment of the server's own version",
       .setting = at_own + " SET time_zone='+05:00' */;\n",
       .side_by_side = true},
      {.name = "in a comment of the version just above the server's",
       .setting = above_own + " SET time_zone='+05:00' */;\n",
       .side_by_side = true},
      {.name = "in a split table's part after its rows",
       .in_big1 = "SET time_zone='-03:00';\n",
       .side_by_side = true},
      {.name = "after another statement on a line",
       .side_by_side = true,
       .edit =
           [](std::string s) {
             const auto at = s.find("UNLOCK TABLES;\n", s.find("-- Dumping data for table `big1`"));
             return s.replace(at, 15, "UNLOCK TABLES; SET time_zone='+07:00', @v='same line';\n");
           }},
      {.name = "put back within its own block",
       .in_big1 = "SET @saved_tz = @@time_zone;\nSET time_zone='+05:00';\nSET time_zone = @saved_tz;\n",
       .side_by_side = true},
      // The server skips the putting back: the blocks after big1 load at +05:00.
      {.name = "put back within its block in a version comment the server skips",
       .in_big1 =
           "SET @saved_tz = @@time_zone;\nSET time_zone='+05:00';\n/*!999999 SET time_zone = @saved_tz */;\n",
       .side_by_side = true},
      {.name = "put back within its block in a comment of the server's own version",
       .in_big1 = "SET @saved_tz = @@time_zone;\nSET time_zone='+05:00';\n" + at_own +
                  " SET time_zone = @saved_tz */;\n",
       .side_by_side = true},
      {.name = "put back within its block in a comment of the version just above the server's",
       .in_big1 = "SET @saved_tz = @@time_zone;\nSET time_zone='+05:00';\n" + above_own +
                  " SET time_zone = @saved_tz */;\n",
       .side_by_side = true},
      // Only under NO_BACKSLASH_ESCAPES is the SET on the INSERT's line a statement of its own.
      {.name = "NO_BACKSLASH_ESCAPES set and put back within a block, around a line it splits",
       .in_big1 = "SET @saved_mode = @@sql_mode;\n"
                  "SET sql_mode='NO_BACKSLASH_ESCAPES,NO_AUTO_VALUE_ON_ZERO';\n"
                  "INSERT INTO `big1` (id, s) VALUES (30000,'a\\');SET time_zone='+05:00';-- ');\n"
                  "SET sql_mode = @saved_mode;\n"},
      {.name = "a setting taken from a variable",
       .setting = "SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\n",
       .side_by_side = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string big1 = big("big1");
    if (!c.in_big1.empty()) big1.insert(big1.find("/*!40000 ALTER TABLE `big1` ENABLE KEYS"), c.in_big1);
    const std::string script =
        c.edit(head(c.header_mode) + structure("a") + data("a", inserts(30, 10)) + structure("b") +
               data("b", inserts(20, 20)) + big1 + structure("c") + data("c", inserts(10, 5)) + c.setting +
               big("big2", c.v) + structure("d") + data("d", inserts(5, 5, c.v)) + kFoot);
    const fs::path p = write_text(dir, script);
    bt::ScratchMysqlDatabase oracle(my), serial(my), parallel(my);
    ASSERT_EQ(real_client(my, p, oracle.name()), 0);
    const std::string want = stored(my, oracle.name());
    for (auto* road : {&serial, &parallel}) {
      const bool side = road == &parallel;
      SCOPED_TRACE(side ? "parallel road" : "serial road");
      const Road r = panel_road(my, p, road->name(), side);
      if (r.refused) {
        EXPECT_EQ(stored(my, road->name()), "") << "refused, yet loaded";
        continue;
      }
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(stored(my, road->name()), want);
      if (side) EXPECT_EQ(r.side_by_side, c.side_by_side);
    }
  }
}

// ---- what the check reads as statements is what the server runs ------------------------------------

//! Whether the table `t` is in `db`.
bool has_table(const bt::ServerParams& my, const std::string& db, const std::string& t) {
  return bt::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                                  "' AND TABLE_NAME = '" + t + "'") == "1";
}

// One line, whole under either reading of a backslash, that holds a statement making `hidden` only
// under NO_BACKSLASH_ESCAPES: elsewhere it is the end of a string. Whatever sets that mode, wherever
// it stands, the check takes the statement for one exactly where the server runs it.
TEST(MysqlSameMeaning, TheCheckReadsAsStatementsWhatTheServerRuns) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const MysqlSessionStart start = session_start_of(my);
  const std::string hiding = "INSERT INTO `c` (id, s) VALUES (1,'a\\');CREATE TABLE hidden (x int);-- ');\n";
  const auto c_block = [&](const std::string& before, const std::string& after = "") {
    return structure("c") + "--\n-- Dumping data for table `c`\n--\n\n" + before + hiding + after + "\n";
  };
  const std::string nbe = "SET sql_mode='NO_BACKSLASH_ESCAPES';\n";
  const std::string a = structure("a") + data("a", inserts(5, 5)),
                    b = structure("b") + data("b", inserts(5, 5));
  struct Case {
    const char* name;
    std::string script;
    bool runs;  // the server runs the hidden statement (the real client, on the whole script)
  };
  const std::vector<Case> cases = {
      {"the mode set between the blocks before it", head("") + a + b + nbe + c_block("") + kFoot, true},
      {"the mode set in a block after it",
       head("") + a + c_block("") + b + nbe + structure("d") + data("d", inserts(3, 3)) + kFoot, false},
      {"the mode set in the header", head("NO_BACKSLASH_ESCAPES") + a + b + c_block("") + kFoot, true},
      {"the mode set and put back around it in its block",
       head("") + a + b + c_block("SET @m = @@sql_mode;\n" + nbe, "SET sql_mode = @m;\n") + kFoot, true},
      {"the mode set after it in its block, as its last statement",
       head("") + a + b + c_block("", nbe) + kFoot, false},
      {"in a version comment the server runs",
       head("") + a + b + "/*!40101 SET sql_mode='NO_BACKSLASH_ESCAPES' */;\n" + c_block("") + kFoot, true},
      {"in a version comment the server skips",
       head("") + a + b + "/*!999999 SET sql_mode='NO_BACKSLASH_ESCAPES' */;\n" + c_block("") + kFoot, false},
      {"after another statement on its line", head("") + a + b + "DO 1; " + nbe + c_block("") + kFoot, true},
      {"through a user variable",
       head("") + a + b + "SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\n" + c_block("") + kFoot,
       true},
      {"taken off again after a header that set it",
       head("NO_BACKSLASH_ESCAPES") + a + b + "SET sql_mode='';\n" + c_block("") + kFoot, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write_text(dir, c.script);
    bt::ScratchMysqlDatabase oracle(my), serial(my), parallel(my);
    ASSERT_EQ(real_client(my, p, oracle.name()), 0);
    ASSERT_EQ(has_table(my, oracle.name(), "hidden"), c.runs);
    // The check's reading, with the cuts the parallel load would make.
    std::optional<MysqlLoadReading> read;
    try {
      read = read_mysql_load(p, std::nullopt, start, true);
    } catch (const ScriptRefused&) {
    }
    if (read) {
      bool judged = false;
      for (const auto& st : read->reading.creates_and_sets)
        judged = judged || c.script.compare(st.begin, 19, "CREATE TABLE hidden") == 0;
      EXPECT_EQ(judged, c.runs) << "the check's reading";
    }
    for (auto* road : {&serial, &parallel}) {
      SCOPED_TRACE(road == &parallel ? "parallel road" : "serial road");
      const Road r = panel_road(my, p, road->name(), road == &parallel);
      EXPECT_EQ(r.refused, !read) << r.error;
      EXPECT_EQ(has_table(my, road->name(), "hidden"), c.runs && !r.refused);
      if (!r.refused) EXPECT_EQ(stored(my, road->name()), stored(my, oracle.name()));
    }
  }
}

// ---- a generated corpus -----------------------------------------------------------------------------

//! A data block of `t` whose rows' stored result hangs on their order or on the rows before them
//! (`shape` 1 to 5): ids left to the server, NULL ids, ON DUPLICATE KEY UPDATE, REPLACE and INSERT IGNORE
//! over ids repeated across its INSERTs.
std::string shaped_data(const std::string& t, int shape, int rows, int per, const std::string& v) {
  std::string out = "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t +
                    "` WRITE;\n/*!40000 ALTER TABLE `" + t + "` DISABLE KEYS */;\n";
  for (int first = 1; first <= rows; first += per) {
    const char* verb = shape == 4 ? "REPLACE INTO `" : shape == 5 ? "INSERT IGNORE INTO `" : "INSERT INTO `";
    out += verb + t + "`" + (shape == 1 ? " (`ts`, `s`, `v`)" : "") + " VALUES ";
    for (int i = first; i < first + per && i <= rows; ++i) {
      const std::string rest = "'2020-01-01 12:00:00','" + t + " " + std::to_string(i) + "'," + v + ")";
      out += (i > first ? "," : "");
      if (shape == 1)
        out += "(" + rest;
      else if (shape == 2)
        out += "(NULL," + rest;
      else
        out += "(" + std::to_string(i % 3 + 1) + "," + rest;
    }
    if (shape == 3) out += " ON DUPLICATE KEY UPDATE `s` = VALUES(`s`)";
    out += ";\n";
  }
  return out + "/*!40000 ALTER TABLE `" + t + "` ENABLE KEYS */;\nUNLOCK TABLES;\n\n";
}

//! A small mysqldump-shaped script from `rng`: a few tables, settings of every kind between and
//! inside their blocks now and then (plain, put back, in version comments run or skipped, after
//! another statement on a line), values that read them, sometimes a table made again at the end;
//! rows whose stored result hangs on their order (see shaped_data), and a table made from, like or
//! filled from another's rows.
std::string generated_script(std::mt19937& rng) {
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const std::vector<std::string> settings = {
      "SET time_zone='+05:00';",
      "SET time_zone='-02:00';",
      "SET sql_mode='';",
      "SET sql_mode='NO_AUTO_VALUE_ON_ZERO';",
      "SET sql_mode='NO_BACKSLASH_ESCAPES';",
      "SET NAMES latin1;",
      "SET NAMES utf8mb4;",
      "SET @v='set';",
      "SET @v=NULL;",
      "SET @s=@@time_zone;\nSET time_zone='+09:00';\nSET time_zone=@s;",
      "SET @s=@@sql_mode, sql_mode='';\nSET sql_mode=@s;",
      "/*!40103 SET time_zone='+03:00' */;",
      "/*!999999 SET time_zone='+04:00' */;",
      "/*M!999999 SET @v='skipped' */;",
      "SET @x=@@sql_mode, sql_mode='NO_AUTO_VALUE_ON_ZERO';",
  };
  const std::string modes[] = {"NO_AUTO_VALUE_ON_ZERO", "NO_AUTO_VALUE_ON_ZERO", "", "NO_BACKSLASH_ESCAPES"};
  std::string out = head(modes[pick(20) == 0 ? 3 : pick(3)]);
  const int tables = 3 + pick(3);
  std::string first_table;
  for (int k = 0; k < tables; ++k) {
    const std::string t = "t" + std::to_string(k);
    const int rows = 1 + pick(8);
    const std::string v = pick(4) == 0 ? "@v" : "'v'";
    // Now and then rows whose stored result hangs on their order: those must load in order.
    const int shape = pick(10) < 7 ? 0 : pick(5) < 4 ? 1 + pick(2) : 3 + pick(3);
    std::string block = structure(t) + (shape ? shaped_data(t, shape, rows + 2, 1 + pick(3), v)
                                              : data(t, inserts(rows, 1 + pick(4), v)));
    if (k == 0) first_table = block;
    const std::string& setting = settings[static_cast<std::size_t>(pick(static_cast<int>(settings.size())))];
    switch (pick(8)) {
      case 0:  // after the block
        block += setting + "\n";
        break;
      case 1:  // after its rows, before its keys are enabled
        block.insert(block.find("/*!40000 ALTER TABLE `" + t + "` ENABLE KEYS"), setting + "\n");
        break;
      case 2:  // after another statement on a line
        block.replace(block.find("UNLOCK TABLES;\n"), 15, "UNLOCK TABLES; " + setting + "\n");
        break;
      default:
        break;
    }
    out += block;
  }
  if (pick(10) == 0) out += replaced(first_table, "'v'", "'again'");  // dropped and made again after its data
  // Now and then a structure or a statement that reads a table made and loaded before it.
  switch (pick(8)) {
    case 0:
      out += "--\n-- Table structure for table `cs`\n--\n\nCREATE TABLE `cs` SELECT * FROM `t0`;\n\n";
      break;
    case 1:
      out += "--\n-- Table structure for table `cl`\n--\n\nCREATE TABLE `cl` LIKE `t1`;\n\n" +
             data("cl", inserts(3, 2, "'like'"));
      break;
    case 2:
      out += structure("ci") +
             "--\n-- Dumping data for table `ci`\n--\n\nINSERT INTO `ci` (`id`, `ts`, `s`, `v`) "
             "SELECT `id` + 100, `ts`, `s`, `v` FROM `t2`;\n\n";
      break;
    default:
      break;
  }
  return out + kFoot;
}

// A few hundred generated scripts: each loaded side by side (every INSERT its own piece) stores what
// the real client stores from it, or the check refuses it before anything is loaded. The corpus is one
// stream of scripts from one seed, loaded in quarters (each a test case of its own, so that each fits
// its time limit on a loaded machine): a quarter generates the scripts before its own and loads only
// its own.
constexpr int kCorpusScripts = 240, kCorpusQuarters = 4;

class MysqlGeneratedCorpus : public ::testing::TestWithParam<int> {};

TEST_P(MysqlGeneratedCorpus, LoadsSideBySideAsTheRealClientLoadsIt) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const MysqlSessionStart start = session_start_of(my);
  std::mt19937 rng(20261230);
  constexpr int kScripts = kCorpusScripts / kCorpusQuarters;
  const int first = GetParam() * kScripts;
  for (int n = 0; n < first; ++n) (void)generated_script(rng);
  for (int n = first; n < first + kScripts; ++n) {
    const std::string script = generated_script(rng);
    SCOPED_TRACE("script " + std::to_string(n) + ":\n" + script);
    const fs::path p = write_text(dir, script);
    bt::ScratchMysqlDatabase oracle(my), target(my);
    ASSERT_EQ(real_client(my, p, oracle.name()), 0);
    std::optional<MysqlLoadReading> read;
    try {
      read = read_mysql_load(p, std::nullopt, start, true, 1);
    } catch (const ScriptRefused&) {
      continue;
    }
    MysqlImportOptions o;
    o.creds = creds_of(my);
    o.database = target.name();
    o.connections = 3;
    o.blanks = read->reading.blanks;
    const auto r = read->layout ? import_mysqldump_parallel(p, *read->layout, o) : import_mysql_script(p, o);
    ASSERT_EQ(r.code, 0) << r.error;
    ASSERT_EQ(stored(my, target.name()), stored(my, oracle.name()));
  }
}

// The whole corpus reaches both roads: read (not loaded), a fifth of it and more goes side by side (its
// rows that hang on their order and tables made from others load in order) and some of it serially.
TEST(MysqlSameMeaning, TheGeneratedCorpusReachesBothRoads) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const MysqlSessionStart start = session_start_of(my);
  std::mt19937 rng(20261230);
  int side_by_side = 0, refused = 0;
  for (int n = 0; n < kCorpusScripts; ++n) {
    const fs::path p = write_text(dir, generated_script(rng));
    try {
      side_by_side += read_mysql_load(p, std::nullopt, start, true, 1).layout ? 1 : 0;
    } catch (const ScriptRefused&) {
      ++refused;
    }
  }
  EXPECT_GT(side_by_side, kCorpusScripts / 5);
  EXPECT_LT(side_by_side + refused, kCorpusScripts);
}

INSTANTIATE_TEST_SUITE_P(Quarters, MysqlGeneratedCorpus, ::testing::Range(0, kCorpusQuarters));

// ---- what is stored, not only the session ---------------------------------------------------------

//! A structure block of `t` as mysqldump writes one, its CREATE TABLE `create` (from its column list on).
std::string structure_as(const std::string& t, const std::string& create) {
  return "--\n-- Table structure for table `" + t + "`\n--\n\nDROP TABLE IF EXISTS `" + t +
         "`;\nCREATE TABLE `" + t + "` " + create + ";\n\n";
}
//! A data block of `t` whose INSERTs are `head` (after the table's name) and `per` rows each from `row`,
//! `rows` in all.
std::string data_as(const std::string& t, const std::string& head, int rows, int per,
                    const std::function<std::string(int)>& row, const std::string& verb = "INSERT INTO",
                    const std::string& tail = "") {
  std::string out = "--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t +
                    "` WRITE;\n/*!40000 ALTER TABLE `" + t + "` DISABLE KEYS */;\n";
  for (int first = 0; first < rows; first += per) {
    out += verb + " `" + t + "`" + head + " VALUES ";
    for (int i = first; i < first + per && i < rows; ++i) out += (i > first ? "," : "") + row(i);
    out += tail + ";\n";
  }
  return out + "/*!40000 ALTER TABLE `" + t + "` ENABLE KEYS */;\nUNLOCK TABLES;\n\n";
}

//! Each of `tables` of `db`: its rows (every column, the server's values too) as a count and a digest.
std::string rows_of(const bt::ServerParams& my, const std::string& db,
                    const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& t : tables) {
    if (!has_table(my, db, t)) {
      out += t + ": none\n";
      continue;
    }
    const std::string cols = bt::mysql_scalar(my,
                                              "SELECT GROUP_CONCAT(CONCAT('COALESCE(`', COLUMN_NAME, '`, "
                                              "''null'')') ORDER BY ORDINAL_POSITION) FROM "
                                              "information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                                                  db + "' AND TABLE_NAME = '" + t + "'");
    out += t + ": " +
           bt::mysql_scalar(my, "SELECT CONCAT(COUNT(*), ' ', COALESCE(MD5(GROUP_CONCAT(CONCAT_WS('|', " +
                                    cols + ") ORDER BY CONCAT_WS('|', " + cols +
                                    ") SEPARATOR ',')), '-')) FROM `" + db + "`.`" + t + "`") +
           "\n";
  }
  return out;
}

// Rows that leave a column to the server, statements whose effect hangs on the rows before them, and
// structures made from other tables store on every road what the real client stores; where a road
// loads in order instead of in pieces or side by side, its log names the condition. The large
// table (40,000 rows, about 1.4 MB) goes over a piece's least size (1 MiB).
TEST(MysqlSameMeaning, RowsTheServerFillsStoreWhatTheClientStoresOnEveryRoad) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  constexpr int kBig = 40000;
  const std::string pad = "'value padded to its length ";
  auto given = [&](int i) { return "(" + std::to_string(i + 1) + "," + pad + std::to_string(i) + "')"; };
  auto repeated = [&](int i) {
    return "(" + std::to_string(i % 5000 + 1) + "," + pad + std::to_string(i) + "')";
  };
  const std::string keyed =
      "(\n  `id` int NOT NULL AUTO_INCREMENT,\n  `v` varchar(60) DEFAULT NULL,\n  PRIMARY KEY "
      "(`id`)\n) ENGINE=InnoDB";
  const std::string small = structure_as("s", keyed) + data_as("s", "", 10, 5, given);
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> tables;
    const char* condition;  // in the parallel road's log; empty: the large table goes in pieces
  };
  const std::vector<Case> cases = {
      {"INSERTs leaving out the AUTO_INCREMENT column",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) +
           data_as("big", " (`v`)", kBig, 100, [&](int i) { return "(" + pad + std::to_string(i) + "')"; }) +
           small + kFoot,
       {"big", "s"},
       "table `big` loads in order: column `id` is filled by the server (AUTO_INCREMENT)"},
      {"INSERTs writing NULL for it",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) +
           data_as("big", "", kBig, 100, [&](int i) { return "(NULL," + pad + std::to_string(i) + "')"; }) +
           small + kFoot,
       {"big", "s"},
       "table `big` loads in order: column `id` is filled by the server (AUTO_INCREMENT)"},
      {"INSERTs writing 0 for it without NO_AUTO_VALUE_ON_ZERO",
       head("") + structure_as("big", keyed) +
           data_as("big", "", kBig, 100, [&](int i) { return "(0," + pad + std::to_string(i) + "')"; }) +
           small + kFoot,
       {"big", "s"},
       "table `big` loads in order: column `id` is filled by the server (AUTO_INCREMENT)"},
      {"INSERTs leaving out a TIMESTAMP that takes no NULL, with an explicit id",
       head("NO_AUTO_VALUE_ON_ZERO") +
           structure_as("big",
                        "(\n  `id` int NOT NULL,\n  `v` varchar(60),\n  `n` int NOT NULL DEFAULT 7,\n  "
                        "PRIMARY KEY (`id`)\n) ENGINE=InnoDB") +
           data_as("big", " (`id`, `v`)", kBig, 100, given) + small + kFoot,
       {"big", "s"},
       ""},
      {"ON DUPLICATE KEY UPDATE over keys repeated across pieces",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) +
           data_as("big", "", kBig, 100, repeated, "INSERT INTO",
                   " ON DUPLICATE KEY UPDATE `v` = VALUES(`v`)") +
           small + kFoot,
       {"big", "s"},
       "an INSERT that does more than add its rows"},
      {"REPLACE over keys repeated across pieces",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) +
           data_as("big", "", kBig, 100, repeated, "REPLACE INTO") + small + kFoot,
       {"big", "s"},
       "a statement mysqldump does not write there"},
      {"INSERT IGNORE over keys repeated across pieces",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) +
           data_as("big", "", kBig, 100, repeated, "INSERT IGNORE INTO") + small + kFoot,
       {"big", "s"},
       "a statement mysqldump does not write there"},
      {"CREATE TABLE ... SELECT over a large table",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) + data_as("big", "", kBig, 100, given) +
           "--\n-- Table structure for table `c`\n--\n\nDROP TABLE IF EXISTS `c`;\nCREATE TABLE `c` SELECT * "
           "FROM "
           "`big`;\n\n" +
           small + kFoot,
       {"big", "c", "s"},
       "CREATE TABLE ... SELECT"},
      {"CREATE TABLE ... LIKE a large table",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) + data_as("big", "", kBig, 100, given) +
           "--\n-- Table structure for table `c`\n--\n\nDROP TABLE IF EXISTS `c`;\nCREATE TABLE `c` LIKE "
           "`big`;\n\n" +
           data_as("c", "", 10, 5, given) + small + kFoot,
       {"big", "c", "s"},
       "CREATE TABLE ... LIKE"},
      {"INSERT ... SELECT from a large table",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) + data_as("big", "", kBig, 100, given) +
           structure_as("c", keyed) +
           "--\n-- Dumping data for table `c`\n--\n\nINSERT INTO `c` (`id`, `v`) SELECT `id`, `v` FROM "
           "`big`;\n\n" +
           small + kFoot,
       {"big", "c", "s"},
       "a statement mysqldump does not write there"},
      // mysqldump lists and fills every column: its rows keep the fast road.
      {"mysqldump's own rows, every id given",
       head("NO_AUTO_VALUE_ON_ZERO") + structure_as("big", keyed) + data_as("big", "", kBig, 100, given) +
           small + kFoot,
       {"big", "s"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write_text(dir, c.script);
    bt::ScratchMysqlDatabase oracle(my), serial(my), parallel(my);
    ASSERT_EQ(real_client(my, p, oracle.name()), 0);
    const std::string want = rows_of(my, oracle.name(), c.tables);
    ::brenmoor::testing::LogLines log;
    const Road s = panel_road(my, p, serial.name(), false);
    ASSERT_FALSE(s.refused) << s.error;
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(rows_of(my, serial.name(), c.tables), want) << "the serial road";
    MysqlAdapter adapter(creds_of(my));
    adapter.parallel_load = true;
    log.clear();
    adapter.check_script_file(p.string());
    adapter.execute_sql_file(parallel.name(), p.string());
    EXPECT_EQ(rows_of(my, parallel.name(), c.tables), want) << "the parallel road";
    const auto [clients, blocks] = adapter.last_import_spread();
    if (*c.condition == 0) {
      EXPECT_GT(blocks, 2u) << "the large table in pieces";
    } else {
      EXPECT_TRUE(log.has(c.condition)) << ::testing::PrintToString(log.all());
    }
  }
}

// A trigger the script makes before rows of its table fires for them under the client; the panel
// makes every trigger after the data, on every road, and says so naming it and those rows. One made
// after its rows, as mysqldump writes it, fires for none under either, and nothing is said.
TEST(MysqlSameMeaning, ATriggerMadeBeforeItsRowsIsNamedWithThem) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const std::string table =
      "(\n  `id` int NOT NULL,\n  `v` varchar(20),\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB";
  const std::string audit = structure_as("audit", "(\n  `id` int NOT NULL\n) ENGINE=InnoDB");
  const std::string trigger =
      "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `t_log` AFTER "
      "INSERT ON `t` FOR EACH "
      "ROW INSERT INTO `audit` VALUES (NEW.`id`) */;;\nDELIMITER ;\n";
  const std::string rows =
      "INSERT INTO `t` VALUES (1,'a');\nINSERT INTO `t` VALUES (2,'b');\nINSERT INTO `t` "
      "VALUES (3,'c');\n";
  auto block = [](const std::string& inner, const std::string& before = "") {
    return "--\n-- Dumping data for table `t`\n--\n\n" + before + "LOCK TABLES `t` WRITE;\n" + inner +
           "UNLOCK TABLES;\n";
  };
  struct Case {
    const char* what;
    std::string script;
    bool named;  // the run names the trigger and the rows
  } cases[] = {
      {"made with the structure, before the rows",
       head("NO_AUTO_VALUE_ON_ZERO") + audit + structure_as("t", table) + trigger + "\n" + block(rows) +
           kFoot,
       true},
      {"made in the data block before the rows",
       head("NO_AUTO_VALUE_ON_ZERO") + audit + structure_as("t", table) + block(rows, trigger) + kFoot, true},
      {"made after the rows, as mysqldump writes it",
       head("NO_AUTO_VALUE_ON_ZERO") + audit + structure_as("t", table) + block(rows) + trigger + kFoot,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write_text(dir, c.script);
    bt::ScratchMysqlDatabase oracle(my);
    ASSERT_EQ(real_client(my, p, oracle.name()), 0);
    ASSERT_EQ(rows_of(my, oracle.name(), {"audit"}).substr(0, 9), c.named ? "audit: 3 " : "audit: 0 ");
    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(parallel ? "parallel road" : "serial road");
      bt::ScratchMysqlDatabase target(my);
      MysqlAdapter adapter(creds_of(my));
      adapter.parallel_load = parallel;
      // A backup the panel proves it wrote keeps its definers as recorded.
      adapter.script_origin.proven = true;
      adapter.check_script_file(p.string());
      adapter.script_origin.changes = std::make_shared<LoadChanges>();
      const auto changes = adapter.script_origin.changes;
      adapter.execute_sql_file(target.name(), p.string());
      EXPECT_EQ(rows_of(my, target.name(), {"t"}), rows_of(my, oracle.name(), {"t"}));
      const auto list = changes->list();
      if (!c.named) {
        EXPECT_TRUE(list.empty()) << ::testing::PrintToString(list.size());
        continue;
      }
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].object, "TRIGGER t_log");
      EXPECT_NE(list[0].text.find("3 statements"), std::string::npos) << list[0].text;
      EXPECT_NE(list[0].text.find("`t`"), std::string::npos) << list[0].text;
    }
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
