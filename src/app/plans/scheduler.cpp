/*
 * Runs one background thread that alternates a pause with a tick: the tick checks for free job
 * slots, loads the scheduled plans, judges each row and hands the due ones to the installed
 * starter. PlanScheduler reaches the clock, registry, database and engine through its hooks, which
 * default_scheduler_hooks binds to the real ones. Three locks split the shared state: one for the
 * installed callbacks, one for the invalid plan ids, one for the thread's stop flag and handle.
 * The starter may be installed or replaced while the thread runs, since it is read anew at each
 * start.
 */
#include "app/plans/scheduler.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/core/shared_state.h"
#include "app/jobs/registry.h"
#include "app/plans/clock.h"
#include "app/plans/schedule/values.h"
#include "app/plans/slots.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;

namespace {

// Guards g_starter and g_retention. It is held only to store or copy them, so a long run does not
// block the setters.
std::mutex g_seams_lock;
PlanStarter g_starter;
std::function<void()> g_retention;

// Guards g_invalid_plans, which the scheduler thread writes and other threads may read.
std::mutex g_invalid_lock;
std::set<long long> g_invalid_plans;

std::string none_or(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::optional<long long> opt_id(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return schedule::int_of_text(*v);
}

// load_scheduled_plans reads the columns by position, so order matters here and the first five
// must match kReducedQuery. A row with a NULL schedule_type fails both `!=` tests and is found
// only through native_backup_type = 'policy', which also admits manual plans.
constexpr const char* kFullQuery =
    "SELECT id, name, schedule_type, schedule_cron, last_run_at, schedule_slot_key, "
    "COALESCE(native_backup_type, 'full'), native_policy_json, servers_json, databases_json, server_id "
    "FROM backup_plans WHERE COALESCE(enabled, true) AND ("
    "  (schedule_type != 'manual' AND schedule_type != 'policy' AND schedule_cron IS NOT NULL)"
    "  OR schedule_type = 'policy'"
    "  OR (COALESCE(native_backup_type, '') = 'policy')) ORDER BY last_run_at NULLS FIRST, id";
constexpr const char* kReducedQuery =
    "SELECT id, name, schedule_type, schedule_cron, last_run_at FROM backup_plans "
    "WHERE schedule_type != 'manual' AND schedule_cron IS NOT NULL AND COALESCE(enabled, true) "
    "ORDER BY last_run_at NULLS FIRST, id";

// Thread control: the pause waits on `cv` so that a stop ends it at once.
struct ThreadControl {
  std::mutex lock;
  std::condition_variable cv;
  bool stop = false;
  std::thread* thread = nullptr;  // never destroyed at exit: the process may end with it running
  // Atomic because the thread clears it, and backup_scheduler_running reads it, without `lock`.
  std::atomic<bool> alive{false};
};
// Allocated once and never freed, so the mutex and condition variable still exist if the thread is
// waiting on them during process exit.
ThreadControl& control() {
  static ThreadControl* c = new ThreadControl();
  return *c;
}

// True after the full pause, false once a stop is requested. The predicate covers spurious wakeups
// and a stop set before the wait began, which returns false at once.
bool controlled_sleep(double seconds) {
  auto& c = control();
  std::unique_lock l(c.lock);
  return !c.cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return c.stop; });
}

}  // namespace

void set_plan_starter(PlanStarter starter) {
  std::lock_guard g(g_seams_lock);
  g_starter = std::move(starter);
}

void set_report_retention_job(std::function<void()> job) {
  std::lock_guard g(g_seams_lock);
  g_retention = std::move(job);
}

std::set<long long> plans_marked_schedule_invalid() {
  std::lock_guard g(g_invalid_lock);
  return g_invalid_plans;
}

std::vector<ScheduledPlanRow> load_scheduled_plans() {
  auto c = db::Conn::open(5);
  std::vector<db::Row> rows;
  bool reduced = false;
  try {
    rows = c.exec(kFullQuery);
  } catch (const db::Error& e) {
    // Syntax or undefined-column class: an older table without the newer columns.
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    rows = c.exec(kReducedQuery);
    reduced = true;
  }
  std::vector<ScheduledPlanRow> out;
  for (const auto& r : rows) {
    ScheduledPlanRow p;
    p.id = opt_id(r[0]).value_or(0);
    p.name = r[1].value_or("");
    p.schedule_type = r[2];
    p.schedule_cron = r[3];
    p.last_run_at = r[4];
    // A reduced row has only five columns, so index 5 and up must not be touched; the struct's
    // defaults stay, and the plan counts as "full" without a policy.
    if (!reduced) {
      p.schedule_slot_key = r[5];
      p.native_backup_type = r[6].value_or("full");
      p.native_policy_json = r[7];
      p.servers_json = r[8];
      p.databases_json = r[9];
      p.server_id = opt_id(r[10]);
    }
    out.push_back(std::move(p));
  }
  return out;
}

SchedulerHooks default_scheduler_hooks() {
  SchedulerHooks h;
  h.now = app_now;
  h.active_jobs = [] { return jobs::_active_jobs_count(); };
  h.max_jobs = [] { return jobs::_max_concurrent_jobs(); };
  h.load_plans = load_scheduled_plans;
  h.is_running = [](long long id) { return core::running_plans_state().contains(id); };
  // The job is copied under the lock and called after its release, so it may run long or install
  // another job without deadlock. `start` below does the same.
  h.retention = [] {
    std::function<void()> job;
    {
      std::lock_guard g(g_seams_lock);
      job = g_retention;
    }
    if (job) job();
  };
  h.policy_pairs = [](const ScheduledPlanRow& r) {
    return _db_pairs_for_policy_gate(r.servers_json, r.databases_json, r.server_id);
  };
  h.full_lookup = has_native_full;
  h.start = [](long long id, const std::string& user,
               const std::optional<std::vector<std::string>>& actions) {
    PlanStarter s;
    {
      std::lock_guard g(g_seams_lock);
      s = g_starter;
    }
    if (!s) {
      spdlog::info("backup_plans_scheduler: plan {} is due, but no plan engine is installed — skipped", id);
      return false;
    }
    return s(id, user, actions);
  };
  h.sleep = controlled_sleep;
  return h;
}

PlanScheduler::PlanScheduler(SchedulerHooks hooks) : hooks_(std::move(hooks)) {}

// Records the verdict in g_invalid_plans and warns once per plan and problem text: an unchanged
// problem stays quiet on later ticks, a different one is logged again. A sound schedule clears
// both records, so a relapse warns anew.
bool PlanScheduler::schedule_invalid(const ScheduledPlanRow& row) {
  const auto problem = schedule::plan_schedule_problem(row.schedule_type, row.schedule_cron,
                                                       row.native_backup_type, row.native_policy_json);
  std::lock_guard g(g_invalid_lock);
  if (!problem) {
    g_invalid_plans.erase(row.id);
    std::erase_if(invalid_logged_, [&](const auto& e) { return e.first == row.id; });
    return false;
  }
  g_invalid_plans.insert(row.id);
  if (invalid_logged_.insert({row.id, *problem}).second)
    spdlog::warn(
        "backup_plans_scheduler: plan {} '{}' — schedule invalid ({}); it does not start until it is saved "
        "with a "
        "valid schedule",
        row.id, row.name, *problem);
  return true;
}

void PlanScheduler::start(const ScheduledPlanRow& row,
                          const std::optional<std::vector<std::string>>& actions) {
  // Whether a run started is not used: the engine logs its own refusals.
  if (hooks_.start) (void)hooks_.start(row.id, "scheduler", actions);
}

// Validity comes first because should_run_plan throws for an hour or minute out of range. A policy
// plan then starts with a list of actions, any other plan with nullopt.
void PlanScheduler::handle_row(const ScheduledPlanRow& row, const schedule::AppNow& at) {
  if (schedule_invalid(row)) return;
  if (schedule::is_policy_plan(row.schedule_type, row.native_backup_type)) {
    const auto policy = schedule::_load_plan_native_policy(row.native_policy_json);
    const schedule::Json doc = policy.value_or(schedule::Json::object());
    auto due = schedule::_policy_due_actions(doc, at);
    if (!due.empty()) {
      const auto pairs = hooks_.policy_pairs ? hooks_.policy_pairs(row) : std::vector<schedule::DbPair>{};
      // The gate's result replaces the list and may be empty, hence the second test. Pairs are
      // looked up only when some action is due.
      due = schedule::_policy_gate_actions_on_full(due, pairs, doc, hooks_.full_lookup, at.now.utc);
    }
    if (!due.empty()) {
      spdlog::info("⏰ Scheduler: polityka {} '{}' — due {}", row.id, row.name, join(due));
      start(row, due);
    } else {
      spdlog::debug("backup_plans_scheduler: polityka {} '{}' — brak due (lub DIFF/LOG czekają na FULL)",
                    row.id, row.name);
    }
    return;
  }
  if (schedule::should_run_plan(row.schedule_type, row.schedule_cron, row.last_run_at, row.schedule_slot_key,
                                at)) {
    spdlog::info("⏰ Scheduler: uruchamianie planu {} '{}' (harmonogram: {}, cron: {})", row.id, row.name,
                 none_or(row.schedule_type), none_or(row.schedule_cron));
    start(row, std::nullopt);
  } else {
    spdlog::debug(
        "backup_plans_scheduler: plan {} '{}' nie wymaga uruchomienia (schedule_type={}, cron={}, "
        "last_run={})",
        row.id, row.name, none_or(row.schedule_type), none_or(row.schedule_cron), none_or(row.last_run_at));
  }
}

// Errors are caught at three levels: a failing retention job or row is logged and the tick goes
// on, while a failure of the limits, the load or the clock ends it with false.
bool PlanScheduler::tick() {
  try {
    ++check_count_;
    // The count rises before any early return, so ticks at the job limit count too. 2880 ticks of
    // 30 seconds make about a day, and the first retention run comes only after that long.
    if (check_count_ % SCHEDULER_RETENTION_EVERY == 0) {
      try {
        if (hooks_.retention) hooks_.retention();
      } catch (const std::exception& e) {
        spdlog::warn("backup_plans_scheduler: report retention: {}", e.what());
      }
    }
    if (check_count_ % SCHEDULER_HEARTBEAT_EVERY == 0)
      spdlog::debug("backup_plans_scheduler: scheduler działa (sprawdzenie #{})", check_count_);
    const int limit = hooks_.max_jobs();
    if (hooks_.active_jobs() >= static_cast<std::size_t>(limit)) {
      spdlog::debug("backup_plans_scheduler: limit równoległych zadań ({}) — pomijam nowe plany", limit);
      // A full registry is no failure: true avoids the extra pause. A limit of 0 always ends here.
      return true;
    }
    const auto rows = hooks_.load_plans();
    if (!rows.empty())
      spdlog::debug("backup_plans_scheduler: znaleziono {} planów z harmonogramem", rows.size());
    // One reading serves all rows, so plans in the same tick are judged against the same moment.
    const schedule::AppNow at = hooks_.now();
    for (const auto& row : rows) {
      try {
        if (hooks_.is_running(row.id)) {
          spdlog::debug("backup_plans_scheduler: plan {} '{}' już działa – pomijam", row.id, row.name);
          continue;
        }
        // Read again for each row, since plans started earlier in this loop may have taken slots.
        // With a limit of 3, the loop ends as soon as 3 jobs are active and leaves the rest to a
        // later tick.
        const int free_limit = hooks_.max_jobs();
        if (hooks_.active_jobs() >= static_cast<std::size_t>(free_limit)) {
          spdlog::debug(
              "backup_plans_scheduler: brak wolnych slotów ({}) — pozostałe plany w kolejnej rundzie",
              free_limit);
          break;
        }
        handle_row(row, at);
      } catch (const std::exception& e) {
        spdlog::error("backup_plans_scheduler: błąd sprawdzania planu {}: {}", row.id, e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("backup_plans_scheduler: błąd: {}", e.what());
    return false;
  }
}

// The pause comes first, so the first tick runs 30 seconds after the start. After a failed tick
// the next one follows 60 + 30 = 90 seconds later.
void PlanScheduler::run() {
  for (;;) {
    if (!hooks_.sleep(SCHEDULER_TICK_SEC)) return;
    if (!tick() && !hooks_.sleep(SCHEDULER_ERROR_PAUSE_SEC)) return;
  }
}

void start_backup_scheduler() {
  auto& c = control();
  std::lock_guard g(c.lock);
  if (c.alive.load()) return;
  // A thread that ended by itself is still joinable and must be joined before its object is
  // deleted. Joining under the lock cannot block for long: `alive` is already false, and the
  // thread takes no lock after clearing it.
  if (c.thread) {
    if (c.thread->joinable()) c.thread->join();
    delete c.thread;
  }
  c.stop = false;
  // Set before the thread exists, so a second call right after this one returns early.
  c.alive.store(true);
  c.thread = new std::thread([] {
    try {
      const auto at = app_now();
      spdlog::info("🕐 Scheduler planów kopii rozpoczął pracę (timezone={}, now={})", at.zone_name,
                   at.now.format("%Y-%m-%d %H:%M:%S %Z"));
      PlanScheduler(default_scheduler_hooks()).run();
    } catch (const std::exception& e) {
      spdlog::error("backup_plans_scheduler: {}", e.what());
    }
    control().alive.store(false);
  });
  spdlog::info("✅ Scheduler planów kopii uruchomiony - będzie sprawdzał plany co 30 sekund");
}

// Must not be called from the scheduler's own thread, for instance from a hook, because it would
// join itself. Without a thread it only leaves `stop` set, which the next start resets.
void stop_backup_scheduler() {
  auto& c = control();
  std::thread* t = nullptr;
  {
    std::lock_guard g(c.lock);
    c.stop = true;
    t = c.thread;
    // Taking the handle out under the lock means that of two concurrent stops only one joins and
    // deletes it. The join happens outside the lock, which controlled_sleep needs to wake up.
    c.thread = nullptr;
  }
  c.cv.notify_all();
  if (t) {
    if (t->joinable()) t->join();
    delete t;
  }
}

// Stays true while a stop waits for the current tick to finish.
bool backup_scheduler_running() { return control().alive.load(); }

}  // namespace brenmoor::app::plans
