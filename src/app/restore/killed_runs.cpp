// What the start-up found became of the databases of runs a kill cut short: each such job's record
// got its line while the journal was settled; here each also gets its restore report and mail.
#include <map>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_status.h"
#include "app/restore/scratch_swap.h"
#include "base/translations.h"

namespace brenmoor::app::restore {

namespace {
std::mutex g_mu;
std::vector<KilledRunOutcome> g_outcomes;
}  // namespace

void _note_killed_run_outcome(KilledRunOutcome o) {
  std::lock_guard lock(g_mu);
  g_outcomes.push_back(std::move(o));
}

std::vector<KilledRunOutcome> _take_killed_run_outcomes() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_outcomes, {});
}

void report_killed_runs() {
  // One report a job, its databases' lines together.
  std::map<std::string, std::vector<KilledRunOutcome>> by_job;
  for (auto& o : _take_killed_run_outcomes()) by_job[o.job].push_back(std::move(o));
  for (const auto& [job, outcomes] : by_job) {
    try {
      const std::string lang = reporting::_get_report_language();
      const std::string db = outcomes.front().database;
      std::vector<reporting::Row> rows;
      std::string said;
      for (const auto& o : outcomes) {
        if (said.find(o.said) != std::string::npos) continue;  // two rows of one run, one outcome
        // The run's one status word, as Operations says it of the job, then what became of it.
        rows.push_back({"-", "-", o.server, "-", o.database, "-", "-", "-", "-", "-",
                        reporting::status_word("interrupted", lang) + ": " + o.said});
        said += (said.empty() ? "" : "\n") + o.said;
      }
      reporting::ReportOptions ro;
      ro.lang = lang;
      ro.send_email_report = true;  // what a restore sends unless its request said otherwise
      ro.filename_stem = "restore_" + db;
      ro.email_subject = base::get_text(lang, "Report subject restore interrupted",
                                        {{"db", db}, {"timestamp", reporting::report_time_text(lang)}});
      ro.email_body = base::get_text(lang, "The restore was cut short: the application restarted before it finished.") +
                      "\n" + said;
      ro.metadata = {{"target_db", db}, {"job_id", job}, {"interrupted", true}, {"error", said}};
      const std::string title = base::get_text(lang, "Restore report title", {{"db", db}});
      reporting::finalize_operation_report(
          "restore", title, "system", reporting::_restore_report_headers(lang), rows,
          reporting::_make_generic_pdf_generator(title, base::get_text(lang, "Operation report subtitle"),
                                                 reporting::_restore_report_headers(lang), "restore"),
          ro);
    } catch (const std::exception& e) {
      spdlog::warn("restore: the report of the cut run {} was not filed: {}", job, e.what());
    }
  }
}

}  // namespace brenmoor::app::restore
