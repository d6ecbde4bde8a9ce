#pragma once
// The landing page of a signed-in user without any section right.
#include "app/core/web.h"

namespace brenmoor::app::auth {

//! GET /no_access: says the user holds no section yet and names the administrators to ask; a user
//! who holds one is sent to their landing page instead.
core::Response no_access(core::Request& req);
//! Registers "/no_access".
void register_landing_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::auth
