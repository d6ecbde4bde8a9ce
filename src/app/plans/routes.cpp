/*
 * Starts a plan run or answers an open-folder request, and registers the plan area's routes.
 * `plan_run` takes a request through the section check, then for a non-admin through the plan's
 * stored scope, and only then calls the engine. The checks come back as an optional response: a
 * filled one is the denial to send at once, an empty one lets the request go on. Both handlers end
 * in a redirect, so the browser lands on a page it can reload without repeating the POST.
 */
#include "app/plans/routes.h"

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/plans/plan_api.h"
#include "app/plans/plan_engine.h"
#include "app/plans/plans_page.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/values.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using OptText = std::optional<std::string>;

namespace {

struct PlanScopeRow {
  std::string name;
  OptText servers_json, databases_json, test_targets_json;
  std::optional<long long> server_id, test_target_server_id;
  std::string plan_mode = "backup";
};

// Gives nullopt only when no row has this id. The indexes below follow the SELECT order, so a
// column added in the middle shifts every later one.
std::optional<PlanScopeRow> read_scope(long long plan_id) {
  auto c = db::Conn::open(5);
  const auto rows = c.exec(
      "SELECT name, servers_json, databases_json, server_id, COALESCE(plan_mode, 'backup'), "
      "test_target_server_id, test_target_servers_json FROM backup_plans WHERE id = $1",
      {db::num(plan_id)});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows.front();
  PlanScopeRow s;
  s.name = r[0].value_or("");
  s.servers_json = r[1];
  s.databases_json = r[2];
  s.server_id = r[3] ? schedule::int_of_text(*r[3]) : std::nullopt;
  s.plan_mode = r[4].value_or("backup");
  s.test_target_server_id = r[5] ? schedule::int_of_text(*r[5]) : std::nullopt;
  s.test_targets_json = r[6];
  return s;
}

// Ids are 64-bit here but the access checks take an int. A plain cast would wrap 4294967297 to 1
// and check another server; out-of-range ids become nullopt instead.
std::optional<int> as_int(std::optional<long long> v) {
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// The fixed path stands in when `url_for` throws, so the user still gets back to the list.
core::Response to_plans(core::Request& req) {
  try {
    return core::redirect(req.app().url_for("plans"));
  } catch (const std::exception&) {
    return core::redirect("/plans");
  }
}

//! The denial of the first server or database of the plan outside the user's allow lists.
std::optional<core::Response> scope_denied(core::Request& req, long long plan_id, const PlanScopeRow& s) {
  const std::string what = "plan_run " + std::to_string(plan_id) + " ('" + s.name + "')";
  for (long long sid : schedule::plan_server_ids(s.servers_json, s.server_id))
    if (auto d = auth::require_access(req, "can_plans", as_int(sid), std::nullopt, "plan_run",
                                      what + ": server " + std::to_string(sid)))
      return d;
  // The database allow list as every area reads it; the plans right stands for the backup right here.
  nlohmann::json as_backup = req.session();
  // The right is set on a copy, so the user's real session does not gain it. The type tests come
  // first because indexing a JSON value that is no object with a key throws.
  if (as_backup.is_object() && as_backup.contains("permissions") && as_backup["permissions"].is_object())
    as_backup["permissions"]["can_backup_restore"] = true;
  for (const auto& [sid, dbname] : plan_db_pairs(s.servers_json, s.databases_json, s.server_id))
    if (!auth::can_access_database(as_backup, dbname, as_int(sid))) {
      // `can_access_database` yields only a yes or no, so the denial is written to the audit log
      // here.
      auth::log_audit(auth::session_user(req.session()), "plan_run", what + ": database " + dbname, false);
      return core::redirect("/dashboard?error=brak_uprawnien_bazy");
    }
  if (s.plan_mode == "test_restore") {
    // A test restore writes scratch databases on its test servers: the user must reach them too.
    std::vector<long long> targets;
    // The single target and the per-engine targets are both collected, and one refused server
    // stops the run.
    if (s.test_target_server_id) targets.push_back(*s.test_target_server_id);
    if (s.test_targets_json) {
      try {
        const auto v = nlohmann::json::parse(*s.test_targets_json, nullptr, true, false);
        // Maps an engine name to a server id: {"mssql": 4, "postgres": 0} adds only 4, since ids
        // below 1 are skipped.
        if (v.is_object())
          for (const auto& [engine, id] : v.items())
            if (auto n = schedule::int_reading(id); n && *n > 0) targets.push_back(*n);
      } catch (const std::exception&) {
      }
    }
    for (long long t : targets)
      if (auto d = auth::require_access(req, "can_plans", as_int(t), std::nullopt, "plan_run",
                                        what + ": test server " + std::to_string(t)))
        return d;
  }
  return std::nullopt;
}

}  // namespace

core::Response plan_run(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_plans", "plan_run")) return *denied;
  const long long plan_id = req.param_int("plan_id").value_or(0);
  const std::string user = auth::session_user(req.session()).value_or("system");
  // Admins skip the scope read, so for them an unknown plan id goes on to the engine. Others
  // return to the list without a run.
  if (!auth::_session_is_admin(req)) {
    const auto scope = read_scope(plan_id);
    if (!scope) return to_plans(req);
    if (auto denied = scope_denied(req, plan_id, *scope)) return *denied;
  }
  const bool started = execute_plan_internal(plan_id, user);
  // A run that did not start is logged too, with `started` as the success flag.
  auth::log_audit(
      user, "plan_run",
      std::string(started ? "Plan run started: " : "Plan run not started: ") + std::to_string(plan_id),
      started);
  return to_plans(req);
}

core::Response plan_open_folder(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_plans")) return *denied;
  const long long plan_id = req.param_int("plan_id").value_or(0);
  // The payload read and the scope check share one try block, so an error in either is logged and
  // ends as `done=failed`.
  try {
    const auto payload = read_plan_payload(plan_id);
    if (!payload) return core::redirect("/plans?done=missing");
    if (plan_scope_denial(req.session(), *payload)) return core::redirect("/plans?done=denied");
  } catch (const std::exception& e) {
    spdlog::error("plan_open_folder: {}", e.what());
    return core::redirect("/plans?done=failed");
  }
  // A folder opens only in the file manager of a desktop; on this server there is none to show it.
  spdlog::info("plan_open_folder: plan {}: no desktop on this host, nothing opened", plan_id);
  return core::redirect("/plans?done=no_folder");
}

// The name "plans" given to the last route is the one `to_plans` looks up; change both together.
void register_routes(core::RouteTable& routes) {
  routes.add("/plan_run/<int:plan_id>", {"POST"}, "plan_run", plan_run);
  routes.add("/plan_open_folder/<int:plan_id>", {"POST"}, "plan_open_folder", plan_open_folder);
  register_plan_api_routes(routes);
  routes.add("/plans", {"GET", "POST"}, "plans", plans);
}

}  // namespace brenmoor::app::plans
