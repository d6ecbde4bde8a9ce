// What the start-up found became of the databases of runs a kill cut short: each such job's record
// got its line while the journal was settled; here each also gets its restore report and mail.
#include <map>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/jobs/registry.h"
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

namespace {

//! What the cut run of `job` was working on, as its record kept it; empty when the record names
//! nothing (a run of a panel from before, or a kill before it named its work).
std::vector<jobs::JobWork> cut_work_of(const std::string& job) {
  std::vector<jobs::JobWork> out;
  if (job.empty()) return out;
  if (const auto row = jobs::_get_operation_job_from_db(job)) {
    const auto meta = jobs::_operation_job_row_to_meta(*row);
    if (const auto it = meta.find("work"); it != meta.end() && it->is_array())
      for (const auto& w : *it)
        if (auto one = jobs::job_work_of(w)) out.push_back(std::move(*one));
  }
  return out;
}

//! The piece of `work` that wrote `database` (a restore's target, a test database), if any.
const jobs::JobWork* work_on(const std::vector<jobs::JobWork>& work, const std::string& database) {
  for (const auto& w : work)
    if ((w.typ == "CreateTestDB" ? w.file : w.db) == database) return &w;
  return work.size() == 1 ? &work.front() : nullptr;
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

void report_killed_runs() {
  // One report a job, its databases' lines together.
  std::map<std::string, std::vector<KilledRunOutcome>> by_job;
  for (auto& o : _take_killed_run_outcomes()) by_job[o.job].push_back(std::move(o));
  for (const auto& [job, outcomes] : by_job) {
    try {
      const std::string lang = reporting::_get_report_language();
      const std::string db = outcomes.front().database;
      const auto work = cut_work_of(job);
      std::vector<reporting::Row> rows;
      std::string said, where;
      for (const auto& o : outcomes) {
        if (said.find(o.said) != std::string::npos) continue;  // two rows of one run, one outcome
        // Where the run was working, as its record kept it from its start: repository, servers,
        // databases and file.
        const jobs::JobWork* w = work_on(work, o.database);
        const std::string repo = w ? or_dash(w->repository) : "-";
        const std::string source = w ? or_dash(w->source_server.empty() ? w->server : w->source_server) : "-";
        // The target as the run named it; else as its journal row names the server.
        const std::string target = w && !w->server.empty() ? w->server : or_dash(o.server);
        const std::string source_db = w ? or_dash(w->source_db.empty() ? w->db : w->source_db) : "-";
        const std::string file = w ? or_dash(w->backup_file) : "-";
        // The run's one status word, as Operations says it of the job, then what became of it.
        rows.push_back({repo, source, target, source_db, o.database, file, "-", "-", "-", "-",
                        reporting::status_word("interrupted", lang) + ": " + o.said});
        said += (said.empty() ? "" : "\n") + o.said;
        if (w)
          where += "\n" + base::get_text(
                              lang,
                              "Repository: {repo}\nSource server: {source}\nTarget server: {target}\nSource "
                              "database: {source_db}\nTarget database: {target_db}\nFile: {file}",
                              {{"repo", repo},
                               {"source", source},
                               {"target", target},
                               {"source_db", source_db},
                               {"target_db", o.database},
                               {"file", file}});
      }
      reporting::ReportOptions ro;
      ro.lang = lang;
      ro.send_email_report = true;  // what a restore sends unless its request said otherwise
      ro.filename_stem = "restore_" + db;
      ro.email_subject = base::get_text(lang, "Report subject restore interrupted",
                                        {{"db", db}, {"timestamp", reporting::report_time_text(lang)}});
      ro.email_body =
          base::get_text(lang, "The restore was cut short: the application restarted before it finished.") +
          where + "\n" + said;
      ro.metadata = {{"target_db", db}, {"job_id", job}, {"interrupted", true}, {"error", said}};
      if (const jobs::JobWork* w = work_on(work, db)) {
        ro.metadata["file"] = w->backup_file;
        ro.metadata["source_db"] = w->source_db.empty() ? w->db : w->source_db;
        if (w->repository_id) ro.repository_id = *w->repository_id;
      }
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
