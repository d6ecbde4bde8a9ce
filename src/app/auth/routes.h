#pragma once
// Sign-in, sign-out, password reset and the account endpoints; the request hooks and the template
// navigation context of this area.
#include <functional>
#include <optional>

#include "app/core/web.h"

namespace brenmoor::app::auth {

//! Registers "/", "/logout", "/forgot_password", "/reset_password" and the /api/ account endpoints.
void register_routes(core::RouteTable& routes);

//! Adds this area's before-request hooks to the application, in this order: the audit client
//! address of the request, then the session guard (a blocked or deleted user is signed out).
void register_hooks(core::WebApp& app);

//! The navigation values of every rendered page: lang, default_pg_user, app_version, update_channel,
//! distribution_channel, ui_icon_skin, the nine section flags, can_operations, current_user_id,
//! app_update and (signed in) needs_server_onboarding. `trans` comes from the renderer itself.
core::Json inject_nav_permissions(core::Request& req);

//! The in-app update state the navigation shows (filled in by the updates area). Unset: app_update
//! stays null. A hook that throws also gives null.
struct UpdateStateHooks {
  std::function<core::Json()> get_update_status;
  std::function<core::Json(const core::Json& status)> probe_apply;
  std::function<std::optional<core::Json>()> get_update_job;
};
void set_update_state_hooks(UpdateStateHooks hooks);

//! Before-request hook: signs the session out when its user is blocked or no longer exists
//! (checked against users, cached a few seconds). Exposed for the tests.
std::optional<core::Response> session_guard(core::Request& req);
//! Forgets the session guard's cache (tests, and after an account change).
void clear_session_guard_cache();

}  // namespace brenmoor::app::auth
