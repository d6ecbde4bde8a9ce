// The plan worker's results: the batch report, mail, Gotify, the alert and the job's details.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/backup/roles.h"
#include "app/core/shared_state.h"
#include "app/dashboard/chart_cache.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_copies.h"
#include "app/plans/plan_engine.h"
#include "app/plans/schedule/options.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/values.h"
#include "app/plans/slots.h"
#include "app/reporting/gotify.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/retention_metrics.h"
#include "app/reporting/run_status.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"
#include "metadata/parallel.h"
#include "metadata/servers.h"
#include "reports/report_layout.h"
#include "storage/repo_usage.h"
#include "util/redact.h"
#include "util/text.h"

#include "app/plans/plan_worker_internal.h"

namespace brenmoor::app::plans::worker {

namespace db = metadata::db;
using OptText = std::optional<std::string>;
using jobs::JobTouch;

// ---- results and notifications ---------------------------------------------------------------------

std::string joined(const std::vector<std::string>& v, const std::string& sep) {
  // The separator goes in only once `out` holds text, so {"a", "b"} with "; " gives "a; b" and an
  // empty list gives an empty string. Empty entries at the front leave no separator behind.
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Tolerates every record shape: a record that is no object, has no `copy_warnings` or holds
// something other than an array there gives an empty list, and entries that are not text are
// dropped. Callers therefore take a non-empty result as proof that `r` is an object.
std::vector<std::string> copy_warnings_of(const PlanRecord& r) {
  std::vector<std::string> out;
  // The `contains` test has to come before the indexing: `r` is const, and `operator[]` on a const
  // json object must not be given a missing key.
  if (r.is_object() && r.contains("copy_warnings") && r["copy_warnings"].is_array())
    for (const auto& w : r["copy_warnings"])
      if (w.is_string()) out.push_back(w.get<std::string>());
  return out;
}

// Runs once the databases are done: it counts the outcomes in `backup_results_`, and those counts
// decide the switches, report, messages, alert and final state that follow. An empty result list
// skips the report and Gotify, but the job details and the final state are still written.
void Worker::results_and_notifications() {
  probe(h_, "results");
  // A. Counting.
  long long success = 0, skipped = 0, errors = 0;
  std::vector<std::string> warned_dbs, warning_lines;
  for (const auto& r : backup_results_) {
    // Any status other than "OK" and "SKIPPED" counts as an error, an unknown word included, so
    // the three counters add up to the number of results.
    const std::string st = status_of(r);
    if (st == "OK")
      ++success;
    else if (st == "SKIPPED")
      ++skipped;
    else
      ++errors;
    // Copy warnings are counted apart from the status: a database that was backed up but missed
    // one copy adds to both `success` and the warnings.
    const auto w = copy_warnings_of(r);
    if (!w.empty()) {
      const std::string db = r.value("db", "");
      warned_dbs.push_back(db);
      for (const auto& line : w) warning_lines.push_back(db + ": " + line);
    }
  }
  // Counts databases, not messages: one database with three failed copies is 1 warning here but
  // three entries in `warning_lines`.
  const long long warnings = static_cast<long long>(warned_dbs.size());

  // B. Notification switches.
  bool errors_only = false, notify_email = false, notify_gotify = false;
  // A policy plan whose `pol_state_` is empty or no object takes the other branch and is judged by
  // its schedule and its own notify settings.
  if (c_.is_policy_plan && pol_state_.is_object() && !pol_state_.empty()) {
    const auto sw = schedule::policy_notify_switches(schedule::member(pol_state_, "notify"), c_.run_actions,
                                                     {success, skipped, errors, warnings}, c_.send_email_report,
                                                     c_.send_gotify_report);
    errors_only = sw.errors_only;
    notify_email = sw.email;
    notify_gotify = sw.gotify;
  } else {
    // With `errors_only` set, a run of 0 errors and 0 warnings sends nothing, while a single copy
    // warning is enough to send. The plan's own mail and Gotify switches still come first: when
    // one is off, errors do not turn it on.
    errors_only = schedule::_plan_notify_errors_only(
        c_.schedule_type, c_.schedule_cron ? json(*c_.schedule_cron) : json(nullptr), c_.backup_engine_mode,
        c_.native_backup_type, c_.notify_success);
    const bool problems = errors > 0 || warnings > 0;
    notify_email = c_.send_email_report && (!errors_only || problems);
    notify_gotify = c_.send_gotify_report && (!errors_only || problems);
  }

  // C. Batch report.
  if (!backup_results_.empty()) {
    // A failure while building or filing the report stops here, so Gotify, the job details and the
    // final state still follow. It is logged and does not change the run's outcome.
    try {
      probe(h_, "report");
      const std::string lang = reporting::_get_report_language();
      // The quiet case leaves out the whole report, not just its mail; one error or one copy
      // warning brings it back.
      if (errors_only && errors == 0 && warnings == 0) {
        spdlog::info("execute_plan_internal: skip success report/email for interval/LOG plan {} ({})",
                     c_.plan_id, c_.plan_name);
      } else {
        reporting::BackupBatchReport b;
        // A copy that failed shows beside the file of its database.
        for (const auto& r : backup_results_) {
          // The notes are added to a copy of the record, so `backup_results_` keeps the plain file
          // name for the job details built further down.
          PlanRecord row = r;
          const auto w = copy_warnings_of(r);
          // Each copy into a further repository is named beside the file it copied.
          if (r.is_object() && r.contains("copies") && r["copies"].is_array())
            for (const auto& repo : r["copies"])
              if (repo.is_string())
                row["file"] = row.value("file", "-") + std::string(reports::kFileNoteSeparator) +
                              base::get_text(lang, "copied into {repo}", {{"repo", repo.get<std::string>()}});
          // Comes after the successful copies, so a row reads file, then each "copied into" note,
          // then one warning note with its messages joined by "; ". A record without a file starts
          // with "-".
          if (!w.empty())
            row["file"] = row.value("file", "-") + std::string(reports::kFileNoteSeparator) + "⚠️ " +
                          joined(w, "; ");
          b.backup_results.push_back(row);
        }
        b.user = c_.user;
        b.send_email_report = notify_email;
        b.elapsed = elapsed_;
        b.lang = lang;
        b.filename_stem = "plan_" + std::to_string(c_.plan_id);
        b.title = base::get_text(lang, "Backup report plan title", {{"plan", c_.plan_name}});
        b.email_subject_key = "Report subject backup plan";
        b.email_body_key =
            warnings > 0 ? "Report body backup plan with copy warnings" : "Report body backup plan";
        // This assignment replaces the whole map, so the "status" entry of a cancelled run has to
        // be added after it.
        b.email_extra = {{"plan_name", c_.plan_name}, {"warnings", joined(warning_lines, "\n")}};
        // A run stopped after some databases still reports them, under the word its job ends with.
        if (cancelled()) b.email_extra["status"] = reporting::status_word("cancelled", lang);
        reporting::_finalize_backup_batch_report(b);
      }
    } catch (const std::exception& e) {
      spdlog::error("execute_plan_internal: finalize raportu planu {} ({}) nie powiódł się: {}", c_.plan_id,
                    c_.plan_name, e.what());
      // The monitor gets the error text cut to 180, while the application log line above keeps it
      // whole.
      jobs::_append_task_log(tmsg("Report finalize failed: {details}", {{"details", cut(e.what(), 180)}}));
    }
  }

  // D. Gotify summary.
  if (!backup_results_.empty() && notify_gotify) {
    const std::string lang = monitor_lang();
    const std::string total = std::to_string(backup_results_.size());
    // One message per run, the gravest case first: with 2 errors and 1 copy warning only the error
    // text goes out, without the warning lines. `total` includes skipped databases, so 5 databases
    // with 3 OK, 1 skipped and 1 failed read as total 5, success 3, errors 1.
    if (errors > 0) {
      reporting::send_gotify_notification("Brenmoor – Plan ERROR",
                                          base::get_text(lang,
                                                         "Plan '{name}' completed with errors. Databases: "
                                                         "{total}, success: {success}, errors: {errors}.",
                                                         {{"name", c_.plan_name},
                                                          {"total", total},
                                                          {"success", std::to_string(success)},
                                                          {"errors", std::to_string(errors)}}),
                                          8);
    } else if (warnings > 0) {
      // Redaction covers the finished text, because the warning lines are joined into it
      // unredacted.
      reporting::send_gotify_notification(
          "Brenmoor – Plan WARNING",
          util::redact_secrets(
              base::get_text(
                  lang,
                  "Plan '{name}' completed, but copies to further repositories failed. Databases: {total}, "
                  "with copy warnings: {warnings}.",
                  {{"name", c_.plan_name}, {"total", total}, {"warnings", std::to_string(warnings)}}) +
              "\n" + joined(warning_lines, "\n")),
          8);
    } else {
      reporting::send_gotify_notification(
          "Brenmoor – Plan", base::get_text(lang, "Plan '{name}' completed successfully. Databases: {total}.",
                                            {{"name", c_.plan_name}, {"total", total}}));
    }
  }

  // E. Job details, with the copy warnings of each database.
  auto details = jobs::_backup_results_to_job_details(jobs::Record(backup_results_));
  // Two indexes, because `details` is taken to hold one entry per object record, in the same
  // order. A record that is no object moves only `i`; moving `k` as well would put later warnings
  // on the wrong database.
  for (std::size_t i = 0, k = 0; i < backup_results_.size() && k < details.size(); ++i) {
    if (!backup_results_[i].is_object()) continue;
    const auto w = copy_warnings_of(backup_results_[i]);
    if (!w.empty()) details[k]["copy_warnings"] = w;
    ++k;
  }
  jobs::_set_job_details(c_.job_id, details);

  // F. Final text and alert.
  std::string done_msg;
  // Only failed databases set this. Copy warnings alone change the final text and raise a "medium"
  // alert, yet the run still finishes as "ok".
  bool plan_error = false;
  std::vector<PlanRecord> items;
  for (const auto& r : backup_results_) {
    const std::string st = status_of(r);
    // A failed record without a `db` still adds a null, so each failed database has its entry in
    // the alert.
    if (st != "OK" && st != "SKIPPED")
      items.push_back(r.is_object() && r.contains("db") ? r["db"] : PlanRecord(nullptr));
  }
  // Warning lines follow the failed databases, so a "high" alert carries both when a run has
  // errors and copy warnings.
  for (const auto& line : warning_lines) items.push_back(util::redact_secrets(line));
  if (errors > 0) {
    done_msg = "⚠️ " + tmsg("Plan {plan_name} finished (OK: {ok}, errors: {errors})",
                            {{"plan_name", c_.plan_name},
                             {"ok", std::to_string(success)},
                             {"errors", std::to_string(errors)}});
    plan_error = true;
    reporting::send_webhook_alert(
        "high", "Backup plan '" + c_.plan_name + "' errors=" + std::to_string(errors), items);
  } else if (warnings > 0) {
    done_msg = "⚠️ " + tmsg("Plan {plan_name} finished (OK: {ok}, copy warnings: {warnings})",
                            {{"plan_name", c_.plan_name},
                             {"ok", std::to_string(success)},
                             {"warnings", std::to_string(warnings)}});
    reporting::send_webhook_alert(
        "medium", "Backup plan '" + c_.plan_name + "' copy warnings=" + std::to_string(warnings), items);
  } else if (skipped > 0 && success == 0) {
    // Reached only without errors or copy warnings, and only if no database succeeded: 2 skipped
    // and 1 OK take the last branch, as does an empty result list, with OK: 0.
    done_msg = "⏭ " + tmsg("Plan {plan_name}: skipped {n} (waiting for a FULL backup)",
                           {{"plan_name", c_.plan_name}, {"n", std::to_string(skipped)}});
  } else {
    done_msg = "✅ " + tmsg("Plan {plan_name} finished (OK: {ok})",
                           {{"plan_name", c_.plan_name}, {"ok", std::to_string(success)}});
  }

  // G. Final state.
  const double n = static_cast<double>(backup_results_.size());
  // `total` follows the number of results, so 3 results show as 3 of 3; `total_` is used only when
  // there are none.
  jobs::_touch_job(c_.job_id, JobTouch{.message = done_msg,
                                       .progress = 100,
                                       .phase = "done",
                                       .done = n,
                                       .total = n > 0 ? n : static_cast<double>(total_),
                                       .ok = static_cast<double>(success),
                                       .errors = static_cast<double>(errors),
                                       .current_item = "",
                                       .log_line = done_msg});
  jobs::task_status_set({{"message", done_msg}, {"error", plan_error}, {"progress", 100}});
  // Set last: if an earlier step throws out of this method, these three members keep their former
  // values.
  finish_status_ = plan_error ? "error" : "ok";
  ok_count_ = success;
  error_count_ = errors;
}

}  // namespace brenmoor::app::plans::worker
