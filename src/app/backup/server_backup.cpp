#include "app/backup/server_backup.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "app/backup/backup_run.h"
#include "app/backup/roles.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_status.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/base.h"
#include "db_engines/engine_traits.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::backup {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

//! The monitor's log lines of the roles step: appended as they are, not cut.
void append_roles_line(const std::string& line) {
  jobs::task_status_update([&](jobs::Record& r) {
    if (!r.contains("log") || !r["log"].is_array()) r["log"] = jobs::Record::array();
    r["log"].push_back(line);
  });
}

void roles_step(const ServerBackupJob& job, const nlohmann::json& repository_id) {
  auto creds = metadata::get_server_credentials(job.sid);
  const std::string engine = creds ? creds->engine : base::normalize_engine_name(std::nullopt);
  if (!db_engines::engine_traits(engine).roles_with_server) {
    append_roles_line(
        jobs::_task_msg("Roles backup is currently supported only for PostgreSQL server backups."));
    return;
  }
  try {
    auto info = dump_roles(job.sid, repository_id);
    if (info && !info->path.empty()) {
      append_roles_line(jobs::_task_msg("Roles backup created: {path}",
                                        {{"path", std::filesystem::path(info->path).filename().string()}}));
      for (std::size_t i = 0; i < info->warnings.size() && i < 5; ++i)
        append_roles_line(
            jobs::_task_msg("Roles backup warning: {details}", {{"details", info->warnings[i]}}));
    }
  } catch (const std::exception& e) {
    spdlog::warn("backup_server: roles backup error on server {}: {}", job.sid, e.what());
    append_roles_line(jobs::_task_msg("Roles backup failed: {details}",
                                      {{"details", std::string(e.what()).substr(0, 180)}}));
  }
}

//! Each database of `dbs` that `results` does not show backed up, and why, as its run said it:
//! "x: error" (the error alone where it names the database itself); a database whose run gave no
//! record is said to have given none.
std::string not_backed_up(const std::vector<std::string>& dbs, const std::vector<Record>& results) {
  std::string out;
  const auto add = [&out](const std::string& item) { out += (out.empty() ? "" : "; ") + item; };
  std::size_t next = 0;
  for (const auto& db : dbs) {
    const Record* r = nullptr;
    // The records come in the order of the list, one per run that gave one.
    if (next < results.size() && results[next].value("db", "") == db) r = &results[next++];
    if (r && r->value("status", "") == "OK") continue;
    if (!r) {
      add(jobs::_task_msg("{db}: its backup gave no result", {{"db", db}}));
      continue;
    }
    std::string why = r->value("compression_info", "");
    if (why.starts_with("ERROR: ")) why.erase(0, std::string_view("ERROR: ").size());
    if (why == "CANCELLED") why = reporting::status_word("cancelled", jobs::_task_lang());
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    add(!db.empty() && why.find(db) != std::string::npos ? why : db + ": " + why);
  }
  return out;
}

}  // namespace

void run_all(jobs::JobSlot& slot, const ServerBackupJob& job) {
  std::string status = "ok";
  const std::string rid = util::trim(job.repository_id.value_or(""));
  const nlohmann::json run_repository = !rid.empty() && rid.size() < 19 && util::is_all_digits(rid)
                                            ? nlohmann::json(std::stoll(rid))
                                            : nlohmann::json(nullptr);
  try {
    std::vector<Record> results;
    const double start = now_seconds();
    const std::size_t n = job.dbs.size();
    for (std::size_t k = 1; k <= n; ++k) {
      if (jobs::_backup_cancel_requested(job.job_id)) {
        jobs::_mark_cancelled_ui();
        slot.set_status("cancelled");
        return;
      }
      const std::string& db = job.dbs[k - 1];
      BackupOptions o;
      o.server_id = job.sid;
      o.repository_id = run_repository;
      o.send_email_report = false;
      o.batch_mode = true;
      o.job_id = job.job_id;
      if (auto r = run_backup(db, job.user, o)) results.push_back(*r);
      const int progress = static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100.0);
      jobs::task_status_set(
          {{"progress", progress},
           {"message",
            "📦 " + jobs::_task_msg("Backup database {i}/{total}: {db}",
                                   {{"i", std::to_string(k)}, {"total", std::to_string(n)}, {"db", db}})}});
    }
    if (job.include_roles_backup) roles_step(job, run_repository);
    const double elapsed = std::round((now_seconds() - start) * 100.0) / 100.0;
    if (!results.empty()) {
      const std::string lang = reporting::_get_report_language();
      reporting::BackupBatchReport rep;
      rep.backup_results.assign(results.begin(), results.end());
      rep.user = job.user;
      rep.send_email_report = job.send_email_report;
      rep.send_gotify_report = job.send_gotify_report;
      rep.elapsed = elapsed;
      rep.lang = lang;
      rep.filename_stem = "backup_server_" + job.server_id;
      rep.title = base::get_text(lang, "Backup report server title", {{"server", job.server_name}});
      rep.email_subject_key = "Report subject backup server";
      rep.email_body_key = "Report body backup server";
      rep.server_id = job.server_id;
      rep.repository_id = job.repository_id ? nlohmann::json(*job.repository_id) : nlohmann::json(nullptr);
      rep.email_extra = {{"server", job.server_name}};
      reporting::_finalize_backup_batch_report(rep);
    }
    long long ok = 0;
    bool stopped = false;  // a database's backup ended by a stop
    for (const auto& r : results) {
      if (r.value("status", "") == "OK") ++ok;
      if (r.value("compression_info", "") == "CANCELLED") stopped = true;
    }
    // A database whose run gave no record failed too.
    const long long errors = static_cast<long long>(n) - ok;
    // The last words name every database that was not backed up, and why.
    const std::string message =
        errors == 0 ? "✅ " + jobs::_task_msg("Backup of {n} databases completed", {{"n", std::to_string(n)}})
                    : "❌ " + jobs::_task_msg("Backup of {n} databases finished: {failed} failed.",
                                             {{"n", std::to_string(n)}, {"failed", std::to_string(errors)}}) +
                          " " + jobs::_task_msg("Not backed up: {list}.", {{"list", not_backed_up(job.dbs, results)}});
    if (errors == 0)
      jobs::task_status_set({{"message", message}, {"progress", 100}});
    else
      jobs::task_status_set({{"message", message}, {"error", true}, {"progress", 100}});
    jobs::JobTouch t;
    t.message = message;
    t.progress = 100;
    t.phase = "done";
    t.done = static_cast<double>(results.size());
    t.total = static_cast<double>(n);
    t.ok = static_cast<double>(ok);
    t.errors = static_cast<double>(errors);
    jobs::_touch_job(job.job_id, t);
    Record list = Record::array();
    for (const auto& r : results) list.push_back(r);
    jobs::_set_job_details(job.job_id, jobs::_backup_results_to_job_details(list));
    status = stopped ? "cancelled" : errors > 0 ? "error" : "ok";
  } catch (const std::exception& e) {
    status = "error";
    spdlog::error("Błąd wykonania backupu z serwera {}: {}", job.server_id, e.what());
    jobs::task_status_set(
        {{"error", true},
         {"message", "❌ " + jobs::_task_msg("Backup execution error: {details}", {{"details", e.what()}})}});
    jobs::JobTouch t;
    const std::string cut = std::string(e.what()).substr(0, 200);
    t.message = cut;
    t.phase = "error";
    t.log_line = cut;
    jobs::_touch_job(job.job_id, t);
  }
  slot.set_status(status);
}

}  // namespace brenmoor::app::backup
