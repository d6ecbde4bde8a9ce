#pragma once
// The plan engine's route: POST /plan_run/<int:plan_id> starts one run at once.
#include "app/core/web.h"

namespace brenmoor::app::plans {

void register_routes(core::RouteTable& routes);
//! Checks sign-in, the plans right and the allow lists of every server and database the plan would
//! touch, starts the run and goes back to the plans page. Starts and denials are audited.
core::Response plan_run(core::Request& req);
//! POST /plan_open_folder/<int:plan_id>: the panel runs on a server without a desktop here, so it
//! opens nothing and says so on the plans page (after the sign-in, plans-right and allow-list checks).
core::Response plan_open_folder(core::Request& req);

}  // namespace brenmoor::app::plans
