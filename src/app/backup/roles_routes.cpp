#include "app/backup/roles_routes.h"

#include <spdlog/spdlog.h>

#include <set>

#include "app/auth/access.h"
#include "app/core/answer_text.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/launch_common.h"
#include "app/backup/roles.h"
#include "app/core/request_ids.h"
#include "app/jobs/task_status.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::backup {

using core::Request;
using core::Response;

namespace {

//! A form or query id: nothing when absent or blank; `bad` set when present and not all digits.
std::optional<int> strict_id(const std::optional<std::string>& raw, bool& bad) {
  const std::string t = util::trim(raw.value_or(""));
  const auto id = t.empty() ? std::nullopt : core::parse_id(std::string_view(t), true);
  bad = !t.empty() && !id;
  return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

nlohmann::json id_json(std::optional<int> id) { return id ? nlohmann::json(*id) : nlohmann::json(nullptr); }

std::string target_name(std::optional<int> id) {
  if (id && *id != 0) return metadata::get_server_name(std::to_string(*id)).value_or(std::to_string(*id));
  return jobs::_task_msg("Default server");
}

std::string warnings_suffix(std::size_t n) {
  return n ? " " + core::ui_text("({n} warnings)", {{"n", std::to_string(n)}}) : "";
}

}  // namespace

Response dump_roles_route(Request& req) {
  if (auto denied = launch::gate_json(req, "roles_dump")) return *denied;
  bool bad = false;
  std::optional<int> sid = strict_id(launch::field(req, "server_id"), bad);
  if (bad) return core::json_error(400, core::ui_text("Invalid server_id."));
  const std::optional<int> rid = strict_id(launch::field(req, "repository_id"), bad);
  if (bad) return core::json_error(400, core::ui_text("Invalid repository_id."));
  if (!sid) sid = metadata::get_active_server_id();
  if (!sid) return core::json_error(400, core::ui_text("No server was chosen."));
  const auto user = auth::session_user(req.session());
  // Every role of the server is in the dump: it needs the right over the whole server.
  if (auto denied = auth::require(req, {.section = launch::SECTION,
                                        .server_id = sid,
                                        .whole_server = true,
                                        .audit_action = "roles_dump",
                                        .json = true}))
    return *denied;
  try {
    auto info = dump_roles(id_json(sid), id_json(rid));
    if (!info || info->path.empty()) {
      auth::log_audit(user, "roles_dump", "Error: roles dump file is empty", false);
      return core::json_error(500, core::ui_text("The roles dump could not be made (the file is empty)."));
    }
    const std::string server =
        sid ? metadata::get_server_name(std::to_string(*sid)).value_or(std::to_string(*sid))
            : jobs::_task_msg("Default server");
    auth::log_audit(user, "roles_dump", "Roles dump from server: " + server + ", path: " + info->path, true);
    return core::json({{"success", true},
                       {"message", "✅ " + core::ui_text("Roles dump saved.") + warnings_suffix(info->warnings.size())},
                       {"path", info->path},
                       {"server", server},
                       {"warnings", info->warnings}});
  } catch (const std::exception& e) {
    spdlog::error("Błąd zrzutu ról: {}", e.what());
    auth::log_audit(user, "roles_dump", std::string("Error dumping roles: ") + e.what(), false);
    return core::json_error(500, core::ui_text("Roles dump failed: ") + e.what());
  }
}

Response restore_roles_route(Request& req) {
  if (auto denied = launch::gate_json(req, "roles_restore")) return *denied;
  const auto user = auth::session_user(req.session());
  // A replay runs SQL as the server's administrator.
  if (auto denied = auth::require(req, {.admin = true, .audit_action = "roles_restore", .json = true}))
    return *denied;
  const std::string path = util::trim(launch::field(req, "roles_file_path").value_or(""));
  if (path.empty()) return core::json_error(400, core::ui_text("The path of the roles dump is missing."));
  bool bad = false;
  const std::optional<int> target = strict_id(launch::field(req, "target_server_id"), bad);
  if (bad) return core::json_error(400, core::ui_text("Invalid target_server_id."));
  const std::optional<int> acting = launch::effective_server_id(target);
  if (!acting) return core::json_error(400, core::ui_text("No server was chosen."));
  if (auto denied = auth::require(req, {.server_id = acting, .audit_action = "roles_restore", .json = true}))
    return *denied;
  try {
    const auto result = restore_roles(path, acting);
    const std::string name = target_name(acting);
    auth::log_audit(user, "roles_restore", "Roles restored to server: " + name + ", file: " + path, true);
    return core::json({{"success", true},
                       {"message", "✅ " + core::ui_text("Roles restored to the server: {name}", {{"name", name}}) +
                                       warnings_suffix(result.warnings.size())},
                       {"warnings", result.warnings}});
  } catch (const std::exception& e) {
    spdlog::error("Błąd przywracania ról: {}", e.what());
    auth::log_audit(user, "roles_restore",
                    "Error restoring roles to server " + launch::id_or_none(target) + ": " + e.what(), false);
    return core::json_error(500, core::ui_text("Roles restore failed: ") + e.what());
  }
}

Response api_list_role_dumps(Request& req) {
  if (auto denied = launch::gate_json(req, "roles_list")) return *denied;
  // A roles dump holds every role of its server: it is listed only to whoever may make one, so a
  // database allow list sees none.
  if (!auth::is_unrestricted(req.session()) && auth::get_user_allowed_databases(req.session())) {
    auth::log_audit(auth::session_user(req.session()), "roles_list",
                    "Access denied: roles dumps need the whole server (database allow list)", false);
    return core::json_error(403, core::ui_text("This needs the right over the whole server."));
  }
  bool bad = false;
  const std::optional<int> rid = strict_id(req.query("repository_id"), bad);
  if (bad) return core::json_error(400, core::ui_text("Invalid repository_id."));
  try {
    auto dumps = list_role_dumps(rid ? std::optional<long long>(*rid) : std::nullopt);
    const auto& s = req.session();
    const auto perms = s.find(auth::SESSION_PERMISSIONS);
    if (!auth::_session_is_admin(s) && perms != s.end() && perms->is_object()) {
      const auto list = perms->find("allowed_servers");
      if (list != perms->end() && !list->is_null() && !(list->is_array() && list->empty())) {
        std::set<std::string> labels;
        if (list->is_array())
          for (const auto& id : *list)
            if (id.is_number_integer()) labels.insert(roles_file_label(id.get<int>()));
        std::vector<nlohmann::ordered_json> kept;
        for (auto& d : dumps)
          if (labels.count(d["server_name"].get<std::string>())) kept.push_back(std::move(d));
        dumps = std::move(kept);
      }
    }
    return core::json({{"success", true}, {"dumps", dumps}});
  } catch (const std::exception& e) {
    spdlog::error("Błąd listowania zrzutów ról: {}", e.what());
    return core::json_error(500, core::ui_text("Listing the roles dumps failed: ") + e.what());
  }
}

void register_roles_routes(core::RouteTable& routes) {
  routes.add("/dump_roles", {"POST"}, "dump_roles_route", dump_roles_route);
  routes.add("/restore_roles", {"POST"}, "restore_roles_route", restore_roles_route);
  routes.add("/api/list_role_dumps", {"GET"}, "api_list_role_dumps", api_list_role_dumps);
}

}  // namespace brenmoor::app::backup
