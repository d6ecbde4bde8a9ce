#pragma once
// The plan scheduler thread: every 30 seconds it reads the scheduled plans, asks which are due in
// the application zone and hands them to the plan engine through a seam; the report retention runs
// every 2,880th tick. A failed tick pauses 60 seconds more.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/plans/schedule/policy.h"

namespace brenmoor::app::plans {

inline constexpr double SCHEDULER_TICK_SEC = 30.0;
inline constexpr double SCHEDULER_ERROR_PAUSE_SEC = 60.0;
inline constexpr std::uint64_t SCHEDULER_RETENTION_EVERY = 2880;
inline constexpr std::uint64_t SCHEDULER_HEARTBEAT_EVERY = 20;

//! One plan row as the scheduler reads it.
struct ScheduledPlanRow {
  long long id = 0;
  std::string name;
  std::optional<std::string> schedule_type, schedule_cron, last_run_at, schedule_slot_key;
  std::string native_backup_type = "full";
  std::optional<std::string> native_policy_json, servers_json, databases_json;
  std::optional<long long> server_id;
};

//! Starts one due plan run (the plan engine's `execute_plan_internal`): plan id, user "scheduler",
//! and for a policy plan the gated actions. True when a run was started.
using PlanStarter = std::function<bool(long long plan_id, const std::string& user,
                                       const std::optional<std::vector<std::string>>& policy_actions)>;
//! Installs the plan engine's start (empty: due plans are logged and skipped).
void set_plan_starter(PlanStarter starter);
//! Installs the report retention job run every 2,880th tick (empty: skipped).
void set_report_retention_job(std::function<void()> job);

//! What one tick reads and calls; the defaults reach the real registry, database and clock.
struct SchedulerHooks {
  std::function<schedule::AppNow()> now;
  std::function<std::size_t()> active_jobs;
  std::function<int()> max_jobs;
  std::function<std::vector<ScheduledPlanRow>()> load_plans;  // throws on failure
  std::function<bool(long long)> is_running;
  std::function<void()> retention;
  std::function<std::vector<schedule::DbPair>(const ScheduledPlanRow&)> policy_pairs;
  schedule::FullLookup full_lookup;
  PlanStarter start;
  std::function<bool(double seconds)> sleep;  // false ends the loop
};
SchedulerHooks default_scheduler_hooks();

//! The scheduler's state and one tick; `run` is the thread's loop.
class PlanScheduler {
 public:
  explicit PlanScheduler(SchedulerHooks hooks);
  //! One tick (after its pause): false when the tick failed as a whole.
  bool tick();
  //! Pause, tick, and after a failed tick the extra pause, until `sleep` answers false.
  void run();
  std::uint64_t check_count() const { return check_count_; }

 private:
  void handle_row(const ScheduledPlanRow& row, const schedule::AppNow& at);
  bool schedule_invalid(const ScheduledPlanRow& row);
  void start(const ScheduledPlanRow& row, const std::optional<std::vector<std::string>>& actions);

  SchedulerHooks hooks_;
  std::uint64_t check_count_ = 0;
  std::set<std::pair<long long, std::string>> invalid_logged_;
};

//! The scheduled plans in start order (never ran first, then oldest last run, then id), with the
//! reduced read for a table that lacks the newer columns. Throws on a database failure.
std::vector<ScheduledPlanRow> load_scheduled_plans();

//! Plan ids whose stored schedule the scheduler found invalid (shown as "schedule invalid").
std::set<long long> plans_marked_schedule_invalid();

//! Starts the scheduler thread unless one runs. Logs its start.
void start_backup_scheduler();
//! Ends the thread's pause at once and waits for it to finish its tick.
void stop_backup_scheduler();
bool backup_scheduler_running();

}  // namespace brenmoor::app::plans
