#pragma once
// The connection monitor: the sessions open on every registered server the user may see, and the
// ending of one of them.
#include "app/core/web.h"

namespace brenmoor::app::connections {

void register_routes(core::RouteTable& routes);

//! GET /connections: {"<server> (<host>:<port>) / <database>": [entries]}; a failure to list is
//! {"error": ...} with status 500, never an empty success.
core::Response connections(core::Request& req);
//! POST /kill_connection.
core::Response kill_connection(core::Request& req);
//! GET /connections_ui.
core::Response connections_ui(core::Request& req);
//! GET /api/connections_servers.
core::Response api_connections_servers(core::Request& req);

}  // namespace brenmoor::app::connections
