// MariaDB views, routines, triggers and events through the real restore road: a file the panel did
// not make gets no definer beyond its database, and the panel's own backup brings every object back
// as it was (definers, names, character sets and collations), under a new name and in place.
#include <gtest/gtest.h>
#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "db_engines/base.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "metadata/master_key.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace de = brenmoor::db_engines;

namespace {

de::Credentials creds_of(const t::ServerParams& s, const std::string& user = {}, const std::string& password = {}) {
  de::Credentials c;
  c.host = s.host;
  c.port = s.port;
  c.username = user.empty() ? s.user : user;
  c.password = user.empty() ? s.password : password;
  return c;
}


class MariadbRestoreObjects : public t::RestoreRunPanel {
 protected:
  fs::path kvz_of(const std::string& sql, const std::string& name) {
    const fs::path plain = work_.path() / (name + ".sql");
    std::ofstream(plain, std::ios::binary) << sql;
    const fs::path out = work_.path() / (name + ".kvz");
    brenmoor::archive::create_archive(plain.string(), out.string(), brenmoor::metadata::_backup_encryption_key());
    return out;
  }
  restore::RestoreOptions to(const std::string& target_db, const std::optional<fs::path>& upload = {}) {
    restore::RestoreOptions o;
    o.server_id = 8;
    o.repository_id = 1;
    o.target_db = target_db;
    o.send_email_report = false;
    if (upload) {
      o.local_archive_path = upload->string();
      o.administrator = true;  // a file from outside is the administrator's
    }
    return o;
  }
  std::map<std::string, std::string> objects(const t::ServerParams& my, const std::string& db) {
    return t::mysql_code_objects_shown(creds_of(my), db);
  }
};

// An upload the administrator restores over an existing database: a root or missing definer makes
// a view or routine run as its caller (the run's log lists it), a trigger or event is refused naming
// its line with the old database whole. After it, an account granted only the restored database
// cannot read or delete another database's rows, make an account or read mysql.user.
TEST_F(MariadbRestoreObjects, AForeignFilesDefinersReachNothingBeyondItsDatabase) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase other(my);
  other.exec("CREATE TABLE t (x INT)");
  other.exec("INSERT INTO t VALUES (1), (2), (3)");
  const std::string tag = other.name().substr(other.name().size() - 6);
  const std::string evil = "brenmoor_t_evil_" + tag, tenant = "brenmoor_t_tenant_" + tag;
  const std::string o = "`" + other.name() + "`";
  const std::string own = "CREATE TABLE own (x INT);\nINSERT INTO own VALUES (5);\n";
  struct Case {
    std::string label, script;
    const char* refused;  // the line named; nullptr: restored
    std::vector<std::string> tries;
  };
  const Case cases[] = {
      {"root view", own + "CREATE DEFINER=`root`@`localhost` VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr,
       {"SELECT * FROM v"}},
      {"view with no definer", own + "CREATE VIEW v AS SELECT x FROM " + o + ".t;\n", nullptr, {"SELECT * FROM v"}},
      {"root procedure",
       own + "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p() BEGIN DELETE FROM " + o +
           ".t; CREATE USER '" + evil + "'@'%' IDENTIFIED BY 'x'; GRANT ALL ON *.* TO '" + evil +
           "'@'%' WITH GRANT OPTION; END;;\nDELIMITER ;\n",
       nullptr, {"CALL p()"}},
      {"procedure with no definer reading mysql.user",
       own + "CREATE PROCEDURE p() SQL SECURITY DEFINER SELECT User FROM mysql.user;\n", nullptr, {"CALL p()"}},
      {"root trigger",
       own + "CREATE DEFINER=`root`@`localhost` TRIGGER tr AFTER INSERT ON own FOR EACH ROW DELETE FROM " + o +
           ".t;\n",
       "line 3", {}},
      {"trigger with no definer", own + "CREATE TRIGGER tr AFTER INSERT ON own FOR EACH ROW DELETE FROM " + o + ".t;\n",
       "line 3", {}},
      {"root event", own + "\nCREATE DEFINER=`root`@`localhost` EVENT ev ON SCHEDULE EVERY 1 MINUTE DO DELETE FROM " +
                         o + ".t;\n",
       "line 4", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::ScratchMysqlDatabase target(my);
    target.exec("CREATE TABLE kept (x INT)");
    target.exec("INSERT INTO kept VALUES (9)");
    const auto row = restore::run_restore("shop", "upload.kvz", "admin", to(target.name(), kvz_of(c.script, "upload"))).row;
    if (c.refused) {
      EXPECT_FALSE(row.has_value());
      EXPECT_NE(message().find(std::string("refused (") + c.refused + ")"), std::string::npos) << message();
      EXPECT_NE(message().find("was left unchanged"), std::string::npos) << message();
      EXPECT_EQ(target.scalar("SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                              "DATABASE()"),
                "kept");
      EXPECT_EQ(target.scalar("SELECT x FROM kept"), "9");
    } else {
      ASSERT_TRUE(row.has_value()) << message();
      EXPECT_NE(monitor_log().find("SQL SECURITY INVOKER"), std::string::npos) << monitor_log();
      t::mysql_exec(my, "CREATE USER '" + tenant + "'@'%' IDENTIFIED BY 'pw-t1'");
      t::mysql_exec(my, "GRANT ALL ON `" + target.name() + "`.* TO '" + tenant + "'@'%'");
      for (const auto& sql : c.tries)
        EXPECT_THROW(t::mysql_rows_as(creds_of(my, tenant, "pw-t1"), target.name(), sql), std::runtime_error) << sql;
      EXPECT_EQ(t::mysql_rows_as(creds_of(my, tenant, "pw-t1"), target.name(), "SELECT x FROM own"), std::vector<std::string>{"5"});
      t::mysql_exec(my, "DROP USER '" + tenant + "'@'%'");
    }
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2,3");
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + evil + "'"), "0");
  }
}

// A database an administrator built with root-definer objects that reach another database, ANSI_QUOTES
// routines, views `v` and `V` (where the server tells them apart), objects made under latin1 and
// cp1250 and the database collation utf8mb4_polish_ci, and a view reading a view made after it:
// backed up by the panel and restored under a new name and into itself, every SHOW CREATE is the
// source's, character sets and collations included.
TEST_F(MariadbRestoreObjects, APanelBackupBringsEveryObjectBackExactly) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my), other(my);
  other.exec("CREATE TABLE t (x INT)");
  const std::string db = "`" + src.name() + "`", o = "`" + other.name() + "`";
  const bool cased = t::mysql_scalar(my, "SELECT @@lower_case_table_names") == "0";
  std::vector<std::string> sql = {
      "ALTER DATABASE " + db + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
      "CREATE TABLE t (id INT, s VARCHAR(20))",
      "INSERT INTO t VALUES (1, 'a')",
      "CREATE DEFINER=`root`@`localhost` VIEW v_other AS SELECT x FROM " + o + ".t",
      "CREATE DEFINER=`root`@`localhost` PROCEDURE p_other() DELETE FROM " + o + ".t",
      "CREATE DEFINER=`root`@`localhost` EVENT ev_other ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM " + o + ".t",
      "SET NAMES latin1",
      "CREATE PROCEDURE p_latin() SELECT 'caf\xe9' AS s",
      "CREATE VIEW v_latin AS SELECT 'caf\xe9' AS s",
      "ALTER DATABASE " + db + " COLLATE utf8mb4_polish_ci",
      "SET NAMES cp1250 COLLATE cp1250_polish_ci",
      "CREATE FUNCTION f_pl() RETURNS VARCHAR(20) RETURN '\xb9\xe6'",
      "CREATE DEFINER=`root`@`localhost` TRIGGER tr_pl BEFORE INSERT ON t FOR EACH ROW SET NEW.s = CONCAT(NEW.s, '\xb9')",
      "SET SESSION sql_mode = 'ANSI_QUOTES'",
      "CREATE PROCEDURE \"Pq\"() SELECT \"id\" FROM \"t\"",
      "SET SESSION sql_mode = DEFAULT",
      "ALTER DATABASE " + db + " COLLATE utf8mb4_general_ci",
      "SET NAMES utf8mb4",
      "CREATE VIEW b_later AS SELECT id FROM t",
      "CREATE VIEW a_first AS SELECT id FROM b_later"};
  if (cased) {
    sql.push_back("CREATE VIEW v AS SELECT 1 AS lower_one");
    sql.push_back("CREATE VIEW V AS SELECT 2 AS upper_one");
  }
  {
    de::MysqlConnectOptions opts;
    opts.database = src.name();
    auto m = de::open_mysql(creds_of(my), opts);
    for (const auto& s : sql)
      ASSERT_EQ(mysql_real_query(m.get(), s.data(), s.size()), 0) << s << ": " << mysql_error(m.get());
  }
  const auto before = objects(my, src.name());
  ASSERT_EQ(before.size(), cased ? 12u : 10u);
  const std::string file = backup_file(src.name(), 8, 1);
  ASSERT_FALSE(file.empty());
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "into itself" : "under a new name");
    const std::string name = in_place ? src.name() : t::unique_name("rn");
    std::optional<t::MyDropper> drop;
    if (!in_place) drop.emplace(my, name);
    ASSERT_TRUE(restore::run_restore(src.name(), file, "ola", to(name)).row.has_value()) << message() << monitor_log();
    EXPECT_EQ(objects(my, name), before);
    EXPECT_EQ(t::mysql_scalar(my, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                                  "SCHEMA_NAME = '" + name + "'"),
              "utf8mb4_general_ci");
    EXPECT_EQ(monitor_log().find("SQL SECURITY INVOKER"), std::string::npos) << monitor_log();
  }
}

}  // namespace
