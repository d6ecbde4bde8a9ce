/*
 * Turns a route's access rule into either nothing or a ready JSON denial. Sign-in is tested first,
 * then the section right or the administrator role, and each denial is audited before it is
 * answered.
 */
#include "app/auth/route_access.h"

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/core/answer_text.h"

namespace brenmoor::app::auth {

std::optional<core::Response> check_route_access(core::Request& req, const core::RouteAccess& rule) {
  using Need = core::RouteAccess::Need;
  if (rule.need == Need::anyone) return std::nullopt;
  const std::string where = " (" + req.method() + " " + req.path() + ")";
  const auto user = session_user(req.session());
  // This comes before the section and role tests, so a signed-out caller gets 401 rather than 403,
  // and the audit row names no user.
  if (!user) {
    log_audit(std::nullopt, rule.audit_action, "Refused: not signed in" + where, false);
    return core::json_error(401, core::ui_text("Not signed in."));
  }
  if (rule.need == Need::section_right && !can_access_section(req, rule.section)) {
    log_audit(user, rule.audit_action, "Refused: no right " + rule.section + where, false);
    return core::json_error(403, core::ui_text("Access denied."));
  }
  if (rule.need == Need::administrator && !_session_is_admin(req)) {
    log_audit(user, rule.audit_action, "Refused: administrators only" + where, false);
    return core::json_error(403, core::ui_text("Access denied."));
  }
  return std::nullopt;
}

}  // namespace brenmoor::app::auth
