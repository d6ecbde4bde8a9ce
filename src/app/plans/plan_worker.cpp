// The plan worker: the frame of every run, the backup passes with their per-database step, and the
// test-restore mode (its results and notifications are in plan_results.cpp).
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/auth/audit.h"
#include "app/backup/backup_run.h"
#include "app/backup/roles.h"
#include "app/core/shared_state.h"
#include "app/dashboard/chart_cache.h"
#include "app/jobs/launcher.h"
#include "app/jobs/outcome.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/native/native_backup.h"
#include "app/plans/plan_copies.h"
#include "app/plans/plan_engine.h"
#include "app/plans/plan_worker_internal.h"
#include "app/plans/schedule/options.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/values.h"
#include "app/plans/slots.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/reporting/gotify.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/retention_metrics.h"
#include "app/restore/restore_support.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/engine_traits.h"
#include "metadata/metadata_db.h"
#include "metadata/parallel.h"
#include "metadata/servers.h"
#include "storage/repo_usage.h"
#include "util/redact.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using nlohmann::json;
using OptText = std::optional<std::string>;
using jobs::JobTouch;

// ---- hooks ----------------------------------------------------------------------------------------

namespace {

// Builds the default hooks, which call the real backup code. An absent server or repository id is
// passed as JSON null, not as 0. stage_probe is not set here, and probe() tests it before calling.
PlanEngineHooks default_hooks() {
  PlanEngineHooks h;
  h.backup = [](const std::string& db, const std::string& user, std::optional<long long> sid,
                std::optional<long long> rid, const std::function<void(int, const std::string&)>& progress,
                const std::string& job_id) {
    backup::BackupOptions o;
    o.server_id = sid ? json(*sid) : json(nullptr);
    o.repository_id = rid ? json(*rid) : json(nullptr);
    // The plan carries its own report flag, so a run over twenty databases must not send a mail
    // for each one here.
    o.send_email_report = false;
    o.batch_mode = true;
    o.progress_callback = progress;
    o.job_id = job_id;
    return backup::run_backup(db, user, o);
  };
  h.dump_roles =
      [](long long sid,
         std::optional<long long> rid) -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    auto r = backup::dump_roles(json(sid), rid ? json(*rid) : json(nullptr));
    // An empty optional means no dump was made, and role_dumps then moves on to the next server
    // without writing a log line.
    if (!r) return std::nullopt;
    return std::make_pair(r->path, r->warnings);
  };
  return h;
}

// Guards the hook set while hooks() copies it and while the test reset replaces it.
std::mutex g_hooks_lock;
// The set is created on first use and never deleted, so a worker thread still running while static
// objects are being destroyed can go on reading it.
PlanEngineHooks& hooks_storage() {
  static PlanEngineHooks* h = new PlanEngineHooks(default_hooks());
  return *h;
}

}  // namespace

// Returns a copy taken under the lock, so the caller keeps one consistent set even if the hooks
// are replaced afterwards.
PlanEngineHooks worker::hooks() {
  std::lock_guard g(g_hooks_lock);
  return hooks_storage();
}

void worker::probe(const PlanEngineHooks& h, std::string_view stage) {
  if (h.stage_probe) h.stage_probe(stage);
}

// Hands out the live set and not a copy: what is changed through this reference is what later
// hooks() calls return.
PlanEngineHooks& plan_engine_hooks() { return hooks_storage(); }
void reset_plan_engine_hooks_for_tests() {
  std::lock_guard g(g_hooks_lock);
  hooks_storage() = default_hooks();
}

// ---- the branches of other areas -------------------------------------------------------------------

PlanRecord run_native_mssql_backup(const std::string& db, const std::string& user, std::optional<long long> server_id,
                                   std::optional<long long> repository_id, const std::string& backup_type,
                                   bool encrypt, const std::function<void(int, const std::string&)>& progress,
                                   const std::string& job_id) {
  // The native path does not go through the hooks: backup_one_db calls this function directly, so
  // replacing h.backup affects logical backups only.
  native::NativeBackupRequest rq;
  // The request takes a plain number, so a pair without a server id is sent as server 0.
  rq.server_id = server_id.value_or(0);
  rq.repository_id = repository_id;
  rq.backup_type = backup_type;
  rq.encrypt = encrypt;
  rq.progress_callback = progress;
  rq.job_id = job_id;
  return native::run_native_mssql_backup(db, user, rq);
}

// ---- the worker ------------------------------------------------------------------------------------

namespace worker {

// ---- backup passes ---------------------------------------------------------------------------------

void Worker::backup_mode() {
  // The first repository receives the backups themselves and the others receive copies of the
  // finished file. With repositories 3, 5 and 7, primary_ is 3 and extras_ is {5, 7}. The first
  // entry may itself be empty, which leaves primary_ without an id.
  primary_ = c_.repositories_for_plan.empty() ? std::nullopt : c_.repositories_for_plan.front();
  if (c_.repositories_for_plan.size() > 1)
    extras_.assign(c_.repositories_for_plan.begin() + 1, c_.repositories_for_plan.end());
  // A plan without policy actions still needs one pass, so an empty action name stands for it.
  // Later code tests action.empty() to tell such a pass from a policy pass.
  std::vector<std::string> actions = c_.run_actions;
  if (actions.empty()) actions = {""};
  // One step is one database in one pass: 4 databases with the actions full and log make 8 steps.
  // The max with 1 matches the single unnamed pass of a plan without actions.
  total_ = static_cast<long long>(c_.db_pairs.size()) *
           static_cast<long long>(std::max<std::size_t>(c_.run_actions.size(), 1));

  using Group = std::pair<std::optional<long long>, std::vector<std::string>>;
  // Groups the databases by server in the order the servers first appear. The pairs (1,a), (2,b),
  // (1,c) become 1:{a,c} and 2:{b}. Databases of one server are then backed up one after another,
  // and only different servers run side by side.
  std::vector<Group> by_server;
  for (const auto& [sid, db] : c_.db_pairs) {
    auto it =
        std::find_if(by_server.begin(), by_server.end(), [&](const Group& g) { return g.first == sid; });
    if (it == by_server.end())
      by_server.push_back({sid, {db}});
    else
      it->second.push_back(db);
  }
  // Three servers with a limit of two jobs give two threads. The outer max keeps the number at 1
  // or more even when the limit or the number of groups is 0.
  const int parallel =
      std::max(std::min(static_cast<int>(by_server.size()), jobs::_max_concurrent_jobs()), 1);
  jobs::_touch_job(c_.job_id, JobTouch{.progress = 0,
                                       .phase = "backup",
                                       .done = 0,
                                       .total = static_cast<double>(total_),
                                       .ok = 0,
                                       .errors = 0});

  // Passes run strictly one after another, in the order of run_actions. With full before log, each
  // server has finished its full pass before any log backup starts.
  for (const auto& action : actions) {
    probe(h_, "pass");
    // backup_results_ collects the records of all passes, so this mark is where the current pass
    // begins when its successes are counted below.
    const std::size_t before = backup_results_.size();
    // Each server's finished records land in its own slot as they finish, so a group that fails
    // keeps what it already backed up.
    std::vector<std::vector<PlanRecord>> slots(by_server.size());
    // The error is caught inside the group's own work, so a server that fails does not stop the
    // other servers or the passes that follow. The vector of slots already has its final size, so
    // threads writing to different elements never move each other's data.
    auto work = [&](std::size_t i) {
      try {
        server_group(by_server[i].first, by_server[i].second, action, slots[i]);
      } catch (const std::exception& e) {
        spdlog::error("execute_plan_internal: grupa serwera {} przerwana: {}",
                      by_server[i].first ? std::to_string(*by_server[i].first) : std::string("-"), e.what());
      }
      return true;
    };
    if (parallel <= 1 || by_server.size() <= 1) {
      for (std::size_t i = 0; i < by_server.size(); ++i) work(i);
    } else {
      spdlog::info("Plan {}: równoległy backup z {} serwerów (workers={}, limit concurrency={}, action={})",
                   c_.plan_id, by_server.size(), parallel, jobs::_max_concurrent_jobs(),
                   action.empty() ? c_.native_backup_type : action);
      std::vector<std::size_t> idx(by_server.size());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      // The slots are read without a lock straight after this call, so it must not return before
      // the last group has ended.
      metadata::_map_in_threads(work, idx, parallel);
    }
    for (auto& s : slots)
      for (auto& r : s) backup_results_.push_back(std::move(r));

    // Only a named action of a policy plan has a state to stamp. Plain backups and plans without a
    // policy object go straight on to the next pass.
    if (!c_.is_policy_plan || action.empty() || !pol_state_.is_object()) continue;
    long long ok_this = 0;
    // Counts only the records this pass added. A single OK database is enough for the pass to
    // count as successful.
    for (std::size_t i = before; i < backup_results_.size(); ++i)
      if (status_of(backup_results_[i]) == "OK") ++ok_this;
    const auto now = schedule::system_now();  // last_run_at and last_ok_at of one pass agree
    if (action == "full") {
      if (ok_this <= 0)
        spdlog::warn("execute_plan_internal: policy {} FULL bez sukcesu — nie oznaczam actions_state.full",
                     c_.plan_id);
      // A failing FULL counts towards its back-off; a good one sets last_run_at and last_ok_at.
      pol_state_ = schedule::_touch_policy_action_state(pol_state_, action, std::nullopt, ok_this > 0, now);
      // Both state updates of a FULL use the same ok_this > 0 and the same moment. With 3
      // databases of which 1 is OK, the pass is recorded as good; with 0 OK, as failed.
      pol_state_ = schedule::_record_policy_full_outcome(pol_state_, ok_this > 0, now);
    } else {
      pol_state_ = schedule::_touch_policy_action_state(pol_state_, action, std::nullopt, true, now);
    }
    // Saved after each pass, not once at the end, so an error in a later pass does not lose the
    // stamps of the earlier ones.
    _save_plan_native_policy(std::to_string(c_.plan_id), pol_state_);
  }

  if (c_.include_roles_backup) role_dumps();

  // Measured after the role dumps, so their time is part of the run's duration.
  elapsed_ = round2(now_seconds() - start_time_);
  // The backups are complete by now, so trouble with refreshing caches is only logged. Without
  // this catch it would reach run() and turn a good run into a failed one.
  try {
    probe(h_, "refresh");
    storage::refresh_repo_usage_async();
    dashboard::update_charts_cache_async();
  } catch (const std::exception& e) {
    spdlog::warn("execute_plan_internal: odświeżenie cache po planie: {}", e.what());
  }
}

// Backs up one server's databases in order and appends each record to the group's own slot as soon
// as it exists. It may run on several threads at once, so the shared counters in done_ are touched
// only under results_lock_.
void Worker::server_group(std::optional<long long> sid, const std::vector<std::string>& dbs,
                          const std::string& action, std::vector<PlanRecord>& slot) {
  probe(h_, "server_group");
  for (const auto& db : dbs) {
    // Databases not yet started when a stop is requested get no record at all. One that is already
    // running is left to finish or to notice the stop itself.
    if (cancelled()) break;
    PlanRecord r = backup_one_db(sid, db, action);
    const std::string st = status_of(r);
    // Taken only after backup_one_db has returned, because that method takes the same lock itself.
    std::lock_guard g(results_lock_);
    slot.push_back(r);
    // SKIPPED counts neither as ok nor as an error, so ok plus errors may stay below done. With 5
    // steps done, of which 3 are OK and 1 is skipped, the job shows 3 ok and 1 error.
    if (st == "OK")
      ++done_.ok;
    else if (st != "SKIPPED")
      ++done_.errors;
    jobs::_touch_job(c_.job_id, JobTouch{.progress = static_cast<double>(percent_of(done_.n, total_, 100)),
                                         .done = static_cast<double>(done_.n),
                                         .total = static_cast<double>(total_),
                                         .ok = static_cast<double>(done_.ok),
                                         .errors = static_cast<double>(done_.errors),
                                         .current_item = db});
  }
}

// Runs one step: announces it, makes the backup, copies the file to the further repositories and
// counts the step as done. A std::exception from the guarded section becomes an ERROR or SKIPPED
// record, so one bad database does not end its server's group.
PlanRecord Worker::backup_one_db(std::optional<long long> sid, const std::string& db,
                                 const std::string& action) {
  // 1. A stop already asked for: the cancelled record, nothing counted.
  if (cancelled()) return stub(db, sid, "ERROR", "CANCELLED");

  // 2. Labels.
  OptText server_label =
      sid ? metadata::get_server_name(std::to_string(*sid)) : OptText(tmsg("Default server"));
  // The action of the pass wins over the plan's stored type, and full is the last resort. A stored
  // type of "policy" names a way of planning and not a kind of backup, so without an action it
  // also becomes full.
  std::string btype =
      norm(!action.empty() ? action : (!c_.native_backup_type.empty() ? c_.native_backup_type : "full"));
  if (btype == "policy") btype = "full";
  // Native backup needs both the engine mode and the plan mode to match. Empty settings read as
  // logical and backup, so an incomplete plan takes the logical path.
  const bool use_native =
      norm(c_.backup_engine_mode.empty() ? "logical" : c_.backup_engine_mode) == "mssql_native" &&
      norm(c_.plan_mode.empty() ? "backup" : c_.plan_mode) == "backup";

  // Stays null until a backup returns a usable record. The end of the guarded section turns a
  // value that is still null into an ERROR record.
  PlanRecord info;
  // 3-11. The guarded section; the finish (12) follows on every path.
  try {
    {
      // The lock covers only the announcement. Holding it during the backup would make parallel
      // server groups wait for each other.
      std::lock_guard g(results_lock_);
      // The number shown is the count of finished steps plus one, not a position in the list. Two
      // servers working side by side can therefore announce the same number.
      const long long idx_now = done_.n + 1;
      // In a policy pass the label names the action, for example "sales [DIFF]", because the same
      // database comes up again in other passes.
      const std::string db_label = action.empty() ? db : db + " [" + util::upper_ascii(btype) + "]";
      const std::string msg =
          "🔄 " + tmsg("Plan {plan_name}: backup {idx}/{total} – {db}", {{"plan_name", c_.plan_name},
                                                                        {"idx", std::to_string(idx_now)},
                                                                        {"total", std::to_string(total_)},
                                                                        {"db", db_label}});
      jobs::task_status_set({{"message", msg}, {"server_name", server_label.value_or("")}});
      JobTouch t{.message = msg,
                 .progress = static_cast<double>(percent_of(done_.n, total_, 0)),
                 .phase = "backup",
                 .done = static_cast<double>(done_.n),
                 .total = static_cast<double>(total_),
                 .ok = static_cast<double>(done_.ok),
                 .errors = static_cast<double>(done_.errors),
                 .current_item = db_label,
                 .log_line = msg};
      if (server_label) t.server_name = *server_label;
      jobs::_touch_job(c_.job_id, t);
    }

    // The backup's own percentage as the percentage of the whole run (never 100 while it runs).
    auto progress = [this, db, server_label](int pct, const std::string& message) {
      const int item = std::max(0, std::min(100, pct));
      Counter snap;
      {
        std::lock_guard g(results_lock_);
        snap = done_;
      }
      const int overall =
          total_ == 0 ? item
                      : static_cast<int>((static_cast<double>(snap.n) + item / 100.0) / total_ * 100.0);
      // An update without text keeps the message the monitor already shows instead of blanking it.
      std::string m = message.empty() ? monitor_message() : message;
      JobTouch t{.message = m,
                 .progress = static_cast<double>(std::min(99, std::max(0, overall))),
                 .phase = "backup",
                 .done = static_cast<double>(snap.n),
                 .total = static_cast<double>(total_),
                 .ok = static_cast<double>(snap.ok),
                 .errors = static_cast<double>(snap.errors),
                 .current_item = db,
                 .item_progress = static_cast<double>(item)};
      if (server_label) t.server_name = *server_label;
      jobs::_touch_job(c_.job_id, t);
    };

    std::optional<PlanRecord> got;
    if (use_native)
      got =
          run_native_mssql_backup(db, c_.user, sid, primary_, btype, c_.native_encrypt, progress, c_.job_id);
    else
      got = h_.backup(db, c_.user, sid, primary_, progress, c_.job_id);
    // An empty or non-object answer counts as no result, so info stays null and the step ends as
    // an error.
    if (got && got->is_object() && !got->empty()) {
      info = *got;
      // Marks which pass the record belongs to, so the full and the log record of one database can
      // be told apart.
      if (!action.empty()) info["native_type"] = btype;
    }

    // A dash stands for "no file", and the copy step below relies on that.
    const std::string file = info.is_object() && info.contains("file") && info["file"].is_string()
                                 ? info["file"].get<std::string>()
                                 : std::string("-");
    // Only a successful backup with a real file is copied further. The copying happens before the
    // step is counted, so done does not rise until the copies have been tried too.
    if (!info.is_null() && !extras_.empty() && status_of(info) == "OK" && file != "-") {
      PlanCopyRequest rq;
      rq.db = db;
      rq.file = file;
      rq.server_id = sid;
      rq.native = use_native;
      if (info.contains("path") && info["path"].is_string()) rq.stored_path = info["path"].get<std::string>();
      rq.primary = primary_;
      rq.extras = extras_;
      rq.on_copy = [this, db](const std::string& repo) {
        std::lock_guard g(results_lock_);
        jobs::task_status_set(
            {{"message", "📋 " + tmsg("Plan {plan_name}: copying {db} → {repo}",
                                     {{"plan_name", c_.plan_name}, {"db", db}, {"repo", repo}})}});
      };
      std::vector<std::string> copied;
      // The list is captured by reference, so this callback must not be used after this block has
      // ended.
      rq.on_copied = [&copied](const std::string& repo) { copied.push_back(repo); };
      const auto warnings = copy_to_further_repositories(rq);
      if (!copied.empty()) info["copies"] = copied;
      // A failed copy does not change the record's status: the backup in the primary repository
      // still counts as OK. The warnings travel with the record and are also written to the task
      // log and the job.
      if (!warnings.empty()) {
        info["copy_warnings"] = warnings;
        for (const auto& w : warnings) {
          jobs::_append_task_log("⚠️ " + db + ": " + w);
          jobs::_touch_job(c_.job_id, JobTouch{.log_line = "⚠️ " + db + ": " + w});
        }
      }
    }
    if (info.is_null()) info = stub(db, sid, "ERROR", "ERROR");
  } catch (const std::exception& e) {
    const std::string err = e.what();
    // A diff or log backup without an earlier FULL is skipped, not failed. The case is recognised
    // by the text of the exception, so that wording must stay in step with the native backup code.
    // The same text during a full pass is still an error.
    if (err.find("No native FULL") != std::string::npos && (btype == "diff" || btype == "log")) {
      spdlog::info("execute_plan_internal: soft-skip {} for {}/{} — {}", btype,
                   sid ? std::to_string(*sid) : "None", db, cut(err, 160));
      info = stub(db, sid, "SKIPPED", cut(err, 200));
      info["native_type"] = btype;
    } else {
      spdlog::error("execute_plan_internal: błąd backupu {} na serwerze {}: {}", db,
                    sid ? std::to_string(*sid) : "None", err);
      info = stub(db, sid, "ERROR", "ERROR: " + err);
      if (!action.empty()) info["native_type"] = btype;
    }
  }

  // 12. Finish: the step counts as done.
  {
    // Reached after success, skip and error alike, so done_.n rises once for each step that was
    // started. The ok and errors sent here do not include this record yet; server_group adds it
    // and updates the job again.
    std::lock_guard g(results_lock_);
    ++done_.n;
    const int p = percent_of(done_.n, total_, 100);
    jobs::task_status_set({{"progress", p}});
    jobs::_touch_job(c_.job_id, JobTouch{.progress = static_cast<double>(p),
                                         .done = static_cast<double>(done_.n),
                                         .total = static_cast<double>(total_),
                                         .ok = static_cast<double>(done_.ok),
                                         .errors = static_cast<double>(done_.errors)});
  }
  return info;
}

// Dumps the roles once per server, however many of its databases are in the plan, and only into
// the primary repository. Pairs without a server id are left out.
void Worker::role_dumps() {
  std::set<long long> unique;
  for (const auto& pr : c_.db_pairs)
    if (pr.first) unique.insert(*pr.first);
  for (long long rsid : unique) {
    try {
      probe(h_, "roles");
      const auto creds = metadata::get_server_credentials(std::to_string(rsid));
      // Without stored credentials the engine is whatever normalize_engine_name gives for a
      // missing name.
      const std::string engine = creds ? creds->engine : base::normalize_engine_name(std::nullopt);
      // The engine's traits decide, not a comparison of names: a server whose roles cannot be
      // dumped is noted in the log and passed over.
      if (!db_engines::engine_traits(engine).roles_with_server) {
        jobs::_append_task_log(tmsg(
            "Roles backup skipped for non-PostgreSQL server: {server}",
            {{"server", metadata::get_server_name(std::to_string(rsid)).value_or(std::to_string(rsid))}}));
        continue;
      }
      const auto info = h_.dump_roles(rsid, primary_);
      if (!info || info->first.empty()) continue;
      // The log shows the bare file name, not the directory it lies in.
      jobs::_append_task_log(tmsg("Roles backup created: {path}",
                                  {{"path", std::filesystem::path(info->first).filename().string()}}));
      // At most five warnings per server are written, so a server with many role problems does not
      // flood the task log.
      for (std::size_t i = 0; i < info->second.size() && i < 5; ++i)
        jobs::_append_task_log(tmsg("Roles backup warning: {details}", {{"details", info->second[i]}}));
    } catch (const std::exception& e) {
      spdlog::warn("execute_plan_internal: roles backup error for server {}: {}", rsid, e.what());
      // Caught per server, so the remaining servers still get their dumps and the run's result is
      // unchanged.
      jobs::_append_task_log(tmsg("Roles backup failed: {details}", {{"details", cut(e.what(), 180)}}));
    }
  }
}

// ---- test-restore mode -----------------------------------------------------------------------------

void Worker::test_restore_mode() {
  // Test restores run one after another on this thread, so the counters here are plain locals and
  // need no lock.
  probe(h_, "test_restore");
  const std::string lang = monitor_lang();
  PlanRecord results = PlanRecord::array();
  const long long total = static_cast<long long>(c_.db_pairs.size());
  jobs::_touch_job(
      c_.job_id,
      JobTouch{.progress = 0, .phase = "test_restore", .done = 0, .total = static_cast<double>(total)});
  jobs::_maybe_persist_running_job(c_.job_id, true);
  const bool native =
      norm(c_.backup_engine_mode.empty() ? "logical" : c_.backup_engine_mode) == "mssql_native";

  for (long long idx = 0; idx < total; ++idx) {
    const auto& [sid, db] = c_.db_pairs[static_cast<std::size_t>(idx)];
    const std::string target_db = db + c_.test_db_suffix;
    // A stop does not leave the loop: each remaining database gets an ERROR record marked
    // CANCELLED, so the results still hold one entry per database. These entries skip the history
    // line and the job update further down.
    if (cancelled()) {
      results.push_back({{"db", db},
                         {"target_db", target_db},
                         {"file", "-"},
                         {"status", "ERROR"},
                         {"detail", "CANCELLED"}});
      continue;
    }
    // The repositories take turns by position. With repositories 3 and 5, the first database is
    // tested from 3, the second from 5 and the third from 3 again, so one run covers several
    // repositories without testing each database in each of them.
    const auto repo =
        c_.repositories_for_plan.empty()
            ? std::optional<long long>()
            : c_.repositories_for_plan[static_cast<std::size_t>(idx) % c_.repositories_for_plan.size()];
    // The job's record says which database this test restores, from where, until its line is
    // written (the file once the test has picked it).
    jobs::JobWork named{.typ = "TestRestore", .db = db, .file = "-", .server_ids = {}};
    if (sid) named.server_ids.push_back(*sid);
    named.user = c_.user;
    named.server = sid ? metadata::get_server_name(std::to_string(*sid)).value_or(std::to_string(*sid))
                       : tmsg("Default server");
    named.repository =
        restore::repository_shown_name(repo ? std::optional(std::to_string(*repo)) : std::nullopt);
    named.repository_id = repo;
    const jobs::JobWorkScope named_work(c_.job_id, std::move(named));
    const std::string msg =
        "🔄 " + tmsg("Plan {plan_name}: test restore {idx}/{total} – {db}", {{"plan_name", c_.plan_name},
                                                                            {"idx", std::to_string(idx + 1)},
                                                                            {"total", std::to_string(total)},
                                                                            {"db", db}});
    // The share finished before this test starts: the second of four databases (idx 1) starts at
    // 25.
    const int p0 = total > 0 ? static_cast<int>(static_cast<double>(idx) / total * 100) : 0;
    jobs::task_status_set({{"message", msg}, {"progress", p0}});
    jobs::_touch_job(c_.job_id, JobTouch{.message = msg,
                                         .progress = static_cast<double>(p0),
                                         .phase = "test_restore",
                                         .done = static_cast<double>(idx),
                                         .total = static_cast<double>(total),
                                         .current_item = db,
                                         .item_progress = 0,
                                         .log_line = msg});
    std::string selection = "latest";
    OptText point;
    // The stored selection and point apply only to plans whose schedule type is manual. A plan
    // with a schedule tests the latest backup even when a user starts it by hand, since the
    // schedule type is checked here and not the user.
    if (c_.schedule_type == "manual") {
      selection = c_.test_backup_selection.empty() ? "latest" : c_.test_backup_selection;
      point = c_.test_backup_point;
    }
    // The test server for the source server's engine, else the plan's single test server.
    std::optional<long long> target;
    const auto engine = sid ? _server_engine_type(*sid) : std::optional<std::string>();
    // Keys are engine names in lower case. The "__default__" entry is filled from the plan's
    // single test server only when the stored map gave no usable entry.
    if (!c_.test_target_servers_map.empty()) {
      if (engine && c_.test_target_servers_map.count(*engine))
        target = c_.test_target_servers_map.at(*engine);
      else if (c_.test_target_servers_map.count("__default__"))
        target = c_.test_target_servers_map.at("__default__");
    }
    PlanRecord rec;
    // Without a test server nothing is restored, but the ERROR record follows the same path as a
    // real result, so it appears in the history, the job details and the counts.
    if (!target || *target == 0) {
      rec = {{"db", db},
             {"target_db", target_db},
             {"file", "-"},
             {"status", "ERROR"},
             {"detail", base::get_text(lang, "Missing test target server for engine: {engine}",
                                       {{"engine", engine ? util::upper_ascii(*engine) : std::string("?")}})}};
    } else {
      auto progress = [this, idx, total, db](double pct, const std::string& message) {
        // The percentage may be NaN or infinite, and converting such a value to int is undefined,
        // so it is read as 0. A finite value is then kept between 0 and 100.
        const int item = std::max(0, std::min(100, std::isfinite(pct) ? static_cast<int>(pct) : 0));
        // With idx 1, a total of 4 and the item at 50, this gives (1 + 0.5) / 4, shown as 37.
        const int overall = total != 0 ? static_cast<int>((idx + item / 100.0) / total * 100) : item;
        const std::string m = message.empty() ? monitor_message() : message;
        JobTouch t{.message = m,
                   .progress = static_cast<double>(std::min(99, std::max(0, overall))),
                   .phase = "test_restore",
                   .done = static_cast<double>(idx),
                   .total = static_cast<double>(total),
                   .current_item = db,
                   .item_progress = static_cast<double>(item)};
        // Load lines still update the message but are not added to the job's log.
        if (!message.empty() && !restore::is_load_line(message)) t.log_line = cut(message, 240);
        jobs::_touch_job(c_.job_id, t);
      };
      const std::string job = c_.job_id;
      rec = _run_test_restore_single(
          db, sid, repo, *target, c_.test_db_suffix, c_.test_cleanup, selection, point, progress,
          [job] { return jobs::_backup_cancel_requested(job); }, native);
    }
    results.push_back(rec);
    // Changes are recorded whenever the record carries them, even if the test failed. The history
    // line below speaks of changes only for an OK test with a non-empty list.
    if (rec.contains("changes"))
      reporting::record_run_changes(c_.job_id, c_.user, "test_restore", rec.value("target_db", ""), rec["changes"]);
    // A test that restored with changes says so in History, pointing to the plan's job.
    const bool changed = rec.value("status", "") == "OK" && rec.contains("changes") && !rec["changes"].empty();
    reporting::log_test_restore_history(sid, db, rec.value("file", "-"),
                                        changed ? std::string(reporting::HISTORY_WITH_CHANGES) : rec.value("status", "ERROR"),
                                        c_.user,
                                        rec.contains("size_bytes") && rec["size_bytes"].is_number_integer()
                                            ? std::optional<long long>(rec["size_bytes"].get<long long>())
                                            : std::nullopt,
                                        changed ? c_.job_id : std::string());
    // Counted afresh from all the records, so ok plus errors always equals the number of tests
    // finished so far.
    long long ok = 0;
    for (const auto& r : results) ok += status_of(r) == "OK";
    // Written after each test, so the job already shows the finished databases if a later one
    // breaks the run.
    jobs::_set_job_details(c_.job_id, jobs::_test_restore_results_to_job_details(results));
    jobs::_touch_job(c_.job_id, JobTouch{.progress = static_cast<double>(percent_of(idx + 1, total, 0)),
                                         .done = static_cast<double>(idx + 1),
                                         .total = static_cast<double>(total),
                                         .ok = static_cast<double>(ok),
                                         .errors = static_cast<double>(results.size() - ok),
                                         .item_progress = status_of(rec) == "OK" ? 100.0 : 0.0});
    jobs::_maybe_persist_running_job(c_.job_id, true);
    if (status_of(rec) == "OK")
      spdlog::info("{}", base::get_text(lang, "Test restore of {db} to {target_db}: OK",
                                        {{"db", db}, {"target_db", rec.value("target_db", "")}}));
    else
      spdlog::warn("{}", base::get_text(lang, "Test restore of {db} to {target_db}: FAILED – {detail}",
                                        {{"db", db},
                                         {"target_db", rec.value("target_db", "")},
                                         {"detail", rec.value("detail", "")}}));
  }

  const double elapsed = round2(now_seconds() - start_time_);
  long long success = 0;
  for (const auto& r : results) success += status_of(r) == "OK";
  const long long errors = static_cast<long long>(results.size()) - success;
  // An interval plan is recognised by its type or by a schedule text that reads as an interval.
  // Such plans may run often, so their reports and Gotify messages go out only when something
  // failed.
  const bool is_interval =
      c_.schedule_type == "interval" || schedule::_parse_interval_minutes(c_.schedule_cron).has_value();
  const bool notify_email = c_.send_email_report && (!is_interval || errors > 0);
  const bool notify_gotify = c_.send_gotify_report && (!is_interval || errors > 0);
  // Set once more after the loop, because records of cancelled tests are added without passing the
  // update inside it.
  jobs::_set_job_details(c_.job_id, jobs::_test_restore_results_to_job_details(results));
  if (!is_interval || errors > 0) {
    // A report that cannot be made is logged only; the tests keep their result and the messages
    // below still go out.
    try {
      reporting::TestRestoreReport r;
      r.test_results = results;
      r.user = c_.user;
      r.send_email_report = notify_email;
      r.elapsed = elapsed;
      r.lang = reporting::_get_report_language();
      r.plan_name = c_.plan_name;
      r.plan_id = c_.plan_id;
      r.server_id = c_.server_id ? json(*c_.server_id) : json(nullptr);
      r.repository_id = c_.repository_id ? json(*c_.repository_id) : json(nullptr);
      reporting::_finalize_test_restore_report(r);
    } catch (const std::exception& e) {
      spdlog::error("Błąd generowania raportu weryfikacji planu {}: {}", c_.plan_name, e.what());
    }
  }
  if (!results.empty() && notify_gotify) {
    const std::string text = base::get_text(
        monitor_lang(),
        "Test restore plan '{name}' completed. Verified: {total}, OK: {success}, errors: {errors}.",
        {{"name", c_.plan_name},
         {"total", std::to_string(results.size())},
         {"success", std::to_string(success)},
         {"errors", std::to_string(errors)}});
    if (errors > 0)
      reporting::send_gotify_notification("Brenmoor – Test Restore ERROR", text, 8);
    else
      reporting::send_gotify_notification("Brenmoor – Test Restore", text);
  }
  // The webhook alert does not depend on the plan's e-mail and Gotify flags or on its schedule:
  // one failed test is enough.
  if (errors > 0) {
    std::vector<PlanRecord> items;
    for (const auto& r : results)
      if (status_of(r) != "OK") items.push_back(r.value("db", ""));
    reporting::send_webhook_alert(
        "high", "Test restore plan '" + c_.plan_name + "' errors=" + std::to_string(errors), items);
  }
  // Tests that restored with changes: the alert and the last word say so, as every record does.
  std::vector<PlanRecord> changed;
  std::size_t change_count = 0;
  for (const auto& r : results)
    if (status_of(r) == "OK" && r.contains("changes") && r["changes"].is_array() && !r["changes"].empty()) {
      changed.push_back(r.value("db", ""));
      change_count += r["changes"].size();
    }
  // Sent only when no test failed, so one run raises either the alert about errors or this one,
  // not both.
  if (errors == 0 && !changed.empty())
    reporting::send_webhook_alert(
        "medium",
        base::get_text(reporting::_get_report_language(), "Test restore plan '{name}' finished {status} ({n})",
                       {{"name", c_.plan_name},
                        {"status", reporting::status_word("with_changes", reporting::_get_report_language())},
                        {"n", std::to_string(changed.size())}}),
        changed);
  const bool plan_error = errors > 0;
  std::string done_msg =
      plan_error ? "⚠️ " + tmsg("Test restore plan {plan_name} finished (OK: {ok}, errors: {errors})",
                                {{"plan_name", c_.plan_name},
                                 {"ok", std::to_string(success)},
                                 {"errors", std::to_string(errors)}})
                 : "✅ " + tmsg("Test restore plan {plan_name} finished (OK: {ok})",
                               {{"plan_name", c_.plan_name}, {"ok", std::to_string(success)}});
  if (!plan_error) done_msg = reporting::with_changes_said(done_msg, change_count);
  // These fields outlive the method: end_of_run releases the job slot with the status and puts the
  // counts into the audit row.
  finish_status_ = plan_error ? "error" : "ok";
  ok_count_ = success;
  error_count_ = errors;
  change_count_ = change_count;
  jobs::_touch_job(c_.job_id, JobTouch{.message = done_msg,
                                       .progress = 100,
                                       .phase = "done",
                                       .done = static_cast<double>(results.size()),
                                       .total = static_cast<double>(total),
                                       .ok = static_cast<double>(success),
                                       .errors = static_cast<double>(errors),
                                       .current_item = "",
                                       .log_line = done_msg});
  jobs::task_status_set(
      {{"running", false}, {"message", done_msg}, {"error", plan_error}, {"progress", 100}});
}

// ---- frame -----------------------------------------------------------------------------------------

void Worker::failure(const std::string& error) {
  // Set first, so the run still ends as an error if one of the steps below throws.
  finish_status_ = "error";
  spdlog::error("execute_plan_internal: błąd wykonania planu {}: {}", c_.plan_id, error);
  jobs::task_status_set(
      {{"error", true}, {"message", "❌ " + tmsg("Plan {plan_name} failed: {details}", {{"plan_name", c_.plan_name}, {"details", error}})}});
  jobs::_touch_job(c_.job_id,
                   JobTouch{.message = cut(error, 200), .phase = "error", .log_line = cut(error, 200)});
  // The databases that finished before the failure stay visible in the job.
  if (!backup_results_.empty())
    jobs::_set_job_details(c_.job_id, jobs::_backup_results_to_job_details(jobs::Record(backup_results_)));
  // Texts that leave the panel lose their secrets first.
  const std::string safe = util::redact_secrets(error);
  // The plan's Gotify flag alone decides here; the quiet rule for interval plans applies to
  // finished runs, not to a run that broke off.
  if (c_.send_gotify_report) {
    const char* key = c_.plan_mode == "test_restore" ? "Test restore plan '{name}' failed: {details}"
                                                     : "Plan '{name}' failed: {details}";
    reporting::send_gotify_notification(
        "Brenmoor – Plan ERROR",
        base::get_text(monitor_lang(), key, {{"name", c_.plan_name}, {"details", safe}}), 8);
  }
  // The secrets are removed before the text is cut to 180 characters; after a cut, half a secret
  // might no longer be recognised.
  reporting::send_webhook_alert("high", "Plan '" + c_.plan_name + "' failed: " + cut(safe, 180),
                                {PlanRecord(std::to_string(c_.plan_id))});
}

// Gives back what start_run took, the running entry and the job slot, then writes the audit row
// and last_run_at. It comes last in run(), since the status and counts it uses must be final.
void Worker::end_of_run() {
  core::running_plans_state().remove(c_.plan_id);
  // A requested stop overrides the status set earlier, so a cancelled run shows as cancelled and
  // not as ok or error. It must come before the release, which passes the status on.
  if (cancelled()) finish_status_ = "cancelled";
  slot_.release(finish_status_);
  // One audit row for how the run ended, in the word its job shows.
  const std::string outcome = jobs::job_outcome(finish_status_, "", change_count_);
  std::string said = "Plan run ended: " + std::to_string(c_.plan_id) + " ('" + c_.plan_name +
                     "'): " + reporting::status_word(outcome, "en");
  // The counts are left out when both are 0, as in a run that broke off before any were stored.
  if (ok_count_ + error_count_ > 0)
    said += " (OK: " + std::to_string(ok_count_) + ", errors: " + std::to_string(error_count_) + ")";
  // Only a run that ended well, with or without changes, is audited as a success; cancelled and
  // failed runs are not.
  auth::log_audit(c_.user, "plan_run", said, outcome == "ok" || outcome == "with_changes");
  // This stamp is the time the run ended, and the next scheduled start passes it to
  // claim_scheduled_start. If it cannot be saved, the finished run keeps its result.
  try {
    // UTC, whole seconds, no zone.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local struct, while gmtime may share one buffer between threads, and
    // several plans can end at the same moment.
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    auto conn = db::Conn::open(5);
    conn.exec("UPDATE backup_plans SET last_run_at = $1::timestamp WHERE id = $2",
              {db::txt(stamp), db::num(c_.plan_id)});
  } catch (const std::exception& e) {
    spdlog::warn("execute_plan_internal: nie udało się zapisać last_run_at dla planu {}: {}", c_.plan_id,
                 e.what());
  }
  // The background task gets copies of these two values and not the worker itself, which run_plan
  // destroys as soon as the run is over.
  const long long plan_id = c_.plan_id;
  const double delay = h_.clear_delay_sec;
  // Owned, so it never outlives the monitor it writes; an ending process skips the clean-up.
  jobs::start_background([plan_id, delay] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
    // Waits in steps of 50 ms instead of one long sleep, so a stopping process is not held up for
    // the whole delay.
    while (std::chrono::steady_clock::now() < until) {
      if (jobs::stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The plan's name is cleared only if the monitor still shows this plan; if another one started
    // during the delay, its entry stays. The type is checked first because reading a null or text
    // as a number would throw.
    jobs::task_status_update([plan_id](jobs::Record& t) {
      if (t.contains("plan_id") && t["plan_id"].is_number_integer() &&
          t["plan_id"].get<long long>() == plan_id) {
        t.erase("plan_id");
        t.erase("plan_name");
      }
    });
  });
}

// Chooses the mode and turns a std::exception from it into failure(). end_of_run stands outside
// the try block, so the slot and the running entry are given back after success, after failure and
// after an error in the failure handler.
void Worker::run() {
  try {
    probe(h_, "opening");
    // Test restores send their own reports and messages, so only backup runs go on to
    // results_and_notifications.
    if (c_.plan_mode == "test_restore") {
      test_restore_mode();
    } else {
      backup_mode();
      results_and_notifications();
    }
  } catch (const std::exception& e) {
    try {
      failure(e.what());
    } catch (const std::exception& inner) {
      // An error of the handler itself must not end the process: the end of the run still follows.
      spdlog::error("execute_plan_internal: failure handler of plan {}: {}", c_.plan_id, inner.what());
    }
  }
  end_of_run();
}

}  // namespace worker

// The entry point start_run launches with its own copy of the context. The worker lives exactly as
// long as this call, so progress callbacks that hold its pointer must not be called after the run.
void run_plan(jobs::JobSlot& slot, const PlanRunContext& ctx) {
  worker::Worker w(slot, ctx);
  w.run();
}

}  // namespace brenmoor::app::plans
