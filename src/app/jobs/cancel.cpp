// Stop requests, the cancel check and the registry of child processes a stop ends.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app/jobs/internal.h"
#include "app/jobs/registry.h"
#include "util/subprocess.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace {

constexpr auto kStopGrace = std::chrono::milliseconds(400);

std::mutex _cancelable_procs_lock;
std::set<ProcHandle> _cancelable_procs;  // by identity (the pointer)
std::map<std::string, std::set<ProcHandle>> _cancelable_procs_by_job;

std::string norm_id(const std::optional<std::string>& id) { return trim(id.value_or("")); }

// Terminate what still runs, one wait, then kill the survivors. Signals go to the child's whole
// process group through the subprocess layer (pidfd), so a reused pid is never hit.
void stop_processes(const std::vector<ProcHandle>& procs) {
  for (const auto& p : procs) {
    try {
      if (!p->has_exited()) p->request_terminate();
    } catch (const std::exception& e) {
      spdlog::debug("terminate dump proc: {}", e.what());
    }
  }
  std::this_thread::sleep_for(kStopGrace);
  for (const auto& p : procs) {
    try {
      if (!p->has_exited()) p->kill();
    } catch (const std::exception& e) {
      spdlog::debug("kill dump proc: {}", e.what());
    }
  }
}

std::vector<ProcHandle> procs_of(const std::vector<std::string>& ids, bool all) {
  std::vector<ProcHandle> out;
  std::lock_guard lk(_cancelable_procs_lock);
  if (all) {
    out.assign(_cancelable_procs.begin(), _cancelable_procs.end());
    return out;
  }
  std::set<ProcHandle> seen;
  for (const auto& id : ids) {
    auto it = _cancelable_procs_by_job.find(id);
    if (it == _cancelable_procs_by_job.end()) continue;
    for (const auto& p : it->second)
      if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

}  // namespace

namespace detail {
void reset_proc_registry_for_tests() {
  std::lock_guard lk(_cancelable_procs_lock);
  _cancelable_procs.clear();
  _cancelable_procs_by_job.clear();
}
}  // namespace detail

void _register_cancelable_proc(const ProcHandle& proc, const std::optional<std::string>& job_id) {
  if (!proc) return;
  const std::string id = norm_id(job_id);
  std::lock_guard lk(_cancelable_procs_lock);
  _cancelable_procs.insert(proc);
  if (!id.empty()) _cancelable_procs_by_job[id].insert(proc);
}

void _unregister_cancelable_proc(const ProcHandle& proc, const std::optional<std::string>& job_id) {
  if (!proc) return;
  const std::string id = norm_id(job_id);
  std::lock_guard lk(_cancelable_procs_lock);
  _cancelable_procs.erase(proc);
  auto it = id.empty() ? _cancelable_procs_by_job.end() : _cancelable_procs_by_job.find(id);
  if (it != _cancelable_procs_by_job.end()) {
    it->second.erase(proc);
    if (it->second.empty()) _cancelable_procs_by_job.erase(it);
  } else {
    // Emptied sets go too: the map holds the jobs that still have children.
    for (auto j = _cancelable_procs_by_job.begin(); j != _cancelable_procs_by_job.end();) {
      j->second.erase(proc);
      j = j->second.empty() ? _cancelable_procs_by_job.erase(j) : std::next(j);
    }
  }
}

void _kill_cancelable_procs(const std::optional<std::string>& job_id) {
  const std::string id = norm_id(job_id);
  stop_processes(procs_of({id}, id.empty()));
}

std::vector<std::string> _request_job_cancel(const std::vector<std::string>& job_ids, bool cancel_all) {
  std::vector<std::string> targets, finishing;
  const bool all = cancel_all || job_ids.empty();
  {
    // "All" is the set of jobs active now: each one is recorded by id, so a job started while
    // these wind down runs on.
    std::unique_lock active(_active_jobs_lock, std::defer_lock);
    if (all) active.lock();
    std::lock_guard lk(_cancel_jobs_lock);
    if (all) {
      {
        std::lock_guard ts(_task_status_lock);
        task_status_locked()["cancel_requested"] = true;
      }
      _cancel_requested_jobs.clear();
      for (const auto& [id, rec] : _active_jobs) {
        _cancel_requested_jobs.insert(id);
        if (_finishing_jobs.count(id)) finishing.push_back(id);
      }
    } else {
      for (const auto& raw : job_ids) {
        const std::string id = trim(raw);
        if (id.empty() || std::find(targets.begin(), targets.end(), id) != targets.end()) continue;
        _cancel_requested_jobs.insert(id);
        targets.push_back(id);
        if (_finishing_jobs.count(id)) finishing.push_back(id);
      }
    }
  }
  if (!all && targets.empty()) return finishing;
  // One stop sequence for every target together: the wait is bounded per request.
  stop_processes(procs_of(targets, all));
  return finishing;
}

FinishingStep::FinishingStep(const std::optional<std::string>& job_id) : id_(norm_id(job_id)) {
  // The same locks, in the same order, as a stop's recording: one of the two comes first.
  std::lock_guard lk(_cancel_jobs_lock);
  {
    std::lock_guard ts(_task_status_lock);
    if (truthy(field(task_status_locked(), "cancel_requested"))) return;
  }
  if (!id_.empty()) {
    if (_cancel_requested_jobs.count(id_)) return;
    _finishing_jobs.insert(id_);
  }
  entered_ = true;
}

FinishingStep::~FinishingStep() {
  if (!entered_ || id_.empty()) return;
  std::lock_guard lk(_cancel_jobs_lock);
  _finishing_jobs.erase(id_);
}

bool _backup_cancel_requested(const std::optional<std::string>& job_id) {
  const std::string id = norm_id(job_id);
  if (id.empty()) {
    // A check without a job id can only follow the global flag.
    std::lock_guard ts(_task_status_lock);
    return truthy(field(task_status_locked(), "cancel_requested"));
  }
  std::lock_guard lk(_cancel_jobs_lock);
  return _cancel_requested_jobs.count(id) > 0;
}

void _raise_if_backup_cancelled(const std::optional<std::string>& job_id) {
  if (_backup_cancel_requested(job_id)) throw BackupCancelled("cancelled");
}

std::function<bool()> cancel_check_for(const std::string& job_id) {
  return [job_id] { return _backup_cancel_requested(job_id); };
}

void reset_registry_for_tests() {
  reset_registry_state_for_tests();
  reset_persist_state_for_tests();
  reset_proc_registry_for_tests();
}

}  // namespace brenmoor::app::jobs
