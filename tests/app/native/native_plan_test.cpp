// The plan engine's native branch for real: plan runs of FULL, DIFF and LOG against the scripted
// SQL Server, stored in the repository and chained in the catalogue of the scratch metadata database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/shared_state.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/plans/plan_engine.h"
#include "app/restore/restore_support.h"
#include "metadata/servers.h"
#include "native_fixture.h"
#include "reports/report_registry.h"

namespace brenmoor::app::native::testing {
namespace {

namespace fs = std::filesystem;
using db_engines::odbc::Value;

// Runs a stored plan through the engine and waits for it from outside, since execute_plan_internal
// can return while the work is still going on. Each test gets its own plan row, for Sales on
// server 7 into repository 1.
class NativePlan : public NativeRun {
 protected:
  void SetUp() override {
    NativeRun::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    reports::ensure_reports_schema(pg_.host, pg_.password);
    jobs::reset_registry_for_tests();
    plans::reset_plan_engine_hooks_for_tests();
    plans::plan_engine_hooks().clear_delay_sec = 0.05;
    saved_ = core::app_paths();
    // Starts from the current paths, so only the history file and the temp folder move into the
    // scratch folder.
    auto paths = saved_;
    paths.history_path = work_.path() / "history.csv";
    paths.temp_dir = work_.path() / "tmp";
    core::set_app_paths(paths);
    plan_ = std::stoll(scalar(
        "INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json, backup_engine_mode, "
        "native_backup_type) VALUES ('native', '[7]', '[1]', '[\"7:Sales\"]', 'mssql_native', 'full') RETURNING id"));
  }
  void TearDown() override {
    plans::reset_plan_engine_hooks_for_tests();
    // saved_ is still blank when SetUp returned early, and blank paths must not replace the real
    // ones.
    if (!saved_.history_path.empty()) core::set_app_paths(saved_);
    jobs::reset_registry_for_tests();
    NativeRun::TearDown();
  }
  //! Runs the plan once as `kind`; the server writes the file and reports the header.
  void run(const std::string& kind, const std::string& first, const std::string& last, int minute) {
    // Clearing last_run_at lets the wait below tell the end of this run from the end of an earlier
    // one.
    exec("UPDATE backup_plans SET native_backup_type = '" + kind + "', last_run_at = NULL WHERE id = " + std::to_string(plan_));
    native_hooks().now = [minute] {
      return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} + std::chrono::minutes{minute};
    };
    const std::string ext = kind == "full" ? ".bak" : kind == "diff" ? ".diff" : ".trn";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-03-05_07-%02d-00", minute);
    // Has to equal the name the run builds from the kind and the fixed clock: a diff at minute 10
    // gives Sales_diff_2024-03-05_07-10-00.diff.
    const std::string disk = (sql_dir_ / ("Sales_" + kind + "_" + stamp + ext)).string();
    if (kind == "log")
      fake_.server->expect("SELECT recovery_model_desc FROM sys.databases WHERE name = ?", std::vector<Value>{Value(std::string("Sales"))})
          .rows({{Value(std::string("FULL"))}});
    // The fake writes the file when the statement arrives, because the run goes on to store that
    // file in the repository. The content differs by kind, for example "diff-data".
    fake_.server->expect("BACKUP " + std::string(kind == "log" ? "LOG" : "DATABASE") + " [Sales] TO DISK = N'" + disk +
                         "' WITH " + (kind == "diff" ? "DIFFERENTIAL, " : "") + "INIT, COMPRESSION, STATS = 10;")
        .then([disk, kind] { std::ofstream(disk, std::ios::binary) << kind << "-data"; })
        .no_rows();
    // BackupType is 1 for a full, 5 for a differential and 2 for a log backup, so the header
    // agrees with the statement just sent.
    fake_.server->expect("RESTORE HEADERONLY FROM DISK = N'" + disk + "'")
        .table({"BackupType", "FirstLSN", "LastLSN"},
               {{Value(kind == "full" ? 1LL : kind == "diff" ? 5LL : 2LL), Value(first), Value(last)}});
    ASSERT_TRUE(plans::execute_plan_internal(plan_, "ola"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A run counts as done when the plan has left the running set, no job is active and
    // last_run_at is filled again. Running out of the 60 seconds fails nothing here; the checks in
    // the test have to show the unfinished work.
    while (std::chrono::steady_clock::now() < until &&
           (core::running_plans_state().contains(plan_) || jobs::_active_jobs_count() > 0 ||
            scalar("SELECT COALESCE(last_run_at::text, '') FROM backup_plans WHERE id = " + std::to_string(plan_)).empty()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string catalogue(const std::string& sql) { return scalar(sql); }

  long long plan_ = 0;
  core::AppPaths saved_;
};

TEST_F(NativePlan, FullDiffLogRunsChainInTheCatalogue) {
  // A DIFF before any FULL is skipped, not failed.
  exec("UPDATE backup_plans SET native_backup_type = 'diff' WHERE id = " + std::to_string(plan_));
  ASSERT_TRUE(plans::execute_plan_internal(plan_, "ola"));
  // Waits at most 600 times 50 ms, which is 30 seconds. Unlike run(), it does not look at
  // last_run_at.
  for (int i = 0; i < 600 && (core::running_plans_state().contains(plan_) || jobs::_active_jobs_count() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(catalogue("SELECT COUNT(*) FROM backup_artifacts"), "0");

  run("full", "100", "200", 0);
  run("diff", "150", "300", 10);
  run("log", "200", "400", 20);
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
  // The LOG's parent is the FULL, although a DIFF ran in between. With a FULL of id 1 the expected
  // text is full:-,diff:1,log:1.
  EXPECT_EQ(catalogue("SELECT string_agg(backup_type || ':' || COALESCE(parent_artifact_id::text, '-'), ',' ORDER BY id) "
                      "FROM backup_artifacts"),
            "full:-,diff:" + catalogue("SELECT id FROM backup_artifacts WHERE backup_type = 'full'") + ",log:" +
                catalogue("SELECT id FROM backup_artifacts WHERE backup_type = 'full'"));
  // The DIFF and the LOG take over the FULL's set id instead of starting sets of their own.
  EXPECT_EQ(catalogue("SELECT COUNT(DISTINCT backup_set_id) FROM backup_artifacts"), "1");
  const fs::path dir = repo_ / "server_7_prod" / "Sales" / "native";
  EXPECT_TRUE(fs::exists(dir / "Sales_full_2024-03-05_07-00-00.bak"));
  EXPECT_TRUE(fs::exists(dir / "Sales_log_2024-03-05_07-20-00.trn"));
}

// Both test-restore roads take the same per-target lock before they look at the test server: while
// another run holds Sales_test on server 7, the native and the logical road answer with the lock's
// refusal and send the server nothing.
TEST_F(NativePlan, BothTestRestoreRoadsHoldTheSamePerTargetLock) {
  const fs::path folder = repo_ / "server_7_prod" / "Sales";
  fs::create_directories(folder);
  // Puts a backup file in the logical road's folder. The test adds no catalogue row for the native
  // road, so the lock's refusal has to come before a missing FULL is reported.
  std::ofstream(folder / "Sales_2024-03-05_07-00-00.kvz") << "sealed";
  const auto creds = metadata::get_server_credentials(7);
  ASSERT_TRUE(creds);
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "logical");
    // Taken anew in each round and released at the round's end; otherwise the check on the next
    // line would fail for the second road.
    const restore::TargetLock held(restore::target_lock_key(creds->engine, *creds, "Sales_test"));
    ASSERT_TRUE(held.held());
    // An unchanged log length after the call means that no statement was sent, not even a harmless
    // query.
    const auto before = fake_.server->log().size();
    const auto r = plans::_run_test_restore_single("Sales", 7, 1, 7, "_test", true, "latest", std::nullopt,
                                                   [](double, const std::string&) {}, [] { return false; }, native);
    EXPECT_EQ(r["status"], "ERROR") << r.dump();
    EXPECT_EQ(r["detail"], "Another restore into database Sales_test on this server is running.") << r.dump();
    EXPECT_EQ(fake_.server->log().size(), before) << "nothing reached the test server";
  }
}

}  // namespace
}  // namespace brenmoor::app::native::testing
