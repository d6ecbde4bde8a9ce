// The date restore: every database backed up on one day, one restore run after another, one report.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/restore_run.h"
#include "app/restore/restore_support.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

using OptText = std::optional<std::string>;

std::string tmsg(std::string_view key, const base::TextValues& values = {}) {
  return jobs::_task_msg(key, values);
}


std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string strip_mark(std::string msg) {
  // "❌ Restore error: ..." → "Restore error: ...": the report's status cell has its own form.
  const auto sp = msg.find(' ');
  // The mark is told by a first byte outside ASCII and an early space: "❌" is three bytes, so sp
  // is 3, and "⛔️" is six. "Restore error" starts with an ASCII letter and stays whole; an empty
  // text gives npos, so msg[0] is not read.
  if (sp != std::string::npos && sp <= 8 && static_cast<unsigned char>(msg[0]) >= 0x80)
    msg = msg.substr(sp + 1);
  return util::trim(msg);
}

}  // namespace

// Settles the servers and the list of databases, calls run_restore for one database at a time and
// sorts each result into restored or errors, then sets the outcome and files one report from both
// lists. One database's failure does not end the loop; a stop does, and what was done until then
// is still reported.
jobs::RunOutcome run_restore_all(const std::string& date, const std::string& user, const RestoreAllOptions& options) {
  // Only a real day: a short or empty text would match every file and replace every database.
  if (!is_naming_date(date))
    throw std::invalid_argument("Invalid backup date (YYYY-MM-DD expected): " + date);
  const double start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const OptText source = option_id_text(options.source_server_id);
  const OptText target_arg = option_id_text(options.target_server_id);
  const OptText repo = option_id_text(options.repository_id);
  const std::optional<long long> repo_id = repo ? std::optional(std::stoll(*repo)) : std::nullopt;
  // Without a target each database goes back to the server its backups came from.
  const OptText target = target_arg ? target_arg : source;
  std::vector<Record> restored;
  std::vector<std::tuple<std::string, std::string, std::string>> errors;
  std::vector<std::string> in_progress;
  reporting::ChangeList changes = reporting::ChangeList::array();  // what the runs changed in their files

  std::string server_name = target_arg ? metadata::get_server_name(*target_arg).value_or("")
                            : source   ? metadata::get_server_name(*source).value_or("")
                                       : tmsg("Default server");
  jobs::task_status_set({{"server_name", server_name},
                         {"repository_name", repository_shown_name(repo)}});

  const auto store = repository_files::repository_for(repo_id);
  std::vector<std::string> all;
  // With a source server the candidates are the subfolders of its repository folder, so a database
  // that no longer exists on the server is still found. Without one they are the databases listed
  // for the default server.
  if (source) {
    const auto folder = repository_files::get_server_folder_name(store, source);
    const std::string dir = store.path_of(folder.value_or("server_" + *source));
    if (store.isdir(dir))
      for (const auto& name : store.listdir(dir))
        if (store.isdir(store.below(dir, name))) all.push_back(name);
  } else if (auto sid = metadata::get_default_server_id()) {
    all = metadata::list_databases_on_server(std::to_string(*sid));
  }
  // An empty list counts as no list: it means all candidates, not none.
  const std::vector<std::string> db_list =
      options.databases && !options.databases->empty() ? *options.databases : all;
  const std::size_t total = std::max<std::size_t>(1, db_list.size());

  jobs::RunOutcome outcome;
  bool stopped = false;
  std::vector<std::string> without_file;  // databases named for the run that have no backup of the day
  // A stop, between databases or inside one's run, ends the run: what it had done, what it left.
  const auto stop_here = [&](std::size_t next) {
    std::vector<std::string> names, not_started;
    for (const auto& rec : restored) names.push_back(rec.value("source_db", ""));
    // Starts at the first database the loop had not taken up. A name already restored or still in
    // progress is skipped, which matters when the caller's list holds it twice.
    for (std::size_t j = next; j < db_list.size(); ++j)
      if (std::find(names.begin(), names.end(), db_list[j]) == names.end() &&
          std::find(in_progress.begin(), in_progress.end(), db_list[j]) == in_progress.end())
        not_started.push_back(db_list[j]);
    std::string msg = "⛔️ " + tmsg("Operation cancelled by user.");
    if (!names.empty()) msg += " " + tmsg("Restored: {list}.", {{"list", join(names)}});
    if (!in_progress.empty())
      msg += " " + tmsg("Cancelled in progress (possibly damaged): {list}.", {{"list", join(in_progress)}});
    if (!not_started.empty()) msg += " " + tmsg("Not restored: {list}.", {{"list", join(not_started)}});
    jobs::task_status_set(
        {{"message", msg}, {"running", false}, {"error", true}, {"cancel_requested", false}});
    // Set here because the closing block after the loop is skipped once stopped is true; otherwise
    // it would write its own result over this one.
    outcome = {"cancelled", msg};
    stopped = true;
  };
  for (std::size_t i = 0; i < db_list.size(); ++i) {
    const std::string& db = db_list[i];
    // Asked before each database; this one has not begun, so stop_here gets i and counts it among
    // those not started.
    if (stop_requested(options.job_id)) {
      stop_here(i);
      break;
    }
    OptText file;
    // The first name of that day wins, so with several backups of one day the order of
    // list_backups decides which is loaded.
    for (const auto& name : repository_files::list_backups(db, source, repo_id))
      if (repository_files::_backup_date_from_filename(name) == date) {
        file = name;
        break;
      }
    if (!file) {
      // A database of the server's folder without a backup that day is simply not part of it; one
      // the caller named is a failure.
      if (options.databases && !options.databases->empty()) {
        // Put in both lists: the ending compares their sizes to tell a day without backups from
        // real failures. The "-" tells the report below that there is no file to measure.
        errors.emplace_back(db, "-", tmsg("No backup for this date"));
        without_file.push_back(db);
      }
      continue;
    }
    jobs::task_status_set(
        {{"progress", static_cast<int>(static_cast<double>(i) / static_cast<double>(total) * 100.0)},
         {"message",
          "🔄 " + tmsg("Restoring {i}/{total}: {db}...",
                      {{"i", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"db", db}})}});
    // The name stands here while its run is under way. The branches below take it out when
    // run_restore returns, and their find always meets it, since it was added in this pass.
    in_progress.push_back(db);
    // No target_db is set, so each database is restored under its own name; the error rows of the
    // report rely on that when they show db as source and target alike.
    RestoreOptions ro;
    ro.server_id = target ? nlohmann::json(*target) : nlohmann::json(nullptr);
    ro.repository_id = repo ? nlohmann::json(*repo) : nlohmann::json(nullptr);
    ro.source_server_id = source ? nlohmann::json(*source) : nlohmann::json(nullptr);
    // One mail for the whole run, not one for each database: the caller's choice is applied to the
    // closing report.
    ro.send_email_report = false;
    // The same job id lets a stop reach the load inside run_restore, not just the gaps between
    // databases.
    ro.job_id = options.job_id;
    ro.administrator = options.administrator;
    try {
      // A row comes back only from a completed restore; a refused, failed or stopped run returns
      // without one and is told apart by its status.
      if (auto one = run_restore(db, *file, user, ro); one.row) {
        restored.push_back(*one.row);
        for (auto& c : one.changes) changes.push_back(std::move(c));
        in_progress.erase(std::find(in_progress.begin(), in_progress.end(), db));
      } else if (one.status == "cancelled") {
        // Stopped inside this database's run: its old content stays, the run ends here.
        in_progress.erase(std::find(in_progress.begin(), in_progress.end(), db));
        errors.emplace_back(db, *file,
                            one.message.empty() ? std::string("CANCELLED") : strip_mark(one.message));
        reporting::log_history_or_warn("Restore", db, *file, "CANCELLED", user,
                                       reporting::history_server_id(ro.server_id));
        // Passes i + 1, since the stopped database has its own entry in errors and is not one that
        // never started.
        stop_here(i + 1);
        break;
      } else {
        // Refused or failed (the run filed its own record): an error here, never "OK".
        errors.emplace_back(db, *file, one.message.empty() ? std::string("ERROR") : strip_mark(one.message));
        in_progress.erase(std::find(in_progress.begin(), in_progress.end(), db));
      }
    } catch (const std::exception& e) {
      // run_restore turns failures of the restore itself into a result, so what arrives here comes
      // from around it, such as a server whose parameters cannot be loaded. The loop goes on with
      // the next database.
      errors.emplace_back(db, *file, std::string("ERROR: ") + e.what());
      spdlog::error("Błąd przywracania {}: {}", db, e.what());
    }
  }
  const double elapsed =
      std::round((std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                  start) *
                 100.0) /
      100.0;
  if (!stopped) {
    // Equal sizes mean every error is a missing backup; both are 0 when no list was named and no
    // file matched. With two names lacking a file and one failed load it is 3 against 2, and the
    // last branch reports 3 of 3 failed.
    if (restored.empty() && errors.size() == without_file.size()) {
      // Nothing restored is no success: the run says what it found.
      std::string msg =
          "❌ " + tmsg("No backup from {date} was found; nothing was restored.", {{"date", date}});
      if (!without_file.empty()) msg += " " + tmsg("Not restored: {list}.", {{"list", join(without_file)}});
      outcome = {"error", msg};
    } else if (errors.empty()) {
      outcome = {"ok", reporting::with_changes_said("✅ " + tmsg("Restored databases from {date}", {{"date", date}}),
                                                    changes.size())};
    } else {
      // The total leaves out candidates that were skipped: five restored, one failed and four
      // folders without a backup that day give 1 of 6.
      outcome = {"error",
                 "❌ " + tmsg("Restore of databases from {date} finished: {failed} of {total} failed.",
                             {{"date", date},
                              {"failed", std::to_string(errors.size())},
                              {"total", std::to_string(restored.size() + errors.size())}})};
    }
    jobs::task_status_set({{"message", outcome.message},
                           {"running", false},
                           {"error", !outcome.ok()},
                           {"progress", 100},
                           {"cancel_requested", false}});
  }
  // A stop before the first database, or a day with no backup when none was named, leaves nothing
  // to list and files no report. Named databases without a file are errors and still get one.
  if (restored.empty() && errors.empty()) return outcome;

  const std::string repo_name = repository_shown_name(repo);
  const std::string source_name =
      source ? metadata::get_server_name(*source).value_or("") : tmsg("Default server");
  const std::string target_name =
      target ? metadata::get_server_name(*target).value_or("") : tmsg("Default server");
  std::vector<reporting::Row> rows;
  const std::string lang = reporting::_get_report_language();
  for (const auto& rec : restored) {
    auto cell = [&](const char* k) {
      auto v = rec.value(k, std::string());
      return v.empty() ? std::string("-") : v;
    };
    // Eleven cells in the order of the report's headers; the error rows below must keep the same
    // count and order.
    rows.push_back({rec.value("repo_name", ""), rec.value("source_server_name", ""),
                    rec.value("target_server_name", ""), rec.value("source_db", ""),
                    rec.value("target_db", ""), rec.value("file", ""),
                    reporting::size_text(rec.value("size_kb", 0LL) * 1024, lang),
                    seconds_text(rec.value("elapsed_sec", 0.0)) + " s", cell("tables"), cell("rows"),
                    rec.value("status", "")});
  }
  for (const auto& [db, file, msg] : errors) {
    long long size_kb = 0;
    // The size is looked up only for a known source and a real file, and a failed lookup leaves 0
    // rather than stopping the report.
    if (source && file != "-") {
      try {
        const auto path = repository_files::resolve_backup_file_path(store, db, file, source);
        if (store.exists(path)) size_kb = store.size(path) / 1024;
      } catch (const std::exception&) {
      }
    }
    rows.push_back({repo_name, source_name, target_name, db, db, file, reporting::size_text(size_kb * 1024, lang), "-", "-", "-",
                    tmsg("Error: {msg}", {{"msg", msg}})});
  }
  const std::string title = base::get_text(lang, "Restore report all title", {{"date", date}});
  reporting::ReportOptions ro;
  ro.lang = lang;
  ro.server_id = target ? nlohmann::json(std::stoll(*target)) : nlohmann::json(nullptr);
  ro.repository_id = repo_id ? nlohmann::json(*repo_id) : nlohmann::json(nullptr);
  ro.send_email_report = options.send_email_report;
  ro.send_gotify_report = options.send_gotify_report;
  ro.closing = reporting::changes_section(changes, lang);
  ro.email_subject = base::get_text(lang, "Report subject restore all",
                                    {{"date", date}, {"timestamp", reporting::report_time_text(lang)}});
  ro.email_body = base::get_text(lang, "Report body restore all",
                                 {{"date", date},
                                  {"elapsed", elapsed_hms_text(elapsed)},
                                  {"repo", repo_name},
                                  {"source", source_name},
                                  {"target", target_name},
                                  {"restored", std::to_string(restored.size())},
                                  {"errors", std::to_string(errors.size())}});
  ro.metadata = {{"date", date}, {"restored", restored.size()}, {"errors", errors.size()}};
  ro.filename_stem = "restore_all_" + date;
  const auto headers = reporting::_restore_report_headers(lang);
  reporting::finalize_operation_report(
      "restore", title, user, headers, rows,
      reporting::_make_generic_pdf_generator(title, base::get_text(lang, "Operation report subtitle"),
                                             headers, "restore"),
      ro);
  return outcome;
}

}  // namespace brenmoor::app::restore
