// What a killed restore left on a server, for the restore page: the list, putting an old content
// the journal names back under its own name, and dropping or putting back, on an explicit choice, a
// database of the panel's prefix that the journal does not name.
#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/core/request_ids.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/test_database.h"
#include "db_engines/base.h"
#include "metadata/servers.h"

namespace brenmoor::app::restore {

namespace {

//! The engines whose put-aside databases the panel puts back itself.
bool put_aside_back_built(const std::string& engine) {
  const auto* e = scratch_engine_for(engine);
  return e && e->can_put_back();
}

//! The server of the request's `server_id` as a swap server; nullopt when it is no PostgreSQL or
//! MySQL server of the catalogue.
std::optional<SwapServer> swap_server_of(int server_id) {
  const auto creds = metadata::get_server_credentials(server_id);
  if (!creds) return std::nullopt;
  SwapServer s;
  s.engine = creds->engine;
  const auto* engine = scratch_engine_for(s.engine);
  if (!engine || !engine->can_put_back()) return std::nullopt;
  s.conn = *creds;
  return s;
}


std::optional<int> server_id_of(core::Request& req) {
  auto v = req.query_int("server_id");
  if (!v) {
    const auto f = req.form("server_id");
    if (f) v = core::parse_id(std::string_view(*f), true);
  }
  if (!v || *v <= 0 || *v > 999999999) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

core::Response api_restore_leftovers(core::Request& req) {
  const auto sid = server_id_of(req);
  if (auto denied = auth::require_access(req, "can_backup_restore", sid, std::nullopt, "restore_leftovers"))
    return *denied;
  if (!sid) return core::json_error(400, req.t("Invalid server id"));
  const auto s = swap_server_of(*sid);
  if (!s) return core::json_error(400, req.t("Invalid server id"));
  nlohmann::json list = nlohmann::json::array(), logins = nlohmann::json::array();
  const bool admin = auth::_session_is_admin(req);
  try {
    for (const auto& l : find_leftovers(*s))
      if (auth::can_access_database(req, l.target, *sid))
        list.push_back(
            {{"name", l.name}, {"kind", l.kind}, {"target", l.target}, {"problem", l.problem}, {"holds", l.holds},
             {"claims_aside", l.claims_aside}});
    // Logins belong to no database: administrators alone see them.
    if (admin)
      for (const auto& l : find_unrecorded_logins(*s)) logins.push_back({{"name", l.name}, {"holds", l.holds}});
  } catch (const std::exception& e) {
    return core::json_error(502, e.what());
  }
  // Only an administrator may put one back; the page shows the list to administrators alone.
  return core::json(
      {{"success", true}, {"leftovers", list}, {"unrecorded_logins", logins}, {"can_put_back", admin}});
}

core::Response api_restore_put_back(core::Request& req) {
  const auto sid = server_id_of(req);
  const std::string name = req.form("name").value_or("");
  if (auto denied = auth::require_access(req, "can_backup_restore", sid, std::nullopt, "restore_put_back"))
    return *denied;
  // Putting an old content back replaces what the database holds now: administrators only.
  if (!auth::_session_is_admin(req)) {
    auth::log_audit(auth::session_user(req.session()).value_or(""), "restore_put_back",
                    "Access denied: putting back " + name + " needs an administrator", false);
    return core::json_error(403, req.t("Access denied"));
  }
  if (!sid || name.empty()) return core::json_error(400, req.t("Invalid server id"));
  const auto s = swap_server_of(*sid);
  if (!s || !put_aside_back_built(s->engine)) return core::json_error(400, req.t("Invalid server id"));
  std::optional<Leftover> found;
  try {
    for (const auto& l : find_leftovers(*s))
      if (l.name == name && l.kind == "aside" && l.problem.empty()) found = l;
  } catch (const std::exception& e) {
    return core::json_error(502, e.what());
  }
  if (!found) return core::json_error(404, req.t("Not found"));
  if (auto denied =
          auth::require_access(req, "can_backup_restore", sid, found->target, "restore_put_back"))
    return *denied;
  TargetLock lock(target_lock_key(s->engine, s->conn, found->target));
  if (!lock.held())
    return core::json_error(409, req.t("Another restore into database {db} on this server is running.",
                                       {{"db", found->target}}));
  const std::string user = auth::session_user(req.session()).value_or("");
  try {
    put_aside_back(*s, name);
  } catch (const std::exception& e) {
    auth::log_audit(user, "restore_put_back", "Putting back " + name + " as " + found->target + " failed: " + e.what(),
                    false);
    return core::json_error(500, e.what());
  }
  auth::log_audit(user, "restore_put_back", "Put back " + name + " as " + found->target, true);
  return core::json({{"success", true}, {"target", found->target}});
}

//! Drops a database the journal does not name: only on the administrator's choice that names it
//! again in `confirm`, since nothing proves what it holds or who made it.
core::Response api_restore_drop_unrecorded(core::Request& req) {
  const auto sid = server_id_of(req);
  const std::string name = req.form("name").value_or("");
  if (auto denied = auth::require_access(req, "can_backup_restore", sid, std::nullopt, "restore_drop_unrecorded"))
    return *denied;
  const std::string user = auth::session_user(req.session()).value_or("");
  if (!auth::_session_is_admin(req)) {
    auth::log_audit(user, "restore_drop_unrecorded", "Access denied: dropping " + name + " needs an administrator",
                    false);
    return core::json_error(403, req.t("Access denied"));
  }
  if (!sid || name.empty()) return core::json_error(400, req.t("Invalid server id"));
  if (req.form("confirm").value_or("") != name)
    return core::json_error(400, req.t("Type the database's name to confirm that it is dropped."));
  const auto s = swap_server_of(*sid);
  if (!s) return core::json_error(400, req.t("Invalid server id"));
  try {
    drop_unrecorded(*s, name);
  } catch (const std::exception& e) {
    auth::log_audit(user, "restore_drop_unrecorded", "Dropping " + name + " failed: " + e.what(), false);
    return core::json_error(409, e.what());
  }
  auth::log_audit(user, "restore_drop_unrecorded", "Dropped " + name + ", not recorded by this panel", true);
  return core::json({{"success", true}});
}

//! Puts back a database the journal does not name, as the database its mark claims (`target`, as
//! the page showed it): only on the administrator's choice that names it again in `confirm`, since
//! the mark is the server's word and whatever the database holds becomes the target's content.
core::Response api_restore_put_back_unrecorded(core::Request& req) {
  const auto sid = server_id_of(req);
  const std::string name = req.form("name").value_or(""), target = req.form("target").value_or("");
  if (auto denied =
          auth::require_access(req, "can_backup_restore", sid, std::nullopt, "restore_put_back_unrecorded"))
    return *denied;
  const std::string user = auth::session_user(req.session()).value_or("");
  if (!auth::_session_is_admin(req)) {
    auth::log_audit(user, "restore_put_back_unrecorded",
                    "Access denied: putting back " + name + " needs an administrator", false);
    return core::json_error(403, req.t("Access denied"));
  }
  if (!sid || name.empty() || target.empty()) return core::json_error(400, req.t("Invalid server id"));
  if (req.form("confirm").value_or("") != name)
    return core::json_error(400, req.t("Type the database's name to confirm that it is put back."));
  const auto s = swap_server_of(*sid);
  if (!s) return core::json_error(400, req.t("Invalid server id"));
  if (auto denied = auth::require_access(req, "can_backup_restore", sid, target, "restore_put_back_unrecorded"))
    return *denied;
  TargetLock lock(target_lock_key(s->engine, s->conn, target));
  if (!lock.held())
    return core::json_error(409, req.t("Another restore into database {db} on this server is running.", {{"db", target}}));
  try {
    put_unrecorded_back(*s, name, target);
  } catch (const std::exception& e) {
    auth::log_audit(user, "restore_put_back_unrecorded",
                    "Putting back " + name + " as " + target + " failed: " + e.what(), false);
    return core::json_error(409, e.what());
  }
  auth::log_audit(user, "restore_put_back_unrecorded",
                  "Put back " + name + ", not recorded by this panel, as " + target + " on its mark's word", true);
  return core::json({{"success", true}, {"target", target}});
}

void register_leftover_routes(core::RouteTable& routes) {
  routes.add("/api/restore_put_back_unrecorded", {"POST"}, "api_restore_put_back_unrecorded",
             api_restore_put_back_unrecorded);
  routes.add("/api/restore_leftovers", {"GET"}, "api_restore_leftovers", api_restore_leftovers);
  routes.add("/api/restore_put_back", {"POST"}, "api_restore_put_back", api_restore_put_back);
  routes.add("/api/restore_drop_unrecorded", {"POST"}, "api_restore_drop_unrecorded", api_restore_drop_unrecorded);
}

}  // namespace brenmoor::app::restore
