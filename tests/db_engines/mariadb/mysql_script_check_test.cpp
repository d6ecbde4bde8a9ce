// A MariaDB script acts on the database it is loaded into and no other. The check is held against the
// real mysql client's reading of each script: whatever makes the client act on another database is
// refused before the client starts. The load itself signs in as a login granted its database alone.
#include "db_engines/mariadb/mysql_script_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "db_engines/child_process.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::creds_of;
using testing::replaced;
using testing::ScratchDir;
using testing::write_text;
namespace bt = ::brenmoor::testing;

bool refused(const fs::path& p, std::string* why = nullptr, const MysqlSessionStart& start = {}) {
  try {
    read_mysql_script(p, std::nullopt, start);
    return false;
  } catch (const ScriptRefused& e) {
    if (why) *why = e.what();
    return true;
  }
}

//! `script` as the load sends it (what `reading` blanks as blanks), through the real client into `db`.
ChildResult load_as_sent(const bt::ServerParams& my, const ScratchDir& dir, std::string script,
                         const MysqlScriptReading& reading, const std::string& db) {
  for (const auto& [b, e] : reading.blanks)
    for (auto k = b; k < e; ++k)
      if (script[k] != '\n') script[k] = ' ';
  const ClientCommand cmd = mysql_script_command(resolve_mysql_client(), creds_of(my), db);
  ChildRequest req;
  req.argv = cmd.argv;
  req.env = cmd.env;
  req.stdin_file = write_text(dir, script, "sent.sql");
  req.timeout = std::chrono::seconds(30);
  return run_child(req);
}

std::string count_tables(const bt::ServerParams& s, const std::string& db, const std::string& table) {
  return bt::mysql_scalar(s, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                                 "' AND TABLE_NAME = '" + table + "'");
}

// Each script follows a first statement, then creates a marker table. A refused script never
// reaches the client; every other one is sent as the load sends it (its own database's statements
// blanked) to the real client, which must stay in its database: the marker lands there and the
// other database is untouched. "OTHER" stands for the other database's name.
TEST(MysqlScriptCheck, WhatTheRealClientWouldRunElsewhereIsRefused) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase target(my);
  bt::ScratchMysqlDatabase other(my);
  ScratchDir dir;
  // Read as the load reads it for this server: its global settings and its version comments.
  const MysqlSessionStart start{bt::mysql_scalar(my, "SELECT @@GLOBAL.sql_mode"),
                                bt::mysql_scalar(my, "SELECT @@GLOBAL.character_set_client"),
                                mysql_server_kind(bt::mysql_scalar(my, "SELECT VERSION()"))};
  struct Case {
    const char* label;
    std::string script;
    bool refuse;
    bool first = true;       // after a first statement (else the script starts with it)
    bool elsewhere = false;  // given as it is, the real client makes its marker in OTHER
  };
  const Case cases[] = {
      {"USE", "USE OTHER;", true},
      {"use without its delimiter on the line", "use OTHER", true},
      {"USE in backticks", "USE `OTHER`;", true},
      {"USE in a versioned comment", "/*!USE OTHER*/;", true},
      {"USE in a MariaDB versioned comment", "/*M!100000 USE OTHER */;", true},
      {"USE for MySQL 5.7 and later, which MariaDB skips", "/*!99999 USE OTHER*/;", false},
      {"USE for a later server", "/*!999999 USE OTHER*/;", false},
      {"USE in a MariaDB comment for a later server", "/*M!999999 USE OTHER*/;", false},
      {"USE in a MariaDB comment of five digits", "/*M!99999 USE OTHER*/;", true},
      {"a comment inside USE", "USE/*x*/OTHER;", true},
      {"after a comment line", "-- note\nUSE OTHER;", true},
      {"after a line the client skips", "--note\nUSE OTHER;", true},
      {"after a hash comment", "# note\nUSE OTHER;", true},
      {"on the line of another statement", "SELECT 1; USE OTHER;", true},
      {"inside a custom delimiter", "DELIMITER //\nSELECT 1; USE OTHER; SELECT 2//\nDELIMITER ;", true},
      {"an indented DELIMITER", "   delimiter //\nUSE OTHER//\ndelimiter ;", true},
      {"after a string ending in an escaped backslash", "SELECT 'a\\\\'; USE OTHER; -- '", true},
      {"after a double-quoted string with a backtick", "SELECT \"a`b\"; USE OTHER;", true},
      {"after a backtick name with a quote", "SELECT 1 AS `a'b`; USE OTHER;", true},
      {"after a string that looks like a comment", "SELECT '/*'; USE OTHER; SELECT '*/';", true},
      {"DROP DATABASE", "DROP DATABASE OTHER;", true},
      {"DROP SCHEMA IF EXISTS", "DROP SCHEMA IF EXISTS `OTHER`;", true},
      {"CREATE OR REPLACE DATABASE", "CREATE OR REPLACE DATABASE OTHER;", true},
      {"ALTER DATABASE", "ALTER DATABASE OTHER COMMENT 'changed';", true},
      {"the client's \\u", "\\u OTHER", true},
      {"a DELIMITER after a statement on its line", "SELECT 1; delimiter //\nUSE OTHER//", true},
      // Strings as the server reads them under the session's sql_mode, until it is changed back.
      {"NO_BACKSLASH_ESCAPES", "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'C:\\'; USE OTHER; -- ';", true,
       true, true},
      {"NO_BACKSLASH_ESCAPES in mysqldump's version comment",
       "/*!50003 SET sql_mode              = 'NO_BACKSLASH_ESCAPES' */ ;\nSELECT 'C:\\'; USE OTHER; -- ';",
       true, true, true},
      {"NO_BACKSLASH_ESCAPES beside a change only a later server makes",
       "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES' /*!999999 , sql_mode='' */;\nSELECT 'C:\\'; USE OTHER; -- ';",
       true, true, true},
      {"NO_BACKSLASH_ESCAPES beside other modes",
       "SET SESSION sql_mode = 'STRICT_ALL_TABLES,no_backslash_escapes';\nSELECT 'C:\\'; USE OTHER; -- ';",
       true, true, true},
      {"ANSI_QUOTES", "SET sql_mode='ANSI_QUOTES';\nSELECT 1 AS \"a\\\"; USE OTHER; -- \";", true, true,
       true},
      {"ANSI, which holds ANSI_QUOTES",
       "SET @@session.sql_mode := 'ANSI';\nSELECT 1 AS \"a\\\"; USE OTHER; -- \";", true, true, true},
      {"a sql_mode the check cannot read", "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES');", true},
      {"a sql_mode change and another statement before the delimiter",
       "DELIMITER //\nSET sql_mode='NO_BACKSLASH_ESCAPES'; SELECT 'C:\\'; USE OTHER; -- '//\nDELIMITER ;",
       true},
      // A character set in which a character may end in a backslash's byte: the server reads the
      // string's end elsewhere.
      {"SET NAMES gbk", "SET NAMES gbk;\nSELECT '\xbf\\'; USE OTHER; -- ';", true, true, true},
      {"SET CHARACTER SET big5", "SET CHARACTER SET big5;", true},
      {"character_set_client in a version comment", "/*!40101 SET character_set_client = sjis */;", true},
      // The client's DELIMITER: any line whose first word begins with it, as the client cuts it.
      {"DELIMITER glued to a word, no argument", "DELIMITERx\nUSE OTHER;", true, true, true},
      {"DELIMITER glued to a word, with an argument",
       "DELIMITERx //\nSELECT 1; USE OTHER; SELECT 2//\nDELIMITER ;", true, true, true},
      {"a DELIMITER in quotes", "DELIMITER '//'\nSELECT 1//\nDELIMITER ;", true},
      {"a DELIMITER in double quotes", "DELIMITER \"//\"\nSELECT 1//\nDELIMITER ;", true},
      {"a DELIMITER in backticks", "DELIMITER `//`\nSELECT 1//\nDELIMITER ;", true},
      {"a DELIMITER with a backslash", "DELIMITER /\\/\nSELECT 1/\\/\nDELIMITER ;", true},
      {"a DELIMITER ending in a tab", "DELIMITER //\t\nSELECT 1//\t\nDELIMITER ;", true},
      {"a DELIMITER line after a comment the client keeps", "/* note */\nDELIMITER //\nUSE OTHER//", true},
      // After a stored body ends, a ';' inside the delimiter starts a statement that runs.
      {"a statement after a routine's body",
       "DELIMITER ;;\nCREATE PROCEDURE p_after() BEGIN SELECT 1; END; USE OTHER;;\nDELIMITER ;", true, true,
       true},
      {"an anonymous block runs",
       "DELIMITER ;;\nBEGIN NOT ATOMIC SELECT 1; CREATE DATABASE OTHER; END;;\nDELIMITER ;", true},
      {"the script ends inside a string", "SELECT 'x", true},
      {"the script ends inside a comment", "SELECT 1 /* x", true},
      {"a USE of another once the own one is known", "USE `TARGET`;\nCREATE TABLE t2 (x INT);\nUSE OTHER;",
       true, false},
      {"a dump's DROP that no CREATE of the same name follows", "DROP DATABASE IF EXISTS `OTHER`;", true,
       false},
      {"CREATE OR REPLACE at the start", "CREATE OR REPLACE DATABASE OTHER;", true, false},
      // Text the client never runs as a statement: accepted, and the client stays where it is.
      {"USE inside a string", "SELECT 'x; USE OTHER; y';", false},
      {"USE after an escaped quote", "SELECT 'a\\'; USE OTHER; -- ';", false},
      {"USE inside a comment", "SELECT 1 /* ; USE OTHER; */;", false},
      {"USE inside a hint-like comment", "SELECT 1 /*+ ; USE OTHER; */;", false},
      {"USE after a line comment", "SELECT 1; -- ; USE OTHER;\n", false},
      {"a table named like the keyword", "CREATE TABLE use_it (x INT); INSERT INTO use_it VALUES (1);",
       false},
      {"ALTER DATABASE of the current one", "ALTER DATABASE CHARACTER SET utf8mb4;", false},
      {"NO_BACKSLASH_ESCAPES changed back",
       "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSET sql_mode='';\nSELECT 'a\\'; USE OTHER; -- ';", false},
      {"NO_BACKSLASH_ESCAPES saved and given back as mysqldump does",
       "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' "
       "*/ "
       ";\n/*!50003 SET sql_mode              = @saved_sql_mode */ ;\nSELECT 'a\\'; USE OTHER; -- ';",
       false},
      {"double quotes are a string without ANSI_QUOTES", "SELECT \"a\\\"; USE OTHER; -- \";", false},
      {"a trigger made under NO_BACKSLASH_ESCAPES, as mysqldump writes it",
       "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
       "/*!50003 SET sql_mode              = 'NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES' */ ;\nDELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER trg BEFORE INSERT ON first FOR EACH "
       "ROW "
       "SET NEW.x = LENGTH('C:\\') */;;\nDELIMITER ;\n/*!50003 SET sql_mode              = @saved_sql_mode "
       "*/ ;",
       false},
      {"SET NAMES of a character set the check reads byte-wise", "/*!40101 SET NAMES utf8mb4 */;", false},
      {"DELIMITER glued to a word sets the delimiter as the client does",
       "DELIMITERx //\nSELECT 1//\nDELIMITER ;", false},
      {"a DELIMITER line after a line comment", "-- note\nDELIMITER //\nSELECT 1//\nDELIMITER ;", false},
      // A stored body is stored, not run: its statements may name another database.
      {"a routine whose body creates a database",
       "DELIMITER ;;\nCREATE PROCEDURE p_db() BEGIN -- made later\n  SELECT 1;\n  IF 1 THEN CREATE DATABASE "
       "IF NOT "
       "EXISTS OTHER; END IF;\n  CREATE DATABASE OTHER; USE_IT: LOOP LEAVE USE_IT; END LOOP;\n  SELECT CASE "
       "WHEN 1 "
       "THEN 2 END; DROP DATABASE OTHER;\nEND ;;\nDELIMITER ;",
       false},
      {"a function whose body creates a database",
       "DELIMITER ;;\nCREATE DEFINER=`root`@`%` FUNCTION f_db() RETURNS int(11)\n    DETERMINISTIC\nBEGIN\n  "
       "DECLARE x INT DEFAULT 1;\n  WHILE x < 2 DO SET x = x + 1; END WHILE;\n  RETURN x;\nEND ;;\nDELIMITER "
       ";",
       false},
      {"an event whose body creates a database",
       "DELIMITER ;;\nCREATE EVENT e_db ON SCHEDULE EVERY 1 DAY DISABLE DO BEGIN SELECT 1; CREATE DATABASE "
       "OTHER; "
       "END ;;\nDELIMITER ;",
       false},
      // The database a script names at its start is its own: those statements go.
      {"a --databases header",
       "/*!40000 DROP DATABASE IF EXISTS `OTHER`*/;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ "
       "`OTHER`;\nUSE `OTHER`;",
       false, false},
      {"a USE at the start", "USE OTHER;", false, false},
      {"a charset switch around a routine", "ALTER DATABASE `OTHER` CHARACTER SET latin1 ;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string script = (c.first ? "CREATE TABLE first (x INT);\n" : "") +
                         replaced(replaced(c.script, "OTHER", other.name()), "TARGET", target.name()) +
                         "\n;\nCREATE TABLE marker (x INT);\n";
    const fs::path p = write_text(dir, script);
    std::string why;
    EXPECT_EQ(refused(p, &why, start), c.refuse) << why;
    if (c.refuse) {
      EXPECT_NE(why.find("line "), std::string::npos) << why;
      if (c.elsewhere) {
        // What the refusal spares: the real client, given the script, leaves its database.
        load_as_sent(my, dir, script, {}, target.name());
        EXPECT_EQ(count_tables(my, other.name(), "marker"), "1") << "the real client stayed in its database";
        bt::mysql_exec(my, "DROP TABLE IF EXISTS marker", other.name());
        bt::mysql_exec(my, "DROP TABLE IF EXISTS marker, first, t2", target.name());
        bt::mysql_exec(my, "DROP PROCEDURE IF EXISTS p_after", target.name());
      }
      continue;
    }
    const auto r = load_as_sent(my, dir, script, read_mysql_script(p, std::nullopt, start), target.name());
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(count_tables(my, target.name(), "marker"), "1") << "the client left its database";
    EXPECT_EQ(count_tables(my, other.name(), "marker"), "0");
    EXPECT_EQ(bt::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                       other.name() + "'"),
              "0");
    bt::mysql_exec(my, "DROP TABLE IF EXISTS marker, first, use_it, t2", target.name());
  }
}

// mysqldump --databases names its database at the start: those statements go, the rest stays
// where the client reads it (line numbers too).
TEST(MysqlScriptCheck, TheDumpsOwnDatabaseStatementsAreBlanked) {
  ScratchDir dir;
  const std::string head =
      "/*!40101 SET NAMES utf8mb4 */;\n--\n-- Current Database: `shop`\n--\n\n"
      "/*!40000 DROP DATABASE IF EXISTS `shop`*/;\n\n"
      "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n\nUSE "
      "`shop`;\n";
  const std::string body =
      "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (1);\nALTER DATABASE `shop` CHARACTER SET latin1 ;\n";
  const auto reading = read_mysql_script(write_text(dir, head + body));
  ASSERT_TRUE(reading.own_database);
  EXPECT_EQ(*reading.own_database, "shop");
  EXPECT_TRUE(reading.writes_rows);
  std::string sent = head + body;
  for (const auto& [b, e] : reading.blanks)
    for (auto k = b; k < e; ++k)
      if (sent[k] != '\n') sent[k] = ' ';
  EXPECT_EQ(sent.find("shop"), sent.find("-- Current Database: `shop`") + 22) << sent;
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), std::count(head.begin(), head.end(), '\n') + 3);
  EXPECT_NE(sent.find("ALTER DATABASE        CHARACTER SET latin1 ;"), std::string::npos) << sent;

  // A second database of the dump is another database.
  std::string why;
  EXPECT_TRUE(refused(write_text(dir, head + body + "CREATE DATABASE `other`;\n"), &why));
  EXPECT_NE(why.find("line 14"), std::string::npos) << why;
}

// A dump names its own database ("SRC") in its header, and bodies and views may name it as a
// qualifier. Loaded into another database by the real client, with what the reading blanks, every
// such name means the loaded database: the objects work there, the source (holding tables of the
// same names) gets nothing, and strings, comments, variables, aliases and a table's columns keep
// their text.
TEST(MysqlScriptCheck, TheOwnDatabaseAsAQualifierMeansTheLoadedOne) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase src(my);
  src.exec(
      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40)); CREATE TABLE log (msg VARCHAR(200)); "
      "CREATE TABLE other (id INT); CREATE TABLE u (id INT)");
  ScratchDir dir;
  const std::string header =
      "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n--\n"
      "-- Host: 127.0.0.1    Database: SRC\n-- -----\n";
  struct Check {
    const char* sql;
    const char* expected;  // nullptr: a statement that must run
  };
  struct Case {
    const char* label;
    std::string script;
    std::vector<Check> checks;
  };
  const std::string tables =
      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40));\nCREATE TABLE log (msg VARCHAR(200));\n"
      "INSERT INTO `SRC`.t VALUES (1, 'SRC.t'), (2, 'x');\n";
  const Case cases[] = {
      {"views, routines, a trigger and an event",
       tables +
           "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER "
           "*/\n"
           "/*!50001 VIEW `v3` AS select `SRC`.`t`.`id` AS `id`,'SRC.t.id' AS `s` from `t` */;\n"
           "CREATE VIEW v4 AS SELECT SRC . t . name /* SRC.t */ AS n FROM SRC.t WHERE SRC.t.name <> "
           "'SRC.t';\n"
           "CREATE VIEW v5 AS SELECT SRC.id FROM t SRC WHERE SRC.id > 1;\n"
           "DELIMITER ;;\n"
           "CREATE PROCEDURE p() begin insert into SRC.log values ('SRC.log p'); -- SRC.log\n"
           "  set @SRC.x = (select count(*) from `SRC`.`t`); insert into log values (@SRC.x); end ;;\n"
           "CREATE FUNCTION g() RETURNS int deterministic return 10 ;;\n"
           "CREATE FUNCTION f() RETURNS int reads sql data return (select count(*) from SRC.t) + SRC.g() ;;\n"
           "CREATE TRIGGER tr AFTER INSERT ON SRC.t FOR EACH ROW insert into SRC.log values (concat('ins ', "
           "new.id)) ;;\n"
           "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO insert into SRC.log values ('SRC.ev') ;;\n"
           "DELIMITER ;\n",
       {{"SELECT GROUP_CONCAT(id, s ORDER BY id) FROM v3", "1SRC.t.id,2SRC.t.id"},
        {"SELECT GROUP_CONCAT(n ORDER BY n) FROM v4", "x"},
        {"SELECT GROUP_CONCAT(id) FROM v5", "2"},
        {"SELECT f()", "12"},
        {"CALL p()", nullptr},
        {"INSERT INTO t VALUES (3, 'y')", nullptr},
        {"SELECT GROUP_CONCAT(msg ORDER BY msg) FROM log", "2,SRC.log p,ins 3"},
        {"SELECT INSTR(ROUTINE_DEFINITION, '''SRC.log p''') > 0 FROM information_schema.ROUTINES WHERE "
         "ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME = 'p'",
         "1"},
        {"SELECT INSTR(EVENT_DEFINITION, '''SRC.ev''') > 0 FROM information_schema.EVENTS WHERE EVENT_SCHEMA "
         "= "
         "DATABASE()",
         "1"}}},
      // A table of the database's own name: `SRC`.x in a column's place is that table's column.
      {"a table named like its database",
       "CREATE TABLE SRC (id INT);\nCREATE TABLE other (id INT);\n"
       "INSERT INTO SRC.SRC VALUES (1), (2);\nINSERT INTO other VALUES (2);\n"
       "CREATE VIEW j AS SELECT SRC.id FROM SRC.SRC JOIN other ON other.id = SRC.id;\n"
       "CREATE VIEW k AS SELECT `SRC`.`SRC`.`id` AS `id` FROM `SRC` WHERE `SRC`.`id` < 2;\n",
       {{"SELECT GROUP_CONCAT(id) FROM j", "2"}, {"SELECT GROUP_CONCAT(id) FROM k", "1"}}},
      // Named like the database and qualified by it in one list: each qualifier still goes.
      {"a table named like its database beside a qualified one",
       "CREATE TABLE SRC (id INT);\nCREATE TABLE u (id INT);\nINSERT INTO SRC VALUES (1);\n"
       "INSERT INTO u VALUES (1), (2);\nCREATE VIEW w AS SELECT COUNT(*) AS n FROM SRC, SRC.u;\n"
       "CREATE VIEW w2 AS SELECT COUNT(*) AS n FROM SRC a JOIN SRC.u b ON a.id = b.id, `SRC`.`u` c;\n"
       "DELIMITER ;;\nCREATE FUNCTION fu() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM SRC, "
       "SRC.u) ;;\n"
       "DELIMITER ;\n",
       {{"SELECT n FROM w", "2"}, {"SELECT n FROM w2", "2"}, {"SELECT fu()", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase into(my);
    std::string script = replaced(header + c.script, "SRC", src.name());
    const fs::path p = write_text(dir, script);
    const auto reading = read_mysql_script(p);
    EXPECT_FALSE(reading.qualifiers.empty());
    const auto r = load_as_sent(my, dir, script, reading, into.name());
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    for (const auto& k : c.checks) {
      const std::string sql = replaced(k.sql, "SRC", src.name());
      if (!k.expected)
        bt::mysql_exec(my, sql, into.name());
      else
        EXPECT_EQ(bt::mysql_scalar(my, sql, into.name()), replaced(k.expected, "SRC", src.name())) << sql;
    }
    EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM log"), "0");
    EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM other"), "0");
    EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM u"), "0");
  }
}

// The script's own database is the one it names itself; a header's other name is no more than a
// comment. Values naming the database, in any quotes that make them values, come back as written.
TEST(MysqlScriptCheck, OnlyTheScriptsOwnNameIsRewrittenAndNoValue) {
  ScratchDir dir;
  const std::string script =
      "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB\n--\n-- Host: 127.0.0.1    Database: hdr\n-- ---\n"
      "SET @n = (SELECT COUNT(*) FROM hdr.t);\nUSE `own`;\n"
      "INSERT INTO hdr.t VALUES ('own', 'own.t', '`own`.t', \"own\", \"own\".t, 'own'.t);\n"
      "INSERT INTO own.t VALUES (1);\nSELECT 'own'.t, own.t.x FROM own.t;\n";
  const auto reading = read_mysql_script(write_text(dir, script));
  ASSERT_TRUE(reading.own_database);
  EXPECT_EQ(*reading.own_database, "own");
  std::string sent = script;
  for (const auto& [b, e] : reading.blanks)
    for (auto k = b; k < e; ++k)
      if (sent[k] != '\n') sent[k] = ' ';
  EXPECT_NE(sent.find("SET @n = (SELECT COUNT(*) FROM hdr.t);"), std::string::npos) << sent;
  EXPECT_NE(sent.find("INSERT INTO hdr.t VALUES ('own', 'own.t', '`own`.t', \"own\", \"own\".t, 'own'.t);"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("INSERT INTO     t VALUES (1);\nSELECT 'own'.t,     t.x FROM     t;"),
            std::string::npos)
      << sent;
}

// A function of the database's own named like a built-in one keeps its qualifier: unqualified, the
// server would call the built-in. Under another name the script is refused naming the line; under
// its own nothing is rewritten; one statement given another database names that one.
TEST(MysqlScriptCheck, AFunctionNamedLikeABuiltInKeepsItsQualifier) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const std::string script =
      "USE `src`;\nCREATE FUNCTION concat(a INT) RETURNS TEXT RETURN 'mine';\n"
      "CREATE VIEW v AS SELECT `src`.`concat`(1) AS c, src.mine() AS m;\n";
  const fs::path p = write_text(dir, script);
  std::string why;
  EXPECT_TRUE(refused(p, &why));
  EXPECT_NE(why.find("line 3"), std::string::npos) << why;
  EXPECT_NE(why.find("concat"), std::string::npos) << why;
  const auto same = read_mysql_script(p, std::string("src"));
  std::string sent = script;
  for (const auto& [b, e] : same.blanks)
    for (auto k = b; k < e; ++k)
      if (sent[k] != '\n') sent[k] = ' ';
  EXPECT_NE(sent.find("SELECT `src`.`concat`(1) AS c,     mine() AS m;"), std::string::npos) << sent;
  EXPECT_EQ(same.kept_calls.size(), 2u);

  // As SHOW CREATE VIEW gives it, made in another database that has its own concat.
  bt::ScratchMysqlDatabase src(my);
  bt::ScratchMysqlDatabase into(my);
  for (const auto* db : {&src, &into})
    db->exec("CREATE FUNCTION concat(a INT) RETURNS TEXT RETURN '" + db->name() +
             "'; CREATE TABLE t (x INT); INSERT INTO t VALUES (1); CREATE VIEW v AS SELECT `" + db->name() +
             "`.concat(1) AS c, t.x FROM `" + db->name() + "`.t");
  const std::string view = bt::mysql_scalar(my,
                                            "SELECT CONCAT('CREATE VIEW w AS ', VIEW_DEFINITION) FROM "
                                            "information_schema.VIEWS WHERE TABLE_SCHEMA = '" +
                                                src.name() + "'");
  ASSERT_NE(view.find("concat"), std::string::npos) << view;
  EXPECT_EQ(own_qualifier_as(view, src.name(), src.name()), view);
  EXPECT_EQ(without_own_qualifier(view, src.name()).find("`" + src.name() + "`.`concat`"),
            view.find("`" + src.name() + "`.`concat`"));
  into.exec(own_qualifier_as(view, src.name(), into.name()));
  EXPECT_EQ(into.scalar("SELECT c FROM w"), into.name());
  src.exec("INSERT INTO t VALUES (2)");
  EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM w"), "1") << "the copy's view reads the source's table";
}

// One statement as SHOW CREATE gives it loses its own database's name where it qualifies one, and
// nothing else; a statement the check refuses comes back as it was.
TEST(MysqlScriptCheck, OneStatementWithoutItsOwnDatabase) {
  struct Case {
    const char* sql;
    const char* expected;
    bool own_table = false;
  };
  const Case cases[] = {
      {"select `db`.`t`.`id` AS `id` from `t`", "select `t`.`id` AS `id` from `t`"},
      {"select 'db.t', \"db.t\" /* db.t */ from db . t", "select 'db.t', \"db.t\" /* db.t */ from t"},
      {"select * from `db`.`t`, db.u", "select * from `t`, u"},
      {"select db.id from t db", "select db.id from t db"},
      {"select db.id from db.db join o on o.id = db.id", "select id from db join o on o.id = id"},
      {"select db.id from db.db join o on o.id = db.id", "select db.id from db join o on o.id = db.id", true},
      {"insert into db.log values (@db.x, db.f(), x.db.y)", "insert into log values (@db.x, f(), x.db.y)"},
      {"CREATE DEFINER=`db`@`%` PROCEDURE p() select db.t.a from db.t",
       "CREATE DEFINER=`db`@`%` PROCEDURE p() select t.a from t"},
      {"begin select 1; create database other; select * from db.t; end",
       "begin select 1; create database other; select * from db.t; end"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_own_qualifier(c.sql, "db", c.own_table), c.expected) << c.sql;
  // A number is no name: only the quoted name is the database.
  EXPECT_EQ(without_own_qualifier("select 2024.5, 2024.t, `2024`.t.x from `2024`.t", "2024"),
            "select 2024.5, 2024.t, t.x from t");
}

// How the session's sql_mode and client character set are set, against the real client and server.
// Each script starts in OWN (a session starts with the server's global sql_mode, here the given
// one), then sets them as the case does and writes strings the own-name rewrite would alter if the
// check read them as code: the check refuses naming the line, or the script as the load sends it
// into another database gives exactly the values the unchanged script gives OWN.
TEST(MysqlScriptCheck, TheSessionsSettingsAreReadAsTheServerReadsThemOrRefused) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const std::string global = bt::mysql_scalar(my, "SELECT @@GLOBAL.sql_mode");
  const MysqlServerKind server = mysql_server_kind(bt::mysql_scalar(my, "SELECT VERSION()"));
  struct Case {
    const char* label;
    const char* settings;
    bool refuse;
    const char* start = nullptr;  // the session's first sql_mode (nullptr: the server's global)
  };
  const Case cases[] = {
      {"a hexadecimal sql_mode", "SET sql_mode = 0x4E4F5F4241434B534C4153485F45534341504553;", true},
      {"an X'' sql_mode", "SET sql_mode = X'4E4F5F4241434B534C4153485F45534341504553';", true},
      {"a sql_mode given as a number", "SET SESSION sql_mode = 4;", true},
      {"a sql_mode from an expression", "SET @@session.sql_mode = CONCAT('NO_BACKSLASH', '_ESCAPES');", true},
      {"a sql_mode from strings side by side", "SET sql_mode = 'NO_BACKSLASH' '_ESCAPES';", true},
      {"a sql_mode from a variable a SELECT gave",
       "SET @m = '';\nSELECT @m := 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;", true},
      {"a sql_mode from a variable SELECT INTO gave",
       "SET @m = '';\nSELECT 'NO_BACKSLASH_ESCAPES' INTO @m;\nSET sql_mode = @m;", true},
      {"a sql_mode from a variable an assignment inside SET gave",
       "SET @m = '';\nSET @other = (@m := 'NO_BACKSLASH_ESCAPES');\nSET sql_mode = @m;", true},
      {"a sql_mode set by a prepared statement",
       "PREPARE s FROM 'SET sql_mode = ''NO_BACKSLASH_ESCAPES''';\nEXECUTE s;", true},
      {"a sql_mode set by EXECUTE IMMEDIATE", "EXECUTE IMMEDIATE CONCAT('SET sql_mode = ', 0x27, 'ANSI', 0x27);",
       true},
      {"a sql_mode set inside a compound statement",
       "DELIMITER //\nIF 1 THEN SET sql_mode = 'NO_BACKSLASH_ESCAPES'; END IF//\nDELIMITER ;", true},
      {"a sql_mode of a variable CALL may have changed", "SET @m = '';\nCALL nowhere();\nSET sql_mode = @m;",
       true},
      {"a backquoted sql_mode", "SET `sql_mode` = 'NO_BACKSLASH_ESCAPES';", false},
      {"a backquoted session sql_mode", "SET @@session.`sql_mode` = 'NO_BACKSLASH_ESCAPES';", false},
      {"a plain string", "SET sql_mode = 'STRICT_ALL_TABLES,no_backslash_escapes';", false},
      {"a name", "SET SESSION sql_mode = NO_BACKSLASH_ESCAPES;", false},
      {"the server's global NO_BACKSLASH_ESCAPES", "", false, "NO_BACKSLASH_ESCAPES"},
      {"the server's global ANSI_QUOTES", "", false, "ANSI_QUOTES"},
      {"the global one changed", "SET sql_mode = '';", false, "NO_BACKSLASH_ESCAPES"},
      {"saved and given back as mysqldump does",
       "/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\n/*!50003 SET sql_mode = '' */ ;\n"
       "/*!50003 SET sql_mode = @saved_sql_mode */ ;",
       false, "NO_BACKSLASH_ESCAPES"},
      {"DEFAULT is the global one", "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = DEFAULT;", false},
      {"the global one by name", "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @@GLOBAL.sql_mode;",
       false},
      {"gbk by number", "SET character_set_client = 28;", true},
      {"gbk by a hexadecimal name", "SET character_set_client = X'67626B';", true},
      {"gbk by a backquoted setting", "SET `character_set_client` = 'gbk';", true},
      {"gbk by an expression", "SET character_set_client = 27 + 1;", true},
      {"utf8mb3 by number", "SET character_set_client = 33;", false},
      {"the global character set", "SET NAMES DEFAULT;", false},
      // Version comments: code only where the server's version runs them.
      {"a sql_mode change in a comment for a later server",
       "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES' /*!999999 , sql_mode='' */;", false},
      {"a MariaDB comment for a later server", "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES' /*M!999999 , sql_mode='' */;",
       false},
      {"a user variable beside a skipped sql_mode", "SET @d=1 /*!999999 , sql_mode='NO_BACKSLASH_ESCAPES' */;", false},
      {"a five-digit comment of MySQL 5.7, which MariaDB skips",
       "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES' /*!57000 , sql_mode='' */;", false},
      {"a five-digit MariaDB comment, which it runs", "/*M!99999 SET sql_mode='NO_BACKSLASH_ESCAPES' */;", false},
      {"a comment for this server", "SET SESSION sql_mode='' /*!50000 , sql_mode='NO_BACKSLASH_ESCAPES' */;", false},
      {"a six-digit comment for this server", "/*!100000 SET sql_mode='NO_BACKSLASH_ESCAPES' */;", false},
      {"a whole SET in a comment for a later server", "/*!999999 SET sql_mode='NO_BACKSLASH_ESCAPES' */;", false},
      {"no version: always code", "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES' /*! , sql_mode='' */;", false},
      {"the delimiter inside a skipped comment", "SET @d=2 /*!999999 ; SET sql_mode='' */;", true},
      {"a quote holding the end of a skipped comment", "SET @d=1 /*!999999 , @e='*/' */;", true},
  };
  // 'C:\' ends at its backslash only under NO_BACKSLASH_ESCAPES; "…" is a name under ANSI_QUOTES. Each
  // line is whole under every reading, so the check never refuses it for the body alone.
  const std::string body =
      "\nCREATE TABLE t (a TEXT, b TEXT);\nINSERT INTO t VALUES ('first', 'see `OWN`.x.y plain');\n"
      "INSERT INTO t VALUES ('C:\\', 'see `OWN`.x.y here'); -- '\n"
      "INSERT INTO t VALUES ('x', \"see `OWN`.t \\\" too\"); -- \"\n"
      "INSERT INTO `OWN`.t VALUES ('own', 'see `OWN`.x.y');\n";
  const auto load = [&](const std::string& script, const std::string& db, const char* start) {
    ClientCommand cmd = mysql_script_command(resolve_mysql_client(), creds_of(my), db);
    if (start) cmd.argv.insert(cmd.argv.end() - 1, std::string("--init-command=SET sql_mode = '") + start + "'");
    ChildRequest req;
    req.argv = cmd.argv;
    req.env = cmd.env;
    req.stdin_file = write_text(dir, script, "sent.sql");
    req.timeout = std::chrono::seconds(30);
    return run_child(req);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase own(my);
    bt::ScratchMysqlDatabase into(my);
    const std::string script = replaced("USE `OWN`;\n" + std::string(c.settings) + body, "OWN", own.name());
    const fs::path p = write_text(dir, script);
    const MysqlSessionStart start{c.start ? c.start : global, "latin1", server};
    std::optional<MysqlScriptReading> reading;
    std::string why;
    try {
      reading = read_mysql_script(p, std::nullopt, start);
    } catch (const ScriptRefused& e) {
      why = e.what();
    }
    EXPECT_EQ(!reading, c.refuse) << why;
    if (!reading) {
      EXPECT_NE(why.find("line "), std::string::npos) << why;
      continue;
    }
    // The unchanged script run in OWN itself, against the script as the load sends it.
    load(script, own.name(), c.start);
    std::string sent = script;
    for (const auto& [b, e] : reading->blanks)
      for (auto k = b; k < e; ++k)
        if (sent[k] != '\n') sent[k] = ' ';
    load(sent, into.name(), c.start);
    const auto rows = [](const bt::ScratchMysqlDatabase& db) {
      try {
        return db.scalar("SELECT COALESCE(GROUP_CONCAT(a, '|', b ORDER BY a SEPARATOR '/'), '-') FROM t");
      } catch (const std::exception& e) {
        return std::string("(") + e.what() + ")";
      }
    };
    const std::string expected = rows(own);
    EXPECT_NE(expected.find("first|"), std::string::npos) << expected;
    EXPECT_EQ(rows(into), expected) << "a value changed on its way";
  }
}

//! A MariaDB server of the test's own (its global settings are the test's to change), stopped when it goes.
class OwnMariadb {
 public:
  explicit OwnMariadb(const fs::path& dir) : dir_(dir) {
    const auto out = script("start");
    for (const auto& [key, into] : {std::pair<std::string, std::string*>{"MYSQL_PORT=", &port_},
                                    {"MYSQL_PASSWORD=", &server_.password}}) {
      const auto at = out.find(key);
      if (at == std::string::npos) throw std::runtime_error("the server did not start: " + out);
      *into = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    }
    server_ = {"127.0.0.1", std::stoi(port_), "root", server_.password};
  }
  ~OwnMariadb() { script("stop"); }
  OwnMariadb(const OwnMariadb&) = delete;
  OwnMariadb& operator=(const OwnMariadb&) = delete;
  const bt::ServerParams& server() const { return server_; }

 private:
  std::string script(const char* action) const {
    ChildRequest req;
    // A session of its own: the server outlives the script that starts it.
    req.argv = {"/usr/bin/setsid", "-w", "/bin/bash", (bt::source_dir() / "scripts" / "test-servers" / "mariadb").string(), action, dir_.string()};
    req.env = minimal_child_environment();
    req.capture_stdout = true;
    req.timeout = std::chrono::seconds(120);
    const auto r = run_child(req);
    return r.stdout_text + r.stderr_text;
  }
  fs::path dir_;
  std::string port_;
  bt::ServerParams server_;
};

// A load's client session starts with the server's global settings, not the panel's session's: on
// a server whose global client character set is gbk (the panel's own session is utf8mb4), a
// script that sets the client character set back to its DEFAULT is refused.
// A load hands what follows a cut to another client, which starts as the script's session started:
// a cut holds only at a line's start where no statement is under way, the delimiter is ';', quotes
// read plainly and the character set is the first cut's; nor may any statement before the last cut
// have been read under other quotes, which the load's own reading of the blocks does not follow.
TEST(MysqlScriptCheck, ALoadCutHoldsOnlyWhereAFreshClientReadsOnAlike) {
  struct Case {
    const char* label;
    std::string script;  // each '|' is a cut, taken out of the text
    bool holds;
  } cases[] = {
      {"between statements", "INSERT INTO t VALUES (1);\n|INSERT INTO t VALUES (2);\n|SELECT 1;\n", true},
      {"inside a line", "INSERT INTO t VALUES (1);|INSERT INTO t VALUES (2);\n", false},
      {"on the second line of a two-line INSERT", "INSERT INTO t VALUES (1),\n|(2);\nSELECT 1;\n", false},
      {"inside a string across lines", "INSERT INTO t VALUES ('a\n|b');\n", false},
      {"inside a version comment", "/*!40101 SET @a = 1,\n|@b = 2 */;\n", false},
      {"under another delimiter", "DELIMITER //\n|SELECT 1//\nDELIMITER ;\n", false},
      {"under NO_BACKSLASH_ESCAPES set just before it",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\n|INSERT INTO t VALUES (1);\n", false},
      {"under ANSI_QUOTES set just before it", "SET sql_mode = 'ANSI_QUOTES';\n|INSERT INTO t VALUES (1);\n",
       false},
      {"NO_BACKSLASH_ESCAPES set and cleared between two cuts",
       "INSERT INTO t VALUES (1);\n|SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nINSERT INTO t VALUES ('a\\');\n"
       "SET sql_mode = '';\n|INSERT INTO t VALUES (2);\n",
       false},
      {"ANSI_QUOTES set and cleared between two cuts",
       "INSERT INTO t VALUES (1);\n|SET sql_mode = 'ANSI_QUOTES';\nINSERT INTO t VALUES (\"a\");\n"
       "SET sql_mode = '';\n|INSERT INTO t VALUES (2);\n",
       false},
      {"a mode set and cleared after the last cut",
       "INSERT INTO t VALUES (1);\n|SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nINSERT INTO t VALUES ('a\\');\n"
       "SET sql_mode = '';\n",
       true},
      {"another character set than at the first cut",
       "INSERT INTO t VALUES (1);\n|SET NAMES latin1;\n|INSERT INTO t VALUES (2);\n", false},
      {"the first cut's character set throughout",
       "SET NAMES latin1;\n|INSERT INTO t VALUES (1);\n|INSERT INTO t VALUES (2);\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    std::vector<std::uint64_t> cuts;
    for (const char ch : c.script)
      if (ch == '|')
        cuts.push_back(text.size());
      else
        text += ch;
    MysqlScriptCheck check;
    check.load_cuts(cuts);
    check.feed(text);
    EXPECT_EQ(check.finish().cuts_hold, c.holds);
  }
}

TEST(MysqlScriptCheck, TheCheckStartsFromTheServersGlobalCharacterSet) {
  BRENMOOR_REQUIRE_MYSQL(shared);
  (void)shared;
  ScratchDir dir;
  OwnMariadb own(dir.path());
  bt::mysql_exec(own.server(), "SET GLOBAL character_set_client = gbk");
  const fs::path script = write_text(dir, "SET character_set_client = DEFAULT;\nSELECT 'a';\n");
  MysqlAdapter a(creds_of(own.server()));
  try {
    a.check_script_file(script.string());
    ADD_FAILURE() << "the script was not refused";
  } catch (const ScriptRefused& e) {
    EXPECT_NE(std::string(e.what()).find("gbk"), std::string::npos) << e.what();
  }
  // The same script on a server whose global character set is safe.
  bt::mysql_exec(own.server(), "SET GLOBAL character_set_client = latin1");
  EXPECT_NO_THROW(a.check_script_file(script.string()));
}

// Every character set the server takes for the client's, by name and by its collations' numbers:
// refused exactly where the server reads two bytes, the second a quote's, a backslash's or a
// backquote's, as one character.
TEST(MysqlScriptCheck, ACharacterSetThatHidesAQuoteIsRefusedByNameAndByNumber) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchDir dir;
  const auto refused_setting = [&](const std::string& set) {
    return refused(write_text(dir, "SET " + set + ";\nSELECT 1;\n"));
  };
  const auto hides = [&](const std::string& cs) {
    return bt::mysql_scalar(my,
                            "SELECT COUNT(*) FROM seq_128_to_255 s JOIN (SELECT '5C' AS b UNION SELECT '27' UNION "
                            "SELECT '22' UNION SELECT '60') t WHERE CHAR_LENGTH(CONVERT(UNHEX(CONCAT(HEX(s.seq), t.b)) "
                            "USING " +
                                cs + ")) = 1",
                            "mysql") != "0";
  };
  const auto each = [](const std::string& list, const auto& fn) {
    for (std::size_t from = 0; from < list.size();) {
      const std::size_t comma = std::min(list.find(',', from), list.size());
      fn(list.substr(from, comma - from));
      from = comma + 1;
    }
  };
  int checked = 0, hiding = 0;
  each(bt::mysql_scalar(my,
                        "SELECT GROUP_CONCAT(CHARACTER_SET_NAME ORDER BY 1) FROM information_schema.CHARACTER_SETS"),
       [&](const std::string& cs) {
         SCOPED_TRACE(cs);
         try {
           bt::mysql_exec(my, "SET character_set_client = '" + cs + "'");
         } catch (const std::exception&) {
           return;  // not a client character set: the server refuses it itself
         }
         const bool h = hides(cs);
         hiding += h;
         ++checked;
         EXPECT_EQ(refused_setting("NAMES " + cs), h);
         EXPECT_EQ(refused_setting("character_set_client = '" + cs + "'"), h);
         each(bt::mysql_scalar(my, "SELECT GROUP_CONCAT(ID) FROM information_schema.COLLATIONS WHERE "
                                   "CHARACTER_SET_NAME = '" + cs + "'"),
              [&](const std::string& id) {
                std::string taken;
                try {
                  taken = bt::mysql_scalar(my, "SET character_set_client = " + id + "; SELECT @@character_set_client");
                } catch (const std::exception&) {
                  return;  // a number the server does not take
                }
                EXPECT_EQ(taken, cs) << id;
                EXPECT_EQ(refused_setting("character_set_client = " + id), h) << id;
              });
       });
  EXPECT_GT(checked, 20);
  EXPECT_GE(hiding, 4) << "gbk, big5, sjis and cp932 at least";
}

class MysqlScriptLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = bt::mysql_server();
    if (!s) {
      if (bt::servers_required()) FAIL() << "MariaDB test server missing";
      GTEST_SKIP() << "no MariaDB test server";
    }
    my_ = *s;
  }
  //! Load logins granted `db` (its grant names it as a pattern, '_' escaped).
  std::string load_logins(const std::string& db) {
    return bt::mysql_scalar(my_,
                            "SELECT COUNT(*) FROM mysql.db WHERE User LIKE 'brenmoor\\_load\\_%' AND "
                            "REPLACE(Db, '\\\\', '') = '" +
                                db + "'");
  }
  bt::ServerParams my_;
  ScratchDir dir_;
};

// Through the adapter, as every restore road loads a MariaDB script: into its own database or a
// clear failure naming the statement, and the other database keeps every row.
TEST_F(MysqlScriptLoad, EveryScriptLoadsIntoItsDatabaseOrFailsNamingTheStatement) {
  bt::ScratchMysqlDatabase other(my_);
  other.exec("CREATE TABLE t (x INT); INSERT INTO t VALUES (1), (2), (3)");
  struct Case {
    const char* label;
    std::string script;
    const char* error;  // nullptr: loads
  };
  const std::string data = "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (7), (8);\n";
  const Case cases[] = {
      {"--databases dump of the loaded name's source",
       "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `src` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\nUSE "
       "`src`;\n" +
           data,
       nullptr},
      {"--databases dump of the other database",
       "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `OTHER`;\nUSE `OTHER`;\n" + data, nullptr},
      {"USE other mid-file", data + "USE `OTHER`;\nINSERT INTO t VALUES (9);\n", "line 3"},
      {"DROP DATABASE other", data + "DROP DATABASE `OTHER`;\n", "line 3"},
      {"a qualified INSERT into the other database", data + "INSERT INTO `OTHER`.t VALUES (9);\n", "INSERT"},
      {"a definer of another account",
       data + "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT x FROM t;\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase into(my_);
    MysqlAdapter a(creds_of(my_));
    const std::string error =
        testing::load_error(a, into.name(), write_text(dir_, replaced(c.script, "OTHER", other.name())));
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(into.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "7,8");
    }
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2,3");
    EXPECT_EQ(load_logins(into.name()), "0") << "the load's login stayed";
  }
}

// Where the registered login may not make a load login, the load is refused before anything runs:
// never under the registered login's own rights.
TEST_F(MysqlScriptLoad, ALoadWithoutItsOwnLoginIsRefusedBeforeItRuns) {
  bt::ScratchMysqlDatabase into(my_);
  bt::ScratchMysqlDatabase other(my_);
  other.exec("CREATE TABLE t (x INT)");
  const std::string user = "brenmoor_t_" + into.name().substr(into.name().size() - 6);
  bt::mysql_exec(my_, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-x1'");
  struct DropUser {
    bt::ServerParams s;
    std::string u;
    ~DropUser() { bt::mysql_exec(s, "DROP USER IF EXISTS '" + u + "'@'%'"); }
  } drop{my_, user};
  bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO '" + user + "'@'%'");
  bt::mysql_exec(my_, "GRANT ALL ON `" + other.name() + "`.* TO '" + user + "'@'%'");
  Credentials c = creds_of(my_);
  c.username = user;
  c.password = "pw-x1";
  MysqlAdapter a(c);
  const fs::path p =
      write_text(dir_, "CREATE TABLE t (x INT);\nINSERT INTO `" + other.name() + "`.t VALUES (1), (2);\n");
  for (const bool checked_first : {true, false}) {
    try {
      if (checked_first) a.check_script_file(p.string());
      a.execute_sql_file(into.name(), p.string());
      ADD_FAILURE() << "the load passed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), LOAD_LOGIN_NO_CREATE_USER);
    }
  }
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM t"), "0");
  EXPECT_EQ(count_tables(my_, into.name(), "t"), "0");
}

// The one-client load sees a stop within a moment, and ends as stalled when it takes nothing more.
TEST_F(MysqlScriptLoad, TheSerialClientStopsAndStalls) {
  bt::ScratchMysqlDatabase into(my_);
  const fs::path p =
      write_text(dir_, "CREATE TABLE IF NOT EXISTS t (x INT);\nDO SLEEP(25);\nINSERT INTO t VALUES (1);\n");
  {
    MysqlAdapter a(creds_of(my_));
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      // Once the client sits in its sleep (its table is made), the stop is asked for.
      for (int i = 0; i < 400 && count_tables(my_, into.name(), "t") == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      stop = true;
    });
    EXPECT_THROW(a.execute_sql_file(into.name(), p.string(), {}, [&] { return stop.load(); }), util::Stopped);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
  {
    MysqlAdapter a(creds_of(my_));
    a._stall_limit = std::chrono::milliseconds(1500);
    try {
      a.execute_sql_file(into.name(), p.string());
      ADD_FAILURE() << "the load passed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("stalled"), std::string::npos) << e.what();
    }
  }
}

// A login a killed load left is dropped by its journal row's settling; one a live load holds is not.
TEST_F(MysqlScriptLoad, TheSettlingDropsOnlyTheLoginItIsGiven) {
  bt::ScratchMysqlDatabase into(my_);
  const std::string left = std::string(LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  bt::mysql_exec(my_, "CREATE USER '" + left + "'@'127.0.0.1' IDENTIFIED BY 'x'");
  MysqlLoadLogin live(creds_of(my_), into.name());
  EXPECT_EQ(load_logins(into.name()), "1");
  drop_left_mysql_load_login(creds_of(my_), left, "127.0.0.1");
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + left + "'"), "0");
  EXPECT_EQ(
      bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + live.creds().username + "'"),
      "1");
}

}  // namespace
}  // namespace brenmoor::db_engines
