#pragma once
// The routes' access rules, decided from a request's headers before its body is read.
#include <optional>

#include "app/core/web.h"

namespace brenmoor::app::auth {

//! nullopt when the session meets `rule`; otherwise the denial, one audit row under the rule's
//! audit_action, and a JSON answer: 401 {"error": "Brak autoryzacji"} when signed out, 403
//! {"error": "Brak uprawnień"} without the section right or, for administrator routes, the role.
std::optional<core::Response> check_route_access(core::Request& req, const core::RouteAccess& rule);

}  // namespace brenmoor::app::auth
