/*
 * Starts restores on worker threads: one backup file into its own or another database, or the
 * files of one day for several databases. Each handler gates the request, settles the servers,
 * tests rights, names and the origin of uploaded files, then copies what the run needs into an
 * options struct and calls launch_restore, which turns the launch result into an answer. On the
 * worker, _run_restore_job or _run_restore_all_job calls the run, keeps its last message in the
 * job's row and sets the slot's status. The job id in the options ties the two halves together, so
 * it must be the same id that launch_restore is given.
 */
#include "app/backup/restore_routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/launch_common.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/servers.h"
#include "util/redact.h"
#include "util/text.h"

namespace brenmoor::app::backup {

using core::Request;
using core::Response;

namespace {

// Null keeps "no server" apart from every number in the run's options.
nlohmann::json id_json(std::optional<int> id) { return id ? nlohmann::json(*id) : nlohmann::json(nullptr); }

std::optional<long long> repository_of(const Request& req) { return launch::posted_repository(req); }

nlohmann::json repo_json(std::optional<long long> id) {
  return id ? nlohmann::json(*id) : nlohmann::json(nullptr);
}

//! The refusal text of a backup file name that is no plain name, else nothing.
std::optional<std::string> bad_file_name(const std::string& file) {
  // The check reports by throwing, and this turns the exception into a text the handlers can
  // answer with. Only a PreflightError counts as a refusal; any other exception passes on to the
  // caller.
  try {
    db_engines::assert_safe_filename(file);
    return std::nullopt;
  } catch (const db_engines::PreflightError& e) {
    return std::string(e.what());
  }
}

//! The start answer of a restore: JSON for JSON calls, else the manual backup and restore page.
Response started(Request& req, const std::string& job_id) {
  if (req.wants_json())
    return core::json({{"ok", true},
                       {"message", base::get_text(launch::lang_of(req),
                                                  "Restore operation started. Watch the monitor below.")},
                       {"job_id", job_id}});
  return core::redirect("/multi_ui");
}

//! What a restore start names: its job, the server it writes to, the one database it is about.
struct RestoreStart {
  std::string job_id;
  std::string label;
  std::optional<int> server_id;
  // Set only when a single restore goes into the database name it came from. Restores through
  // /restore_to_target and restores of a day leave it empty.
  std::optional<std::string> database{};
  // The empty default lets a start go without a hook, as the restore of a day does.
  std::function<void()> on_accepted{};
  std::vector<std::string> names{};  // the request's names the job acts on
};

// Declared ahead because launch_restore ends in it, while its body stands further down.
Response could_not_start(Request& req);

//! Starts a restore job on its server; the refusal answer when all slots are taken or the worker
//! could not start. (Two restores into one database are kept apart by the restore run's own target
//! lock.)
std::optional<Response> launch_restore(Request& req, RestoreStart start, std::function<void(jobs::JobSlot&)> body) {
  jobs::JobFields fields;
  fields.kind = "restore";
  fields.server_id = start.server_id;
  // start is this function's own copy, so the name can be moved out of it; the label, names and
  // hook are still read below and are copied.
  fields.database = std::move(start.database);
  fields.user = auth::session_user(req.session());
  const jobs::JobSpec spec{.id = start.job_id,
                           .label = start.label,
                           .fields = fields,
                           .names = start.names,
                           .on_accepted = start.on_accepted};
  // Unlike the backup handlers, this does not ask for a bad name first. launch reports bad_name,
  // and the reason is then fetched with the same spec, which is why spec is a local that outlives
  // the call.
  switch (jobs::launch(spec, std::move(body))) {
    case jobs::Launch::started:
      return std::nullopt;
    case jobs::Launch::bad_name:
      return launch::refuse(req, 400, jobs::bad_job_name(spec, launch::lang_of(req)).value_or(""), "/multi_ui",
                            true);
    case jobs::Launch::slots_full:
      return launch::refuse(req, 409, jobs::_job_slots_full_message(launch::lang_of(req)),
                            "/multi_ui?error=job_limit");
    // Leaves the switch for the 500 at the end. There is no default branch, so a result added to
    // the enum later would end there too.
    case jobs::Launch::not_started:
      break;
  }
  return could_not_start(req);
}

//! The refusal of a non-administrator's restore of an uploaded file (audited); `origin` gets the
//! file's origin for the start's audit row.
std::optional<Response> refuse_upload_restore(Request& req, const std::string& db, const std::string& file,
                                              std::optional<int> server_id, std::optional<long long> repository_id,
                                              std::optional<repository_files::UploadOrigin>& origin) {
  // A value is the refusal's text, and nothing lets the restore go on. The origin comes back
  // through the last argument, so the denial's audit row here and the start's row in the caller
  // can both describe the upload.
  const auto refused = repository_files::upload_restore_refusal(
      req.session(), db, file, server_id ? std::optional<std::string>(std::to_string(*server_id)) : std::nullopt,
      repository_id, launch::lang_of(req), &origin);
  if (!refused) return std::nullopt;
  auth::log_audit(auth::session_user(req.session()), "restore",
                  "Access denied to restore uploaded file: " + file + repository_files::origin_audit_note(origin) +
                      ", database: " + db,
                  false);
  return launch::refuse(req, 403, *refused, "/multi_ui", true);
}

Response could_not_start(Request& req) {
  return launch::refuse(req, 500, req.t("The operation could not be started."), "/multi_ui", true);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" allows one last pass at the very end of the text. For "hr," the first pass takes "hr"
  // and sets start to 2, which is the size; substr(2, 0) is valid and empty, so nothing is added,
  // and start 3 ends the loop. An empty text gives an empty list.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = util::trim(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace

namespace {

//! The job's last word into its row (message and log): the monitor ends on it, never on the stop
//! request's own line, which the row holds until the run has answered.
void keep_last_word(const std::string& job_id, const jobs::RunOutcome& outcome) {
  // A run without a message leaves the row as it stands instead of blanking it.
  if (outcome.message.empty()) return;
  jobs::JobTouch t;
  t.message = outcome.message;
  t.log_line = outcome.message;
  jobs::_touch_job(job_id, t);
}

}  // namespace

void _run_restore_job(jobs::JobSlot& slot, const std::string& db, const std::string& file, const std::string& user,
                      restore::RestoreOptions options) {
  const std::string job_id = options.job_id.value_or("");
  // "error" is the starting value, so only a run that returned an outcome can change it; after an
  // exception it still holds.
  std::string status = "error";
  try {
    // A returned outcome gets a history row from this function only when it was cancelled. The
    // exception branch below writes its own row with "ERROR".
    const auto outcome = restore::run_restore(db, file, user, options);
    status = outcome.status;
    // The run's last word (its summary, its failure with the import's own text, or its stop) goes
    // with the job into the operation history.
    keep_last_word(job_id, outcome);
    // A stopped restore is one in the history too, as a stopped backup is.
    if (status == "cancelled")
      reporting::log_history_or_warn(
          "Restore", options.target_db && !options.target_db->empty() ? *options.target_db : db, file,
          "CANCELLED", user, reporting::history_server_id(options.server_id));
  } catch (const std::exception& e) {
    // The log takes the exception's raw text, while the message built next for the monitor and the
    // job's row goes through redact_paths.
    spdlog::error("restore {}: {}", db, e.what());
    // A run that could not even begin (its server or repository unreadable) still says why.
    const std::string msg = "❌ " + jobs::_task_msg("Restore error: {details}", {{"details", util::redact_paths(e.what())}});
    // The shared monitor and the job's row are separate places, so the failure is written to both,
    // here and by keep_last_word. Setting running to false keeps the monitor from showing a run
    // that has ended.
    jobs::task_status_set({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}});
    keep_last_word(job_id, jobs::RunOutcome{.status = "error", .message = msg});
    // The history names the database that was written to: restoring "hr" into "hr_test" gives a
    // row for "hr_test". A missing or empty target falls back to the source name.
    reporting::log_history_or_warn("Restore", options.target_db && !options.target_db->empty() ? *options.target_db : db,
                                   file, "ERROR", user, reporting::history_server_id(options.server_id));
  }
  slot.set_status(status);
}

// The counterpart of _run_restore_job for a whole day, with a date in place of the file. An
// exception puts its text into the job's row as message and log line, and the status keeps its
// starting value "error".
void _run_restore_all_job(jobs::JobSlot& slot, const std::string& date, const std::string& user,
                          restore::RestoreAllOptions options) {
  std::string status = "error";
  try {
    const auto outcome = restore::run_restore_all(date, user, options);
    status = outcome.status;
    keep_last_word(options.job_id.value_or(""), outcome);
  } catch (const std::exception& e) {
    spdlog::error("restore_all {}: {}", date, e.what());
    jobs::JobTouch t;
    t.message = t.log_line = "❌ " + std::string(e.what());
    jobs::_touch_job(options.job_id.value_or(""), t);
  }
  slot.set_status(status);
}

Response restore(Request& req) {
  if (auto denied = launch::gate_page(req, "restore")) return *denied;
  const auto database = launch::field(req, "database");
  const auto backup_file = launch::field(req, "backup_file");
  // Only an absent field is refused here; an empty one counts as given and is left to the later
  // checks.
  if (!database || !backup_file)
    return core::text("Bad Request: missing field 'database' or 'backup_file'", 400);
  const std::string& db = *database;
  const std::string& file = *backup_file;
  const std::optional<int> posted = launch::posted_id(req, "server_id");
  const std::optional<int> acting = launch::effective_server_id(posted);
  const auto repository_id = repository_of(req);
  // A blank target is the same as none: the restore then goes into the database the backup was
  // made of.
  const std::string target = util::trim(launch::field(req, "target_db").value_or(""));
  const std::string user = launch::user_of(req);
  const auto session_user = auth::session_user(req.session());
  if (!acting) return launch::no_server(req, "/multi_ui");
  if (auto refused = launch::refuse_unknown_repository(req, repository_id, "restore", "/multi_ui")) return *refused;

  // Rights are needed at both ends, for the database the backup holds and for the one it is
  // written to. A user allowed only "hr" can neither restore "sales" into "hr" nor "hr" into
  // "sales".
  if (!launch::database_allowed(req, db, acting)) {
    auth::log_audit(
        session_user, "restore",
        "Access denied to restore source database: " + db + ", server: " + launch::id_or_none(posted), false);
    return launch::refuse(req, 403, req.t("Access denied."), "/dashboard?error=brak_uprawnien");
  }
  if (!target.empty() && !launch::database_allowed(req, target, acting)) {
    auth::log_audit(
        session_user, "restore",
        "Access denied to restore target database: " + target + ", server: " + launch::id_or_none(posted),
        false);
    return launch::refuse(req, 403, req.t("Access denied."), "/dashboard?error=brak_uprawnien");
  }
  const std::string engine = launch::engine_of(acting);
  // Without a target the source name is simply checked twice, which keeps this to one loop.
  for (const std::string& name : {db, target.empty() ? db : target})
    if (auto bad = launch::bad_db_name(name, engine))
      return launch::refuse(req, 400, *bad, "/multi_ui", true);
  if (auto bad = bad_file_name(file)) return launch::refuse(req, 400, *bad, "/multi_ui", true);
  // Declared outside the check because audit_start below adds its note to the audit row of the
  // start.
  std::optional<repository_files::UploadOrigin> origin;
  if (auto refused = refuse_upload_restore(req, db, file, acting, repository_id, origin)) return *refused;

  launch::set_monitor_lang(req);
  const std::string server_name = metadata::get_server_name(std::to_string(*acting)).value_or("");
  const std::string job_id = "restore-" + launch::ns_clock();
  restore::RestoreOptions o;
  // Source and target server are the same on this route, so one id is enough and source_server_id
  // stays unset.
  o.server_id = id_json(acting);
  o.repository_id = repo_json(repository_id);
  if (!target.empty()) o.target_db = target;
  o.send_email_report = reporting::_request_bool_flag("send_email_report", true);
  o.send_gotify_report = reporting::_request_bool_flag("send_gotify_report", false);
  o.job_id = job_id;
  // Taken now, because the worker gets only copied values and has no session to ask.
  o.administrator = auth::_session_is_admin(req.session());
  const auto audit_start = [&] {
    auth::log_audit(user, "restore",
                    "Started restore: " + (target.empty() ? db : target) + " from file: " + file +
                        ", server: " + server_name + repository_files::origin_audit_note(origin),
                    true);
  };
  // The job names its database only if the restore goes into the name it came from. With "hr"
  // restored into "hr_test" the field stays empty, while the label still reads "restore:hr".
  if (auto refused = launch_restore(
          req,
          {.job_id = job_id,
           .label = "restore:" + db,
           .server_id = acting,
           .database = target.empty() || target == db ? std::optional<std::string>(db) : std::nullopt,
           .on_accepted = audit_start,
           .names = {db, file, target}},
          [db, file, user, o](jobs::JobSlot& slot) { _run_restore_job(slot, db, file, user, o); }))
    return *refused;
  return started(req, job_id);
}

// Differs from restore in that source and target server are posted separately, and in that a
// missing or empty database or file leads back to the page without a 400.
Response restore_to_target(Request& req) {
  if (auto denied = launch::gate_page(req, "restore")) return *denied;
  const std::string source_db = launch::field(req, "source_db").value_or("");
  const std::string file = launch::field(req, "backup_file").value_or("");
  if (source_db.empty() || file.empty()) return core::redirect("/multi_ui");
  const std::string posted_target = util::trim(launch::field(req, "target_db_name").value_or(""));
  // Always filled from here on, so the run gets an explicit target_db even when the name does not
  // change.
  const std::string target = posted_target.empty() ? source_db : posted_target;
  const std::string user = launch::user_of(req);
  const std::string lang = launch::lang_of(req);
  launch::set_monitor_lang(req);

  const std::optional<int> source = launch::effective_server_id(launch::posted_id(req, "source_server_id"));
  std::optional<int> target_server;
  // The rule on the two servers is kept by _enforce_restore_same_server, which refuses by throwing
  // std::invalid_argument; its text becomes the 400 answer. The posted target is handed over as
  // raw text, so reading it as an id is left to that call.
  try {
    const std::string raw_target = util::trim(launch::field(req, "target_server_id").value_or(""));
    auto t = repository_files::_enforce_restore_same_server(
        source ? std::optional<std::string>(std::to_string(*source)) : std::nullopt,
        raw_target.empty() ? std::nullopt : std::optional<std::string>(raw_target), lang);
    if (t) target_server = static_cast<int>(*t);
  } catch (const std::invalid_argument& e) {
    return launch::refuse(req, 400, e.what(), "/multi_ui?error=restore_server");
  }
  // Only the target is required. The source may still be absent, which is why it goes on through
  // id_json and id_or_none.
  if (!target_server) return launch::no_server(req, "/multi_ui");
  const auto session_user = auth::session_user(req.session());
  // Each name is checked on its own server: the source database on the source, the target below on
  // the server written to. One check for both would miss an allow list that differs between
  // servers.
  if (!launch::database_allowed(req, source_db, source)) {
    auth::log_audit(
        session_user, "restore",
        "Access denied to restore source database: " + source_db + ", server: " + launch::id_or_none(source),
        false);
    return launch::refuse(req, 403, req.t("Access denied."), "/dashboard?error=brak_uprawnien");
  }
  // The target is checked on the server the restore writes to, also when it defaults to the source.
  if (!launch::database_allowed(req, target, target_server)) {
    auth::log_audit(session_user, "restore",
                    "Access denied to restore target database: " + target +
                        ", server: " + launch::id_or_none(target_server),
                    false);
    return launch::refuse(req, 403, req.t("Access denied."), "/dashboard?error=brak_uprawnien");
  }
  // The rules are those of the server written to, and the source name is held to them as well.
  const std::string engine = launch::engine_of(target_server);
  for (const auto& name : {source_db, target})
    if (auto bad = launch::bad_db_name(name, engine))
      return launch::refuse(req, 400, *bad, "/multi_ui", true);
  if (auto bad = bad_file_name(file)) return launch::refuse(req, 400, *bad, "/multi_ui", true);

  const auto repository_id = repository_of(req);
  if (auto refused = launch::refuse_unknown_repository(req, repository_id, "restore", "/multi_ui")) return *refused;
  std::optional<repository_files::UploadOrigin> origin;
  // Asked with the source database and source server, not the target's, since the file is a backup
  // of the source.
  if (auto refused = refuse_upload_restore(req, source_db, file, source, repository_id, origin)) return *refused;
  const std::string job_id = "restore-" + launch::ns_clock();
  restore::RestoreOptions o;
  // server_id is where the restore writes and source_server_id where the backup belongs;
  // exchanging them would make the restore write to the source.
  o.server_id = id_json(target_server);
  o.repository_id = repo_json(repository_id);
  o.target_db = target;
  o.source_server_id = id_json(source);
  o.send_email_report = reporting::_request_bool_flag("send_email_report", true);
  o.send_gotify_report = reporting::_request_bool_flag("send_gotify_report", false);
  o.job_id = job_id;
  o.administrator = auth::_session_is_admin(req.session());
  const auto audit_start = [&] {
    if (origin)
      auth::log_audit(user, "restore",
                      "Started restore: " + target + " from file: " + file + repository_files::origin_audit_note(origin),
                      true);
  };
  if (auto refused = launch_restore(
          req,
          {.job_id = job_id,
           .label = "restore:" + source_db,
           .server_id = target_server,
           .on_accepted = audit_start,
           .names = {source_db, file, target}},
          [source_db, file, user, o](jobs::JobSlot& slot) { _run_restore_job(slot, source_db, file, user, o); }))
    return *refused;
  return started(req, job_id);
}

namespace {

// Serves both day routes. With selected set, a source server and a non-empty list are required,
// and the target defaults to the source. Otherwise an empty list or "all" means every database,
// and "server_id" is accepted as a second name for the source.
Response restore_date(Request& req, bool selected) {
  if (auto denied = launch::gate_page(req, "restore_all")) return *denied;
  const std::optional<std::string> date = launch::field(req, "restore_date");
  // Ids by the one reader: 0 or a blank never stands for the active server (the front refused them).
  std::optional<int> posted_source = launch::posted_id(req, "source_server_id");
  if (!selected && !posted_source) posted_source = launch::posted_id(req, "server_id");
  const std::optional<int> posted_target = launch::posted_id(req, "target_server_id");
  std::string target_raw = posted_target ? std::to_string(*posted_target) : std::string();
  const auto repository_id = repository_of(req);
  const std::string databases = util::trim(launch::field(req, "databases").value_or(""));
  const std::string user = launch::user_of(req);
  const std::string lang = launch::lang_of(req);
  // Falls back to the stored active server, so an empty source below means that there is no active
  // server either.
  const std::optional<int> source = launch::effective_server_id(posted_source);

  if (!date || date->empty() || (selected && !source)) return launch::back(req, "/multi_ui");
  // Past this check the date is a real day in one fixed form, so it can stand in the job's label
  // and be compared as plain text with the dates taken from file names.
  if (!launch::is_naming_date(*date)) {
    const std::string text =
        base::get_text(lang, "Invalid backup date (expected YYYY-MM-DD): {date}", {{"date", *date}});
    if (req.wants_json()) return core::json_error(400, text);
    req.flash(text, "error");
    return launch::back(req, "/multi_ui");
  }
  // On /restore_all a blank field or "ALL" sets this and leaves the list empty. On
  // /restore_selected the word has no special meaning: "all" gives a list with one database of
  // that name.
  const bool all = !selected && (databases.empty() || util::lower_ascii(databases) == "all");
  std::vector<std::string> list = all ? std::vector<std::string>{} : split_list(databases);
  if (selected && list.empty()) return launch::back(req, "/multi_ui");
  if (selected && target_raw.empty()) {
    target_raw = std::to_string(*source);
  }

  std::optional<int> target;
  try {
    auto t = repository_files::_enforce_restore_same_server(
        source ? std::optional<std::string>(std::to_string(*source)) : std::nullopt,
        target_raw.empty() ? std::nullopt : std::optional<std::string>(target_raw), lang);
    if (t) target = static_cast<int>(*t);
  } catch (const std::invalid_argument& e) {
    return launch::refuse(req, 400, e.what(), "/multi_ui?error=restore_server");
  }
  // One of the two is enough to go on; the job below is booked on the target, or else on the
  // source.
  if (!source && !target) return launch::no_server(req, "/multi_ui");
  if (auto refused = launch::refuse_unknown_repository(req, repository_id, "restore_all", "/multi_ui"))
    return *refused;
  const auto session_user = auth::session_user(req.session());
  // For a user bound to a list of servers a missing source is refused as well, because
  // server_allowed never matches a missing id.
  if (!launch::server_allowed(req, source)) {
    auth::log_audit(session_user, "restore_all",
                    "Access denied to source server: " + launch::id_or_none(source), false);
    return launch::refuse(req, 403, req.t("You may not use the chosen server."),
                          "/dashboard?error=brak_uprawnien_serwer");
  }
  if (target && !launch::server_allowed(req, target)) {
    auth::log_audit(session_user, "restore_all",
                    "Access denied to target server: " + launch::id_or_none(target), false);
    return launch::refuse(req, 403, req.t("You may not use the chosen server."),
                          "/dashboard?error=brak_uprawnien_serwer");
  }

  // No value and a list are different things: an administrator's restore of all databases hands
  // over no list. For any other user it is replaced below by the names that user may access, so
  // the run is not left to choose by itself.
  std::optional<std::vector<std::string>> run_list;
  if (!all) run_list = list;
  if (!auth::_session_is_admin(req.session())) {
    // For "all" this starts empty and is filled from the source server; a posted list is taken as
    // it is, without looking for files of that date.
    std::vector<std::string> candidates = list;
    if (all && source) {
      // The databases of the source server that have a backup of that date.
      for (const auto& name : metadata::list_databases_on_server(std::to_string(*source))) {
        const auto files = repository_files::list_backups(name, std::to_string(*source), repository_id);
        if (std::any_of(files.begin(), files.end(), [&](const std::string& f) {
              return repository_files::_backup_date_from_filename(f) == *date;
            }))
          candidates.push_back(name);
      }
    }
    // Databases outside the user's rights drop out, and only an empty remainder is refused: of
    // "sales,hr" with rights on hr alone, the run gets hr.
    std::vector<std::string> kept;
    for (const auto& name : candidates)
      if (auth::can_access_database(req.session(), name, source)) kept.push_back(name);
    if (kept.empty()) {
      auth::log_audit(session_user, "restore_all", "Access denied – no databases allowed for restore", false);
      return launch::refuse(req, 403, req.t("You may not use the chosen databases."),
                            "/dashboard?error=brak_uprawnien_bazy");
    }
    run_list = kept;
    // The day's files of those databases: an uploaded one is the administrator's to restore.
    const std::optional<std::string> source_text =
        source ? std::optional<std::string>(std::to_string(*source)) : std::nullopt;
    for (const auto& name : kept)
      for (const auto& f : repository_files::list_backups(name, source_text, repository_id)) {
        if (repository_files::_backup_date_from_filename(f) != *date) continue;
        std::optional<repository_files::UploadOrigin> origin;
        // Returns from the whole handler, so one refused file of that day stops the restore for
        // all the kept databases, and does so before any job exists.
        if (auto refused = refuse_upload_restore(req, name, f, source, repository_id, origin)) return *refused;
      }
  }
  const std::string engine = launch::engine_of(target);
  // Without a list there are no names at this point, so there is nothing to check here.
  if (run_list)
    for (const auto& name : *run_list)
      if (auto bad = launch::bad_db_name(name, engine))
        return launch::refuse(req, 400, *bad, "/multi_ui", true);

  restore::RestoreAllOptions o;
  o.source_server_id = id_json(source);
  o.target_server_id = id_json(target);
  o.repository_id = repo_json(repository_id);
  o.databases = run_list;
  o.administrator = auth::_session_is_admin(req.session());
  o.send_email_report = reporting::_request_bool_flag("send_email_report", true);
  o.send_gotify_report = reporting::_request_bool_flag("send_gotify_report", false);
  launch::set_monitor_lang(req);
  const std::string job_id = "restore-" + launch::ns_clock();
  o.job_id = job_id;
  // A plain string for the worker to capture, instead of the optional around it.
  const std::string d = *date;
  // The server is never empty here, as a request with neither source nor target was answered
  // above. No acceptance hook is set, so this handler writes no audit row for the start.
  if (auto refused = launch_restore(req,
                                    {.job_id = job_id,
                                     .label = "restore_all:" + d,
                                     .server_id = target ? target : source,
                                     .names = run_list.value_or(std::vector<std::string>{})},
                                    [d, user, o](jobs::JobSlot& slot) { _run_restore_all_job(slot, d, user, o); }))
    return *refused;
  return started(req, job_id);
}

}  // namespace

// Both day routes are gated and audited under "restore_all", so the audit rows written here do not
// tell a selected restore from a whole day's.
Response restore_all(Request& req) { return restore_date(req, false); }
Response restore_selected(Request& req) { return restore_date(req, true); }

// All four accept POST only, because each starts a job that writes to databases.
void register_restore_routes(core::RouteTable& routes) {
  routes.add("/restore", {"POST"}, "restore", restore);
  routes.add("/restore_to_target", {"POST"}, "restore_to_target", restore_to_target);
  routes.add("/restore_all", {"POST"}, "restore_all", restore_all);
  routes.add("/restore_selected", {"POST"}, "restore_selected", restore_selected);
}

}  // namespace brenmoor::app::backup
