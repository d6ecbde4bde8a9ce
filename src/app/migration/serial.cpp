// Several databases migrated one after another, each under its own name, with one summary.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>

#include "app/auth/audit.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_changes.h"
#include "base/translations.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::migration {

namespace {

using detail::tmsg;

// Fractional seconds since the epoch; the run below uses only the difference between two readings.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The comma goes in front of a name once the text holds something: {"a", "b"} gives "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Each database goes through run_migration on its own, so a failure marks only that database and
// the next one still runs. The returned status is "error" as soon as one failed. A stop returns
// earlier with "cancelled", before the final audit entry and the report.
jobs::RunOutcome run_migration_serial(int source_server_id, const nlohmann::json& databases_list,
                                      int target_server_id, bool replace_if_exists, const std::string& user,
                                      const MigrationOptions& options) {
  std::vector<std::string> names;
  // The only string accepted is "all", which asks the source server for its list; another string
  // leaves names empty and is refused below. In an array, entries that are not strings are
  // skipped, while a name given twice is run twice.
  if (databases_list.is_string() && databases_list.get<std::string>() == "all") {
    names = metadata::list_databases_on_server(std::to_string(source_server_id));
  } else if (databases_list.is_array()) {
    for (const auto& n : databases_list)
      if (n.is_string()) names.push_back(n.get<std::string>());
  }
  // An empty list has to end here, because total is the divisor of the progress figures further
  // down.
  if (names.empty()) {
    const jobs::RunOutcome none{"error", "❌ " + tmsg("No databases to migrate.")};
    jobs::task_status_set({{"message", none.message}, {"running", false}, {"error", true}});
    return none;
  }
  const auto total = static_cast<long long>(names.size());
  // The language comes from the shared task status, with "en" when the entry is missing, is not a
  // string or is empty.
  const std::string lang = [] {
    const auto l = jobs::task_status_get("lang");
    return l.is_string() && !l.get<std::string>().empty() ? l.get<std::string>() : std::string("en");
  }();
  // A server without a stored name is shown by a translated text containing its id.
  auto display = [&](int id) {
    return metadata::get_server_name(std::to_string(id))
        .value_or(base::get_text(lang, "Server {id}", {{"id", std::to_string(id)}}));
  };
  const std::string source = display(source_server_id), target = display(target_server_id);

  // Every database would be its own target: refused before the first one is touched.
  const auto src = metadata::get_server_credentials(source_server_id);
  const auto tgt = metadata::get_server_credentials(target_server_id);
  // Different ids can still lead to one server, so the endpoints are compared as well. When the
  // credentials of either side cannot be found, only the ids decide.
  if (source_server_id == target_server_id || (src && tgt && same_server_endpoint(*src, *tgt))) {
    const jobs::RunOutcome refused{"error", "🛡️ " + tmsg("Source and target are the same server: every database "
                                                           "would be copied over itself.")};
    jobs::task_status_set({{"message", refused.message}, {"running", false}, {"error", true}});
    auth::log_audit(user, "migrate",
                    "Serial migration blocked: source and target are the same server (" + source + " → " + target + ").",
                    false);
    return refused;
  }

  // The status is shared with other tasks, so what an earlier one left is overwritten, above all a
  // cancel_requested that would stop this run at its first check.
  jobs::task_status_set(
      {{"running", true},
       {"message", "🔄 " + tmsg("Serial migration: {total} databases ({source} → {target})",
                                {{"total", std::to_string(total)}, {"source", source}, {"target", target}})},
       {"error", false},
       {"progress", 0},
       {"log", jobs::Record::array()},
       {"server_name", target},
       {"repository_name", tmsg("Serial migration")},
       {"cancel_requested", false}});

  long long done = 0;
  std::size_t changes = 0;  // of the runs that finished, kept with this job
  std::vector<std::string> errors;
  std::vector<reports::Row> rows;
  const double start = now_seconds();
  // Without a job id, the registry cannot be asked for a stop; the flag in the task status still
  // can.
  const bool job_stops = !options.job_id.empty();
  bool one_stopped = false;  // the last database's own run ended by a stop
  // The loop goes one step past the last index on purpose. With 3 names, the stop check runs for i
  // = 0 to 3, so a stop made during the third database is still reported as a stop, not as a
  // completed run.
  for (std::size_t i = 0; i <= names.size(); ++i) {
    const auto flag = jobs::task_status_get("cancel_requested");
    if (one_stopped || (flag.is_boolean() && flag.get<bool>()) ||
        (job_stops && jobs::_backup_cancel_requested(options.job_id))) {
      const jobs::RunOutcome stop{"cancelled", "⛔️ " + tmsg("Serial migration stopped. Completed {done}/{total} "
                                                             "databases.",
                                                             {{"done", std::to_string(done)},
                                                              {"total", std::to_string(total)}})};
      // The flag is cleared along with the final message, as the stop has now been answered.
      // Progress stays at the share reached: 2 of 5 gives 40.
      jobs::task_status_set(
          {{"message", stop.message},
           {"running", false},
           {"error", true},
           {"cancel_requested", false},
           {"progress", static_cast<long long>(static_cast<double>(done) / static_cast<double>(total) * 100.0)}});
      return stop;
    }
    if (i == names.size()) break;
    const auto& db = names[i];
    // Progress counts the databases already behind, while the message counts from one: for the
    // second of 3 it shows 33 and "2/3".
    jobs::task_status_set(
        {{"progress", static_cast<long long>(static_cast<double>(i) / static_cast<double>(total) * 100.0)},
         {"message", "🔄 " + tmsg("Migration {i}/{total}: {db}...",
                                  {{"i", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"db", db}})}});
    std::string status = "OK";
    try {
      // A copy is changed so that single runs send no reports, while options keeps the caller's
      // choice for the one report at the end.
      MigrationOptions one = options;
      one.send_email_report = false;
      one.send_gotify_report = false;
      const auto outcome = run_migration(source_server_id, db, target_server_id, db, replace_if_exists, user, one);
      if (!outcome.ok()) status = "ERROR";
      if (outcome.ok()) changes += outcome.changes;
      one_stopped = outcome.status == "cancelled";
    } catch (const std::exception& e) {
      // The exception ends here so that the remaining databases get their turn; its text becomes
      // the status in the report row.
      spdlog::error("run_migration_serial: błąd dla bazy {}: {}", db, e.what());
      status = std::string("ERROR: ") + e.what();
    }
    if (status != "OK") errors.push_back(db);
    // The cells must keep the order and number of the headers from _migration_report_headers, with
    // dashes where there is no value to give.
    rows.push_back({source, db, target, db, "-", "-", "-", status});
    // A failed single run can leave error set in the shared status, as refuse_existing_target
    // does. It is cleared for the next database; the final value comes from errors.
    jobs::task_status_set({{"error", false}});
    // Counts databases tried, whatever their result, so the summary can name errors among them.
    done = static_cast<long long>(i) + 1;
  }

  std::string summary =
      "✅ " + (errors.empty() ? tmsg("Serial migration completed: {done} databases.", {{"done", std::to_string(done)}})
                              : tmsg("Serial migration completed: {done} databases. Errors: {errors}.",
                                     {{"done", std::to_string(done)}, {"errors", joined(errors)}}));
  // Copies that changed what their source had make the whole run one "with changes", as its job says.
  if (errors.empty()) summary = reporting::with_changes_said(summary, changes);
  jobs::task_status_set({{"message", summary},
                         {"running", false},
                         {"error", !errors.empty()},
                         {"progress", 100},
                         {"cancel_requested", false}});
  // The single runs write to the same status, so the log may no longer be an array; push_back on a
  // JSON string or object would throw.
  jobs::task_status_update([&](jobs::Record& ts) {
    if (!ts.contains("log") || !ts["log"].is_array()) ts["log"] = jobs::Record::array();
    ts["log"].push_back(summary);
  });
  std::string details = "Serial migration: " + std::to_string(done) + " databases (" + source + " → " + target + ")";
  if (!errors.empty()) details += ", errors: " + std::to_string(errors.size());
  auth::log_audit(user, "migrate", details, errors.empty());

  // Rounded to hundredths: 12.3456 seconds becomes 12.35.
  const double elapsed = std::round((now_seconds() - start) * 100.0) / 100.0;
  const std::string rlang = reporting::_get_report_language();
  reporting::OpsReportOptions o;
  o.send_email_report = options.send_email_report;
  o.send_gotify_report = options.send_gotify_report;
  o.email_subject = base::get_text(rlang, "Report subject migration serial", {{"timestamp", reporting::report_time_text(rlang)}});
  // Every database has been tried by now and each failure added one entry to errors, so 5
  // databases with 2 errors give 3 successes.
  o.email_body = base::get_text(rlang, "Report body migration serial",
                                {{"elapsed", reporting::format_seconds(elapsed)},
                                 {"n", std::to_string(total)},
                                 {"success", std::to_string(total - static_cast<long long>(errors.size()))},
                                 {"errors", std::to_string(errors.size())}});
  o.filename_stem = "migration_serial";
  o.metadata = {{"databases", names}, {"errors", errors}};
  o.server_id = target_server_id;
  // The databases are already copied at this point, so a report that fails is only logged and does
  // not alter the outcome.
  try {
    reporting::_finalize_ops_report("migration",
                                    base::get_text(rlang, "Migration report serial title", {{"n", std::to_string(total)}}),
                                    user, reporting::_migration_report_headers(rlang), rows, rlang, o);
  } catch (const std::exception& e) {
    spdlog::warn("serial migration report: {}", e.what());
  }
  return {errors.empty() ? "ok" : "error", summary, changes};
}

}  // namespace brenmoor::app::migration
