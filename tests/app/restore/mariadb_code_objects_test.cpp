// MariaDB views, routines, triggers and events through the real restore road: a file the panel did
// not make gets no definer beyond its database, the panel's own backup brings every object back as
// it was (definers, names, character sets and collations), under a new name and in place, and the
// objects of an account whose rights hang on the database's name come back on every road: as recorded
// and working in place, as recorded and named with the GRANT they lack under a new name.
#include <gtest/gtest.h>
#include <mysql.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "app/migration/migration_run.h"
#include "app/jobs/task_status.h"
#include "app/plans/test_restore.h"
#include "app/restore/swap_journal.h"
#include "app/reporting/run_changes.h"
#include "app/restore/lent_rights.h"
#include "app/restore/restore_run.h"
#include "app/restore/scratch_engine.h"
#include "archive/kvz_archive.h"
#include "db_engines/base.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "metadata/master_key.h"
#include "support/run_panel.h"
#include "storage/repo_s3.h"
#include "storage_servers.h"
#include "support/server_credentials.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace de = brenmoor::db_engines;
namespace migration = brenmoor::app::migration;
namespace plans = brenmoor::app::plans;

namespace {

de::Credentials creds_of(const t::ServerParams& s, const std::string& user = {}, const std::string& password = {}) {
  de::Credentials c;
  c.host = s.host;
  c.port = s.port;
  c.username = user.empty() ? s.user : user;
  c.password = user.empty() ? s.password : password;
  return c;
}


//! `name` as a GRANT names that database alone.
std::string grant_name(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '_' || c == '%' ? std::string("\\") + c : std::string(1, c);
  return "`" + out + "`";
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

// An account's objects whose rights hang on the database's name (granted it escaped, as written with
// its `_` wildcards, or by a pattern), on every road. In place (the panel's backup from a folder and
// from a bucket, a file it did not make) every SHOW CREATE is the source's, its own name where and as
// the source wrote it, the view reads and the trigger fires as the account, and nothing lent is left;
// a file it did not make keeps only an account confined to the database. Under a new name (a restore,
// a copy, a test restore) the run ends ⚠️ naming each object with the GRANT that would make it work
// there, every object made as recorded, and that GRANT makes them work.
TEST_F(MariadbRestoreObjects, ObjectsOfAnAccountGrantedTheDatabasesNameComeBackOnEveryRoad) {
  BRENMOOR_REQUIRE_MYSQL(my);
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  add_server(8, "maria", "mysql", my, my.password);
  auto cfg = s3.config();
  cfg.prefix = "df_" + t::unique_name("p");
  exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (3, 'b', "
       "'s3://" + cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
       brenmoor::storage::s3_config_text(cfg) + "')");
  struct Grant {
    const char* label;
    std::function<std::string(const std::string& db)> on;
    bool confined;  // reaches the database alone: kept from a file the panel did not make
  };
  const Grant grants[] = {
      {"the name escaped", [](const std::string& db) { return grant_name(db); }, true},
      {"the name with its wildcards", [](const std::string& db) { return "`" + db + "`"; }, false},
      {"a pattern", [](const std::string& db) { return grant_name(db).insert(grant_name(db).size() - 1, "%"); }, false},
  };
  for (const auto& g : grants) {
    SCOPED_TRACE(g.label);
    t::ScratchMysqlDatabase src(my);
    const std::string db = src.name();
    const std::string app = "brenmoor_t_app_" + db.substr(db.size() - 6);
    const std::string account = "`" + app + "`@`%`";
    t::mysql_exec(my, "DROP USER IF EXISTS " + account);
    t::mysql_exec(my, "CREATE USER " + account + " IDENTIFIED BY 'pw-app1'");
    t::mysql_exec(my, "GRANT ALL ON " + g.on(db) + ".* TO " + account);
    const std::vector<std::string> sql = {
        "CREATE TABLE stock (id INT PRIMARY KEY, qty INT)",
        "CREATE TABLE log (who VARCHAR(200), id INT)",
        "INSERT INTO stock VALUES (1, 5), (2, 50)",
        "CREATE DEFINER=" + account + " FUNCTION band(q INT) RETURNS VARCHAR(10) DETERMINISTIC RETURN IF(q < 10, 'low', 'high')",
        "CREATE DEFINER=" + account + " SQL SECURITY DEFINER VIEW v_stock AS SELECT id, band(qty) AS b FROM stock",
        "CREATE DEFINER=" + account + " SQL SECURITY INVOKER VIEW v_inv AS SELECT id, band(qty) AS b FROM " + db + ".stock",
        "CREATE DEFINER=" + account + " PROCEDURE restock() UPDATE " + db + ".stock SET qty = qty + 1",
        "CREATE DEFINER=" + account + " TRIGGER tr AFTER INSERT ON stock FOR EACH ROW INSERT INTO `" + db +
            "`.log VALUES (CURRENT_USER(), NEW.id)",
        "CREATE DEFINER=" + account + " EVENT ev ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM log"};
    {
      de::MysqlConnectOptions opts;
      opts.database = db;
      auto m = de::open_mysql(creds_of(my), opts);
      for (const auto& s : sql)
        ASSERT_EQ(mysql_real_query(m.get(), s.data(), s.size()), 0) << s << ": " << mysql_error(m.get());
    }
    const auto before = objects(my, db);
    ASSERT_EQ(before.size(), 6u);
    // Under another name the own name is that name, backquoted: both shown as <db>.
    const auto as_named = [&](std::map<std::string, std::string> shown, const std::string& name) {
      for (auto& [kind, text] : shown)
        for (auto at = text.find(name + "."); at != std::string::npos; at = text.find(name + ".", at + 1))
          if (at == 0 || text[at - 1] != '`') text.replace(at, name.size(), "`<db>`");
      return shown;
    };
    const std::string from_folder = backup_file(db, 8, 1), from_bucket = backup_file(db, 8, 3);
    ASSERT_FALSE(from_folder.empty());
    ASSERT_FALSE(from_bucket.empty());
    std::string foreign = "USE `" + db + "`;\n";
    for (const auto& s : sql) foreign += s + ";\n";
    const fs::path upload = kvz_of(foreign, "foreign");
    const de::Credentials as_app = creds_of(my, app, "pw-app1");
    const auto lent_left = [&] {
      return t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.db WHERE User = '" + app + "'");
    };
    // The view reads and the trigger fires as the account in `name`.
    const auto works = [&](const std::string& name) {
      EXPECT_EQ(t::mysql_rows_as(as_app, name, "SELECT b FROM v_stock ORDER BY id"),
                (std::vector<std::string>{"low", "high"}));
      t::mysql_exec(my, "INSERT INTO stock VALUES (3, 1)", name);
      EXPECT_EQ(t::mysql_scalar(my, "SELECT who FROM log WHERE id = 3", name), app + "@%");
      t::mysql_exec(my, "DELETE FROM log", name);
      t::mysql_exec(my, "DELETE FROM stock WHERE id = 3", name);
    };

    struct InPlace {
      const char* road;
      std::function<restore::RestoreOutcome()> run;
      bool kept;  // else refused: a file the panel did not make keeps a confined account alone
    };
    const InPlace in_place[] = {
        {"in place from a folder", [&] { return restore::run_restore(db, from_folder, "ola", to(db)); }, true},
        {"in place from a bucket",
         [&] {
           auto o = to(db);
           o.repository_id = 3;
           return restore::run_restore(db, from_bucket, "ola", o);
         },
         true},
        {"in place from a file the panel did not make",
         [&] { return restore::run_restore(db, "foreign.kvz", "admin", to(db, upload)); }, g.confined},
    };
    for (const auto& r : in_place) {
      SCOPED_TRACE(r.road);
      const auto run = r.run();
      if (!r.kept) {
        EXPECT_FALSE(run.row.has_value());
        EXPECT_NE(message().find("TRIGGER tr runs as its definer " + app + "@%"), std::string::npos) << message();
        EXPECT_EQ(objects(my, db), before);
        continue;
      }
      ASSERT_TRUE(run.row.has_value()) << message() << monitor_log();
      EXPECT_EQ(run.changes.size(), 0u) << run.changes.dump();
      EXPECT_EQ(objects(my, db), before);
      works(db);
      EXPECT_EQ(lent_left(), "1");
    }

    // Under a new name: each object named with the GRANT on that name, as a restore, a copy and a test
    // restore record it.
    struct NewName {
      const char* road;
      std::string name;
      std::function<std::vector<std::string>()> run;  // the changes' texts; throws for a failed run
    };
    const std::string renamed = t::unique_name("rn"), copied = t::unique_name("cp"), tested = db + "_t";
    // Each change as every record says it: its object, then what happened to it.
    const auto texts = [](const nlohmann::ordered_json& changes) {
      std::vector<std::string> out;
      for (const auto& c : changes) {
        const std::string said = brenmoor::app::reporting::change_said(c, "en");
        EXPECT_EQ(said.rfind(c.value("object", "") + ": its definer ", 0), 0u) << said;
        out.push_back(said);
      }
      return out;
    };
    const NewName new_names[] = {
        {"a restore under a new name", renamed,
         [&] {
           const auto run = restore::run_restore(db, from_folder, "ola", to(renamed));
           if (!run.row) throw std::runtime_error(message());
           EXPECT_EQ(run.message.rfind("⚠️", 0), 0u) << run.message;
           return texts(run.changes);
         }},
        {"a copy to a new name", copied,
         [&] {
           const auto run = migration::run_migration(8, db, 8, copied, false, "ola");
           if (!run.ok()) throw std::runtime_error(run.message);
           EXPECT_EQ(run.message.rfind("⚠️", 0), 0u) << run.message;
           // The copy's changes are kept with its job: the count is its last word.
           EXPECT_NE(run.message.find(brenmoor::app::reporting::with_changes_text(brenmoor::app::jobs::_task_lang(), 6)),
                     std::string::npos)
               << run.message;
           return std::vector<std::string>(6, "(with the job)");
         }},
        {"a test restore", tested,
         [&] {
           // An administrator's grant on the test database's name is theirs: the run leaves it as it was.
           const std::string left = "`brenmoor_t_left_" + db.substr(db.size() - 6) + "`@`%`";
           t::mysql_exec(my, "CREATE USER " + left);
           t::mysql_exec(my, "GRANT SELECT ON " + grant_name(tested) + ".* TO " + left);
           const std::string last = scalar("SELECT coalesce(max(id), 0) FROM swap_journal");
           const auto r = plans::_run_test_restore_single(
               db, 8, 1, 8, "_t", false, "latest", std::nullopt, [](double, const std::string&) {},
               [] { return false; }, false);
           EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.db WHERE User = '" +
                                             left.substr(1, left.find('`', 1) - 1) + "'"),
                     "1");
           t::mysql_exec(my, "DROP USER " + left);
           // The lending, on the copy the load made, stood in the journal with its account while the load
           // ran, and was closed as taken back.
           EXPECT_EQ(
               scalar("SELECT coalesce(string_agg(step || ':' || is_open::text, ','), '') FROM swap_journal "
                      "WHERE kind = 'lent' AND id > " +
                      last + " AND saved::text LIKE '%" + brenmoor::util::hex_encode(app) + "%'"),
               "taken back:false");
           if (r.value("status", "") != "OK") throw std::runtime_error(r.dump());
           return texts(r.value("changes", nlohmann::ordered_json::array()));
         }},
    };
    for (const auto& r : new_names) {
      SCOPED_TRACE(r.road);
      t::MyDropper drop{my, r.name};
      std::vector<std::string> changes;
      ASSERT_NO_THROW(changes = r.run());
      EXPECT_EQ(lent_left(), "1");
      // A view its definer may not read shows the text it keeps, not the one it would print: compared
      // once the definer's rights hold.
      const auto made_as_recorded = [&] { EXPECT_EQ(as_named(objects(my, r.name), r.name), as_named(before, db)); };
      // A pattern that reaches the new name too (the test restore's) holds its rights there.
      const bool reaches = std::string(g.label) == "a pattern" && r.name == tested;
      if (reaches) {
        EXPECT_TRUE(changes.empty()) << changes.front();
        made_as_recorded();
        works(r.name);
        continue;
      }
      ASSERT_EQ(changes.size(), 6u);
      // Six objects, six lines: none reads like another.
      if (changes.front() != "(with the job)")
        EXPECT_EQ(std::set<std::string>(changes.begin(), changes.end()).size(), 6u);
      const std::string grant_line = " ON " + grant_name(r.name) + ".* TO " + account + ";";
      for (const auto& c : changes)
        if (c != "(with the job)") EXPECT_NE(c.find(grant_line), std::string::npos) << c;
      EXPECT_THROW(t::mysql_rows_as(as_app, r.name, "SELECT b FROM v_stock"), std::runtime_error);
      // The GRANT named makes them work.
      const std::string grant = changes.front() == "(with the job)"
                                    ? "GRANT ALL ON " + grant_name(r.name) + ".* TO " + account
                                    : changes.front().substr(changes.front().rfind("GRANT "));
      t::mysql_exec(my, grant);
      made_as_recorded();
      works(r.name);
      t::mysql_exec(my, "REVOKE ALL PRIVILEGES ON " + grant_name(r.name) + ".* FROM " + account);
    }
    t::mysql_exec(my, "DROP USER " + account);
  }
}

// A view reading a view whose definer is granted only the database's own name (escaped): the panel's
// backup of it comes back on every road that makes a database, as ✅ under its own name and ⚠️ with the
// GRANT elsewhere, never a failure, and nothing lent stays. With that definer gone each road fails:
// it leaves no database of the panel's for the target and its last words say what became of it.
TEST_F(MariadbRestoreObjects, AViewOverAViewOfADefinerGrantedItsNameComesBackOnEveryRoad) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my);
  const std::string db = src.name();
  const std::string definer = "brenmoor_t_vv_" + db.substr(db.size() - 6);
  const std::string account = "`" + definer + "`@`%`";
  const auto make_definer = [&] {
    t::mysql_exec(my, "CREATE USER IF NOT EXISTS " + account);
    t::mysql_exec(my, "GRANT ALL ON " + grant_name(db) + ".* TO " + account);
  };
  make_definer();
  struct DropDefiner {
    const t::ServerParams& s;
    std::string account;
    ~DropDefiner() { t::mysql_exec(s, "DROP USER IF EXISTS " + account); }
  } drop_definer{my, account};
  src.exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  src.exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  src.exec("CREATE DEFINER=" + account + " SQL SECURITY DEFINER VIEW v_unesc AS SELECT id, v FROM t");
  src.exec("CREATE DEFINER=" + account + " SQL SECURITY DEFINER VIEW v_pat AS SELECT id FROM v_unesc WHERE v > 15");
  const std::string file = backup_file(db, 8, 1);
  ASSERT_FALSE(file.empty());
  const auto views = [&](const std::string& name) {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" + name + "'");
  };
  const auto exists = [&](const std::string& name) {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'");
  };
  const auto panels_for = [&](const std::string& name) {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'brenmoor\\_%' "
                               "AND SCHEMA_COMMENT LIKE '%:" + name + "'");
  };
  const auto grants_of_definer = [&] {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.db WHERE User = '" + definer + "'");
  };
  struct Said {
    bool ok;
    std::string message;
    std::size_t changes;
  };
  struct Road {
    const char* label;
    std::string name;
    bool existing;     // the target exists before the run (empty)
    bool own_name;     // the database's own name: its definer holds its rights there
    std::string other;  // an account granted a pattern of the name (the load goes through a scratch)
    std::function<Said(const std::string& name)> run;
  };
  const auto restore_road = [&](const std::string& name) {
    const auto r = restore::run_restore(db, file, "ola", to(name));
    return Said{r.ok(), r.message, r.changes.size()};
  };
  const auto copy_road = [&](bool replace) {
    return [&, replace](const std::string& name) {
      const auto r = migration::run_migration(8, db, 8, name, replace, "ola");
      return Said{r.ok(), r.message, r.ok() && r.message.rfind("⚠️", 0) == 0 ? 2u : 0u};
    };
  };
  const std::string tested = db + "_t";
  const Road roads[] = {
      {"its own name, made again", db, false, true, "", restore_road},
      {"a new database", t::unique_name("vn"), false, false, "", restore_road},
      {"a new database another account's pattern reaches", t::unique_name("vo"), false, false, "vo", restore_road},
      {"over an existing database", t::unique_name("ve"), true, false, "", restore_road},
      {"a test restore", tested, false, false, "",
       [&](const std::string&) {
         const auto r = plans::_run_test_restore_single(db, 8, 1, 8, "_t", true, "latest", std::nullopt,
                                                        [](double, const std::string&) {}, [] { return false; }, false);
         exec("DELETE FROM swap_journal WHERE kind = 'lent' AND target = '" + tested + "' AND NOT is_open");
         return Said{r.value("status", "") == "OK", r.dump(), r.value("changes", nlohmann::json::array()).size()};
       }},
      {"a copy to a new name", t::unique_name("vc"), false, false, "", copy_road(false)},
      {"a copy over an existing database", t::unique_name("vx"), true, false, "", copy_road(true)},
  };
  const std::string other = "brenmoor_t_vo_" + db.substr(db.size() - 6);
  for (const bool definer_gone : {false, true}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.label) + (definer_gone ? ", its definer gone" : ""));
      if (road.own_name) t::mysql_exec(my, "DROP DATABASE `" + db + "`");
      std::optional<t::MyDropper> drop;
      if (!road.own_name) drop.emplace(my, road.name);
      if (road.existing) t::mysql_exec(my, "CREATE DATABASE `" + road.name + "`");
      if (!road.other.empty()) {
        t::mysql_exec(my, "CREATE USER IF NOT EXISTS `" + other + "`@`%`");
        t::mysql_exec(my, "GRANT SELECT, INSERT ON `" + road.name.substr(0, road.name.size() - 2) + "%`.* TO `" + other +
                              "`@`%`");
      }
      if (definer_gone) t::mysql_exec(my, "DROP USER " + account);
      const Said said = road.run(road.name);
      if (definer_gone) make_definer();
      if (!road.other.empty()) t::mysql_exec(my, "DROP USER `" + other + "`@`%`");
      // A restore over a database drops the old content after it has answered ("being removed").
      EXPECT_TRUE(t::wait_until([&] { return panels_for(road.name) == "0"; }, std::chrono::seconds(60)))
          << "a copy of the panel's stayed";
      EXPECT_EQ(grants_of_definer(), "1") << "a lent right stayed";
      if (definer_gone) {
        EXPECT_FALSE(said.ok) << said.message;
        const bool test_road = road.name == tested;
        if (test_road) {
          EXPECT_EQ(exists(road.name), "0") << said.message;
        } else if (road.existing) {
          EXPECT_NE(said.message.find("The existing database " + road.name + " was left unchanged."), std::string::npos)
              << said.message;
          EXPECT_EQ(views(road.name), "0");
        } else {
          EXPECT_NE(said.message.find("database " + road.name + " was not created."), std::string::npos) << said.message;
          EXPECT_EQ(exists(road.name), "0") << said.message;
        }
        if (road.own_name) {
          // Its own content back for the roads after it.
          ASSERT_TRUE(restore::run_restore(db, file, "ola", to(db)).ok()) << message();
        }
        continue;
      }
      ASSERT_TRUE(said.ok) << said.message << monitor_log();
      if (road.name != tested) {
        EXPECT_EQ(views(road.name), "2");
      }
      if (road.own_name) {
        EXPECT_EQ(said.changes, 0u) << said.message;
        EXPECT_EQ(t::mysql_rows_as(creds_of(my), road.name, "SELECT id FROM v_pat"), std::vector<std::string>{"2"});
      } else {
        EXPECT_GT(said.changes, 0u) << said.message;
        if (road.name != tested) {
          EXPECT_NE(said.message.rfind("⚠️", 0), std::string::npos) << said.message;
        }
      }
    }
  }
}

// A load cut while it lent a definer rights leaves the journal's row of that lending: the next start
// takes back exactly the rights the row names from the account it names, and closes the row; the same
// account's own right there that was not lent, its grant on another database and another account's
// grant of the same name stay. A row of an older panel that names no account takes nothing back.
TEST_F(MariadbRestoreObjects, RightsLentByACutLoadAreTakenBackAtTheNextStartFromTheirAccountAlone) {
  BRENMOOR_REQUIRE_MYSQL(my);
  t::ScratchMysqlDatabase tested(my), other(my);
  const std::string tag = tested.name().substr(tested.name().size() - 6);
  const std::string user = "brenmoor_t_cut_" + tag, bystander = "brenmoor_t_by_" + tag;
  const std::string account = "`" + user + "`@`%`", by = "`" + bystander + "`@`%`";
  t::mysql_exec(my, "CREATE USER " + account);
  t::mysql_exec(my, "CREATE USER " + by);
  // Granted as a load lends: on exactly that name, its `_` escaped.
  const auto exactly = [](std::string db) {
    for (std::size_t at = 0; (at = db.find('_', at)) != std::string::npos; at += 2) db.insert(at, "\\");
    return "`" + db + "`";
  };
  t::mysql_exec(my, "GRANT SHOW VIEW ON " + exactly(tested.name()) + ".* TO " + account);  // its own
  t::mysql_exec(my, "GRANT SELECT ON " + exactly(other.name()) + ".* TO " + account);
  t::mysql_exec(my, "GRANT SELECT ON " + exactly(tested.name()) + ".* TO " + by);
  restore::SwapServer server{"mysql", creds_of(my), {}, false};
  const std::string key = restore::journal_server_key("mysql", server.conn);
  restore::lending_journal(server, tested.name()).lending({{user, "%", "SELECT, EXECUTE"}});
  t::mysql_exec(my, "GRANT SELECT, EXECUTE ON " + exactly(tested.name()) + ".* TO " + account);
  // An older panel's row of the same name, which names nobody.
  const long long old_row = restore::journal_begin(
      key, "mysql", {restore::KIND_LENT, tested.name(), "", {{"database", tested.name()}}, {}});
  restore::_journal_let_go_naming(tested.name());  // as a kill would leave it
  const auto rights_on = [&](const std::string& who, const std::string& db) {
    return t::mysql_scalar(
        my,
        "SELECT COALESCE(MAX(CONCAT(Select_priv, Execute_priv, Show_view_priv)), '-') FROM mysql.db "
        "WHERE REPLACE(Db, CHAR(92), '') = '" +
            db + "' AND User = '" + who + "'");
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    restore::sweep_scratch_leftovers(server, std::nullopt);
    EXPECT_EQ(rights_on(user, tested.name()), "NNY") << "more or less than was lent was taken back";
    EXPECT_EQ(rights_on(user, other.name()), "YNN");
    EXPECT_EQ(rights_on(bystander, tested.name()), "YNN") << "another account's grant of the name was taken";
    EXPECT_FALSE(restore::journal_names(key, tested.name())) << "a row stays open";
    EXPECT_FALSE(restore::journal_row(old_row).has_value());
  }
  t::mysql_exec(my, "DROP USER " + account);
  t::mysql_exec(my, "DROP USER " + by);
}

// The swap makes a view over a function under a definer granted only the old name by lending it
// EXECUTE on the target, as the journal's record of the swap names it. A completion that runs again
// from that record (the run was cut after lending) takes the lent right back, whether the views are
// made or their making fails; the account's grant on another database stays.
TEST_F(MariadbRestoreObjects, TheSwapTakesBackWhatItLentForTheViewsOnEveryPath) {
  BRENMOOR_REQUIRE_MYSQL(my);
  const auto& engine = restore::mysql_scratch_engine();
  restore::SwapServer server{"mysql", creds_of(my), {}, false};
  t::ScratchMysqlDatabase other(my);
  const std::string app = "brenmoor_t_lend_" + other.name().substr(other.name().size() - 6);
  const std::string account = "`" + app + "`@`%`";
  t::mysql_exec(my, "DROP USER IF EXISTS " + account);
  t::mysql_exec(my, "CREATE USER " + account);
  t::mysql_exec(my, "GRANT SELECT ON " + grant_name(other.name()) + ".* TO " + account);
  const auto grants = [&] { return t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.db WHERE User = '" + app + "'"); };
  const auto hex = [](const std::string& s) { return brenmoor::util::hex_encode(s); };
  struct Case {
    const char* label;
    std::string view;
    bool made;
  };
  const Case cases[] = {
      {"the view is made",
       "CREATE ALGORITHM=UNDEFINED DEFINER=" + account + " SQL SECURITY DEFINER VIEW `v` AS select `band`(1) AS `b`",
       true},
      {"its making fails", "CREATE DEFINER=" + account + " VIEW `v` AS select `no_such_function`(1) AS `b`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::ScratchMysqlDatabase target(my);
    target.exec("CREATE FUNCTION band(q INT) RETURNS INT DETERMINISTIC RETURN q");
    // As a cut completion leaves it: EXECUTE lent on the target, the scratch gone already.
    t::mysql_exec(my, "GRANT EXECUTE ON " + grant_name(target.name()) + ".* TO " + account);
    restore::Exchange x;
    x.from = restore::new_scratch_name();
    x.target = target.name();
    x.replaced = true;  // the target stood before, with its own function
    x.incoming = {{"tables", nlohmann::json::array()},
                  {"objects", {{"VIEW", hex("v"), hex(""), hex(""), hex(c.view), hex("")}}},
                  {"lend", nlohmann::json::array({nlohmann::json::array({hex(app), hex("%")})})}};
    x.outgoing = {{"tables", nlohmann::json::array()}, {"objects", nlohmann::json::array()}};
    if (c.made) {
      try {
        engine.complete(server, x);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      EXPECT_EQ(target.scalar("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()"),
                app + "@%");
    } else {
      EXPECT_ANY_THROW(engine.complete(server, x));
    }
    EXPECT_EQ(grants(), "1") << "the right lent on the target outlives its views' making";
  }
  t::mysql_exec(my, "DROP USER " + account);
}

}  // namespace
