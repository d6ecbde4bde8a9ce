#pragma once
// The one way a job starts: its slot is taken, its record registered, its body run on a thread the
// process's owner of background work holds, and the slot released with the body's status. Stop
// asks every job to end, ends their children and joins every thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs/registry.h"

namespace brenmoor::app::jobs {

//! How long a process stop waits for its jobs to end after it asked them to.
inline constexpr std::chrono::milliseconds STOP_JOIN_LIMIT{20000};

//! What a job is: its id, the label the monitor shows and the fields of its record.
struct JobSpec {
  std::string id{};
  std::string label{};
  JobFields fields{};
  //! The names from the request the job acts on (databases, files, targets). With the label and the
  //! fields' database and user, each must be UTF-8 without NUL, or the job never starts: its text
  //! reaches every monitor, history line and page that shows jobs.
  std::vector<std::string> names{};
  //! Runs on the caller's thread once the slot is held, before the body's thread starts (monitor
  //! lines and audit rows that belong to an accepted start). Must not throw.
  std::function<void()> on_accepted{};
};

//! How a start ended.
enum class Launch {
  started,     // the body runs; its slot is released when it returns
  slots_full,  // every slot taken (or the same job/plan is active): nothing changed
  not_started,  // no thread (or the process is stopping): the slot went back unused
  bad_name      // a name is no UTF-8 text (bad_job_name): nothing changed
};

//! The refusal text (in `lang`) of a spec whose label, database, user or names are no UTF-8 text
//! (or hold NUL), else nothing. launch() refuses such a spec before it takes a slot.
std::optional<std::string> bad_job_name(const JobSpec& spec, const std::string& lang);

//! Takes the slot of `spec`, then runs `body(slot)` on an owned thread. The slot is released once,
//! with the status the body set on it, "error" when it set none or raised. Never throws.
Launch launch(const JobSpec& spec, std::function<void(JobSlot&)> body);
//! Runs a job whose slot the caller already holds (a claim that had to be taken under its own
//! checks): as launch after the slot was taken. False: the slot went back unused.
bool launch_claimed(const std::string& job_id, std::function<void(JobSlot&)> body);
//! Runs slot-less background work (caches, alerts, sweeps) on the same owner. False once stopping
//! or without a thread; `fn` is then not run.
bool start_background(std::function<void()> fn);
//! True once stop_and_join_all began: background loops poll it between their steps.
bool stopping();
//! Process stop: refuses new jobs, asks every running job to stop, ends their children, then joins
//! every job and background thread that ends within `limit` (logged when one does not).
void stop_and_join_all(std::chrono::milliseconds limit = STOP_JOIN_LIMIT);
//! Lets jobs start again after stop_and_join_all (tests run several start-ups in one process).
void reopen_after_stop_for_tests();

}  // namespace brenmoor::app::jobs
