// Restore runs end to end against the test servers: backups made by the panel (PostgreSQL and
// MariaDB, local folder, Samba share, S3 bucket) restored into new and existing databases; the
// refusals and failures that must leave the target untouched; a stop during the import; the date
// restore; the test-database route.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <libpq-fe.h>
#include <mysql.h>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/core/web.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/restore_run.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/test_database.h"
#include "archive/backup_naming.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "db_engines/hostile_scripts.h"
#include "db_engines/postgres/postgres.h"
#include "util/crypto.h"
#include "util/text.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "metadata/runtime_settings.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_s3.h"
#include "storage_servers.h"
#include "support/http_answer.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "support/server_credentials.h"
#include "swap_server_of.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace util = brenmoor::util;
using brenmoor::reporting_testing::SettingsDb;

namespace {

// Its initialiser calls into the test support while namespace-scope variables are set up, so the
// call has been made by the time a test body of this file runs. Moving it into a test or a fixture
// would delay that call until after other set-up code has run.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// Three tables holding 250, 1200 and 50 rows, 1500 in all, a sum the row figure of a finished
// restore is checked against. The orders refer to customers 1 + g % 250, which stays within 1 to
// 250 (g = 250 gives 1, g = 249 gives 250), so the foreign key holds for each row, provided the
// serial column of a new table numbers the customers from 1.
const char* kPgSeed =
    "CREATE TABLE customers (id serial PRIMARY KEY, name text);"
    "CREATE TABLE orders (id serial PRIMARY KEY, customer_id int REFERENCES customers(id), total numeric);"
    "CREATE TABLE audit_trail (note text);"  // no index: reltuples stays -1 until ANALYZE
    "INSERT INTO customers (name) SELECT 'c' || g FROM generate_series(1, 250) g;"
    "INSERT INTO orders (customer_id, total) SELECT 1 + g % 250, g * 1.5 FROM generate_series(1, 1200) g;"
    "INSERT INTO audit_trail SELECT 'n' || g FROM generate_series(1, 50) g;";

// One statement per entry, because the tests send them one by one. The seq_1_to_N tables are
// MariaDB's Sequence engine, which makes the numbers up on the fly, so this seed does not run on a
// server without that engine. The counts match the PostgreSQL seed for customers and orders, 250
// and 1200; there is no audit_trail here, hence two tables in the MariaDB figures.
const char* kMysqlSeed[] = {
    "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))",
    "CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, customer_id INT, total DECIMAL(10,2))",
    "INSERT INTO customers (name) SELECT CONCAT('c', seq) FROM seq_1_to_250",
    "INSERT INTO orders (customer_id, total) SELECT 1 + seq % 250, seq * 1.5 FROM seq_1_to_1200"};

using brenmoor::testing::PgDropper;
using brenmoor::testing::MyDropper;

// pg_database is shared by the whole server, so the answer does not depend on which database the
// question is asked from. Database names are unique there, which leaves 0 or 1 as the count. The
// name is pasted into a quoted literal and must hold no quote itself.
bool pg_db_exists(const t::ServerParams& s, const std::string& name) {
  return t::pg_scalar(s, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

// Adds to the panel fixture what the restore tests share: reading back the traces a run leaves in
// the metadata database and on disk, and building the input a run takes. The usual path is a
// backup from backup_of, or a hand-written script sealed by kvz_of, handed to run_restore with
// options from to, then the monitor message, audit rows, reports and history compared with what
// the run should have left.
class RestoreRun : public t::RestoreRunPanel {
 protected:
  // `like` is a LIKE pattern matched against the whole details text, so a caller ends it in % when
  // the rest may vary. An underscore in a database name matches any one character, itself
  // included. The count covers every matching row so far, not just the last run's, which is why a
  // test that fails several times in a row expects a rising number.
  long long audit(const std::string& like, bool success) {
    return std::stoll(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'restore' AND success = " +
                             std::string(success ? "true" : "false") + " AND details LIKE '" + like + "'"));
  }
  // A total over the table, not a difference: tests that compare it with a fixed number rely on no
  // restore having been reported before they began.
  long long restore_reports() {
    return std::stoll(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'restore'"));
  }
  //! The bytes of the backup file `name` in the repository folder, as the history line gives them.
  std::string stored_size(const std::string& name) {
    // The repository keeps files in a folder per server and database, so the name is looked for
    // among all files below its root and the first match wins.
    for (const auto& f : files_under(repo_))
      if (f.filename() == name) return std::to_string(fs::file_size(f));
    // ADD_FAILURE marks the test failed but lets it go on, and the text returned next cannot match
    // a number of bytes, so the caller's history check fails with the whole history printed as
    // well.
    ADD_FAILURE() << "no backup file " << name;
    return "?";
  }

  //! A backup made by the panel; its file name.
  std::string backup_of(const std::string& db, int server, int repository) {
    return backup_file(db, server, repository);
  }
  //! A .kvz under the configured key holding `sql`.
  fs::path kvz_of(const std::string& sql, const std::string& name) {
    // Both files stay in the work folder, outside the repository: a run reaches the archive only
    // when its path is given as local_archive_path.
    const fs::path plain = work_.path() / (name + ".sql");
    // The stream is a temporary, closed and flushed at the end of this statement. Kept in a named
    // variable it could still hold unwritten text when create_archive reads the file on the next
    // lines.
    std::ofstream(plain) << sql;
    const fs::path out = work_.path() / (name + ".kvz");
    brenmoor::archive::create_archive(plain.string(), out.string(),
                                      brenmoor::metadata::_backup_encryption_key());
    return out;
  }
  // The least a run needs: the target server, the repository to read from and the database to
  // restore into. Mail is switched off so that a test sends none; the report row is written all
  // the same, as the report counts show. Tests add the rest, such as local_archive_path,
  // administrator or job_id, to the returned copy.
  restore::RestoreOptions to(int server, int repository, const std::string& target_db) {
    restore::RestoreOptions o;
    o.server_id = server;
    o.repository_id = repository;
    o.target_db = target_db;
    o.send_email_report = false;
    return o;
  }
};

// ---- backups of the panel restore into new and existing databases --------------------------------

TEST_F(RestoreRun, PostgresBackupRestoresIntoNewThenExistingDatabase) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string file = backup_of(src.name(), 7, 1);
  ASSERT_FALSE(file.empty());
  const std::string target = t::unique_name("rt");
  // Declared before the restore so that the database is dropped when the test ends, also when an
  // ASSERT leaves the function early.
  PgDropper drop{pg_, target};

  auto row = restore::run_restore(src.name(), file, "ola", to(7, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ((*row)["status"], "OK");
  EXPECT_EQ((*row)["source_db"], src.name());
  EXPECT_EQ((*row)["target_db"], target);
  EXPECT_EQ((*row)["file"], file);
  EXPECT_EQ((*row)["repo_name"], "local");
  EXPECT_EQ((*row)["target_server_name"], "Main PG");
  EXPECT_EQ((*row)["tables"], "3");
  // 250 + 1200 + 50 rows, with a space between the thousands.
  EXPECT_EQ((*row)["rows"], "1 500") << "row figures must be fresh, not the catalogue's -1";
  EXPECT_GE((*row)["size_kb"].get<long long>(), 1);
  // The figures above are what the run says of itself; this asks both databases directly and
  // compares table by table, so a wrong count in the row and a wrong count in the data fail
  // separately.
  for (const char* table : {"customers", "orders", "audit_trail"})
    EXPECT_EQ(t::pg_scalar(pg_, std::string("SELECT count(*) FROM ") + table, target),
              src.scalar(std::string("SELECT count(*) FROM ") + table));
  auto mon = jobs::task_status_snapshot();
  EXPECT_EQ(mon["running"], false);
  EXPECT_EQ(mon["error"], false);
  EXPECT_EQ(mon["progress"], 100);
  EXPECT_EQ(mon["restore_db_existed_before"], false);
  EXPECT_TRUE(message().starts_with("✅ Restored " + target + " from " + file + " in ")) << message();
  // The search starts at the comma before the operation, which leaves the line's leading column
  // open, and ends with the line break, which pins the size as the last column. The size is read
  // from the file in the repository, so it has to be the archive's and not the script's.
  EXPECT_NE(history().find(",Restore," + target + "," + file + ",OK,ola,7," + stored_size(file) + "\n"),
            std::string::npos)
      << history();
  // The % is LIKE's wildcard, not a print format: the pattern accepts any duration as long as the
  // text ends in the letter s.
  EXPECT_EQ(audit("Restore completed: " + target + " from file " + file + ", time: %s", true), 1);
  EXPECT_EQ(restore_reports(), 1);
  EXPECT_EQ(scalar("SELECT metadata->>'target_db' FROM operation_reports WHERE operation_type = 'restore'"),
            target);

  // Into the same database again, after it changed: the backup's content replaces it.
  t::pg_exec(pg_, "DELETE FROM orders WHERE id > 100; CREATE TABLE extra (x int)", target);
  // The two changes made just before tell a replacement from a merge. Rows loaded on top of what
  // was there would not bring the orders back to exactly 1200, and the table extra would outlive a
  // restore that merely added to the database.
  row = restore::run_restore(src.name(), file, "ola", to(7, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ(jobs::task_status_get("restore_db_existed_before"), true);
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM orders", target), "1200");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename = 'extra'", target), "0");
  // The folder of a backup is built from the server's id and name, with the space of "Main PG"
  // written as an underscore, then the database. Other tests here build the same path to reach a
  // stored file directly.
  EXPECT_TRUE(fs::is_regular_file(repo_ / "server_7_Main_PG" / src.name() / file))
      << "the backup itself stays";
  expect_staging_clean();

  // Without a chosen repository the run reads the active one, and its row and monitor name that
  // repository rather than a placeholder.
  auto active = to(7, 1, target);
  // Null stands for no choice made, which is a different case from naming the active repository by
  // its id: the row then carries the words "the active repository" beside the name.
  active.repository_id = nullptr;
  row = restore::run_restore(src.name(), file, "ola", active).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ((*row)["repo_name"], "local (the active repository)");
  EXPECT_EQ(jobs::task_status_snapshot()["repository_name"], "local (the active repository)");
}

// Past 16 MiB of COPY data the script loads over parallel connections, in pieces.
TEST_F(RestoreRun, LargePostgresBackupLoadsInPiecesWithEveryRow) {
  t::ScratchPgDatabase src(pg_);
  // The text column alone carries 140000 times 128 bytes (an md5 is 32 characters, repeated four
  // times), that is 17,920,000 bytes against the 16,777,216 of 16 MiB, so the script lies past the
  // threshold with a small margin. Fewer rows would quietly take the single-connection road. The
  // second table adds a foreign key, an index and a sequence that must come out right after the
  // parallel part.
  src.exec(
      "CREATE TABLE wide (id int PRIMARY KEY, v text);"
      "INSERT INTO wide SELECT g, repeat(md5(g::text), 4) FROM generate_series(1, 140000) g;"
      "CREATE INDEX wide_v ON wide (v);"
      "CREATE TABLE side (id serial PRIMARY KEY, wide_id int REFERENCES wide(id));"
      "INSERT INTO side (wide_id) SELECT g FROM generate_series(1, 3000) g;");
  const std::string file = backup_of(src.name(), 7, 1);
  ASSERT_FALSE(file.empty());
  const std::string target = t::unique_name("rt");
  PgDropper drop{pg_, target};
  auto row = restore::run_restore(src.name(), file, "ola", to(7, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  EXPECT_EQ((*row)["status"], "OK");
  // 140000 rows of wide and 3000 of side.
  EXPECT_EQ((*row)["rows"], "143 000");
  // One checksum over all rows, ordered by id inside the aggregate. Pieces loaded in parallel may
  // land in any physical order, and without the ORDER BY the same rows could give a different
  // checksum.
  const char* check = "SELECT md5(string_agg(id || v, ',' ORDER BY id)) FROM wide";
  EXPECT_EQ(t::pg_scalar(pg_, check, target), src.scalar(check));
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_indexes WHERE indexname IN ('wide_v', 'wide_pkey')", target),
            "2");
  // The 3000 inserts in the source used up 1 to 3000, so the next value is 3001 when the
  // sequence's position came along with the rows; a sequence left at its start would give 1. The
  // question itself moves the sequence on, so asking twice would not give the same answer.
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT nextval('side_id_seq')", target), "3001");
  // The parallel road itself was taken: its pieces over more than one connection.
  const std::string log = jobs::task_status_snapshot()["log"].dump();
  // The match keeps iterators into `log`, so that string has to be a variable that outlives it;
  // searching a temporary would leave the two numbers below dangling. Both must be at least 2,
  // because a load over one connection, or in one piece, would leave the same rows and pass the
  // checks above.
  std::smatch road;
  ASSERT_TRUE(std::regex_search(log, road, std::regex("Loaded over (\\d+) connections in (\\d+) pieces"))) << log;
  EXPECT_GE(std::stoi(road[1]), 2) << log;
  EXPECT_GE(std::stoi(road[2]), 2) << log;
  expect_staging_clean();
}

TEST_F(RestoreRun, MariadbBackupRestoresIntoNewThenExistingDatabase) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  t::ScratchMysqlDatabase src(my);
  for (const char* sql : kMysqlSeed) src.exec(sql);
  // Id 8 is the server number used below both for taking the backup and for restoring it.
  add_server(8, "maria", "mysql", my, my.password);
  const std::string file = backup_of(src.name(), 8, 1);
  ASSERT_FALSE(file.empty());
  const std::string target = t::unique_name("rt");
  MyDropper drop{my, target};
  // The first round restores into a name that does not exist, the second into the database the
  // first one made, after it lost rows and gained a comment. Both rounds expect the same content,
  // so nothing of the changes may survive.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new" : "existing");
    if (round == 1) {
      t::mysql_exec(my, "DELETE FROM orders WHERE id > 10", target);
      t::mysql_exec(my, "ALTER DATABASE `" + target + "` COMMENT 'added after the backup'");
    }
    auto row = restore::run_restore(src.name(), file, "ola", to(8, 1, target)).row;
    ASSERT_TRUE(row.has_value()) << message();
    EXPECT_EQ((*row)["tables"], "2");
    // No exact figure is asked for: row counts in InnoDB's catalogue are estimates. The exact
    // comparison follows per table with count(*).
    EXPECT_NE((*row)["rows"], "0");
    EXPECT_EQ(jobs::task_status_get("restore_db_existed_before"), round == 1);
    for (const char* table : {"customers", "orders"})
      EXPECT_EQ(t::mysql_scalar(my, std::string("SELECT count(*) FROM ") + table, target),
                src.scalar(std::string("SELECT count(*) FROM ") + table));
    // The backup's comment, none included.
    EXPECT_EQ(t::mysql_scalar(my, "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                      target + "'"),
              "");
  }
  expect_staging_clean();
}

// A row above the restoring server's max_allowed_packet: the server drops the statement, the
// restore says which setting to raise, and the existing target keeps its rows. A server of its own,
// so that its global limit can be lowered without touching the shared one.
TEST_F(RestoreRun, ARowAboveTheTargetServersPacketLimitNamesTheSettingAndKeepsTheTarget) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  // Static, so the private server is started when the test is first reached and kept for the rest
  // of the process; a repeated run of the test in the same process uses it again. The reference
  // taken to its parameters below stays valid for the same reason.
  static const t::PrivateServer small = t::start_private_server("mariadb", "restore-packet");
  ASSERT_TRUE(small.params) << small.error;
  const t::ServerParams& low = *small.params;
  t::ScratchMysqlDatabase src(my);
  src.exec("CREATE TABLE big (id INT PRIMARY KEY, t LONGTEXT)");
  // The first row is 3,145,728 bytes (3 MiB), three times the 1 MiB limit set on the target server
  // below, so any statement that carries it is too large there whatever else it holds. The backup
  // is taken from the shared server, whose own limit is left alone.
  src.exec("INSERT INTO big VALUES (1, REPEAT('a', 3145728)), (2, 'b')");
  add_server(8, "maria", "mysql", my, my.password);
  const std::string file = backup_of(src.name(), 8, 1);
  ASSERT_FALSE(file.empty());
  // A global value is taken over by sessions opened afterwards, so it has to be lowered before the
  // restore connects; sessions already open would keep their old limit.
  t::mysql_exec(low, "SET GLOBAL max_allowed_packet = 1048576");
  add_server(9, "small", "mysql", low, low.password);
  const std::string target = t::unique_name("pk");
  t::mysql_exec(low, "CREATE DATABASE " + target);
  t::mysql_exec(low, "CREATE TABLE keep (id INT PRIMARY KEY)", target);
  t::mysql_exec(low, "INSERT INTO keep VALUES (1), (2)", target);
  auto options = to(9, 1, target);
  // The target is server 9 while the backup lies in server 8's folder. Without this the options
  // would name just the one server, the target, and the file was not made there.
  options.source_server_id = 8;
  const auto out = restore::run_restore(src.name(), file, "ola", options);
  EXPECT_FALSE(out.row.has_value());
  EXPECT_NE(message().find("raise max_allowed_packet on the target server"), std::string::npos) << message();
  EXPECT_EQ(t::mysql_scalar(low, "SELECT count(*) FROM keep", target), "2");
  // Nothing else uses this private server, so any database under the scratch prefix would be this
  // run's own half-loaded copy left behind.
  EXPECT_EQ(t::mysql_scalar(low, std::string("SELECT count(*) FROM information_schema.schemata WHERE schema_name "
                                             "LIKE '") + restore::SCRATCH_PREFIX + "%'"),
            "0");
  expect_staging_clean();
}

TEST_F(RestoreRun, BackupsRestoreFromShareAndBucket) {
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  const std::string sub = "rs_" + t::unique_name("r");
  // The folder is made through the share's directory on this machine, while the repository row
  // below reaches the same folder by its network path. It has to exist before a backup goes there.
  fs::create_directories(fs::path(smb.dir) / sub);
  exec("INSERT INTO repositories (id, name, path, username, password) VALUES (2, 'nas', '" + smb.root() +
       "\\" + sub + "', '" + smb.user + "', " + sealed_literal(smb.password) + ")");
  auto cfg = s3.config();
  // A prefix of its own keeps this run's objects apart from those of other runs in the same
  // bucket.
  cfg.prefix = "rs_" + t::unique_name("p");
  exec(
      "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (3, "
      "'b', 's3://" +
      cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
      brenmoor::storage::s3_config_text(cfg) + "')");
  t::ScratchPgDatabase pg_src(pg_);
  pg_src.exec(kPgSeed);
  t::ScratchMysqlDatabase my_src(my);
  for (const char* sql : kMysqlSeed) my_src.exec(sql);
  // The ids given to the share and the bucket in the two inserts above. Each holds one backup per
  // engine, and the braces around each engine's part drop its target before the next one starts.
  for (int repo : {2, 3}) {
    SCOPED_TRACE(repo == 2 ? "samba" : "s3");
    {
      const std::string file = backup_of(pg_src.name(), 7, repo);
      const std::string target = t::unique_name("rt");
      PgDropper drop{pg_, target};
      auto row = restore::run_restore(pg_src.name(), file, "ola", to(7, repo, target)).row;
      ASSERT_TRUE(row.has_value()) << message();
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM orders", target), "1200");
    }
    {
      const std::string file = backup_of(my_src.name(), 8, repo);
      const std::string target = t::unique_name("rt");
      MyDropper drop{my, target};
      auto row = restore::run_restore(my_src.name(), file, "ola", to(8, repo, target)).row;
      ASSERT_TRUE(row.has_value()) << message();
      EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM orders", target), "1200");
    }
  }
  expect_staging_clean();
}

// ---- failures never harm the target ------------------------------------------------------------------

TEST_F(RestoreRun, WrongKeyDamagedArchiveAndShellEscapeLeaveTargetUntouched) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string file = backup_of(src.name(), 7, 1);
  const fs::path stored = repo_ / "server_7_Main_PG" / src.name() / file;
  ASSERT_TRUE(fs::is_regular_file(stored));
  // The target exists beforehand and holds one known value. A run that dropped or emptied the
  // database before it had checked the archive would lose the 42, so reading it back after each
  // failure proves the order of the steps.
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE sentinel (v int); INSERT INTO sentinel VALUES (42)");

  const fs::path damaged = work_.path() / file;
  {
    std::string bytes = brenmoor::util::read_file(stored);
    // Changes up to 64 bytes from the middle on. XOR with a value other than zero changes each
    // byte it touches, whatever the byte was, so the damage is certain; the second bound keeps a
    // short file within its end (100 bytes: positions 50 to 99).
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
      bytes[i] ^= 0x5a;
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  const fs::path marker = work_.path() / "escaped";
  // A line psql would run as a shell command on the machine it runs on. If it did, the marker file
  // would appear, and that is checked after the loop.
  const fs::path escape = kvz_of("CREATE TABLE t (x int);\n\\! touch " + marker.string() + "\n", "escape");

  // An empty `key` means the configured key, an empty `local` means the file is read from the
  // repository. `file` is a bare pointer into the string of the same name in the test, which
  // outlives the table.
  struct Case {
    const char* label;
    std::optional<std::string> key, local;
    const char* file;
  } cases[] = {
      {"wrong key", brenmoor::archive::generate_key() + "=", std::nullopt, file.c_str()},
      {"damaged archive", std::nullopt, damaged.string(), file.c_str()},
      {"shell escape in dump", std::nullopt, escape.string(), "escape.kvz"},
  };
  // Audit rows add up over the loop, so the expected count goes 1, 2, 3. A case that wrote no row,
  // or two, shows at once in its own round.
  long long failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = to(7, 1, target.name());
    o.encryption_key_override = c.key;
    o.local_archive_path = c.local;
    o.administrator = true;  // a file from outside is the administrator's
    EXPECT_FALSE(restore::run_restore(src.name(), c.file, "ola", o).row.has_value());
    EXPECT_TRUE(message().starts_with("❌ Restore error: ")) << message();
    EXPECT_EQ(message().find("Removed incomplete"), std::string::npos);
    EXPECT_EQ(target.scalar("SELECT v FROM sentinel"), "42");
    EXPECT_EQ(jobs::task_status_get("error"), true);
    EXPECT_EQ(audit("Restore error %", false), ++failures);
    // The line of a failed restore carries the source database where the line of a finished one
    // carries the target; the two names differ in this test, so the difference is seen.
    EXPECT_NE(history().find(",Restore," + src.name() + "," + c.file + ",ERROR,ola"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(marker)) << "a backslash command ran on the panel host";
  // One report per failed case, written although mail is off.
  EXPECT_EQ(restore_reports(), 3);
  expect_staging_clean();
}

// A dump cut short is a failed restore, before the target is touched: a backup of this panel
// without pg_dump's closing line, a script whose header says pg_dump wrote it without that line
// (sealed by hand, no properties: cut at a statement's end it would load without its keys), and
// any script that ends inside a COPY's data.
TEST_F(RestoreRun, ADumpCutShortIsRefusedAndTheTargetKeepsItsRows) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string file = backup_of(src.name(), 7, 1);
  const fs::path plain = work_.path() / "whole.sql";
  // The cases are cut from a real backup of the panel, so the script is first taken out of its
  // archive with the configured key. That way the header, the closing line and the properties are
  // those a backup holds.
  brenmoor::archive::extract_archive((repo_ / "server_7_Main_PG" / src.name() / file).string(), plain.string(),
                                     brenmoor::archive::ArchiveKey(brenmoor::metadata::_backup_encryption_key()));
  const std::string sql = brenmoor::util::read_file(plain);
  // Splits the text in two without losing a byte: `body` is everything before the newline that
  // leads the properties line, `props` starts with that newline. A case that keeps the properties
  // simply adds `props` to a shortened body.
  const auto props_at = sql.rfind("\n-- brenmoor-database-properties: ");
  ASSERT_NE(props_at, std::string::npos) << "a backup of the panel records its properties";
  const std::string props = sql.substr(props_at);
  const std::string body = sql.substr(0, props_at);
  const auto complete = body.find("-- PostgreSQL database dump complete");
  ASSERT_NE(complete, std::string::npos);
  // Finds the customers row 125, steps over the newline before it, and cuts after the newline that
  // ends it. The result holds rows up to 125 of 250 and no \. line, so it stops at a clean line
  // end in the middle of a COPY.
  const std::string cut_copy = body.substr(0, body.find("\n", body.find("\n125\tc125") + 1) + 1);
  // Looks for the last end-of-data mark and then for the first object heading after it. Everything
  // from that heading on is dropped, the keys among it, while all rows are complete. One character
  // more is kept below so that the script still ends in a newline.
  const auto keys_at = body.find("\n--\n-- Name: ", body.rfind("\\.\n"));
  ASSERT_NE(keys_at, std::string::npos) << "the keys follow the data";
  const std::string cut_before_keys = body.substr(0, keys_at + 1);
  // `says` separates the two checks. A script with pg_dump's header is refused for the missing
  // closing line. The fourth case cuts the leading comments off, from the start up to the first
  // SET, so the script no longer says who wrote it; then the open COPY is the reason given.
  struct Case {
    const char* what;
    std::string script;
    const char* says;
  } cases[] = {
      {"closing lines cut, properties kept", body.substr(0, complete) + props,
       "lacks pg_dump's closing line"},
      {"cut inside COPY data, properties kept", cut_copy + props, "lacks pg_dump's closing line"},
      {"cut inside COPY data, no properties", cut_copy, "lacks pg_dump's closing line"},
      {"cut inside COPY data, no pg_dump header", cut_copy.substr(cut_copy.find("\nSET ") + 1),
       "ends inside the data of a COPY"},
      {"cut before the keys, no properties", cut_before_keys, "lacks pg_dump's closing line"},
      {"closing lines cut, no properties", body.substr(0, complete), "lacks pg_dump's closing line"},
  };
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE sentinel (v int); INSERT INTO sentinel VALUES (42)");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "cut" + std::to_string(++i);
    auto o = to(7, 1, target.name());
    o.local_archive_path = kvz_of(c.script, name).string();
    o.administrator = true;  // a file from outside is the administrator's
    EXPECT_FALSE(restore::run_restore(src.name(), name + ".kvz", "ola", o).row.has_value());
    EXPECT_NE(message().find(c.says), std::string::npos) << message();
    EXPECT_EQ(target.scalar("SELECT v FROM sentinel"), "42");
    // The 42 alone would also survive a load that ran beside it; this makes sure that no part of
    // the cut script reached the target either.
    EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'customers'"), "0");
  }
  expect_staging_clean();
}

// A backup whose objects belong to a role the target server lacks fails, and says to replay the
// source server's roles dump first and where it is.
TEST_F(RestoreRun, AnOwnerTheTargetLacksIsNamedWithTheRolesDumpToReplay) {
  t::ScratchPgDatabase src(pg_);
  const std::string role = t::unique_name("tmp_owner");
  // The role must exist while the backup is taken, so that the dump records it as an owner, and be
  // gone before the restore.
  t::pg_exec(pg_, "CREATE ROLE " + role);
  // An extension's entries say "Owner: -" (none): no role of that name is missing.
  src.exec("CREATE EXTENSION pgcrypto; CREATE TABLE owned (a int); ALTER TABLE owned OWNER TO " + role);
  const std::string file = backup_of(src.name(), 7, 1);
  ASSERT_FALSE(file.empty());
  // PostgreSQL refuses to drop a role that still owns something. This removes the table from the
  // source as well, which does no harm because the backup already holds it.
  src.exec("DROP OWNED BY " + role);
  t::pg_exec(pg_, "DROP ROLE " + role);
  const std::string target = t::unique_name("rt");
  PgDropper drop{pg_, target};
  EXPECT_FALSE(restore::run_restore(src.name(), file, "ola", to(7, 1, target)).row.has_value());
  // The server's own words have to stay in the message, with the advice added to them, so both are
  // looked for.
  EXPECT_NE(message().find("role \"" + role + "\" does not exist"), std::string::npos) << message();
  EXPECT_NE(message().find("The target server lacks the roles " + role +
                           " that own objects of this backup. Replay the source server's roles dump"),
            std::string::npos)
      << message();
  EXPECT_NE(message().find("/restore_roles"), std::string::npos) << message();
  // The target did not exist before, so a failed run may not leave an empty or half-filled
  // database under its name.
  EXPECT_FALSE(pg_db_exists(pg_, target));
  expect_staging_clean();
}

// Scripts that an earlier guard read differently from psql: refused before the target is touched,
// and no byte of them reaches a shell on the panel host.
TEST_F(RestoreRun, ScriptsThatFooledTheOldGuardLeaveHostAndTargetUntouched) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE sentinel (v int); INSERT INTO sentinel VALUES (42)");
  const fs::path mark = work_.path() / "MARK";
  int n = 0;
  // Each script gets a file name of its own, hostile1, hostile2 and so on, and has the path of the
  // mark file put into its text. The mark is checked in each round, so a command that ran is tied
  // to the script that held it.
  for (const auto& h : brenmoor::db_engines::testing::hostile_scripts()) {
    SCOPED_TRACE(h.what);
    const std::string name = "hostile" + std::to_string(++n);
    const fs::path archive = kvz_of(brenmoor::db_engines::testing::with_mark(h.text, mark.string()), name);
    auto o = to(7, 1, target.name());
    o.local_archive_path = archive.string();
    o.administrator = true;  // a file from outside is the administrator's
    EXPECT_FALSE(restore::run_restore("shop", name + ".kvz", "ola", o).row.has_value());
    // The start of the message pins who refused: the check that reads the script and gives a line
    // number. An error from the server would also fail the restore, but only after part of the
    // script had been sent.
    EXPECT_TRUE(message().starts_with("❌ Restore error: SQL script refused (line ")) << message();
    EXPECT_EQ(target.scalar("SELECT v FROM sentinel"), "42");
    EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0");
    EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the panel host";
  }
  expect_staging_clean();
}

// The MariaDB client is kept to SQL by its own options: a script's \! and system lines reach the
// server as text (a syntax error there), never a shell on the panel host.
TEST_F(RestoreRun, MariadbScriptWithClientCommandsRunsNothingOnTheHost) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  const fs::path mark = work_.path() / "MARK";
  // Each command would create a file with its own ending, so the check after the loop tells which
  // of the three lines was run. The commands stand between two ordinary statements, one that makes
  // a table and one that fills it.
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"backslash shell escape", "\\! touch " + mark.string() + "_bang"},
      {"system command", "system touch " + mark.string() + "_system"},
      {"shell escape after a statement", "SELECT 1; \\! touch " + mark.string() + "_after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = t::unique_name("rt");
    MyDropper drop{my, target};
    const fs::path archive = kvz_of("CREATE TABLE t (x int);\n" + c.line + "\nINSERT INTO t VALUES (1);\n", "my_escape");
    auto o = to(8, 1, target);
    o.local_archive_path = archive.string();
    o.administrator = true;  // a file from outside is the administrator's
    // Success would be wrong here as well: it would mean that the client took the line as its own
    // command, or skipped it, instead of sending it to the server as SQL.
    EXPECT_FALSE(restore::run_restore("shop", "my_escape.kvz", "ola", o).row.has_value()) << message();
    EXPECT_TRUE(message().starts_with("❌ Restore error: ")) << message();
  }
  for (const char* suffix : {"_bang", "_system", "_after"})
    EXPECT_FALSE(fs::exists(mark.string() + suffix)) << "the MariaDB client ran a command on the panel host: " << suffix;
  expect_staging_clean();
}

TEST_F(RestoreRun, RefusalsTouchNothing) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE sentinel (v int); INSERT INTO sentinel VALUES (42)");
  const fs::path empty = work_.path() / "empty.kvz";
  std::ofstream(empty).close();
  // The cases follow the run's checks from the outside in: the choice of server, the form of the
  // name, protected names, the file's extension, its presence, its size. The protected name is
  // written "Postgres" so that a comparison that minds upper and lower case would let it through.
  // With `local` empty the file is looked for in the repository.
  struct Case {
    const char* label;
    std::string target_db, file;
    std::optional<std::string> local;
    std::string monitor_start;  // expected start of the monitor message
    std::string audit_like;     // "" when no audit row
    bool no_server = false;     // no target server given: never the panel's own metadata server
  } cases[] = {
      {"no server chosen", target.name(), "shop_2024-05-01_10-00-00.kvz", std::nullopt, "❌ No server was chosen.", "",
       true},
      {"path separator in the name", "sales/eu", "a.kvz", std::nullopt, "❌ ", ""},
      {"protected name", "Postgres", "a.kvz", std::nullopt, "🛡️ ",
       "Restore blocked by preflight [protected_db]: %"},
      {"bad extension", target.name(), "a.zip", std::nullopt, "🛡️ ",
       "Restore blocked before DROP [bad_extension]: %"},
      {"missing archive", target.name(), "nope_2024-05-01_10-00-00.kvz", std::nullopt,
       "🛡️ The archive file does not exist: ", "Restore blocked before DROP [file_missing]: %"},
      {"empty archive", target.name(), "empty.kvz", empty.string(), "🛡️ ",
       "Restore blocked before DROP [file_empty]: %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto o = to(7, 1, c.target_db);
    if (c.no_server) o.server_id = nullptr;
    o.local_archive_path = c.local;
    o.administrator = true;  // a file from outside is the administrator's
    EXPECT_FALSE(restore::run_restore("shop", c.file, "ola", o).row.has_value());
    EXPECT_TRUE(message().starts_with(c.monitor_start)) << message();
    EXPECT_EQ(jobs::task_status_get("running"), false);
    if (!c.audit_like.empty()) {
      // Each pattern holds the code of its own refusal, so exactly one row is expected although
      // earlier rounds have written theirs.
      EXPECT_EQ(audit(c.audit_like, false), 1);
    }
    EXPECT_EQ(target.scalar("SELECT v FROM sentinel"), "42");
  }
  // A file name with a path reaches the caller; the run writes no audit row for it.
  EXPECT_THROW(restore::run_restore("shop", "../x.kvz", "ola", to(7, 1, target.name())), std::exception);
  // A stop pending at the start ends the run before anything and clears the request.
  jobs::task_status_set({{"cancel_requested", true}});
  // The request was set before the run began. It has to be cleared by the run that obeys it, or
  // the next restore would be cancelled by a stop that was meant for this one.
  EXPECT_FALSE(restore::run_restore("shop", "a.kvz", "ola", to(7, 1, target.name())).row.has_value());
  EXPECT_EQ(message(), "⛔️ Operation cancelled by user.");
  EXPECT_EQ(jobs::task_status_get("cancel_requested"), false);
  // Counted over the whole test: none of the refusals above, nor the cancelled run, may leave a
  // history line or a report. Only a run that got as far as an attempt is recorded there.
  EXPECT_EQ(history(), "");
  EXPECT_EQ(restore_reports(), 0);
  expect_staging_clean();
}

TEST_F(RestoreRun, UnsupportedEngineFailsBeforeAnythingIsDropped) {
  // The row points at the PostgreSQL test server's address under another engine's name. The server
  // would answer there, so the refusal must come from the engine's name and not from a failed
  // connection.
  add_server(9, "ora", "oracle", pg_, pg_.password);
  const fs::path archive = kvz_of("CREATE TABLE t (x int);\n", "ora");
  auto o = to(9, 1, "sales$eu");  // the generic name rule of other engines accepts "$"
  o.local_archive_path = archive.string();
  o.administrator = true;  // a file from outside is the administrator's
  EXPECT_FALSE(restore::run_restore("shop", "ora.kvz", "ola", o).row.has_value());
  EXPECT_EQ(message(), "❌ Restore error: Restore target engine ORACLE is not supported yet.");
  EXPECT_EQ(audit("Restore error sales$eu from file ora.kvz: %", false), 1);
  expect_staging_clean();
}

TEST_F(RestoreRun, TwoRestoresIntoOneTargetCannotOverlap) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE sentinel (v int); INSERT INTO sentinel VALUES (42)");
  // Only host and port are filled in, with no user or password. The lock made from them still has
  // to meet the run's own, so what counts is the database on its server, not the login used to
  // reach it.
  brenmoor::db_engines::Credentials c;
  c.host = pg_.host;
  c.port = pg_.port;
  // Held until the test ends, and thus for the whole run below. The run must give up with an audit
  // row rather than wait, because the lock is released by this same thread and waiting for it
  // would never end.
  restore::TargetLock held(restore::target_lock_key("postgres", c, target.name()));
  ASSERT_TRUE(held.held());
  const fs::path archive = kvz_of("CREATE TABLE t (x int);\n", "busy");
  auto o = to(7, 1, target.name());
  o.local_archive_path = archive.string();
  o.administrator = true;  // a file from outside is the administrator's
  EXPECT_FALSE(restore::run_restore("shop", "busy.kvz", "ola", o).row.has_value());
  EXPECT_EQ(audit("Restore blocked before DROP [target_busy]: %", false), 1);
  EXPECT_EQ(target.scalar("SELECT v FROM sentinel"), "42");
}

TEST_F(RestoreRun, StopDuringImportEndsPsqlAndRemovesNewTarget) {
  const std::string target = t::unique_name("rt");
  PgDropper drop{pg_, target};
  // The table is made first, so the load has changed something when the stop comes, and the sleep
  // of 60 seconds keeps the script busy long enough for the stop to find it running.
  const fs::path archive = kvz_of("CREATE TABLE t (x int);\nSELECT pg_sleep(60);\n", "slow");
  auto o = to(7, 1, target);
  o.local_archive_path = archive.string();
  o.administrator = true;  // a file from outside is the administrator's
  o.job_id = "restore-job-1";
  // run_restore blocks this thread, so the stop has to come from another one. It looks at the
  // monitor every 50 ms, up to 600 times or 30 seconds, until the message shows the load, then
  // waits half a second so that the script has reached its sleep. Stopping earlier would test a
  // stop before the import instead.
  std::thread stopper([&] {
    for (int i = 0; i < 600; ++i) {
      auto m = jobs::task_status_get("message");
      if (m.is_string() && m.get<std::string>().starts_with("📥 ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        jobs::_request_job_cancel({"restore-job-1"});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(restore::run_restore("shop", "slow.kvz", "ola", o).row.has_value());
  stopper.join();
  // Half the script's own sleep: a run that merely waited for the statement to finish would need
  // at least 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(message(), "⛔️ Operation cancelled. The unfinished copy was removed; database " + target +
                           " was not created.");
  EXPECT_FALSE(pg_db_exists(pg_, target));
  EXPECT_FALSE(fs::exists(archive)) << "the handed archive belongs to the run";
  expect_staging_clean();
}

// ---- the monitor while a restore loads -------------------------------------------------------------

//! Gates a script's statements wait at while the test holds them closed: on PostgreSQL a database
//! of the test's own that exists while the gate is closed (a load's own login may read pg_database
//! from whichever database it loads, and nothing else waits), on MariaDB named locks.
class Gates {
 public:
  // conns_ takes its size from the member names_, not from the parameter, which has been moved
  // from by then; that works because names_ is declared before conns_. On MariaDB one connection
  // is opened here for all gates, since a named lock belongs to the session that took it. On
  // PostgreSQL a connection is opened when its gate is first closed.
  Gates(const t::ServerParams& s, bool pg, std::vector<std::string> names)
      : s_(s), pg_(pg), names_(std::move(names)), conns_(names_.size(), nullptr) {
    if (!pg_) {
      my_ = mysql_init(nullptr);
      if (!mysql_real_connect(my_, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                              static_cast<unsigned>(s.port), nullptr, 0))
        throw std::runtime_error(mysql_error(my_));
    }
  }
  // Opens whatever is still closed before the connections go: on PostgreSQL the closing database
  // would outlive its connection and keep a script waiting. PQfinish accepts the null pointers of
  // gates that were never closed.
  ~Gates() {
    for (std::size_t i = 0; i < names_.size(); ++i) open(i);
    for (PGconn* c : conns_) PQfinish(c);
    if (my_) mysql_close(my_);
  }
  //! The script's statement that waits at gate `i` while it is closed.
  std::string statement(std::size_t i) const { return lock_statement(i) + ";\n"; }
  // A gate has to be closed before the script gets to it, otherwise the script passes. On MariaDB
  // the timeout of 0 means the lock is taken at once or not at all, so it must be free at this
  // moment. The gate is noted as closed after the server has accepted the statement; an error
  // leaves it counted as open.
  void close(std::size_t i) {
    if (pg_) {
      if (!conns_[i]) {
        conns_[i] = PQconnectdb(("host=" + s_.host + " port=" + std::to_string(s_.port) + " user=" + s_.user +
                                 " password=" + s_.password + " dbname=postgres")
                                    .c_str());
        if (PQstatus(conns_[i]) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conns_[i]));
      }
      run_pg(conns_[i], "CREATE DATABASE " + closed_name(i));
    } else {
      run_my("SELECT GET_LOCK('" + names_[i] + "', 0)");
    }
    closed_.insert(i);
  }
  void open(std::size_t i) {
    // Opening a gate that is not closed does nothing. The test, its Joiner and the destructor may
    // all open the same gate, and the first of them does the work.
    if (!closed_.erase(i)) return;
    if (pg_)
      run_pg(conns_[i], "DROP DATABASE IF EXISTS " + closed_name(i));
    else
      run_my("SELECT RELEASE_LOCK('" + names_[i] + "')");
  }

 private:
  // The PostgreSQL form asks again every 10 ms, and each round is a new query that sees the
  // database dropped meanwhile. The MariaDB form waits inside GET_LOCK for at most 600 seconds;
  // after that the script goes on even if the test still holds the lock.
  std::string lock_statement(std::size_t i) const {
    return pg_ ? "DO $$BEGIN WHILE EXISTS (SELECT 1 FROM pg_catalog.pg_database WHERE datname = '" +
                     closed_name(i) + "') LOOP PERFORM pg_catalog.pg_sleep(0.01); END LOOP; END$$"
               : "SELECT GET_LOCK('" + names_[i] + "', 600)";
  }
  // The suffix matters: the test names its PostgreSQL gates after scratch databases that exist all
  // along, so the bare name would read as a gate that is closed for good.
  std::string closed_name(std::size_t i) const { return names_[i] + "_closed"; }
  // The result is judged first and then freed on both outcomes; the error text comes from the
  // connection, so it can still be read afterwards.
  static void run_pg(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(PQerrorMessage(c));
  }
  // A result has to be fetched before the next statement on the same connection, or the client
  // library reports commands out of sync. Statements without a result give a null pointer here,
  // which is skipped.
  void run_my(const std::string& sql) {
    if (mysql_query(my_, sql.c_str()) != 0) throw std::runtime_error(mysql_error(my_));
    if (MYSQL_RES* r = mysql_store_result(my_)) mysql_free_result(r);
  }
  t::ServerParams s_;
  bool pg_;
  std::vector<std::string> names_;
  std::vector<PGconn*> conns_;
  MYSQL* my_ = nullptr;
  // Which gates are closed now, by index. Both open and the destructor go by this, not by what the
  // server holds.
  std::set<std::size_t> closed_;
};

//! "12.00 MB" as the panel writes sizes, back to bytes (to the precision shown).
double shown_bytes(const std::string& text) {
  // Returns -1 for text of any other form, a value no real size has. "12.00 MB" gives 12 * 1048576
  // = 12582912, and "1.50 KB" gives 1536: the units are steps of 1024. What was rounded away in
  // the text stays lost, so two results should be compared only when both come from shown text.
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(([\d.]+) (B|KB|MB|GB))"))) return -1;
  const double units[] = {1, 1024, 1048576, 1073741824};
  const std::string u = m[2];
  return std::stod(m[1]) * units[u == "B" ? 0 : u == "KB" ? 1 : u == "MB" ? 2 : 3];
}

//! One load line of the monitor, read back.
struct LoadLine {
  std::string db;
  int percent = 0;
  double done = 0, total = 0;
  // Both are empty while the monitor gives no rate yet, as that part of the line is optional.
  std::string rate, left;
};
// The whole message has to match, so any other message of the monitor gives nullopt. The last
// part, from the middle dot on, may be missing; its two groups then read as empty strings. As an
// example, a line for database x with "(40%) — 4.80 MB of 12.00 MB" gives percent 40, done
// 5033164.8 and total 12582912, with rate and left empty.
std::optional<LoadLine> load_line(const std::string& message) {
  static const std::regex re(
      R"(📥 Loading database: (\S+) \((\d+)%\) — (\S+ \S+) of (\S+ \S+)(?: · (\S+ \S+)/s, about (.+) left)?)");
  std::smatch m;
  if (!std::regex_match(message, m, re)) return std::nullopt;
  return LoadLine{m[1], std::stoi(m[2]), shown_bytes(m[3]), shown_bytes(m[4]), m[5], m[6]};
}

// While a restore loads, the monitor names the database being restored, never the script's
// temporary file, with the bytes sent of the whole, the rate and the time left, rising as it
// loads: the script waits at two gates the test holds, and the monitor is read at each.
TEST_F(RestoreRun, TheMonitorShowsTheLoadsBytesRateAndTimeLeftAsItRises) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  struct Case {
    const char* engine;
    int server;
    const t::ServerParams* params;
  };
  const Case cases[] = {{"postgres", 7, &pg_}, {"mysql", 8, &my}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const bool pg = std::string(c.engine) == "postgres";
    const std::string target = t::unique_name("rm");
    PgDropper pg_drop{pg_, pg ? target : ""};
    MyDropper my_drop{my, pg ? "" : target};
    // On PostgreSQL each gate borrows the unique name of a scratch database made for it. They are
    // held by pointer and declared before the gates, so they are still there when the gates are
    // opened and closed down.
    std::vector<std::unique_ptr<t::ScratchPgDatabase>> gate_dbs;
    if (pg)
      for (int i = 0; i < 2; ++i) gate_dbs.push_back(std::make_unique<t::ScratchPgDatabase>(pg_));
    Gates gates(*c.params, pg, pg ? std::vector<std::string>{gate_dbs[0]->name(), gate_dbs[1]->name()}
                                  : std::vector<std::string>{target + "_1", target + "_2"});
    // About 5 MiB of rows before each gate and 2 MiB after the second.
    const std::string row = std::string(1000, 'x');
    // Counts the rows really put into the script, since the two engines round differently. For 5,
    // 5 and 2 MiB PostgreSQL gets 5120 + 5120 + 2048 = 12288 rows, while MariaDB's inserts of 100
    // rows each round up to 5200 + 5200 + 2100 = 12500.
    long long written = 0;
    auto rows = [&](int mib) {
      std::string out;
      // One row per 1024 bytes asked for. A row is 1000 characters and a little syntax, so the
      // text comes out slightly below or above the figure, which is near enough for a load line to
      // show it.
      const int n = mib * 1048576 / 1024;
      written += pg ? n : (n + 99) / 100 * 100;
      if (pg) {
        out = "COPY filler (v) FROM stdin;\n";
        for (int i = 0; i < n; ++i) out += row + "\n";
        return out + "\\.\n";
      }
      for (int i = 0; i < n; i += 100) {
        out += "INSERT INTO filler VALUES ";
        for (int k = 0; k < 100; ++k) out += (k ? ",('" : "('") + row + "')";
        out += ";\n";
      }
      return out;
    };
    // The calls to `rows` also add to `written`, and the language does not fix the order in which
    // they run inside this sum. That is harmless here because they only add up, and each returns
    // its own text.
    const std::string sql = "CREATE TABLE filler (v text);\n" + rows(5) + gates.statement(0) + rows(5) +
                            gates.statement(1) + rows(2);
    const fs::path archive = kvz_of(sql, std::string("gated_") + c.engine);
    // Closed before the run is started, so the load is sure to stop after the first 5 MiB.
    gates.close(0);
    auto o = to(c.server, 1, target);
    o.local_archive_path = archive.string();
    o.administrator = true;  // a file from outside is the administrator's
    // Written by the run's thread and read after it has been joined, so it needs no lock. `ended`
    // is read while that thread still runs and is atomic for that reason.
    std::optional<restore::RestoreOutcome> outcome;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      outcome = restore::run_restore("shop", "gated.kvz", "ola", o);
      ended = true;
    });
    // Lets the test leave early on a failed ASSERT. Declared after the thread and the gates, it is
    // destroyed before both: it opens the gates, so that the load can finish, and then joins.
    // Joining first would wait for a load that is itself waiting, and destroying a thread that was
    // not joined ends the program.
    struct Joiner {
      std::thread& t;
      Gates& g;
      ~Joiner() {
        g.open(0);
        g.open(1);
        if (t.joinable()) t.join();
      }
    } joiner{run, gates};
    std::vector<std::string> seen;
    // The monitor's load line once it says a rate and shows more than `above` bytes.
    auto line_beyond = [&](double above) -> std::optional<LoadLine> {
      // Two minutes at most, and no longer than the run itself lasts: a run that failed early ends
      // the wait through `ended`. The caller then gets nullopt and prints the messages seen.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (std::chrono::steady_clock::now() < until && !ended) {
        const auto m = jobs::task_status_get("message");
        if (m.is_string()) {
          // Keeps each message that differs from the one before, in order. This list is the
          // evidence for the checks at the end of the round; changes quicker than the 20 ms
          // between two looks may be missing from it.
          if (seen.empty() || seen.back() != m.get<std::string>()) seen.push_back(m.get<std::string>());
          // Strictly more than `above`, so passing the first line's bytes asks for real progress
          // and the same line cannot be taken twice.
          if (auto l = load_line(m.get<std::string>()); l && l->done > above && !l->rate.empty()) return l;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return std::nullopt;
    };
    const auto first = line_beyond(0);
    ASSERT_TRUE(first) << ::testing::PrintToString(seen);
    gates.close(1);  // the load waits at the first gate, before the second
    gates.open(0);
    // The load can show more than it did at the first gate only after that gate was opened, and
    // the second gate holds it long enough for the monitor to be read.
    const auto second = line_beyond(first->done);
    ASSERT_TRUE(second) << ::testing::PrintToString(seen);
    gates.open(1);
    run.join();
    ASSERT_TRUE(outcome && outcome->row) << message();
    for (const auto& l : {*first, *second}) {
      EXPECT_EQ(l.db, target);
      // The expected size goes through the panel's own formatting and back, so both sides have
      // lost the same digits. Comparing with sql.size() directly would fail on the rounding alone.
      EXPECT_EQ(l.total, shown_bytes(brenmoor::util::format_byte_size(static_cast<long long>(sql.size()))));
      EXPECT_LT(l.done, l.total);
      // The percentage is a whole number and both sizes are rounded, so the two ways to reach it
      // may differ by up to one.
      EXPECT_NEAR(l.percent, l.done * 100 / l.total, 1) << "to the shown precision";
      EXPECT_FALSE(l.left.empty());
    }
    EXPECT_GT(second->done, first->done);
    EXPECT_GT(shown_bytes(first->rate), 0);
    // The temporary script's name never shows, and the lines never step back.
    double last = 0;
    // Goes through all messages collected while waiting, not just the two picked lines: the bytes
    // may stand still from one line to the next but not go back.
    for (const auto& m : seen) {
      EXPECT_EQ(m.find(".sql"), std::string::npos) << m;
      if (auto l = load_line(m)) {
        EXPECT_GE(l->done, last) << m;
        last = l->done;
      }
    }
    const std::string count = "SELECT count(*) FROM filler";
    // The bytes shown could be right with rows lost at a gate, so the rows are counted against
    // what was written into the script.
    EXPECT_EQ(pg ? t::pg_scalar(pg_, count, target) : t::mysql_scalar(my, count, target), std::to_string(written));
  }
  expect_staging_clean();
}

// ---- the date restore ----------------------------------------------------------------------------------

TEST_F(RestoreRun, DateRestoreOverThreeDatabasesWithOneFailing) {
  // Held by pointer, so the vector can grow without copying or moving a database object that drops
  // its database when destroyed.
  std::vector<std::unique_ptr<t::ScratchPgDatabase>> dbs;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    dbs.push_back(std::make_unique<t::ScratchPgDatabase>(pg_));
    dbs.back()->exec(kPgSeed);
    files.push_back(backup_of(dbs.back()->name(), 7, 1));
  }
  // The date is taken from the file name the backup got, as that is what the date restore has to
  // find again, rather than from this machine's clock.
  const std::string date = *brenmoor::app::repository_files::_backup_date_from_filename(files[0]);
  // The second one's archive is damaged in the repository: its restore fails, the others go on.
  const fs::path broken = repo_ / "server_7_Main_PG" / dbs[1]->name() / files[1];
  std::ofstream(broken, std::ios::binary | std::ios::trunc) << "not an archive";
  // Restores go back into the same names, so give each an extra table the backup does not hold.
  for (auto& d : dbs) d->exec("CREATE TABLE extra (x int)");
  // The date restore looks for a stop between databases, so a request left over in the shared
  // monitor would end it before its work is done.
  jobs::task_status_set({{"cancel_requested", false}});

  restore::RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 1;
  // Two sound backups, the damaged one, and a name without any backup. The last two are the "2 of
  // 4 failed" below; each fails in its own way and neither keeps the others from being restored.
  o.databases = std::vector<std::string>{dbs[0]->name(), dbs[1]->name(), dbs[2]->name(), "no_backup_db"};
  o.send_email_report = false;
  o.administrator = true;  // ola's: the damaged file is no longer the bytes this panel wrote
  restore::run_restore_all(date, "ola", o);

  EXPECT_EQ(message(), "❌ Restore of databases from " + date + " finished: 2 of 4 failed.");
  EXPECT_EQ(jobs::task_status_get("error"), true);
  EXPECT_EQ(jobs::task_status_get("progress"), 100);
  // The table extra was made after the backups, so it is gone where a restore replaced the content
  // and still there where the restore failed.
  EXPECT_EQ(dbs[0]->scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'extra'"), "0");
  EXPECT_EQ(dbs[2]->scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'extra'"), "0");
  EXPECT_EQ(dbs[1]->scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'extra'"), "1")
      << "failed restore touched it";
  // Three single reports without mail plus the date report.
  EXPECT_EQ(restore_reports(), 4);
  // The question mark is PostgreSQL's test for a key in a JSON value: only the report on the whole
  // date has the key "date", so this picks it out from the reports on single databases.
  EXPECT_EQ(
      scalar("SELECT metadata->>'restored' || '/' || (metadata->>'errors') FROM operation_reports WHERE "
             "metadata ? 'date'"),
      "2/2");
  const std::string csv = scalar("SELECT csv_path FROM operation_reports WHERE metadata ? 'date'");
  EXPECT_NE(csv.find("restore_all_" + date), std::string::npos) << csv;
  const std::string text = brenmoor::util::read_file(csv);
  EXPECT_NE(text.find("Error: Restore error: "), std::string::npos) << text;
  EXPECT_NE(text.find("Error: No backup for this date"), std::string::npos) << text;

  // An empty date, a well-formed one that no calendar has, and one without month and day. All
  // three are thrown to the caller instead of being shown on the monitor.
  EXPECT_THROW(restore::run_restore_all("", "ola", o), std::invalid_argument);
  EXPECT_THROW(restore::run_restore_all("2024-02-30", "ola", o), std::invalid_argument);
  EXPECT_THROW(restore::run_restore_all("2024", "ola", o), std::invalid_argument);
  expect_staging_clean();
}

TEST_F(RestoreRun, DateRestoreStopsBetweenDatabasesAndNamesWhatWasLeft) {
  t::ScratchPgDatabase a(pg_);
  a.exec(kPgSeed);
  const std::string file = backup_of(a.name(), 7, 1);
  const std::string date = *brenmoor::app::repository_files::_backup_date_from_filename(file);
  restore::RestoreAllOptions o;
  o.source_server_id = 7;
  o.repository_id = 1;
  // The last two databases do not exist and need not: the stop is asked for before the run starts,
  // so it gets to none of the three. The message has to list them all in the order given.
  o.databases = std::vector<std::string>{a.name(), "b_db", "c_db"};
  o.send_email_report = false;
  o.job_id = "date-job";
  jobs::_request_job_cancel({"date-job"});
  restore::run_restore_all(date, "ola", o);
  EXPECT_EQ(message(), "⛔️ Operation cancelled by user. Not restored: " + a.name() + ", b_db, c_db.");
  EXPECT_EQ(restore_reports(), 0);
}

// ---- the test-database route -------------------------------------------------------------------------

constexpr const char* kSessionKey = "restore-test-session-key-0123";

// Runs the panel's web application inside the test, on a local port, and talks to it over HTTP.
// The tests write their own session cookies with the key the application was given, so any user
// and any rights can be tried without signing in. Jobs started by a request run on their own
// threads; the tests follow them through the monitor they share with this process.
class TestDbRoute : public RestoreRun {
 protected:
  void SetUp() override {
    RestoreRun::SetUp();
    // A skip or a fatal failure in the base class returns only from the base's SetUp, so it has to
    // be asked for here; going on would build the application without the servers it needs.
    if (IsSkipped() || HasFatalFailure()) return;
    core::WebConfig cfg;
    cfg.session_key = kSessionKey;
    cfg.templates_dir = t::source_dir() / "templates";
    cfg.static_dir = t::source_dir() / "static";
    app_ = std::make_unique<core::WebApp>(cfg);
    restore::register_routes(app_->routes());
    // The restore routes answer many requests with a redirect to the start page or the dashboard.
    // These two plain pages provide the endpoints of those names.
    auto page = [](core::Request&) { return core::html("page"); };
    app_->routes().add("/", {"GET"}, "login", page);
    app_->routes().add("/dashboard", {"GET"}, "dashboard", page);
    port_ = app_->serve_in_background("127.0.0.1", 2);
    // The active server of the settings is the test server (the default server is id 7).
    set_app({{"db_host", pg_.host},
             {"db_port", std::to_string(pg_.port)},
             {"db_user", pg_.user},
             {"db_password", pg_.password},
             {"active_repository_id", "1"},
             {"active_db_server_id", "7"},
             {"report_language", "en"}});
  }
  void TearDown() override {
    // Null when SetUp stopped early. The application goes before the base class takes down what
    // its requests work on.
    if (app_) app_->stop();
    app_.reset();
    RestoreRun::TearDown();
  }
  // Redirects are not followed, so a test sees the 302 and its Location itself. A null session
  // sends no cookie at all, which is how a signed-out visitor is played.
  httplib::Result post(const nlohmann::json& session, const httplib::Params& form) {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    httplib::Headers h;
    if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kSessionKey));
    return c.Post("/create_test_db", h, form);
  }
  //! Waits for the worker to put the monitor at rest.
  void wait_idle() {
    // At most 600 looks 100 ms apart, one minute. At rest means not running, past the working
    // message, and a message with the word test in it. A caller must first put another text on the
    // monitor, or the result of an earlier run is taken for the new one. After a minute it simply
    // returns, and the caller's check of the message fails.
    for (int i = 0; i < 600; ++i) {
      if (jobs::task_status_get("running") == false && !message().starts_with("🧪") &&
          message().find("test") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const nlohmann::json admin_ = {{"user", "ola"}, {"role", "admin"}, {"lang", "en"}};
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

TEST_F(TestDbRoute, RefusalsAndATestDatabaseFromTheServerFolder) {
  // Holds the right to restore, but for a single database, written as server id and name. It fails
  // for any other database although the right itself is there.
  const nlohmann::json restricted = {
      {"user", "ann"},
      {"role", "user"},
      {"permissions", {{"can_backup_restore", true}, {"allowed_databases", {"7:other"}}}}};
  const nlohmann::json no_right = {
      {"user", "bob"}, {"role", "user"}, {"permissions", {{"can_reports", true}}}};
  // An empty location_start or notice is not checked. The name of 59 letters is the shortest that
  // is too long: with the "_test" put after it the new database would need 64 characters, one more
  // than the 63 PostgreSQL keeps of a name.
  struct Case {
    const char* label;
    nlohmann::json session;
    httplib::Params form;
    int status;
    std::string location_start, notice;
  } cases[] = {
      {"signed out", nullptr, {{"database", "shop"}, {"backup_file", "a.kvz"}}, 302, "/", ""},
      {"no right", no_right, {{"database", "shop"}, {"backup_file", "a.kvz"}}, 302, "/reports?error=brak_uprawnien", ""},
      {"no database field", admin_, {{"backup_file", "a.kvz"}}, 400, "", ""},
      {"name too long",
       admin_,
       {{"database", std::string(59, 'a')}, {"backup_file", "a.kvz"}},
       302,
       "/dashboard",
       "❌ Invalid database name"},
      {"path separator",
       admin_,
       {{"database", "shop/eu"}, {"backup_file", "a.kvz"}},
       302,
       "/dashboard",
       "❌ Invalid database name"},
      // Typed text never reaches the shared monitor, and the answer names no folder.
      {"free text as a name",
       admin_,
       {{"database", "Ask the admin to open evil.example/now"}, {"backup_file", "a.kvz"}},
       302,
       "/dashboard",
       "❌ Invalid database name"},
      {"an absolute file path", admin_, {{"database", "shop"}, {"backup_file", "/srv/repo/a.kvz"}}, 302, "/dashboard",
       "❌ "},
      {"no file",
       admin_,
       {{"database", "shop"}, {"backup_file", ""}},
       302,
       "/dashboard",
       "❌ No backup file was chosen to restore."},
      {"path in file", admin_, {{"database", "shop"}, {"backup_file", "../a.kvz"}}, 302, "/dashboard", "❌ "},
      {"bad extension", admin_, {{"database", "shop"}, {"backup_file", "a.zip"}}, 302, "/dashboard", "❌ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A text no run writes, so any message the request leaves on the monitor everyone shares is
    // noticed at the end of the round.
    jobs::task_status_set({{"message", "-"}});
    auto r = post(c.session, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.location_start.empty()) {
      EXPECT_TRUE(r->get_header_value("Location").starts_with(c.location_start));
    }
    if (!c.notice.empty()) {
      std::string notice;
      // The notice travels in the caller's session cookie, so it is read from the cookie the
      // answer sets and is seen by that caller alone.
      for (const auto& f : t::session_after(r, c.session, kSessionKey).value("_flashes", nlohmann::json::array()))
        notice += f.value("message", "");
      EXPECT_TRUE(notice.starts_with(c.notice)) << notice;
      EXPECT_EQ(notice.find("/srv/repo"), std::string::npos) << notice;
    }
    EXPECT_EQ(message(), "-") << "the shared monitor is left as it was";
  }
  // Every slot taken: refused to the caller alone; the running job's record keeps its own last word.
  jobs::set_job_concurrency_source_for_tests([] { return std::optional<std::string>("1"); });
  // With the limit set to one, this job fills the only slot, and the next request is bound to be
  // refused.
  ASSERT_TRUE(jobs::_acquire_job("backup-running", "backup:shop"));
  {
    const std::string running = "backup-running";
    // While it lives, what this thread writes to the monitor belongs to the running job. The
    // braces end it before the request is sent, so the later checks see whether the refusal
    // touched the job's message.
    const jobs::JobThreadScope scope(running);
    jobs::task_status_set({{"message", "✅ Backup of shop done"}});
  }
  auto full = post(admin_, {{"database", "shop"}, {"backup_file", "a.kvz"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 302);
  EXPECT_NE(full->get_header_value("Location").find("job_limit"), std::string::npos);
  EXPECT_EQ(message(), "✅ Backup of shop done");
  jobs::_release_job("backup-running", "ok");
  // Takes the limit of one away again; the test-database runs further down need a slot.
  jobs::set_job_concurrency_source_for_tests(nullptr);
  const auto ran = jobs::_get_operation_job_from_db("backup-running");
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["status"], "ok");
  EXPECT_EQ((*ran)["message"], "✅ Backup of shop done");

  t::ScratchPgDatabase src(pg_);
  src.exec(kPgSeed);
  const std::string file = backup_of(src.name(), 7, 1);
  const std::string test_db = src.name() + "_test";
  PgDropper drop{pg_, test_db};
  // A database of that name the panel did not make is never dropped.
  t::pg_exec(pg_, "CREATE DATABASE " + test_db);
  t::pg_exec(pg_, "CREATE TABLE mine (v int); INSERT INTO mine VALUES (7)", test_db);
  // The blanks around the name stand for a careless entry: the messages and the history below must
  // carry the trimmed name.
  auto r = post(admin_, {{"database", " " + src.name() + " "}, {"backup_file", file}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  wait_idle();
  EXPECT_TRUE(message().starts_with("❌ Error creating test database " + test_db + ": Database " + test_db +
                                    " exists and was not created"))
      << message();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT v FROM mine", test_db), "7");
  EXPECT_NE(history().find(",CreateTestDB," + src.name() + "," + test_db + ",ERROR,ola,7," + stored_size(file) + "\n"),
            std::string::npos)
      << history();

  // The allow list counts: a user limited to another database is refused.
  jobs::task_status_set({{"message", "-"}});
  r = post(restricted, {{"database", src.name()}, {"backup_file", file}});
  ASSERT_TRUE(r);
  // The refusal lands on the first section the user holds, here Backup / restore.
  EXPECT_TRUE(r->get_header_value("Location").starts_with("/multi_ui?error="))
      << r->get_header_value("Location");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE user_name = 'ann' AND success = false"), "1");

  // Removes the foreign database by hand. From here on the name is free, and what stands under it
  // is the panel's own.
  t::pg_exec(pg_, "DROP DATABASE " + test_db);
  for (int round = 0; round < 2; ++round) {  // the second run replaces the panel's own test database
    SCOPED_TRACE(round);
    // Without this the second round would find the first round's success message still standing,
    // wait_idle would return at once, and the checks would read the old result.
    jobs::task_status_set({{"message", "-"}});
    r = post(admin_, {{"database", src.name()}, {"backup_file", file}});
    ASSERT_TRUE(r);
    wait_idle();
    EXPECT_EQ(message(), "✅ Test database created: " + test_db);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM orders", test_db), "1200");
    // The load named the test database on the monitor, never the script it extracted.
    const std::string log = jobs::task_status_snapshot()["log"].dump();
    EXPECT_NE(log.find("Loading database: " + test_db), std::string::npos) << log;
    EXPECT_EQ(log.find(".sql"), std::string::npos) << log;
  }
  EXPECT_NE(history().find(",CreateTestDB," + src.name() + "," + test_db + ",OK,ola,7," + stored_size(file) + "\n"),
            std::string::npos)
      << history();
  // Exactly one: the second round replaced what the first had made. The first round had nothing to
  // drop, and the earlier attempt was refused before any drop.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'create_test_db' AND details LIKE "
                   "'Dropped test database%'"),
            "1");
  expect_staging_clean();
}

// An old content a killed restore put aside is listed for the restore page and put back by an administrator.
TEST_F(TestDbRoute, LeftoversAreListedAndAnAdministratorPutsOneBack) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE old_content (v int); INSERT INTO old_content VALUES (42)");
  auto swap = t::swap_server_of("postgres", pg_);
  swap.drop_old_after_answer = true;  // as a kill before the old content's drop leaves it
  // Builds the state step by step as a restore does: a scratch database for the target, new
  // content in it, then the swap that gives it the target's name. The old content is now under an
  // aside name that the journal knows, and the swap hands that name back.
  const std::string scratch = restore::new_scratch_name();
  restore::create_scratch_database(swap, scratch, target.name());
  t::pg_exec(pg_, "CREATE TABLE now_content (v int)", scratch);
  const std::string aside = restore::swap_into_place(swap, scratch, target.name()).aside_to_drop.value_or("");
  ASSERT_FALSE(aside.empty());
  PgDropper drop_aside{pg_, aside};
  // A marked database the journal does not name is listed as such and never put back.
  const std::string planted = std::string(restore::ASIDE_PREFIX) + "0123456789ab";
  PgDropper drop_planted{pg_, planted};
  t::pg_exec(pg_, "CREATE DATABASE " + planted);
  t::pg_exec(pg_, "COMMENT ON DATABASE " + planted + " IS '" + restore::ASIDE_MARK + target.name() + "'");
  const nlohmann::json user = {
      {"user", "ann"}, {"role", "user"}, {"permissions", {{"can_backup_restore", true}}}};
  auto get = [&](const nlohmann::json& session) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(session, kSessionKey)},
                       {"Accept", "application/json"}};
    return c.Get("/api/restore_leftovers?server_id=7", h);
  };
  auto r = get(admin_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  // Other leftovers may stand on a shared test server, so the list is searched for this one by
  // name, kind and target instead of being compared as a whole.
  bool listed = false;
  for (const auto& l : body["leftovers"])
    listed = listed || (l["name"] == aside && l["kind"] == "aside" && l["target"] == target.name());
  EXPECT_TRUE(listed) << r->body;
  bool planted_listed = false;
  for (const auto& l : body["leftovers"]) planted_listed = planted_listed || (l["name"] == planted && l["kind"] == "unrecorded");
  // The kind "unrecorded" is what sets it apart: the name and the mark look like a real leftover,
  // and only the journal tells the difference.
  EXPECT_TRUE(planted_listed) << r->body;
  // The page offers the way back to administrators alone.
  EXPECT_EQ(body.value("can_put_back", false), true) << r->body;
  const auto as_user = get(user);
  ASSERT_TRUE(as_user);
  ASSERT_EQ(as_user->status, 200) << as_user->body;
  // The default is the opposite of what is expected, here and in the administrator's check above,
  // so an answer without the field fails both.
  EXPECT_EQ(nlohmann::json::parse(as_user->body).value("can_put_back", true), false) << as_user->body;

  auto put_back = [&](const nlohmann::json& session) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(session, kSessionKey)},
                       {"Accept", "application/json"}};
    return c.Post("/api/restore_put_back", h, httplib::Params{{"server_id", "7"}, {"name", aside}});
  };
  // Called on the spot, so the name holds the answer and not a function. An administrator asks
  // here, which shows that the 404 is about the database and not about the caller's rights.
  const auto planted_back = [&] {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(admin_, kSessionKey)}, {"Accept", "application/json"}};
    return c.Post("/api/restore_put_back", h, httplib::Params{{"server_id", "7"}, {"name", planted}});
  }();
  ASSERT_TRUE(planted_back);
  EXPECT_EQ(planted_back->status, 404) << planted_back->body;
  // The user without the right has to ask first: once the administrator's request has gone
  // through, the aside name is no longer there to be refused.
  r = put_back(user);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'now_content'"), "1");
  r = put_back(admin_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(target.scalar("SELECT v FROM old_content"), "42");
  // What stood there before is kept aside in its turn.
  std::string kept;
  // Asks the restore code rather than the page; the name is a new one, chosen during the put-back,
  // and has to be found by its target.
  for (const auto& l : restore::find_leftovers(t::swap_server_of("postgres", pg_)))
    if (l.target == target.name() && l.kind == "aside") kept = l.name;
  ASSERT_FALSE(kept.empty());
  PgDropper drop_kept{pg_, kept};
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename = 'now_content'", kept), "1");
}


// A marked database no journal row names goes back as the database its mark claims, or is dropped,
// only on an administrator's choice that types its name again; its saved text is never run, a mark
// that names a system database or another target than the page showed moves nothing, and what the
// target held is kept aside in the journal.
TEST_F(TestDbRoute, AnUnrecordedLeftoverGoesBackOrIsDroppedOnlyOnATypedChoice) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE now_content (v int); INSERT INTO now_content VALUES (5)");
  // Makes a database that looks like a leftover by name and comment but has no journal row. Six
  // random bytes give twelve hex digits, so the names of several runs do not meet. Scratch marks
  // go under the aside prefix too, which shows that the mark and not the name decides.
  const auto marked = [&](const std::string& mark) {
    const std::string name = std::string(restore::ASIDE_PREFIX) + util::hex_encode(util::random_bytes(6));
    t::pg_exec(pg_, "CREATE DATABASE " + name);
    t::pg_exec(pg_, "COMMENT ON DATABASE " + name + " IS '" + mark + "'");
    return name;
  };
  // The planted database holds a saved statement that would create this role. The role is looked
  // for at the end: finding it would prove that text from an unrecorded database had been
  // executed.
  const std::string role = t::unique_name("never_made");
  const std::string planted = marked(restore::ASIDE_MARK + target.name());
  t::pg_exec(pg_,
             "CREATE TABLE old_content (v int); INSERT INTO old_content VALUES (42); CREATE TABLE brenmoor_saved "
             "(definition text); INSERT INTO brenmoor_saved VALUES ('CREATE ROLE " + role + "')",
             planted);
  const std::string of_postgres = marked(std::string(restore::ASIDE_MARK) + "postgres");
  const std::string scratch = marked(restore::SCRATCH_MARK + target.name());
  // Planted by a tenant that may create databases: a put-back would hand it the target.
  const std::string planter = t::unique_name("planter");
  // Declared before the droppers of the databases, so it is destroyed after them. One of those
  // databases belongs to this role, and PostgreSQL does not drop a role that still owns a
  // database.
  t::PgRoleDropper drop_planter{pg_, {planter}};
  t::pg_exec(pg_, "CREATE ROLE " + planter + " LOGIN CREATEDB PASSWORD 'x'");
  const std::string of_planter = marked(restore::ASIDE_MARK + target.name());
  t::pg_exec(pg_, "ALTER DATABASE " + of_planter + " OWNER TO " + planter);
  t::PgDropper d1{pg_, planted}, d2{pg_, of_postgres}, d3{pg_, scratch}, d4{pg_, of_planter};
  const nlohmann::json user = {{"user", "ann"}, {"role", "user"}, {"permissions", {{"can_backup_restore", true}}}};
  const auto call = [&](const nlohmann::json& session, const std::string& path, httplib::Params form) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(session, kSessionKey)}, {"Accept", "application/json"}};
    form.emplace("server_id", "7");
    return c.Post(path, h, form);
  };
  {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(admin_, kSessionKey)}, {"Accept", "application/json"}};
    const auto r = c.Get("/api/restore_leftovers?server_id=7", h);
    ASSERT_TRUE(r);
    // Only unrecorded leftovers are put in the map, and at() throws for a missing name, so a
    // database that is not listed, or is listed under another kind, fails the test as well.
    std::map<std::string, bool> claims;
    const auto body = nlohmann::json::parse(r->body);
    for (const auto& l : body["leftovers"])
      if (l["kind"] == "unrecorded") claims[l["name"].get<std::string>()] = l.value("claims_aside", false);
    EXPECT_EQ(claims.at(planted), true) << r->body;
    EXPECT_EQ(claims.at(scratch), false) << "a scratch's mark is put back as nothing: " << r->body;
  }
  const std::string back = "/api/restore_put_back_unrecorded", drop = "/api/restore_drop_unrecorded";
  // The status tells the reason apart: 403 for the caller's rights, 400 for a name not typed, 409
  // for a database that may not be moved or dropped. The 409 cases type the name correctly and
  // come from an administrator, so nothing but the state of the databases can be what stops them.
  const struct {
    const char* what;
    nlohmann::json session;
    std::string path;
    httplib::Params form;
    int status;
  } refused[] = {
      {"not an administrator", user, back, {{"name", planted}, {"target", target.name()}, {"confirm", planted}}, 403},
      {"the name not typed", admin_, back, {{"name", planted}, {"target", target.name()}, {"confirm", "yes"}}, 400},
      {"another target than the mark's", admin_, back, {{"name", planted}, {"target", "other"}, {"confirm", planted}}, 409},
      {"a system database", admin_, back, {{"name", of_postgres}, {"target", "postgres"}, {"confirm", of_postgres}}, 409},
      {"a scratch's mark", admin_, back, {{"name", scratch}, {"target", target.name()}, {"confirm", scratch}}, 409},
      {"another owner than the target's", admin_, back,
       {{"name", of_planter}, {"target", target.name()}, {"confirm", of_planter}}, 409},
      {"a drop not typed", admin_, drop, {{"name", scratch}, {"confirm", "yes"}}, 400},
      {"a drop by a user", user, drop, {{"name", scratch}, {"confirm", scratch}}, 403},
      {"a drop of the target", admin_, drop, {{"name", target.name()}, {"confirm", target.name()}}, 409},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto r = call(c.session, c.path, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(target.scalar("SELECT v FROM now_content"), "5") << "the target changed";
    // All four are counted after each refusal, not just the one that was asked for, so a request
    // that moved or dropped the wrong database is caught as well.
    for (const auto& name : {planted, of_postgres, scratch, of_planter})
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"), "1") << name;
  }
  auto r = call(admin_, back, {{"name", planted}, {"target", target.name()}, {"confirm", planted}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(target.scalar("SELECT v FROM old_content"), "42");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"), "0")
      << "a saved text was run";
  // What the target held is the journal's now: kept aside and offered for its own put-back.
  const auto s = t::swap_server_of("postgres", pg_);
  std::string kept;
  for (const auto& l : restore::find_leftovers(s))
    if (l.target == target.name() && l.kind == "aside") kept = l.name;
  ASSERT_FALSE(kept.empty());
  t::PgDropper drop_kept{pg_, kept};
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT v FROM now_content", kept), "5");
  // The very database whose untyped drop was refused above goes now that its name is typed.
  r = call(admin_, drop, {{"name", scratch}, {"confirm", scratch}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + scratch + "'"), "0");
  // Counts successful entries alone, one for the put-back and one for the drop; a refusal logged
  // as a success would raise the number.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'restore_put_back_unrecorded' AND success"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'restore_drop_unrecorded' AND success"), "1");
}

}  // namespace

namespace {

// A MariaDB leftover no journal row names goes back through the typed route only where nobody could
// have written it who may not write the target as well (grants matched as the server matches them):
// a pattern grant that reaches the leftover but not the target, or a role's, refuses it naming the
// account; the target's own accounts, global rights and a grant that only reads let it go back.
TEST_F(TestDbRoute, AnUnrecordedMariadbLeftoverWritableByAStrangerStaysWhereItIs) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  add_server(8, "maria", "mysql", my, my.password);
  // In a grant on a database an underscore stands for any one character, so it is escaped to mean
  // itself. The insert moves the underscore one place on, and adding 2 steps past both: in "a_b"
  // it is found at 1, the text becomes "a\_b", and the search goes on at 3. A step of 1 would find
  // the same underscore again without end.
  const auto escaped = [](std::string db) {
    for (std::size_t at = 0; (at = db.find('_', at)) != std::string::npos; at += 2) db.insert(at, "\\");
    return db;
  };
  struct Case {
    const char* label;
    // The grants of the case's account `who` on the target `tgt` and the leftover `left`.
    std::function<std::vector<std::string>(const std::string& who, const std::string& tgt, const std::string& left)>
        grants;
    bool refused;
    bool role = false;  // `who` is a role (granted to a login of its own)
  };
  // A pattern of the leftover's name that matches no other database of the server's.
  const auto pattern_of = [&](const std::string& left) { return "`" + escaped(left.substr(0, left.size() - 2)) + "%`"; };
  const Case cases[] = {
      {"a pattern that reaches the leftover, not the target",
       [&](const std::string& who, const std::string&, const std::string& left) {
         return std::vector<std::string>{"GRANT ALL ON " + pattern_of(left) + ".* TO " + who};
       },
       true},
      {"a pattern for the leftover beside reading the target",
       [&](const std::string& who, const std::string& tgt, const std::string& left) {
         return std::vector<std::string>{"GRANT ALL ON " + pattern_of(left) + ".* TO " + who,
                                         "GRANT SELECT ON `" + escaped(tgt) + "`.* TO " + who};
       },
       true},
      {"a table of the leftover granted by name",
       [&](const std::string& who, const std::string&, const std::string& left) {
         // The name is not escaped here: in a grant on a single table the server takes the
         // database name literally, so a backslash would become part of the name.
         return std::vector<std::string>{"GRANT INSERT, UPDATE ON `" + left + "`.`old_content` TO " + who};
       },
       true},
      {"a role's pattern",
       [&](const std::string& who, const std::string&, const std::string& left) {
         return std::vector<std::string>{"GRANT ALL ON " + pattern_of(left) + ".* TO " + who};
       },
       true, true},
      {"the target's own account",
       [&](const std::string& who, const std::string& tgt, const std::string& left) {
         // The account reaches the leftover by the same pattern as in the refused case, but it may
         // write the target too. It could have put the content there directly, so the put-back
         // gives it nothing new.
         return std::vector<std::string>{"GRANT ALL ON " + pattern_of(left) + ".* TO " + who,
                                         "GRANT ALL ON `" + escaped(tgt) + "`.* TO " + who};
       },
       false},
      {"global rights",
       [&](const std::string& who, const std::string&, const std::string&) {
         return std::vector<std::string>{"GRANT ALL ON *.* TO " + who};
       },
       false},
      {"a pattern that only reads the leftover",
       [&](const std::string& who, const std::string&, const std::string& left) {
         return std::vector<std::string>{"GRANT SELECT, SHOW VIEW ON " + pattern_of(left) + ".* TO " + who};
       },
       false},
  };
  const auto s = t::swap_server_of("mysql", my);
  const auto call = [&](const std::string& left, const std::string& tgt) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"Cookie", "session=" + core::encode_session(admin_, kSessionKey)}, {"Accept", "application/json"}};
    return c.Post("/api/restore_put_back_unrecorded", h,
                  httplib::Params{{"server_id", "8"}, {"name", left}, {"target", tgt}, {"confirm", left}});
  };
  // Each case has a target, a leftover and an account of its own, so the grants of one cannot
  // decide another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tgt = t::unique_name("pbu");
    const std::string left = std::string(restore::ASIDE_PREFIX) + util::hex_encode(util::random_bytes(6));
    MyDropper drop_target{my, tgt}, drop_left{my, left};
    t::mysql_exec(my, "CREATE DATABASE `" + tgt + "`");
    t::mysql_exec(my, "CREATE TABLE now_content (v INT); INSERT INTO now_content VALUES (5)", tgt);
    t::mysql_exec(my, "CREATE DATABASE `" + left + "` COMMENT '" + restore::ASIDE_MARK + tgt + "'");
    t::mysql_exec(my, "CREATE TABLE old_content (v INT); INSERT INTO old_content VALUES (42)", left);
    const std::string user = "brenmoor_t_pb_" + left.substr(left.size() - 6);
    // A role has no host part, a user has one. The form matters again below, where the refusal has
    // to name the account in the same way.
    const std::string who = c.role ? "`" + user + "_r`" : "`" + user + "`@`%`";
    t::mysql_exec(my, "CREATE USER `" + user + "`@`%`");
    if (c.role) {
      t::mysql_exec(my, "CREATE ROLE " + who);
      t::mysql_exec(my, "GRANT " + who + " TO `" + user + "`@`%`");
    }
    for (const auto& g : c.grants(who, tgt, left)) t::mysql_exec(my, g);
    const auto r = call(left, tgt);
    // The accounts go before the first check: a failed ASSERT leaves the function, and an account
    // left behind would keep its grants on the shared server.
    t::mysql_exec(my, "DROP USER `" + user + "`@`%`");
    if (c.role) t::mysql_exec(my, "DROP ROLE " + who);
    ASSERT_TRUE(r);
    if (c.refused) {
      EXPECT_EQ(r->status, 409) << r->body;
      const std::string named = c.role ? "'" + user + "_r'" : "'" + user + "'@'%'";
      EXPECT_NE(r->body.find(named), std::string::npos) << r->body;
      EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM now_content", tgt), "5") << "the target changed";
      EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM old_content", left), "42") << "the leftover changed";
      continue;
    }
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM old_content", tgt), "42");
    // What the target held is kept aside by the journal: dropped here with its row.
    for (const auto& l : restore::find_leftovers(s))
      if (l.target == tgt && l.kind == "aside") {
        // Proves that the database kept aside is the one that stood under the target's name,
        // before it is dropped.
        EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM now_content", l.name), "5");
        t::mysql_exec(my, "DROP DATABASE `" + l.name + "`");
        // The database was dropped behind the journal's back, so its row is closed by hand; left
        // open it would go on naming a database that is gone.
        exec("UPDATE swap_journal SET is_open = false WHERE target = '" + tgt + "'");
      }
  }
}

}  // namespace
