/*
 * Checks the in-memory job registry: taking and releasing slots, updating a running job, stop
 * requests, the start-up gate, history and job ids. A test typically acquires a job under an id,
 * touches or cancels it, then releases it and reads the active list, the recent list or the
 * monitor. All of these share one registry and one task status, so many checks confirm that acting
 * on one job leaves the others alone. The slot limit comes from a setting that the tests replace
 * through the fixture.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "jobs_fixture.h"

namespace brenmoor::app::jobs {
namespace {

using testing::RegistryTest;

// Finds a running job's record by id in a fresh snapshot, so it must be called again after each
// change. It returns a null Record when the job is not active.
Record active_record(const std::string& id) {
  for (const auto& v : _jobs_snapshot())
    if (v["id"] == id) return v;
  return Record();
}

// A setting that is missing, blank, zero, negative, signed with a plus or not a whole number falls
// back to one slot. Surrounding blanks and leading zeros are accepted: " 3 " gives 3 and "007"
// gives 7.
TEST_F(RegistryTest, SlotCountFromSetting) {
  struct Case {
    std::optional<std::string> setting;
    int expected;
  };
  const Case cases[] = {{std::nullopt, 1}, {"", 1},  {"0", 1},   {"-2", 1}, {"+3", 1},
                        {"2.5", 1},        {"x", 1}, {" 3 ", 3}, {"007", 7}};
  for (const auto& c : cases) {
    set_concurrency(c.setting);
    EXPECT_EQ(_max_concurrent_jobs(), c.expected) << c.setting.value_or("<none>");
  }
}

TEST_F(RegistryTest, FullSlotsAndSamePlanAreRefusedWithoutChanges) {
  ASSERT_TRUE(_acquire_job("a", "first"));
  const Record before = task_status_snapshot();
  EXPECT_FALSE(_acquire_job("b", "second"));
  EXPECT_EQ(_active_jobs_count(), 1u);
  // The whole snapshot is compared, so a refused start may not leave even a changed label or
  // message in the monitor.
  EXPECT_EQ(task_status_snapshot(), before);

  set_concurrency("3");
  ASSERT_TRUE(_acquire_job("p1", "plan", {.plan_id = 7}));
  // Two of three slots are taken at this point, so the refusal comes from plan 7 already running
  // and not from the limit.
  EXPECT_FALSE(_acquire_job("p2", "plan again", {.plan_id = 7}));
  // The id of a running job: refused, the running record untouched.
  _touch_job("a", {.message = "half way"});
  EXPECT_FALSE(_acquire_job("a", "second worker"));
  EXPECT_EQ(active_record("a")["label"], "first");
  EXPECT_EQ(active_record("a")["message"], "half way");
  EXPECT_EQ(_active_jobs_count(), 2u);
  EXPECT_TRUE(_acquire_job("other", "no plan"));
  EXPECT_EQ(task_status_get("active_jobs_count"), 3);
  EXPECT_EQ(task_status_get("running"), true);
  EXPECT_EQ(_job_slots_full_message("pl"),
            "Osiągnięto limit równoległych zadań (3). Poczekaj na zakończenie bieżącej operacji.");
  // An unknown language code falls back to the English text.
  EXPECT_EQ(_job_slots_full_message("xx"),
            "Concurrent job limit reached (3). Wait for a running job to finish.");
}

// Item progress is clamped to 0 to 100 and fractions are cut off, not rounded: 37.9 becomes 37 and
// 2.9 done becomes 2. An empty log line does not keep the other fields of the same touch from
// being applied.
TEST_F(RegistryTest, TouchJobAppliesFields) {
  ASSERT_TRUE(_acquire_job("j", "label"));
  struct Case {
    JobTouch touch;
    const char* key;
    Record expected;
  };
  const Case cases[] = {
      {{.item_progress = -5}, "item_progress", 0},
      {{.item_progress = 250}, "item_progress", 100},
      {{.item_progress = 37.9}, "item_progress", 37},
      {{.message = "msg"}, "message", "msg"},
      {{.done = 2.9, .total = 3}, "done", 2},
      {{.phase = "dump"}, "phase", "dump"},
      {{.message = "still applied", .log_line = ""}, "message", "still applied"},
  };
  for (const auto& c : cases) {
    _touch_job("j", c.touch);
    EXPECT_EQ(active_record("j")[c.key], c.expected) << c.key;
  }
  // Touching an id that is not running must not create a job.
  _touch_job("unknown", {.message = "ignored"});
  EXPECT_EQ(_active_jobs_count(), 1u);
}

// A job's log line is cut to 240 characters, and an immediate repeat is dropped, so two lines of
// 300 z leave a single entry.
TEST_F(RegistryTest, TouchJobLogLimits) {
  ASSERT_TRUE(_acquire_job("j", "label"));
  _touch_job("j", {.log_line = std::string(300, 'z')});
  _touch_job("j", {.log_line = std::string(300, 'z')});
  ASSERT_EQ(active_record("j")["log"].size(), 1u);
  EXPECT_EQ(active_record("j")["log"][0], std::string(240, 'z'));
  for (int i = 0; i < 100; ++i) _touch_job("j", {.log_line = "line " + std::to_string(i)});
  _release_job("j", "ok");
  // The finished record keeps the live record's last 80 lines; the detail view shows them all.
  {
    const auto views = _recent_jobs_snapshot(1);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["log"].size(), 12u);
    EXPECT_EQ(views[0]["log"].back(), "line 99");
  }
}

// Status words are trimmed and compared without regard to case. Errors counted in the metadata
// turn "ok" into "error", but a cancelled job stays cancelled even with three errors. With no
// status given, the metadata's own is used, and an empty or "running" one there becomes "ok". A
// word such as "partial" passes through unchanged.
TEST(JobStatus, Normalize) {
  struct Case {
    std::optional<std::string> status;
    Record meta;
    std::string expected;
  };
  const Case cases[] = {
      {" Failed ", Record::object(), "error"},       {"ok", {{"errors", 2}}, "error"},
      {"cancelled", {{"errors", 3}}, "cancelled"},   {"Cancelled ", Record::object(), "cancelled"},
      {"ABORTED", Record::object(), "cancelled"},    {std::nullopt, {{"status", ""}}, "ok"},
      {std::nullopt, {{"status", "running"}}, "ok"}, {"partial", Record::object(), "partial"},
      {"finished", {{"errors", 0}}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_normalize_job_status(c.status, c.meta), c.expected) << c.status.value_or("<none>");
}

// A job that ends well shows 100 even at 3 of 4, others show what they reached, rounded down: 2 of
// 3 gives 66. Whole-number arithmetic matters for 29 of 100, since 0.29 * 100 in doubles is
// slightly below 29 and would be cut to 28. A total of 0 gives 0 and must not divide.
TEST_F(RegistryTest, ReleaseCompletesProgressInIntegers) {
  set_concurrency("5");
  struct Case {
    long long done, total;
    std::string status;
    long long expected;
  };
  const Case cases[] = {{3, 4, "error", 75},
                        {3, 4, "finished", 100},
                        {29, 100, "error", 29},
                        {2, 3, "cancelled", 66},
                        {0, 0, "error", 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    ASSERT_TRUE(_acquire_job(id, id, {.done = c.done, .total = c.total}));
    _release_job(id, c.status);
    // The recent list is newest first, so its first entry is the job just released.
    const auto recent = _recent_jobs_snapshot(1);
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent[0]["id"], id);
    EXPECT_EQ(recent[0]["progress"], c.expected) << id;
    EXPECT_EQ(recent[0]["status"], c.status == "finished" ? "ok" : c.status) << id;
  }
}

// Releasing a job drops that job's own stop entry only. The monitor's stop flag, raised by the
// request for all, is cleared when the last slot is given back.
TEST_F(RegistryTest, ReleaseKeepsStopStateForOthersAndClearsItWhenIdle) {
  set_concurrency("3");
  ASSERT_TRUE(_acquire_job("a"));
  ASSERT_TRUE(_acquire_job("b"));
  _request_job_cancel({"a", "b"});
  _release_job("a", "cancelled");
  EXPECT_FALSE(_backup_cancel_requested("a"));
  EXPECT_TRUE(_backup_cancel_requested("b"));
  EXPECT_EQ(task_status_get("running"), true);
  EXPECT_EQ(task_status_get("active_jobs_count"), 1);

  _request_job_cancel({}, true);
  EXPECT_TRUE(_backup_cancel_requested("b"));
  _release_job("b", "cancelled");
  EXPECT_FALSE(_backup_cancel_requested("b"));
  EXPECT_EQ(task_status_get("cancel_requested"), false);
  EXPECT_EQ(task_status_get("running"), false);

  // A second release of the same id archives nothing.
  const auto before = _recent_jobs_snapshot(40).size();
  // Job "b" no longer holds a slot, so this call has no record to move into the history.
  _release_job("b", "ok");
  EXPECT_EQ(_recent_jobs_snapshot(40).size(), before);
}

// "Stop all" stops the jobs running at that moment; one started while they wind down runs on.
TEST_F(RegistryTest, StopAllStopsTheJobsActiveThenOnly) {
  set_concurrency("3");
  ASSERT_TRUE(_acquire_job("a"));
  ASSERT_TRUE(_acquire_job("b"));
  _request_job_cancel({}, true);
  // The third slot is free, so this job starts after the stop for all was recorded but while the
  // jobs it was meant for still run.
  ASSERT_TRUE(_acquire_job("later"));
  EXPECT_TRUE(_backup_cancel_requested("a"));
  EXPECT_TRUE(_backup_cancel_requested("b"));
  EXPECT_FALSE(_backup_cancel_requested("later"));
  _release_job("a", "cancelled");
  EXPECT_TRUE(_backup_cancel_requested("b"));
  EXPECT_FALSE(_backup_cancel_requested("later"));
  // The throwing check must agree with the query above, since a worker may use either of them.
  EXPECT_NO_THROW(_raise_if_backup_cancelled("later"));
}

// A stop left over from an earlier "stop all" (asked while nothing held a slot, or under an id that
// comes back) never stops the next job on its first step.
TEST_F(RegistryTest, JobStartClearsALeftOverStop) {
  set_concurrency("3");
  struct Case {
    const char* name;
    std::function<void()> leave_stop;
  };
  const Case cases[] = {
      {"global flag while idle", [] { _request_job_cancel({}, true); }},
      {"flag written by a run without a slot", [] { task_status_set({{"cancel_requested", true}}); }},
      {"stale entry under a reused id", [] { _request_job_cancel({"restore-1"}); }},
  };
  for (const auto& c : cases) {
    c.leave_stop();
    ASSERT_TRUE(_acquire_job("restore-1")) << c.name;
    EXPECT_EQ(task_status_get("cancel_requested"), false) << c.name;
    EXPECT_FALSE(_backup_cancel_requested("restore-1")) << c.name;
    // Asked without an id, the check looks at the general stop state, which starting the job must
    // have cleared as well.
    EXPECT_FALSE(_backup_cancel_requested()) << c.name;
    EXPECT_NO_THROW(_raise_if_backup_cancelled("restore-1")) << c.name;
    // Frees the id and leaves the registry idle, which the next case needs to plant its own
    // left-over stop.
    _release_job("restore-1", "ok");
  }
  // The jobs a stop meant stay stopped when another starts meanwhile.
  ASSERT_TRUE(_acquire_job("a"));
  _request_job_cancel({}, true);
  ASSERT_TRUE(_acquire_job("b"));
  EXPECT_TRUE(_backup_cancel_requested("a"));
  EXPECT_FALSE(_backup_cancel_requested("b"));
}

// A job asked for before the start-up recovery has run waits for it.
TEST_F(RegistryTest, AcquireWaitsForTheRecoveryGate) {
  arm_job_recovery_gate();
  std::atomic<bool> got{false};
  std::thread starter([&] { got = _acquire_job("early", "early"); });
  // Hang guard only: the starter reaches the gate at once.
  for (int i = 0; i < 3000 && recovery_gate_waiters_for_tests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A waiter count of 1 proves that the thread is blocked at the gate. Zero active jobs alone
  // would also be true of a thread that had not started yet. These are EXPECT checks because an
  // ASSERT would return with the thread still joinable, and destroying such a std::thread ends the
  // process.
  EXPECT_EQ(recovery_gate_waiters_for_tests(), 1u);
  EXPECT_EQ(_active_jobs_count(), 0u);
  _hydrate_recent_jobs_from_db();  // the database is unreachable: the gate opens all the same
  // Returns only if the gate has opened, so a gate left shut shows up as a hang here.
  starter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(_active_jobs_count(), 1u);
}

// The recovery reloads history; jobs that finished meanwhile (not in the table here) stay.
TEST_F(RegistryTest, RecoveryKeepsJobsThatFinishedMeanwhile) {
  ASSERT_TRUE(_acquire_job("fresh", "fresh"));
  _release_job("fresh", "ok");
  _hydrate_recent_jobs_from_db();
  const auto recent = _recent_jobs_snapshot(40);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["id"], "fresh");
}

// Dropping undoes the start: the slot, the count and the running flag go back, but no history
// entry is written and the monitor's message stays. A release, by contrast, archives the job.
TEST_F(RegistryTest, DropUnstartedLeavesNoTrace) {
  set_concurrency("2");
  ASSERT_TRUE(_acquire_job("a"));
  ASSERT_TRUE(_acquire_job("b"));
  task_status_set({{"message", "keep"}});
  _drop_unstarted_job("a");
  EXPECT_EQ(task_status_get("active_jobs_count"), 1);
  EXPECT_EQ(task_status_get("running"), true);
  _drop_unstarted_job("b");
  EXPECT_EQ(task_status_get("running"), false);
  EXPECT_EQ(task_status_get("message"), "keep");
  EXPECT_TRUE(_recent_jobs_snapshot().empty());
}

TEST_F(RegistryTest, JobSlotGuardReleasesAWorkerThatRaisedAsError) {
  ASSERT_TRUE(_acquire_job("w", "worker"));
  try {
    // The guard takes over a slot that is already held; it does not acquire one. Its destructor
    // releases the job during unwinding, and as set_status was not called the job is recorded as
    // "error".
    JobSlot slot("w");
    throw std::runtime_error("dump failed");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(_active_jobs_count(), 0u);
  ASSERT_EQ(_recent_jobs_snapshot(1).size(), 1u);
  EXPECT_EQ(_recent_jobs_snapshot(1)[0]["status"], "error");
}

TEST(JobIds, LongNamesAreShortenedWithAHash) {
  EXPECT_EQ(_job_id_for("backup-", "shop", "-123"), "backup-shop-123");
  const std::string long_a(150, 'a');
  const std::string id1 = _job_id_for("backup-", long_a + "x", "-1734790000000000000");
  // The two names differ only in their last character, which lies beyond the cut. Without the hash
  // both would shorten to the same id.
  const std::string id2 = _job_id_for("backup-", long_a + "y", "-1734790000000000000");
  EXPECT_LE(id1.size(), JOB_ID_MAX);
  EXPECT_NE(id1, id2);
  // Shortening takes characters from the middle part: the prefix and the suffix must both survive.
  EXPECT_EQ(id1.rfind("backup-aaa", 0), 0u);
  EXPECT_TRUE(id1.ends_with("-1734790000000000000"));
  // Characters, not bytes: a name of 120 Polish letters still fits 96 characters.
  std::string pl;
  // This letter takes two bytes in UTF-8, so the name has 120 characters but 240 bytes, and a cut
  // made by bytes could split a letter.
  for (int i = 0; i < 120; ++i) pl += "ż";
  const std::string id3 = _job_id_for("backup-", pl, "-1");
  // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. The
  // letter above is C5 BC: C5 & C0 is C0 and counts, BC & C0 is 80 and does not.
  auto code_points = [](const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  EXPECT_EQ(code_points(id3), JOB_ID_MAX);  // shortened to the column's 96 characters, no more
  EXPECT_GT(id3.size(), JOB_ID_MAX);        // bytes
  EXPECT_TRUE(id3.rfind("backup-żż", 0) == 0);
  EXPECT_TRUE(id3.ends_with("-1"));
  EXPECT_NE(id3, _job_id_for("backup-", pl + "ź", "-1"));
}

}  // namespace
}  // namespace brenmoor::app::jobs
