#pragma once
// The update routes: check for a release, start the one-click update, follow it, and read or
// change the release channel. Administrators only.
#include "app/core/web.h"

namespace brenmoor::app::updates {

void register_routes(core::RouteTable& routes);
core::Response api_app_update_check(core::Request& req);
core::Response api_app_update_job(core::Request& req);
core::Response api_app_update_apply(core::Request& req);
core::Response api_app_update_channel(core::Request& req);

}  // namespace brenmoor::app::updates
