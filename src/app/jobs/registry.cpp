/*
 * Keeps the table of running jobs and the short list of finished ones, and moves a job's record
 * from the first to the second. _acquire_job checks the limits and inserts a record, _touch_job
 * and its neighbours update it by id while it runs, and _release_job takes it out, settles its
 * final status, stores it and puts it at the head of the recent list. JobSlot ties that release to
 * the end of a scope, so it runs once even when the body throws. Locks nest in one order:
 * _active_jobs_lock, then _cancel_jobs_lock, then _task_status_lock. Snapshots hand out public
 * views built from the records, never pointers into the table.
 */
#include "app/jobs/registry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>

#include "app/auth/permissions.h"
#include "app/jobs/internal.h"
#include "metadata/settings_store.h"
#include "base/translations.h"
#include "util/crypto.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace detail {
std::mutex _active_jobs_lock;
std::vector<std::pair<std::string, Record>> _active_jobs;
std::vector<Record> _recent_jobs;
std::mutex _cancel_jobs_lock;
std::set<std::string> _cancel_requested_jobs;
std::set<std::string> _finishing_jobs;
// Jobs that left the slots but whose row is not yet in the recent list and the monitor: they still
// count as active, so whoever sees no active job finds each one's outcome recorded.
std::size_t _recording_jobs = 0;

// The caller must hold _active_jobs_lock for as long as it uses the pointer: a later insert or
// erase on the vector can move the records. Null means no job runs under this id.
Record* find_active_locked(const std::string& id) {
  for (auto& [k, v] : _active_jobs)
    if (k == id) return &v;
  return nullptr;
}
}  // namespace detail

namespace {

std::mutex g_hooks_lock;
std::function<std::optional<std::string>()> g_concurrency_source;
std::function<double()> g_clock;

// The start-up recovery gate: armed by start-up, opened when the recovery has run.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
// Open from the start, so a process that never calls arm_job_recovery_gate starts its jobs without
// waiting.
bool g_gate_open = true;
std::size_t g_gate_waiters = 0;
constexpr auto kGateWait = std::chrono::seconds(30);

// One lock per LOG series, held from the seed read to the series write, so two releases of one
// plan never lose each other's tick.
std::mutex g_series_locks_lock;
std::map<std::string, std::shared_ptr<std::mutex>> g_series_locks;

// Returns a shared copy taken under g_series_locks_lock. That copy raises the use count, which is
// how release_series_lock knows that someone still holds or waits for the mutex.
std::shared_ptr<std::mutex> series_lock(const std::string& id) {
  std::lock_guard lk(g_series_locks_lock);
  auto& m = g_series_locks[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Drops the series lock entry once nobody else holds it, so the map does not grow per job.
void release_series_lock(const std::string& id, std::shared_ptr<std::mutex>& held) {
  std::lock_guard lk(g_series_locks_lock);
  auto it = g_series_locks.find(id);
  // The caller's copy goes before the count is read, and no new copy can be made while
  // g_series_locks_lock is held. With two releases of one series the count is 3: the first brings
  // it to 2 and the entry stays, the second brings it to 1, the map's own, and the entry goes.
  held.reset();
  if (it != g_series_locks.end() && it->second.use_count() == 1) g_series_locks.erase(it);
}

// Blocks a start until the recovery is done, but for kGateWait at most; after that the job starts
// with only a warning. The wait gives up g_gate_lock, so open_job_recovery_gate can get in. Call
// it with no registry lock held, or running jobs could not update or release meanwhile.
void wait_for_recovery_gate() {
  std::unique_lock lk(g_gate_lock);
  if (g_gate_open) return;
  ++g_gate_waiters;
  if (!g_gate_cv.wait_for(lk, kGateWait, [] { return g_gate_open; }))
    spdlog::warn("job registry: start-up recovery still running after 30 s; starting the job anyway");
  --g_gate_waiters;
}

// Copies the whole table so that a caller's filter can run on it without _active_jobs_lock.
std::vector<std::pair<std::string, Record>> active_copies() {
  std::lock_guard lk(_active_jobs_lock);
  return _active_jobs;
}

long long clamp_pct(long long v) { return std::max(0LL, std::min(100LL, v)); }

long long whole(double v) { return static_cast<long long>(v); }  // toward zero

}  // namespace

double _now() {
  {
    std::lock_guard lk(g_hooks_lock);
    // The test clock runs while g_hooks_lock is held, so it must not call _now or set a hook
    // itself: the mutex is not recursive.
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_registry_clock_for_tests(std::function<double()> clock) {
  std::lock_guard lk(g_hooks_lock);
  g_clock = std::move(clock);
}

void set_job_concurrency_source_for_tests(std::function<std::optional<std::string>()> source) {
  std::lock_guard lk(g_hooks_lock);
  g_concurrency_source = std::move(source);
}

// Builds a job id that fits JOB_ID_MAX code points. An id that fits is returned unchanged; a
// longer one has its name cut and a tag from the hash of the full id added, so two long names that
// begin alike still get different ids. The suffix stays last because _release_job recognises a
// series by its ending.
std::string _job_id_for(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string whole_id = std::string(prefix) + std::string(name) + std::string(suffix);
  if (utf8_length(whole_id) <= JOB_ID_MAX) return whole_id;
  const std::string tag = "~" + util::sha256_hex(whole_id).substr(0, 10);
  // The tag is 11 characters long. Were the limit 64, a 5 character prefix and a 4 character
  // suffix would make 20 fixed, leaving 44 for the name. If the fixed parts alone reach the limit,
  // room is 0 instead of wrapping below zero, and the last cut shortens the id from its end.
  const std::size_t fixed = utf8_length(prefix) + utf8_length(suffix) + utf8_length(tag);
  const std::size_t room = fixed < JOB_ID_MAX ? JOB_ID_MAX - fixed : 0;
  std::string id = std::string(prefix) + utf8_cut(name, room) + tag + std::string(suffix);
  return utf8_cut(id, JOB_ID_MAX);
}

// Reads the limit anew on each call, so a changed setting applies to the next start. A missing
// value, or one with anything but digits such as "-3", gives 1, and "0" is raised to 1 so that
// jobs can still run.
int _max_concurrent_jobs() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard lk(g_hooks_lock);
    // Copied under the lock and called after it, so the source may take its time or set a hook.
    source = g_concurrency_source;
  }
  std::optional<std::string> value = source ? source() : metadata::get_setting("app", "job_concurrency");
  if (!value) return 1;
  const std::string t = trim(*value);
  if (!util::is_all_digits(t)) return 1;
  // Ten digits or more could overflow the int that std::stoi returns and make it throw, so such a
  // value becomes a fixed large limit.
  if (t.size() > 9) return 1000000000;
  return std::max(1, std::stoi(t));
}

// Claims a slot, or returns false and changes nothing when the limit is reached, the id is already
// running or the plan has an active job. The checks and the insert share one hold of
// _active_jobs_lock, so two callers cannot both take the last slot. After true the caller owes one
// _release_job, or _drop_unstarted_job if the body never ran.
bool _acquire_job(const std::string& job_id, const std::string& label, const JobFields& f) {
  // The slot count may read the settings store: never under the registry lock.
  const std::size_t limit = static_cast<std::size_t>(_max_concurrent_jobs());
  wait_for_recovery_gate();
  // The job's line starts when it is accepted, so the monitor shows it before its run writes one.
  const std::string starting = "\u23F3 " + _task_msg("Starting…");

  std::lock_guard lk(_active_jobs_lock);
  // Compared with >= because the limit may have been lowered while jobs run: with 3 running and a
  // new limit of 2, nothing starts until the count is down to 1.
  if (_active_jobs.size() >= limit) return false;
  // One record per worker: a second start under a running id would share it and lose an outcome.
  if (find_active_locked(job_id)) return false;
  // The same plan can come in under a different job id, which the id check above does not catch.
  // Jobs without a plan skip this.
  if (f.plan_id) {
    for (const auto& [id, rec] : _active_jobs) {
      const Record* p = field(rec, "plan_id");
      if (p && p->is_number_integer() && p->get<long long>() == *f.plan_id) return false;
    }
  }
  // The first job on an idle monitor starts its log afresh: the last run's lines are in its record.
  if (_active_jobs.empty()) _clear_task_log();
  Record rec = Record::object();
  rec["label"] = label;
  rec["started"] = _now();
  rec["message"] = starting;
  // A second copy of the first message, so that _release_job can tell whether the run ever
  // replaced it.
  rec["starting_line"] = starting;
  rec["progress"] = 0;
  rec["server_name"] = "";
  rec["kind"] = f.kind;
  rec["plan_id"] = f.plan_id ? Record(*f.plan_id) : Record();
  rec["phase"] = f.phase;
  rec["done"] = f.done;
  rec["total"] = f.total;
  rec["ok"] = f.ok;
  rec["errors"] = f.errors;
  rec["current_item"] = f.current_item;
  rec["item_progress"] = f.item_progress;
  rec["status"] = "running";
  rec["log"] = Record::array();
  rec["details"] = Record::array();
  rec["log_series_target"] = f.log_series_target ? Record(*f.log_series_target) : Record();
  rec["right"] = f.right;
  rec["server_id"] = f.server_id ? Record(*f.server_id) : Record();
  rec["server_ids"] = Record::array();
  // The main server goes in first and is also kept alone in server_id; _job_server_ids removes the
  // repeat when it reads them.
  if (f.server_id) rec["server_ids"].push_back(*f.server_id);
  for (int sid : f.other_server_ids) rec["server_ids"].push_back(sid);
  rec["database"] = f.database && !f.database->empty() ? Record(*f.database) : Record();
  rec["user"] = f.user && !f.user->empty() ? Record(*f.user) : Record();
  _active_jobs.emplace_back(job_id, std::move(rec));
  // A stop asked for earlier is not this job's: the jobs it meant are each in the per-job set, so
  // the global flag and a stale entry under a reused id go here, on every road that starts a job.
  std::lock_guard cl(_cancel_jobs_lock);
  _cancel_requested_jobs.erase(job_id);
  std::lock_guard ts(_task_status_lock);
  task_status_locked()["cancel_requested"] = false;
  task_status_locked()["active_jobs_count"] = _active_jobs.size();
  task_status_locked()["running"] = true;
  return true;
}

// Changes just the fields that are set and leaves the others as they were. An id that is no longer
// active is ignored, so a late update from a released job does no harm and is not persisted
// either.
void _touch_job(const std::string& job_id, const JobTouch& f) {
  {
    std::lock_guard lk(_active_jobs_lock);
    Record* rec = find_active_locked(job_id);
    if (!rec) return;
    Record& r = *rec;
    if (f.message) r["message"] = *f.message;
    if (f.progress) r["progress"] = whole(*f.progress);
    if (f.server_name) r["server_name"] = *f.server_name;
    if (f.phase) r["phase"] = *f.phase;
    if (f.done) r["done"] = whole(*f.done);
    if (f.total) r["total"] = whole(*f.total);
    if (f.ok) r["ok"] = whole(*f.ok);
    if (f.errors) r["errors"] = whole(*f.errors);
    if (f.current_item) r["current_item"] = *f.current_item;
    // Cut toward zero, then held to 0..100: 99.9 becomes 99 and 130 becomes 100.
    if (f.item_progress) r["item_progress"] = clamp_pct(whole(*f.item_progress));
    if (f.ended) r["ended"] = *f.ended;
    if (f.ended_error) r["ended_error"] = *f.ended_error;
    // A stop asked for and then answered by the run's own line: the request is no longer its word.
    if (f.message && !f.phase && text_field(r, "phase") == "cancelling" && *f.message != text_field(r, "stop_request"))
      r.erase("stop_request");
    // Remembers the exact text of the stop request. While the message still equals it at release,
    // the run said nothing after the stop, and _release_job puts the cancelled outcome in its
    // place.
    if (f.message && f.phase && *f.phase == "cancelling") r["stop_request"] = *f.message;
    if (f.log_line && !f.log_line->empty()) {
      // Cut before the comparison below: the stored line is cut too, so an overlong line sent
      // twice is still seen as a repeat.
      const std::string line = utf8_cut(*f.log_line, JOB_LOG_LINE_MAX);
      Record& log = r["log"];
      if (!log.is_array()) log = Record::array();
      const bool repeat =
          !log.empty() && log.back().is_string() && log.back().get_ref<const std::string&>() == line;
      if (!repeat) {
        log.push_back(line);
        // Drops the oldest lines from the front, so the log keeps the newest JOB_LOG_MAX.
        if (log.size() > JOB_LOG_MAX) log.erase(log.begin(), log.begin() + (log.size() - JOB_LOG_MAX));
      }
    }
  }
  // Runs after the block has released _active_jobs_lock, so persisting does not hold up other
  // jobs' updates.
  _maybe_persist_running_job(job_id);
}

// Replaces the details as a whole. An empty list or a value that is no array is ignored, so this
// call cannot clear what was set before.
void _set_job_details(const std::string& job_id, const Record& details) {
  if (!details.is_array() || details.empty()) return;
  std::lock_guard lk(_active_jobs_lock);
  if (Record* rec = find_active_locked(job_id)) (*rec)["details"] = details;
}

void _add_job_changes(const std::string& job_id, const Record& changes) {
  if (!changes.is_array() || changes.empty()) return;
  std::lock_guard lk(_active_jobs_lock);
  Record* rec = find_active_locked(job_id);
  if (!rec) return;
  // The lookup creates the key as null on the first call, which the next line turns into an array.
  // Later calls append, unlike _set_job_details.
  Record& kept = (*rec)["changes"];
  if (!kept.is_array()) kept = Record::array();
  for (const auto& c : changes) kept.push_back(c);
}

std::size_t _active_jobs_count() {
  std::lock_guard lk(_active_jobs_lock);
  return _active_jobs.size() + _recording_jobs;
}

// Gives back a slot whose body never ran. Nothing is stored or added to the recent list, since
// there is no outcome to tell. The count and the running flag change under the same hold as the
// erase, so the monitor cannot show a job that is gone.
void _drop_unstarted_job(const std::string& job_id) {
  std::lock_guard lk(_active_jobs_lock);
  _active_jobs.erase(std::remove_if(_active_jobs.begin(), _active_jobs.end(),
                                    [&](const auto& e) { return e.first == job_id; }),
                     _active_jobs.end());
  std::lock_guard ts(_task_status_lock);
  task_status_locked()["active_jobs_count"] = _active_jobs.size();
  if (_active_jobs.empty()) task_status_locked()["running"] = false;
}

// Reduces the words a run may report to "ok", "error" or "cancelled"; an unknown word comes back
// trimmed and in lower case. An empty status falls back to the record's own, where "running"
// counts as finished. May throw when the error count is unreadable, which _release_job turns into
// "error".
std::string _normalize_job_status(const std::optional<std::string>& status, const Record& meta) {
  std::string st = status.value_or("");
  if (trim(st).empty()) {
    st = text_field(meta, "status");
    // A live record always says "running": a release without a status did not fail.
    if (trim(st).empty() || utf8_lower(trim(st)) == "running") st = "finished";
  }
  st = utf8_lower(trim(st));
  if (st == "cancelled" || st == "cancel" || st == "aborted") return "cancelled";
  if (st == "error" || st == "failed") return "error";
  // Comes after the cancel test and before the success words: "finished" with 2 errors is "error",
  // while "cancelled" with 2 errors stays "cancelled".
  if (to_int(field(meta, "errors"), 0) > 0) return "error";
  if (st == "ok" || st == "success" || st == "finished" || st == "done") return "ok";
  if (!st.empty()) return st;
  return "ok";
}

// The limit is read again here, so the text names the current setting, which may differ from the
// one that refused the start.
std::string _job_slots_full_message(const std::optional<std::string>& lang) {
  const std::string l = (lang && !lang->empty()) ? *lang : std::string(base::DEFAULT_LANGUAGE);
  return base::get_text(l, "Concurrent job limit reached ({limit}). Wait for a running job to finish.",
                        {{"limit", std::to_string(_max_concurrent_jobs())}});
}

// Ends a job in three steps: take its record out and settle it under the registry lock, store it
// with that lock free, then finish the monitor if no other job was left. An id that is not active
// gets no history row, so a second release of the same job records nothing.
void _release_job(const std::string& job_id, const std::string& status,
                  const std::optional<Record>& details) {
  // Read before the registry lock: the monitor's language lives under the innermost lock.
  const std::string stopped_outcome = "\u26D4\uFE0F " + _task_msg("Operation cancelled by user.");
  std::optional<Record> finished;
  std::string series_target;
  bool idle = false;
  {
    std::lock_guard lk(_active_jobs_lock);
    auto it = std::find_if(_active_jobs.begin(), _active_jobs.end(),
                           [&](const auto& e) { return e.first == job_id; });
    if (it != _active_jobs.end()) {
      Record rec = std::move(it->second);
      _active_jobs.erase(it);
      series_target = trim(text_field(rec, "log_series_target"));
      rec["id"] = job_id;
      rec["finished"] = _now();
      // No value keeps the details the run set earlier through _set_job_details; a value that is
      // no array empties them.
      if (details) rec["details"] = details->is_array() ? *details : Record::array();
      try {
        rec["status"] = _normalize_job_status(status, rec);
      } catch (const std::exception&) {
        rec["status"] = "error";  // an unreadable error count is no success
      }
      // Progress in integers: 29 of 100 is 29, 2 of 3 is 66.
      try {
        // Only a run that reported no progress of its own gets it from done and total. A total of
        // 0 skips the division, and an unreadable number leaves the record as it is.
        const long long total = to_int(field(rec, "total"), 0);
        const long long progress = to_int(field(rec, "progress"), 0);
        if (total != 0 && progress == 0) rec["progress"] = to_int(field(rec, "done"), 0) * 100 / total;
      } catch (const std::exception&) {
      }
      // A stopped job whose last line is still the stop request ends on the stop's outcome, its
      // bar where the run stopped.
      if (rec["status"] == "cancelled" && rec.contains("stop_request") &&
          text_field(rec, "message") == text_field(rec, "stop_request"))
        rec["message"] = stopped_outcome;
      // A run that never wrote a line of its own leaves none: the start line was the monitor's.
      if (text_field(rec, "message") == text_field(rec, "starting_line")) rec["message"] = "";
      // What the run was working on is no interrupted run's once its job is released.
      for (const char* k : {"stop_request", "ended", "ended_error", "starting_line", "work"}) rec.erase(k);
      // A successful run ends on a full bar: 2 of 3 done gave 66 above and becomes 100 here, while
      // a cancelled or failed run keeps its 66.
      if (rec["status"] == "ok") {
        long long p = 0;
        try {
          p = to_int(field(rec, "progress"), 0);
        } catch (const std::exception&) {
        }
        if (p < 100) rec["progress"] = 100;
      }
      // Repeats are merged before the cut, so they do not use up room. The cut keeps the tail:
      // with a cap of 200, a log of 250 lines starts from line index 50.
      const std::vector<std::string> log = _dedupe_consecutive_log(as_list(field(rec, "log")));
      Record cut = Record::array();
      const std::size_t from =
          log.size() > _OPERATION_JOBS_LOG_MAX ? log.size() - _OPERATION_JOBS_LOG_MAX : 0;
      for (std::size_t i = from; i < log.size(); ++i) cut.push_back(log[i]);
      rec["log"] = std::move(cut);
      finished = std::move(rec);
      // Raised under the same lock hold that erased the job, so _active_jobs_count never dips
      // between the two.
      ++_recording_jobs;
    }
    const std::size_t n = _active_jobs.size();
    idle = n == 0;
    {
      // This lock gets its own block and is released before _cancel_jobs_lock is taken below. Stop
      // requests and FinishingStep take the two the other way round, so holding both here could
      // deadlock.
      std::lock_guard ts(_task_status_lock);
      task_status_locked()["active_jobs_count"] = n;
      if (idle) {
        task_status_locked()["running"] = false;
        task_status_locked()["cancel_requested"] = false;
      }
    }
    std::lock_guard cl(_cancel_jobs_lock);
    _finishing_jobs.erase(job_id);
    if (idle)
      _cancel_requested_jobs.clear();
    else
      _cancel_requested_jobs.erase(job_id);
  }
  if (!finished) return;
  // Lowers the count when the function ends, by whatever path, hence after the row is stored and
  // the monitor finalized. It takes _active_jobs_lock itself, so it must not be destroyed while
  // that lock is held here.
  struct Recorded {
    ~Recorded() {
      std::lock_guard lk(_active_jobs_lock);
      --_recording_jobs;
    }
  } recorded;
  forget_heartbeat(job_id);

  try {
    Record& rec = *finished;
    std::shared_ptr<std::mutex> series;
    std::string series_id;
    std::unique_lock<std::mutex> series_guard;
    if (!series_target.empty()) {
      series_id = series_target;
      series = series_lock(series_target);
      series_guard = std::unique_lock(*series);
      // Read under the series lock, which stays held until the merged row is stored; otherwise two
      // releases could start from the same seed and the later write would lose the earlier one.
      std::optional<Record> prev = _load_log_series_seed(series_target);
      Record tick = rec;
      tick["kind"] = "plan-log";
      Record merged = _merge_log_series_archive(prev, tick);
      merged["id"] = series_target;
      const Record* pid = field(rec, "plan_id");
      merged["plan_id"] = pid ? *pid : Record();
      // rec refers to *finished, so from here on the row stored, listed and passed to the monitor
      // is the merged series under its own id. The job's separate row is then deleted, as its run
      // lives on in the series.
      rec = std::move(merged);
      _delete_operation_job(job_id);
    } else if (job_id.ends_with("-log-series") || text_field(rec, "kind") == "plan-log") {
      // Here the job is itself the series: its record is merged under its own id, and there is no
      // separate row to delete.
      series_id = job_id;
      series = series_lock(job_id);
      series_guard = std::unique_lock(*series);
      std::optional<Record> prev = _load_log_series_seed(job_id);
      Record merged = _merge_log_series_archive(prev, rec);
      merged["id"] = job_id;
      rec = std::move(merged);
    }
    // The stored row first: whoever sees the job finished finds its history row written.
    _persist_operation_job(rec, false);
    {
      std::lock_guard lk(_active_jobs_lock);
      _recent_jobs.insert(_recent_jobs.begin(), rec);
      const std::string sid = text_field(rec, "id");
      if (sid.ends_with("-log-series")) {
        // The search starts one past the row just inserted, so older copies of the series go and
        // the new one stays.
        _recent_jobs.erase(std::remove_if(_recent_jobs.begin() + 1, _recent_jobs.end(),
                                          [&](const Record& r) { return text_field(r, "id") == sid; }),
                           _recent_jobs.end());
      }
      if (_recent_jobs.size() > _RECENT_JOBS_MAX) _recent_jobs.resize(_RECENT_JOBS_MAX);
    }
    if (series) {
      // Unlocked before the entry is released: release_series_lock may destroy the mutex, and
      // destroying a locked one is undefined behaviour.
      series_guard.unlock();
      release_series_lock(series_id, series);
    }
  } catch (const std::exception& e) {
    spdlog::warn("_release_job persist: {}", e.what());
  }

  if (idle) {
    try {
      _finalize_idle_task_status(*finished);
    } catch (const std::exception& e) {
      spdlog::warn("_finalize_idle_task_status: {}", e.what());
    }
  }
}

namespace {
// Points to a string owned by whoever opened the JobThreadScope, so that string must outlive the
// scope. A thread the job starts begins with null and needs a scope of its own.
thread_local const std::string* t_job_id = nullptr;
}  // namespace

// Remembers the earlier pointer, so scopes can nest and the outer job's id returns when the inner
// one ends.
JobThreadScope::JobThreadScope(const std::string& job_id) : previous_(t_job_id) { t_job_id = &job_id; }
JobThreadScope::~JobThreadScope() { t_job_id = previous_; }
const std::string* _current_job_id() { return t_job_id; }

// Works once: the flag is set before anything else, so the destructor's call after an explicit
// release does nothing. Exceptions stop here because a destructor that let one out would end the
// process. The follow-up callback runs even if the release itself threw.
void JobSlot::release(std::string status) {
  if (released_) return;
  released_ = true;
  try {
    _release_job(id_, status, details_);
  } catch (...) {
  }
  try {
    if (after_release_) after_release_();
  } catch (...) {
  }
}

// A body that set no status, or threw before it did, ends as "error". In launch_claimed the slot
// is destroyed after the JobThreadScope, so _current_job_id() no longer names this job during the
// release.
JobSlot::~JobSlot() { release(status_.value_or("error")); }

std::vector<Record> _jobs_snapshot(const JobFilter& keep) {
  const double now = _now();
  std::vector<Record> out;
  // Without a filter the views are built under the lock, which saves copying every record first.
  if (!keep) {
    std::lock_guard lk(_active_jobs_lock);
    out.reserve(_active_jobs.size());
    for (const auto& [id, rec] : _active_jobs) out.push_back(_job_public_view(id, rec, now, false));
    return out;
  }
  // The filter runs outside the lock: it may be any caller's code.
  for (const auto& [id, rec] : active_copies())
    if (keep(id, rec)) out.push_back(_job_public_view(id, rec, now, false));
  return out;
}

std::vector<Record> _recent_jobs_snapshot(long long limit, const JobFilter& keep) {
  // A limit of 0 means the default of 20; a negative one is raised to 1 below, and a large one is
  // held to _RECENT_JOBS_MAX.
  const long long m = limit == 0 ? 20 : limit;
  const std::size_t n =
      static_cast<std::size_t>(std::max(1LL, std::min(m, static_cast<long long>(_RECENT_JOBS_MAX))));
  std::vector<Record> copy;
  {
    std::lock_guard lk(_active_jobs_lock);
    // With a filter the full list is copied, since it may reject some of the first n rows and
    // later ones must fill their places. Without one, the first n are enough: the newest come
    // first.
    copy.assign(_recent_jobs.begin(),
                _recent_jobs.begin() + (keep ? _recent_jobs.size() : std::min(n, _recent_jobs.size())));
  }
  std::vector<Record> out;
  out.reserve(std::min(n, copy.size()));
  for (const auto& rec : copy) {
    if (out.size() >= n) break;
    const std::string id = text_field(rec, "id");
    if (keep && !keep(id, rec)) continue;
    out.push_back(_job_public_view(id, rec, std::nullopt, true));
  }
  return out;
}

// Names the right a user needs to stop this job. The record's own right wins; otherwise a plan
// kind or an id beginning with "plan-" gives can_plans, and the rest can_backup_restore.
std::string _job_stop_right(const std::string& id, const Record& meta) {
  const std::string own = trim(text_field(meta, "right"));
  if (!own.empty()) return own;
  const std::string kind = utf8_lower(trim(text_field(meta, "kind")));
  if (kind == "plan" || kind == "plan-log" || kind == "plan_log" || id.starts_with("plan-")) return "can_plans";
  return "can_backup_restore";
}

std::optional<int> _job_server_id(const Record& meta) {
  const Record* v = field(meta, "server_id");
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int>();
}

// Collects the servers without repeats, the main one first: server_id 3 with server_ids [3, 5]
// gives [3, 5]. Values that are not whole numbers, such as the null of a job without a server, are
// skipped.
std::vector<int> _job_server_ids(const Record& meta) {
  std::vector<int> out;
  auto add = [&out](const Record& v) {
    if (!v.is_number_integer()) return;
    const int sid = v.get<int>();
    if (std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
  };
  if (const Record* v = field(meta, "server_id")) add(*v);
  if (const Record* list = field(meta, "server_ids"); list && list->is_array())
    for (const auto& v : *list) add(v);
  return out;
}

// A job whose user field names the session's user is visible whatever its servers. An empty or
// missing user never matches, so the decision then rests on the servers and database; a job
// without a database passes none.
bool _job_visible_to(const nlohmann::json& session, const Record& meta) {
  if (const Record* by = field(meta, "user");
      by && by->is_string() && !by->get_ref<const std::string&>().empty())
    if (auth::session_user(session) == by->get<std::string>()) return true;
  const Record* db = field(meta, "database");
  std::optional<std::string> database;
  if (db && db->is_string() && !db->get_ref<const std::string&>().empty()) database = db->get<std::string>();
  return auth::can_see_scope(session, _job_server_ids(meta), database);
}

std::size_t recovery_gate_waiters_for_tests() {
  std::lock_guard lk(g_gate_lock);
  return g_gate_waiters;
}

// Must be followed by open_job_recovery_gate: until then each _acquire_job waits out the full 30
// seconds.
void arm_job_recovery_gate() {
  std::lock_guard lk(g_gate_lock);
  g_gate_open = false;
}

namespace detail {
void open_job_recovery_gate() {
  {
    // The flag changes under the lock, so a waiter cannot check it, miss the notification and then
    // sleep on.
    std::lock_guard lk(g_gate_lock);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
}
void reset_registry_state_for_tests() {
  {
    std::lock_guard lk(_active_jobs_lock);
    _active_jobs.clear();
    _recent_jobs.clear();
  }
  {
    std::lock_guard lk(_cancel_jobs_lock);
    _cancel_requested_jobs.clear();
    _finishing_jobs.clear();
  }
  // A gate that one test left armed would hold up the next test's first job.
  open_job_recovery_gate();
  reset_task_status_for_tests();
}
}  // namespace detail

}  // namespace brenmoor::app::jobs
