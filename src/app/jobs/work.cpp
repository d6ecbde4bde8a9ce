// What a run works on, named in its job's record (and row) while it is under way.
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "app/jobs/internal.h"
#include "app/jobs/registry.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace {

// Ids start at 1 because a zero id_ marks a scope that has nothing in any record.
std::atomic<long long> g_next_work{1};
// Head of this thread's chain of nested scopes, linked through outer_. Scopes must end in reverse
// order on the thread that made them, or the chain points at a dead scope.
thread_local JobWorkScope* t_innermost = nullptr;

std::mutex g_hook_lock;
std::function<void(const std::string&, const JobWork&)> g_hook;

std::string text_or_empty(const Record& r, std::string_view key) {
  const Record* v = field(r, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

//! Puts `work` (null: takes it away) under `id` in the record of `job`; whether the job is there.
bool place(const std::string& job, long long id, const Record* work) {
  // Held across the whole read and rewrite of the list, so two scopes of one job cannot lose each
  // other's entries.
  std::lock_guard lk(_active_jobs_lock);
  Record* rec = find_active_locked(job);
  if (!rec) return false;
  Record& list = (*rec)["work"];
  if (!list.is_array()) list = Record::array();
  Record kept = Record::array();
  // An entry being rewritten is dropped here and appended below, so it moves to the end: with ids
  // 1 and 2, updating 1 leaves 2, 1. A removal (null `work`) stops after the drop.
  for (auto& w : list)
    if (!(w.is_object() && w.value("work_id", 0LL) == id)) kept.push_back(std::move(w));
  if (work) {
    Record entry = *work;
    entry["work_id"] = id;
    kept.push_back(std::move(entry));
    (*rec)["worked"] = true;
  }
  list = std::move(kept);
  return true;
}

}  // namespace

Record job_work_record(const JobWork& w) {
  Record servers = Record::array();
  for (long long s : w.server_ids) servers.push_back(s);
  return Record{{"typ", w.typ},
                {"db", w.db},
                {"file", w.file},
                {"server_ids", servers},
                {"user", w.user},
                {"backup_file", w.backup_file},
                {"server", w.server},
                {"repository", w.repository},
                {"repository_id", w.repository_id ? Record(*w.repository_id) : Record()},
                {"source_db", w.source_db},
                {"source_server", w.source_server}};
}

std::optional<JobWork> job_work_of(const Record& r) {
  // Only a missing or empty typ rejects the record; other absent or mistyped fields are left
  // empty.
  if (!r.is_object() || text_or_empty(r, "typ").empty()) return std::nullopt;
  JobWork w;
  w.typ = text_or_empty(r, "typ");
  w.db = text_or_empty(r, "db");
  w.file = text_or_empty(r, "file");
  if (const Record* ids = field(r, "server_ids"); ids && ids->is_array())
    for (const auto& s : *ids)
      if (s.is_number_integer()) w.server_ids.push_back(s.get<long long>());
  w.user = text_or_empty(r, "user");
  w.backup_file = text_or_empty(r, "backup_file");
  w.server = text_or_empty(r, "server");
  w.repository = text_or_empty(r, "repository");
  if (const Record* id = field(r, "repository_id"); id && id->is_number_integer())
    w.repository_id = id->get<long long>();
  w.source_db = text_or_empty(r, "source_db");
  w.source_server = text_or_empty(r, "source_server");
  return w;
}

JobWorkScope::JobWorkScope(const std::optional<std::string>& job_id, JobWork work)
    : job_(trim(job_id.value_or(""))), work_(std::move(work)), outer_(t_innermost) {
  // Set even when there is no job, so that update_current inside a jobless scope does nothing
  // instead of changing the outer scope's work.
  t_innermost = this;
  if (job_.empty()) return;
  id_ = g_next_work++;
  write();
}

JobWorkScope::~JobWorkScope() {
  t_innermost = outer_;
  if (!id_) return;
  // An exception leaving a destructor would end the process, so it is logged instead.
  try {
    // Taken away only now: the run's own line (or its failure's) is written by this time.
    if (place(job_, id_, nullptr)) _maybe_persist_running_job(job_, true);
  } catch (const std::exception& e) {
    spdlog::warn("job {}: {}", job_, e.what());
  }
}

void JobWorkScope::update(const std::function<void(JobWork&)>& change) {
  if (!id_) return;
  change(work_);
  write();
}

void JobWorkScope::update_current(const std::function<void(JobWork&)>& change) {
  if (t_innermost) t_innermost->update(change);
}

void JobWorkScope::write() {
  try {
    const Record r = job_work_record(work_);
    if (!place(job_, id_, &r)) {
      // With the id cleared, later updates return before calling `change`, and the destructor only
      // restores the outer scope.
      id_ = 0;  // no such job: nothing is named
      return;
    }
    _maybe_persist_running_job(job_, true);
  } catch (const std::exception& e) {
    spdlog::warn("job {}: {}", job_, e.what());
  }
  std::function<void(const std::string&, const JobWork&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that replaces
    // itself does not deadlock on this non-recursive mutex.
    std::lock_guard lk(g_hook_lock);
    hook = g_hook;
  }
  if (hook) hook(job_, work_);
}

void _set_job_work_hook_for_tests(std::function<void(const std::string&, const JobWork&)> hook) {
  std::lock_guard lk(g_hook_lock);
  g_hook = std::move(hook);
}

}  // namespace brenmoor::app::jobs
