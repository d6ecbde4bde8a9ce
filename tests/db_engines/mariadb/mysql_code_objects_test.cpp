// What carries a definer in a MariaDB script runs with no more rights than its database gives, unless
// the file is a backup this panel proves it made; and every object comes back under its own name,
// character sets and collation, counted.
#include "db_engines/mariadb/mysql_code_objects.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <map>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "db_engines/safe_clients.h"
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::creds_of;
using testing::replaced;
using testing::ScratchDir;
using testing::write_text;
namespace bt = ::brenmoor::testing;


struct Account {
  bt::ServerParams s;
  std::string user, name;  // name: 'user'@'%'
  Account(const bt::ServerParams& server, std::string u) : s(server), user(std::move(u)), name("'" + user + "'@'%'") {
    bt::mysql_exec(s, "DROP USER IF EXISTS " + name);
    bt::mysql_exec(s, "CREATE USER " + name + " IDENTIFIED BY 'pw-t1'");
  }
  ~Account() { bt::mysql_exec(s, "DROP USER IF EXISTS " + name); }
  Credentials creds() const {
    Credentials c = creds_of(s);
    c.username = user;
    c.password = "pw-t1";
    return c;
  }
};

class MariadbCodeObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = bt::mysql_server();
    if (!s) {
      if (bt::servers_required()) FAIL() << "MariaDB test server missing";
      GTEST_SKIP() << "no MariaDB test server";
    }
    my_ = *s;
  }
  Credentials creds() const { return creds_of(my_); }
  //! Loads `script` into `db` as a restore of a file of that origin would; the load's error, "" when it loaded.
  std::string load(const std::string& db, const fs::path& script, bool proven, std::vector<std::string>* said = nullptr) {
    MysqlAdapter a(creds());
    a.parallel_load = true;
    try {
      a.check_script_file(script.string());
      a.script_origin = {proven, db};
      a.execute_sql_file(db, script.string(), [said](int, const std::string& line) {
        if (said && line.find("(line ") != std::string::npos) said->push_back(line);
      });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  //! The panel's own dump of `db`, loaded into `into` as a proven backup is.
  void copy(const std::string& db, const std::string& into) {
    const fs::path script = dir_.path() / "dump.sql";
    ChildRequest base;
    base.env = mysql_child_env(my_.password);
    dump_mysql_database(creds(), db, script.string(), base);
    EXPECT_EQ(load(into, script, true), "");
  }
  std::map<std::string, std::string> objects(const std::string& db) { return bt::mysql_code_objects_shown(creds(), db); }
  bool lower_case_names() { return bt::mysql_scalar(my_, "SELECT @@lower_case_table_names") != "0"; }
  bt::ServerParams my_;
  ScratchDir dir_;
};

// A file the panel did not make: a definer with rights beyond the database, none, CURRENT_USER (the
// registered login) or one that does not exist is not kept. Views and routines run as their caller,
// each listed with its line; triggers and events are refused naming their line, nothing made. After
// a load, an account granted only the loaded database reaches nothing beyond it through them.
TEST_F(MariadbCodeObjects, ForeignDefinersRunAsTheCallerOrAreRefused) {
  bt::ScratchMysqlDatabase other(my_);
  other.exec("CREATE TABLE t (x INT)");
  other.exec("INSERT INTO t VALUES (1), (2), (3)");
  const std::string tag = other.name().substr(other.name().size() - 6);
  const std::string evil = "brenmoor_t_evil_" + tag;
  const std::string o = "`" + other.name() + "`";
  const std::string grab =
      "BEGIN DELETE FROM " + o + ".t; CREATE USER '" + evil + "'@'%'; SELECT COUNT(*) FROM mysql.user; END";
  struct Case {
    std::string label, script;
    const char* refused;  // the line named, or nullptr: loads with the objects made as their caller's
    std::vector<std::string> reach;  // what the limited account then tries
  };
  const std::string t = "CREATE TABLE own (x INT);\nINSERT INTO own VALUES (5);\n";
  const Case cases[] = {
      {"root view", t + "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr,
       {"SELECT * FROM v"}},
      {"root view as mysqldump writes it",
       t + "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER "
           "*/\n/*!50001 VIEW `v` AS select `x` AS `x` from " + o + ".`t` */;\n",
       nullptr, {"SELECT * FROM v"}},
      {"view with no definer", t + "CREATE VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr, {"SELECT * FROM v"}},
      {"CURRENT_USER view", t + "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr,
       {"SELECT * FROM v"}},
      {"root procedure", t + "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() " + grab + ";;\nDELIMITER ;\n",
       nullptr, {"CALL p()"}},
      {"procedure with no definer", t + "DELIMITER ;;\nCREATE PROCEDURE p() SQL SECURITY DEFINER " + grab + ";;\nDELIMITER ;\n",
       nullptr, {"CALL p()"}},
      {"root function reading mysql.user",
       t + "CREATE DEFINER=`root`@`localhost` FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "
           "mysql.user);\n",
       nullptr, {"SELECT f()"}},
      {"definer that does not exist",
       t + "CREATE DEFINER=`brenmoor_t_nobody`@`%` VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr,
       {"SELECT * FROM v"}},
      {"root trigger",
       t + "CREATE DEFINER=`root`@`localhost` TRIGGER tr AFTER INSERT ON own FOR EACH ROW DELETE FROM " + o +
           ".t;\n",
       "line 3", {}},
      {"trigger with no definer", t + "\n\nCREATE TRIGGER tr AFTER INSERT ON own FOR EACH ROW DELETE FROM " + o + ".t;\n",
       "line 5", {}},
      {"root event as mysqldump writes it",
       t + "DELIMITER ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT `ev` ON SCHEDULE "
           "EVERY 1 DAY DO DELETE FROM " + o + ".t */ ;;\nDELIMITER ;\n",
       "line 4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase into(my_);
    std::vector<std::string> said;
    const std::string error = load(into.name(), write_text(dir_, c.script), false, &said);
    if (c.refused) {
      EXPECT_NE(error.find(std::string("refused (") + c.refused + ")"), std::string::npos) << error;
      EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"), "0")
          << "nothing is made";
    } else {
      ASSERT_EQ(error, "");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("SQL SECURITY INVOKER"), std::string::npos) << said[0];
      EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND "
                            "SECURITY_TYPE = 'DEFINER'") +
                    into.scalar("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
                                "AND SECURITY_TYPE = 'DEFINER'"),
                "00");
      // Not the registered login nor the script's account: one that has no account.
      const std::string definers = into.scalar(
          "SELECT GROUP_CONCAT(DEFINER) FROM (SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
          "DATABASE() UNION SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()) d");
      EXPECT_TRUE(definers.starts_with("brenmoor_load_")) << definers;
      EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE CONCAT(User, '@', Host) = '" +
                                          definers + "'"),
                "0");
      Account tenant(my_, "brenmoor_t_ten_" + tag);
      bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO " + tenant.name);
      for (const auto& sql : c.reach) EXPECT_THROW(bt::mysql_rows_as(tenant.creds(), into.name(), sql), std::runtime_error) << sql;
      EXPECT_EQ(bt::mysql_rows_as(tenant.creds(), into.name(), "SELECT x FROM own"), std::vector<std::string>{"5"});
    }
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2,3");
    EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + evil + "'"), "0");
  }
}

// In a file the panel did not make, a definer that exists and whose rights stay inside the loaded
// database is kept; one granted another database's table is not.
TEST_F(MariadbCodeObjects, AForeignDefinerInsideItsDatabaseIsKept) {
  bt::ScratchMysqlDatabase into(my_), other(my_);
  other.exec("CREATE TABLE t (x INT)");
  const std::string tag = into.name().substr(into.name().size() - 6);
  Account inside(my_, "brenmoor_t_in_" + tag), beyond(my_, "brenmoor_t_out_" + tag);
  bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO " + inside.name);
  bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO " + beyond.name);
  bt::mysql_exec(my_, "GRANT SELECT ON `" + other.name() + "`.t TO " + beyond.name);
  const std::string script = "CREATE TABLE own (x INT);\nCREATE DEFINER=" + inside.name +
                             " TRIGGER tr BEFORE INSERT ON own FOR EACH ROW SET NEW.x = NEW.x + 1;\nCREATE DEFINER=" +
                             inside.name + " VIEW vi AS SELECT x FROM own;\nCREATE DEFINER=" + beyond.name +
                             " VIEW vo AS SELECT x FROM own;\n";
  std::vector<std::string> said;
  ASSERT_EQ(load(into.name(), write_text(dir_, script), false, &said), "");
  EXPECT_EQ(into.scalar("SELECT CONCAT(DEFINER, ' ', ACTION_TIMING) FROM information_schema.TRIGGERS WHERE "
                        "TRIGGER_SCHEMA = DATABASE()"),
            inside.user + "@% BEFORE");
  EXPECT_EQ(into.scalar("SELECT CONCAT(DEFINER, ' ', SECURITY_TYPE) FROM information_schema.VIEWS WHERE "
                        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'vi'"),
            inside.user + "@% DEFINER");
  EXPECT_EQ(into.scalar("SELECT SECURITY_TYPE FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_NAME = 'vo'"),
            "INVOKER");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("VIEW vo (line 4)"), std::string::npos) << said[0];
}

// The same hostile objects in a backup the panel proves it made of a database the administrator
// built come back exactly, definers and all.
TEST_F(MariadbCodeObjects, AProvenBackupKeepsEveryDefiner) {
  bt::ScratchMysqlDatabase source(my_), into(my_), other(my_);
  other.exec("CREATE TABLE t (x INT)");
  const std::string o = "`" + other.name() + "`";
  for (const std::string& sql : std::vector<std::string>{
           "CREATE TABLE own (x INT)",
           "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT x FROM " + o + ".t",
           "CREATE VIEW vn AS SELECT x FROM own",
           "CREATE DEFINER=`root`@`localhost` PROCEDURE p() DELETE FROM " + o + ".t",
           "CREATE DEFINER=`root`@`localhost` TRIGGER tr AFTER INSERT ON own FOR EACH ROW DELETE FROM " + o + ".t",
           "CREATE DEFINER=`root`@`localhost` EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM " + o + ".t"})
    bt::mysql_exec(my_, sql, source.name());
  const auto before = objects(source.name());
  ASSERT_EQ(before.size(), 5u);
  copy(source.name(), into.name());
  EXPECT_EQ(objects(into.name()), before);
}

// Names as the server reads them (ANSI_QUOTES routines, `v` and `V` where case tells them apart),
// objects made under latin1 and cp1250 and a database collation of their own (utf8mb4_polish_ci), a
// view that reads a view the dump makes after it: a copy has every SHOW CREATE of the source.
TEST_F(MariadbCodeObjects, EveryObjectComesBackUnderItsOwnNameAndCharacterSets) {
  bt::ScratchMysqlDatabase source(my_), into(my_);
  const std::string db = "`" + source.name() + "`";
  std::vector<std::string> sql = {
      "ALTER DATABASE " + db + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
      "CREATE TABLE t (id INT, s VARCHAR(20))",
      "SET NAMES latin1",
      "CREATE PROCEDURE p_latin() SELECT 'caf\xe9' AS s",
      "CREATE VIEW v_latin AS SELECT 'caf\xe9' AS s",
      "CREATE EVENT ev_latin ON SCHEDULE EVERY 1 DAY DISABLE DO INSERT INTO t VALUES (1, 'caf\xe9')",
      "ALTER DATABASE " + db + " COLLATE utf8mb4_polish_ci",
      "SET NAMES cp1250 COLLATE cp1250_polish_ci",
      "CREATE FUNCTION f_pl() RETURNS VARCHAR(20) RETURN '\xb9\xe6'",
      "CREATE TRIGGER tr_pl BEFORE INSERT ON t FOR EACH ROW SET NEW.s = CONCAT(NEW.s, '\xb9')",
      "SET SESSION sql_mode = 'ANSI_QUOTES'",
      "CREATE PROCEDURE \"Pq\"() SELECT \"id\" FROM \"t\"",
      "CREATE FUNCTION \"Fq\"(\"x\" INT) RETURNS INT RETURN \"x\" + 1",
      "SET SESSION sql_mode = DEFAULT",
      "ALTER DATABASE " + db + " COLLATE utf8mb4_general_ci",
      "SET NAMES utf8mb4",
      "CREATE VIEW b_later AS SELECT id FROM t",
      "CREATE VIEW a_first AS SELECT id FROM b_later"};
  const bool cased = !lower_case_names();
  if (cased) {
    sql.push_back("CREATE VIEW v AS SELECT 1 AS lower_one");
    sql.push_back("CREATE VIEW V AS SELECT 2 AS upper_one");
  }
  // One session: SET NAMES holds for the statements after it.
  MysqlConnectOptions opts;
  opts.database = source.name();
  {
    auto m = open_mysql(creds(), opts);
    for (const auto& s : sql)
      ASSERT_EQ(mysql_real_query(m.get(), s.data(), s.size()), 0) << s << ": " << mysql_error(m.get());
  }
  const auto before = objects(source.name());
  ASSERT_EQ(before.size(), cased ? 11u : 9u);
  ASSERT_NE(before.at("PROCEDURE Pq").find("\"Pq\""), std::string::npos) << before.at("PROCEDURE Pq");
  ASSERT_NE(before.at("FUNCTION f_pl").find("utf8mb4_polish_ci"), std::string::npos);
  copy(source.name(), into.name());
  EXPECT_EQ(objects(into.name()), before);
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                      into.name() + "'"),
            "utf8mb4_general_ci");
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT HEX(f_pl())", into.name()), "C485C487") << "ąć";
  if (cased) EXPECT_EQ(bt::mysql_scalar(my_, "SELECT upper_one FROM `V`", into.name()), "2");
}

// An object the load itself made, which the reader did not take out of the script, fails the load
// naming it: its definer would be the load's login.
TEST_F(MariadbCodeObjects, AnObjectTheReaderMissedFailsTheLoadNamingIt) {
  bt::ScratchMysqlDatabase into(my_);
  const std::string script =
      "CREATE TABLE t (x INT);\nCREATE VIEW seen AS SELECT x FROM t;\nEXECUTE IMMEDIATE 'CREATE VIEW missed AS "
      "SELECT 1 AS one';\n";
  const std::string error = load(into.name(), write_text(dir_, script), false);
  EXPECT_NE(error.find("not made by the script: VIEW missed"), std::string::npos) << error;
}

TEST(MysqlCodeObjectNames, NamesAreReadAsTheServerKeepsThem) {
  EXPECT_EQ(mysql_code_object_of("CREATE VIEW v AS SELECT 1").second, "v");
  EXPECT_EQ(mysql_code_object_of("CREATE VIEW `V` AS SELECT 1").second, "V");
  EXPECT_EQ(mysql_code_object_of("CREATE DEFINER=\"root\"@\"localhost\" PROCEDURE \"Pq\"()\nSELECT 1").second, "Pq");
  EXPECT_EQ(mysql_code_object_of("CREATE FUNCTION \"a\"\"b\"(x INT) RETURNS INT RETURN x").second, "a\"b");
  EXPECT_EQ(mysql_code_object_of("CREATE TRIGGER \"Tr\" BEFORE INSERT ON \"t\" FOR EACH ROW SET @a = 1").second, "Tr");
}

// The reader gives each object as an entry of the load's plan, with the views a view reads and the
// settings before it, so the applier makes a view after the later views it reads.
TEST(MysqlCodeObjectPlan, TheReaderGivesPlanEntriesWithWhatAViewReads) {
  ScratchDir dir;
  const auto script = write_text(dir,
                                     "CREATE TABLE t (id INT);\n"
                                     "CREATE VIEW `a` AS SELECT id FROM `B_later`;\n"
                                     "SET NAMES latin1;\n"
                                     "CREATE VIEW b_later AS SELECT id FROM t;\n"
                                     "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @x = 1;\n"
                                     "CREATE VIEW c AS SELECT a.id FROM a JOIN b_later USING (id);\n"
                                     "CREATE FUNCTION f() RETURNS INT RETURN 1;\n");
  const auto found = find_mysql_code_objects(script, read_mysql_script(script));
  struct Want {
    LoadEntryKind kind;
    const char* object_kind;
    const char* object;
    std::vector<std::string> reads;
    std::size_t session;
  } const want[] = {
      {LoadEntryKind::view, "VIEW", "a", {"b_later"}, 0},
      {LoadEntryKind::view, "VIEW", "b_later", {}, 1},
      {LoadEntryKind::trigger, "TRIGGER", "tr", {}, 1},
      {LoadEntryKind::view, "VIEW", "c", {"a", "b_later"}, 1},
      {LoadEntryKind::routine, "FUNCTION", "f", {}, 1},
  };
  ASSERT_EQ(found.plan.entries.size(), std::size(want));
  ASSERT_EQ(found.plan.settings.size(), 1u);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& e = found.plan.entries[i];
    SCOPED_TRACE(e.object);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.object_kind, want[i].object_kind);
    EXPECT_EQ(e.object, want[i].object);
    EXPECT_EQ(e.reads, want[i].reads);
    EXPECT_EQ(e.session, want[i].session);
  }
  std::vector<std::string> order;
  for (const auto i : load_order(found.plan, LoadStage::after_data))
    order.push_back(found.plan.entries[i].object);
  EXPECT_EQ(order, (std::vector<std::string>{"f", "b_later", "a", "c", "tr"}));
}

}  // namespace
}  // namespace brenmoor::db_engines
