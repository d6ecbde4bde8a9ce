// The scheduler tick over a fake clock, registry and plan list: no sleeping, no database.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <map>

#include "app/plans/scheduler.h"
#include "plans_test_util.h"

namespace brenmoor::app::plans::testing {
namespace {

using nlohmann::json;

// Drives PlanScheduler through SchedulerHooks whose callbacks read and write the fixture's
// members: a test sets the clock, slot limit, plans and failures, calls tick() or run(), then
// checks what was started, slept or logged. The hooks hold the fixture by pointer, so a member
// changed between ticks counts from the next one. The fake start takes a job slot that no hook
// gives back; a test frees it by resetting active_. Log text is asserted too, through this sink,
// which replaces the default logger's output during each test.
class Lines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  int count(spdlog::level::level_enum level, const std::string& part) {
    std::lock_guard g(mutex_);
    int n = 0;
    for (const auto& [l, t] : lines)
      if (l == level && t.find(part) != std::string::npos) ++n;
    return n;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking here would deadlock; count() is
  // called from outside and must lock.
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The payload is a view that need not end in a null and does not outlive the call, hence the
    // copy by pointer and size.
    lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

struct Started {
  long long id;
  std::optional<std::vector<std::string>> actions;
};

// A fake world: the plans table, the job registry and the clock.
class SchedulerTick : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<Lines>();
    // The default logger is process-wide, so it is kept here for TearDown to put back.
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("tick", sink_);
    // A new logger starts at info and would drop the debug lines several tests count.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    warsaw_ = zone("Europe/Warsaw");
    // 03:00 in Warsaw on 15 May is 01:00 UTC, which matters for the policy states written with
    // +00:00.
    now_ = wall(warsaw_, 2025, 5, 15, 3, 0);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  SchedulerHooks hooks() {
    SchedulerHooks h;
    h.now = [this] { return app(now_, warsaw_); };
    h.active_jobs = [this] { return active_; };
    h.max_jobs = [this] { return limit_; };
    h.load_plans = [this] {
      // Counted before the throw, so failed loads count too.
      ++loads_;
      if (fail_load_) throw std::runtime_error("connection refused");
      return plans_;
    };
    h.is_running = [this](long long id) { return running_.count(id) > 0; };
    h.retention = [this] {
      ++retention_runs_;
      if (fail_retention_) throw std::runtime_error("disk gone");
    };
    // Each policy plan covers just this pair, so a FULL is found only when fulls_ holds {3,
    // "sales"}.
    h.policy_pairs = [](const ScheduledPlanRow&) { return std::vector<DbPair>{{3, "sales"}}; };
    h.full_lookup = [this](long long sid, const std::string& db) { return fulls_.count({sid, db}) > 0; };
    h.start = [this](long long id, const std::string& user,
                     const std::optional<std::vector<std::string>>& actions) {
      EXPECT_EQ(user, "scheduler");
      started_.push_back({id, actions});
      ++active_;  // the engine takes a job slot
      return true;
    };
    h.sleep = [this](double s) {
      sleeps_.push_back(s);
      // The pause is recorded first, so call number max_sleeps_ returns false, and that ends
      // run().
      return sleeps_.size() < max_sleeps_;
    };
    return h;
  }

  // The last run is on the day before the fixture's clock, so with the default 02:00 schedule the
  // plan is due at 03:00 but not at 01:00. Starting it does not change last_run_at, so it stays
  // due on later ticks.
  static ScheduledPlanRow daily(long long id, const char* cron = "0 2 * * *") {
    ScheduledPlanRow r;
    r.id = id;
    r.name = "plan " + std::to_string(id);
    r.schedule_type = "daily";
    r.schedule_cron = cron;
    r.last_run_at = "2025-05-14 00:10:00";
    return r;
  }
  static ScheduledPlanRow policy(long long id, json doc) {
    ScheduledPlanRow r;
    r.id = id;
    r.name = "policy " + std::to_string(id);
    r.schedule_type = "policy";
    r.schedule_cron = "POLICY";
    r.native_backup_type = "policy";
    r.native_policy_json = doc.dump();
    return r;
  }
  std::vector<long long> started_ids() const {
    std::vector<long long> ids;
    for (const auto& s : started_) ids.push_back(s.id);
    return ids;
  }

  std::shared_ptr<Lines> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  Zone warsaw_;
  LocalTime now_;
  std::size_t active_ = 0;
  int limit_ = 1;
  int loads_ = 0;
  bool fail_load_ = false;
  bool fail_retention_ = false;
  int retention_runs_ = 0;
  std::vector<ScheduledPlanRow> plans_;
  std::set<long long> running_;
  std::set<std::pair<long long, std::string>> fulls_;
  std::vector<Started> started_;
  std::vector<double> sleeps_;
  std::size_t max_sleeps_ = 1;
};

TEST_F(SchedulerTick, AllSlotsTakenReadsNoPlans) {
  active_ = 1;
  plans_ = {daily(1)};
  PlanScheduler s(hooks());
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(s.check_count(), 1u);
  EXPECT_TRUE(started_.empty());
}

TEST_F(SchedulerTick, OneFreeSlotStartsTheFirstDuePlanOnly) {
  plans_ = {daily(4), daily(2), daily(9)};
  PlanScheduler s(hooks());
  s.tick();
  // Rows are taken in list order, not by id: 4 comes before 2.
  EXPECT_EQ(started_ids(), std::vector<long long>{4});
  // Plans 2 and 9 are both left over, yet the line appears once: the pass ends at the first plan
  // without a slot.
  EXPECT_EQ(sink_->count(spdlog::level::debug, "brak wolnych slotów"), 1);
  // The next tick, with the slot free again and plan 4 running, takes the next row.
  active_ = 0;
  running_ = {4};
  s.tick();
  EXPECT_EQ(started_ids(), (std::vector<long long>{4, 2}));
}

TEST_F(SchedulerTick, NotDuePlanIsNotStarted) {
  now_ = wall(warsaw_, 2025, 5, 15, 1, 0);
  plans_ = {daily(1)};
  PlanScheduler s(hooks());
  s.tick();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(sink_->count(spdlog::level::debug, "nie wymaga uruchomienia"), 1);
}

TEST_F(SchedulerTick, InvalidStoredScheduleIsMarkedLoggedOnceAndDoesNotStopOthers) {
  limit_ = 5;
  // Minute 75 is outside cron's 0 to 59.
  plans_ = {daily(1, "75 2 * * *"), daily(2)};
  PlanScheduler s(hooks());
  for (int i = 0; i < 3; ++i) {
    // Frees the slot plan 2 took in the round before.
    active_ = 0;
    EXPECT_TRUE(s.tick());
  }
  EXPECT_EQ(started_ids(), (std::vector<long long>{2, 2, 2}));
  EXPECT_EQ(sink_->count(spdlog::level::warn, "schedule invalid"), 1);
  EXPECT_EQ(sink_->count(spdlog::level::err, "błąd sprawdzania planu"), 0);
  EXPECT_TRUE(plans_marked_schedule_invalid().count(1));
  EXPECT_FALSE(plans_marked_schedule_invalid().count(2));
  // Mended: no longer marked.
  plans_[0].schedule_cron = "0 2 * * *";
  active_ = 0;
  s.tick();
  EXPECT_FALSE(plans_marked_schedule_invalid().count(1));
}

TEST_F(SchedulerTick, RetentionOnEvery2880thTickEvenWithFullSlots) {
  active_ = 1;
  fail_retention_ = true;
  PlanScheduler s(hooks());
  // With the 30 s pause of run(), 2880 ticks make 24 hours.
  for (int i = 0; i < 2879; ++i) s.tick();
  EXPECT_EQ(retention_runs_, 0);
  s.tick();
  EXPECT_EQ(retention_runs_, 1);
  EXPECT_EQ(sink_->count(spdlog::level::warn, "report retention: disk gone"), 1);
  // The failed run is not retried early: the second comes at tick 5760.
  for (int i = 0; i < 2880; ++i) s.tick();
  EXPECT_EQ(retention_runs_, 2);
}

TEST_F(SchedulerTick, FailingPassBacksOff) {
  fail_load_ = true;
  max_sleeps_ = 5;
  PlanScheduler s(hooks());
  s.run();
  // First check 30 s after the start; every failed tick adds 60 s before the next 30 s pause.
  EXPECT_EQ(sleeps_, (std::vector<double>{30, 60, 30, 60, 30}));
  // The fifth pause ends run() before a third tick, so only two loads fail.
  EXPECT_EQ(sink_->count(spdlog::level::err, "backup_plans_scheduler: błąd: connection refused"), 2);
  // Back again: ordinary pauses.
  fail_load_ = false;
  sleeps_.clear();
  max_sleeps_ = 3;
  s.run();
  EXPECT_EQ(sleeps_, (std::vector<double>{30, 30, 30}));
}

TEST_F(SchedulerTick, PolicyPlansGoThroughTheFullGate) {
  // Room for all three starts below, as active_ is never reset here.
  limit_ = 5;
  const json log_only = {{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}},
                         {"log", {{"schedule", "interval"}, {"schedule_interval_minutes", 15}}},
                         {"actions_state", {{"full", {{"last_run_at", "2025-05-15T00:05:00+00:00"}}}}}};
  plans_ = {policy(7, log_only)};
  PlanScheduler s(hooks());
  s.tick();
  // FULL ran today; the LOG is due, but sales has no FULL of its own: FULL first.
  ASSERT_EQ(started_.size(), 1u);
  // An empty optional never equals a vector, so this also proves that actions were passed.
  EXPECT_EQ(started_[0].actions, (std::vector<std::string>{"full", "log"}));
  fulls_ = {{3, "sales"}};
  s.tick();
  EXPECT_EQ(started_[1].actions, std::vector<std::string>{"log"});
  // A failing FULL backs off: within 15 minutes of its failure the LOG goes alone.
  fulls_.clear();
  json failing = log_only;
  failing["actions_state"]["full"]["failed_count"] = 1;
  failing["actions_state"]["full"]["last_failed_at"] = "2025-05-15T00:55:00+00:00";
  plans_ = {policy(8, failing)};
  // The failure at 00:55 UTC is 02:55 in Warsaw, five minutes before now. With fulls_ empty, only
  // that back-off keeps FULL out.
  s.tick();
  EXPECT_EQ(started_[2].actions, std::vector<std::string>{"log"});
}

TEST_F(SchedulerTick, UnreadablePolicyStartsNothing) {
  plans_ = {policy(7, json::object())};
  // Set afterwards because policy() can only store valid JSON.
  plans_[0].native_policy_json = "not json";
  PlanScheduler s(hooks());
  s.tick();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(sink_->count(spdlog::level::debug, "brak due"), 1);
}

TEST_F(SchedulerTick, RunningPlanIsSkippedBeforeTheSlotTest) {
  limit_ = 5;
  plans_ = {daily(1), daily(2)};
  running_ = {1};
  PlanScheduler s(hooks());
  s.tick();
  // Plan 1 is just as due as plan 2; only running_ holds it back.
  EXPECT_EQ(started_ids(), std::vector<long long>{2});
  EXPECT_EQ(sink_->count(spdlog::level::debug, "już działa"), 1);
}

TEST_F(SchedulerTick, WithoutAPlanEngineDuePlansAreLoggedAndSkipped) {
  set_plan_starter(nullptr);
  auto h = hooks();
  // Only start is the real hook; it looks up the installed starter when called, so the same
  // scheduler sees the one set later.
  h.start = default_scheduler_hooks().start;
  plans_ = {daily(1)};
  PlanScheduler s(h);
  EXPECT_TRUE(s.tick());
  EXPECT_EQ(sink_->count(spdlog::level::info, "no plan engine is installed"), 1);
  // Installed: the seam is called with the plan and the user.
  std::vector<long long> seen;
  set_plan_starter(
      [&](long long id, const std::string& user, const std::optional<std::vector<std::string>>&) {
        EXPECT_EQ(user, "scheduler");
        seen.push_back(id);
        return true;
      });
  s.tick();
  // The starter refers to the local seen and is stored outside the test, so it must be removed
  // before the test returns.
  set_plan_starter(nullptr);
  EXPECT_EQ(seen, std::vector<long long>{1});
}

}  // namespace
}  // namespace brenmoor::app::plans::testing
