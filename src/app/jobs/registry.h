#pragma once
// The operation job registry: job slots, live job records, the recent list, the durable history in
// `operation_jobs`, job views and the stop of jobs and their child processes.
//
// Job protocol of every long operation: it starts through `jobs::launch` (app/jobs/launcher.h),
// which takes the slot (refused: start nothing; answer 409 with `_job_slots_full_message`), runs
// the worker on an owned thread and releases the slot exactly once with the status the worker set
// on its JobSlot ("error" when it failed or raised, "cancelled" when stopped, else "ok"). The
// worker calls `_touch_job` / `_set_job_details` while it runs. A slot whose worker never runs goes
// back through `_drop_unstarted_job`. Child programs are registered with
// `_register_cancelable_proc` right after their start and unregistered on every path.
//
// Locks, outermost first: `_active_jobs_lock`, `_cancel_jobs_lock`, `_task_status_lock`. The
// persistence-time and child-process locks are leaves. No database access or child signal happens
// under any of them. None of these functions may be called while holding a registry lock.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/task_status.h"
#include "util/stopped.h"

namespace brenmoor::util {
class Subprocess;
}

namespace brenmoor::app::jobs {

inline constexpr std::size_t _RECENT_JOBS_MAX = 40;
inline constexpr std::size_t _OPERATION_JOBS_LOG_MAX = 200;
inline constexpr std::size_t _OPERATION_JOBS_KEEP = 500;
inline constexpr double _JOB_PERSIST_INTERVAL = 10.0;
inline constexpr std::size_t _LOG_SERIES_DETAILS_MAX = 400;
inline constexpr std::size_t _LOG_SERIES_LOG_MAX = 80;
inline constexpr std::size_t JOB_LOG_MAX = 80;        // lines kept in a live job record
inline constexpr std::size_t JOB_LOG_LINE_MAX = 240;  // characters of one live job log line
inline constexpr std::size_t JOB_ID_MAX = 96;         // characters of operation_jobs.id

//! The stop error of the job layer (a util::Stopped, so one catch sees every stage's stop); caught
//! at the operation's top.
class BackupCancelled : public util::Stopped {
 public:
  explicit BackupCancelled(const std::string& what = "cancelled") : util::Stopped(what) {}
};

// ---- slots and records ---------------------------------------------------------------------------

//! Optional fields of a new job record.
struct JobFields {
  std::string kind{};
  std::optional<long long> plan_id{};
  std::string phase{};
  long long done = 0;
  long long total = 0;
  long long ok = 0;
  long long errors = 0;
  std::string current_item{};
  long long item_progress = 0;
  std::optional<std::string> log_series_target{};
  //! Section right a stop of the job needs; empty: from `kind` (see _job_stop_right).
  std::string right{};
  //! The server the job acts on; a user outside its allow list neither sees nor stops the job.
  std::optional<int> server_id{};
  //! Further servers the job reads or writes (a migration's source, a plan's other servers).
  std::vector<int> other_server_ids{};
  //! The one database the job is about; empty for whole-server and multi-database runs.
  std::optional<std::string> database{};
  //! Who started it: that user always sees the job, whatever its scope names.
  std::optional<std::string> user{};
};

//! A job id that fits operation_jobs.id: prefix + name + suffix, with the name shortened and a
//! short hash of the whole added when the whole would exceed 96 characters.
std::string _job_id_for(std::string_view prefix, std::string_view name, std::string_view suffix);

//! The slot count: setting ("app", "job_concurrency") when all digits, at least 1; else 1.
//! Reads the settings store (cached); never call it under a registry lock.
int _max_concurrent_jobs();

//! Takes a slot. False when all slots are taken, a job of the same plan is active or `job_id` is
//! already active (two workers never share one record); then nothing changes. Waits (bounded) for
//! the start-up recovery of interrupted jobs first.
bool _acquire_job(const std::string& job_id, const std::string& label = "", const JobFields& fields = {});

//! Progress fields of `_touch_job`; each one left empty is not changed.
struct JobTouch {
  std::optional<std::string> message{};
  std::optional<double> progress{};  // stored as a whole number, not clamped
  std::optional<std::string> server_name{};
  std::optional<std::string> phase{};
  std::optional<double> done{};
  std::optional<double> total{};
  std::optional<double> ok{};
  std::optional<double> errors{};
  std::optional<std::string> current_item{};
  std::optional<double> item_progress{};  // clamped to 0..100
  std::optional<std::string> log_line{};  // cut to 240 characters; a repeat of the last line dropped
  //! The run said its last word (its outcome is `message`) and only records it now; with
  //! `ended_error` whether that outcome is a failure. A later line of the same run clears it.
  std::optional<bool> ended{};
  std::optional<bool> ended_error{};
};
//! Updates a registered job (nothing for an unknown id), then the throttled heartbeat.
void _touch_job(const std::string& job_id, const JobTouch& fields);
//! Replaces the job's detail list (an empty list changes nothing).
void _set_job_details(const std::string& job_id, const Record& details);
//! Adds what a run of the job changed in what its file asked for (entries {database, object,
//! line, text}) to the job's change record, kept whole with the job (no cap). Nothing for an unknown
//! id or an empty list.
void _add_job_changes(const std::string& job_id, const Record& changes);
//! Number of jobs holding a slot, and of those that ended but whose outcome is still being recorded.
std::size_t _active_jobs_count();
//! Whether job `job_id` holds a slot in this process now.
bool _job_running(const std::string& job_id);
//! Frees the slot of a job that never ran: no history, no idle transition.
void _drop_unstarted_job(const std::string& job_id);
//! Ends a job: archives, merges a LOG run into its plan series, persists, and puts the monitor at
//! rest when it was the last one. `status`: "ok"/"finished", "error", "cancelled" or another word.
void _release_job(const std::string& job_id, const std::string& status = "finished",
                  const std::optional<Record>& details = std::nullopt);
//! "cancelled" / "error" / "ok" / the word itself, from the release status and the record.
std::string _normalize_job_status(const std::optional<std::string>& status, const Record& meta);
//! The text of the refusal answer when every slot is taken.
std::string _job_slots_full_message(const std::optional<std::string>& lang = std::nullopt);

//! While alive, the monitor lines this thread writes (task_status_set) are also its job's own:
//! the job's record follows what its run last said, and knows when the run gave its outcome.
class JobThreadScope {
 public:
  explicit JobThreadScope(const std::string& job_id);
  JobThreadScope(const JobThreadScope&) = delete;
  JobThreadScope& operator=(const JobThreadScope&) = delete;
  ~JobThreadScope();

 private:
  const std::string* previous_;
};
//! The job whose thread this is, or null.
const std::string* _current_job_id();

// ---- what a run works on ---------------------------------------------------------------------------

//! One piece of a run's work while it is under way: the History line its own end would write, and
//! where it works. Kept in its job's record and row from its start to its end, so that the record
//! of a run a kill cut still says what it was working on, and its History line says so.
struct JobWork {
  std::string typ, db, file;          // its History line's type, database and file fields
  std::vector<long long> server_ids;  // its History line's servers
  std::string user{};                 // its History line's user; "": the job's
  std::string backup_file{};          // the backup file it reads or writes; "": none
  std::string server{};               // the name of the server it acts on
  std::string repository{};           // the name of the repository that holds the file; "": none
  std::optional<long long> repository_id{};
  std::string source_db{}, source_server{};  // what a restore or a copy reads; "": as db and server
};
//! The record of `work` (as stored with its job).
Record job_work_record(const JobWork& work);
//! The work of a record job_work_record made; nothing for anything else. Pure.
std::optional<JobWork> job_work_of(const Record& record);

//! Names `work` in the record of job `job_id` while it lives, the job's row written at once, so a
//! kill from then on finds it there; it leaves the record (the row written again) when this ends,
//! whichever way: by then the run's own end has said what became of it. An empty or unknown job id
//! names nothing. Never throws.
class JobWorkScope {
 public:
  JobWorkScope(const std::optional<std::string>& job_id, JobWork work);
  ~JobWorkScope();
  JobWorkScope(const JobWorkScope&) = delete;
  JobWorkScope& operator=(const JobWorkScope&) = delete;
  //! Changes the named work (a file named only once the run has built its name), the row written.
  void update(const std::function<void(JobWork&)>& change);
  //! The same for the innermost scope alive on this thread (a step deep inside the run that picks
  //! the file); nothing when there is none.
  static void update_current(const std::function<void(JobWork&)>& change);

 private:
  void write();
  std::string job_;
  long long id_ = 0;
  JobWork work_;
  JobWorkScope* outer_ = nullptr;
};
//! Tests: called each time a work is named (or changed) and its job's row written (null: none).
void _set_job_work_hook_for_tests(std::function<void(const std::string& job_id, const JobWork&)> hook);

//! RAII guard of the protocol: releases the job with "error" unless a status was set, so no path of
//! a worker (exceptions included) leaves the slot held or reports a failure as success.
class JobSlot {
 public:
  explicit JobSlot(std::string job_id) : id_(std::move(job_id)) {}
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot();
  const std::string& id() const { return id_; }
  void set_status(std::string status) { status_ = std::move(status); }
  void set_details(Record details) { details_ = std::move(details); }
  //! Runs `fn` right after the release (what must see the monitor at rest). Never throws out.
  void after_release(std::function<void()> fn) { after_release_ = std::move(fn); }
  //! Releases now with `status`, for work that goes on after its job ended; later calls and the
  //! destructor release nothing. Never throws.
  void release(std::string status);

 private:
  std::string id_;
  std::optional<std::string> status_;
  std::optional<Record> details_;
  std::function<void()> after_release_;
  bool released_ = false;
};

// ---- views and history rows ------------------------------------------------------------------------

//! The public view of one job (23 keys, `details` as the 24th with include_details). Pure.
Record _job_public_view(const std::string& jid, const Record& meta, std::optional<double> now = std::nullopt,
                        bool finished = false, bool include_details = false);
//! Which jobs a caller may see: called with the job id and its record, outside the registry locks.
using JobFilter = std::function<bool(const std::string& id, const Record& meta)>;
//! Views of every running job (that `keep` accepts, when given), in slot order.
std::vector<Record> _jobs_snapshot(const JobFilter& keep = {});
//! Views of the newest finished jobs (1..40, 20 when limit is 0), counted after `keep`.
std::vector<Record> _recent_jobs_snapshot(long long limit = 20, const JobFilter& keep = {});
//! The section right a stop of the job needs: its own `right`, else "can_plans" for plan runs and
//! "can_backup_restore" for everything else.
std::string _job_stop_right(const std::string& id, const Record& meta);
//! The server the job acts on, or nothing when it names none.
std::optional<int> _job_server_id(const Record& meta);
//! Every server the job names (its server first), without duplicates.
std::vector<int> _job_server_ids(const Record& meta);
//! May this session see the job's record, view, log and history row: every server it names is in
//! the allow lists, and so is its database; a job naming no server only for unrestricted sessions.
bool _job_visible_to(const nlohmann::json& session, const Record& meta);
//! A stored operation_jobs row (19 columns by name) as a job record.
Record _operation_job_row_to_meta(const Record& row);
//! The LOG-only test over `kind`, `id` and `details`.
bool _job_is_log_only_from_details(const Record& meta);
//! Folds consecutive LOG-only jobs of one plan into one card. Pure.
std::vector<Record> _collapse_operation_history(const std::vector<Record>& jobs);

//! "plan-<id>-log-series".
std::string _policy_log_series_job_id(long long plan_id);
//! The stored series record, or nothing.
std::optional<Record> _load_log_series_seed(const std::string& job_id);
//! One finished LOG tick merged into the series. Pure.
Record _merge_log_series_archive(const std::optional<Record>& prev, const Record& archived);

//! Detail entries of backup results (10 keys) and of test-restore results (5 keys). Pure.
Record _backup_results_to_job_details(const Record& backup_results);
Record _test_restore_results_to_job_details(const Record& test_results);

// ---- durable history -------------------------------------------------------------------------------

//! Upserts the record's operation_jobs row (a finished row is changed only by another final row);
//! a final write trims to the newest 500 finished rows. Never throws.
void _persist_operation_job(const Record& archived, bool running = false);
//! Heartbeat: a running snapshot at most every 10 s per job unless forced. Never throws.
void _maybe_persist_running_job(const std::string& job_id, bool force = false);
//! Finished rows, newest first; limit 1..300 (100 when 0); empty on failure.
std::vector<Record> _list_operation_jobs_from_db(long long limit = 100, long long offset = 0);
//! One row, running or finished; nothing when absent, empty id or failure.
std::optional<Record> _get_operation_job_from_db(const std::string& job_id);
//! The rows of several ids in one query, keyed by id; absent ids are missing. Empty on failure.
std::map<std::string, Record> _get_operation_jobs_from_db(const std::vector<std::string>& job_ids);
//! Deletes one row. Never throws.
void _delete_operation_job(const std::string& job_id);
//! Closes rows left running by an earlier process as error/interrupted; returns their number.
int _finalize_stale_running_operation_jobs();
//! Adds `line` to the message and log of the finished row `job_id` (what the start-up found became
//! of a killed run's database). Never throws.
void _add_to_finished_job(const std::string& job_id, const std::string& line);
//! The same, with the line's text key and values kept beside it, so every reader gets it in their
//! own language (see _job_view_in).
void _add_to_finished_job(const std::string& job_id, const std::string& line, const std::string& key,
                          const Record& values);
//! `view` (a _job_public_view) with what a restart said of its run (its "interrupted" and what
//! became of its databases) in `lang`, in its message and log. Pure apart from the translation table.
Record _job_view_in(Record view, const std::string& lang);
//! A job row the start-up recovery closed as interrupted: what its history line names.
struct InterruptedJob {
  std::string id, kind, label;
  std::string database{}, user{};
  std::optional<long long> server_id{};
  //! What its run was working on when it was cut (each its own History line).
  std::vector<JobWork> work{};
  //! Its run named its work: each piece that ended wrote its own line, so a job without work left
  //! gets none.
  bool worked = false;
};
//! The rows closed as interrupted since the last call (each handed out once).
std::vector<InterruptedJob> _take_interrupted_jobs();
//! Start-up recovery: closes interrupted rows, files their partial reports, reloads the recent list.
//! Opens the slot gate when done. Never throws.
void _hydrate_recent_jobs_from_db();
//! Called by start-up before anything can start a job: `_acquire_job` then waits for the recovery.
void arm_job_recovery_gate();

//! A partial test-restore report of an interrupted job, for the report service.
struct PartialTestRestoreReport {
  Record test_results;  // list of {db, target_db, file, status, detail, cleaned_up}
  std::string user = "system";
  bool send_email_report = false;
  double elapsed = 0.0;
  std::string lang;
  std::string plan_name;  // ends with " (interrupted)"
  long long plan_id = 0;
  bool send_gotify_report = false;
};
//! The report service files it (set by the reports subsystem; unset, interrupted jobs file none).
void set_test_restore_report_sink(std::function<void(const PartialTestRestoreReport&)> sink);
//! Files a partial report for a stale row (id, label, plan_id, details_json, started_at, ...).
//! Throws what a conversion or the report service throws.
void _emit_partial_test_restore_report_from_stale_job(const Record& row, double finished_at);

// ---- cancellation ----------------------------------------------------------------------------------

using ProcHandle = std::shared_ptr<util::Subprocess>;
void _register_cancelable_proc(const ProcHandle& proc,
                               const std::optional<std::string>& job_id = std::nullopt);
void _unregister_cancelable_proc(const ProcHandle& proc,
                                 const std::optional<std::string>& job_id = std::nullopt);
//! Terminates the registered children (of one job, or all), waits 0.4 s, kills the survivors.
void _kill_cancelable_procs(const std::optional<std::string>& job_id = std::nullopt);
//! Records a stop (all, or the named jobs; duplicates dropped) and ends their children with one
//! bounded wait. "All" means the jobs active at this moment: a job started later is not stopped
//! (only a cancel check without a job id still reads the global flag until the registry is idle).
//! Returns the targets that were inside a finishing step at that moment: their stop is recorded
//! but that step runs to its end.
std::vector<std::string> _request_job_cancel(const std::vector<std::string>& job_ids = {}, bool cancel_all = false);
//! The cancel check operations poll.
bool _backup_cancel_requested(const std::optional<std::string>& job_id = std::nullopt);
//! Raises BackupCancelled("cancelled") when a stop was asked for.
void _raise_if_backup_cancelled(const std::optional<std::string>& job_id = std::nullopt);
//! Enters a step that a stop must not split (a swap): false, changing nothing, when a stop of the
//! job (or of everything) was asked for first, so the stop wins; true otherwise, and until
//! FinishingStep ends a stop of the job is answered that the job is finishing.
class FinishingStep {
 public:
  explicit FinishingStep(const std::optional<std::string>& job_id);
  ~FinishingStep();
  FinishingStep(const FinishingStep&) = delete;
  FinishingStep& operator=(const FinishingStep&) = delete;
  bool entered() const { return entered_; }

 private:
  std::string id_;
  bool entered_ = false;
};
//! A cancel check bound to one job id.
std::function<bool()> cancel_check_for(const std::string& job_id);
//! The result record a stopped backup returns.
Record _cancelled_backup_result(const std::string& db, std::optional<long long> server_id = std::nullopt,
                                std::optional<long long> repository_id = std::nullopt);

// ---- test hooks ------------------------------------------------------------------------------------

//! Empties the registry, the recent list, the stop state, the heartbeat times, the child registry
//! and the monitor; opens the recovery gate.
void reset_registry_for_tests();
//! Replaces the slot-count setting read (nullptr restores the settings store).
void set_job_concurrency_source_for_tests(std::function<std::optional<std::string>()> source);
//! Number of `_acquire_job` calls waiting for the start-up recovery right now.
std::size_t recovery_gate_waiters_for_tests();
//! Called by the heartbeat between its snapshot and its write (nullptr removes it).
void set_heartbeat_hook_for_tests(std::function<void(const std::string& job_id)> hook);
//! Replaces the wall clock of the registry (nullptr restores it).
void set_registry_clock_for_tests(std::function<double()> clock);
//! Seconds since the epoch through the registry clock.
double _now();

}  // namespace brenmoor::app::jobs
