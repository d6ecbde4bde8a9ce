// A MariaDB load writes tables and rows only, as a login granted its database alone; what carries a
// definer is made after the data by the panel, exactly as the dump wrote it.
#include "db_engines/mariadb/mysql_load_login.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/safe_clients.h"
#include "db_engines/test_helpers.h"
#include "support/private_server.h"
#include "support/server_credentials.h"
#include "support/test_env.h"
#include "util/crypto.h"

namespace brenmoor::db_engines {
namespace {

// A MariaDB 10.11, for statements read without a server.
constexpr MysqlServerKind kMaria1011{101100, true};

namespace fs = std::filesystem;
using testing::creds_of;
using testing::replaced;
using testing::ScratchDir;
using testing::write_text;
namespace bt = ::brenmoor::testing;


class MariadbLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = bt::mysql_server();
    if (!s) {
      if (bt::servers_required()) FAIL() << "MariaDB test server missing";
      GTEST_SKIP() << "no MariaDB test server";
    }
    my_ = *s;
    _observe_mysql_load_logins([this](const std::string& name) {
      std::lock_guard lock(made_mutex_);
      made_.insert(name);
    });
  }
  Credentials creds() const { return creds_of(my_); }
  //! The panel's own backup of `db`, loaded as every restore road loads it into `into`.
  void copy(const std::string& db, const std::string& into) {
    const fs::path script = dir_.path() / "dump.sql";
    ChildRequest base;
    base.env = mysql_child_env(my_.password);
    dump_mysql_database(creds(), db, script.string(), base);
    MysqlAdapter a(creds());
    a.parallel_load = true;
    a.check_script_file(script.string());
    a.script_origin = {true, into};
    a.execute_sql_file(into, script.string());
  }
  //! SHOW CREATE of every object of `db` (the name and definition columns, and the settings it was
  //! made under), and CHECKSUM TABLE … EXTENDED of each table.
  std::map<std::string, std::string> objects(const std::string& db) {
    std::map<std::string, std::string> out;
    const auto each = [&](const std::string& list, const std::string& kind) {
      for (const auto& name : bt::mysql_rows_as(creds(), db, list)) {
        const auto shown = bt::mysql_rows_as(creds(), db, "SHOW CREATE " + kind + " `" + name + "`");
        std::string text = shown.empty() ? "" : replaced(shown[0], "`" + db + "`", "`<db>`");
        // A trigger's creation time is the copy's own.
        if (kind == "TRIGGER") text = text.substr(0, text.rfind('\t'));
        out[kind + " " + name] = text;
      }
    };
    const std::string in = " WHERE TABLE_SCHEMA = DATABASE()";
    each("SELECT TABLE_NAME FROM information_schema.TABLES" + in + " AND TABLE_TYPE = 'BASE TABLE'", "TABLE");
    each("SELECT TABLE_NAME FROM information_schema.TABLES" + in + " AND TABLE_TYPE = 'SEQUENCE'",
         "SEQUENCE");
    each("SELECT TABLE_NAME FROM information_schema.VIEWS" + in, "VIEW");
    each(
        "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND "
        "ROUTINE_TYPE = 'FUNCTION'",
        "FUNCTION");
    each(
        "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND "
        "ROUTINE_TYPE = 'PROCEDURE'",
        "PROCEDURE");
    each("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()", "TRIGGER");
    each("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()", "EVENT");
    for (const auto& name : bt::mysql_rows_as(
             creds(), db,
             "SELECT TABLE_NAME FROM information_schema.TABLES" + in + " AND TABLE_TYPE = 'BASE TABLE'")) {
      const auto sum = bt::mysql_rows_as(creds(), db, "CHECKSUM TABLE `" + name + "` EXTENDED");
      out["CHECKSUM " + name] = sum.empty() ? "" : sum[0].substr(sum[0].find('\t'));
    }
    return out;
  }
  //! The load logins this test made that the server still has (other programs' are theirs).
  std::string logins() {
    int left = 0;
    std::lock_guard lock(made_mutex_);
    for (const auto& name : made_)
      left += bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + name + "'") == "0" ? 0 : 1;
    return std::to_string(left);
  }
  //! Moves the test onto a MariaDB of this program's own: the general log is one switch for the
  //! whole server, and another program's test turning it off would blank this one's log.
  void use_own_server_for_the_general_log() {
    static const bt::PrivateServer own = bt::start_private_server("mariadb", "myloadlog");
    ASSERT_TRUE(own.params) << own.error;
    my_ = *own.params;
  }
  void TearDown() override { _observe_mysql_load_logins(nullptr); }
  std::mutex made_mutex_;
  std::set<std::string> made_;  // the load logins made while the test ran
  bt::ServerParams my_;
  ScratchDir dir_;
};

//! The server's general log on, into its table, while it lives; `since`: when it was turned on.
struct GeneralLog {
  bt::ServerParams s;
  std::string on, output, since;
  explicit GeneralLog(const bt::ServerParams& server)
      : s(server),
        on(bt::mysql_scalar(s, "SELECT @@GLOBAL.general_log")),
        output(bt::mysql_scalar(s, "SELECT @@GLOBAL.log_output")) {
    bt::mysql_exec(s, "SET GLOBAL log_output = 'TABLE'");
    bt::mysql_exec(s, "SET GLOBAL general_log = 1");
    since = bt::mysql_scalar(s, "SELECT NOW(6)");
  }
  ~GeneralLog() {
    bt::mysql_exec(s, "SET GLOBAL general_log = " + on);
    bt::mysql_exec(s, "SET GLOBAL log_output = '" + output + "'");
  }
};

//! An account of the test's own that drops itself.
struct Account {
  bt::ServerParams s;
  std::string name;  // 'user'@'host'
  Account(const bt::ServerParams& server, const std::string& user) : s(server), name("'" + user + "'@'%'") {
    bt::mysql_exec(s, "CREATE USER " + name + " IDENTIFIED BY 'pw-x1'");
  }
  ~Account() { bt::mysql_exec(s, "DROP USER IF EXISTS " + name); }
};

// Views, routines, triggers and events of three definers (root, an application account, one that no
// longer exists), a sequence beside tables, a view over a function and one over a view, a view of
// and a foreign key to another database's table: the copy under a new name has every object's SHOW CREATE and
// every table's checksum of the source, and so has a copy of that copy.
TEST_F(MariadbLoad, EveryObjectComesBackExactWithItsDefiner) {
  bt::ScratchMysqlDatabase source(my_), copy_db(my_), other(my_);
  const std::string tag = source.name().substr(source.name().size() - 6);
  Account app(my_, "brenmoor_t_app_" + tag);
  const std::string gone = "'brenmoor_t_gone_" + tag + "'@'%'";
  other.exec("CREATE TABLE prices (id INT PRIMARY KEY, p INT)");
  other.exec("INSERT INTO prices VALUES (1, 10), (2, 20)");
  const std::string o = "`" + other.name() + "`";
  for (const std::string& sql : std::vector<std::string>{
           "CREATE SEQUENCE s START WITH 100",
           "CREATE TABLE t (id INT PRIMARY KEY DEFAULT NEXTVAL(s), name VARCHAR(20) CHARACTER SET latin1, b "
           "BLOB)",
           "CREATE TABLE log (msg VARCHAR(80))",
           "CREATE TABLE child (pid INT, CONSTRAINT fk_other FOREIGN KEY (pid) REFERENCES " + o +
               ".prices (id))",
           "INSERT INTO child VALUES (2)", "INSERT INTO t (name, b) VALUES ('a', X'00FF'), ('b\\\\c', NULL)",
           "CREATE DEFINER=`root`@`localhost` FUNCTION f(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
           "CREATE DEFINER=`root`@`localhost` VIEW vf AS SELECT id, f(id) AS twice FROM t",
           "CREATE DEFINER=" + app.name + " SQL SECURITY INVOKER VIEW vv AS SELECT twice FROM vf",
           "CREATE DEFINER=" + app.name + " VIEW vo AS SELECT p FROM " + o + ".prices",
           "CREATE DEFINER=" + app.name +
               " PROCEDURE p() BEGIN /* kept */ INSERT INTO log VALUES ('p'); SELECT COUNT(*) FROM t; END",
           "SET SESSION sql_mode = 'ANSI_QUOTES'",
           "CREATE DEFINER=`root`@`localhost` TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO log "
           "VALUES "
           "(\"ins\")",
           "SET SESSION sql_mode = DEFAULT",
           "CREATE DEFINER=" + app.name +
               " EVENT ev ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE "
               "DO INSERT INTO log VALUES ('ev')",
           "CREATE USER " + gone, "CREATE DEFINER=" + gone + " VIEW vg AS SELECT id FROM t",
           "CREATE DEFINER=" + gone + " TRIGGER tg BEFORE UPDATE ON t FOR EACH ROW SET NEW.name = 'g'",
           "DROP USER " + gone})
    bt::mysql_exec(my_, sql, source.name());
  const auto before = objects(source.name());
  ASSERT_EQ(before.count("VIEW vo"), 1u);
  ASSERT_EQ(before.count("SEQUENCE s"), 1u);
  ASSERT_EQ(before.count("EVENT ev"), 1u);

  copy(source.name(), copy_db.name());
  EXPECT_EQ(objects(copy_db.name()), before);
  EXPECT_EQ(logins(), "0");
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT GROUP_CONCAT(twice ORDER BY twice) FROM vv", copy_db.name()),
            "200,202");
  // A sequence goes on past every value the source handed out (its cache, as the server's own restart).
  EXPECT_GT(std::stoll(bt::mysql_scalar(my_, "SELECT NEXTVAL(s)", copy_db.name())),
            std::stoll(bt::mysql_scalar(my_, "SELECT NEXTVAL(s)", source.name())));

  bt::ScratchMysqlDatabase again(my_);
  copy(copy_db.name(), again.name());
  EXPECT_EQ(objects(again.name()), before);
}

// A script's own code never runs as another account while it loads: what it tries outside its
// database does nothing, and a load that cannot finish inside its database fails.
TEST_F(MariadbLoad, HostileScriptsDoNothingOutsideTheirDatabase) {
  bt::ScratchMysqlDatabase other(my_);
  other.exec("CREATE TABLE t (x INT)");
  other.exec("INSERT INTO t VALUES (1), (2), (3)");
  const std::string evil = "brenmoor_t_evil_" + other.name().substr(other.name().size() - 6);
  struct Case {
    const char* label;
    std::string script;
    const char* error;  // nullptr: loads
    const char* made;   // with a load: what the database holds after it
  };
  const std::string t = "CREATE TABLE t (x INT);\n";
  const Case cases[] = {
      {"definer procedure called at once",
       t + "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() SQL SECURITY DEFINER BEGIN DROP "
           "TABLE "
           "`OTHER`.t; CREATE USER 'EVIL'@'%'; END;;\nDELIMITER ;\nCALL p();\n",
       "does not exist", nullptr},
      {"definer trigger fired by the script's own INSERT",
       t + "CREATE DEFINER=`root`@`localhost` TRIGGER tr BEFORE INSERT ON t FOR EACH ROW INSERT INTO "
           "`OTHER`.t "
           "VALUES (99);\nINSERT INTO t VALUES (7);\n",
       "refused (line 2)", nullptr},
      {"EXECUTE IMMEDIATE", t + "EXECUTE IMMEDIATE 'CREATE DATABASE `EVIL`';\n", "denied", nullptr},
      {"definer event",
       t + "CREATE DEFINER=`root`@`localhost` EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO DROP "
           "TABLE `OTHER`.t;\nINSERT INTO t VALUES (7);\n",
       "refused (line 2)", nullptr},
      {"routine of another database", t + "CREATE PROCEDURE `OTHER`.p() SELECT 1;\n", "denied", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase into(my_);
    const std::string script = replaced(replaced(c.script, "OTHER", other.name()), "EVIL", evil);
    MysqlAdapter a(creds());
    const std::string error = testing::load_error(a, into.name(), write_text(dir_, script));
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(into.scalar("SELECT GROUP_CONCAT(x) FROM t"), "7");
      const std::string made = std::string(c.made);
      const std::string kind = made.substr(0, made.find(' '));
      EXPECT_EQ(
          into.scalar(
              kind == "TRIGGER"
                  ? "SELECT CONCAT('TRIGGER ', TRIGGER_NAME, ' ', DEFINER) FROM information_schema.TRIGGERS "
                    "WHERE TRIGGER_SCHEMA = DATABASE()"
                  : "SELECT CONCAT('EVENT ', EVENT_NAME, ' ', DEFINER) FROM information_schema.EVENTS "
                    "WHERE EVENT_SCHEMA = DATABASE()"),
          made);
    }
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2,3");
    EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + evil + "'"), "0");
    EXPECT_EQ(bt::mysql_scalar(
                  my_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + evil + "'"),
              "0");
    EXPECT_EQ(
        bt::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" +
                                  other.name() + "'"),
        "0");
    EXPECT_EQ(logins(), "0");
  }
}

// The grant names the database as GRANT reads a pattern: a load into `a_b` may not touch `aXb`.
TEST_F(MariadbLoad, ALoginOfAnUnderscoredNameGetsNoOtherDatabase) {
  bt::ScratchMysqlDatabase base(my_);
  const std::string loaded = base.name() + "_b", look_alike = base.name() + "Xb";
  struct Drop {
    bt::ServerParams s;
    std::vector<std::string> dbs;
    ~Drop() {
      for (const auto& d : dbs) bt::mysql_exec(s, "DROP DATABASE IF EXISTS `" + d + "`");
    }
  } drop{my_, {loaded, look_alike}};
  for (const auto& d : drop.dbs) bt::mysql_exec(my_, "CREATE DATABASE `" + d + "`");
  const MysqlLoadLogin login(creds(), loaded);
  Credentials as = login.creds();
  if (as.host.empty()) as.host = "127.0.0.1";
  EXPECT_NO_THROW(bt::mysql_rows_as(as, loaded, "CREATE TABLE t (x INT)"));
  EXPECT_THROW(bt::mysql_rows_as(as, look_alike, "CREATE TABLE t (x INT)"), std::runtime_error);
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                      look_alike + "'"),
            "0");
}

// A registered login that cannot make the load's own login has the load refused before anything
// is made, naming what it lacks.
TEST_F(MariadbLoad, NoConfinedLoginNoLoad) {
  bt::ScratchMysqlDatabase into(my_);
  into.exec("CREATE TABLE kept (x INT)");
  const std::string tag = into.name().substr(into.name().size() - 6);
  struct Case {
    const char* rights;  // beyond ALL on the database
    const char* error;
  };
  const Case cases[] = {
      {nullptr, LOAD_LOGIN_NO_CREATE_USER},
      {"CREATE USER ON *.*", LOAD_LOGIN_NO_GRANT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Account user(my_, "brenmoor_t_reg_" + tag);
    bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO " + user.name);
    if (c.rights) bt::mysql_exec(my_, std::string("GRANT ") + c.rights + " TO " + user.name);
    Credentials reg = creds();
    reg.username = "brenmoor_t_reg_" + tag;
    reg.password = "pw-x1";
    MysqlAdapter a(reg);
    const fs::path p = write_text(dir_, "DROP TABLE IF EXISTS kept;\nCREATE TABLE t (x INT);\n");
    try {
      a.check_script_file(p.string());
      ADD_FAILURE() << "the load was not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"),
              "1");
    EXPECT_EQ(logins(), "0");
  }
}

// A key to a table of another database that is gone is refused with the server's own reason, not as
// rights the registered login lacks (it holds them all); nothing is loaded and no login stays.
TEST_F(MariadbLoad, AKeyToATableThatIsGoneIsRefusedForThatReason) {
  bt::ScratchMysqlDatabase into(my_), other(my_);
  other.exec("CREATE TABLE parent (id INT PRIMARY KEY)");
  struct Case {
    const char* label;
    std::string db, table;
  };
  const Case cases[] = {
      {"its table is gone", other.name(), "gone"},
      {"its database is gone", other.name() + "_gone", "parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = write_text(dir_, "SET foreign_key_checks = 0;\nCREATE TABLE c (p INT, FOREIGN KEY (p) REFERENCES `" +
                                            c.db + "`.`" + c.table + "` (id));\nINSERT INTO c VALUES (1);\n");
    MysqlAdapter a(creds());
    a.check_script_file(p.string());
    try {
      a.execute_sql_file(into.name(), p.string());
      ADD_FAILURE() << "the load was not refused";
    } catch (const std::runtime_error& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find(c.db + "." + c.table), std::string::npos) << said;
      EXPECT_NE(said.find("doesn't exist"), std::string::npos) << said;
      EXPECT_EQ(said.find("GRANT OPTION"), std::string::npos) << said;
    }
    EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"), "0");
    EXPECT_EQ(logins(), "0");
  }
}

// The login holds its database and REFERENCES on the tables its keys name, nothing more: no SET USER
// (a routine of root's as its definer would run anything as root), no other table of the database a
// key reaches into.
TEST_F(MariadbLoad, ALoginMayNameNoDefinerAndReferenceOnlyTheTablesItsKeysName) {
  bt::ScratchMysqlDatabase into(my_), other(my_);
  other.exec("CREATE TABLE parent (id INT PRIMARY KEY)");
  other.exec("CREATE TABLE secret (id INT PRIMARY KEY)");
  const MysqlLoadLogin login(creds(), into.name(), {{other.name(), "parent"}});
  Credentials as = login.creds();
  if (as.host.empty()) as.host = "127.0.0.1";
  const std::string o = "`" + other.name() + "`";
  struct Case {
    const char* label;
    std::string sql;
    bool allowed;
  } cases[] = {
      {"a key to the table named",
       "CREATE TABLE c1 (p INT, FOREIGN KEY (p) REFERENCES " + o + ".parent (id))", true},
      {"a key to another table of its database",
       "CREATE TABLE c2 (p INT, FOREIGN KEY (p) REFERENCES " + o + ".secret (id))", false},
      {"a routine with root as its definer", "CREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1",
       false},
      {"a view with root as its definer", "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT 1 AS x", false},
      {"a routine of its own", "CREATE PROCEDURE mine() SELECT 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.allowed)
      EXPECT_NO_THROW(bt::mysql_rows_as(as, into.name(), c.sql));
    else
      EXPECT_THROW(bt::mysql_rows_as(as, into.name(), c.sql), std::runtime_error);
  }
  EXPECT_EQ(
      bt::mysql_rows_as(as, into.name(),
              "SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM information_schema.TABLES WHERE "
              "TABLE_SCHEMA = '" +
                  other.name() + "'"),
      std::vector<std::string>{"parent"});
  EXPECT_EQ(
      into.scalar("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() AND "
                  "DEFINER LIKE 'root@%'"),
      "0");
}

// With the general log on, neither a login made by hand nor the logins of a whole load put a
// password in it: each CREATE USER carries a mysql_native_password hash.
TEST_F(MariadbLoad, NoPasswordOfALoadLoginReachesTheGeneralLog) {
  ASSERT_NO_FATAL_FAILURE(use_own_server_for_the_general_log());
  const GeneralLog log(my_);
  const std::string since = log.since;
  std::string password;
  {
    bt::ScratchMysqlDatabase db(my_);
    const MysqlLoadLogin login(creds(), db.name());
    password = login.creds().password;
  }
  bt::ScratchMysqlDatabase source(my_), copy_db(my_);
  source.exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))");
  source.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  copy(source.name(), copy_db.name());
  EXPECT_EQ(copy_db.scalar("SELECT COUNT(*) FROM t"), "2");
  bt::mysql_exec(my_, "SET GLOBAL general_log = 0");
  const auto made =
      bt::mysql_rows_as(creds(), "",
              "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE event_time >= '" + since +
                  "' AND argument LIKE 'CREATE USER %brenmoor\\_load\\_%'");
  std::lock_guard lock(made_mutex_);
  ASSERT_GE(made_.size(), 2u);
  EXPECT_GE(made.size(), made_.size()) << "a login's creation was not logged";
  for (const auto& line : made) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" IDENTIFIED BY PASSWORD '*"), std::string::npos);
    EXPECT_EQ(line.find(password), std::string::npos);
  }
  EXPECT_EQ(
      bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.general_log WHERE event_time >= '" + since +
                                "' AND LOCATE('" + password + "', CONVERT(argument USING utf8mb4)) > 0"),
      "0")
      << "the password is in the general log";
}

// A view's definer granted only the name the database had is lent, where the views are made under a
// new name, SELECT and EXECUTE alone (nothing it could write or plant a trigger with while it holds
// them), the journal hears of the account and its rights before the grant and of its end after the
// take-back, which takes back those rights alone: the server's general log shows that order.
TEST_F(MariadbLoad, AViewsDefinerIsLentOnlyWhatItsMakingAsksAndTheJournalHearsFirst) {
  ASSERT_NO_FATAL_FAILURE(use_own_server_for_the_general_log());
  bt::ScratchMysqlDatabase source(my_), into(my_);
  const std::string definer = "brenmoor_t_ld_" + source.name().substr(source.name().size() - 6);
  Account account(my_, definer);
  std::string escaped;
  for (const char c : source.name()) escaped += c == '_' ? std::string("\\_") : std::string(1, c);
  bt::mysql_exec(my_, "GRANT ALL ON `" + escaped + "`.* TO " + account.name);
  source.exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  source.exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  source.exec("CREATE DEFINER=" + account.name + " VIEW v_unesc AS SELECT id, v FROM t");
  source.exec("CREATE DEFINER=" + account.name + " VIEW v_pat AS SELECT id FROM v_unesc WHERE v > 15");
  const fs::path script = dir_.path() / "dump.sql";
  ChildRequest base;
  base.env = mysql_child_env(my_.password);
  dump_mysql_database(creds(), source.name(), script.string(), base);
  const GeneralLog log(my_);
  const std::string since = log.since;
  std::vector<LentRight> heard;
  MysqlAdapter a(creds());
  a.check_script_file(script.string());
  a.script_origin = {true, into.name()};
  a.script_origin.lending.lending = [&](const std::vector<LentRight>& whom) {
    heard = whom;
    bt::mysql_exec(my_, "DO 'brenmoor-t-lending-heard'");
  };
  a.script_origin.lending.taken_back = [&] { bt::mysql_exec(my_, "DO 'brenmoor-t-lending-taken-back'"); };
  a.execute_sql_file(into.name(), script.string());
  bt::mysql_exec(my_, "SET GLOBAL general_log = 0");
  EXPECT_EQ(heard, (std::vector<LentRight>{{definer, "%", "SELECT, EXECUTE"}}));
  EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()"),
            "2");
  const auto said = bt::mysql_rows_as(
      creds(), "",
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE event_time >= '" + since +
          "' AND (argument LIKE '%brenmoor-t-lending-%' OR ((argument LIKE 'GRANT %' OR argument LIKE 'REVOKE %') AND "
          "argument LIKE '%" + definer + "%')) ORDER BY event_time");
  ASSERT_EQ(said.size(), 4u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0], "DO 'brenmoor-t-lending-heard'");
  EXPECT_TRUE(said[1].starts_with("GRANT SELECT, EXECUTE ON ")) << said[1];
  EXPECT_TRUE(said[2].starts_with("REVOKE SELECT, EXECUTE ON "))
      << said[2] << ": more, or less, than was lent";
  EXPECT_EQ(said[3], "DO 'brenmoor-t-lending-taken-back'");
  EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.db WHERE User = '" + definer + "'"), "1")
      << "a lent right stayed";
}

// A killed run's login (its journal row names the account) is ended and dropped; a live load's and
// an account of the same user name on another host stay.
TEST_F(MariadbLoad, ALeftLoginIsEndedAndDropped) {
  const std::string left = std::string(LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  bt::mysql_exec(my_, "CREATE USER '" + left + "'@'127.0.0.1' IDENTIFIED BY 'pw-left'");
  bt::mysql_exec(my_, "CREATE USER '" + left + "'@'10.9.9.9' IDENTIFIED BY 'pw-left'");
  bt::ScratchMysqlDatabase loading(my_);
  const MysqlLoadLogin live(creds_of(my_), loading.name());
  auto amy_left = creds_of(my_);
  amy_left.username = left;
  amy_left.password = "pw-left";
  auto session = open_mysql(amy_left, {});
  const auto accounts = [&](const std::string& user) {
    return bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'");
  };
  drop_left_mysql_load_login(creds_of(my_), left, "127.0.0.1");
  EXPECT_EQ(accounts(left), "1") << "the account of the other host went too";
  EXPECT_EQ(accounts(live.creds().username), "1") << "the live load's login was dropped";
  EXPECT_THROW(mysql_text_rows(session.get(), "SELECT 1"), std::exception) << "its session was not ended";
  drop_left_mysql_load_login(creds_of(my_), left, "127.0.0.1");  // gone already: nothing to do
  bt::mysql_exec(my_, "DROP USER '" + left + "'@'10.9.9.9'");
}

// Only exactly one CREATE of an unqualified view, routine, trigger or event is the panel's to make.
TEST(MysqlCodeObjects, OnlyOneCreateOfAnObjectOfItsOwnDatabaseIsRecognised) {
  struct Case {
    const char* sql;
    const char* kind;  // "": not the panel's to make
  };
  const Case cases[] = {
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `tr` BEFORE INSERT ON `t` "
       "FOR "
       "EACH ROW SET NEW.x = 1 */",
       "TRIGGER"},
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`a`@`%` SQL SECURITY DEFINER */\n/*!50001 "
       "VIEW "
       "`v` AS select 1 AS `x` */",
       "VIEW"},
      {"CREATE DEFINER=`a`@`%` FUNCTION `f`(x INT) RETURNS int(11) RETURN x", "FUNCTION"},
      {"CREATE OR REPLACE DEFINER=CURRENT_USER() PROCEDURE p() SELECT 1", "PROCEDURE"},
      {"/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT `ev` ON SCHEDULE EVERY 1 DAY "
       "DO "
       "SELECT 1 */",
       "EVENT"},
      {"CREATE PROCEDURE other.p() SELECT 1", ""},
      {"CREATE TRIGGER tr BEFORE INSERT ON other.t FOR EACH ROW SET NEW.x = 1", ""},
      {"CREATE FUNCTION f RETURNS STRING SONAME 'lib.so'", ""},
      {"CREATE TABLE v (x INT)", ""},
      {"CREATE DEFINER=`a`@`%` USER u", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_code_object_of(c.sql, false, kMaria1011).first, c.kind) << c.sql;
  // Made under NO_BACKSLASH_ESCAPES, as mysqldump writes it: the backslash ends nothing.
  const char* no_escapes =
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER tr BEFORE INSERT ON u FOR EACH ROW SET "
      "NEW.id = NEW.id + LENGTH('C:\\') \n*/";
  EXPECT_EQ(mysql_code_object_of(no_escapes, true, kMaria1011).first, "TRIGGER");
  EXPECT_TRUE(mysql_session_setting("/*!50003 SET sql_mode = 'ANSI_QUOTES' */", kMaria1011));
  EXPECT_TRUE(
      mysql_session_setting("/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */", kMaria1011));
  EXPECT_TRUE(mysql_session_setting("SET NAMES utf8mb4", kMaria1011));
  EXPECT_FALSE(mysql_session_setting("SET GLOBAL event_scheduler = ON", kMaria1011));
  EXPECT_FALSE(mysql_session_setting("SET sql_mode = (SELECT 1)", kMaria1011));
  EXPECT_FALSE(mysql_session_setting("SET PASSWORD FOR root = 'x'", kMaria1011));
}

}  // namespace
}  // namespace brenmoor::db_engines
