/*
 * Runs the job registry against a real PostgreSQL table, operation_jobs, and checks what is left
 * in the rows. A job is acquired, touched while it runs and released; touches may write a running
 * snapshot, and the release writes the final row. The tests read results back by plain SQL or
 * through the row readers, so both the stored form and the decoded form are covered. Others insert
 * rows by hand to stand for an earlier process and then run the startup recovery. Time comes from
 * a replaceable registry clock, which lets the throttle and elapsed values be exact.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "base/translations.h"
#include "pg_fixture.h"
#include "support/wait.h"

namespace brenmoor::app::jobs {
namespace {

using testing::PgJobsTest;

// Follows one job from its first snapshot to its final row, then tries to overwrite that row with
// a late snapshot and with another final one.
TEST_F(PgJobsTest, RunningSnapshotThenFinalRowRoundTrip) {
  ASSERT_TRUE(_acquire_job("backup-shop-1", "backup:shop", {.kind = "backup", .plan_id = 3, .total = 2}));
  _touch_job("backup-shop-1", {.message = "Zrzut bazy zażółć", .done = 1, .log_line = "krok 1 – zażółć"});
  // In SQL, joining text with a NULL gives NULL, so the missing finish time needs COALESCE for the
  // status to show at all.
  EXPECT_EQ(scalar("SELECT status || '|' || COALESCE(finished_at::text, 'null') FROM operation_jobs"),
            "running|null");

  _set_job_details("backup-shop-1", Record::array({{{"db", "shop"}, {"status", "ERROR"}, {"file", "-"}}}));
  _release_job("backup-shop-1", "error");
  auto row = _get_operation_job_from_db("backup-shop-1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"], "error");
  EXPECT_EQ((*row)["plan_id"], 3);
  // No progress was given, so it comes from the counters: 1 done of 2 is 50.
  EXPECT_EQ((*row)["progress"], 50);
  EXPECT_EQ((*row)["log_json"], "[\"krok 1 – zażółć\"]");  // non-ASCII stored unescaped
  EXPECT_TRUE((*row)["finished_at"].is_number());
  const Record meta = _operation_job_row_to_meta(*row);
  EXPECT_EQ(meta["message"], "Zrzut bazy zażółć");
  EXPECT_EQ(meta["details"][0]["db"], "shop");
  EXPECT_EQ(meta["kind"], "backup");

  // A late running snapshot never reopens the finished row; another final row replaces it.
  Record late = meta;
  late["status"] = "running";
  late["message"] = "late";
  // The flag marks a running snapshot. The record still carries its finish time here, yet the
  // write must change nothing, not even the message.
  _persist_operation_job(late, true);
  EXPECT_EQ((*_get_operation_job_from_db("backup-shop-1"))["message"], "Zrzut bazy zażółć");
  late["finished"] = meta["finished"];
  late["status"] = "ok";
  _persist_operation_job(late, false);
  EXPECT_EQ((*_get_operation_job_from_db("backup-shop-1"))["status"], "ok");
}

// What a run changed in what its file asked for is kept whole: no cap like the log's.
TEST_F(PgJobsTest, ARunsChangesAreKeptWhole) {
  ASSERT_TRUE(_acquire_job("restore-shop-9", "restore:shop"));
  Record changes = Record::array();
  for (int i = 0; i < 450; ++i)
    changes.push_back({{"database", "shop"}, {"object", "FUNCTION public.f" + std::to_string(i) + "()"},
                       {"line", i}, {"text", "zmiana " + std::to_string(i)}});
  // The changes come in two calls, 1 and then 449, so the second must append in order and not
  // replace the first. The total of 450 is well above the 200 lines a stored log keeps.
  _add_job_changes("restore-shop-9", Record::array({changes[0]}));
  Record rest = Record::array();
  for (int i = 1; i < 450; ++i) rest.push_back(changes[i]);
  _add_job_changes("restore-shop-9", rest);
  // An id that is not registered is ignored: the call must neither fail nor create a row, as the
  // last check confirms.
  _add_job_changes("no-such-job", changes);
  _release_job("restore-shop-9", "ok");
  const auto row = _get_operation_job_from_db("restore-shop-9");
  ASSERT_TRUE(row);
  EXPECT_EQ(_operation_job_row_to_meta(*row)["changes"], changes);
  EXPECT_FALSE(_get_operation_job_from_db("no-such-job"));
}

// Writes rows directly, without a registered job, to show how missing, oversized or contradictory
// values are brought into range before they are stored.
TEST_F(PgJobsTest, RowValuesAreBounded) {
  // The fixed clock supplies the start when a record has none. A start of 0 counts as none, so it
  // becomes 5000; the finish at 4000 then lies before it, and elapsed is 0 rather than -1000.
  set_registry_clock_for_tests([] { return 5000.0; });
  Record log = Record::array();
  for (int i = 0; i < 250; ++i) log.push_back("l" + std::to_string(i));
  // The id is stored without its surrounding blanks, and because no label is given the trimmed id
  // serves as one. The missing status becomes "finished".
  _persist_operation_job({{"id", "  j1  "},
                          {"message", std::string(2500, 'm')},
                          {"log", log},
                          {"started", 0},
                          {"finished", 4000.0}});
  auto row = _get_operation_job_from_db("j1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["label"], "j1");
  EXPECT_EQ((*row)["message"].get<std::string>().size(), 2000u);
  EXPECT_EQ((*row)["started_at"], 5000.0);
  EXPECT_EQ((*row)["elapsed_sec"], 0);
  EXPECT_EQ((*row)["status"], "finished");
  EXPECT_TRUE((*row)["plan_id"].is_null());
  const Record back = Record::parse((*row)["log_json"].get<std::string>());
  // The oldest lines are dropped: of l0 to l249 the last 200 remain, so the first one kept is l50.
  EXPECT_EQ(back.size(), 200u);
  EXPECT_EQ(back[0], "l50");

  // The 12.9 seconds are cut to 12, not rounded up to 13.
  _persist_operation_job({{"id", "j2"}, {"started", 100.0}, {"finished", 112.9}});
  EXPECT_EQ((*_get_operation_job_from_db("j2"))["elapsed_sec"], 12);
  // An id of blanks alone is empty after trimming and writes no row, which is why the count stays
  // at the two rows above.
  _persist_operation_job({{"id", "   "}});
  EXPECT_FALSE(_get_operation_job_from_db("  "));
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs"), "2");
}

// The trim is part of writing a final row; no separate call is made for it here.
TEST_F(PgJobsTest, TrimKeepsNewest500FinishedAndAllRunning) {
  // These rows finish at 1 to 500, filling the limit exactly. The new row finishing at 901 is
  // number 501, so old-1, the earliest to finish, has to go.
  exec(
      "INSERT INTO operation_jobs (id, status, started_at, finished_at) "
      "SELECT 'old-' || g, 'ok', g, g FROM generate_series(1, 500) g");
  // Both running rows started as early as the oldest finished one. They have no finish time, so
  // they neither count towards the 500 nor get deleted.
  exec(
      "INSERT INTO operation_jobs (id, status, started_at) VALUES ('run-1', 'running', 1), ('run-2', "
      "'running', 1)");
  _persist_operation_job({{"id", "new"}, {"status", "ok"}, {"started", 900.0}, {"finished", 901.0}});
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE finished_at IS NOT NULL"), "500");
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE id = 'old-1'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE finished_at IS NULL"), "2");
}

TEST_F(PgJobsTest, ListingPagesFinishedRowsNewestFirst) {
  // Rows b and c finish at the same moment, so the creation time decides and c, the later one,
  // comes first. Row r has no finish time and stays out of the listing.
  exec(
      "INSERT INTO operation_jobs (id, status, started_at, finished_at, created_at) VALUES "
      "('a', 'ok', 1, 10, now()), ('b', 'ok', 1, 20, now() - interval '1 hour'), "
      "('c', 'ok', 1, 20, now()), ('r', 'running', 1, NULL, now())");
  struct Case {
    long long limit, offset;
    std::vector<std::string> ids;
  };
  // Out of range values are tolerated: a limit of 0 lists all three rows rather than none, -5
  // gives one row, and an offset of -3 starts at the beginning.
  const Case cases[] = {{0, 0, {"c", "b", "a"}}, {-5, 0, {"c"}}, {1000, 1, {"b", "a"}}, {2, -3, {"c", "b"}}};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : _list_operation_jobs_from_db(c.limit, c.offset)) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.limit << "/" << c.offset;
  }
  ASSERT_TRUE(_get_operation_job_from_db("r"));
  // The id is trimmed before the delete, just as it is when a row is written.
  _delete_operation_job(" r ");
  EXPECT_FALSE(_get_operation_job_from_db("r"));
}

TEST_F(PgJobsTest, HeartbeatIsThrottledUnlessForced) {
  double now = 1000.0;
  // The clock reads the local variable by reference, so adding to it moves the registry's time
  // without any sleeping.
  set_registry_clock_for_tests([&] { return now; });
  ASSERT_TRUE(_acquire_job("hb", "heartbeat"));
  _touch_job("hb", {.progress = 10});  // first snapshot: always written
  now += 5;
  _touch_job("hb", {.progress = 20});  // within 10 s: skipped
  EXPECT_EQ(scalar("SELECT progress FROM operation_jobs WHERE id = 'hb'"), "10");
  _maybe_persist_running_job("hb", true);
  EXPECT_EQ(scalar("SELECT progress FROM operation_jobs WHERE id = 'hb'"), "20");
  // The last write was the forced one at 1005, so 1015 is exactly 10 seconds later, and that is
  // already enough for the next write.
  now += 10;
  _touch_job("hb", {.progress = 30});
  EXPECT_EQ(scalar("SELECT progress FROM operation_jobs WHERE id = 'hb'"), "30");
  // Forcing skips the throttle but not the lookup: without a registered job there is nothing to
  // write.
  _maybe_persist_running_job("not-registered", true);
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs"), "1");
}

// Plays a restart: the rows inserted by hand belong to a process that is gone, while live-1
// belongs to this one and must survive the recovery untouched.
TEST_F(PgJobsTest, StartupRecoveryClosesInterruptedRowsAndReloadsHistory) {
  const double now = 10000.0;
  set_registry_clock_for_tests([&] { return now; });
  // Each row covers one edge: no message and no start, a message to extend, a message so long that
  // the added text passes 2000 characters, and details that look like test restore results.
  exec(
      "INSERT INTO operation_jobs (id, label, plan_id, status, message, started_at, details_json) VALUES "
      "('stale-empty', 'A', NULL, 'running', '', NULL, '[]'), "
      "('stale-msg', 'B', NULL, 'running', 'Dumping', 9909.4, NULL), "
      "('stale-long', 'C', NULL, 'running', repeat('x', 1990), 9999, NULL), "
      "('stale-tr', 'Nightly', 4, 'running', 'testing', 9950, "
      "'[{\"db\":\"a\",\"status\":\"OK\",\"target_db\":\"t_a\"},{\"db\":\"b\",\"status\":\"ERROR\"}]')");
  // A finish time makes a row finished whatever its status says, so recovery leaves this one as it
  // is but still loads it into the history.
  exec("INSERT INTO operation_jobs (id, status, started_at, finished_at) VALUES ('odd', 'running', 1, 5)");
  // A job of this process with a heartbeat row is not stale.
  ASSERT_TRUE(_acquire_job("live-1", "live"));
  _maybe_persist_running_job("live-1", true);

  std::vector<PartialTestRestoreReport> reports;
  set_test_restore_report_sink([&](const PartialTestRestoreReport& r) { reports.push_back(r); });
  // Arming comes first because the hydration is what opens the gate again, after the stale rows
  // are closed.
  arm_job_recovery_gate();
  _hydrate_recent_jobs_from_db();

  EXPECT_EQ(scalar("SELECT message FROM operation_jobs WHERE id = 'stale-empty'"),
            "Interrupted (application restarted before the job finished)");
  EXPECT_EQ(scalar("SELECT message FROM operation_jobs WHERE id = 'stale-msg'"),
            "Dumping \u2014 interrupted (application restarted before the job finished)");
  EXPECT_EQ(scalar("SELECT length(message) FROM operation_jobs WHERE id = 'stale-long'"), "2000");
  // From 9909.4 to 10000 is 90.6 seconds, which recovery rounds to 91, unlike the final write of a
  // job, which cuts the fraction off.
  EXPECT_EQ(
      scalar(
          "SELECT status || '/' || phase || '/' || elapsed_sec FROM operation_jobs WHERE id = 'stale-msg'"),
      "error/interrupted/91");
  EXPECT_EQ(scalar("SELECT elapsed_sec FROM operation_jobs WHERE id = 'stale-empty'"), "0");
  EXPECT_EQ(scalar("SELECT status FROM operation_jobs WHERE id = 'odd'"), "running");
  EXPECT_EQ(
      scalar("SELECT status || COALESCE(finished_at::text, '') FROM operation_jobs WHERE id = 'live-1'"),
      "running");
  // Of the four closed rows just stale-tr holds restore results, so one report is filed, with both
  // of its databases.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plan_name, "Nightly (interrupted)");
  EXPECT_EQ(reports[0].test_results.size(), 2u);

  const auto recent = _recent_jobs_snapshot(40);
  ASSERT_EQ(recent.size(), 5u);  // the four closed rows and the odd finished one
  EXPECT_EQ(recent[0]["status"], "interrupted");  // one word: as its outcome says
  // A second pass finds nothing more to close, and live-1 is still not taken for a stale row.
  EXPECT_EQ(_finalize_stale_running_operation_jobs(), 0);
  // The gate is open again: jobs can start.
  EXPECT_TRUE(_acquire_job("after", "after"));
}

// What a restart says of a run - that it was interrupted, and what became of its database, written
// in the report language - is read by each reader in their own language, beside what the run said
// before; its status is the word its outcome is.
TEST_F(PgJobsTest, WhatARestartSaysIsInTheReadersLanguage) {
  exec(
      "INSERT INTO operation_jobs (id, label, kind, status, message, started_at, log_json) VALUES "
      "('restore-cut', 'restore:shop', 'restore', 'running', 'Restoring shop', 1, '[\"Restoring shop\"]')");
  arm_job_recovery_gate();
  _hydrate_recent_jobs_from_db();
  const std::string key = "After the restart: {db}: old content kept.";
  // The Polish text is what gets stored, but the key and its values go with it, so that the
  // sentence can be built again in another language.
  _add_to_finished_job("restore-cut", base::get_text("pl", key, {{"db", "shop"}}), key, {{"db", "shop"}});
  const Record view =
      _job_public_view("restore-cut", _operation_job_row_to_meta(*_get_operation_job_from_db("restore-cut")),
                       std::nullopt, true, true);
  EXPECT_EQ(view["status"], "interrupted");
  EXPECT_EQ(view["outcome"], "interrupted");
  struct Case {
    const char* lang;
    std::string message, line;
  } cases[] = {
      {"en",
       "Restoring shop \u2014 interrupted (application restarted before the job finished) After the restart: "
       "shop: "
       "old content kept.",
       "After the restart: shop: old content kept."},
      {"pl",
       "Restoring shop \u2014 przerwane (aplikacja została uruchomiona ponownie, zanim zadanie się "
       "zakończyło) "
       "Po ponownym uruchomieniu: shop: zachowano starą zawartość.",
       "Po ponownym uruchomieniu: shop: zachowano starą zawartość."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const Record said = _job_view_in(view, c.lang);
    EXPECT_EQ(said["message"], c.message);
    ASSERT_TRUE(said["log"].is_array());
    EXPECT_EQ(said["log"].back(), c.line);
    // The material for translating is used up while the view is made for a reader and must not be
    // part of the result.
    EXPECT_FALSE(said.contains("said"));
  }
}

// A failed read at startup costs the history but must not keep the gate shut, or no job could
// start while the metadata database is down.
TEST_F(PgJobsTest, RecoveryWithUnreachableDatabaseStillOpensTheGate) {
  testing::use_unreachable_metadata();
  arm_job_recovery_gate();
  _hydrate_recent_jobs_from_db();
  EXPECT_TRUE(_recent_jobs_snapshot().empty());
  EXPECT_TRUE(_acquire_job("x", "x"));
}

// Each tick has its own row while it runs; on release it is merged into the series row of the plan
// and its own row is deleted.
TEST_F(PgJobsTest, LogRunsMergeIntoOneDurableSeries) {
  const std::string target = _policy_log_series_job_id(9);
  for (int tick = 1; tick <= 2; ++tick) {
    const std::string id = "plan-9-tick" + std::to_string(tick);
    ASSERT_TRUE(_acquire_job(
        id, "Nightly \u2014 LOG",
        {.kind = "plan-log", .plan_id = 9, .phase = "starting", .total = 1, .log_series_target = target}));
    _touch_job(id, {.done = 1, .ok = 1, .log_line = "tick " + std::to_string(tick)});  // heartbeat row
    _release_job(id, "ok");
    EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE id = '" + id + "'"), "0");
  }
  auto row = _get_operation_job_from_db(target);
  ASSERT_TRUE(row);
  // The text after "last" describes the newest tick alone, whereas ok_count adds up over the
  // series: 1 + 1 = 2.
  EXPECT_EQ((*row)["message"], "LOG \u00D72 \u00B7 last: OK 1, errors 0");
  EXPECT_EQ((*row)["ok_count"], 2);
  EXPECT_EQ((*row)["plan_id"], 9);
  EXPECT_EQ((*row)["kind"], "plan-log");
  const auto recent = _recent_jobs_snapshot(40);
  // The list in memory is folded too: the second release replaces the series entry instead of
  // adding one, and the newer tick's line comes first.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["id"], target);
  EXPECT_EQ(recent[0]["log"], Record::array({"tick 2", "tick 1"}));
}

// Forced interleaving: the heartbeat has taken its snapshot of a LOG run when the run is
// released (series written, own row deleted); the late write must not bring the row back.
TEST_F(PgJobsTest, LateHeartbeatOfAReleasedLogRunLeavesNoRunningRow) {
  const std::string target = _policy_log_series_job_id(4);
  const std::string id = "plan-4-tick";
  ASSERT_TRUE(_acquire_job(id, "Nightly \u2014 LOG",
                           {.kind = "plan-log", .plan_id = 4, .total = 1, .log_series_target = target}));
  // The mutex guards both flags. The hook stops the heartbeat between its snapshot and its write,
  // and the test lets it go on once the release is complete.
  std::mutex m;
  std::condition_variable cv;
  bool snapshot_taken = false, released = false;
  set_heartbeat_hook_for_tests([&](const std::string&) {
    std::unique_lock lk(m);
    snapshot_taken = true;
    cv.notify_all();
    // The wait is bounded so that a failure elsewhere cannot leave the heartbeat thread blocked
    // for good.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return released; });
  });
  std::thread heartbeat([&] { _maybe_persist_running_job(id, true); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return snapshot_taken; }));
  }
  // The release has to return before the flag is set; otherwise the late write could come first
  // and the delete would hide the case under test.
  _release_job(id, "ok");
  {
    std::lock_guard lk(m);
    released = true;
  }
  cv.notify_all();
  // Joined before the hook is removed and before the locals it refers to go out of scope.
  heartbeat.join();
  set_heartbeat_hook_for_tests(nullptr);

  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE finished_at IS NULL"), "0");
  EXPECT_EQ(scalar("SELECT status FROM operation_jobs WHERE id = '" + target + "'"), "ok");
  // The next start finds nothing interrupted.
  EXPECT_EQ(_finalize_stale_running_operation_jobs(), 0);
}

// Byte counts and long runs do not fit INTEGER; an older table is widened by the schema step.
TEST_F(PgJobsTest, LargeCountersAreStoredWhole) {
  // Puts two columns back to the narrow type, so that the schema step has something to widen.
  exec("ALTER TABLE operation_jobs ALTER COLUMN done TYPE INTEGER, ALTER COLUMN total TYPE INTEGER");
  metadata::ensure_operation_jobs_schema();
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'operation_jobs' "
                   "AND data_type = 'integer' AND column_name <> 'plan_id'"),
            "0");
  // 5,000,000,000 is beyond the INTEGER maximum of 2,147,483,647, and the total is twice that.
  const long long big = 5'000'000'000LL;
  ASSERT_TRUE(_acquire_job("big", "big", {.done = big, .total = 2 * big}));
  _release_job("big", "error");
  auto row = _get_operation_job_from_db("big");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["done"], big);
  EXPECT_EQ((*row)["total"], 2 * big);
  EXPECT_EQ((*row)["progress"], 50);
}

// A job counts as active until its outcome is recorded: whoever waits for no active job (the
// scheduler, a page, a test) then finds the finished row, never the one before it.
TEST_F(PgJobsTest, AnEndedJobIsActiveUntilItsRowIsRecorded) {
  ASSERT_TRUE(_acquire_job("upload-1", "upload:crm", {.kind = "upload"}));
  _touch_job("upload-1", {.message = "❌ Upload error: refused"});
  // Another session holds the table, so the final row waits to be written.
  PGconn* holder = PQconnectdb(db_->conninfo().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // EXCLUSIVE mode blocks writers but still allows plain reads, so the release stops at its write
  // while the table can be queried.
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE operation_jobs IN EXCLUSIVE MODE"));
  // The release needs its own thread because it does not return until the lock is given up.
  std::thread release([] { _release_job("upload-1", "error"); });
  // Seeing a session wait for a lock shows that the release has reached its write; a fixed sleep
  // could check too early.
  const bool waiting = ::brenmoor::testing::wait_until(
      [&] {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") != "0";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(waiting);
  // In between, the job is still counted as active and is not yet in the history, so nobody sees
  // it as ended without a result.
  EXPECT_EQ(_active_jobs_count(), 1u);
  EXPECT_TRUE(_recent_jobs_snapshot(1).empty());
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  // The history is read as soon as no job is active and before the join, since that is the moment
  // at which the row must already be there.
  EXPECT_TRUE(::brenmoor::testing::wait_for_idle_jobs(std::chrono::seconds(60)));
  const auto recent = _recent_jobs_snapshot(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front()["id"], "upload-1");
  EXPECT_EQ(recent.front()["status"], "error");
  release.join();
}

}  // namespace
}  // namespace brenmoor::app::jobs
