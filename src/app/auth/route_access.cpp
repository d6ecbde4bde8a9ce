#include "app/auth/route_access.h"

#include "app/auth/access.h"
#include "app/auth/audit.h"

namespace brenmoor::app::auth {

std::optional<core::Response> check_route_access(core::Request& req, const core::RouteAccess& rule) {
  using Need = core::RouteAccess::Need;
  switch (rule.need) {
    case Need::anyone:
      return std::nullopt;
    case Need::signed_in:
      return require_signed_in(req);
    case Need::section_right:
      return require_section(req, rule.section);
    case Need::administrator:
      if (auto denied = require_signed_in(req)) return denied;
      if (_session_is_admin(req)) return std::nullopt;
      log_audit(session_user(req.session()), "access_denied",
                "Access denied: administrators only (" + req.method() + " " + req.path() + ")", false);
      return core::json_error(403, req.t("Access denied"));
  }
  return core::json_error(403, "Brak uprawnień");
}

}  // namespace brenmoor::app::auth
