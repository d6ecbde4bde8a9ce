// What carries a definer in a MariaDB script runs with no more rights than its database gives, unless
// the file is a backup this panel proves it made; and every object comes back under its own name,
// character sets and collation, counted.
#include "db_engines/mariadb/mysql_code_objects.h"
#include "util/text.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <map>

#include "db_engines/child_process.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "db_engines/safe_clients.h"
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"
#include "support/private_server.h"
#include "support/test_env.h"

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
    std::vector<std::string> flip = {};  // what it may do first: turn the object back into its definer's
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
      {"root procedure its tenant turns back into its definer's",
       t + "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() " + grab + ";;\nDELIMITER ;\n", nullptr,
       {"CALL p()"}, {"ALTER PROCEDURE p SQL SECURITY DEFINER"}},
      {"procedure with no definer", t + "DELIMITER ;;\nCREATE PROCEDURE p() SQL SECURITY DEFINER " + grab + ";;\nDELIMITER ;\n",
       nullptr, {"CALL p()"}},
      {"root function reading mysql.user",
       t + "CREATE DEFINER=`root`@`localhost` FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "
           "mysql.user);\n",
       nullptr, {"SELECT f()"}},
      {"root function its tenant turns back into its definer's",
       t + "CREATE DEFINER=`root`@`localhost` FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "
           "mysql.user);\n",
       nullptr, {"SELECT f()"}, {"ALTER FUNCTION f SQL SECURITY DEFINER"}},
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
      // Not the registered login nor the script's account: the panel's own, which exists once the run is
      // over, is locked and holds nothing, and the change line names it.
      const std::string definers = into.scalar(
          "SELECT GROUP_CONCAT(DEFINER) FROM (SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
          "DATABASE() UNION SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()) d");
      EXPECT_EQ(definers, std::string(MYSQL_INVOKER_USER) + "@" + MYSQL_INVOKER_HOST);
      EXPECT_EQ(bt::mysql_scalar(my_, "SELECT CONCAT(JSON_VALUE(Priv, '$.access'), ':', JSON_VALUE(Priv, "
                                      "'$.account_locked')) FROM mysql.global_priv WHERE CONCAT(User, '@', Host) = '" +
                                          definers + "'"),
                "0:1")
          << "the definer has no account, holds a right, or may sign in";
      EXPECT_NE(said[0].find(MYSQL_INVOKER_SHOWN), std::string::npos) << said[0];
      Account tenant(my_, "brenmoor_t_ten_" + tag);
      bt::mysql_exec(my_, "GRANT ALL ON `" + into.name() + "`.* TO " + tenant.name);
      for (const auto& sql : c.flip) bt::mysql_rows_as(tenant.creds(), into.name(), sql);
      for (const auto& sql : c.reach) EXPECT_THROW(bt::mysql_rows_as(tenant.creds(), into.name(), sql), std::runtime_error) << sql;
      EXPECT_EQ(bt::mysql_rows_as(tenant.creds(), into.name(), "SELECT x FROM own"), std::vector<std::string>{"5"});
    }
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2,3");
    EXPECT_EQ(bt::mysql_scalar(my_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + evil + "'"), "0");
  }
}

//! `name` as a GRANT names that database alone: its `_` and `%` escaped.
std::string grant_name(const std::string& name) { return mysql_grant_pattern(name); }

// In a file the panel did not make, a definer that exists and whose rights stay inside the loaded
// database is kept; one granted another database's table is not.
TEST_F(MariadbCodeObjects, AForeignDefinerInsideItsDatabaseIsKept) {
  bt::ScratchMysqlDatabase into(my_), other(my_);
  other.exec("CREATE TABLE t (x INT)");
  const std::string tag = into.name().substr(into.name().size() - 6);
  Account inside(my_, "brenmoor_t_in_" + tag), beyond(my_, "brenmoor_t_out_" + tag);
  bt::mysql_exec(my_, "GRANT ALL ON `" + grant_name(into.name()) + "`.* TO " + inside.name);
  bt::mysql_exec(my_, "GRANT ALL ON `" + grant_name(into.name()) + "`.* TO " + beyond.name);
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

// A definer's grants as the server matches them: an escaped name is that database alone, an
// unescaped `_` or `%` a pattern that reaches others (here a sibling the account then reads), and a
// global right, a role or another database's table reach beyond it. Kept: its view stays DEFINER as
// the account; else it runs as its caller. On a server of this program's own: a grant of `%` reaches
// the names every other program's restores give their copies, which would then refuse to load.
TEST_F(MariadbCodeObjects, ADefinersGrantsAreMatchedAsTheServerMatchesThem) {
  static const bt::PrivateServer own = bt::start_private_server("mariadb", "mycodegrants");
  ASSERT_TRUE(own.params) << own.error;
  my_ = *own.params;
  bt::ScratchMysqlDatabase into(my_);
  const std::string tag = into.name().substr(into.name().size() - 6);
  std::string sibling_name = into.name();
  sibling_name[sibling_name.find('_')] = 'x';  // what `_` there matches too
  bt::ScratchMysqlDatabase sibling(my_, sibling_name), other(my_);
  sibling.exec("CREATE TABLE secret (x INT)");
  sibling.exec("INSERT INTO secret VALUES (7)");
  const std::string exact = "`" + grant_name(into.name()) + "`.*";
  const std::string role = "brenmoor_t_role_" + tag;
  bt::mysql_exec(my_, "DROP ROLE IF EXISTS " + role);
  bt::mysql_exec(my_, "CREATE ROLE " + role);
  bt::mysql_exec(my_, "GRANT SELECT ON `" + grant_name(other.name()) + "`.* TO " + role);
  struct Case {
    const char* label;
    std::vector<std::string> grants;  // `{a}`: the account
    bool kept;
    bool reaches = false;  // the account itself then reads the sibling's table
  };
  const Case cases[] = {
      {"its database, escaped", {"GRANT ALL ON " + exact + " TO {a}"}, true},
      {"a table of its database", {"GRANT SELECT ON `" + into.name() + "`.own TO {a}"}, true},
      {"its name unescaped: a pattern", {"GRANT ALL ON `" + into.name() + "`.* TO {a}"}, false, true},
      {"every database", {"GRANT ALL ON " + exact + " TO {a}", "GRANT SELECT ON `%`.* TO {a}"}, false, true},
      {"one global right", {"GRANT ALL ON " + exact + " TO {a}", "GRANT SELECT ON *.* TO {a}"}, false, true},
      {"a role", {"GRANT ALL ON " + exact + " TO {a}", "GRANT " + role + " TO {a}"}, false},
      {"another database's table", {"GRANT ALL ON " + exact + " TO {a}", "GRANT SELECT ON `" + other.name() + "`.t TO {a}"},
       false},
  };
  other.exec("CREATE TABLE t (x INT)");
  const auto filled = [&](std::string sql, const std::string& account) {
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"{a}", account}})
      for (auto at = sql.find(k); at != std::string::npos; at = sql.find(k)) sql.replace(at, k.size(), v);
    return sql;
  };
  const std::string read_sibling = "SELECT x FROM `" + sibling.name() + "`.secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Account a(my_, "brenmoor_t_g_" + tag);
    into.exec("CREATE TABLE own (x INT)");  // a table's grant needs the table
    for (const auto& g : c.grants) bt::mysql_exec(my_, filled(g, a.name));
    into.exec("DROP TABLE own");
    const std::string script = "CREATE TABLE own (x INT);\nINSERT INTO own VALUES (5);\nCREATE DEFINER=" + a.name +
                               " VIEW v AS SELECT x FROM own;\n";
    ASSERT_EQ(load(into.name(), write_text(dir_, script), false), "");
    EXPECT_EQ(into.scalar("SELECT CONCAT(SECURITY_TYPE, ' ', DEFINER LIKE 'brenmoor_t_g_%') FROM "
                          "information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'v'"),
              c.kept ? "DEFINER 1" : "INVOKER 0");
    // The server's own answer: kept only where the account reads nothing beyond the database.
    if (c.kept)
      EXPECT_THROW(bt::mysql_rows_as(a.creds(), into.name(), read_sibling), std::runtime_error);
    if (c.reaches) EXPECT_EQ(bt::mysql_rows_as(a.creds(), into.name(), read_sibling), std::vector<std::string>{"7"});
    into.exec("DROP VIEW v");
    into.exec("DROP TABLE own");
  }
  bt::mysql_exec(my_, "DROP ROLE " + role);
}

// What is lent for a view's making reaches the database it is lent on alone, whatever its name holds
// that a grant reads as a pattern (`\\` escapes the next character: `a\\b` unescaped is `ab`), and
// taking it back leaves the account as it was.
TEST_F(MariadbCodeObjects, RightsLentOnANameReachThatDatabaseAlone) {
  const std::string tag = bt::unique_name("l").substr(0, 10);
  struct Case {
    const char* label;
    std::string name, reached_unescaped;
  };
  const Case cases[] = {
      {"a backslash", "bl" + tag + "a\\b", "bl" + tag + "ab"},
      {"an underscore", "bl" + tag + "a_b", "bl" + tag + "aXb"},
      {"a percent sign", "bl" + tag + "a%b", "bl" + tag + "aZZb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bt::ScratchMysqlDatabase lent(my_, c.name), sibling(my_, c.reached_unescaped);
    lent.exec("CREATE TABLE t (x INT)");
    sibling.exec("CREATE TABLE t (x INT)");
    Account a(my_, "brenmoor_t_l" + tag);
    const auto grants = [&] { return bt::mysql_rows_as(creds(), "", "SHOW GRANTS FOR " + a.name); };
    const auto before = grants();
    auto m = open_mysql(creds());
    EXPECT_EQ(mysql_not_held_exactly(m.get(), a.user, "%", lent.name(), MYSQL_VIEW_MAKING_RIGHTS),
              MYSQL_VIEW_MAKING_RIGHTS);
    const std::vector<LentRight> to{{a.user, "%", MYSQL_VIEW_MAKING_RIGHTS}};
    mysql_lend_for_views(m.get(), lent.name(), to, true);
    EXPECT_EQ(mysql_not_held_exactly(m.get(), a.user, "%", lent.name(), MYSQL_VIEW_MAKING_RIGHTS), "");
    EXPECT_NO_THROW(bt::mysql_rows_as(a.creds(), lent.name(), "SELECT x FROM t"));
    EXPECT_THROW(bt::mysql_rows_as(a.creds(), sibling.name(), "SELECT x FROM t"), std::runtime_error);
    mysql_lend_for_views(m.get(), lent.name(), to, false);
    EXPECT_EQ(grants(), before);
  }
}

// Only a view that runs as its definer asks its definer's rights of a view that reads it: its definer
// is lent what it lacks; the definer of one that runs as its caller (the panel's account without
// rights makes those) is lent nothing, so such an account holds no right while another run loads.
TEST_F(MariadbCodeObjects, OnlyTheDefinersOfViewsThatRunAsThemAreLentRights) {
  const std::string tag = bt::unique_name("d").substr(0, 10);
  bt::ScratchMysqlDatabase db(my_, "bd" + tag);
  Account as_caller(my_, "brenmoor_t_c" + tag), as_definer(my_, "brenmoor_t_d" + tag),
      reader(my_, "brenmoor_t_r" + tag);
  db.exec("CREATE TABLE t (x INT)");
  db.exec("CREATE FUNCTION f() RETURNS INT DETERMINISTIC RETURN 1");
  db.exec("CREATE DEFINER = " + as_caller.name + " SQL SECURITY INVOKER VIEW vi AS SELECT f() AS b, x FROM t");
  db.exec("CREATE DEFINER = " + as_definer.name + " SQL SECURITY DEFINER VIEW vd AS SELECT x FROM t");
  const std::string on_db = " ON " + util::enclose_doubling(db.name(), '`') + ".* ";
  bt::mysql_exec(my_, "GRANT SELECT" + on_db + "TO " + as_definer.name);  // as a database's own would hold it
  db.exec("CREATE DEFINER = " + reader.name + " SQL SECURITY INVOKER VIEW vr AS SELECT x FROM vd");
  bt::mysql_exec(my_, "REVOKE SELECT" + on_db + "FROM " + as_definer.name);
  auto m = open_mysql(creds());
  const auto lend = mysql_view_definers_to_lend(m.get(), db.name(), db.name());
  ASSERT_EQ(lend.size(), 1u);
  EXPECT_EQ(lend[0].user, as_definer.user);
  EXPECT_EQ(lend[0].rights, MYSQL_VIEW_MAKING_RIGHTS);
  // What the server asks when the views are made again in that order: the invoker views need nothing
  // of their definers, the view over vd its definer's rights, lent.
  for (const char* v : {"vr", "vd", "vi"}) db.exec(std::string("DROP VIEW ") + v);
  db.exec("CREATE DEFINER = " + as_caller.name + " SQL SECURITY INVOKER VIEW vi AS SELECT f() AS b, x FROM t");
  db.exec("CREATE DEFINER = " + as_definer.name + " SQL SECURITY DEFINER VIEW vd AS SELECT x FROM t");
  EXPECT_THROW(db.exec("CREATE DEFINER = " + reader.name + " SQL SECURITY INVOKER VIEW vr AS SELECT x FROM vd"),
               std::runtime_error);
  mysql_lend_for_views(m.get(), db.name(), lend, true);
  EXPECT_NO_THROW(db.exec("CREATE DEFINER = " + reader.name + " SQL SECURITY INVOKER VIEW vr AS SELECT x FROM vd"));
  mysql_lend_for_views(m.get(), db.name(), lend, false);
}

// Version comments as the server reads them: each statement run through the real client by the
// registered login (which may name any definer) gives the definer the server applied, which the
// case states; the panel's load of the same foreign file judges that definer: the account granted
// only the database is kept as the server applied it, the registered login is not (a view or
// routine runs as its caller, a trigger or event is refused naming its line).
TEST_F(MariadbCodeObjects, VersionCommentsAreReadAsTheServerReadsThem) {
  const std::string tag = bt::mysql_scalar(my_, "SELECT LPAD(FLOOR(RAND() * 1000000), 6, '0')");
  Account inside(my_, "brenmoor_t_vc_" + tag);
  const std::string me = bt::mysql_scalar(my_, "SELECT CURRENT_USER()");
  const std::string root = "`" + me.substr(0, me.rfind('@')) + "`@`" + me.substr(me.rfind('@') + 1) + "`";
  const std::string in = inside.name;
  const std::string trig = " TRIGGER tr BEFORE INSERT ON own FOR EACH ROW SET NEW.x = NEW.x + 1";
  const std::string view = " VIEW v AS SELECT x FROM own";
  const std::string event = " EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM own";
  struct Case {
    const char* label;
    const char* kind;  // TRIGGER, VIEW, PROCEDURE, FUNCTION, EVENT
    std::string sql;
    bool as_account;  // the server applies the account (else the registered login)
  };
  const Case cases[] = {
      {"trigger, a definer for a later server", "TRIGGER", "CREATE /*!999999 DEFINER=" + in + " */" + trig, false},
      {"trigger, the login then an account for a later server", "TRIGGER",
       "CREATE DEFINER=" + root + " /*!999999 DEFINER=" + in + " */" + trig, false},
      {"trigger, a definer for this server (as mysqldump writes it)", "TRIGGER",
       "/*!50003 CREATE*/ /*!50017 DEFINER=" + in + "*/ /*!50003" + trig + " */", true},
      {"trigger, MariaDB's comment for a later server", "TRIGGER", "CREATE /*M!999999 DEFINER=" + in + " */" + trig,
       false},
      {"trigger, MySQL 5.7's five digits, which MariaDB skips", "TRIGGER",
       "CREATE /*!50717 DEFINER=" + in + " */" + trig, false},
      {"trigger, MariaDB's five digits", "TRIGGER", "CREATE /*M!50717 DEFINER=" + in + " */" + trig, true},
      {"view, the account, INVOKER for a later server", "VIEW",
       "CREATE DEFINER=" + in + " /*!999999 SQL SECURITY INVOKER */" + view, true},
      {"view, the login, INVOKER for a later server", "VIEW",
       "CREATE DEFINER=" + root + " /*!999999 SQL SECURITY INVOKER */ SQL SECURITY DEFINER" + view, false},
      {"view, the login, only INVOKER for a later server", "VIEW",
       "CREATE DEFINER=" + root + " /*!999999 SQL SECURITY INVOKER */" + view, false},
      {"view, definer and security for a later server", "VIEW",
       "CREATE /*!999999 DEFINER=" + in + " SQL SECURITY INVOKER */" + view, false},
      {"view, SQL SECURITY DEFINER and no definer", "VIEW", "CREATE SQL SECURITY DEFINER" + view, false},
      {"view, both for this server", "VIEW", "CREATE /*!50013 DEFINER=" + in + " SQL SECURITY DEFINER */" + view, true},
      {"procedure, a definer for a later server", "PROCEDURE",
       "CREATE /*!999999 DEFINER=" + in + " */ PROCEDURE p() SELECT x FROM own", false},
      {"function, a definer for this server", "FUNCTION",
       "CREATE /*!50020 DEFINER=" + in + " */ FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM own)",
       true},
      {"event, a definer for a later server", "EVENT", "CREATE /*!999999 DEFINER=" + in + " */" + event, false},
      {"event, a definer for this server", "EVENT", "CREATE /*!50117 DEFINER=" + in + " */" + event, true},
  };
  // The definer and security the server gave the case's object in `db`.
  const auto applied = [&](const bt::ScratchMysqlDatabase& db, const std::string& kind) {
    const std::string k = kind;
    if (k == "VIEW")
      return db.scalar("SELECT CONCAT(DEFINER, ' ', SECURITY_TYPE) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                       "DATABASE()");
    if (k == "TRIGGER")
      return db.scalar("SELECT CONCAT(DEFINER, ' DEFINER') FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                       "DATABASE()");
    if (k == "EVENT")
      return db.scalar("SELECT CONCAT(DEFINER, ' DEFINER') FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "
                       "DATABASE()");
    return db.scalar("SELECT CONCAT(DEFINER, ' ', SECURITY_TYPE) FROM information_schema.ROUTINES WHERE "
                     "ROUTINE_SCHEMA = DATABASE()");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string script = "CREATE TABLE own (x INT);\n" + c.sql + ";\n";
    bt::ScratchMysqlDatabase ref(my_), into(my_);
    // Granted this database alone: the last case's grant goes.
    bt::mysql_exec(my_, "REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + in);
    bt::mysql_exec(my_, "GRANT ALL ON `" + grant_name(into.name()) + "`.* TO " + in);
    const ClientCommand cmd = mysql_script_command(resolve_mysql_client(), creds(), ref.name());
    ChildRequest req;
    req.argv = cmd.argv;
    req.env = cmd.env;
    req.stdin_file = write_text(dir_, script, "client.sql");
    req.timeout = std::chrono::seconds(60);
    const auto ran = run_child(req);
    ASSERT_EQ(ran.exit_code, 0) << ran.stderr_text;
    const std::string by_server = applied(ref, c.kind);
    ASSERT_EQ(by_server.substr(0, by_server.find(' ')), c.as_account ? inside.user + "@%" : me) << by_server;
    std::vector<std::string> said;
    const std::string error = load(into.name(), write_text(dir_, script), false, &said);
    if (c.as_account) {
      ASSERT_EQ(error, "");
      EXPECT_EQ(applied(into, c.kind), by_server);
    } else if (std::string_view(c.kind) == "TRIGGER" || std::string_view(c.kind) == "EVENT") {
      EXPECT_NE(error.find("refused (line 2)"), std::string::npos) << error;
      EXPECT_EQ(into.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"), "0");
    } else {
      ASSERT_EQ(error, "");
      const std::string got = applied(into, c.kind);
      EXPECT_EQ(got, std::string(MYSQL_INVOKER_USER) + "@" + MYSQL_INVOKER_HOST + " INVOKER");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("(line 2)"), std::string::npos) << said[0];
    }
  }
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

// What VERSION() says is the version version comments are judged by; one not read is none.
TEST(MysqlServerKinds, TheVersionIsReadFromWhatTheServerSays) {
  struct Case {
    const char* said;
    unsigned long version;
    bool mariadb;
  };
  const Case cases[] = {{"10.11.19-MariaDB-0+deb12u1", 101119, true},
                        {"11.4.2-MariaDB", 110402, true},
                        {"8.0.36", 80036, false},
                        {"5.7.44-log", 50744, false},
                        {"10.11", 0, false},
                        {"", 0, false},
                        {"MariaDB", 0, true},
                        {"10.1000.1-MariaDB", 0, true}};
  for (const auto& c : cases) {
    const auto k = mysql_server_kind(c.said);
    EXPECT_EQ(k.version, c.version) << c.said;
    if (k.version != 0) EXPECT_EQ(k.mariadb, c.mariadb) << c.said;
  }
}

TEST(MysqlCodeObjectNames, NamesAreReadAsTheServerKeepsThem) {
  EXPECT_EQ(mysql_code_object_of("CREATE VIEW v AS SELECT 1", false, kMaria1011).second, "v");
  EXPECT_EQ(mysql_code_object_of("CREATE VIEW `V` AS SELECT 1", false, kMaria1011).second, "V");
  EXPECT_EQ(mysql_code_object_of("CREATE DEFINER=\"root\"@\"localhost\" PROCEDURE \"Pq\"()\nSELECT 1", false, kMaria1011).second, "Pq");
  EXPECT_EQ(mysql_code_object_of("CREATE FUNCTION \"a\"\"b\"(x INT) RETURNS INT RETURN x", false, kMaria1011).second, "a\"b");
  EXPECT_EQ(mysql_code_object_of("CREATE TRIGGER \"Tr\" BEFORE INSERT ON \"t\" FOR EACH ROW SET @a = 1", false, kMaria1011).second, "Tr");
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
// Where an object's text names its own database, the reader writes the name it is loaded under:
// as the script spelled it while the name stays, in backquotes where it changes; a view's or
// routine's own name loses its qualifier (the server writes their heads), a trigger's keeps it.
TEST(MysqlCodeObjectPlan, AnObjectsOwnQualifierNamesTheDatabaseLoadedAsWritten) {
  ScratchDir dir;
  const auto script = write_text(dir,
                                 "USE `shop`;\n"
                                 "CREATE TABLE t (id INT);\n"
                                 "CREATE TABLE shop.log (m INT);\n"
                                 "CREATE VIEW shop.v AS SELECT id FROM shop.t;\n"
                                 "CREATE PROCEDURE `shop`.p() INSERT INTO shop . log SELECT id FROM `shop`.t;\n"
                                 "CREATE TRIGGER shop.tr AFTER INSERT ON `shop`.t FOR EACH ROW INSERT INTO shop.log "
                                 "VALUES ('shop.log');\n");
  struct Case {
    const char* label;
    MysqlOwnName as;
    std::vector<std::string> want;
  } const cases[] = {
      {"the name stays",
       {"brenmoor_scratch_0a", true},
       {"CREATE VIEW v AS SELECT id FROM brenmoor_scratch_0a.t",
        "CREATE PROCEDURE p() INSERT INTO brenmoor_scratch_0a . log SELECT id FROM `brenmoor_scratch_0a`.t",
        "CREATE TRIGGER brenmoor_scratch_0a.tr AFTER INSERT ON `brenmoor_scratch_0a`.t FOR EACH ROW INSERT INTO "
        "brenmoor_scratch_0a.log VALUES ('shop.log')"}},
      {"the name changes",
       {"brenmoor_scratch_0a", false},
       {"CREATE VIEW v AS SELECT id FROM `brenmoor_scratch_0a`.t",
        "CREATE PROCEDURE p() INSERT INTO `brenmoor_scratch_0a` . log SELECT id FROM `brenmoor_scratch_0a`.t",
        "CREATE TRIGGER `brenmoor_scratch_0a`.tr AFTER INSERT ON `brenmoor_scratch_0a`.t FOR EACH ROW INSERT INTO "
        "`brenmoor_scratch_0a`.log VALUES ('shop.log')"}},
      {"a name that cannot stand bare",
       {"new-shop", true},
       {"CREATE VIEW v AS SELECT id FROM `new-shop`.t",
        "CREATE PROCEDURE p() INSERT INTO `new-shop` . log SELECT id FROM `new-shop`.t",
        "CREATE TRIGGER `new-shop`.tr AFTER INSERT ON `new-shop`.t FOR EACH ROW INSERT INTO `new-shop`.log VALUES "
        "('shop.log')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = find_mysql_code_objects(script, read_mysql_script(script), c.as);
    std::vector<std::string> got;
    for (const auto& e : found.plan.entries) got.push_back(e.statement);
    EXPECT_EQ(got, c.want);
  }
  // Without a name to give, the qualifiers go, as for the tables.
  std::vector<std::string> blanked;
  for (const auto& e : find_mysql_code_objects(script, read_mysql_script(script)).plan.entries)
    blanked.push_back(e.statement);
  EXPECT_EQ(blanked[0], "CREATE VIEW v AS SELECT id FROM t");
}

}  // namespace brenmoor::db_engines
