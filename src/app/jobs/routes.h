#pragma once
// HTTP routes of the job registry: POST /cancel (stop jobs) and GET /status (the live monitor).
#include <nlohmann/json.hpp>

#include "app/core/web.h"

namespace brenmoor::app::jobs {

void register_routes(core::RouteTable& routes);

//! POST /cancel.
core::Response cancel_operation(core::Request& req);
//! GET /status.
core::Response status(core::Request& req);

//! The refusal of a launch route when every job slot is taken: 409 {"error": <limit text>} in the
//! session language.
core::Response job_slots_full_response(core::Request& req);

//! May the session see the operations views: any of can_dashboard, can_plans, can_backup_restore.
bool _can_view_operations(const nlohmann::json& session);

}  // namespace brenmoor::app::jobs
