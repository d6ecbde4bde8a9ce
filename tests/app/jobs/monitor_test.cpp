/*
 * Checks how the shared task status record, the monitor, is written, trimmed and put to rest. Most
 * tests run a table of cases: reset or build the input, call one function, then compare the result
 * or a snapshot of the record. The later ones also take job slots, because the monitor's running
 * flag and job count have to agree with the slots held. The last test runs workers and a reader
 * side by side and counts broken rules in an atomic, then checks the settled state after all
 * threads are joined.
 */
#include <atomic>
#include <thread>

#include "jobs_fixture.h"

namespace brenmoor::app::jobs {
namespace {

using testing::RegistryTest;

// The conversion throws if an entry is not a string, so a malformed log fails the test instead of
// passing as an empty one.
std::vector<std::string> log_of(const Record& ts) { return ts["log"].get<std::vector<std::string>>(); }

// Missing, empty and blank lines add nothing, other lines are trimmed and cut to 300 characters. A
// line is skipped only when it equals the one just before it, so x, x, y, x leaves x, y, x. The
// log holds ten lines: appending 1 to 11 pushes out 1 and keeps 2 to 11.
TEST_F(RegistryTest, AppendTaskLogTrimsCutsAndSkipsRepeats) {
  const std::string long400(400, 'q');
  struct Case {
    std::vector<std::optional<std::string>> lines;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{std::nullopt, "", "   "}, {}},
      {{"  padded  "}, {"padded"}},
      {{long400, long400}, {std::string(300, 'q')}},
      {{"x", "x", "y", "x"}, {"x", "y", "x"}},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
       {"2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
  };
  for (const auto& c : cases) {
    // The log lives in shared state, so without this reset the lines of one case would show up in
    // the next.
    reset_task_status_for_tests();
    for (const auto& l : c.lines) _append_task_log(l);
    EXPECT_EQ(log_of(task_status_snapshot()), c.expected) << ::testing::PrintToString(c.expected);
  }
}

// A final message is recognised by its leading mark, after any blanks, or by a word such as
// COMPLETED in the text. The warning sign counts only with its variation selector U+FE0F: the bare
// U+26A0 is not final. A percentage alone, as in "Dumping 42%", is not final either.
TEST(TaskStatusRules, TerminalMessages) {
  struct Case {
    std::optional<std::string> msg;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false},  // an empty monitor is not a final message
      {"   ", false},
      {"\u2705 Backup done", true},
      {"  \u274C failed", true},
      {"\u26A0\uFE0F partly", true},
      {"\u26A0 no selector", false},
      {"\u26D4\uFE0F stopped", true},
      {"\u23ED\uFE0F skipped", true},
      {"COMPLETED 45%", true},
      {"Backup ZAKOŃCZONY", true},
      {"\U0001F4E6 Backup database: shop", false},
      {"Dumping 42%", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_is_terminal_ops_message(c.msg), c.expected) << c.msg.value_or("<none>");
}

TEST(TaskStatusRules, DedupeConsecutive) {
  EXPECT_EQ(_dedupe_consecutive_log(Record::array({"a", "a", "b", "a"})),
            (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(_dedupe_consecutive_log(Record()).empty());
  // Entries are turned into text before they are compared, so the number 1 and the string "1"
  // collapse into one "1".
  EXPECT_EQ(_dedupe_consecutive_log(Record::array({1, "1"})), (std::vector<std::string>{"1"}));
}

// The choice goes in order: a final message already in the monitor wins, then a final message of
// the archived job, and if neither is final the monitor is blanked. Success fills the bar to 100
// (97 becomes 100), while an error keeps the progress of the side whose message was taken, or 0 if
// it has none.
TEST_F(RegistryTest, FinalizeIdleChoosesMessageErrorProgressAndLog) {
  struct Case {
    const char* name;
    Record monitor;   // fields written before
    Record archived;  // the finished job
    std::string message;
    bool error;
    int progress;
    std::vector<std::string> log;
  };
  // The doubled m1 shows that the monitor's log is deduplicated when the archived job brings no
  // log of its own: m1, m1, m2 ends as m1, m2.
  const Record mid = {
      {"message", "Dumping 40%"}, {"progress", 40}, {"log", {"m1", "m1", "m2"}}, {"server_name", "s"}};
  const Case cases[] = {
      {"job ok replaces mid-flight monitor, with its log",
       mid,
       {{"message", "\u2705 done"}, {"status", "ok"}, {"log", {"j1", "j2"}}},
       "\u2705 done",
       false,
       100,
       {"j1", "j2"}},
      {"job error with cross",
       mid,
       {{"message", "\u274C boom"}, {"status", "error"}},
       "\u274C boom",
       true,
       0,
       {"m1", "m2"}},
      {"cancelled warning without cross: the bar where it stopped",
       mid,
       {{"message", "\u26A0\uFE0F stopped"}, {"status", "cancelled"}, {"progress", 35}},
       "\u26A0\uFE0F stopped",
       true,
       35,
       {"m1", "m2"}},
      {"final monitor keeps own log",
       {{"message", "\u2705 all good"}, {"progress", 97}, {"log", {"m"}}},
       {{"message", "mid"}, {"status", "ok"}, {"log", {"j"}}},
       "\u2705 all good",
       false,
       100,
       {"m"}},
      {"final monitor with error keeps progress",
       {{"message", "\u274C bad"}, {"progress", 30}, {"error", true}},
       Record::object(),
       "\u274C bad",
       true,
       30,
       {}},
      {"both mid-flight: empty rest",
       mid,
       {{"message", "step 3"}, {"status", "ok"}, {"log", {"j"}}},
       "",
       false,
       0,
       {}},
      {"blank monitor: not final, error cleared",
       {{"message", "  "}, {"error", true}, {"progress", 50}},
       Record::object(),
       "",
       false,
       0,
       {}},
  };
  for (const auto& c : cases) {
    reset_task_status_for_tests();
    // Puts the monitor in a busy state first, so the checks below prove that the running flag,
    // stop flag and job count were cleared and that the language survived. The case's own fields
    // are merged on top afterwards.
    task_status_set({{"lang", "pl"},
                     {"running", true},
                     {"cancel_requested", true},
                     {"active_jobs_count", 1},
                     {"plan_id", 7},
                     {"plan_name", "P"},
                     {"repository_name", "r"}});
    task_status_set(c.monitor);
    _finalize_idle_task_status(c.archived);
    const Record ts = task_status_snapshot();
    EXPECT_EQ(ts["message"], c.message) << c.name;
    EXPECT_EQ(ts["error"], c.error) << c.name;
    EXPECT_EQ(ts["progress"], c.progress) << c.name;
    EXPECT_EQ(log_of(ts), c.log) << c.name;
    EXPECT_EQ(ts["running"], false) << c.name;
    EXPECT_EQ(ts["cancel_requested"], false) << c.name;
    EXPECT_EQ(ts["active_jobs_count"], 0) << c.name;
    EXPECT_EQ(ts["lang"], "pl") << c.name;
    // An empty message marks the blanked outcome, where the server name and plan must go too. With
    // a final message the plan id stays, so the reader can still tell what finished.
    if (c.message.empty()) {
      EXPECT_EQ(ts["server_name"], "") << c.name;
      EXPECT_TRUE(ts["plan_id"].is_null()) << c.name;
    } else {
      EXPECT_EQ(ts["plan_id"], 7) << c.name;
    }
  }
}

// Job j1 holds a slot here, so settling the monitor with another job's record must change nothing,
// even though that record carries a final message.
TEST_F(RegistryTest, FinalizeIdleLeavesMonitorOfAJobThatStartedMeanwhile) {
  ASSERT_TRUE(_acquire_job("j1", "one"));
  task_status_set({{"message", "Dumping 10%"}});
  _finalize_idle_task_status(Record{{"message", "\u2705 other done"}, {"status", "ok"}});
  const Record ts = task_status_snapshot();
  EXPECT_EQ(ts["running"], true);
  EXPECT_EQ(ts["message"], "Dumping 10%");
  EXPECT_EQ(ts["active_jobs_count"], 1);
}

// The default text follows the monitor's language. The running flag afterwards depends on the
// slots: it stays true while "a" holds one and turns false once "a" is dropped.
TEST_F(RegistryTest, MarkCancelledUi) {
  set_concurrency("3");
  ASSERT_TRUE(_acquire_job("a"));
  task_status_set({{"lang", "pl"}});
  _mark_cancelled_ui();
  Record ts = task_status_snapshot();
  EXPECT_EQ(ts["message"], "\u26D4\uFE0F Operacja zatrzymana przez użytkownika.");
  EXPECT_EQ(ts["running"], true);
  EXPECT_EQ(ts["error"], true);
  _drop_unstarted_job("a");
  _mark_cancelled_ui("given text");
  ts = task_status_snapshot();
  EXPECT_EQ(ts["message"], "given text");
  EXPECT_EQ(ts["running"], false);
}

// Many jobs come and go while others write the monitor: a job that holds a slot always sees
// the monitor running, and the last release leaves it at rest.
TEST_F(RegistryTest, IdleTransitionUnderConcurrentWriters) {
  set_concurrency("3");
  std::atomic<int> violations{0}, acquired{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // Six workers compete for three slots, so refusals are normal and are skipped. That is why the
  // count of acquired jobs is checked at the end: without it the test could pass having run
  // nothing.
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (!_acquire_job(id, id)) continue;
        ++acquired;
        _touch_job(id, {.message = "working", .progress = i, .log_line = id});
        _append_task_log("line " + id);
        // Read while this worker still holds its slot. A false value would mean that another job's
        // release put the monitor to rest over a live job.
        if (task_status_get("running") != true) ++violations;
        _release_job(id, i % 3 == 0 ? "error" : "ok");
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      const Record ts = task_status_snapshot();
      if (ts["log"].size() > static_cast<std::size_t>(_TASK_STATUS_LOG_KEEP)) ++violations;
      (void)_jobs_snapshot();
      (void)_recent_jobs_snapshot(12);
    }
  });
  // The workers are joined before the reader is told to stop, so snapshots overlap their whole
  // run.
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(violations.load(), 0);
  const Record ts = task_status_snapshot();
  EXPECT_EQ(ts["running"], false);
  EXPECT_EQ(ts["active_jobs_count"], 0);
  EXPECT_EQ(_active_jobs_count(), 0u);
}

}  // namespace
}  // namespace brenmoor::app::jobs
