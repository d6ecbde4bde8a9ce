// The single-database backup run end to end against the test servers: PostgreSQL and MariaDB
// sources, a local folder, the Samba share and the S3 bucket as repositories; each archive is read
// back and restored into a fresh database. Also the failure road and a stop in each stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/restore/mssql_server_model.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/safe_clients.h"
#include "metadata/master_key.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/repo_s3.h"
#include "storage_servers.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "support/server_credentials.h"
#include "util/files.h"
#include "util/subprocess.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;

namespace {

// The metric writer hands SERVER / PGPASSWORD of the base configuration to the registry: point
// them at the test server before the configuration is first built.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// Restored copies are compared by these counts, 250 customers and 1200 orders. The customers go in
// first because orders refer to them, and 1 + g % 250 stays within their ids 1 to 250: g = 249
// gives 250 and g = 250 gives 1.
const char* kPgSeed =
    "CREATE TABLE customers (id serial PRIMARY KEY, name text);"
    "CREATE TABLE orders (id serial PRIMARY KEY, customer_id int REFERENCES customers(id), total numeric);"
    "INSERT INTO customers (name) SELECT 'c' || g FROM generate_series(1, 250) g;"
    "INSERT INTO orders (customer_id, total) SELECT 1 + g % 250, g * 1.5 FROM generate_series(1, 1200) g;";

// The same row counts for MariaDB, one statement per string because each is sent by its own exec
// call. The seq_1_to_N tables come from MariaDB's Sequence engine, which MySQL does not have.
const char* kMysqlSeed[] = {
    "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))",
    "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer_id INT, total DECIMAL(10,2))",
    "INSERT INTO customers (name) SELECT CONCAT('c', seq) FROM seq_1_to_250",
    "INSERT INTO orders (customer_id, total) SELECT 1 + seq % 250, seq * 1.5 FROM seq_1_to_1200"};

// Adds reading back and comparing of archives to the panel fixture. A test registers its database
// server under an id of its choice and names the same id in the options of the run.
class BackupRun : public t::RunPanel {
 protected:
  // Counts by outcome. Adding both counts shows that a stop has written no audit row of either
  // kind.
  long long audit_rows(bool success) {
    return std::stoll(scalar(std::string("SELECT count(*) FROM audit_log WHERE action_type = 'backup' AND success = ") +
                             (success ? "true" : "false")));
  }

  //! The archive decoded back to SQL in the work folder.
  fs::path read_back(const fs::path& archive) {
    // The name is fixed, so the returned path stands for the latest read-back only. The key is
    // fetched at the time of the call and must still be the one the run used for the archive.
    const fs::path sql = work_.path() / "readback.sql";
    brenmoor::archive::extract_archive(archive.string(), sql.string(), brenmoor::metadata::_backup_encryption_key());
    return sql;
  }

  void restore_pg_and_compare(const fs::path& sql, const t::ServerParams& s, const t::ScratchPgDatabase& src) {
    // The script goes into a new database, so the rows counted there can only come from the
    // archive. The source is counted after the restore and must still exist and be unchanged by
    // then.
    t::ScratchPgDatabase target(s);
    const auto c = t::credentials_of(s, "postgres");
    brenmoor::db_engines::ChildRequest base;
    // Bounds the psql child, so that a script that hangs ends in a failure and does not block the
    // suite.
    base.timeout = std::chrono::seconds(60);
    brenmoor::db_engines::run_psql_script("psql", c, target.name(), sql, base);
    for (const char* table : {"customers", "orders"})
      EXPECT_EQ(target.scalar(std::string("SELECT count(*) FROM ") + table),
                src.scalar(std::string("SELECT count(*) FROM ") + table))
          << table;
  }

  //! Repository 3: a bucket of the S3 test server with `cfg`'s bucket and prefix.
  void add_bucket_repository(const brenmoor::storage::S3Config& cfg, const t::S3Server& s3) {
    // The values are pasted into the statement as they are, so none may contain a single quote.
    // sealed_literal is the exception: it brings its own quotes, and adding more around it would
    // break the SQL.
    exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (3, 'b', "
         "'s3://" + cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
         brenmoor::storage::s3_config_text(cfg) + "')");
  }

  //! A single run (no report mail) that must succeed; its record.
  backup::Record backup_ok(const std::string& db, int server, int repository) {
    backup::BackupOptions o;
    o.server_id = server;
    o.repository_id = repository;
    o.send_email_report = false;
    auto info = backup::run_backup(db, "ola", o);
    // No value means the run was stopped before it began. It is turned into a record with a status
    // of its own, so the caller can read the status without testing for a value. The EXPECT below
    // does not end the test, which is why callers assert the status again before they use the file
    // name.
    if (!info) return backup::Record{{"status", "stopped"}};
    EXPECT_EQ((*info)["status"], "OK") << info->dump();
    return *info;
  }
};

// ---- PostgreSQL and MariaDB into a local folder, read back and restored ----------------------------

TEST_F(BackupRun, PostgresIntoLocalFolderRestoresWithSameRowCounts) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  // The blank in the name is deliberate: it has to come back as an underscore in the folder,
  // server_7_Main_PG.
  add_server(7, "Main PG", "postgres", pg_, pg_.password);
  std::vector<int> progress;
  backup::BackupOptions o;
  o.server_id = 7;
  o.repository_id = 1;
  o.send_email_report = false;
  o.progress_callback = [&](int p, const std::string&) { progress.push_back(p); };
  auto info = backup::run_backup(src.name(), "ola", o);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ((*info)["status"], "OK") << info->dump();
  const std::string file = (*info)["file"];
  // The layout under a repository is server folder, database, file. The share and the bucket tests
  // expect the same one.
  const fs::path archive = repo_ / "server_7_Main_PG" / src.name() / file;
  ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
  EXPECT_TRUE(file.ends_with(".kvz"));
  EXPECT_EQ((*info)["size_bytes"].get<long long>(), static_cast<long long>(fs::file_size(archive)));
  // Whole kilobytes, rounded down: an archive of 2047 bytes is recorded as 1.
  EXPECT_EQ((*info)["size_kb"].get<long long>(), static_cast<long long>(fs::file_size(archive) / 1024));
  EXPECT_EQ((*info)["repository_id"], 1);
  // The record carries the Polish wording here, the one backup_status_text gives for "pl".
  EXPECT_TRUE((*info)["compression_info"].get<std::string>().starts_with("OK (kompresja: "));
  EXPECT_GT((*info)["sql_size_bytes"].get<long long>(), 0);
  // Other tests hang on these numbers: 2, 46 and 88 are where they ask for a stop in the dump, the
  // archive and the upload, and 88 is also where the share's folder is replaced. Whoever moves a
  // checkpoint has to move it there too.
  for (int checkpoint : {2, 45, 46, 88})
    EXPECT_NE(std::find(progress.begin(), progress.end(), checkpoint), progress.end()) << checkpoint;
  EXPECT_LE(*std::max_element(progress.begin(), progress.end()), 100);

  restore_pg_and_compare(read_back(archive), pg_, src);

  // The line carries the archive's bytes after its server.
  EXPECT_NE(history().find(",Backup," + src.name() + "," + file + ",OK,ola,7," +
                           std::to_string(fs::file_size(archive)) + "\n"),
            std::string::npos)
      << history();
  EXPECT_EQ(audit_rows(true), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics WHERE database_name = '" + src.name() + "' AND backup_file = '" +
                   file + "'"),
            "1");
  // Turning the mail off does not turn off the report: its row is still written for a single run,
  // while a batch run writes none.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'backup'"), "1");
  auto mon = jobs::task_status_snapshot();
  EXPECT_EQ(mon["running"], false);
  // A finished run leaves the monitor at 100, a failed one at 0 with the error flag set.
  EXPECT_EQ(mon["progress"], 100);
  expect_staging_clean();
}

TEST_F(BackupRun, MariadbIntoLocalFolderRestoresWithSameRowCounts) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  t::ScratchMysqlDatabase src(my);
  for (const char* sql : kMysqlSeed) src.exec(sql);
  add_server(8, "maria", "mysql", my, my.password);
  backup::BackupOptions o;
  // The ids are given as text here and as numbers in the PostgreSQL test; both forms must lead to
  // the same stored server and repository.
  o.server_id = "8";
  o.repository_id = "1";
  o.batch_mode = true;
  auto info = backup::run_backup(src.name(), "ola", o);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ((*info)["status"], "OK") << info->dump();
  const fs::path archive = repo_ / "server_8_maria" / src.name() / (*info)["file"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(archive));
  // Batch runs leave the report to their caller.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports"), "0");

  const fs::path sql = read_back(archive);
  t::ScratchMysqlDatabase target(my);
  const auto c = t::credentials_of(my);
  auto cmd = brenmoor::db_engines::mysql_script_command("mysql", c, target.name());
  brenmoor::db_engines::ChildRequest req;
  // The command comes as arguments plus environment, and both have to be handed on. The SQL itself
  // reaches the client on standard input.
  req.argv = cmd.argv;
  req.env = cmd.env;
  req.stdin_file = sql;
  req.timeout = std::chrono::seconds(60);
  auto res = brenmoor::db_engines::run_child(req);
  ASSERT_EQ(res.exit_code, 0) << res.stderr_text;
  for (const char* table : {"customers", "orders"})
    EXPECT_EQ(target.scalar(std::string("SELECT count(*) FROM ") + table),
              src.scalar(std::string("SELECT count(*) FROM ") + table));
  expect_staging_clean();
}

// A server saved without a login signs in as its engine's own default user on every road: its
// database list and its backup alike (a MariaDB one once signed in as "postgres"). The SQL Server
// row is the scripted server, saved without a port too: every connection it sees names "sa" and
// 1433. (The real servers run on free ports, so their rows keep the port.)
TEST_F(BackupRun, AServerSavedWithoutALoginUsesItsEnginesDefaultUserEverywhere) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  struct Case {
    const char* engine;
    std::optional<t::ServerParams> server;  // nullopt: the scripted SQL Server
    int id;
    std::string folder;
  } cases[] = {
      {"postgres", pg_, 17, "server_17_blank_postgres"},
      {"mysql", my, 18, "server_18_blank_mysql"},
      {"mssql", std::nullopt, 19, "server_19_blank_mssql"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string engine = c.engine;
    // With the login left blank the engine's default user signs in, so the row proves something
    // only if the test server's login is that user. GTEST_SKIP returns from the whole test, so the
    // rows after this one are not run either.
    if (c.server && c.server->user != brenmoor::db_engines::engine_traits(engine).default_user)
      GTEST_SKIP() << "the test server's login is not the engine's default user";
    // One of the three is filled per row. They are declared outside the branches so that the
    // source lives until the row has listed it and backed it up.
    std::optional<t::ScratchPgDatabase> pg_src;
    std::optional<t::ScratchMysqlDatabase> my_src;
    std::optional<t::SqlServerModel> sql;
    std::string name;
    if (engine == "postgres") {
      pg_src.emplace(pg_);
      pg_src->exec(kPgSeed);
      name = pg_src->name();
    } else if (engine == "mysql") {
      my_src.emplace(my);
      for (const char* sql : kMysqlSeed) my_src->exec(sql);
      name = my_src->name();
    } else {
      sql.emplace(std::set<std::string>{"shop"});
      name = "shop";
    }
    if (c.server) {
      // Only the user is blanked, on a copy; the right password is still passed on, so a refused
      // sign-in can only be due to the user name.
      t::ServerParams blank = *c.server;
      blank.user = "";
      add_server(c.id, std::string("blank_") + c.engine, c.engine, blank, c.server->password);
    } else {
      // Written directly because this row needs a NULL port, to be filled with the engine's
      // default like the login.
      exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (" + std::to_string(c.id) +
           ", 'blank_mssql', 'mssql', 'sqlhost', NULL, '', " + sealed_literal("s3cret") + ")");
    }
    // The listing the panel's pickers use: the engine's adapter over the stored record.
    const auto stored = brenmoor::metadata::get_server_credentials(std::to_string(c.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->username, "") << "a blank login is kept blank for the engine to fill";
    const auto listed = brenmoor::db_engines::get_adapter(c.engine, *stored)->list_databases();
    // The listing goes through the adapter and the backup through the run. Both are checked on the
    // same stored record, since each could fill in the blank login differently.
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << "not listed";
    backup::BackupOptions o;
    o.server_id = std::to_string(c.id);
    o.repository_id = "1";
    o.batch_mode = true;
    const auto info = backup::run_backup(name, "ola", o);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "OK") << info->dump();
    EXPECT_TRUE(fs::is_regular_file(repo_ / c.folder / name / (*info)["file"].get<std::string>()));
    if (sql) {
      const auto connects = sql->server()->connects();
      // An empty list would let the loop below pass without checking a single connection.
      ASSERT_FALSE(connects.empty());
      for (const auto& cs : connects) {
        // The marks around the value are part of the search, so a longer name that starts with
        // "sa" does not match. The closing brace after 1433 does the same for a port such as
        // 14330.
        EXPECT_NE(cs.find(";UID={sa};"), std::string::npos) << cs;
        EXPECT_NE(cs.find("sqlhost,1433}"), std::string::npos) << cs;
      }
    }
  }
}

// ---- the failure road -----------------------------------------------------------------------------

TEST_F(BackupRun, FailingDumpGivesErrorHistoryAuditAndNoArchive) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  // Two ways to fail: server 7 exists but refuses the password, while server 9, added below, lets
  // the run in and lacks the database.
  add_server(7, "pg", "postgres", pg_, "wrong-password");
  struct Case {
    const char* label;
    int server;
    std::string db;
  } cases[] = {{"wrong password", 7, src.name()}, {"missing database", 9, "no_such_db_here"}};
  add_server(9, "pg2", "postgres", pg_, pg_.password);
  // The audit rows of the earlier cases stay in the table, so the expected count grows with each
  // case: 1 after the wrong password, 2 after the missing database.
  long long n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    backup::BackupOptions o;
    o.server_id = c.server;
    o.repository_id = 1;
    o.send_email_report = false;
    auto info = backup::run_backup(c.db, "ola", o);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "ERROR");
    // A dash takes the place of the file name when no archive was made, in the record and in the
    // history line alike.
    EXPECT_EQ((*info)["file"], "-");
    EXPECT_EQ((*info)["size_kb"], 0);
    EXPECT_TRUE((*info)["compression_info"].get<std::string>().starts_with("ERROR: "));
    EXPECT_NE(history().find(",Backup," + c.db + ",-,ERROR,ola"), std::string::npos);
    EXPECT_EQ(audit_rows(false), ++n);
    auto mon = jobs::task_status_snapshot();
    EXPECT_EQ(mon["error"], true);
    EXPECT_EQ(mon["progress"], 0);
  }
  // Checked once after both cases: neither failure may leave an archive, a metric or a report
  // behind.
  EXPECT_TRUE(files_under(repo_).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports"), "0");
  expect_staging_clean();
}

// Only a stop is a stop: a failing dump whose own words say "cancelled" (here the name of the
// database the server does not have) is a failure with its history line, never taken for a stop.
TEST_F(BackupRun, AFailureThatSaysCancelledIsAFailureNotAStop) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    backup::BackupOptions o;
    o.server_id = 8;
    o.repository_id = 1;
    o.send_email_report = false;
    o.batch_mode = batch;
    const std::string db = "cancelled_orders";
    auto info = backup::run_backup(db, "ola", o);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
    // The status alone cannot tell the two apart, because a batch run that is stopped has the
    // status ERROR as well. The text does: "ERROR: " and a reason for a failure, "CANCELLED" for a
    // stop.
    EXPECT_TRUE((*info)["compression_info"].get<std::string>().starts_with("ERROR: ")) << info->dump();
    EXPECT_NE(history().find(",Backup," + db + ",-,ERROR,ola"), std::string::npos) << history();
    if (!batch) EXPECT_EQ(jobs::task_status_snapshot()["error"], true);  // a batch leaves the monitor to its caller
  }
  EXPECT_TRUE(files_under(repo_).empty());
  expect_staging_clean();
}

TEST_F(BackupRun, UnsafeDatabaseNamesAreRefusedBeforeAnyPathOrCommand) {
  add_server(7, "pg", "postgres", pg_, pg_.password);
  // Each name would mean something else further on: a path that climbs or descends, an option to
  // the dump tool, or a connection string where PostgreSQL's clients expect a database name. The
  // last two are the empty name and one with a leading blank.
  for (const std::string db : {"../escape", "a/b", "-Fc", "host=evil dbname=x", "postgresql://evil/x", "", " pad"}) {
    SCOPED_TRACE(db);
    backup::BackupOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    auto info = backup::run_backup(db, "ola", o);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "ERROR");
  }
  std::error_code ec;
  // is_empty sees folders as well as files, so the refusal has to come before the server's folder
  // is made. With an error code it returns false on failure, which fails the check instead of
  // throwing.
  EXPECT_TRUE(fs::is_empty(repo_, ec)) << "a folder was created for a refused name";
  // This is where "../escape" would end up if it were joined to a folder directly below the work
  // folder.
  EXPECT_FALSE(fs::exists(work_.path() / "escape"));
  expect_staging_clean();
}

// ---- a dump that stalls -----------------------------------------------------------------------------

//! Holds a table lock from a client session until destroyed; the dump of that table waits on it.
struct LockHolder {
  // Null until hold_lock has started the client, which is why the destructor tests it.
  std::shared_ptr<brenmoor::util::Subprocess> child;
  brenmoor::util::ScopedTempPath script = brenmoor::util::ScopedTempPath::file({}, "lock-", ".sql");
  // The body runs before the members are destroyed, so the client is ended while its script file
  // still exists. Without this the client would sleep on for up to a minute.
  ~LockHolder() {
    if (child) child->terminate(std::chrono::milliseconds(200));
  }
};

// Starts the client on the script and returns once held() reports the lock. A failed ASSERT leaves
// only this function, so the caller has to check HasFatalFailure before going on.
void hold_lock(LockHolder& h, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& sql, const std::function<bool()>& held) {
  brenmoor::util::atomic_write(h.script.path(), sql);
  brenmoor::util::SubprocessOptions o;
  o.argv = argv;
  // The child's environment is built from env, which is why the PostgreSQL caller adds PATH to the
  // password.
  o.env = brenmoor::util::empty_environment({env.begin(), env.end()});
  o.stdin_file = h.script.path();
  h.child = brenmoor::util::Subprocess::start(std::move(o));
  // Up to 200 looks with 50 ms between them, so about 10 seconds plus the time of the queries.
  // Starting the backup before the lock is taken would let the dump pass the table unhindered.
  for (int i = 0; i < 200 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held()) << "the lock was never taken: " << h.child->stderr_tail();
}

TEST_F(BackupRun, DumpWaitingOnALockIsEndedAsStalledAndLeavesNoArchive) {
  // Two seconds without progress count as a stall, far less than the 60 seconds for which the lock
  // is held.
  set_app({{"dump_stall_seconds", "2"}});
  struct Case {
    const char* engine;
  } cases[] = {{"postgres"}, {"mysql"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const bool pg = std::string(c.engine) == "postgres";
    std::optional<t::ScratchPgDatabase> pg_src;
    std::optional<t::ScratchMysqlDatabase> my_src;
    // Declared after the source databases and so destroyed before them: the client session is
    // ended first, and no scratch database goes away while the lock holder is still using it.
    LockHolder lock;
    std::string db;
    if (pg) {
      pg_src.emplace(pg_);
      pg_src->exec(kPgSeed);
      db = pg_src->name();
      add_server(7, "pg", "postgres", pg_, pg_.password);
      // The open transaction keeps the lock for as long as pg_sleep runs. ACCESS EXCLUSIVE
      // conflicts even with the weak ACCESS SHARE lock that pg_dump takes on each table, so the
      // dump has to wait. With -w psql never asks for a password, and -X keeps a user's psqlrc
      // out.
      hold_lock(lock,
                {"psql", "-w", "-X", "-q", "-h", pg_.host, "-p", std::to_string(pg_.port), "-U", pg_.user, "-d", db},
                {{"PGPASSWORD", pg_.password}, {"PATH", brenmoor::base::env_get("PATH").value_or("/usr/bin:/bin")}},
                "BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);",
                [&] {
                  // Asked from a second session in the same database, because 'orders'::regclass
                  // is resolved where the query runs. The scalar comes back as text, hence the
                  // comparison with "1".
                  return pg_src->scalar("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND "
                                        "relation = 'orders'::regclass") == "1";
                });
    } else {
      BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
      my_src.emplace(my);
      for (const char* sql : kMysqlSeed) my_src->exec(sql);
      db = my_src->name();
      add_server(8, "maria", "mysql", my, my.password);
      const auto cr = t::credentials_of(my);
      auto cmd = brenmoor::db_engines::mysql_script_command("mysql", cr, db);
      // The client sends its statements one after the other, so a running SLEEP proves that LOCK
      // TABLES has already succeeded. The watching query does not count itself, since its own text
      // begins with SELECT count.
      hold_lock(lock, cmd.argv, cmd.env, "LOCK TABLES orders WRITE; SELECT SLEEP(60);", [&] {
        return my_src->scalar("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(60)%'") ==
               "1";
      });
    }
    // Without the lock the backup would succeed and the checks below would fail for a misleading
    // reason.
    if (HasFatalFailure()) return;
    backup::BackupOptions o;
    o.server_id = pg ? 7 : 8;
    o.repository_id = 1;
    o.send_email_report = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto info = backup::run_backup(db, "ola", o);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
    EXPECT_EQ((*info)["file"], "-");
    const std::string why = (*info)["compression_info"].get<std::string>();
    // A dump that fails for any other reason is an ERROR too, so the reason itself has to name the
    // stall.
    EXPECT_NE(why.find("stalled"), std::string::npos) << why;
    // Halfway between the two outcomes: a run ended after the 2 second limit stays well below 30
    // seconds, one that waited for the lock would need close to 60.
    EXPECT_LT(took, std::chrono::seconds(30)) << "the dump waited for the lock instead of being ended";
    EXPECT_NE(history().find(",Backup," + db + ",-,ERROR,ola"), std::string::npos);
    EXPECT_EQ(jobs::task_status_get("error"), true);
    EXPECT_TRUE(files_under(repo_).empty()) << "an archive was left for a stalled dump";
    expect_staging_clean();
    exec("DELETE FROM db_servers");
  }
}

// ---- stops ------------------------------------------------------------------------------------------

TEST_F(BackupRun, StopBeforeStartReturnsCancelledRecordInBatchAndNothingOtherwise) {
  add_server(7, "pg", "postgres", pg_, pg_.password);
  // No job is named and the flag is true: the request also reaches runs that carry no job id, like
  // the two below.
  jobs::_request_job_cancel({}, true);
  backup::BackupOptions o;
  o.server_id = 7;
  o.repository_id = 1;
  // The request is not used up by the first run it stops; the batch run that follows is stopped by
  // the same one. Outside a batch the caller gets no value, in a batch a record it can put among
  // the others.
  EXPECT_FALSE(backup::run_backup("shop", "ola", o).has_value());
  o.batch_mode = true;
  auto info = backup::run_backup("shop", "ola", o);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["compression_info"], "CANCELLED");
  EXPECT_EQ((*info)["status"], "ERROR");
  // A run stopped before it starts leaves no trace in the history, unlike one stopped midway,
  // which gets a CANCELLED line.
  EXPECT_EQ(history(), "");
  EXPECT_EQ(audit_rows(true) + audit_rows(false), 0);
  EXPECT_EQ(jobs::task_status_get("error"), true);
}

TEST_F(BackupRun, StopInEachStageLeavesNoTemporaryFileAndNoArchive) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg_, pg_.password);
  // The stop is asked for when the run reports the first progress of the stage.
  struct Case {
    const char* stage;
    int at_progress;
  } cases[] = {{"dump", 2}, {"archive", 46}, {"upload", 88}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Clears the stop asked for in the row before, so each row begins with a clean registry.
    jobs::reset_registry_for_tests();
    const std::string job = std::string("job-") + c.stage;
    bool asked = false;
    backup::BackupOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.batch_mode = true;
    // The run gets the id with blanks around it while the stop names the bare id. The two meet
    // only if the id is trimmed.
    o.job_id = "  " + job + " ";
    o.progress_callback = [&](int p, const std::string&) {
      // Asks once, at the first report that reaches the threshold. Comparing with >= keeps the row
      // working if the exact value is passed over.
      if (!asked && p >= c.at_progress) {
        asked = true;
        jobs::_request_job_cancel({job});
      }
    };
    auto info = backup::run_backup(src.name(), "ola", o);
    ASSERT_TRUE(info.has_value());
    // Proves that the run came as far as the stage under test and was not ended earlier.
    EXPECT_TRUE(asked);
    EXPECT_EQ((*info)["compression_info"], "CANCELLED") << info->dump();
    EXPECT_TRUE(files_under(repo_).empty()) << "partial archive in the repository";
    expect_staging_clean();
    // The stop is a line of the history: no file, and the status says it was stopped.
    EXPECT_NE(history().find(",Backup," + src.name() + ",-,CANCELLED,ola"), std::string::npos) << history();
  }
  // Checked over all three stages: a stop is neither a success nor a failure in the audit log.
  EXPECT_EQ(audit_rows(true) + audit_rows(false), 0);
}

// ---- share and bucket ---------------------------------------------------------------------------

TEST_F(BackupRun, PostgresIntoSambaShare) {
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg_, pg_.password);
  // A folder of its own for each run of the test, so archives from other runs on the same share do
  // not get in the way.
  const std::string sub = "bk_" + t::unique_name("r");
  // The same folder has two names: this share path for the panel, and smb.dir with sub for the
  // test, which makes the folder and later reads the archive directly on disk.
  const std::string root = smb.root() + "\\" + sub;
  fs::create_directories(fs::path(smb.dir) / sub);
  // With PostgreSQL's standard setting a plain quoted literal takes backslashes as they are, so
  // the share path needs no doubling.
  exec("INSERT INTO repositories (id, name, path, username, password) VALUES (2, 'nas', '" + root + "', '" + smb.user +
       "', " + sealed_literal(smb.password) + ")");
  // backup_ok returns a plain record; wrapped in an optional it is read like the result of
  // run_backup in the other tests.
  auto info = std::optional(backup_ok(src.name(), 7, 2));
  ASSERT_EQ((*info)["status"], "OK");
  const fs::path stored = fs::path(smb.dir) / sub / "server_7_pg" / src.name() / (*info)["file"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
  restore_pg_and_compare(read_back(stored), pg_, src);
  expect_staging_clean();
}

TEST_F(BackupRun, MariadbIntoS3Bucket) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  t::ScratchMysqlDatabase src(my);
  for (const char* sql : kMysqlSeed) src.exec(sql);
  add_server(8, "maria", "mysql", my, my.password);
  auto cfg = s3.config();
  // A prefix of its own keeps this run's objects apart from others in the shared bucket.
  cfg.prefix = "bk_" + t::unique_name("p");
  add_bucket_repository(cfg, s3);
  auto info = std::optional(backup_ok(src.name(), 8, 3));
  ASSERT_EQ((*info)["status"], "OK");
  const std::string file = (*info)["file"];
  EXPECT_EQ(file.find("s3://"), std::string::npos);
  const std::string key = cfg.prefix + "/server_8_maria/" + src.name() + "/" + file;
  const fs::path local = work_.path() / "from_s3.kvz";
  // extract_archive reads from a local path, so the object is fetched into the work folder first.
  brenmoor::storage::download_file(cfg, s3.access_key, s3.secret_key, key, local.string());
  const fs::path sql = read_back(local);
  EXPECT_NE(brenmoor::util::read_file(sql).find("CREATE TABLE `orders`"), std::string::npos);
  expect_staging_clean();
}

// A bucket that refuses the upload (here: it does not exist) fails the backup like a failing dump:
// ERROR with the server's reason, a history line, no metric and nothing left in staging.
TEST_F(BackupRun, BucketUploadThatFailsIsAnErrorAndLeavesNothing) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg_, pg_.password);
  auto cfg = s3.config();
  // Only the bucket is wrong; address and keys stay valid, so the server's answer has to be about
  // the missing bucket. The unique part makes sure that no other test has created it.
  cfg.bucket = "no-such-bucket-" + t::unique_name("b");
  add_bucket_repository(cfg, s3);
  backup::BackupOptions o;
  o.server_id = 7;
  o.repository_id = 3;
  o.send_email_report = false;
  auto info = backup::run_backup(src.name(), "ola", o);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
  // NoSuchBucket is the S3 error code. Finding it in the record shows that the server's reason is
  // carried through and not replaced by a general message.
  EXPECT_NE((*info)["compression_info"].get<std::string>().find("NoSuchBucket"), std::string::npos) << info->dump();
  // Searched in two pieces because the file field between them is left open here.
  EXPECT_NE(history().find(",Backup," + src.name() + ","), std::string::npos);
  EXPECT_NE(history().find(",ERROR,ola"), std::string::npos) << history();
  EXPECT_EQ(jobs::task_status_snapshot()["error"], true);
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics"), "0");
  expect_staging_clean();
}

// ---- pure helpers ---------------------------------------------------------------------------------

TEST(BackupHelpers, CompressionRatioText) {
  // The archive's size as a percentage of the dump's. 123456 of 1000000 is 12.3456, rounded to two
  // decimals; 250 of 1000 keeps one zero, 25.0. An archive larger than its dump is not capped: 250
  // of 100 gives 250.0.
  EXPECT_EQ(backup::compression_ratio_text(123456, 1000000), "12.35");
  EXPECT_EQ(backup::compression_ratio_text(250, 1000), "25.0");
  EXPECT_EQ(backup::compression_ratio_text(250, 100), "250.0");
}

// The report mail's status follows the report language.
TEST(BackupHelpers, StatusTextInTheReportLanguage) {
  // The ratio goes in as the text it was given; only the words around it change with the language.
  EXPECT_EQ(backup::backup_status_text("en", "3.5"), "OK (compression: 3.5%)");
  EXPECT_EQ(backup::backup_status_text("pl", "3.5"), "OK (kompresja: 3.5%)");
}

TEST(BackupHelpers, ServerFolderName) {
  EXPECT_EQ(backup::server_folder_name(7, "Main PG"), "server_7_Main_PG");
  // Without a name the folder ends at the id, with no trailing underscore.
  EXPECT_EQ(backup::server_folder_name(3, std::nullopt), "server_3");
  // The name part is cut to 50 characters: "server_1_" has 9, so 80 letters give a folder name of
  // 59.
  EXPECT_EQ(backup::server_folder_name(1, std::string(80, 'x')).size(), std::string("server_1_").size() + 50);
}

// The share's folder for the database stops being one after the run's folder checks passed (it
// was made and reached): the put itself fails, and the backup ends in error with the share's own
// reason, nothing stored, no metric and nothing left in staging.
TEST_F(BackupRun, ShareUploadThatFailsAfterTheFolderChecksIsAnErrorAndLeavesNothing) {
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg_, pg_.password);
  const std::string sub = "bk_" + t::unique_name("f");
  const fs::path mine = fs::path(smb.dir) / sub;
  fs::create_directories(mine);
  exec("INSERT INTO repositories (id, name, path, username, password) VALUES (2, 'nas', '" + smb.root() +
       "\\" + sub + "', '" + smb.user + "', " + sealed_literal(smb.password) + ")");
  const fs::path folder = mine / "server_7_pg" / src.name();
  bool taken = false;
  backup::BackupOptions o;
  o.server_id = 7;
  o.repository_id = 2;
  o.send_email_report = false;
  // Progress 88: the archive is made and the upload comes next.
  o.progress_callback = [&](int p, const std::string&) {
    // Later reports must not get past this point: by then the folder is a plain file, and a second
    // look would set taken back to false.
    if (taken || p < 88) return;
    // Records that the run had already made the folder and that nothing was stored in it yet. It
    // must be empty for the removal below too, since fs::remove does not delete a folder with
    // content.
    taken = fs::is_directory(folder) && fs::is_empty(folder);
    fs::remove(folder);
    // A plain file under the folder's name: the archive's path now leads through something that is
    // no folder, so opening it on the share fails.
    std::ofstream(folder) << "not a folder";
  };
  auto info = backup::run_backup(src.name(), "ola", o);
  // Cleared away before the assertions, because a failing ASSERT would return and leave the folder
  // on the share.
  fs::remove_all(mine);
  ASSERT_TRUE(taken) << "the run's folder was not made before the upload";
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
  const std::string why = (*info)["compression_info"].get<std::string>();
  // The reason has to come from opening the file on the share. The check below rules out that the
  // put passed unnoticed and only the later look for the stored archive failed.
  EXPECT_NE(why.find("SMB open: "), std::string::npos) << why;
  EXPECT_EQ(why.find("not found in repository after upload"), std::string::npos) << why;
  EXPECT_NE(history().find(",ERROR,ola"), std::string::npos) << history();
  EXPECT_EQ(jobs::task_status_snapshot()["error"], true);
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics"), "0");
  expect_staging_clean();
}

}  // namespace
