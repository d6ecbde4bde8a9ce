#pragma once
// Roles dump routes: POST /dump_roles (dump a server's roles now), POST /restore_roles (replay a
// panel-written dump; administrators only) and GET /api/list_role_dumps. All answer JSON and run
// inside the request.
#include "app/core/web.h"

namespace brenmoor::app::backup {

void register_roles_routes(core::RouteTable& routes);

core::Response dump_roles_route(core::Request& req);
core::Response restore_roles_route(core::Request& req);
core::Response api_list_role_dumps(core::Request& req);

}  // namespace brenmoor::app::backup
