/*
 * Turns a posted form or JSON call into a background backup, of one database or of a list on one
 * server, and answers without waiting for the run. Both handlers pass the same stages: the gate,
 * the fields, the server acted on, the allow lists, the job's names, and last jobs::launch, whose
 * result picks the answer. The worker lambdas hold copies, because the request and the handler's
 * locals are gone once the answer is out. A single backup reports through _run_single_backup, a
 * server backup hands a filled ServerBackupJob to run_all.
 */
#include "app/backup/launch_routes.h"

#include <spdlog/spdlog.h>

#include "app/core/answer_text.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/backup_run.h"
#include "app/backup/delete_route.h"
#include "app/backup/launch_common.h"
#include "app/backup/restore_routes.h"
#include "app/backup/roles_routes.h"
#include "app/backup/server_backup.h"
#include "app/core/guard.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_settings.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::backup {

using core::Request;
using core::Response;

namespace {

std::string thread_failure_text(const Request& req) { return req.t("The operation could not be started."); }

}  // namespace

void _run_single_backup(jobs::JobSlot& slot, const std::string& db, const std::string& user,
                        std::optional<int> server_id, std::optional<long long> repository_id) {
  const std::string& job_id = slot.id();
  std::string status = "ok";
  try {
    BackupOptions o;
    // An absent id goes to the run as JSON null and not as 0, so "none given" stays apart from a
    // number. The /backup route always has a server by now; its repository may be absent.
    o.server_id = server_id ? nlohmann::json(*server_id) : nlohmann::json(nullptr);
    o.repository_id = repository_id ? nlohmann::json(*repository_id) : nlohmann::json(nullptr);
    o.job_id = job_id;
    // Three ends are possible: a record with status "OK" keeps "ok", any other record gives
    // "error", and no record gives "cancelled". A record without a status key counts as an error,
    // because value() then yields "".
    if (auto result = run_backup(db, user, o)) {
      Record one = Record::array();
      one.push_back(*result);
      jobs::_set_job_details(job_id, jobs::_backup_results_to_job_details(one));
      const bool ok = result->value("status", "") == "OK";
      // The row is closed as one unit out of one even when the backup failed: progress 100, ok 0,
      // errors 1. Read success from the counters or the slot's status, not from the progress.
      jobs::JobTouch t;
      t.progress = 100;
      t.phase = "done";
      t.done = 1;
      t.total = 1;
      t.ok = ok ? 1 : 0;
      t.errors = ok ? 0 : 1;
      jobs::_touch_job(job_id, t);
      // The run's own record decides: the shared monitor may show another run's error.
      if (!ok) status = "error";
    } else {
      status = "cancelled";  // nothing back: the run was stopped
    }
  } catch (const std::exception& e) {
    status = "error";
    spdlog::error("backup single: {}", e.what());
  }
  slot.set_status(status);
}

Response backup(Request& req) {
  if (auto denied = launch::gate_page(req, "backup")) return *denied;
  const auto database = launch::field(req, "database");
  if (!database) return core::text("Bad Request: missing field 'database'", 400);
  const std::string& db = *database;
  const std::optional<int> posted = launch::posted_id(req, "server_id");
  // Rights, engine and run all take the acting id, while the denial's audit text shows the posted
  // one. With nothing posted and server 3 stored as active, the database is checked and backed up
  // on server 3, and a denial is logged as "server: None".
  const std::optional<int> acting = launch::effective_server_id(posted);
  const auto repository = launch::posted_repository(req);
  const std::string user = launch::user_of(req);
  if (!acting) return launch::no_server(req, "/dashboard");
  if (auto refused = launch::refuse_unknown_repository(req, repository, "backup", "/dashboard")) return *refused;

  if (!launch::database_allowed(req, db, acting)) {
    auth::log_audit(auth::session_user(req.session()), "backup",
                    "Access denied to backup database: " + db + ", server: " + launch::id_or_none(posted),
                    false);
    return launch::refuse(req, 403, req.t("Access denied."), "/dashboard?error=brak_uprawnien");
  }
  if (auto bad = launch::bad_db_name(db, launch::engine_of(acting)))
    return launch::refuse(req, 400, *bad, "/dashboard", true);

  launch::set_monitor_lang(req);
  const std::string label = metadata::get_server_name(std::to_string(*acting)).value_or("");
  // The clock at the end keeps the ids of two backups of the same database apart.
  const std::string job_id = jobs::_job_id_for("backup-", db, "-" + launch::ns_clock());
  jobs::JobFields fields;
  fields.kind = "backup";
  fields.server_id = acting;
  fields.database = db;
  // The success row hangs on the acceptance hook, so a start that is turned down is not logged as
  // started. The hook captures by reference and must therefore run before this handler returns.
  const jobs::JobSpec spec{
      .id = job_id,
      .label = "backup:" + db,
      .fields = fields,
      .on_accepted = [&] { auth::log_audit(user, "backup", "Started backup: " + db + ", server: " + label, true); }};
  // Asked before the launch so that the answer can carry the reason; a bad_name result from launch
  // itself would end in the general 500 below.
  if (auto bad = jobs::bad_job_name(spec, launch::lang_of(req))) return launch::refuse(req, 400, *bad, "/dashboard", true);
  // db is a reference into this handler's optional, but capturing it by value copies the string,
  // so the worker does not lean on the handler's stack.
  const jobs::Launch started = jobs::launch(
      spec,
      [db, user, acting, repository](jobs::JobSlot& slot) { _run_single_backup(slot, db, user, acting, repository); });
  if (started == jobs::Launch::slots_full) {
    auth::log_audit(user, "backup", "Rejected backup " + db + ": concurrent job limit", false);
    return launch::refuse(req, 409, jobs::_job_slots_full_message(launch::lang_of(req)),
                          "/dashboard?error=job_limit");
  }
  if (started != jobs::Launch::started)
    return launch::refuse(req, 500, thread_failure_text(req), "/dashboard", true);
  return core::_safe_redirect_back(req, "dashboard");
}

Response backup_server(Request& req) {
  if (auto denied = launch::gate_page(req, "backup_server")) return *denied;
  const bool json_call = req.wants_json();
  const auto repository = launch::posted_repository(req);
  // From here on an empty text means that no repository was named: the job's field stays unset and
  // the monitor shows "Active (settings)".
  const std::string repository_id = repository ? std::to_string(*repository) : "";
  const std::string databases = util::trim(launch::field(req, "databases").value_or(""));

  std::optional<int> sid = launch::posted_id(req, "server_id");
  if (!sid) sid = metadata::get_active_server_id();
  if (!sid) return json_call ? core::json_error(400, core::ui_text("No server was chosen.")) : core::redirect("/dashboard");
  if (auto refused = launch::refuse_unknown_repository(req, repository, "backup_server", "/multi_ui"))
    return *refused;
  const std::string server_id = std::to_string(*sid);
  const std::string multi_ui = launch::with_query("/multi_ui", {{"server_id", server_id}});

  // Comes before the databases are listed, so a refused caller never reaches that call.
  if (!launch::server_allowed(req, sid)) {
    auth::log_audit(auth::session_user(req.session()), "backup_server",
                    "Access denied to server: " + server_id, false);
    return json_call ? core::json_error(403, core::ui_text("You may not use the chosen server."))
                     : core::redirect("/dashboard?error=brak_uprawnien_serwer");
  }
  const std::string user = launch::user_of(req);

  std::vector<std::string> dbs;
  // Only the word "all", in any case, asks the server for its databases. An empty field gives an
  // empty list here and ends in the refusal below.
  if (util::lower_ascii(databases) == "all") {
    dbs = metadata::list_databases_on_server(server_id);
  } else {
    std::size_t start = 0;
    // For "sales, ,hr" the commas at 5 and 7 give "sales" and a blank piece, which is dropped; the
    // last search finds none, so the piece runs to the end at 10 and gives "hr". start is then 11
    // and the loop ends.
    while (start <= databases.size()) {
      auto comma = databases.find(',', start);
      if (comma == std::string::npos) comma = databases.size();
      const std::string piece = util::trim(databases.substr(start, comma - start));
      if (!piece.empty()) dbs.push_back(piece);
      start = comma + 1;
    }
  }
  // A name the engine's rules refuse is refused by its own backup run, which names it and why: one
  // odd database (any login that may create one can make it) never stops the backup of the others.
  if (!auth::_session_is_admin(req.session())) {
    // Names outside the user's rights drop out and the rest goes on: "sales,hr" with rights on hr
    // alone backs up hr. Only an empty remainder is refused.
    std::vector<std::string> kept;
    for (const auto& name : dbs)
      if (auth::can_access_database(req.session(), name, sid)) kept.push_back(name);
    dbs = std::move(kept);
  }
  if (dbs.empty())
    return json_call ? core::json_error(400, core::ui_text("No database you may back up.")) : core::redirect(multi_ui);

  launch::set_monitor_lang(req);
  std::string server_name = metadata::get_server_name(server_id).value_or("");
  if (server_name.empty()) server_name = jobs::_task_msg("Server") + " " + server_id;
  const std::string repo_name =
      !repository_id.empty() ? metadata::get_repository_name(repository_id).value_or("Repo " + repository_id)
                             : jobs::_task_msg("Active (settings)");
  const std::string job_id = jobs::_job_id_for("server-", server_id, "-" + launch::ns_clock());
  jobs::JobFields fields;
  fields.kind = "backup";
  fields.server_id = sid;
  // Writes the shared monitor, so it waits for acceptance: a start refused for full slots must not
  // overwrite what the monitor shows of another run.
  const auto show_start = [&] {
    const std::string start_msg =
        "📦 " + jobs::_task_msg("Backup from server: {server}", {{"server", server_name}});
    const std::string line1 = jobs::_task_msg("Server: {server} → Repository: {repo}",
                                              {{"server", server_name}, {"repo", repo_name}});
    const std::string line2 = jobs::_task_msg("Databases: {n}", {{"n", std::to_string(dbs.size())}});
    jobs::task_status_set({{"message", start_msg},
                           {"progress", 0},
                           {"server_name", server_name},
                           {"repository_name", repo_name},
                           {"log", jobs::Record::array({line1, line2})}});
  };

  ServerBackupJob job;
  job.dbs = dbs;
  job.user = user;
  job.server_id = server_id;
  job.sid = *sid;
  if (!repository_id.empty()) job.repository_id = repository_id;
  job.server_name = server_name;
  job.job_id = job_id;
  // The flags are read while the request is being served, and the worker gets only their values.
  job.send_email_report = reporting::_request_bool_flag("send_email_report", true);
  job.send_gotify_report = reporting::_request_bool_flag("send_gotify_report", false);
  job.include_roles_backup = reporting::_request_bool_flag("include_roles_backup", false);
  const jobs::JobSpec spec{.id = job_id, .label = server_name, .fields = fields, .names = dbs, .on_accepted = show_start};
  if (auto bad = jobs::bad_job_name(spec, launch::lang_of(req))) return launch::refuse(req, 400, *bad, multi_ui, true);
  const jobs::Launch started = jobs::launch(spec, [job](jobs::JobSlot& slot) { run_all(slot, job); });
  if (started == jobs::Launch::slots_full) {
    const std::string msg = jobs::_job_slots_full_message(launch::lang_of(req));
    return json_call ? core::json_error(409, msg)
                     : core::redirect(launch::with_query("/multi_ui",
                                                         {{"server_id", server_id}, {"error", "job_limit"}}));
  }
  // Needs no json_call switch, as refuse chooses between JSON and a redirect itself.
  if (started != jobs::Launch::started)
    return launch::refuse(req, 500, thread_failure_text(req), multi_ui, true);
  if (json_call)
    return core::json({{"ok", true},
                       {"message", jobs::_task_msg("Backup operation started. Watch the monitor below.")},
                       {"job_id", job_id}});
  return core::redirect(multi_ui);
}

void register_routes(core::RouteTable& routes) {
  routes.add("/backup", {"POST"}, "backup", backup);
  routes.add("/backup_server", {"POST"}, "backup_server", backup_server);
  register_restore_routes(routes);
  register_roles_routes(routes);
  register_delete_route(routes);
}

}  // namespace brenmoor::app::backup
