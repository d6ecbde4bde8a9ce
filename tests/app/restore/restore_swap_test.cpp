// A restore never destroys what it replaces: the load goes into a marked scratch database that
// takes the target's place only after it was counted. Against the real PostgreSQL and MariaDB:
// a failing script, a stop and a refused probe leave every object and row of an existing target;
// a success replaces the content and says so; a killed run's leftovers are found and put back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/restore/lent_rights.h"
#include "app/restore/new_database_load.h"
#include "app/restore/restore_run.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/scratch_swap_mysql.h"
#include "app/restore/swap_journal.h"
#include "app/restore/test_database.h"
#include "support/wait.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/factory.h"
#include "db_engines/child_process.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/safe_clients.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage_servers.h"
#include "support/own_name_objects.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "support/server_credentials.h"
#include "swap_server_of.h"
#include "util/files.h"
#include "util/stopped.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace ce = brenmoor::db_engines::cross_engine;
using brenmoor::reporting_testing::SettingsDb;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

constexpr const char* kFailingScript = "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1/0);\n";

//! A program's standard output (the password through the environment only).
std::string output_of(const std::string& command, const char* password_var, const std::string& password) {
  t::ScopedEnv env({{password_var, password}});
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

//! Everything the database holds, as text: its schema dump and every row.
std::string pg_snapshot(const t::ServerParams& s, const std::string& db) {
  const std::string out =
      output_of("pg_dump -h " + s.host + " -p " + std::to_string(s.port) + " -U " + s.user + " -d '" + db + "'",
                "PGPASSWORD", s.password);
  EXPECT_NE(out.find("CREATE TABLE"), std::string::npos) << "no dump of " << db;
  // pg_dump's \restrict key differs on every run.
  std::string kept;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) kept += line + "\n";
    pos = end + 1;
  }
  return kept;
}

std::string my_snapshot(const t::ServerParams& s, const std::string& db) {
  const std::string out =
      output_of("mysqldump --no-defaults -h " + s.host + " -P " + std::to_string(s.port) + " -u " + s.user +
                    " --routines --triggers --events --skip-dump-date --skip-comments '" + db + "'",
                "MYSQL_PWD", s.password);
  EXPECT_NE(out.find("CREATE TABLE"), std::string::npos) << "no dump of " << db;
  // InnoDB shows the counter's reserved values until the table leaves its caches, and then the next
  // unused one: other tests opening tables on the same server change the clause, not the table.
  static const std::regex counter(" AUTO_INCREMENT=[0-9]+");
  return std::regex_replace(out, counter, "");
}

//! Scratch and aside databases whose mark names `target` (other tests may load on the same server).
long long pg_leftovers(const t::ServerParams& s, const std::string& target) {
  return std::stoll(t::pg_scalar(s, "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_%' AND "
                                    "shobj_description(oid, 'pg_database') LIKE '%:" + target + "'"));
}
//! A MariaDB old content goes once its job has answered: it is waited for, the rest counted at once.
long long my_leftovers(const t::ServerParams& s, const std::string& target) {
  t::wait_until(
      [&] {
        return t::mysql_scalar(s, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                                  "'brenmoor\\_aside\\_%' AND SCHEMA_COMMENT LIKE '%:" + target + "'") == "0";
      },
      std::chrono::seconds(30));
  return std::stoll(t::mysql_scalar(s, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                                       "'brenmoor\\_%' AND SCHEMA_COMMENT LIKE '%:" + target + "'"));
}

const char* kPgObjects =
    "CREATE TABLE customers (id serial PRIMARY KEY, name text);"
    "INSERT INTO customers (name) SELECT 'c' || g FROM generate_series(1, 300) g;"
    "CREATE VIEW big_customers AS SELECT * FROM customers WHERE id > 100;"
    "CREATE FUNCTION shout(t text) RETURNS text LANGUAGE sql AS 'SELECT upper(t)';"
    "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN NEW.name := NEW.name; RETURN NEW; END';"
    "CREATE TRIGGER customers_touch BEFORE INSERT ON customers FOR EACH ROW EXECUTE FUNCTION touch();";

const char* kMyObjects[] = {
    "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))",
    "CREATE TABLE audit (note VARCHAR(80))",
    "INSERT INTO customers (name) SELECT CONCAT('c', seq) FROM seq_1_to_300",
    "CREATE VIEW big_customers AS SELECT * FROM customers WHERE id > 100",
    "CREATE VIEW big_count AS SELECT count(*) AS n FROM big_customers",
    "CREATE PROCEDURE add_customer(IN n VARCHAR(40)) INSERT INTO customers (name) VALUES (n)",
    "CREATE FUNCTION shout(t VARCHAR(40)) RETURNS VARCHAR(40) DETERMINISTIC RETURN UPPER(t)",
    "CREATE TRIGGER customers_audit AFTER INSERT ON customers FOR EACH ROW INSERT INTO audit VALUES (NEW.name)",
    "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM audit"};

class RestoreSwap : public t::RestoreRunPanel {
 protected:
  fs::path kvz_of(const std::string& sql, const std::string& name) {
    const fs::path plain = work_.path() / (name + ".sql");
    std::ofstream(plain) << sql;
    const fs::path out = work_.path() / (name + ".kvz");
    brenmoor::archive::create_archive(plain.string(), out.string(), brenmoor::metadata::_backup_encryption_key());
    return out;
  }
  restore::RestoreOptions to(int server, const std::string& target_db, const std::optional<fs::path>& local = {}) {
    restore::RestoreOptions o;
    o.server_id = server;
    o.repository_id = 1;
    o.target_db = target_db;
    o.send_email_report = false;
    if (local) {
      o.local_archive_path = local->string();
      o.administrator = true;  // a file from outside is the administrator's
    }
    return o;
  }
  std::string backup_of(const std::string& db, int server) { return backup_file(db, server, 1); }
  restore::SwapServer pg_swap_server() { return t::swap_server_of("postgres", pg_); }
  static restore::SwapServer maria_swap_server(const t::ServerParams& my) { return t::swap_server_of("mysql", my); }
  //! The PostgreSQL server and the MariaDB one `my`, each with its name.
  std::vector<std::pair<const char*, restore::SwapServer>> both_engines(const t::ServerParams& my) {
    return {{"PostgreSQL", pg_swap_server()}, {"MariaDB", maria_swap_server(my)}};
  }
  //! A swap into `target` of a scratch `fill` loads, as a kill right after it leaves it: the old
  //! content kept aside (the journal's), not yet dropped. Returns the aside's name.
  static std::string swap_keeping_aside(restore::SwapServer s, const std::string& target,
                                        const std::function<void(const std::string&)>& fill) {
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, target);
    fill(scratch);
    s.drop_old_after_answer = true;
    const auto swapped = restore::swap_into_place(s, scratch, target);
    EXPECT_TRUE(swapped.aside_to_drop) << "an old content was there";
    return swapped.aside_to_drop.value_or("");
  }
  //! Requests a stop of `job` once the monitor shows the import.
  std::thread stop_during_import(const std::string& job) {
    return std::thread([job] {
      for (int i = 0; i < 600; ++i) {
        auto m = jobs::task_status_get("message");
        if (m.is_string() && m.get<std::string>().starts_with("📥 ")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
          jobs::_request_job_cancel({job});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
};

// ---- failures and stops leave the existing target whole ------------------------------------------

TEST_F(RestoreSwap, FailingScriptAndStopLeaveExistingPostgresDatabaseWhole) {
  t::ScratchPgDatabase target(pg_);
  target.exec(kPgObjects);
  const std::string before = pg_snapshot(pg_, target.name());
  
  struct Case {
    const char* label;
    std::string script;
    std::optional<std::string> job;
    std::string message_start;
  } cases[] = {
      {"second statement fails", kFailingScript, std::nullopt, "❌ Restore error: Import SQL failed: line 2: ERROR:  division by zero"},
      {"stop during the import", "CREATE TABLE t (x int);\nSELECT pg_sleep(60);\n", "swap-stop-pg",
       "⛔️ Operation cancelled. The existing database " + target.name() + " was left unchanged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = to(7, target.name(), kvz_of(c.script, "bad"));
    o.job_id = c.job;
    std::thread stopper;
    if (c.job) stopper = stop_during_import(*c.job);
    EXPECT_FALSE(restore::run_restore("shop", "bad.kvz", "ola", o).row.has_value());
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(message().starts_with(c.message_start)) << message();
    EXPECT_NE(message().find("The existing database " + target.name() + " was left unchanged."), std::string::npos)
        << message();
    if (!c.job) EXPECT_NE(message().find("ERROR:  division by zero"), std::string::npos) << message();
    EXPECT_TRUE(pg_snapshot(pg_, target.name()) == before) << "the target changed";
    EXPECT_EQ(pg_leftovers(pg_, target.name()), 0) << "a scratch database stayed behind";
  }
}

// A refused line at the very end of a large backup: its data was loading into the scratch database
// while the backup was decoded; the refusal drops that copy and the target stays as it was.
TEST_F(RestoreSwap, ARefusedLineAtTheEndOfALargeBackupLeavesTheTargetWhole) {
  t::ScratchPgDatabase source(pg_), target(pg_);
  source.exec("CREATE TABLE wide (id int PRIMARY KEY, v text);"
              "INSERT INTO wide SELECT g, repeat(md5(g::text), 4) FROM generate_series(1, 150000) g;");
  target.exec(kPgObjects);
  const std::string before = pg_snapshot(pg_, target.name());
  const fs::path mark = work_.path() / "MARK";
  const std::string dump =
      output_of("pg_dump -h " + pg_.host + " -p " + std::to_string(pg_.port) + " -U " + pg_.user + " -d '" +
                    source.name() + "'",
                "PGPASSWORD", pg_.password);
  ASSERT_GT(dump.size(), 16u << 20);
  // Last before pg_dump's closing lines, which a whole dump ends with.
  const auto closing = dump.rfind("--\n-- PostgreSQL database dump complete");
  ASSERT_NE(closing, std::string::npos);
  const auto o = to(
      7, target.name(),
      kvz_of(dump.substr(0, closing) + "\\! touch " + mark.string() + "\n" + dump.substr(closing), "late"));
  EXPECT_FALSE(restore::run_restore("shop", "late.kvz", "ola", o).row.has_value());
  EXPECT_TRUE(message().starts_with("❌ Restore error: SQL script refused (line ")) << message();
  EXPECT_TRUE(pg_snapshot(pg_, target.name()) == before) << "the target changed";
  EXPECT_EQ(pg_leftovers(pg_, target.name()), 0) << "a scratch database stayed behind";
  EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the panel host";
  expect_staging_clean();
}

//! A script as mysqldump writes it, two tables with keys, `in_b` inside the second data block.
std::string dump_shaped(const std::string& in_b) {
  std::string s = "/*!40101 SET NAMES utf8mb4 */;\n\n";
  for (const char* t : {"a", "b"})
    s += std::string("--\n-- Table structure for table `") + t + "`\n--\n\nCREATE TABLE `" + t +
         "` (x int PRIMARY KEY);\n\n--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t +
         "` WRITE;\nINSERT INTO `" + t + "` VALUES (5);\n" + (t[0] == 'b' ? in_b : "") + "UNLOCK TABLES;\n\n";
  return s + "-- Dump completed\n";
}

TEST_F(RestoreSwap, FailingScriptAndStopLeaveExistingMariadbDatabaseWhole) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase target(my);
  for (const char* sql : kMyObjects) target.exec(sql);
  const std::string before = my_snapshot(my, target.name());
  
  struct Case {
    const char* label;
    std::string script;
    std::optional<std::string> job;
  } cases[] = {
      {"second statement fails", "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1/0);\nSELECT * FROM nope;\n",
       std::nullopt},
      {"stop during the import", "CREATE TABLE t (x int);\nDO SLEEP(4);\n", "swap-stop-my"},
      // mysqldump's shape: its data blocks load over several clients.
      {"a data block fails", dump_shaped("INSERT INTO `b` VALUES (1),(1);\n"), std::nullopt},
      {"stop during the parallel load", dump_shaped("DO SLEEP(4);\n"), "swap-stop-my-parallel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = to(8, target.name(), kvz_of(c.script, "bad"));
    o.job_id = c.job;
    std::thread stopper;
    if (c.job) stopper = stop_during_import(*c.job);
    EXPECT_FALSE(restore::run_restore("shop", "bad.kvz", "ola", o).row.has_value());
    if (stopper.joinable()) stopper.join();
    const auto kept = message().find(" The existing database " + target.name() + " was left unchanged.");
    ASSERT_NE(kept, std::string::npos) << message();
    // The server's error, which has no full stop of its own, is a sentence before it.
    EXPECT_NE(std::string_view(".!?").find(message()[kept - 1]), std::string_view::npos) << message();
    EXPECT_TRUE(my_snapshot(my, target.name()) == before) << "the target changed";
    EXPECT_EQ(my_leftovers(my, target.name()), 0) << "a scratch schema stayed behind";
  }
}

TEST_F(RestoreSwap, UnansweredExistenceProbeStopsTheRunBeforeAnything) {
  // A server record whose login is refused: the probe cannot tell, so nothing is created or dropped.
  add_server(9, "wrong login", "postgres", pg_, "not-the-password");
  t::ScratchPgDatabase target(pg_);
  target.exec(kPgObjects);
  const std::string before = pg_snapshot(pg_, target.name());
  
  EXPECT_FALSE(restore::run_restore("shop", "ok.kvz", "ola", to(9, target.name(), kvz_of("SELECT 1;\n", "ok"))).row);
  EXPECT_TRUE(message().starts_with("❌ Restore error: Cannot check whether database " + target.name() + " exists"))
      << message();
  EXPECT_TRUE(pg_snapshot(pg_, target.name()) == before) << "the target changed";
  EXPECT_EQ(pg_leftovers(pg_, target.name()), 0);
}

// The swap is one transaction: when the scratch cannot take the target's name (a session the swap
// does not end holds it), the target keeps its name and rows and no old content is left aside.
TEST_F(RestoreSwap, AScratchThatCannotBeRenamedLeavesTheTargetWhole) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE old_only (v int); INSERT INTO old_only VALUES (1), (2)");
  t::ScratchPgDatabase scratch(pg_, restore::new_scratch_name());
  scratch.exec("CREATE TABLE fresh (v int)");
  PGconn* holder = PQconnectdb(scratch.conninfo().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  const std::string aside = restore::aside_name_for(scratch.name());
  restore::Exchange x;
  x.from = scratch.name();
  x.target = target.name();
  x.aside = aside;
  x.replaced = true;
  EXPECT_ANY_THROW(restore::pg_scratch_engine().move(pg_swap_server(), x));
  PQfinish(holder);
  EXPECT_EQ(target.scalar("SELECT count(*) FROM old_only"), "2");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + aside + "'"), "0");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + scratch.name() + "'"), "1");
}

// The PostgreSQL adapter with one fault of the server's put in: a count of the loaded copy that
// fails, or a data folder without room for a second copy (/proc reports no free space).
class StandInPostgres : public brenmoor::db_engines::PostgresAdapter {
 public:
  StandInPostgres(const brenmoor::db_engines::Credentials& c, bool count_fails, std::optional<std::string> dir)
      : PostgresAdapter(c), count_fails_(count_fails), dir_(std::move(dir)) {}
  std::optional<std::pair<long long, long long>> take_import_counts(const std::string& db) override {
    if (count_fails_) throw std::runtime_error("the count failed");
    return PostgresAdapter::take_import_counts(db);
  }
  std::optional<std::string> data_directory() override { return dir_ ? dir_ : PostgresAdapter::data_directory(); }

 private:
  bool count_fails_;
  std::optional<std::string> dir_;
};

// Counting comes before the swap, and the room for a second copy before the load: a count that
// fails, or a server without room, leaves the target with its rows and no scratch database.
TEST_F(RestoreSwap, AFailedCountOrNoRoomLeavesTheTargetAndNoScratch) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE old_only (v int); INSERT INTO old_only VALUES (1), (2)");
  struct Case {
    const char* label;
    bool count_fails;
    std::optional<std::string> data_dir;
    const char* says;
  } cases[] = {
      {"the count fails", true, std::nullopt, "the count failed"},
      {"no room beside the old copy", false, "/proc", "Not enough disk space on the database server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = kvz_of("CREATE TABLE fresh (v int);\nINSERT INTO fresh VALUES (7);\n", "fresh");
    brenmoor::db_engines::set_adapter_maker_for_tests(
        [&](const std::string& engine, const brenmoor::db_engines::Credentials& creds)
            -> std::unique_ptr<brenmoor::db_engines::DatabaseAdapter> {
          if (engine != "postgres") return nullptr;
          return std::make_unique<StandInPostgres>(creds, c.count_fails, c.data_dir);
        });
    const auto row = restore::run_restore("shop", "fresh.kvz", "ola", to(7, target.name(), archive)).row;
    brenmoor::db_engines::set_adapter_maker_for_tests({});
    EXPECT_FALSE(row.has_value());
    EXPECT_NE(message().find(c.says), std::string::npos) << message();
    EXPECT_NE(message().find("left unchanged"), std::string::npos) << message();
    EXPECT_EQ(target.scalar("SELECT count(*) FROM old_only"), "2");
    EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'fresh'"), "0");
    EXPECT_EQ(pg_leftovers(pg_, target.name()), 0);
  }
}

// ---- a success replaces the content and says so ------------------------------------------------------

TEST_F(RestoreSwap, SuccessReplacesPostgresContentAndSaysSo) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgObjects);
  const std::string file = backup_of(src.name(), 7);
  ASSERT_FALSE(file.empty());
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE old_only (v int); INSERT INTO old_only VALUES (1); COMMENT ON DATABASE \"" +
              target.name() + "\" IS 'sales team'");
  
  auto row = restore::run_restore(src.name(), file, "ola", to(7, target.name())).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ((*row)["rows"], "300");
  EXPECT_EQ((*row)["replaced_existing"], true);
  EXPECT_NE(message().find("The previous content of " + target.name() + " was replaced."), std::string::npos)
      << message();
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'old_only'"), "0");
  EXPECT_EQ(target.scalar("SELECT count(*) FROM big_customers"), "200");
  EXPECT_EQ(target.scalar("SELECT shout('a')"), "A");
  EXPECT_EQ(target.scalar("SELECT coalesce(shobj_description(oid, 'pg_database'), '(none)') FROM pg_database "
                          "WHERE datname = current_database()"),
            "(none)")
      << "the backup recorded no comment: the one added since goes, and the scratch mark with it";
  EXPECT_EQ(scalar("SELECT metadata->>'replaced_existing' FROM operation_reports WHERE operation_type = 'restore'"),
            "true");
  // The old copy goes once the job has answered, and the answer says so.
  EXPECT_NE(message().find("The previous content is being removed."), std::string::npos) << message();
  EXPECT_TRUE(t::wait_until(
      [&] {
        return t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE shobj_description(oid, 'pg_database') LIKE "
                                 "'brenmoor:restore-aside:" + target.name() + "%'") == "0";
      },
      std::chrono::seconds(30)))
      << "the old copy stayed";
  EXPECT_EQ(pg_leftovers(pg_, target.name()), 0);

  // A backup that recorded a comment gives it back over the one the database has now.
  t::ScratchPgDatabase commented(pg_);
  commented.exec("CREATE TABLE c (v int); COMMENT ON DATABASE \"" + commented.name() + "\" IS 'from the backup'");
  const std::string with_comment = backup_of(commented.name(), 7);
  commented.exec("COMMENT ON DATABASE \"" + commented.name() + "\" IS 'added later'");
  row = restore::run_restore(commented.name(), with_comment, "ola", to(7, commented.name())).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ(commented.scalar("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = "
                             "current_database()"),
            "from the backup");
}

TEST_F(RestoreSwap, SuccessReplacesMariadbContentWithEveryObject) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my);
  for (const char* sql : kMyObjects) src.exec(sql);
  const std::string file = backup_of(src.name(), 8);
  ASSERT_FALSE(file.empty());
  t::ScratchMysqlDatabase target(my);
  target.exec("CREATE TABLE old_only (v INT)");
  target.exec("CREATE TABLE customers (id INT PRIMARY KEY)");  // a name the new content also has
  target.exec("CREATE TRIGGER old_trigger BEFORE INSERT ON customers FOR EACH ROW SET NEW.id = NEW.id");
  target.exec("CREATE VIEW old_view AS SELECT * FROM old_only");
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing database" : "into a new database");
    const std::string name = existed ? target.name() : t::unique_name("rn");
    struct Drop {
      t::ServerParams s;
      std::string n;
      bool on;
      ~Drop() {
        if (on) t::mysql_exec(s, "DROP DATABASE IF EXISTS `" + n + "`");
      }
    } drop{my, name, !existed};
    auto row = restore::run_restore(src.name(), file, "ola", to(8, name)).row;
    ASSERT_TRUE(row.has_value()) << message();
    EXPECT_EQ((*row)["replaced_existing"], existed);
    EXPECT_EQ((*row)["tables"], "2");
    EXPECT_EQ((*row)["rows"], "300") << "exact, not the engine's estimate";
    auto q = [&](const std::string& sql) { return t::mysql_scalar(my, sql, name); };
    EXPECT_EQ(q("SELECT count(*) FROM big_count"), "1");
    EXPECT_EQ(q("SELECT n FROM big_count"), "200");
    EXPECT_EQ(q("SELECT shout('a')"), "A");
    t::mysql_exec(my, "CALL add_customer('zed')", name);
    EXPECT_EQ(q("SELECT count(*) FROM audit WHERE note = 'zed'"), "1") << "the trigger came along";
    EXPECT_EQ(q("SELECT count(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()"), "1")
        << "the event came along";
    EXPECT_EQ(q("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME "
                "IN ('old_only', 'old_view')"),
              "0");
    EXPECT_EQ(q("SELECT count(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"), "1");
    EXPECT_EQ(my_leftovers(my, name), 0);
  }
}

// A MariaDB database whose objects name the database itself, with a view whose definer account
// was dropped: backed up by the panel, restored under a new name and into itself, every object is
// there and works in the restored database.
TEST_F(RestoreSwap, MariadbObjectsThatNameTheirOwnDatabaseWorkWhereTheyAreRestored) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my);
  const t::OwnNameObjects objects(my, src.name());
  // Each text as the source's: its own name where the source wrote it (backquoted, shown as <db>).
  const auto before = t::mysql_code_objects_shown(t::credentials_of(my), src.name());
  const std::string file = backup_of(src.name(), 8);
  ASSERT_FALSE(file.empty()) << monitor_log();
  for (const bool in_place : {false, true}) {
    const std::string name = in_place ? src.name() : t::unique_name("rn");
    SCOPED_TRACE(in_place ? "into itself" : "under a new name");
    std::optional<t::MyDropper> drop;
    if (!in_place) drop.emplace(my, name);
    ASSERT_TRUE(restore::run_restore(src.name(), file, "ola", to(8, name)).row.has_value())
        << message() << monitor_log();
    EXPECT_EQ(t::mysql_code_objects_shown(t::credentials_of(my), name), before);
    objects.expect_working(name);
    EXPECT_EQ(my_leftovers(my, name), 0);
  }
}

// A MariaDB column that takes the next value of the database's own sequence names the database it
// is restored into, not the scratch it was loaded in: under a new name and into itself, an insert
// that uses the default works after the swap.
TEST_F(RestoreSwap, MariadbSequenceDefaultsNameTheRestoredDatabase) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my);
  src.exec("CREATE SEQUENCE s START WITH 100; CREATE TABLE t (id INT DEFAULT NEXTVAL(s) PRIMARY KEY, v INT); "
           "INSERT INTO t (v) VALUES (1)");
  const std::string file = backup_of(src.name(), 8);
  ASSERT_FALSE(file.empty()) << monitor_log();
  for (const bool in_place : {false, true}) {
    const std::string name = in_place ? src.name() : t::unique_name("rn");
    SCOPED_TRACE(in_place ? "into itself" : "under a new name");
    std::optional<t::MyDropper> drop;
    if (!in_place) drop.emplace(my, name);
    ASSERT_TRUE(restore::run_restore(src.name(), file, "ola", to(8, name)).row.has_value()) << message();
    // The old content goes once the job has answered, and the answer says so.
    EXPECT_EQ(message().find("The previous content is being removed.") != std::string::npos, in_place) << message();
    auto q = [&](const std::string& sql) { return t::mysql_scalar(my, sql, name); };
    EXPECT_EQ(q("SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                "TABLE_NAME = 't' AND COLUMN_NAME = 'id'"),
              "nextval(`" + name + "`.`s`)");
    t::mysql_exec(my, "INSERT INTO t (v) VALUES (2)", name);
    EXPECT_EQ(q("SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "1,2");
    EXPECT_EQ(my_leftovers(my, name), 0);
  }
}

// A view over the database's own function named like a built-in: the backup that said OK restores
// into the database's own name, over itself and anew once it is gone, and the view calls that
// function there; under another name the restore is refused, naming the function.
TEST_F(RestoreSwap, AMariadbViewOverAnOwnBuiltInNamedFunctionRestoresUnderItsOwnName) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase src(my);
  src.exec("CREATE FUNCTION concat(a INT) RETURNS TEXT DETERMINISTIC RETURN CONCAT('mine ', a); CREATE TABLE t "
           "(x INT); INSERT INTO t VALUES (1); CREATE VIEW v AS SELECT `" +
           src.name() + "`.concat(x) AS c FROM t");
  const std::string file = backup_of(src.name(), 8);
  ASSERT_FALSE(file.empty()) << monitor_log();
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "anew" : "over itself");
    if (gone) t::mysql_exec(my, "DROP DATABASE `" + src.name() + "`");
    ASSERT_TRUE(restore::run_restore(src.name(), file, "ola", to(8, src.name())).row.has_value())
        << message() << monitor_log();
    EXPECT_EQ(src.scalar("SELECT c FROM v"), "mine 1");
    EXPECT_EQ(src.scalar("SELECT INSTR(VIEW_DEFINITION, 'brenmoor_') FROM information_schema.VIEWS WHERE "
                         "TABLE_SCHEMA = DATABASE()"),
              "0");
    EXPECT_EQ(my_leftovers(my, src.name()), 0);
  }
  const std::string other = t::unique_name("rn");
  t::MyDropper drop(my, other);
  EXPECT_FALSE(restore::run_restore(src.name(), file, "ola", to(8, other)).row.has_value());
  EXPECT_NE(message().find("concat"), std::string::npos) << message();
}

// ---- a script acts on its own database only --------------------------------------------------------

std::string with_names(std::string text, const std::string& target, const std::string& other) {
  for (const auto& [from, to] : {std::pair{std::string("TARGET"), target}, std::pair{std::string("OTHER"), other}})
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// A MariaDB script that names a database, restored into itself and under a new name: it loads into
// the scratch database or fails naming the statement; the other database and an existing target keep
// every row either way.
TEST_F(RestoreSwap, AMariadbScriptThatNamesADatabaseWritesOnlyItsScratch) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase target(my);
  t::ScratchMysqlDatabase other(my);
  target.exec("CREATE TABLE t (x INT); INSERT INTO t VALUES (1), (2)");
  other.exec("CREATE TABLE t (x INT); INSERT INTO t VALUES (3), (4), (5)");
  const std::string data = "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (7), (8), (9);\n";
  struct Case {
    const char* label;
    std::string script;
    const char* error;  // nullptr: the script's content is restored
  };
  const Case cases[] = {
      {"a --databases dump of the target",
       "/*!40000 DROP DATABASE IF EXISTS `TARGET`*/;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `TARGET` /*!40100 "
       "DEFAULT CHARACTER SET utf8mb4 */;\nUSE `TARGET`;\n" + data,
       nullptr},
      {"a --databases dump of another database", "CREATE DATABASE `OTHER`;\nUSE `OTHER`;\n" + data, nullptr},
      {"USE of another database mid-file", data + "USE `OTHER`;\nDELETE FROM t;\n", "(line 3): `USE `"},
      {"DROP DATABASE of another database", data + "DROP DATABASE `OTHER`;\n", "(line 3): `DROP DATABASE `"},
      {"a qualified INSERT into another database", data + "INSERT INTO `OTHER`.t VALUES (6);\n",
       "INSERT command denied"},
  };
  for (const bool into_itself : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(into_itself ? "into itself: " : "under a new name: ") + c.label);
      const std::string name = into_itself ? target.name() : t::unique_name("rn");
      std::optional<t::MyDropper> drop;
      if (!into_itself) drop.emplace(my, name);
      const auto row = restore::run_restore(target.name(), "named.kvz", "ola",
                                            to(8, name, kvz_of(with_names(c.script, target.name(), other.name()), "named")))
                           .row;
      if (c.error) {
        EXPECT_FALSE(row.has_value());
        EXPECT_NE(message().find(c.error), std::string::npos) << message();
      } else {
        ASSERT_TRUE(row.has_value()) << message();
        EXPECT_EQ((*row)["rows"], "3");
        EXPECT_EQ(t::mysql_scalar(my, "SELECT GROUP_CONCAT(x ORDER BY x) FROM t", name), "7,8,9");
      }
      EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "3,4,5");
      if (!into_itself || c.error) {
        EXPECT_EQ(target.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2") << "the target changed";
      }
      if (into_itself && !c.error) target.exec("DELETE FROM t; INSERT INTO t VALUES (1), (2)");
      EXPECT_EQ(my_leftovers(my, name), 0);
    }
  }
}

// ---- names the backup accepts, the restore accepts ------------------------------------------------

TEST_F(RestoreSwap, OddlyNamedDatabasesRestoreUnderTheirOwnName) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  const std::string tag = t::unique_name("n").substr(2);
  const std::string names[] = {"Sales DB " + tag, "1st.o'brien " + tag, "Zażółć " + tag};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    {
      t::ScratchPgDatabase db(pg_, name);
      db.exec("CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, 12)");
      const std::string file = backup_of(name, 7);
      ASSERT_FALSE(file.empty());
      db.exec("INSERT INTO items VALUES (99)");
      auto row = restore::run_restore(name, file, "ola", to(7, "")).row;
      ASSERT_TRUE(row.has_value()) << message();
      EXPECT_EQ((*row)["target_db"], name);
      EXPECT_EQ((*row)["rows"], "12");
      EXPECT_EQ(db.scalar("SELECT count(*) FROM items"), "12");
    }
    {
      t::ScratchMysqlDatabase db(my, name);
      db.exec("CREATE TABLE items (id INT)");
      db.exec("INSERT INTO items SELECT seq FROM seq_1_to_12");
      const std::string file = backup_of(name, 8);
      ASSERT_FALSE(file.empty());
      db.exec("INSERT INTO items VALUES (99)");
      auto row = restore::run_restore(name, file, "ola", to(8, "")).row;
      ASSERT_TRUE(row.has_value()) << message();
      EXPECT_EQ((*row)["rows"], "12");
      EXPECT_EQ(db.scalar("SELECT count(*) FROM items"), "12");
    }
  }
}

// ---- test databases ----------------------------------------------------------------------------------

TEST_F(RestoreSwap, TestDatabaseRunStopsThroughItsJobAndKeepsTheOldTestDatabase) {
  set_app({{"db_host", pg_.host},
           {"db_port", std::to_string(pg_.port)},
           {"db_user", pg_.user},
           {"db_password", pg_.password},
           {"active_repository_id", "1"},
           {"active_db_server_id", "7"},
           {"report_language", "en"}});
  const std::string src = "Sales DB " + t::unique_name("td");  // a name the backup run accepts
  const std::string test_db = src + "_test";
  struct Drop {
    t::ServerParams s;
    std::string n;
    ~Drop() { t::pg_exec(s, "DROP DATABASE IF EXISTS \"" + n + "\" WITH (FORCE)"); }
  } drop{pg_, test_db};
  // The panel's own test database from an earlier run.
  t::pg_exec(pg_, "CREATE DATABASE \"" + test_db + "\"");
  t::pg_exec(pg_, "COMMENT ON DATABASE \"" + test_db + "\" IS '" + restore::TEST_DB_MARK + "'");
  t::pg_exec(pg_, "CREATE TABLE earlier (v int); INSERT INTO earlier VALUES (5)", test_db);
  const fs::path folder = repo_ / "server_7_Main_PG" / src;
  fs::create_directories(folder);
  const std::string file = src + "_2024-05-01_10-00-00.kvz";
  fs::rename(kvz_of("CREATE TABLE t (x int);\nSELECT pg_sleep(60);\n", "slow"), folder / file);

  restore::TestDbRequest q;
  q.source_db = src;
  q.test_db = test_db;
  q.file = file;
  q.server_id = "7";
  q.user = "ola";
  q.administrator = true;  // ola's: the archive made here is no backup this panel's run recorded
  q.job_id = "create_test_db-stop";
  std::thread stopper = stop_during_import(*q.job_id);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(restore::run_create_test_db(q), "cancelled");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(message(), "⛔️ Operation cancelled. The test database " + test_db + " was left as it was.");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT v FROM earlier", test_db), "5");
  EXPECT_EQ(pg_leftovers(pg_, test_db), 0);

  // Unstopped, the new content replaces the old one and keeps the panel's mark.
  fs::rename(kvz_of("CREATE TABLE fresh (x int);\n", "fresh"), folder / file);
  q.job_id = "create_test_db-ok";
  EXPECT_EQ(restore::run_create_test_db(q), "ok") << message();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename IN ('fresh', 'earlier')", test_db), "1");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '" +
                                  test_db + "'"),
            restore::TEST_DB_MARK);
}

// ---- what a killed run leaves ------------------------------------------------------------------------

TEST_F(RestoreSwap, KilledRunLeftoversAreNamedAtStartAndPutBack) {
  const auto s = pg_swap_server();
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE old_content (v int); INSERT INTO old_content VALUES (42)");
  // As a kill leaves them: an old content put aside by a whole swap, and an unfinished scratch copy.
  const std::string aside = swap_keeping_aside(s, target.name(), [&](const std::string& scratch) {
    t::pg_exec(pg_, "CREATE TABLE new_content (v int)", scratch);
  });
  const std::string scratch = restore::new_scratch_name();
  restore::create_scratch_database(s, scratch, target.name());
  restore::_release_scratch_claim(scratch);
  // A database of our prefix the journal does not name is never the panel's to drop, marked or not.
  const std::string foreign = restore::new_scratch_name();
  t::pg_exec(pg_, "CREATE DATABASE " + foreign);
  t::pg_exec(pg_, "COMMENT ON DATABASE " + foreign + " IS '" + restore::SCRATCH_MARK + target.name() + "'");
  struct Drop {
    t::ServerParams s;
    std::vector<std::string> names;
    ~Drop() {
      for (const auto& n : names) t::pg_exec(s, "DROP DATABASE IF EXISTS " + n + " WITH (FORCE)");
    }
  } drop{pg_, {aside, foreign, scratch}};

  const auto kept = restore::sweep_leftovers_at_start();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + scratch + "'"), "0");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + foreign + "'"), "1");
  bool named = false, foreign_named = false;
  for (const auto& [server, l] : kept) {
    named = named || (l.name == aside && l.kind == "aside" && l.target == target.name());
    foreign_named = foreign_named || (l.name == foreign && l.kind == "unrecorded");
  }
  EXPECT_TRUE(named) << "the old content is named at start";
  EXPECT_TRUE(foreign_named) << "the unrecorded one is named as such";
  std::string why;
  EXPECT_FALSE(restore::drop_scratch_database(s, foreign, why));
  EXPECT_THROW(restore::put_aside_back(s, foreign), std::runtime_error) << "only the journal's aside goes back";

  // Put back: the old content under its name again; what stood there is kept aside in its turn.
  EXPECT_EQ(restore::put_aside_back(s, aside), target.name());
  EXPECT_EQ(target.scalar("SELECT v FROM old_content"), "42");
  const auto now = restore::find_leftovers(s);
  const auto it = std::find_if(now.begin(), now.end(), [&](const restore::Leftover& l) {
    return l.kind == "aside" && l.target == target.name();
  });
  ASSERT_NE(it, now.end());
  drop.names.push_back(it->name);
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename = 'new_content'", it->name), "1");
  EXPECT_THROW(restore::put_aside_back(s, target.name()), std::runtime_error) << "only a journal's aside goes back";
}

// An old content a swap put aside keeps its own comment with the mark, and gets it back when it is
// put back; what stood there meanwhile is put aside with its comment too.
TEST_F(RestoreSwap, PuttingAPostgresOldContentBackRestoresItsComment) {
  const auto s = pg_swap_server();
  struct Case {
    const char* name;
    std::string comment;  // the old content's own comment, "" for none
  } cases[] = {{"a comment", "Sales data, keep – zażółć"}, {"a comment over two lines", "first\nsecond"}, {"none", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::ScratchPgDatabase target(pg_);
    target.exec("CREATE TABLE old_content (v int)");
    if (!c.comment.empty())
      t::pg_exec(pg_, "COMMENT ON DATABASE \"" + target.name() + "\" IS " + restore::pg_literal(c.comment));
    // The swap as a kill right after it leaves it: the old content aside, not yet dropped.
    const std::string aside = swap_keeping_aside(s, target.name(), [&](const std::string& scratch) {
      t::pg_exec(pg_, "CREATE TABLE new_content (v int)", scratch);
    });
    t::PgDropper drop_aside{pg_, aside};
    const auto left = restore::find_leftovers(s);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const restore::Leftover& l) {
      return l.name == aside && l.kind == "aside" && l.target == target.name();
    })) << "the aside names its target alone";
    const auto comment_of = [&](const std::string& db) {
      return t::pg_scalar(pg_, "SELECT coalesce(shobj_description(oid, 'pg_database'), '<none>') FROM pg_database "
                               "WHERE datname = " + restore::pg_literal(db));
    };
    EXPECT_EQ(comment_of(target.name()), c.comment.empty() ? "<none>" : c.comment) << "the new content keeps it";

    EXPECT_EQ(restore::put_aside_back(s, aside), target.name());
    EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'old_content'"), "1");
    EXPECT_EQ(comment_of(target.name()), c.comment.empty() ? "<none>" : c.comment);
    // The new content, put aside in its turn, goes back with its comment as well.
    const auto now = restore::find_leftovers(s);
    const auto it = std::find_if(now.begin(), now.end(), [&](const restore::Leftover& l) {
      return l.kind == "aside" && l.target == target.name();
    });
    ASSERT_NE(it, now.end());
    t::PgDropper drop_new{pg_, it->name};
    EXPECT_EQ(restore::put_aside_back(s, it->name), target.name());
    EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'new_content'"), "1");
    EXPECT_EQ(comment_of(target.name()), c.comment.empty() ? "<none>" : c.comment);
    for (const auto& l : restore::find_leftovers(s))
      if (l.target == target.name()) t::pg_exec(pg_, "DROP DATABASE IF EXISTS \"" + l.name + "\" WITH (FORCE)");
  }
}

// Other panels' runs make and drop their marked databases while this one lists its leftovers (at
// start, on the restore page): one that goes between the listing and the look at what it holds is
// simply no leftover any more.
TEST_F(RestoreSwap, LeftoversAreListedWhileOtherRunsComeAndGo) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  for (const auto& [name, s] : both_engines(my)) {
    SCOPED_TRACE(name);
    const bool pg = s.engine == "postgres";
    const std::string elsewhere = restore::new_scratch_name();  // the target the other runs name
    std::atomic<int> cycles{0};
    std::atomic<bool> done{false};
    std::mutex error_mutex;
    std::string churn_error;
    // Other panels' runs, as the server shows them: marked databases made, then dropped.
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
      churn.emplace_back([&] {
        try {
          while (!done) {
            const std::string db = restore::new_scratch_name();
            const std::string mark = std::string(restore::SCRATCH_MARK) + elsewhere;
            if (pg) {
              t::pg_exec(pg_, "CREATE DATABASE " + db);
              t::pg_exec(pg_, "COMMENT ON DATABASE " + db + " IS '" + mark + "'");
              t::pg_exec(pg_, "DROP DATABASE " + db);
            } else {
              t::mysql_exec(my, "CREATE DATABASE " + db + " COMMENT '" + mark + "'");
              t::mysql_exec(my, "DROP DATABASE " + db);
            }
            ++cycles;
          }
        } catch (const std::exception& e) {
          std::lock_guard lock(error_mutex);
          churn_error = e.what();
        }
      });
    int lists = 0;
    std::string error;
    const auto churn_failed = [&] {
      std::lock_guard lock(error_mutex);
      return !churn_error.empty();
    };
    while (error.empty() && !churn_failed() && (lists < 200 || cycles < 200)) {
      try {
        restore::find_leftovers(s);
        ++lists;
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    done = true;
    for (auto& c : churn) c.join();
    EXPECT_EQ(churn_error, "");
    EXPECT_EQ(error, "") << "after " << lists << " lists and " << cycles << " databases made and dropped";
  }
}

// A load has moments without any session on its scratch (between its clients): another panel's
// start-up sweep must still leave it alone while the run that made it lives.
TEST_F(RestoreSwap, AScratchInUseSurvivesEverySweepUntilItsRunLetsGo) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  for (const auto& [name, s] : both_engines(my)) {
    SCOPED_TRACE(name);
    const std::string target = restore::new_scratch_name();  // never made: only named by the mark
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, target);
    const auto present = [&] { return restore::database_exists(s, scratch); };
    restore::sweep_scratch_leftovers(s, target);
    EXPECT_TRUE(present()) << "a claimed scratch is not a leftover";
    restore::_release_scratch_claim(scratch);
    restore::sweep_scratch_leftovers(s, target);
    EXPECT_FALSE(present()) << "once let go, it is";
  }
}

TEST_F(RestoreSwap, MariadbLeftoverScratchIsRemovedByTheNextRestoreOfItsTarget) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  t::ScratchMysqlDatabase target(my);
  target.exec("CREATE TABLE keep (v INT)");
  auto s = t::swap_server_of("mysql", my);
  const std::string scratch = restore::new_scratch_name();
  restore::create_scratch_database(s, scratch, target.name());
  restore::_release_scratch_claim(scratch);  // as a kill leaves it
  ASSERT_EQ(restore::find_leftovers(s).empty(), false);
  auto row = restore::run_restore("shop", "ok.kvz", "ola",
                                  to(8, target.name(), kvz_of("CREATE TABLE fresh (v INT);\n", "ok")))
                 .row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + scratch + "'"),
            "0");
  EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM fresh", target.name()), "0");
}

// ---- a new MariaDB database is loaded where it stays ------------------------------------------------

//! `db` as a grant names exactly it: its '_' escaped.
std::string grant_name(const std::string& db) {
  std::string out;
  for (const char c : db) out += c == '_' ? std::string("\\_") : std::string(1, c);
  return out;
}
//! The database-level grants on exactly `db` (an administrator may grant a name before it exists).
std::string grants_on(const t::ServerParams& my, const std::string& db) {
  std::string escaped;  // as an SQL literal
  for (const char c : grant_name(db)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return t::mysql_scalar(my, "SELECT COALESCE(GROUP_CONCAT(CONCAT(User, ':', Select_priv) ORDER BY User), '') FROM "
                             "mysql.db WHERE Db = '" + escaped + "'");
}

// After a kill the sweep drops a new database only by its journal row: when the row says it was made,
// or (cut between the row and the row's step) when it carries the row's own mark; a database of that
// name someone else made, or one with a mark no row names, stays.
TEST_F(RestoreSwap, AKilledNewMariadbDatabaseGoesByItsJournalRowAlone) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  auto s = t::swap_server_of("mysql", my);
  const std::string key = restore::journal_server_key("mysql", s.conn);
  const std::string token = "0a1b2c3d4e5f";
  struct Case {
    const char* label;
    std::function<void(const std::string&)> leave;  // what the killed run left of `name`
    bool dropped;
    bool closed = true;  // false: server and journal disagree, the row stays for the administrator
  };
  const auto planned = [&](const std::string& name) {
    restore::journal_begin(key, "mysql", {restore::KIND_NEW, name, token, {{"database", name}}, {}});
  };
  const Case cases[] = {
      {"killed mid-load",
       [&](const std::string& name) {
         restore::create_new_database(s, name, std::nullopt);
         t::mysql_exec(my, "CREATE TABLE half (x INT); INSERT INTO half VALUES (1)", name);
       },
       true},
      {"killed right after its CREATE",
       [&](const std::string& name) {
         planned(name);
         restore::mysql_create_marked(s.conn, name, restore::NEW_DATABASE_MARK + token, "");
       },
       true},
      {"killed before its CREATE, the name made by someone else since",
       [&](const std::string& name) {
         planned(name);
         t::mysql_exec(my, "CREATE DATABASE `" + name + "`");
         t::mysql_exec(my, "CREATE TABLE theirs (x INT)", name);
       },
       false},
      {"a mark no journal row names",
       [&](const std::string& name) {
         restore::mysql_create_marked(s.conn, name, restore::NEW_DATABASE_MARK + token, "");
       },
       false},
      {"killed once loaded, its mark already the backup's comment",
       [&](const std::string& name) {
         restore::create_new_database(s, name, std::nullopt);
         t::mysql_exec(my, "CREATE TABLE whole (x INT); INSERT INTO whole VALUES (1); ALTER DATABASE `" + name +
                               "` COMMENT 'the shop'", name);
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = t::unique_name("ndk");
    t::MyDropper drop{my, name};
    c.leave(name);
    restore::_release_scratch_claim(name);  // as a kill leaves it
    restore::sweep_scratch_leftovers(s, name);
    EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'"),
              c.dropped ? "0" : "1");
    EXPECT_EQ(restore::journal_names(key, name), !c.closed);
    if (!c.closed) {
      restore::sweep_scratch_leftovers(s, name);  // a second start changes nothing either
      EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM whole", name), "1");
      exec("UPDATE swap_journal SET is_open = false WHERE target = '" + name + "'");
    }
  }
}

// A load into a new database killed while it lent a view's definer rights there leaves the journal's
// row naming that account, written before the grant: the next start takes back that account's rights
// on the name and no other's (an account reading everything keeps its own grant of the name), then
// drops the database; an account given rights on the name since the load began keeps the database
// from being dropped (it is no longer provably the panel's alone) until it is gone.
TEST_F(RestoreSwap, AKilledNewMariadbLoadTakesBackWhatItLentFromItsAccountsAlone) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  const auto s = maria_swap_server(my);
  const std::string key = restore::journal_server_key("mysql", s.conn);
  const std::string name = t::unique_name("ndl");
  t::MyDropper drop{my, name};
  const std::string definer = t::unique_name("ndl_def"), reader = t::unique_name("ndl_read");
  for (const auto& u : {definer, reader}) t::mysql_exec(my, "CREATE USER '" + u + "'@'%'");
  struct UsersDropper {
    t::ServerParams s;
    std::vector<std::string> names;
    ~UsersDropper() {
      for (const auto& n : names) t::mysql_exec(s, "DROP USER IF EXISTS '" + n + "'@'%'");
    }
  } drop_users{my, {definer, reader}};
  t::mysql_exec(my, "GRANT SELECT ON *.* TO '" + reader + "'@'%'");
  t::mysql_exec(my, "GRANT SELECT ON `" + grant_name(name) + "`.* TO '" + reader + "'@'%'");
  restore::create_new_database(s, name, std::nullopt);
  t::mysql_exec(my, "CREATE TABLE half (x INT); INSERT INTO half VALUES (1)", name);
  // As the load lends: the journal first, then the grant.
  const auto lending = restore::lending_journal(s, name);
  lending.lending({{definer, "%", brenmoor::db_engines::MYSQL_VIEW_MAKING_RIGHTS}});
  t::mysql_exec(my, std::string("GRANT ") + brenmoor::db_engines::MYSQL_VIEW_MAKING_RIGHTS + " ON `" +
                        grant_name(name) + "`.* TO '" + definer + "'@'%'");
  restore::_release_scratch_claim(name);  // as a kill leaves it
  // Rights given to another account meanwhile: the database stays, with its row, until they are gone.
  const std::string late = t::unique_name("ndl_late");
  t::mysql_exec(my, "CREATE USER '" + late + "'@'%'");
  t::mysql_exec(my, "GRANT INSERT ON `" + grant_name(name) + "`.* TO '" + late + "'@'%'");
  restore::sweep_scratch_leftovers(s, name);
  EXPECT_EQ(grants_on(my, name), late + ":N," + reader + ":Y") << "the lent right stayed, or another's went";
  EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM half", name), "1") << "dropped though another may have written it";
  EXPECT_TRUE(restore::journal_names(key, name));
  t::mysql_exec(my, "DROP USER '" + late + "'@'%'");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the next start" : "one more");
    restore::sweep_scratch_leftovers(s, name);
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'"),
              "0");
    EXPECT_EQ(grants_on(my, name), reader + ":Y");
    EXPECT_FALSE(restore::journal_names(key, name)) << "a row stayed open";
  }
}

// A MariaDB old content put aside goes back with its tables, views and triggers; what the target held
// is kept aside in its turn. A put-back that fails midway leaves both schemas as they were.
TEST_F(RestoreSwap, MariadbPutAsideContentGoesBackWhole) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  auto s = t::swap_server_of("mysql", my);
  const auto schema_count = [&](const std::string& name) {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'");
  };
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "a record whose digest does not match" : "whole");
    t::ScratchMysqlDatabase target(my);
    target.exec("CREATE TABLE old_t (v INT); INSERT INTO old_t VALUES (42); CREATE VIEW old_v AS SELECT v FROM old_t;"
                "CREATE TRIGGER old_tr BEFORE INSERT ON old_t FOR EACH ROW SET NEW.v = NEW.v + 1");
    // As a kill after the swap leaves it: the new content in place, the old one aside.
    const std::string aside = swap_keeping_aside(
        s, target.name(), [&](const std::string& scratch) { t::mysql_exec(my, "CREATE TABLE new_t (v INT)", scratch); });
    std::vector<std::string> made{aside};
    struct Drop {
      t::ServerParams s;
      std::vector<std::string>* names;
      ~Drop() {
        for (const auto& n : *names) t::mysql_exec(s, "DROP DATABASE IF EXISTS `" + n + "`");
      }
    } drop{my, &made};
    ASSERT_EQ(target.scalar("SELECT COUNT(*) FROM new_t"), "0");
    // A record changed after it was written (its digest no longer matches) is never acted on.
    if (broken) exec("UPDATE swap_journal SET saved = replace(saved, '\"tables\"', '\"tables\" ') WHERE kind = 'aside'");

    if (broken) {
      EXPECT_THROW(restore::put_aside_back(s, aside), std::runtime_error);
      EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM new_t"), "0") << "the target keeps what it held";
      EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM old_t", aside), "42") << "the old content stays aside";
      std::vector<std::string> asides;
      for (const auto& l : restore::find_leftovers(s))
        if (l.kind == "aside" && l.target == target.name()) asides.push_back(l.name);
      made.insert(made.end(), asides.begin(), asides.end());
      EXPECT_EQ(asides, std::vector<std::string>{aside}) << "no second aside schema stays behind";
      continue;
    }
    EXPECT_EQ(restore::put_aside_back(s, aside), target.name());
    EXPECT_EQ(target.scalar("SELECT v FROM old_v"), "42");
    target.exec("INSERT INTO old_t VALUES (1)");
    EXPECT_EQ(target.scalar("SELECT MAX(v) FROM old_t WHERE v < 42"), "2") << "the trigger is back";
    EXPECT_EQ(schema_count(aside), "0");
    std::string kept;
    for (const auto& l : restore::find_leftovers(s))
      if (l.kind == "aside" && l.target == target.name()) kept = l.name;
    ASSERT_FALSE(kept.empty()) << "what the target held is kept aside";
    made.push_back(kept);
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + kept +
                                      "' AND TABLE_NAME = 'new_t'"),
              "1");
    EXPECT_THROW(restore::put_aside_back(s, target.name()), std::runtime_error) << "only a marked aside goes back";
  }
}

}  // namespace

namespace {

// ---- the MariaDB swap ends the target's sessions and cannot be split by a kill -----------------

//! A client session of its own that opens a transaction on `table` from `current_db` and holds it
//! (its metadata lock with it) until the object goes.
class LockHolder {
 public:
  LockHolder(const t::ServerParams& s, const std::string& current_db, const std::string& table, const fs::path& dir)
      : s_(s) {
    const std::string tag = t::unique_name("h");
    const fs::path script = dir / ("hold_" + tag + ".sql");
    std::ofstream(script) << "BEGIN;\nSELECT COUNT(*) FROM " << table << ";\nSELECT SLEEP(120), '" << tag << "';\n";
    const auto cmd = brenmoor::db_engines::mysql_script_command(brenmoor::db_engines::resolve_mysql_client(),
                                                                t::credentials_of(s), current_db);
    thread_ = std::thread([this, cmd, script] {
      brenmoor::db_engines::ChildRequest req;
      req.argv = cmd.argv;
      req.env = cmd.env;
      req.stdin_file = script;
      req.cancel = [this] { return done_.load(); };
      req.terminate_grace = std::chrono::milliseconds(200);
      brenmoor::db_engines::run_child(req);
    });
    EXPECT_TRUE(wait_for("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(120), \\'" +
                         tag + "%'"))
        << "the holder never took its lock";
  }
  ~LockHolder() {
    done_ = true;
    thread_.join();
  }
  //! Until `count_sql` answers more than 0 (20 s at most).
  bool wait_for(const std::string& count_sql) const {
    for (int i = 0; i < 400; ++i) {
      if (std::stoll(t::mysql_scalar(s_, count_sql)) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  t::ServerParams s_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

//! The swap's wait for the locks of `target`'s tables (not another test's): its LOCK TABLES, or its
//! RENAME TABLE once it has them.
std::string waiting_rename(const std::string& target, const char* what = "COUNT(*)") {
  return std::string("SELECT ") + what + " FROM information_schema.PROCESSLIST WHERE (INFO LIKE 'LOCK TABLES `" +
         target + "`.%' OR INFO LIKE 'RENAME TABLE `" + target +
         "`.%') AND STATE LIKE 'Waiting for table metadata lock%'";
}

//! A shorter lock wait for the swaps while it lives.
class LockWait {
 public:
  explicit LockWait(int seconds) : before_(restore::_set_swap_lock_wait_seconds(seconds)) {}
  ~LockWait() { restore::_set_swap_lock_wait_seconds(before_); }

 private:
  int before_;
};

//! The session of `LockHolder` that works from `current_db`.
std::string holder_id(const t::ServerParams& my, const std::string& current_db) {
  return t::mysql_scalar(my, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + current_db +
                                 "' AND INFO LIKE 'SELECT SLEEP(120)%'");
}

//! The tables of `db` by name, and its views, routines, events and triggers as SHOW CREATE gives them;
//! each ends in a record separator.
std::string objects_of(const t::ServerParams& my, const std::string& db) {
  auto conn = ce::_mysql_connect(t::credentials_of(my));
  MYSQL* m = conn.get();
  const auto rows = [m](const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(m);
      return out;
    }
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return out;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* len = mysql_fetch_lengths(res);
      std::vector<std::string> r;
      for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] ? std::string(row[i], len[i]) : "NULL");
      out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  };
  const std::string in = "'" + db + "'";
  std::string out;
  for (const auto& r : rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + in +
                            " AND TABLE_TYPE <> 'VIEW' ORDER BY 1"))
    out += "TABLE " + r[0] + "\x1e\n";
  const std::pair<std::string, std::size_t> column[] = {
      {"VIEW", 1}, {"PROCEDURE", 2}, {"FUNCTION", 2}, {"EVENT", 3}, {"TRIGGER", 2}};
  for (const auto& r :
       rows("SELECT 'VIEW', TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + in +
            " UNION ALL SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
            "ROUTINE_SCHEMA = " +
            in +
            " UNION ALL SELECT 'EVENT', EVENT_NAME FROM information_schema.EVENTS WHERE "
            "EVENT_SCHEMA = " +
            in +
            " UNION ALL SELECT 'TRIGGER', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
            "TRIGGER_SCHEMA = " +
            in + " ORDER BY 1, 2")) {
    std::size_t col = 0;
    for (const auto& [kind, at] : column)
      if (kind == r[0]) col = at;
    const auto shown = rows("SHOW CREATE " + r[0] + " `" + db + "`.`" + r[1] + "`");
    out +=
        r[0] + " " + r[1] + ": " + (shown.empty() || shown[0].size() <= col ? "?" : shown[0][col]) + "\x1e\n";
  }
  return out;
}

// A transaction of a session working in another database holds a lock on a table of the target:
// the restore says which session, in the run's language, and that the target was left unchanged;
// once that session is ended, the same restore goes through.
TEST_F(RestoreSwap, MariadbTargetLockedFromElsewhereNamesTheSessionThatHoldsIt) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  const LockWait wait(2);
  const struct {
    const char* lang;
    const char* session;
    const char* database;
    const char* unchanged;
  } cases[] = {
      {"en", "session ", ", database ", "The existing database {db} was left unchanged."},
      {"pl", "sesja ", ", baza ", "Istniejąca baza {db} pozostała bez zmian."},
  };
  struct Lang {
    ~Lang() { jobs::task_status_set({{"lang", "en"}}); }
  } lang_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    jobs::task_status_set({{"lang", c.lang}});
    t::ScratchMysqlDatabase target(my);
    t::ScratchMysqlDatabase elsewhere(my);
    for (const char* sql : kMyObjects) target.exec(sql);
    const std::string before = my_snapshot(my, target.name());
    const auto o = [&] {
      return to(8, target.name(),
                kvz_of("CREATE TABLE fresh (v INT);\nINSERT INTO fresh VALUES (1);\n", "new"));
    };
    LockHolder holder(my, elsewhere.name(), "`" + target.name() + "`.customers", work_.path());
    const std::string session = holder_id(my, elsewhere.name());
    EXPECT_FALSE(restore::run_restore("shop", "new.kvz", "ola", o()).row.has_value());
    const std::string said = message();
    EXPECT_NE(said.find(c.session + session + " ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.database + elsewhere.name()), std::string::npos) << said;
    EXPECT_NE(said.find("KILL CONNECTION"), std::string::npos) << said;
    std::string unchanged = c.unchanged;
    unchanged.replace(unchanged.find("{db}"), 4, target.name());
    EXPECT_NE(said.find(unchanged), std::string::npos) << said;
    EXPECT_EQ(said.find("Lock wait timeout exceeded"), std::string::npos) << said;
    t::mysql_exec(my, "KILL CONNECTION " + session);
    EXPECT_TRUE(my_snapshot(my, target.name()) == before) << "the target changed";
    ASSERT_TRUE(restore::run_restore("shop", "new.kvz", "ola", o()).row.has_value()) << message();
    EXPECT_EQ(target.scalar("SELECT v FROM fresh"), "1");
    EXPECT_EQ(my_leftovers(my, target.name()), 0);
  }
}

class MariadbSwap : public RestoreSwap {
 protected:
  restore::SwapServer my_server(const t::ServerParams& my) { return t::swap_server_of("mysql", my); }
  //! A target with a table under a trigger and one without, and a loaded scratch of it.
  std::string prepare(const t::ServerParams& my, const restore::SwapServer& s, t::ScratchMysqlDatabase& target) {
    target.exec("CREATE TABLE t1 (v INT); CREATE TABLE t2 (v INT); INSERT INTO t1 VALUES (5);"
                "CREATE TRIGGER t_audit BEFORE INSERT ON t1 FOR EACH ROW SET NEW.v = NEW.v + 100");
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, target.name());
    t::mysql_exec(my, "CREATE TABLE fresh (v INT); INSERT INTO fresh VALUES (1)", scratch);
    return scratch;
  }
  void expect_old_content(const t::ServerParams& my, const std::string& db) {
    EXPECT_EQ(t::mysql_scalar(my, "SELECT GROUP_CONCAT(TABLE_NAME ORDER BY 1) FROM information_schema.TABLES WHERE "
                                  "TABLE_SCHEMA = '" + db + "'"),
              "t1,t2");
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db +
                                      "' AND TRIGGER_NAME = 't_audit'"),
              "1")
        << "the trigger is back";
    EXPECT_EQ(my_leftovers(my, db), 0);
  }
};

// A session inside the target holding a transaction is ended; the swap does not wait for it.
TEST_F(MariadbSwap, TheTargetsSessionsEndBeforeTheSwap) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  const auto s = my_server(my);
  t::ScratchMysqlDatabase target(my);
  const std::string scratch = prepare(my, s, target);
  LockHolder holder(my, target.name(), "t2", work_.path());
  const auto start = std::chrono::steady_clock::now();
  const auto swapped = restore::swap_into_place(s, scratch, target.name());
  EXPECT_TRUE(swapped.replaced_existing);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(restore::SWAP_LOCK_WAIT_SECONDS));
  EXPECT_EQ(target.scalar("SELECT v FROM fresh"), "1");
}

// A session elsewhere that holds a target table's lock: a stop is seen while the swap waits, and the
// target keeps its tables and triggers.
TEST_F(MariadbSwap, AStopIsSeenWhileTheSwapWaitsForALock) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  auto s = my_server(my);
  t::ScratchMysqlDatabase target(my);
  t::ScratchMysqlDatabase elsewhere(my);
  const std::string scratch = prepare(my, s, target);
  LockHolder holder(my, elsewhere.name(), "`" + target.name() + "`.t2", work_.path());
  std::atomic<bool> stop{false};
  s.stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    holder.wait_for(waiting_rename(target.name()));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(restore::swap_into_place(s, scratch, target.name()), brenmoor::util::Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(restore::SWAP_LOCK_WAIT_SECONDS));
  std::string why;
  EXPECT_TRUE(restore::drop_scratch_database(s, scratch, why)) << why;
  expect_old_content(my, target.name());
}

// A session elsewhere holding a lock on a target table, one under a trigger or the other: the swap
// waits for it before it takes anything away. Stopped while it waits, its session killed then (as a
// kill of the panel leaves it), or giving up when the wait runs out (naming the session), it leaves
// every table, view, routine, event and trigger as it was.
TEST_F(MariadbSwap, ALockHeldElsewhereIsWaitedForWithEveryObjectInPlace) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  enum class End { stop, kill, run_out };
  const struct {
    const char* label;
    const char* held;
    End end;
  } cases[] = {
      {"held beside the trigger, stopped", "t2", End::stop},
      {"held under the trigger, stopped", "t1", End::stop},
      {"held beside the trigger, killed", "t2", End::kill},
      {"held under the trigger, killed", "t1", End::kill},
      {"held beside the trigger, run out", "t2", End::run_out},
      {"held under the trigger, run out", "t1", End::run_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = my_server(my);
    t::ScratchMysqlDatabase target(my);
    t::ScratchMysqlDatabase elsewhere(my);
    const std::string scratch = prepare(my, s, target);
    const std::string aside = restore::aside_name_for(scratch);
    target.exec("CREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC RETURN x + 1");
    target.exec("CREATE VIEW vf AS SELECT f(v) AS w FROM t1");
    target.exec("CREATE VIEW vv AS SELECT w FROM vf");
    target.exec("CREATE PROCEDURE p() SELECT 1");
    target.exec("CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
    target.exec("CREATE TRIGGER t1_seen AFTER UPDATE ON t1 FOR EACH ROW SET @seen = 1");
    const std::string before = objects_of(my, target.name());
    ASSERT_EQ(std::count(before.begin(), before.end(), '\x1e'), 9) << before;
    // A stop or a kill is waited for as long as it takes; running out takes a moment.
    const LockWait wait(c.end == End::run_out ? 2 : restore::SWAP_LOCK_WAIT_SECONDS);
    LockHolder holder(my, elsewhere.name(), "`" + target.name() + "`." + c.held, work_.path());
    const std::string holder_session = holder_id(my, elsewhere.name());
    std::atomic<bool> stop{false};
    s.stop = [&] { return stop.load(); };
    std::thread ender([&] {
      if (c.end == End::run_out) return;
      const std::string waits = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%`" +
                                target.name() + "`.%' AND STATE LIKE 'Waiting for table metadata lock%'";
      EXPECT_TRUE(holder.wait_for("SELECT COUNT(*) FROM (" + waits + ") w")) << "the swap never waited";
      if (c.end == End::stop) {
        stop = true;
      } else if (const std::string id = t::mysql_scalar(my, waits); !id.empty()) {
        t::mysql_exec(my, "KILL CONNECTION " + id);
      }
    });
    try {
      restore::swap_into_place(s, scratch, target.name());
      ADD_FAILURE() << "the swap went ahead";
    } catch (const brenmoor::util::Stopped&) {
      EXPECT_TRUE(c.end == End::stop) << "stopped, though no stop was asked for";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_FALSE(c.end == End::stop) << what;
      if (c.end == End::run_out) {
        EXPECT_NE(what.find("Another session held a lock on a table of " + target.name() + " for 2 s"),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("session " + holder_session + " ("), std::string::npos) << what;
        EXPECT_NE(what.find(", database " + elsewhere.name() + ", open since "), std::string::npos) << what;
        EXPECT_EQ(what.find("could not be put back"), std::string::npos) << what;
      }
    }
    ender.join();
    // The holder's transaction ends now, not when the server next looks at its client.
    t::mysql_exec(my, "KILL CONNECTION " + holder_session);
    EXPECT_EQ(objects_of(my, target.name()), before);
    EXPECT_EQ(target.scalar("SELECT w FROM vv"), "6");
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + aside + "'"),
              "0")
        << "the cut swap's aside went with it";
    std::string why;
    EXPECT_TRUE(restore::drop_scratch_database(s, scratch, why)) << why;
    EXPECT_EQ(my_leftovers(my, target.name()), 0);
  }
}

// A session reading the catalogue stands for a moment in every database whose triggers it loads:
// it is not ended as one of the target's, on a swap's road, a drop's or a migration's over its old
// target; the target's own session is.
TEST_F(MariadbSwap, OnlyTheTargetsOwnSessionsAreEnded) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  enum class Road { swap, drop, migration, again_and_again };
  // Catalogue reads from no database that open the target's tables on their way: the triggers one
  // (of the scratch, it scans every database) parses their triggers ("checking permissions"), the
  // columns one (of the target) its views ("Opening tables"), half its time.
  const char* const kTriggers = "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?";
  const char* const kColumns = "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ?";
  const struct {
    const char* label;
    Road road;
    const char* reads;
  } cases[] = {{"swap, triggers read", Road::swap, kTriggers},
               {"drop, triggers read", Road::drop, kTriggers},
               {"migration's old target, triggers read", Road::migration, kTriggers},
               {"swap, columns read", Road::swap, kColumns},
               {"sessions ended twenty times, columns read", Road::again_and_again, kColumns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto s = my_server(my);
    t::ScratchMysqlDatabase target(my);
    const std::string scratch = prepare(my, s, target);
    // Triggers and views long to parse: the reader's every pass over the catalogue spends most of its
    // time in the target.
    std::string sum = "1";
    for (int i = 0; i < 2000; ++i) sum += " + 1";
    std::string many;
    for (int i = 0; i < 100; ++i)
      many += "CREATE TABLE m" + std::to_string(i) + " (v INT); CREATE TRIGGER mt" + std::to_string(i) +
              " BEFORE INSERT ON m" + std::to_string(i) + " FOR EACH ROW SET NEW.v = " + sum + ";";
    std::string column = "v";
    for (int i = 0; i < 500; ++i) column += " + 1";
    for (int i = 0; i < 100; ++i) many += "CREATE VIEW w" + std::to_string(i) + " AS SELECT " + column + " AS x FROM m0;";
    target.exec(many);
    auto reader_conn = ce::_mysql_connect(t::credentials_of(my));
    const std::string reader_id = std::to_string(mysql_thread_id(reader_conn.get()));
    std::atomic<bool> done{false};
    std::string lost;
    std::thread reader([&] {
      try {
        while (!done)
          ce::mysql_rows(reader_conn.get(), c.reads, {c.reads == kColumns ? target.name() : scratch});
      } catch (const std::exception& e) {
        lost = e.what();
      }
    });
    LockHolder own(my, target.name(), "t2", work_.path());
    EXPECT_TRUE(own.wait_for("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + reader_id +
                             " AND DB = '" + target.name() + "'"))
        << "the reader never stood in the target";
    if (c.road == Road::swap) {
      EXPECT_TRUE(restore::swap_into_place(s, scratch, target.name()).replaced_existing);
    } else {
      if (c.road == Road::drop)
        restore::mysql_drop_schema(s.conn, target.name());
      else
        for (int i = 0; i < (c.road == Road::again_and_again ? 20 : 1); ++i)
          EXPECT_TRUE(brenmoor::db_engines::MysqlAdapter(s.conn).end_sessions_in(target.name()));
      std::string why;
      EXPECT_TRUE(restore::drop_scratch_database(s, scratch, why)) << why;
    }
    done = true;
    reader.join();
    EXPECT_EQ(lost, "") << "the catalogue's reader was ended";
    EXPECT_EQ(holder_id(my, target.name()), "") << "the target's own session was left";
  }
}

// A key of another database into the target would follow the old tables aside: the swap is refused
// before anything changes, naming the key.
TEST_F(MariadbSwap, AKeyFromAnotherDatabaseIsRefusedBeforeAnyChange) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  const auto s = my_server(my);
  t::ScratchMysqlDatabase target(my);
  t::ScratchMysqlDatabase other(my);
  const std::string scratch = prepare(my, s, target);
  target.exec("CREATE TABLE parent (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO parent VALUES (1)");
  other.exec("CREATE TABLE child (pid INT, CONSTRAINT child_parent FOREIGN KEY (pid) REFERENCES `" + target.name() +
             "`.parent (id)) ENGINE=InnoDB; INSERT INTO child VALUES (1)");
  try {
    restore::swap_into_place(s, scratch, target.name());
    ADD_FAILURE() << "the swap went ahead";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(other.name() + ".child.child_parent"), std::string::npos) << e.what();
  }
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM parent"), "1");
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"), "1");
  EXPECT_EQ(t::mysql_scalar(my, "SELECT UNIQUE_CONSTRAINT_SCHEMA FROM information_schema.REFERENTIAL_CONSTRAINTS "
                                "WHERE CONSTRAINT_SCHEMA = '" + other.name() + "'"),
            target.name());
  other.exec("DROP TABLE child");
  std::string why;
  EXPECT_TRUE(restore::drop_scratch_database(s, scratch, why)) << why;
  EXPECT_EQ(my_leftovers(my, target.name()), 0);
}

// A swap whose new objects cannot be made puts the old content back whole: every table, view (one
// over a function, one over a view), routine, trigger and event of the live database; the new one
// is kept aside.
TEST_F(MariadbSwap, AFailedSwapKeepsEveryObjectOfTheTarget) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  const auto s = my_server(my);
  t::ScratchMysqlDatabase target(my);
  const std::string scratch = prepare(my, s, target);
  target.exec("CREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC RETURN x + 1");
  target.exec("CREATE VIEW vf AS SELECT f(v) AS w FROM t1");
  target.exec("CREATE VIEW vv AS SELECT w FROM vf");
  target.exec("CREATE PROCEDURE p() SELECT 1");
  target.exec("CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
  // The new content's view reads a function it no longer has: it cannot be made in the target.
  t::mysql_exec(my, "CREATE FUNCTION g() RETURNS INT RETURN 1", scratch);
  t::mysql_exec(my, "CREATE VIEW broken AS SELECT g() AS x", scratch);
  t::mysql_exec(my, "DROP FUNCTION g", scratch);
  const auto counts = [&] {
    const std::string in = "'" + target.name() + "'";
    return t::mysql_scalar(my,
                           "SELECT CONCAT_WS(',', (SELECT GROUP_CONCAT(TABLE_NAME ORDER BY 1) FROM "
                           "information_schema.TABLES WHERE "
                           "TABLE_SCHEMA = " +
                               in +
                               "), (SELECT GROUP_CONCAT(ROUTINE_NAME ORDER BY 1) FROM "
                               "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
                               in +
                               "), (SELECT GROUP_CONCAT(TRIGGER_NAME) FROM "
                               "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " +
                               in +
                               "), (SELECT GROUP_CONCAT(EVENT_NAME) FROM "
                               "information_schema.EVENTS WHERE EVENT_SCHEMA = " +
                               in + "))");
  };
  const std::string before = counts();
  ASSERT_EQ(before, "t1,t2,vf,vv,f,p,t_audit,ev");
  try {
    restore::swap_into_place(s, scratch, target.name());
    ADD_FAILURE() << "the swap went ahead";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("could not be put back"), std::string::npos) << e.what();
  }
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(target.scalar("SELECT w FROM vv"), "6");
  // The new content stood in place for a moment and may have been written to: it went back to the
  // scratch, which is kept aside in the journal for the target instead of dropped as an unfinished copy.
  std::string why;
  EXPECT_FALSE(restore::drop_scratch_database(s, scratch, why));
  bool kept = false;
  for (const auto& l : restore::find_leftovers(s))
    kept = kept || (l.name == scratch && l.kind == "aside" && l.target == target.name());
  EXPECT_TRUE(kept) << why;
  t::mysql_exec(my, "DROP DATABASE IF EXISTS `" + scratch + "`");
  EXPECT_EQ(my_leftovers(my, target.name()), 0);
}

}  // namespace
