#pragma once
// Registration of every area's routes, in the order of the panel's route table.
#include <string_view>

#include "app/core/web.h"

namespace brenmoor::app::core {

//! Registers the core's own rules (/healthz, the retired paths) and calls each area's
//! register_routes once, in table order.
void register_routes(RouteTable& routes);

//! 410 {"status": "gone", "error": ..., "replaced_by": ["/plans", "/multi_ui"]} for a retired path.
Response _legacy_endpoint_gone(Request& req, std::string_view feature_name);

}  // namespace brenmoor::app::core
