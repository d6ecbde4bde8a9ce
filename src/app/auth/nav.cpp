/*
 * Builds the JSON object pages draw their navigation from: language, version, time zone, section
 * flags and update state. A signed-out session gets false flags and returns before the update
 * hooks or the server count are touched. The hooks are installed separately under a mutex and
 * copied out before use. A failing hook or metadata query becomes a neutral value instead of
 * breaking the page.
 */
#include <cstdlib>
#include <mutex>

#include "app/auth/db.h"
#include "app/auth/internal.h"
#include "app/auth/permissions.h"
#include "app/auth/routes.h"
#include "base/version_info.h"
#include "metadata/runtime_settings.h"
#include "metadata/app_zone.h"
#include "util/text.h"

namespace brenmoor::app::auth {
namespace {
std::mutex g_update_mu;
UpdateStateHooks g_update_hooks;

core::Json app_update_state() {
  UpdateStateHooks hooks;
  {
    std::lock_guard lock(g_update_mu);
    hooks = g_update_hooks;
  }
  // The status and probe hooks are both required and the job hook is optional; a null result means
  // there is no update state to show.
  if (!hooks.get_update_status || !hooks.probe_apply) return nullptr;
  try {
    core::Json status = hooks.get_update_status();
    if (!status.is_object()) return nullptr;
    // The probe is given the status just read, so this must follow the object check above.
    status["apply"] = hooks.probe_apply(status);
    if (hooks.get_update_job)
      if (auto job = hooks.get_update_job(); job && !job->is_null() && !job->empty())
        status["apply_job"] = *job;
    return status;
  } catch (...) {
    return nullptr;
  }
}

bool no_servers_configured() {
  try {
    auto conn = open_metadata();
    auto rows = conn.exec_kept("SELECT COUNT(*) FROM db_servers");
    long long n = rows.empty() || !rows[0][0] ? 0 : db::as_int(rows[0][0]);
    return n == 0;
  } catch (...) {
    // A database that cannot be read must not look like one without servers, so a failure keeps
    // the onboarding prompt off.
    return false;
  }
}
}  // namespace

void set_update_state_hooks(UpdateStateHooks hooks) {
  std::lock_guard lock(g_update_mu);
  g_update_hooks = std::move(hooks);
}

core::Json inject_nav_permissions(core::Request& req) {
  const auto& s = req.session();
  core::Json ctx = core::Json::object();
  ctx["lang"] = session_language(s);
  const char* pg_user = std::getenv("KELTO_PG_ADMIN_USER");
  ctx["default_pg_user"] = pg_user ? pg_user : "postgres";
  try {
    // The channel is read once (a file on every view); the version shown follows it as
    // display_version() would.
    auto channel = base::detect_feature_channel();
    // A version that differs from its own base form is shown whole; only a plain base version is
    // mapped through the channel.
    auto version = base::base_version(base::APP_VERSION) != base::APP_VERSION
                       ? std::string(base::APP_VERSION)
                       : base::version_for_channel(channel);
    ctx["app_version"] = version;
    ctx["update_channel"] = channel;
  } catch (...) {
    ctx["app_version"] = base::APP_VERSION;
    ctx["update_channel"] = "stable";
  }
  try {
    ctx["distribution_channel"] = base::DISTRIBUTION_CHANNEL();
  } catch (...) {
    ctx["distribution_channel"] = "windows";
  }
  ctx["ui_icon_skin"] = "e06";
  // Pages show times in it: the zone the plans run in, with the same fallbacks (never the browser's).
  ctx["app_timezone"] = metadata::get_app_timezone_name();
  const bool signed_in = session_user(s).has_value();
  for (const auto& sec : PERMISSION_SECTIONS)
    ctx[std::string(sec.key)] = signed_in && can_access_section(s, sec.key);
  if (!signed_in) {
    ctx["can_operations"] = false;
    ctx["current_user_id"] = nullptr;
    ctx["app_update"] = nullptr;
    return ctx;
  }
  // Reads flags the loop above has stored, so it has to stay after it; get<bool>() would throw on
  // a missing entry.
  ctx["can_operations"] = ctx["can_dashboard"].get<bool>() || ctx["can_plans"].get<bool>() ||
                          ctx["can_backup_restore"].get<bool>();
  ctx["current_user_id"] = s.contains(SESSION_USER_ID) ? s[SESSION_USER_ID] : core::Json(nullptr);
  ctx["app_update"] = app_update_state();
  bool onboarding = false;
  // The server count costs a query, so it runs only for a session that may open the settings and
  // has not dismissed the prompt.
  auto dismissed = s.find(SESSION_DISMISS_ONBOARDING);
  if (ctx["can_settings"].get<bool>() && (dismissed == s.end() || !detail::truthy(*dismissed)))
    onboarding = no_servers_configured();
  ctx["needs_server_onboarding"] = onboarding;
  return ctx;
}

}  // namespace brenmoor::app::auth
