// The job launcher: a start takes the slot or changes nothing, the slot goes back with the body's
// status on every path, and stop joins every job thread after the job saw its stop.
#include "app/jobs/launcher.h"

#include <atomic>
#include <future>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "jobs_fixture.h"
#include "util/background.h"
#include "util/subprocess.h"

namespace brenmoor::app::jobs {
namespace {

using namespace std::chrono_literals;

class LauncherTest : public testing::RegistryTest {
 protected:
  void TearDown() override {
    stop_and_join_all();
    reopen_after_stop_for_tests();
    RegistryTest::TearDown();
  }
};

// Waits until nothing holds a slot; `limit` is a hang guard only.
bool wait_idle(std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (_active_jobs_count() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return _active_jobs_count() == 0;
}

std::string last_status() {
  const auto recent = _recent_jobs_snapshot(1);
  return recent.empty() ? "" : recent[0].value("status", "");
}

// The status of job `id` among the finished ones. Its slot goes back before its history row is
// written, so a moment may pass between the two; `limit` is a hang guard only.
std::string finished_status(const std::string& id, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto recent = _recent_jobs_snapshot(1);
    if (!recent.empty() && recent[0].value("id", "") == id) return recent[0].value("status", "");
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(LauncherTest, TheSlotGoesBackWithTheBodysStatusOnEveryPath) {
  struct Case {
    const char* name;
    std::function<void(JobSlot&)> body;
    const char* status;
  };
  const Case cases[] = {
      {"the body says ok", [](JobSlot& s) { s.set_status("ok"); }, "ok"},
      {"the body says nothing", [](JobSlot&) {}, "error"},
      {"the body raises after saying ok", [](JobSlot& s) { s.set_status("ok"); throw std::runtime_error("x"); }, "ok"},
      {"the body raises", [](JobSlot&) { throw std::runtime_error("disk full"); }, "error"},
      {"the body raises a non-exception", [](JobSlot&) { throw 7; }, "error"},
      {"the body was stopped", [](JobSlot& s) { s.set_status("cancelled"); }, "cancelled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = false;
    const std::string id = "job-" + std::to_string(++n);
    ASSERT_EQ(launch({.id = id, .label = c.name, .on_accepted = [&] { accepted = _active_jobs_count() == 1; }},
                     c.body),
              Launch::started);
    EXPECT_TRUE(accepted);  // told once the slot was held, before the body ran
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(finished_status(id), c.status);
  }
}

TEST_F(LauncherTest, ARefusedStartRunsNothingAndHoldsNoSlot) {
  std::atomic<bool> release{false};
  ASSERT_EQ(launch({.id = "holder"}, [&](JobSlot& s) {
              while (!release) std::this_thread::sleep_for(2ms);
              s.set_status("ok");
            }),
            Launch::started);
  std::atomic<int> ran{0};
  bool told = false;
  // One slot: a second job waits its turn, and the same id never gets a second worker.
  for (const char* id : {"second", "holder"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(launch({.id = id, .on_accepted = [&] { told = true; }}, [&](JobSlot&) { ++ran; }), Launch::slots_full);
  }
  EXPECT_EQ(_active_jobs_count(), 1u);
  release = true;
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(told);

  // Once the process stops no job starts, and no slot is left taken.
  stop_and_join_all();
  EXPECT_EQ(launch({.id = "late"}, [&](JobSlot&) { ++ran; }), Launch::not_started);
  EXPECT_FALSE(start_background([&] { ++ran; }));
  EXPECT_EQ(_active_jobs_count(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

// A name that is no UTF-8 text never becomes a job, whichever of the spec's texts holds it: nothing
// runs, no slot is held, nothing is told.
TEST_F(LauncherTest, ANameThatIsNoUtf8NeverStartsAJob) {
  const std::string bad = "sh\xffop", nul = std::string("shop\0x", 6);
  JobFields in_database;
  in_database.database = bad;
  JobFields in_user;
  in_user.user = bad;
  const JobSpec specs[] = {
      {.id = "label", .label = "restore:" + bad},
      {.id = "database", .fields = in_database},
      {.id = "user", .fields = in_user},
      {.id = "file", .names = {"shop", bad + ".sql"}},
      {.id = "nul", .names = {nul}},
  };
  std::atomic<int> ran{0};
  bool told = false;
  for (auto spec : specs) {
    SCOPED_TRACE(spec.id);
    spec.on_accepted = [&] { told = true; };
    EXPECT_TRUE(bad_job_name(spec, "en").has_value());
    EXPECT_EQ(launch(spec, [&](JobSlot&) { ++ran; }), Launch::bad_name);
  }
  EXPECT_EQ(_active_jobs_count(), 0u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(told);
  EXPECT_FALSE(bad_job_name({.id = "fine", .label = "restore:Zażółć", .names = {"sklep_2026.sql"}}, "en"));
}

TEST_F(LauncherTest, StopJoinsARunningJobAfterItSawTheStopAndEndedItsChild) {
  set_concurrency("2");
  std::atomic<bool> in_child{false}, background_ended{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> job_ended{false};
  ASSERT_EQ(launch({.id = "long-dump"},
                   [&](JobSlot& s) {
                     // A child that would run for a minute: stop ends it, the job sees the stop.
                     util::SubprocessOptions o;
                     o.argv = {"sleep", "60"};
                     auto child = util::Subprocess::start(o);
                     _register_cancelable_proc(child, s.id());
                     in_child = true;
                     exit_code = child->wait()->exit_code;
                     _unregister_cancelable_proc(child, s.id());
                     std::this_thread::sleep_for(100ms);  // a last clean-up step after the stop
                     s.set_status(_backup_cancel_requested(s.id()) ? "cancelled" : "ok");
                     job_ended = true;
                   }),
            Launch::started);
  ASSERT_TRUE(start_background([&] {
    while (!stopping()) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    background_ended = true;
  }));
  for (int i = 0; i < 2000 && !in_child; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(in_child);
  const auto t0 = std::chrono::steady_clock::now();
  stop_and_join_all();
  // Nothing outlives the stop: the job ended its last step and gave its slot back before the call returned.
  EXPECT_TRUE(job_ended);
  EXPECT_TRUE(background_ended);
  EXPECT_EQ(util::background_work().running(), 0u);
  EXPECT_EQ(_active_jobs_count(), 0u);
  EXPECT_EQ(last_status(), "cancelled");
  EXPECT_NE(exit_code.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(LauncherTest, WorkAfterTheReleaseSeesTheSlotGone) {
  std::atomic<long> held_after{-1};
  ASSERT_EQ(launch({.id = "migrate-1"},
                   [&](JobSlot& s) {
                     s.set_status("ok");
                     s.after_release([&] { held_after = static_cast<long>(_active_jobs_count()); });
                   }),
            Launch::started);
  for (int i = 0; i < 2000 && held_after < 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held_after.load(), 0);
  EXPECT_EQ(last_status(), "ok");
}


// Steps of a job body and of the test, each waiting for the other (the limit is a hang guard only).
struct Step {
  std::promise<void> done;
  std::shared_future<void> seen = done.get_future().share();
  void mark() { done.set_value(); }
  bool wait() const { return seen.wait_for(10s) == std::future_status::ready; }
};

Record live_view(const std::string& id) {
  for (const auto& v : _jobs_snapshot())
    if (v.value("id", "") == id) return v;
  return Record();
}

TEST_F(LauncherTest, AJobsLineRunsFromItsAcceptanceToItsOwnOutcome) {
  Step go, wrote, next, said, finish;
  ASSERT_EQ(launch({.id = "job-line", .label = "backup:shop"},
                   [&](JobSlot& s) {
                     go.wait();
                     task_status_set({{"message", "Dumping 40%"}, {"progress", 40}});
                     wrote.mark();
                     next.wait();
                     // The run's last word, before its report is made.
                     task_status_set({{"message", "\u2705 Backup completed: shop"}, {"running", false}, {"progress", 100}});
                     said.mark();
                     finish.wait();
                     s.set_status("ok");
                   }),
            Launch::started);
  // Accepted: the job shows at once, with a line of its own.
  Record v = live_view("job-line");
  EXPECT_EQ(v.value("message", ""), "\u23F3 Starting\u2026");
  EXPECT_FALSE(v.value("ended", true));
  go.mark();
  ASSERT_TRUE(wrote.wait());
  v = live_view("job-line");
  EXPECT_EQ(v.value("message", ""), "Dumping 40%");
  EXPECT_EQ(v.value("progress", 0), 40);
  EXPECT_FALSE(v.value("ended", true));
  next.mark();
  ASSERT_TRUE(said.wait());
  // Its outcome is said while the slot is still held: ended, at its full figure.
  v = live_view("job-line");
  EXPECT_EQ(v.value("message", ""), "\u2705 Backup completed: shop");
  EXPECT_EQ(v.value("progress", 0), 100);
  EXPECT_TRUE(v.value("ended", false));
  EXPECT_FALSE(v.value("ended_error", true));
  finish.mark();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(finished_status("job-line"), "ok");
  const auto recent = _recent_jobs_snapshot(1);
  EXPECT_EQ(recent[0].value("message", ""), "\u2705 Backup completed: shop");
  EXPECT_FALSE(recent[0].value("ended", true));
}

TEST_F(LauncherTest, AStoppedJobEndsOnTheStopNotOnItsRequest) {
  Step wrote, asked;
  ASSERT_EQ(launch({.id = "job-stop", .label = "backup:shop"},
                   [&](JobSlot& s) {
                     task_status_set({{"message", "Dumping 10%"}, {"progress", 10}});
                     wrote.mark();
                     asked.wait();
                     s.set_status("cancelled");  // stopped without a line of its own
                   }),
            Launch::started);
  ASSERT_TRUE(wrote.wait());
  // What the stop route does: the request, on the job's line.
  _request_job_cancel({"job-stop"}, false);
  _touch_job("job-stop", {.message = "\u26D4\uFE0F Stop request for job: shop", .phase = "cancelling"});
  asked.mark();
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(finished_status("job-stop"), "cancelled");
  const auto recent = _recent_jobs_snapshot(1);
  EXPECT_EQ(recent[0].value("message", ""), "\u26D4\uFE0F Operation cancelled by user.");
  EXPECT_EQ(recent[0].value("progress", 0), 10) << "the bar where it stopped";
  const Record ts = task_status_snapshot();
  EXPECT_EQ(ts.value("message", ""), "\u26D4\uFE0F Operation cancelled by user.");
  EXPECT_EQ(ts.value("progress", 0), 10);
}

}  // namespace
}  // namespace brenmoor::app::jobs
