// The restore run's report and ending words, at success and at a stop.
#include "app/restore/restore_run_parts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/auth/audit.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/relanguage.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "app/restore/lent_rights.h"
#include "app/restore/new_database_load.h"
#include "app/restore/pg_swap_session.h"
#include "app/restore/restore_extraction.h"
#include "app/restore/restore_support.h"
#include "app/restore/room_for_copy.h"
#include "app/restore/scratch_swap.h"
#include "archive/backup_naming.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_feed.h"
#include "db_engines/script_guard.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "reports/report_metrics.h"
#include "storage/repository.h"
#include "util/heap.h"
#include "util/stage_clock.h"
#include "util/stopped.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::app::restore::run_parts {

// ---- report -----------------------------------------------------------------------------------------

reporting::ReportOptions report_options(const Run& r, const std::string& lang) {
  // Both ends of a run start from these options and then add their own subject, body and metadata.
  // An id that is missing becomes JSON null, not 0.
  reporting::ReportOptions ro;
  ro.lang = lang;
  // The run keeps the server id as text, while the report wants a number, so "7" becomes 7.
  // std::stoll throws on text that does not start with a number; the text made by option_id_text
  // is plain digits and converts.
  ro.server_id = r.server_id ? nlohmann::json(std::stoll(*r.server_id)) : nlohmann::json(nullptr);
  ro.repository_id = r.repository_id ? nlohmann::json(*r.repository_id) : nlohmann::json(nullptr);
  ro.send_email_report = r.opt.send_email_report;
  ro.send_gotify_report = r.opt.send_gotify_report;
  ro.filename_stem = "restore_" + r.restore_db;
  return ro;
}

// The title arrives already translated; the subtitle and the column headers are looked up here in
// the same `lang`, so pass the language the title was made in or the PDF mixes two.
reporting::PdfGenerator restore_pdf(const std::string& title, const std::string& lang) {
  return reporting::_make_generic_pdf_generator(title, base::get_text(lang, "Operation report subtitle"),
                                                reporting::_restore_report_headers(lang), "restore");
}

// `last` is the placeholder name that differs between the mail texts: succeed passes "elapsed",
// report_stop passes "outcome". The size is kept in KB and size_text is given bytes, so 2048 KB
// goes in as 2097152.
TextValues mail_values(const Run& r, const std::string& lang, const char* last, const std::string& value) {
  return {{"repo", r.repo_name},
          {"source", r.source_server_name},
          {"target", r.target_server_name},
          {"source_db", r.db},
          {"target_db", r.restore_db},
          {"file", archive::name_with_utc_mark(r.file)},
          {"size", reporting::size_text(r.archive_size_kb * 1024, lang)},
          {last, value}};
}

// The seven leading cells shared by both reports, in column order. Each caller appends exactly
// four more (elapsed, tables, rows, status), which makes eleven; a cell added or moved here shifts
// the columns of both reports against _restore_report_headers.
std::vector<reporting::Cell> first_cells(const Run& r, const std::string& lang) {
  return {r.repo_name,
          r.source_server_name,
          r.target_server_name,
          r.db,
          r.restore_db,
          r.file,
          reporting::size_text(r.archive_size_kb * 1024, lang)};
}

// ---- end of the run -----------------------------------------------------------------------------------

Record succeed(Run& r) {
  // The dashes stay in the report when the figures cannot be had: a restore that worked is not
  // turned into a failure by its statistics.
  std::string tables = "-", rows = "-";
  // Counts already taken during the run are used as they are. Only without them is the restored
  // database asked, and then `life` must be set, as it is used unchecked.
  if (r.counts) {
    tables = reports::format_int(r.counts->first);
    rows = reports::format_int(r.counts->second);
  } else {
    // The two steps have separate try blocks on purpose: when ANALYZE fails, the inventory is
    // still attempted.
    try {
      r.life->analyze_database(r.restore_db);
    } catch (const std::exception& e) {
      spdlog::warn("restore inventory {}: ANALYZE: {}", r.restore_db, e.what());
    }
    try {
      // SQL Server: the partition figures, as its test restore counts them.
      std::tie(tables, rows) = reporting::_inventory_report_cells(
          r.engine, r.creds ? r.creds : std::optional(r.conn), r.restore_db);
    } catch (const std::exception& e) {
      spdlog::warn("restore inventory {}: {}", r.restore_db, e.what());
    }
  }
  // The temporary files go before the clock is read, so the reported time includes their removal.
  remove_temp_files(r);
  const double elapsed = std::round((now_seconds() - r.start_time) * 100.0) / 100.0;
  const std::string secs = seconds_text(elapsed);
  // This text is in the monitor's language through tmsg; the report further down is built again in
  // the report language, which may be another one.
  std::string summary = "✅ " + tmsg("Restored {db} from {file} in {elapsed} s.",
                                    {{"db", r.restore_db}, {"file", r.file}, {"elapsed", secs}});
  // Only a swap fills `swap.replaced_existing`. A target that was loaded directly never reaches
  // `swapped`, so for it the answer is whether the database existed before the run.
  const bool replaced = r.state == TargetState::swapped ? r.swap.replaced_existing : r.existed_before;
  if (replaced) summary += " " + tmsg("The previous content of {db} was replaced.", {{"db", r.restore_db}});
  if (r.swap.aside_left)
    summary += " " + tmsg("The previous content could not be dropped and is kept as database {name}.",
                          {{"name", *r.swap.aside_left}});
  // Remembered now because `aside_to_drop` is emptied below, while the mail body still has to
  // mention the removal after that.
  const bool old_dropping = r.swap.aside_to_drop.has_value();
  if (old_dropping) summary += " " + tmsg("The previous content is being removed.");
  // The change list has to be complete here: its size decides the closing message, the history
  // status, the status word and the mail subject that follow.
  r.outcome.changes = reporting::change_entries(r.restore_db, r.changes->list());
  summary = reporting::with_changes_said(summary, r.outcome.changes.size());
  r.outcome.status = "ok";
  r.outcome.message = summary;
  // From here the monitor shows the run as finished, before the slower report work. Resetting
  // `cancel_requested` matters because stop_requested reads that same flag: a stop that came too
  // late would otherwise still be standing for the next run.
  jobs::task_status_set({{"message", summary},
                         {"running", false},
                         {"error", false},
                         {"progress", 100},
                         {"cancel_requested", false}});
  jobs::_append_task_log(summary);
  // The job has answered: the old copy goes beside the report (the leftovers list names it if not).
  if (r.swap.aside_to_drop)
    drop_old_content_later(r.swap_server, *std::exchange(r.swap.aside_to_drop, std::nullopt));
  spdlog::info("[{}] {}", reporting::_history_timestamp(now_seconds()), summary);
  // The database is restored: a history file that cannot be written must not undo it.
  const std::size_t changed = r.outcome.changes.size();
  // The job id is written into the history line only when there are changes, the same case in
  // which there is something recorded to look up; otherwise the field stays empty.
  reporting::HistoryEntry line{
      "Restore", r.restore_db, r.file,          reporting::finished_history_status(changed),
      r.user,    {},           r.archive_bytes, changed ? reporting::run_job_id(r.job_id) : std::string()};
  if (auto sid = reporting::history_server_id(r.server_id ? nlohmann::json(*r.server_id) : nlohmann::json()))
    line.server_ids.push_back(*sid);
  reporting::log_history_or_warn(line);
  auth::log_audit(r.user, "restore",
                  "Restore completed: " + r.restore_db + " from file " + r.file + ", time: " + secs + "s",
                  true);
  // Takes the same list that was counted above, so the recorded entries and the number in the
  // summary agree.
  reporting::record_run_changes(r.job_id, r.user, "restore", r.restore_db, r.outcome.changes);

  const std::string lang = reporting::_get_report_language();
  // The file cell and the others come from first_cells; the four cells added below complete the
  // row in the order report_stop uses too.
  auto row = first_cells(r, lang);
  const std::string status = reporting::status_word(reporting::finished_history_status(changed), lang);
  row.insert(row.end(), {secs + " s", tables, rows, status});
  auto ro = report_options(r, lang);
  ro.email_subject =
      base::get_text(lang, changed ? "Report subject restore with changes" : "Report subject restore",
                     {{"db", r.restore_db}, {"timestamp", reporting::report_time_text(lang)}});
  // The ok text has a status placeholder besides the shared values, so it is added to the map
  // before the text is filled in.
  auto body_values = mail_values(r, lang, "elapsed", secs);
  body_values["status"] = status;
  ro.email_body = base::get_text(lang, "Report body restore ok", body_values);
  if (replaced)
    ro.email_body +=
        "\n" + base::get_text(lang, "The previous content of {db} was replaced.", {{"db", r.restore_db}});
  if (old_dropping) ro.email_body += "\n" + base::get_text(lang, "The previous content is being removed.");
  // `elapsed_sec` is a number rounded to hundredths, but `tables` and `rows` are the display
  // texts, so a reader of the metadata must expect formatted figures or "-".
  ro.metadata = {{"source_db", r.db},
                 {"target_db", r.restore_db},
                 {"file", r.file},
                 {"elapsed_sec", elapsed},
                 {"tables", tables},
                 {"rows", rows},
                 {"replaced_existing", replaced}};
  // The next two keys exist only when they have something to say; their absence means nothing was
  // kept aside and nothing was changed.
  if (r.swap.aside_left) ro.metadata["previous_content_kept_as"] = *r.swap.aside_left;
  if (!r.outcome.changes.empty()) ro.metadata["changes"] = r.outcome.changes.size();
  ro.closing = reporting::changes_section(r.outcome.changes, lang);
  const std::string title = base::get_text(lang, "Restore report title", {{"db", r.restore_db}});
  reporting::finalize_operation_report("restore", title, r.user, reporting::_restore_report_headers(lang),
                                       {row}, restore_pdf(title, lang), ro);
  // The status here is the fixed word "OK", untranslated and the same with or without changes. The
  // row is only returned: `outcome.row` is not set in this function, so the caller has to store it
  // to keep the rule that an "ok" outcome has a row.
  return Record{{"repo_name", r.repo_name},
                {"source_server_name", r.source_server_name},
                {"target_server_name", r.target_server_name},
                {"source_db", r.db},
                {"target_db", r.restore_db},
                {"file", r.file},
                {"size_kb", r.archive_size_kb},
                {"elapsed_sec", elapsed},
                {"tables", tables},
                {"rows", rows},
                {"replaced_existing", replaced},
                {"status", "OK"}};
}

// Files the report only; monitor, history and outcome are not touched here. Any standard exception
// ends in the log, so a report that cannot be made does not change how the stopped run ends.
void report_stop(Run& r, const std::string& said) {
  try {
    const std::string lang = reporting::_get_report_language();
    const std::string word = reporting::status_word("cancelled", lang);
    // `said` is in the run's language and is turned into the report's before it is joined. With
    // the word "Stopped" and a text X the cell reads "Stopped: X"; with an empty text it is the
    // word alone.
    const std::string outcome =
        said.empty() ? word : word + ": " + reporting::in_language(said, r.lang(), lang);
    auto row = first_cells(r, lang);
    // Elapsed time, tables and rows have no meaning for a stopped run, but their cells must be
    // there to keep the outcome under the status column.
    row.insert(row.end(), {"-", "-", "-", outcome});
    auto ro = report_options(r, lang);
    ro.email_subject =
        base::get_text(lang, "Report subject restore stopped",
                       {{"db", r.restore_db}, {"timestamp", reporting::report_time_text(lang)}});
    ro.email_body =
        base::get_text(lang, "Report body restore stopped", mail_values(r, lang, "outcome", outcome));
    ro.metadata = {{"source_db", r.db}, {"target_db", r.restore_db}, {"file", r.file}, {"stopped", true}};
    const std::string title = base::get_text(lang, "Restore report title", {{"db", r.restore_db}});
    reporting::finalize_operation_report("restore", title, r.user, reporting::_restore_report_headers(lang),
                                         {row}, restore_pdf(title, lang), ro);
  } catch (const std::exception& e) {
    // The name in the log is the target database, not the source one.
    spdlog::warn("restore {}: the report of the stop was not filed: {}", r.restore_db, e.what());
  }
}

}  // namespace brenmoor::app::restore::run_parts
