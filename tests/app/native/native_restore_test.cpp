// The chain restore run: staging into a folder of its own, every RESTORE statement in order against
// the scripted server, the clean-up on every path, and the refusals before anything is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/native/native_restore.h"
#include "app/native/native_test_restore.h"
#include "app/restore/restore_support.h"
#include "db_engines/mssql/native_crypt.h"
#include "metadata/master_key.h"
#include "native_fixture.h"

namespace brenmoor::app::native::testing {
namespace {

namespace fs = std::filesystem;
using db_engines::odbc::Value;
using brenmoor::testing::sql_error;

// Shortens the scripted rows and parameters. Numbers the server hands over as text, such as the
// clock offset "120", go through it as well.
Value t(const std::string& s) { return Value(s); }

// Gives each test one chain in the catalogue with real files behind it, and helpers that spell out
// the staged paths. A test queues its statements first, then runs the restore, and last checks
// that the script was met and the shared folder is empty again.
class NativeRestore : public NativeRun {
 protected:
  void SetUp() override {
    NativeRun::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const fs::path dir = repo_ / "server_7_prod" / "Sales" / "native";
    fs::create_directories(dir);
    // Writes a repository file and returns its full path, so the same call can fill the row's
    // storage field.
    const auto put = [&](const std::string& name, const std::string& data) {
      std::ofstream((dir / name).string(), std::ios::binary) << data;
      return (dir / name).string();
    };
    // FULL ends at 100; the DIFF at 300; LOGs 100-200 (before the DIFF), 200-400 and 400-500 (sealed).
    full_ = add({.last_lsn = "100", .storage = put("full.bak", "FULL"), .file = "full.bak"});
    // The parent field goes into the INSERT unquoted, so the bare number is enough.
    const std::string p = std::to_string(full_);
    // The DIFF's last LSN, 300, decides which logs are still needed: one that ends at 200 adds
    // nothing after it, while one that ends at 400 carries the chain on.
    diff_ = add({.type = "diff", .finished = "2024-05-01 10:20:00+00", .parent = p, .first_lsn = "90",
                 .last_lsn = "300", .storage = put("d.diff", "DIFF"), .file = "d.diff"});
    // Left out when the run picks the chain itself, because it ends before the DIFF does. It can
    // still be named in include_log_ids, as the verify test does.
    log1_ = add({.type = "log", .finished = "2024-05-01 10:00:00+00", .parent = p, .first_lsn = "100",
                 .last_lsn = "200", .storage = put("l1.trn", "L1"), .file = "l1.trn"});
    log2_ = add({.type = "log", .finished = "2024-05-01 10:15:00+00", .parent = p, .first_lsn = "200",
                 .last_lsn = "400", .storage = put("l2.trn", "L2"), .file = "l2.trn"});
    // Written in the clear, encrypted beside itself and then removed, so the staged l3.trn can
    // only come from decrypting the sealed file.
    const std::string plain3 = put("l3.trn", "LOG-THREE");
    const auto sealed = db_engines::encrypt_native_file(plain3, (dir / "l3.trn.qzenc").string(),
                                                        metadata::_backup_encryption_key());
    fs::remove(plain3);
    // The size returned by the encryption is recorded because a sealed file of another length is
    // refused. The plain rows keep the default of 100 although their files hold only a few bytes.
    log3_ = add({.type = "log", .finished = "2024-05-01 10:30:00+00", .parent = p, .first_lsn = "400",
                 .last_lsn = "500", .extras = "'{\"encrypted\": true}'", .size = std::to_string(sealed),
                 .storage = (dir / "l3.trn.qzenc").string(), .file = "l3.trn.qzenc"});
  }
  // Spells out the path a staged copy gets: id 5 with l2.trn becomes restore_r1/restore_5_l2.trn
  // below the server's folder. For a sealed artifact, pass the name without .qzenc, since the
  // staged copy is decrypted.
  std::string staged(long long id, const std::string& name) const {
    return (sql_dir_ / "restore_r1" / ("restore_" + std::to_string(id) + "_" + name)).string();
  }
  //! The statement runs only when the staged copy holds `content` and is private.
  std::function<void()> sees(long long id, const std::string& name, const std::string& content) {
    const std::string path = staged(id, name);
    // Path and content are captured by value, because the check runs later, when the statement
    // reaches the fake server and the local variables here are gone.
    return [path, content] {
      EXPECT_EQ(util::read_file(path), content);
      EXPECT_EQ(util::file_mode(path), 0600);
    };
  }
  // Leaves the DIFF and LOG lists unset, which makes the run choose them from the catalogue. An
  // empty list means something else: take none of that kind.
  NativeRestoreRequest rq(const std::string& target) const {
    NativeRestoreRequest r;
    r.full_artifact_id = std::to_string(full_);
    r.target_database = target;
    return r;
  }
  // Looks at the whole shared folder, so a leftover run folder counts even with no files in it. If
  // the folder cannot be read, is_empty returns false and the caller's check fails.
  bool staging_empty() const {
    std::error_code ec;
    return fs::is_empty(sql_dir_, ec);
  }
  long long full_ = 0, diff_ = 0, log1_ = 0, log2_ = 0, log3_ = 0;
};

// Follows the longest road: FULL, DIFF, one whole LOG, then a LOG stopped part way. The
// expectations are queued in the order the run must send them, and each RESTORE but the last
// leaves the database in NORECOVERY so that the next file can still be applied.
TEST_F(NativeRestore, FullDiffLogsToAPointInTime) {
  auto& s = *fake_.server;
  const std::vector<Value> target = {t("Sales_copy")};
  s.expect("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))").rows({{t("D:\\SQLData\\")}});
  // The server runs two hours ahead of UTC: the stop time is handed over in its own clock.
  s.expect("SELECT DATEDIFF(MINUTE, SYSUTCDATETIME(), SYSDATETIME())").rows({{t("120")}});
  // Each logical file gets a MOVE clause so that the copy does not land on the files of the
  // source. Type D becomes the .mdf under the target's name, type L the _log.ldf.
  s.expect("RESTORE FILELISTONLY FROM DISK = N'" + staged(full_, "full.bak") + "'")
      .table({"LogicalName", "Type"}, {{t("Sales"), t("D")}, {t("Sales_log"), t("L")}});
  // Sent because the request sets replace: open sessions would block a restore over an existing
  // database. The DB_ID test makes it do nothing when the target does not exist yet.
  s.expect("IF DB_ID(?) IS NOT NULL ALTER DATABASE [Sales_copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", target)
      .no_rows();
  s.expect("RESTORE DATABASE [Sales_copy] FROM DISK = N'" + staged(full_, "full.bak") +
           "' WITH NORECOVERY, REPLACE, MOVE N'Sales' TO N'D:\\SQLData\\Sales_copy.mdf', MOVE N'Sales_log' TO "
           "N'D:\\SQLData\\Sales_copy_log.ldf', STATS = 10;")
      .then(sees(full_, "full.bak", "FULL"))
      .no_rows();
  // Still NORECOVERY, since logs follow. In a chain that ends with the DIFF, this statement
  // carries RECOVERY instead.
  s.expect("RESTORE DATABASE [Sales_copy] FROM DISK = N'" + staged(diff_, "d.diff") + "' WITH NORECOVERY, STATS = 10;")
      .no_rows();
  // This LOG finished at 10:15, before the stop time of 10:20, so it is applied whole and carries
  // no STOPAT.
  s.expect("RESTORE LOG [Sales_copy] FROM DISK = N'" + staged(log2_, "l2.trn") + "' WITH NORECOVERY, STATS = 10;")
      .no_rows();
  // The LOG that finished at 10:30 covers the stop time and so closes the chain. 10:20 UTC plus
  // the 120 minutes read above gives 12:20 in the statement.
  s.expect("RESTORE LOG [Sales_copy] FROM DISK = N'" + staged(log3_, "l3.trn") +
           "' WITH RECOVERY, STOPAT = N'2024-05-01T12:20:00', STATS = 10;")
      .then(sees(log3_, "l3.trn", "LOG-THREE"))
      .no_rows();
  // The second row has no sum, and the result must show it as 0, not drop the table.
  s.expect(
       "SELECT s.name, t.name, SUM(p.rows) FROM sys.tables t JOIN sys.schemas s ON t.schema_id=s.schema_id JOIN "
       "sys.partitions p ON t.object_id=p.object_id AND p.index_id IN (0,1) GROUP BY s.name, t.name ORDER BY 1,2")
      .rows({{t("dbo"), t("orders"), Value(12LL)}, {t("dbo"), t("empty"), Value()}});
  auto req = rq("Sales_copy");
  req.replace = true;
  // The blanks around the time are trimmed: the result, the last message and the audit entry show
  // it without them.
  req.stop_at = " 2024-05-01 10:20:00 ";
  std::vector<std::string> msgs;
  // Records the message and then throws. The run has to swallow that, because a broken progress
  // display must not stop a restore half way.
  req.progress_callback = [&](int p, const std::string& m) {
    msgs.push_back(std::to_string(p) + " " + m);
    throw std::runtime_error("ignored");
  };
  const auto r = run_native_mssql_restore_chain("admin", req);
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();
  EXPECT_EQ(r["diff_ids"], (nlohmann::ordered_json{diff_}));
  EXPECT_EQ(r["log_ids"], (nlohmann::ordered_json{log2_, log3_}));  // the LOG before the DIFF is left out
  EXPECT_EQ(r["stop_at"], "2024-05-01 10:20:00");
  EXPECT_EQ(r["counts"].dump(), R"({"dbo.orders":12,"dbo.empty":0})");
  // Four files: the FULL, the DIFF and the two logs. The LOG before the DIFF is already out of the
  // count.
  EXPECT_EQ(msgs.front(), "5 Preparing 4 native file(s) for restore");
  EXPECT_EQ(msgs.back(), "100 Native restore OK: Sales_copy STOPAT=2024-05-01 10:20:00");
  // Messages name the file as catalogued, with .qzenc, while the statement sent to the server
  // names the decrypted copy.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "90 RESTORE LOG l3.trn.qzenc STOPAT"), msgs.end());
  EXPECT_TRUE(staging_empty());
  EXPECT_NE(scalar("SELECT details FROM audit_log WHERE action_type = 'native_restore'")
                .find("Sales → Sales_copy (full#" + std::to_string(full_) + "+1 diff+2 log STOPAT=2024-05-01 10:20:00)"),
            std::string::npos);
}

// A verify run sends one VERIFYONLY for each file and no data path, file list or clock query. It
// may name the source Sales as target, which a real restore refuses, since nothing is written.
TEST_F(NativeRestore, VerifyOnlyRestoresNothing) {
  for (const auto& [id, name] : std::vector<std::pair<long long, std::string>>{{full_, "full.bak"}, {log1_, "l1.trn"}})
    fake_.server->expect("RESTORE VERIFYONLY FROM DISK = N'" + staged(id, name) + "'").no_rows();
  auto req = rq("Sales");
  req.verify_only = true;
  // An empty list leaves out the DIFF the run would otherwise add, and the named LOG is then
  // checked although the automatic choice would skip it.
  req.include_diff_ids = std::vector<std::string>{};
  req.include_log_ids = std::vector<std::string>{std::to_string(log1_)};
  const auto r = run_native_mssql_restore_chain("admin", req);
  EXPECT_EQ(r.dump(), R"({"ok":true,"verify_only":true,"files":2,"target":"Sales","stop_at":null})");
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
  EXPECT_TRUE(staging_empty());
}

// Breaks the chain at its last statement, after earlier ones went through. The error must reach
// the caller, while the staged copies are removed and no audit entry claims a restore.
TEST_F(NativeRestore, FailedStepRemovesEveryStagedFile) {
  auto& s = *fake_.server;
  // An unreadable data path does not end the run. With that and an empty file list there is
  // nothing to move, so the RESTORE below has no MOVE clause. Without replace it has no REPLACE
  // and no SINGLE_USER step before it either.
  s.expect("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))").fails(sql_error("42000", 1, "no"));
  s.expect("RESTORE FILELISTONLY FROM DISK = N'" + staged(full_, "full.bak") + "'").table({"LogicalName", "Type"}, {});
  s.expect("RESTORE DATABASE [New] FROM DISK = N'" + staged(full_, "full.bak") + "' WITH NORECOVERY, STATS = 10;").no_rows();
  // With no logs asked for, the DIFF is the last step and gets RECOVERY. The failure is scripted
  // on top of an answer without rows, so the run may not take that empty answer alone as success.
  s.expect("RESTORE DATABASE [New] FROM DISK = N'" + staged(diff_, "d.diff") + "' WITH RECOVERY, STATS = 10;")
      .no_rows()
      .late_error(sql_error("42000", 3013, "RESTORE DATABASE is terminating abnormally"));
  auto req = rq("New");
  req.include_log_ids = std::vector<std::string>{};
  EXPECT_THROW(run_native_mssql_restore_chain("admin", req), db_engines::odbc::OdbcError);
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'native_restore'"), "0");
}

// A plain FULL and LOG that stand in the shared folder under their catalogued names (SQL Server wrote
// them there) are read where they stand: nothing copied, nothing of theirs removed. A sealed LOG
// there is decrypted into the run's folder as any other; a plain file whose name a different file
// holds in the shared folder is copied, never swapped for that other file.
TEST_F(NativeRestore, PlainFilesInTheSharedFolderAreUsedInPlace) {
  // Unlike the helper in SetUp, this one takes the folder, because the test needs files both in
  // the server's shared folder and in the repository.
  const auto put = [&](const fs::path& dir, const std::string& name, const std::string& data) {
    fs::create_directories(dir);
    std::ofstream((dir / name).string(), std::ios::binary) << data;
    return (dir / name).string();
  };
  // Starts a second chain beside the one from SetUp. Its logs hang on this FULL and continue its
  // LSNs: 1000 to 1100, then to 1200 and 1300.
  const long long full = add({.last_lsn = "1000", .storage = put(sql_dir_, "in_place.bak", "FULL-HERE"),
                              .file = "in_place.bak"});
  const std::string p = std::to_string(full);
  const long long log = add({.type = "log", .finished = "2024-05-01 10:40:00+00", .parent = p, .first_lsn = "1000",
                             .last_lsn = "1100", .storage = put(sql_dir_, "in_place.trn", "LOG-HERE"),
                             .file = "in_place.trn"});
  // Only the sealed form stays in the shared folder, so the server cannot read it where it stands
  // and a decrypted copy has to be staged.
  const std::string plain = put(sql_dir_, "sealed_here.trn", "LOG-SEALED");
  const auto sealed_size = db_engines::encrypt_native_file(plain, (sql_dir_ / "sealed_here.trn.qzenc").string(),
                                                           metadata::_backup_encryption_key());
  fs::remove(plain);
  const long long sealed = add({.type = "log", .finished = "2024-05-01 10:50:00+00", .parent = p,
                                .first_lsn = "1100", .last_lsn = "1200", .extras = "'{\"encrypted\": true}'",
                                .size = std::to_string(sealed_size),
                                .storage = (sql_dir_ / "sealed_here.trn.qzenc").string(),
                                .file = "sealed_here.trn.qzenc"});
  // Same name as a file in the shared folder, other bytes: the repository's file is copied.
  put(sql_dir_, "other.trn", "NOT-THIS-ONE");
  // The catalogue points at the repository's copy, holding LOG-REPO, while the shared folder has
  // NOT-THIS-ONE under the same name. A match by name alone would verify the wrong backup.
  const long long other = add({.type = "log", .finished = "2024-05-01 11:00:00+00", .parent = p, .first_lsn = "1200",
                               .last_lsn = "1300", .storage = put(repo_ / "elsewhere", "other.trn", "LOG-REPO"),
                               .file = "other.trn"});
  const std::string shared = sql_dir_.string();
  struct Step {
    std::string sql_path, content;
  };
  // The first two paths lie directly in the shared folder, the last two in the run's own folder
  // with the artifact's id in the name.
  const Step steps[] = {
      {shared + "/in_place.bak", "FULL-HERE"},
      {shared + "/in_place.trn", "LOG-HERE"},
      {staged(sealed, "sealed_here.trn"), "LOG-SEALED"},
      {staged(other, "other.trn"), "LOG-REPO"},
  };
  // The content is read when the statement arrives, the only moment a staged copy is sure to
  // exist; after the run it is gone. The step is captured by value for that later call.
  for (const auto& st : steps)
    fake_.server->expect("RESTORE VERIFYONLY FROM DISK = N'" + st.sql_path + "'")
        .then([st] { EXPECT_EQ(util::read_file(st.sql_path), st.content) << st.sql_path; })
        .no_rows();
  // Filled by hand, because rq() would name the FULL from SetUp.
  NativeRestoreRequest req;
  req.full_artifact_id = p;
  req.target_database = "Sales_check";
  req.verify_only = true;
  req.include_diff_ids = std::vector<std::string>{};
  req.include_log_ids = std::vector<std::string>{std::to_string(log), std::to_string(sealed), std::to_string(other)};
  const auto r = run_native_mssql_restore_chain("admin", req);
  EXPECT_EQ(r["files"], 4);
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
  // The files used in place are still there; the run's own folder is gone.
  for (const char* name : {"in_place.bak", "in_place.trn", "sealed_here.trn.qzenc", "other.trn"})
    EXPECT_TRUE(fs::is_regular_file(sql_dir_ / name)) << name;
  // staging_empty() cannot be used here, since the shared folder rightly keeps the files that were
  // there before the run.
  EXPECT_FALSE(fs::exists(sql_dir_ / "restore_r1"));
}

// Without the server's clock the stop time cannot be placed: nothing is restored.
TEST_F(NativeRestore, UnreadableServerClockRefusesAPointInTimeRestore) {
  auto& s = *fake_.server;
  s.expect("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))").rows({{t("D:\\SQLData\\")}});
  // Only the data path and this query are scripted. A fallback to UTC would send a further
  // statement, which the script does not know.
  s.expect("SELECT DATEDIFF(MINUTE, SYSUTCDATETIME(), SYSDATETIME())").fails(sql_error("08S01", 10054, "link lost"));
  auto req = rq("Sales_copy");
  req.stop_at = "2024-05-01 10:20:00";
  try {
    run_native_mssql_restore_chain("admin", req);
    // Reached only when the call did not throw. An exception that is not a std::runtime_error
    // passes the handler below and fails the test as well.
    ADD_FAILURE() << "restored without the server's clock";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("time zone of the SQL Server could not be read"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();  // no RESTORE was sent
  EXPECT_TRUE(staging_empty());
}

// Each case spoils one field of a request that is otherwise complete. The checks have to come
// before both staging and the first contact with the server, hence the empty folder and the empty
// log.
TEST_F(NativeRestore, RefusalsBeforeAnythingIsStaged) {
  struct Case {
    std::string name;
    std::function<void(NativeRestoreRequest&)> change;
    // Part of the message that is looked for, not the whole text.
    std::string error;
  };
  const Case cases[] = {
      {"system database", [](NativeRestoreRequest& r) { r.target_database = "master"; }, "master"},
      {"the panel's own database",
       [](NativeRestoreRequest& r) { r.target_database = metadata::db::metadata_database_name(); }, ""},
      {"the live source", [](NativeRestoreRequest& r) { r.target_database = "Sales"; }, "replace the source"},
      {"the source by default", [](NativeRestoreRequest& r) { r.target_database = ""; }, "replace the source"},
      {"blank target", [](NativeRestoreRequest& r) { r.target_database = "   "; }, "target_database required"},
      {"stop time without logs",
       [](NativeRestoreRequest& r) {
         // The chain has logs, but the request turns them away. A stop time can only be reached
         // inside a LOG, so the FULL and DIFF alone do not do.
         r.include_log_ids = std::vector<std::string>{};
         r.stop_at = "2024-05-01 10:00:00";
       },
       "STOPAT requires at least one transaction-log (LOG) backup after the FULL."},
      {"stop time STOPAT cannot take", [](NativeRestoreRequest& r) { r.stop_at = "2024-05-01'; --"; }, "Invalid stop_at"},
      {"not a SQL Server", [](NativeRestoreRequest& r) { r.restore_server_id = 8; }, "Native restore requires an MSSQL server."},
      {"no such server", [](NativeRestoreRequest& r) { r.restore_server_id = 99; }, "Native restore requires an MSSQL server."},
      {"missing FULL", [](NativeRestoreRequest& r) { r.full_artifact_id = "424242"; }, "Native FULL artifact 424242 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a change made by one does not carry over into the next.
    auto req = rq("Sales_copy");
    c.change(req);
    try {
      run_native_mssql_restore_chain("admin", req);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(staging_empty());
  }
  // Checked once after the loop, as the log gathers the statements of all cases.
  EXPECT_TRUE(fake_.server->log().empty());
}

// The cases work on one file and are not undone between rounds, so their order matters: the file
// is first cut and then deleted, and the other way round there would be nothing left to cut.
TEST_F(NativeRestore, DamagedRepositoryFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  const auto sealed = repo_ / "server_7_prod" / "Sales" / "native" / "l3.trn.qzenc";
  const Case cases[] = {
      {"sealed file cut on a record boundary",
       [&] { fs::resize_file(sealed, 8); }, "does not match the recorded size"},
      {"file deleted", [&] { fs::remove(sealed); }, "Native artifact file missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto req = rq("Sales_copy");
    // No statement is scripted, so the refusal has to come while the files are being prepared,
    // before the server is asked to verify one.
    req.verify_only = true;
    try {
      run_native_mssql_restore_chain("admin", req);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(staging_empty());
  }
}

// The plan's native test restore: the whole chain onto the test server, counted and dropped.
class NativeTestRestore : public NativeRestore {
 protected:
  //! The look at what stands under the target's name, before anything is restored over it.
  void expect_listing(std::vector<std::string> names) {
    // One row with one column for each database name, in the order given.
    std::vector<db_engines::odbc::Row> rows;
    for (auto& n : names) rows.push_back({t(n)});
    fake_.server
        ->expect(
            "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', "
            "'Brenmoor')\nORDER BY name")
        .rows(std::move(rows));
  }
  void expect_mark_read(std::optional<std::string> value) {
    auto& st = fake_.server->expect(
        "SELECT CAST(value AS nvarchar(200)) FROM sys.extended_properties WHERE class = 0 AND name = ?",
        std::vector<Value>{t("brenmoor")});
    // No row stands for a database without the property, which differs from a row holding some
    // other value.
    if (value)
      st.rows({{t(*value)}});
    else
      st.rows({});
  }
  //! The restored copy is marked as the panel's test database.
  void expect_mark(std::optional<std::string> brought = std::nullopt) {
    // The property is read again on the restored copy, because a restore brings the source's
    // properties along. What is found decides the statement: update when one is there, add when
    // there is none, since adding a second of the same name fails.
    expect_mark_read(brought);
    fake_.server
        ->expect(
            std::string(brought ? "EXEC sys.sp_updateextendedproperty" : "EXEC sys.sp_addextendedproperty") +
                " @name = ?, @value = ?",
            std::vector<Value>{t("brenmoor"), t(restore::TEST_DB_MARK)})
        .no_rows();
  }
  // Scripts everything up to the last LOG. The options must end with a comma and a blank, as
  // "STATS = 10;" is put right after them: "RECOVERY, " gives "WITH RECOVERY, STATS = 10;".
  void expect_chain(const std::string& target, const std::string& last_log_options,
                    std::vector<std::string> standing = {"Sales"}) {
    auto& s = *fake_.server;
    const std::vector<Value> p = {t(target)};
    expect_listing(standing);
    // The mark is asked for only when the target already stands. The comparison here is by exact
    // letters, so a case with a name like SALES_TEST scripts the read itself.
    if (std::find(standing.begin(), standing.end(), target) != standing.end())
      expect_mark_read(std::string(restore::TEST_DB_MARK));
    s.expect("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))").rows({{t("/var/opt/mssql/data/")}});
    // The server's clock is read only for a stop time. An offset of 0 keeps that time as it is in
    // the statement.
    if (last_log_options.find("STOPAT") != std::string::npos)
      s.expect("SELECT DATEDIFF(MINUTE, SYSUTCDATETIME(), SYSDATETIME())").rows({{t("0")}});
    s.expect("RESTORE FILELISTONLY FROM DISK = N'" + staged(full_, "full.bak") + "'").table({"LogicalName", "Type"}, {});
    // Expected even for a new target: a test restore runs with replace, and DB_ID makes the
    // statement harmless when there is nothing to close.
    s.expect("IF DB_ID(?) IS NOT NULL ALTER DATABASE [" + target + "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", p).no_rows();
    s.expect("RESTORE DATABASE [" + target + "] FROM DISK = N'" + staged(full_, "full.bak") +
             "' WITH NORECOVERY, REPLACE, STATS = 10;").no_rows();
    s.expect("RESTORE DATABASE [" + target + "] FROM DISK = N'" + staged(diff_, "d.diff") + "' WITH NORECOVERY, STATS = 10;").no_rows();
    s.expect("RESTORE LOG [" + target + "] FROM DISK = N'" + staged(log2_, "l2.trn") + "' WITH NORECOVERY, STATS = 10;").no_rows();
    s.expect("RESTORE LOG [" + target + "] FROM DISK = N'" + staged(log3_, "l3.trn") + "' WITH " + last_log_options +
             "STATS = 10;").no_rows();
  }
  void expect_counts(std::vector<db_engines::odbc::Row> rows) {
    fake_.server->expect(
        "SELECT s.name, t.name, SUM(p.rows) FROM sys.tables t JOIN sys.schemas s ON t.schema_id=s.schema_id JOIN "
        "sys.partitions p ON t.object_id=p.object_id AND p.index_id IN (0,1) GROUP BY s.name, t.name ORDER BY 1,2")
        .rows(std::move(rows));
  }
  void expect_drop(const std::string& target) {
    // Sessions are thrown off first, since a database in use cannot be dropped. The name stands
    // here as a literal, where the chain passes it as a parameter, so the two texts cannot share
    // one expectation.
    fake_.server->expect("IF DB_ID(N'" + target + "') IS NOT NULL ALTER DATABASE [" + target +
                         "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE").no_rows();
    fake_.server->expect("IF DB_ID(N'" + target + "') IS NOT NULL DROP DATABASE [" + target + "]").no_rows();
  }
};

// The copy is counted, then marked, then dropped, and the script fixes that order.
TEST_F(NativeTestRestore, ChainIsRestoredCountedAndDropped) {
  expect_chain("Sales_test", "RECOVERY, STOPAT = N'2024-05-01T10:20:30', ");
  expect_counts({{t("dbo"), t("a"), Value(3LL)}, {t("dbo"), t("b"), Value(4LL)}});
  expect_mark();
  expect_drop("Sales_test");
  std::vector<std::string> msgs;
  // The selection is accepted in spite of its blanks and capital letter. The point loses its
  // fraction and its +02:00, so the statement above stops at 10:20:30 and not at 08:20:30.
  const auto r = run_native_test_restore("Sales", 7, 7, "Sales_test", true, " Specific ", "2024-05-01T10:20:30.250+02:00",
                                         [&](double p, const std::string& m) { msgs.push_back(std::to_string(int(p)) + " " + m); },
                                         [] { return false; });
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
  EXPECT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(r["detail"], "FULL#" + std::to_string(full_) + " DIFF×1 LOG×2 STOPAT=2024-05-01 10:20:30");
  EXPECT_EQ(r["file"], "full.bak");
  EXPECT_EQ(r["tables"], 2);
  // The sum over both tables, 3 and 4.
  EXPECT_EQ(r["rows"], 7);
  EXPECT_EQ(r["cleaned_up"], true);
  EXPECT_EQ(msgs.front(), "5 Native chain restore → Sales_test");
  // The clean-up is announced before the final message, so a reader sees OK only after the scratch
  // database was dealt with.
  EXPECT_EQ(msgs[msgs.size() - 2], "98 Cleaning up Sales_test");
  EXPECT_EQ(msgs.back(), "100 Sales native OK");
}

TEST_F(NativeTestRestore, RoadsThatEndInAResult) {
  // A case without a script expects no statement at all. point is the stop time and counts only
  // with a selection that asks for one; detail is a part of the result's text.
  struct Case {
    std::string name;
    std::string db;
    long long target_server;
    std::string selection;
    std::optional<std::string> point;
    std::function<void()> script;
    bool stop;
    std::string status, detail;
  };
  const Case cases[] = {
      {"no native FULL", "Nothing", 7, "latest", std::nullopt, nullptr, false, "NO_BACKUP",
       "No native FULL backup found for Nothing. Run a native FULL plan first."},
      {"target not SQL Server", "Sales", 8, "latest", std::nullopt, nullptr, false, "ERROR",
       "Native verification requires an MS SQL test target server."},
      {"stop request after the restore drops the scratch database", "Sales", 7, "latest", std::nullopt,
       [this] {
         // The whole restore is still expected, then the count, the mark and the drop: a stop
         // request must not leave the scratch database behind.
         expect_chain("Sales_test", "RECOVERY, ");
         expect_counts({});
         expect_mark();
         expect_drop("Sales_test");
       },
       true, "ERROR", "CANCELLED"},
      {"counting failed", "Sales", 7, "latest", std::nullopt,
       [this] {
         // The restore itself went through, so the copy exists and must still be marked and
         // dropped, although the result is an error.
         expect_chain("Sales_test", "RECOVERY, ");
         fake_.server->expect(
             "SELECT s.name, t.name, SUM(p.rows) FROM sys.tables t JOIN sys.schemas s ON t.schema_id=s.schema_id JOIN "
             "sys.partitions p ON t.object_id=p.object_id AND p.index_id IN (0,1) GROUP BY s.name, t.name ORDER BY 1,2")
             .fails(sql_error("42000", 916, "no access"));
         expect_mark();
         expect_drop("Sales_test");
       },
       false, "ERROR", "is not a whole number"},
      // What stands under the target's name is looked at before anything is restored over it.
      {"a database of the target's name the panel did not make is left untouched", "Sales", 7, "latest",
       std::nullopt,
       [this] {
         // The target is listed but has no mark. The script ends here, so a RESTORE sent after
         // this would show up as a problem.
         expect_listing({"Sales", "Sales_test"});
         expect_mark_read(std::nullopt);
       },
       false, "ERROR",
       "Database Sales_test exists on the test server and was not created by the panel; it is left "
       "untouched."},
      // SQL Server matches names without case: a foreign SALES_TEST is the Sales_test a restore would replace.
      {"a database of the target's name in other letters is the same database, left untouched", "Sales", 7,
       "latest", std::nullopt,
       [this] {
         // The listing gives the name in capitals, while the refusal uses the name that was asked
         // for.
         expect_listing({"SALES_TEST", "Sales"});
         expect_mark_read(std::nullopt);
       },
       false, "ERROR", "Database Sales_test exists on the test server and was not created by the panel"},
      {"another value of the mark is someone else's", "Sales", 7, "latest", std::nullopt,
       [this] {
         // The value is the panel's mark with one blank added. It has to match exactly, so a
         // trimmed or prefix comparison would fail this case.
         expect_listing({"Sales", "Sales_test"});
         expect_mark_read(std::string(restore::TEST_DB_MARK) + " ");
       },
       false, "ERROR", "was not created by the panel"},
      {"the panel's own test database is replaced and marked again", "Sales", 7, "latest", std::nullopt,
       [this] {
         // Here the mark is read twice: before the restore it has the panel's value and allows the
         // replacement, afterwards it is absent, because the restored copy replaced the marked
         // database.
         expect_chain("Sales_test", "RECOVERY, ", {"Sales", "Sales_test"});
         expect_counts({{t("dbo"), t("a"), Value(1LL)}});
         expect_mark();
         expect_drop("Sales_test");
       },
       false, "OK", "FULL#"},
      {"a copy that brought the property along gets the panel's value", "Sales", 7, "latest", std::nullopt,
       [this] {
         expect_chain("Sales_test", "RECOVERY, ");
         expect_counts({{t("dbo"), t("a"), Value(1LL)}});
         // The property came from the backup with a foreign value, so it is updated rather than
         // added.
         expect_mark(std::string("someone's"));
         expect_drop("Sales_test");
       },
       false, "OK", "FULL#"},
  };
  // All cases share one fake server and one run id. A statement left over or a folder not removed
  // would spoil the next case, so both are checked in each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) c.script();
    // With stop set, the first question is answered no and later ones yes: calls goes to 1, then
    // 2. The run therefore gets past its first check and is stopped only at a later one. Without
    // stop the counter does not move.
    int calls = 0;
    const auto r = run_native_test_restore(c.db, 7, c.target_server, c.db + "_test", true, c.selection, c.point, nullptr,
                                           [&] { return c.stop && ++calls > 1; });
    EXPECT_EQ(r["status"], c.status) << r.dump();
    EXPECT_NE(r["detail"].get<std::string>().find(c.detail), std::string::npos) << r.dump();
    EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
    EXPECT_TRUE(staging_empty());
  }
}

// Needs no database, as the function only reshapes text. The T becomes a blank and missing seconds
// become :00. A fraction and an offset are cut off without converting the time, and a bare date is
// only trimmed.
TEST(NativeTestRestoreStop, StopTimeFromThePlanPoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-01T10:20", "2024-05-01 10:20:00"},
      {"2024-05-01T10:20:30.250+02:00", "2024-05-01 10:20:30"},
      {" 2024-05-01 ", "2024-05-01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(test_restore_stop_time(in), want) << in;
}

}  // namespace
}  // namespace brenmoor::app::native::testing
