// The test restore of one plan database against the test servers: backups made by the panel
// (PostgreSQL and MariaDB; local folder and S3 bucket) restored into scratch databases with exact
// counts and dropped again; the refusals that protect production databases; damaged archives and
// scripts with client commands; stops before and after the import.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/plans/test_restore.h"
#include "app/repository_files/upload_origin.h"
#include "app/repository_files/written_backups.h"
#include "app/restore/restore_support.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "db_engines/postgres/postgres.h"
#include "metadata/master_key.h"
#include "metadata/settings_store.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_s3.h"
#include "storage/repo_usage.h"
#include "storage_servers.h"
#include "support/run_panel.h"
#include "support/shadow_names.h"
#include "util/crypto.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace plans = brenmoor::app::plans;
namespace backup = brenmoor::app::backup;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
using nlohmann::json;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

const char* kPgSeed =
    "CREATE TABLE customers (id serial PRIMARY KEY, name text);"
    "CREATE TABLE orders (id serial PRIMARY KEY, customer_id int REFERENCES customers(id), total numeric);"
    "CREATE TABLE audit_trail (note text);"  // no index: the catalogue reads -1 rows until ANALYZE
    "INSERT INTO customers (name) SELECT 'c' || g FROM generate_series(1, 250) g;"
    "INSERT INTO orders (customer_id, total) SELECT 1 + g % 250, g * 1.5 FROM generate_series(1, 1200) g;"
    "INSERT INTO audit_trail SELECT 'n' || g FROM generate_series(1, 50) g;";

const char* kMysqlSeed[] = {
    "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))",
    "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer_id INT, total DECIMAL(10,2))",
    "CREATE TABLE notes (note VARCHAR(20))",
    "INSERT INTO customers (name) SELECT CONCAT('c', seq) FROM seq_1_to_250",
    "INSERT INTO orders (customer_id, total) SELECT 1 + seq % 250, seq * 1.5 FROM seq_1_to_1200",
    "INSERT INTO notes SELECT CONCAT('n', seq) FROM seq_1_to_7"};

using brenmoor::testing::PgDropper;
using brenmoor::testing::MyDropper;

bool pg_has(const t::ServerParams& s, const std::string& db) {
  std::string lit;
  for (char c : db) lit += c == '\'' ? std::string("''") : std::string(1, c);
  return t::pg_scalar(s, "SELECT count(*) FROM pg_database WHERE datname = '" + lit + "'") == "1";
}
bool my_has(const t::ServerParams& s, const std::string& db) {
  return t::mysql_scalar(
             s, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") == "1";
}

//! Records the progress of one test restore; stops it from `stop_at` percent on.
//! The load's line is told from its own thread too.
struct Watch {
  std::vector<int> percents;
  std::vector<std::string> messages;
  int stop_at = 1000;
  std::mutex mu;
  std::function<void(double, const std::string&)> progress() {
    return [this](double p, const std::string& m) {
      std::lock_guard lock(mu);
      percents.push_back(static_cast<int>(p));
      messages.push_back(m);
    };
  }
  std::function<bool()> cancel() {
    return [this] {
      std::lock_guard lock(mu);
      return !percents.empty() && percents.back() >= stop_at;
    };
  }
  int last() {
    std::lock_guard lock(mu);
    return percents.empty() ? -1 : percents.back();
  }
};

class TestRestore : public t::RunPanel {
 protected:
  void SetUp() override {
    RunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_server(7, "pg", "postgres", pg_);
  }
  std::string backup_of(const std::string& db, int server, int repository) {
    return backup_file(db, server, repository);
  }
  //! A .kvz under the configured key holding `sql`, stored as the newest backup of `db` in the
  //! server folder `folder` ("server_<id>_<name>") and, unless `by_hand`, recorded as this panel's.
  std::string planted(const std::string& db, const std::string& folder, const std::string& sql,
                      bool by_hand = false) {
    const fs::path plain = work_.path() / "planted.sql";
    std::ofstream(plain) << sql;
    const std::string name = db + "_2099-01-01_00-00-00.kvz";
    fs::create_directories(repo_ / folder / db);
    brenmoor::archive::create_archive(plain.string(), (repo_ / folder / db / name).string(),
                                      brenmoor::metadata::_backup_encryption_key());
    if (!by_hand) record(db, folder, name);
    return name;
  }
  //! Records the stored file as written by this panel's backup run.
  void record(const std::string& db, const std::string& folder, const std::string& name) {
    const fs::path p = repo_ / folder / db / name;
    brenmoor::app::repository_files::record_written_backup(
        {std::stoll(folder.substr(7, folder.find('_', 7) - 7)), 1, db, name,
         static_cast<long long>(fs::file_size(p)), brenmoor::util::sha256_hex_of_file(p.string())});
  }
  json run(const std::string& db, std::optional<long long> server, long long repo, long long target,
           const std::string& suffix, bool cleanup, Watch* w = nullptr, bool native = false) {
    Watch local;
    Watch& watch = w ? *w : local;
    return plans::_run_test_restore_single(db, server, repo, target, suffix, cleanup, "latest", std::nullopt,
                                           watch.progress(), watch.cancel(), native);
  }
};

// ---- restores with exact counts -------------------------------------------------------------------

TEST_F(TestRestore, PostgresBackupsFromFolderAndBucketRestoreWithExactCountsAndAreDropped) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  auto cfg = s3.config();
  cfg.prefix = "tr_" + t::unique_name("p");
  exec(
      "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (3, "
      "'b', 's3://" +
      cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
      brenmoor::storage::s3_config_text(cfg) + "')");
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string scratch = src.name() + "_test";
  PgDropper drop{pg_, scratch};
  for (int repo : {1, 3}) {
    SCOPED_TRACE(repo == 1 ? "folder" : "bucket");
    const std::string file = backup_of(src.name(), 7, repo);
    Watch w;
    auto r = run(src.name(), 7, repo, 7, "_test", true, &w);
    EXPECT_EQ(r["status"], "OK") << r.dump();
    EXPECT_EQ(r["file"], file);
    EXPECT_EQ(r["target_db"], scratch);
    EXPECT_EQ(r["detail"], "");
    EXPECT_EQ(r["tables"], 3);
    EXPECT_EQ(r["rows"], 1500) << "exact rows, also of the table without an index";
    EXPECT_EQ(r["cleaned_up"], true);
    EXPECT_TRUE(r["elapsed"].is_number());
    EXPECT_FALSE(pg_has(pg_, scratch)) << "dropped after the test";
    // The load's figure moves with the script's bytes sent, between the import's start and the count.
    ASSERT_GE(w.percents.size(), 8u);
    EXPECT_EQ(std::vector<int>(w.percents.begin(), w.percents.begin() + 4), (std::vector<int>{2, 4, 6, 12}));
    EXPECT_EQ(std::vector<int>(w.percents.end() - 3, w.percents.end()), (std::vector<int>{96, 98, 100}));
    EXPECT_TRUE(std::is_sorted(w.percents.begin(), w.percents.end())) << ::testing::PrintToString(w.percents);
    EXPECT_EQ(w.percents[w.percents.size() - 4], 95);
    const auto bytes_line = std::find_if(w.messages.begin(), w.messages.end(), [&](const std::string& m) {
      return m.starts_with("\U0001F4E5 Loading database: " + scratch + " (100%) \u2014 ") &&
             m.find(" of ") != std::string::npos;
    });
    EXPECT_NE(bytes_line, w.messages.end()) << ::testing::PrintToString(w.messages);
    EXPECT_EQ(w.messages.back(), src.name() + " OK (tables: 3, rows: 1500)");
    EXPECT_EQ(src.scalar("SELECT count(*) FROM orders"), "1200") << "the source is never touched";
  }

  // Kept when the plan says so, with the panel's mark; the next test replaces it.
  for (int round = 0; round < 2; ++round) {
    auto r = run(src.name(), 7, 1, 7, "_test", false);
    ASSERT_EQ(r["status"], "OK") << r.dump();
    EXPECT_EQ(r["cleaned_up"], false);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM orders", scratch), "1200");
    EXPECT_EQ(
        t::pg_scalar(pg_, "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '" +
                              scratch + "'"),
        brenmoor::app::restore::TEST_DB_MARK);
  }
  expect_staging_clean();
}

// A backup of a database whose owner shadowed the catalogue's functions and operators: the test
// database is counted by the load's own login on the pinned path, and nothing of the backup runs
// as the registered login.
TEST_F(TestRestore, AShadowedDatabaseIsCountedWithoutRunningItsNames) {
  t::ShadowDatabase src(pg_);
  const std::string scratch = src.name() + "_test";
  PgDropper drop{pg_, scratch};
  backup_of(src.name(), 7, 1);
  auto r = run(src.name(), 7, 1, 7, "_test", false);
  ASSERT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(r["tables"], 3);
  EXPECT_EQ(r["rows"], 7);
  EXPECT_EQ(t::pg_scalar(pg_,
                         "SET search_path = pg_catalog; SELECT string_agg(concat(who, ':', what), ',') FROM "
                         "public.shadow_marks",
                         scratch),
            "");
  EXPECT_EQ(src.marks(), "");
  EXPECT_FALSE(src.owner_is_superuser());
}

// While a PostgreSQL test copy loads, PUBLIC may neither sign in to it nor make temporary tables
// there: a table's generated columns record what PUBLIC may do as its rows are loaded. A copy kept
// afterwards is handed over as any new database is.
TEST_F(TestRestore, APostgresTestCopyIsThePanelsAloneWhileItLoads) {
  t::ScratchPgDatabase src(pg_);
  src.exec(
      "CREATE FUNCTION public.public_may(what text) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
      "$$ SELECT pg_catalog.has_database_privilege('public', pg_catalog.current_database(), what) $$;"
      "CREATE TABLE public.seen (id int,"
      " may_connect boolean GENERATED ALWAYS AS (public.public_may('CONNECT')) STORED,"
      " may_temp boolean GENERATED ALWAYS AS (public.public_may('TEMPORARY')) STORED);"
      "INSERT INTO public.seen (id) VALUES (1);");
  ASSERT_EQ(src.scalar("SELECT concat(may_connect, ',', may_temp) FROM public.seen"), "t,t")
      << "the source is open to PUBLIC, so the copy's row shows what the load changed";
  const std::string copy = src.name() + "_test";
  PgDropper drop{pg_, copy};
  backup_of(src.name(), 7, 1);
  auto r = run(src.name(), 7, 1, 7, "_test", false);
  ASSERT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT concat(may_connect, ',', may_temp) FROM public.seen", copy), "f,f")
      << "PUBLIC could sign in to or make temporary tables in the copy while it loaded";
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT concat(has_database_privilege('public', '" + copy +
                                  "', 'CONNECT'), ',', has_database_privilege('public', '" + copy +
                                  "', 'TEMPORARY'))"),
            "t,t")
      << "the kept copy is handed over";
}

TEST_F(TestRestore, MariadbBackupRestoresWithExactCountsAndIsDropped) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my);
  t::ScratchMysqlDatabase src(my);
  for (const char* sql : kMysqlSeed) src.exec(sql);
  const std::string file = backup_of(src.name(), 8, 1);
  const std::string scratch = src.name() + "_t";
  MyDropper drop{my, scratch};
  auto r = run(src.name(), 8, 1, 8, "_t", false);
  ASSERT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(r["file"], file);
  EXPECT_EQ(r["tables"], 3);
  EXPECT_EQ(r["rows"], 1457);
  EXPECT_EQ(r["cleaned_up"], false);
  EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM orders", scratch), "1200");
  // The kept scratch database carries the mark, so the next test may replace it, and drop it.
  r = run(src.name(), 8, 1, 8, "_t", true);
  ASSERT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(r["rows"], 1457);
  EXPECT_EQ(r["cleaned_up"], true);
  EXPECT_FALSE(my_has(my, scratch));
  EXPECT_EQ(src.scalar("SELECT count(*) FROM orders"), "1200");
  expect_staging_clean();
}

// ---- production databases are never a target ------------------------------------------------------------

// A name the backup accepts (a blank, a quote, a dot, letters outside ASCII) is test-restored too.
TEST_F(TestRestore, OddlyNamedDatabasesAreTestRestored) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my);
  const std::string name = "Sales DB.o'ż " + t::unique_name("n").substr(2);
  {
    t::ScratchPgDatabase src(pg_, name);
    src.exec("CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, 12)");
    backup_of(name, 7, 1);
    PgDropper drop{pg_, name + "_test"};
    auto r = run(name, 7, 1, 7, "_test", true);
    EXPECT_EQ(r["status"], "OK") << r.dump();
    EXPECT_EQ(r["rows"], 12);
    EXPECT_FALSE(pg_has(pg_, name + "_test"));
  }
  {
    t::ScratchMysqlDatabase src(my, name);
    src.exec("CREATE TABLE items (id INT)");
    src.exec("INSERT INTO items SELECT seq FROM seq_1_to_12");
    backup_of(name, 8, 1);
    MyDropper drop{my, name + "_t"};
    auto r = run(name, 8, 1, 8, "_t", true);
    EXPECT_EQ(r["status"], "OK") << r.dump();
    EXPECT_EQ(r["rows"], 12);
  }
}

TEST_F(TestRestore, RefusalsLeaveSourceAndForeignDatabasesUntouched) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my);
  t::ScratchPgDatabase pg_src(pg_);
  pg_src.exec(kPgSeed);
  backup_of(pg_src.name(), 7, 1);
  t::ScratchMysqlDatabase my_src(my);
  for (const char* sql : kMysqlSeed) my_src.exec(sql);
  backup_of(my_src.name(), 8, 1);
  // Real databases that happen to carry the scratch names.
  PgDropper pg_drop{pg_, pg_src.name() + "_copy"};
  t::pg_exec(pg_, "CREATE DATABASE " + pg_src.name() + "_copy");
  t::pg_exec(pg_, "CREATE TABLE precious (v int); INSERT INTO precious VALUES (42)", pg_src.name() + "_copy");
  MyDropper my_drop{my, my_src.name() + "_copy"};
  t::mysql_exec(my, "CREATE DATABASE `" + my_src.name() + "_copy`");
  t::mysql_exec(my, "CREATE TABLE precious (v INT)", my_src.name() + "_copy");
  t::mysql_exec(my, "INSERT INTO precious VALUES (42)", my_src.name() + "_copy");

  struct Case {
    const char* what;
    bool pg;
    std::string suffix;
    std::string detail_start;
  };
  const Case cases[] = {
      {"blank suffix, PostgreSQL", true, "", "The test database suffix must not be blank."},
      {"blanks as suffix, PostgreSQL", true, "   ", "The test database suffix must not be blank."},
      {"blank suffix, MariaDB", false, " ", "The test database suffix must not be blank."},
      {"foreign database of the scratch name, PostgreSQL", true, "_copy",
       "Database " + pg_src.name() + "_copy exists"},
      {"foreign database of the scratch name, MariaDB", false, "_copy",
       "Database " + my_src.name() + "_copy exists"},
      {"scratch name fails the name rule", true, "/x", "Invalid database name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.pg ? run(pg_src.name(), 7, 1, 7, c.suffix, true) : run(my_src.name(), 8, 1, 8, c.suffix, true);
    EXPECT_EQ(r["status"], "ERROR");
    EXPECT_TRUE(r["detail"].get<std::string>().starts_with(c.detail_start)) << r["detail"];
  }
  EXPECT_EQ(pg_src.scalar("SELECT count(*) FROM orders"), "1200");
  EXPECT_EQ(my_src.scalar("SELECT count(*) FROM orders"), "1200");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT v FROM precious", pg_src.name() + "_copy"), "42");
  EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM precious", my_src.name() + "_copy"), "42");
  expect_staging_clean();
}

// ---- failures and stops
// -------------------------------------------------------------------------------------

TEST_F(TestRestore, BadBackupsFailBeforeTheScratchDatabaseIsTouched) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string scratch = src.name() + "_test";
  PgDropper drop{pg_, scratch};
  backup_of(src.name(), 7, 1);
  // A kept scratch database of an earlier test stays while the newer backups fail.
  ASSERT_EQ(run(src.name(), 7, 1, 7, "_test", false)["status"], "OK");
  const std::string folder = "server_7_pg";

  struct Case {
    const char* what;
    std::string sql;
    std::string detail_part;
  };
  const Case cases[] = {
      {"a client command in the script", "CREATE TABLE x (v int);\n\\! touch /tmp/owned\n", "(line 2)"},
      {"SQL that fails", "CREATE TABLE x (v int);\nINSERT INTO missing VALUES (1);\n",
       "Import SQL failed: line 2: ERROR:  relation \"missing\" does not exist"},
      // The load's own login may not: the server's words, as a restore gives them.
      {"a setting the load login may not make",
       "SET session_replication_role = replica;\nCREATE TABLE x (v int);\n",
       "Import SQL failed: line 1: ERROR:  permission denied to set parameter \"session_replication_role\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = planted(src.name(), folder, c.sql);
    auto r = run(src.name(), 7, 1, 7, "_test", true);
    fs::remove(repo_ / folder / src.name() / file);
    EXPECT_EQ(r["status"], "ERROR");
    EXPECT_EQ(r["file"], file);
    EXPECT_NE(r["detail"].get<std::string>().find(c.detail_part), std::string::npos) << r["detail"];
    EXPECT_FALSE(r.contains("cleaned_up"));
  }
  // The refused script never reached the scratch database; the failed import was dropped.
  EXPECT_FALSE(pg_has(pg_, scratch));

  // A damaged archive: nothing on the server is created.
  const std::string file = planted(src.name(), folder, "SELECT 1;");
  {
    std::fstream f(repo_ / folder / src.name() / file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.write("garbage!", 8);
  }
  record(src.name(), folder, file);  // damaged as the run wrote it: the load, not the origin, refuses it
  auto r = run(src.name(), 7, 1, 7, "_test", true);
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_FALSE(r["detail"].get<std::string>().empty());
  EXPECT_FALSE(pg_has(pg_, scratch));
  expect_staging_clean();
}

// A MariaDB script that names a database, test-restored: it loads into the test database or fails
// naming the statement; the source and the other database keep every row.
TEST_F(TestRestore, AMariadbScriptThatNamesADatabaseWritesOnlyTheTestDatabase) {
  BRENMOOR_REQUIRE_MYSQL(my);
  add_server(8, "maria", "mysql", my);
  t::ScratchMysqlDatabase src(my);
  t::ScratchMysqlDatabase other(my);
  src.exec("CREATE TABLE t (x INT)");
  src.exec("INSERT INTO t VALUES (1), (2)");
  other.exec("CREATE TABLE t (x INT)");
  other.exec("INSERT INTO t VALUES (3), (4), (5)");
  backup_of(src.name(), 8, 1);
  const std::string scratch = src.name() + "_t";
  MyDropper drop{my, scratch};
  const std::string data = "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (7), (8), (9);\n";
  const std::string s = src.name(), o = other.name();
  struct Case {
    const char* what;
    std::string sql;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"a --databases dump of the source", "CREATE DATABASE `" + s + "`;\nUSE `" + s + "`;\n" + data, nullptr},
      {"a --databases dump of another database", "CREATE DATABASE `" + o + "`;\nUSE `" + o + "`;\n" + data, nullptr},
      {"USE of another database mid-file", data + "USE `" + o + "`;\nDELETE FROM t;\n", "(line 3)"},
      {"DROP DATABASE of another database", data + "DROP DATABASE `" + o + "`;\n", "(line 3)"},
      {"a qualified INSERT into another database", data + "INSERT INTO `" + o + "`.t VALUES (6);\n",
       "INSERT command denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = planted(s, "server_8_maria", c.sql);
    auto r = run(s, 8, 1, 8, "_t", true);
    fs::remove(repo_ / "server_8_maria" / s / file);
    if (c.error) {
      EXPECT_EQ(r["status"], "ERROR") << r.dump();
      EXPECT_NE(r["detail"].get<std::string>().find(c.error), std::string::npos) << r["detail"];
    } else {
      EXPECT_EQ(r["status"], "OK") << r.dump();
      EXPECT_EQ(r["rows"], 3);
    }
    EXPECT_EQ(src.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "1,2");
    EXPECT_EQ(other.scalar("SELECT GROUP_CONCAT(x ORDER BY x) FROM t"), "3,4,5");
  }
  expect_staging_clean();
}

// A plan runs unattended: an upload, a file no record of this panel proves, or a file whose origin
// cannot be read, is never its newest backup to load, and the test server gets nothing.
TEST_F(TestRestore, AnUploadedNewestBackupEndsInErrorAndCreatesNothing) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string scratch = src.name() + "_test";
  PgDropper drop{pg_, scratch};
  const fs::path dir = repo_ / "server_7_pg" / src.name();
  // The mark keeps UTC; the refusal names the time in the application zone.
  brenmoor::metadata::set_setting("app", "timezone", "Europe/Warsaw");
  struct Case {
    const char* what;
    std::function<void(const fs::path& mark)> mark;
    std::string detail;
    bool by_hand;  // no write record holds its bytes (a record would make it the panel's own)
  };
  const Case cases[] = {
      {"an upload's mark",
       [](const fs::path& m) { std::ofstream(m) << brenmoor::app::repository_files::origin_mark_text({"jan", "2026-03-02 10:00"}); },
       "was uploaded by jan on 02/03/2026, 11:00:00, not made by this panel; a test restore takes only this panel's backups.",
       true},
      {"a mark that cannot be read", [](const fs::path& m) { fs::create_directories(m); },
       "could not be checked; only the administrator can restore it now.", false},
  };
  const std::string foreign = "was not made by this panel; a test restore takes only this panel's backups.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = planted(src.name(), "server_7_pg", "CREATE TABLE intruder (v int);\n", c.by_hand);
    c.mark(dir / brenmoor::app::repository_files::origin_mark_name(file));
    auto r = run(src.name(), 7, 1, 7, "_test", true);
    EXPECT_EQ(r["status"], "ERROR");
    EXPECT_EQ(r["file"], file);
    EXPECT_NE(r["detail"].get<std::string>().find(c.detail), std::string::npos) << r["detail"];
    EXPECT_FALSE(pg_has(pg_, scratch));
    fs::remove_all(dir / brenmoor::app::repository_files::origin_mark_name(file));
  }
  // Files written into the folder by hand, no mark beside them: a plain script, a .kvz sealed
  // with this installation's key.
  const struct {
    const char* what;
    std::function<std::string()> plant;
  } by_hand[] = {
      {"a plain script",
       [&] {
         const std::string name = src.name() + "_2099-01-02_00-00-00.sql";
         std::ofstream(dir / name) << "CREATE TABLE intruder (v int);\n";
         return name;
       }},
      {"a .kvz nobody recorded",
       [&] { return planted(src.name(), "server_7_pg", "CREATE TABLE intruder (v int);\n", true); }},
  };
  for (const auto& c : by_hand) {
    SCOPED_TRACE(c.what);
    const std::string file = c.plant();
    auto r = run(src.name(), 7, 1, 7, "_test", true);
    EXPECT_EQ(r["status"], "ERROR");
    EXPECT_EQ(r["file"], file);
    EXPECT_NE(r["detail"].get<std::string>().find(foreign), std::string::npos) << r["detail"];
    EXPECT_FALSE(pg_has(pg_, scratch));
    fs::remove(dir / file);
  }
  // Recorded by this panel and without a mark, the same file is test-restored.
  planted(src.name(), "server_7_pg", "CREATE TABLE intruder (v int);\n");
  EXPECT_EQ(run(src.name(), 7, 1, 7, "_test", true)["status"], "OK");
  expect_staging_clean();
}

TEST_F(TestRestore, StopsBeforeAndDuringTheImportCancelAndAStopAfterItChangesNothing) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string scratch = src.name() + "_test";
  PgDropper drop{pg_, scratch};
  backup_of(src.name(), 7, 1);
  struct Case {
    int stop_at;
    const char* status;
    const char* detail;
  };
  for (const Case c : {Case{2, "ERROR", "CANCELLED"}, Case{12, "ERROR", "CANCELLED"}, Case{96, "OK", ""}}) {
    SCOPED_TRACE(c.stop_at);
    Watch w;
    w.stop_at = c.stop_at;
    auto r = run(src.name(), 7, 1, 7, "_test", true, &w);
    EXPECT_EQ(r["status"], c.status) << r.dump();
    EXPECT_EQ(r["detail"], c.detail);
    EXPECT_TRUE(r["elapsed"].is_number());
    if (c.stop_at == 96) {
      EXPECT_EQ(r["rows"], 1500);
      EXPECT_EQ(r["cleaned_up"], true);
      EXPECT_FALSE(pg_has(pg_, scratch));
    }
  }

  // A stop while psql imports ends psql; what it left keeps the mark, so the next test replaces it.
  const std::string slow =
      planted(src.name(), "server_7_pg", "CREATE TABLE t (v int);\nSELECT pg_sleep(60);\n");
  Watch w;
  std::optional<std::chrono::steady_clock::time_point> import_began;
  const auto started = std::chrono::steady_clock::now();
  auto r = plans::_run_test_restore_single(
      src.name(), 7, 1, 7, "_test", true, "latest", std::nullopt, w.progress(),
      [&] {
        if (!import_began && w.last() == 12) import_began = std::chrono::steady_clock::now();
        return import_began &&
               std::chrono::steady_clock::now() - *import_began > std::chrono::milliseconds(1500);
      },
      false);
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_EQ(r["detail"], "CANCELLED");
  EXPECT_EQ(r["file"], slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "psql was ended, not awaited";
  EXPECT_TRUE(pg_has(pg_, scratch));
  fs::remove(repo_ / "server_7_pg" / src.name() / slow);
  EXPECT_EQ(run(src.name(), 7, 1, 7, "_test", true)["status"], "OK");
  EXPECT_FALSE(pg_has(pg_, scratch));
  expect_staging_clean();
}

TEST_F(TestRestore, TargetsTheWorkerCannotUseAnswerPerDatabase) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  backup_of(src.name(), 7, 1);
  exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (9, 'down', "
      "'postgres', "
      "'127.0.0.1', 1, 'postgres', " +
      sealed_literal("x") + ")");
  struct Case {
    const char* what;
    long long target;
    bool native;
    std::string db;
    std::string status, detail_start;
  };
  // A catalogued native FULL, so the native case reaches the target check.
  exec("INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, file_name, "
       "finished_at) VALUES (7, 1, '" + src.name() + "', gen_random_uuid(), 'full', 'f.bak', now())");
  const Case cases[] = {
      {"no backup", 7, false, "nothing_here", "NO_BACKUP", "No backup found for nothing_here"},
      {"unknown test server", 99, false, src.name(), "ERROR", "Cannot load test server credentials (id=99)"},
      {"unreachable test server", 9, false, src.name(), "ERROR", "psql"},
      {"native plan on a PostgreSQL test server", 7, true, src.name(), "ERROR",
       "Native verification requires an MS SQL test target server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.db, 7, 1, c.target, "_test", true, nullptr, c.native);
    EXPECT_EQ(r["status"], c.status) << r.dump();
    EXPECT_TRUE(r["detail"].get<std::string>().starts_with(c.detail_start)) << r["detail"];
  }
}

}  // namespace
