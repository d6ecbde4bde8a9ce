/*
 * Answers the POST routes that copy databases or server roles between two servers. The two
 * database routes check the request, fill a Launch and pass it to start, which takes a job slot
 * and leaves the work to run_launch. The roles route takes no slot and does its dump and replay
 * before it answers. The worker gets its own copy of the Launch and reports through the shared
 * task status and its job record, since the request has been answered by then.
 */
#include "app/migration/routes.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "app/core/answer_text.h"
#include "app/core/request_ids.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/launch_common.h"
#include "app/backup/roles.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/migration/migration_run.h"
#include "app/reporting/report_settings.h"
#include "base/translations.h"
#include "db_engines/engine_traits.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::migration {

using core::Request;
using core::Response;
using nlohmann::json;
namespace launch = backup::launch;

namespace {

constexpr const char* kPickServers = "Choose the source and the target server.";  // a table key
constexpr const char* kNoServerRight = "You may not use the chosen server.";  // a table key

//! The request's JSON object when it is marked and parses to a non-empty object, else its form.
json input_of(const Request& req, std::initializer_list<const char*> fields) {
  // Lower-cased and then searched rather than compared, so "Application/JSON; charset=utf-8"
  // counts as JSON too.
  const std::string type = util::lower_ascii(req.header("Content-Type").value_or(""));
  const json* body = req.json();
  // A body of [] or {} falls through to the form. JSON values keep their types while form values
  // are all text, which is why the readers below accept both.
  if (type.find("application/json") != std::string::npos && body && body->is_object() && !body->empty())
    return *body;
  json out = json::object();
  // A field the form did not send stays absent instead of becoming an empty text.
  for (const char* f : fields)
    if (auto v = req.form(f)) out[f] = *v;
  return out;
}

// A missing name gives null, which the readers below turn into no id, a false flag or an empty
// text. The contains test has to come first: indexing a const JSON object with an absent key is
// undefined.
json field(const json& in, const char* name) { return in.contains(name) ? in[name] : json(); }

// Trimmed text, so " shop " gives "shop". A number, null or missing field gives an empty text,
// which migrate_database refuses.
std::string text_field(const json& in, const char* name) {
  const json v = field(in, name);
  return v.is_string() ? util::trim(v.get<std::string>()) : std::string();
}

bool listed_server_allowed(const Request& req, int id) {
  return launch::server_allowed(req, id);
}

// Nothing means the pair is accepted and the caller goes on. The order of the pair counts, and the
// names are compared exactly, so they must come lower-cased from migration_engine_of.
std::optional<Response> pair_refusal(const std::string& src, const std::string& tgt) {
  if (_MIGRATION_ENGINE_PAIRS.count({src, tgt})) return std::nullopt;
  return core::json_error(400, core::ui_text("Migration {source} → {target} is not supported.",
                                                {{"source", src}, {"target", tgt}}));
}

//! "Copy the server roles too" asked between two servers of an engine the panel has no roles copy
//! for (MySQL): refused before anything runs. Between engines the run goes on and its log says why.
std::optional<Response> roles_refusal(bool include_roles, const std::string& src, const std::string& tgt) {
  // With the flag set, mysql → mysql is refused here, while mysql → postgres passes because the
  // engines differ.
  if (!include_roles || src != tgt || roles_copy_offered(src, tgt)) return std::nullopt;
  return core::json_error(
      400, core::ui_text(detail::kNoRolesCopy, {{"engine", src}}) + " " +
               core::ui_text("Leave “Copy the server roles too” unchecked: the migration's summary names each "
                             "account the copied objects run as that the target server lacks."));
}

// Everything the worker needs, held by value because it outlives the request. A single run fills
// source_db and target_db; a serial run leaves them empty and sets databases, whose elements must
// all be strings.
struct Launch {
  int source_id = 0, target_id = 0;
  std::string source_db, target_db;
  std::optional<json> databases;  // set: the serial run
  bool replace = false, include_roles = false;
  std::string user;
  bool email = true, gotify = false;
  std::string job_id;
  std::string src_engine, tgt_engine;
};

// Reads the pair from _migrate_roles_internal: with true the second part is the list of warnings,
// with false the error text. Only the number of warnings goes to the log, and an empty list adds
// no line.
void append_roles_line(const std::pair<bool, json>& roles) {
  if (roles.first) {
    const std::size_t n = roles.second.is_array() ? roles.second.size() : 0;
    if (n > 0) jobs::_append_task_log("Roles migration warnings: " + std::to_string(n), jobs::_TASK_STATUS_LOG_KEEP);
  } else {
    // Anything other than a text is logged as its JSON, so an unexpected type cannot make this
    // throw.
    const std::string detail = roles.second.is_string() ? roles.second.get<std::string>() : roles.second.dump();
    jobs::_append_task_log("Roles migration error: " + detail, jobs::_TASK_STATUS_LOG_KEEP);
  }
}

//! The worker of both routes: the run under its job slot, the roles copy, the job's status.
void run_launch(jobs::JobSlot& slot, const Launch& l) {
  // Shared because the after_release callback below still needs it once this function's own
  // variables may be gone.
  auto final_monitor = std::make_shared<jobs::Record>();
  {
    // keep_owners stays false unless the roles copy below succeeds before the run.
    MigrationOptions o;
    o.send_email_report = l.email;
    o.send_gotify_report = l.gotify;
    o.job_id = l.job_id;
    std::optional<std::pair<bool, json>> roles;
    // PostgreSQL roles go first when asked for, so the dump can keep owners and grants; not for a
    // run that will be refused anyway (its target server is then left as it was).
    bool roles_first = l.include_roles && l.src_engine == l.tgt_engine &&
                       db_engines::engine_traits(l.src_engine).roles_with_server;
    // One name that fails its precheck turns roles_first off for the whole list, and the && then
    // skips the prechecks of the names after it. The loop stands outside the try below, so it
    // relies on each name being a string, which migrate_databases ensures.
    if (roles_first && l.databases) {
      for (const auto& n : *l.databases)
        roles_first = roles_first && migration_precheck_passes(l.source_id, n.get<std::string>(), l.target_id,
                                                               n.get<std::string>());
    } else if (roles_first) {
      roles_first = migration_precheck_passes(l.source_id, l.source_db, l.target_id, l.target_db);
    }
    // A failed roles copy does not stop the run. It leaves keep_owners false, and the PostgreSQL
    // load then gives objects of roles the target lacks to the new database's owner instead of
    // failing on them.
    if (roles_first) {
      roles = _migrate_roles_internal(l.source_id, l.target_id, l.user);
      o.keep_owners = roles->first;
    }
    jobs::RunOutcome outcome;
    // Both runs promise not to throw. Should an exception still come out, the catch takes the
    // monitor out of its running state and gives the job an error outcome.
    try {
      outcome = l.databases ? run_migration_serial(l.source_id, *l.databases, l.target_id, l.replace, l.user, o)
                            : run_migration(l.source_id, l.source_db, l.target_id, l.target_db, l.replace, l.user, o);
    } catch (const std::exception& e) {
      spdlog::error("migration worker: {}", e.what());
      outcome = {"error", "❌ " + std::string(e.what())};
      jobs::task_status_set({{"message", outcome.message}, {"running", false}, {"error", true}});
    }
    // The late copy serves engines whose roles need not go first and runs whose precheck failed,
    // and it needs an "ok" outcome, so a refused run leaves the target's roles alone. As it
    // excludes the early copy, roles are copied at most once. A failure here only adds a log line;
    // the outcome stays "ok".
    if (l.include_roles && !roles_first && outcome.ok()) roles = _migrate_roles_internal(l.source_id, l.target_id, l.user);
    if (roles) append_roles_line(*roles);

    // Taken after the roles lines, so the saved log holds them, and before the slot is released,
    // while the monitor still shows this run's last words.
    const auto snap = jobs::task_status_snapshot();
    *final_monitor = jobs::Record::object();
    // "running" is left out on purpose: writing these keys back can never make the monitor look
    // busy.
    for (const char* k : {"message", "error", "progress", "log"})
      if (snap.contains(k)) (*final_monitor)[k] = snap[k];
    // The job record gets its last message and the slot its status before the release, because the
    // callback below touches the monitor only.
    jobs::JobTouch t;
    t.message = outcome.message;
    t.phase = "done";
    jobs::_touch_job(l.job_id, t);
    slot.set_status(outcome.status);
  }
  // The release puts an idle monitor at rest and clears a refusal it does not read as final ("🛡️ ..."):
  // the run's own last word stays visible.
  slot.after_release([final_monitor] {
    jobs::task_status_update([&](jobs::Record& ts) {
      // A missing or non-boolean "running" counts as idle. Without this test the saved words could
      // land on a run that started right after the release.
      const bool idle = !(ts.contains("running") && ts["running"].is_boolean() && ts["running"].get<bool>());
      const bool wiped =
          !ts.contains("message") || !ts["message"].is_string() || ts["message"].get<std::string>().empty();
      // A message that survived the release is kept as it is; only a missing, non-text or empty
      // one is replaced.
      if (idle && wiped) {
        for (auto it = final_monitor->begin(); it != final_monitor->end(); ++it) ts[it.key()] = it.value();
      }
    });
  });
}

//! Takes the job slot and starts the worker; the answer of a started run or of a refusal.
Response start(Request& req, Launch l, const std::string& label, const std::string& started_text) {
  // The clock suffix tells apart repeated runs of the same database, and a serial run carries the
  // word "serial" in place of a name.
  l.job_id = jobs::_job_id_for("migrate-", l.databases ? "serial" : l.source_db, "-" + launch::ns_clock());
  jobs::JobFields f;
  f.kind = "migration";
  // The job is filed under the target server, with the source listed beside it, so its record
  // names both servers.
  f.server_id = l.target_id;
  f.other_server_ids = {l.source_id};
  // One field cannot name two databases, so it is set only when both names agree: shop → shop
  // gives "shop", while shop → shop_copy and a serial run leave it unset.
  if (!l.databases && l.source_db == l.target_db) f.database = l.source_db;
  // The worker captures l by value because this function returns while the run goes on.
  // on_accepted holds req by reference, so it must not be called after start has returned.
  const jobs::Launch started =
      jobs::launch({.id = l.job_id, .label = label, .fields = f, .on_accepted = [&] { launch::set_monitor_lang(req); }},
                   [l](jobs::JobSlot& slot) { run_launch(slot, l); });
  if (started == jobs::Launch::slots_full)
    return core::json_error(409, jobs::_job_slots_full_message(launch::lang_of(req)));
  // Any result other than started or slots_full ends here, so the success answer below is reached
  // only by a run that really started.
  if (started != jobs::Launch::started)
    return core::json_error(500, req.t("The operation could not be started."));
  // A caller that wants JSON gets the job id to follow the run; a plain form post is sent to the
  // page instead.
  if (req.wants_json()) return core::json({{"ok", true}, {"message", started_text}, {"job_id", l.job_id}});
  return core::redirect("/multi_ui");
}

//! Shared head of both launch routes: ids, flags and the engines.
struct Head {
  json in;
  // Empty when the value is missing or is no valid id. launch_of dereferences both, so a route has
  // to refuse empty ones first.
  std::optional<int> source_id, target_id;
  bool replace = false, include_roles = false, email = true, gotify = false;
};

// Only reads and refuses nothing; each route judges the ids itself. h.in must be filled first,
// since every later line reads from it.
Head read_head(const Request& req, std::initializer_list<const char*> fields) {
  Head h;
  h.in = input_of(req, fields);
  h.source_id = _migration_server_id(field(h.in, "source_server_id"));
  h.target_id = _migration_server_id(field(h.in, "target_server_id"));
  h.replace = _strict_flag(field(h.in, "replace_if_exists"));
  h.include_roles = _strict_flag(field(h.in, "include_roles"));
  // The report flags go through the reporting module's own reader, not _strict_flag. The values
  // passed, true for email and false for gotify, match the initial values in Head and Launch.
  h.email = reporting::_request_bool_flag("send_email_report", true, &h.in);
  h.gotify = reporting::_request_bool_flag("send_gotify_report", false, &h.in);
  return h;
}

// Needs both ids to be set. The engines are looked up once here, so the route's refusals and the
// worker's choice of roles order rest on the same answer. The caller adds the database names or
// the list, and start adds the job id.
Launch launch_of(const Request& req, const Head& h) {
  Launch l;
  l.source_id = *h.source_id;
  l.target_id = *h.target_id;
  l.replace = h.replace;
  l.include_roles = h.include_roles;
  l.user = launch::user_of(req);
  l.email = h.email;
  l.gotify = h.gotify;
  l.src_engine = migration_engine_of(l.source_id);
  l.tgt_engine = migration_engine_of(l.target_id);
  return l;
}

}  // namespace

std::optional<int> _migration_server_id(const json& raw) {
  // A text "0" is the default server's id; a JSON 0 is none.
  const auto id = core::parse_id(raw, raw.is_string());
  // Tests whether there is an id, not its value, so the default server's 0 gets through.
  return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

// Texts are compared exactly, without trimming or case folding: "1", "true" and 1.0 give true,
// while "True", "on", " 1" and 2 give false. For replace_if_exists that means an unclear value
// leaves an existing target database alone.
bool _strict_flag(const json& raw) {
  if (raw.is_boolean()) return raw.get<bool>();
  if (raw.is_number_integer() || raw.is_number_unsigned()) return raw.get<long long>() == 1;
  if (raw.is_number_float()) return raw.get<double>() == 1.0;
  if (raw.is_string()) return raw.get<std::string>() == "true" || raw.get<std::string>() == "1";
  return false;
}

// The checks run from cheap to specific: page right, required fields, rights to both databases and
// servers, engine pair, roles option, copy onto itself. Denied database and server rights are
// audited, incomplete input is not. No job slot is taken until start, so a refusal leaves no run
// behind.
Response migrate_database(Request& req) {
  if (auto denied = launch::gate_page(req, "migrate")) return *denied;
  const Head h = read_head(req, {"source_server_id", "target_server_id", "source_db", "target_db_name",
                                 "replace_if_exists", "include_roles", "send_email_report", "send_gotify_report"});
  const std::string source_db = text_field(h.in, "source_db");
  const std::string target_db = text_field(h.in, "target_db_name");
  const auto session_user = auth::session_user(req.session());
  if (source_db.empty() || target_db.empty())
    return core::json_error(400, core::ui_text("Choose the source database and enter the target database name."));
  if (!h.source_id || !h.target_id) return core::json_error(400, core::ui_text(kPickServers));
  // Each name is checked against its own server, because the right to a name on one server says
  // nothing about the other. The target name is checked as well, even though that database may not
  // exist yet.
  if (!auth::can_access_database(req.session(), source_db, *h.source_id)) {
    auth::log_audit(session_user, "migrate",
                    "Migration denied: no access to database " + source_db + " on server " +
                        std::to_string(*h.source_id),
                    false);
    return core::json_error(403, core::ui_text("You may not use this source database."));
  }
  if (!auth::can_access_database(req.session(), target_db, *h.target_id)) {
    auth::log_audit(session_user, "migrate",
                    "Migration denied: no access to database " + target_db + " on server " +
                        std::to_string(*h.target_id),
                    false);
    return core::json_error(403, core::ui_text("You may not use the database: ") + target_db);
  }
  if (!listed_server_allowed(req, *h.source_id) || !listed_server_allowed(req, *h.target_id)) {
    auth::log_audit(session_user, "migrate", "Migration denied: no access to source or target server.", false);
    return core::json_error(403, core::ui_text(kNoServerRight));
  }
  Launch l = launch_of(req, h);
  if (auto bad = pair_refusal(l.src_engine, l.tgt_engine)) return *bad;
  if (auto bad = roles_refusal(l.include_roles, l.src_engine, l.tgt_engine)) return *bad;
  // The run refuses it too (also for two records of one server); here it costs no job slot.
  if (l.source_id == l.target_id && util::lower_ascii(source_db) == util::lower_ascii(target_db))
    return core::json_error(
        400, req.t("The target is the source database itself. Choose another target server or database name."));
  l.source_db = source_db;
  l.target_db = target_db;
  return start(req, l, "migrate:" + source_db + " → " + target_db,
               base::get_text(launch::lang_of(req), "Migration started. Watch the monitor below."));
}

// Each database keeps its name on the target, so one list of names serves both sides, and two
// equal server ids are refused because every copy would be its own source. The list is settled
// here in full; the worker does not look at the user's rights again.
Response migrate_databases(Request& req) {
  if (auto denied = launch::gate_page(req, "migrate")) return *denied;
  const Head h = read_head(req, {"source_server_id", "target_server_id", "databases", "replace_if_exists",
                                 "include_roles", "send_email_report", "send_gotify_report"});
  const auto session_user = auth::session_user(req.session());
  if (!h.source_id || !h.target_id) return core::json_error(400, core::ui_text(kPickServers));
  if (!listed_server_allowed(req, *h.source_id) || !listed_server_allowed(req, *h.target_id)) {
    auth::log_audit(session_user, "migrate", "Serial migration denied: no access to server.", false);
    return core::json_error(403, core::ui_text(kNoServerRight));
  }
  Launch l = launch_of(req, h);
  if (auto bad = pair_refusal(l.src_engine, l.tgt_engine)) return *bad;
  if (auto bad = roles_refusal(l.include_roles, l.src_engine, l.tgt_engine)) return *bad;

  // A form value arrives as text, so a form can only ask for "all"; a list of names has to come as
  // JSON.
  const json raw = field(h.in, "databases");
  json names = json::array();
  // The same name must be allowed on both servers, as it is read on one and written on the other.
  auto allowed = [&](const std::string& n) {
    return auth::can_access_database(req.session(), n, *h.source_id) &&
           auth::can_access_database(req.session(), n, *h.target_id);
  };
  // "all" becomes a fixed list at this moment, so a database created later is not part of the run.
  // Names the user may not use are left out without an error, unlike in an explicit list.
  if (raw.is_string() && raw.get<std::string>() == "all") {
    for (const auto& n : metadata::list_databases_on_server(std::to_string(*h.source_id)))
      if (allowed(n)) names.push_back(n);
    if (names.empty()) return core::json_error(403, core::ui_text("The source server has no database you may use."));
  } else if (raw.is_array()) {
    for (const auto& e : raw) {
      // An element that is not text becomes its JSON text, so 2024 turns into "2024". This keeps
      // names a list of strings only, as the worker requires, and blank names are dropped.
      const std::string n = util::trim(e.is_string() ? e.get<std::string>() : e.dump());
      if (!n.empty()) names.push_back(n);
    }
    // One forbidden name refuses the whole request. The loop finishes before anything starts, so
    // there is never a run of just the allowed part.
    for (const auto& n : names)
      if (!allowed(n.get<std::string>())) {
        auth::log_audit(session_user, "migrate", "Migration denied: no access to database " + n.get<std::string>(),
                        false);
        return core::json_error(403, core::ui_text("You may not use the database: ") + n.get<std::string>());
      }
  } else {
    return core::json_error(400, core::ui_text("The 'databases' parameter must be a list of names or 'all'."));
  }
  // Reached with an empty list or one of blank names such as ["", " "]; the "all" branch has
  // already answered its own empty case.
  if (names.empty()) return core::json_error(400, core::ui_text("Choose at least one database to migrate."));
  if (l.source_id == l.target_id)
    return core::json_error(400, req.t("Source and target are the same server: every database would be copied over itself."));
  l.databases = names;
  return start(req, l, "migrate:serial " + std::to_string(names.size()),
               base::get_text(launch::lang_of(req), "Serial migration started ({n} databases). Watch the monitor below.",
                              {{"n", std::to_string(names.size())}}));
}

// Works within the request, with no job slot and no monitor, so the caller waits until the dump
// and the replay have ended.
Response migrate_roles_between_servers(Request& req) {
  if (auto denied = launch::gate_page(req, "roles_migrate")) return *denied;
  const json in = input_of(req, {"source_server_id", "target_server_id"});
  // A run of digits too long for an id is its own refusal.
  for (const char* k : {"source_server_id", "target_server_id"}) {
    const json v = field(in, k);
    // Only texts and integers are examined; other types become an empty text here and are left to
    // the id check below.
    const std::string t = v.is_string() ? util::trim(v.get<std::string>()) : (v.is_number_unsigned() || v.is_number_integer() ? v.dump() : "");
    // Nine digits always fit an int (999999999 is below 2147483647). "1234567890" has ten and is
    // called invalid here, while "abc" passes on and gets the request to choose the servers.
    if (t.size() > 9 && util::is_all_digits(t))
      return core::json_error(400, core::ui_text("Invalid source or target server id."));
  }
  const auto source_id = _migration_server_id(field(in, "source_server_id"));
  const auto target_id = _migration_server_id(field(in, "target_server_id"));
  if (!source_id || !target_id) return core::json_error(400, core::ui_text(kPickServers));
  const auto session_user = auth::session_user(req.session());
  if (!listed_server_allowed(req, *source_id) || !listed_server_allowed(req, *target_id)) {
    auth::log_audit(session_user, "roles_migrate", "Roles migration denied: no access to server.", false);
    return core::json_error(403, core::ui_text(kNoServerRight));
  }
  const std::string src_engine = migration_engine_of(*source_id), tgt_engine = migration_engine_of(*target_id);
  if (src_engine != tgt_engine)
    return core::json_error(400, core::ui_text("Roles cannot be copied between different engines yet (") + src_engine +
                                     " → " + tgt_engine + ").");
  // The engines are equal by now, so this refuses an engine without a roles copy, as mysql →
  // mysql.
  if (!roles_copy_offered(src_engine, tgt_engine))
    return core::json_error(400, core::ui_text(detail::kNoRolesCopy, {{"engine", src_engine}}));
  try {
    const auto dump = backup::dump_roles(*source_id, nullptr);
    // No result and a result without a path are treated alike: there is no script to replay, and
    // the target has not been touched.
    if (!dump || dump->path.empty())
      return core::json_error(500, core::ui_text("The roles dump of the source server could not be made."));
    const auto replay = backup::restore_roles(dump->path, *target_id);
    auto name = [](int id) { return metadata::get_server_name(std::to_string(id)).value_or(std::to_string(id)); };
    json warnings = json::array();
    for (const auto& w : dump->warnings) warnings.push_back(w);
    for (const auto& w : replay.warnings) warnings.push_back(w);
    auth::log_audit(session_user, "roles_migrate", "Roles migrated " + name(*source_id) + " → " + name(*target_id),
                    true);
    std::string message = "✅ " + core::ui_text("Roles migrated between servers.");
    if (!warnings.empty()) message += " " + core::ui_text("Warnings: {n}.", {{"n", std::to_string(warnings.size())}});
    return core::json({{"ok", true}, {"message", message}, {"warnings", warnings}});
  } catch (const std::exception& e) {
    // Covers the dump and the replay alike: the error goes to the program log, to a failed audit
    // row and, with its text, to the caller.
    spdlog::error("migrate_roles_between_servers: {}", e.what());
    auth::log_audit(session_user, "roles_migrate", std::string("Error migrating roles: ") + e.what(), false);
    return core::json_error(500, core::ui_text("Roles migration failed: ") + e.what());
  }
}

// The routes accept POST alone, as each of them can change a target server.
void register_routes(core::RouteTable& routes) {
  routes.add("/migrate_database", {"POST"}, "migrate_database", migrate_database);
  routes.add("/migrate_databases", {"POST"}, "migrate_databases", migrate_databases);
  routes.add("/migrate_roles_between_servers", {"POST"}, "migrate_roles_between_servers",
             migrate_roles_between_servers);
}

}  // namespace brenmoor::app::migration
