#pragma once
// The migration launch routes: POST /migrate_database, /migrate_databases and
// /migrate_roles_between_servers.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/web.h"

namespace brenmoor::app::migration {

void register_routes(core::RouteTable& routes);

core::Response migrate_database(core::Request& req);
core::Response migrate_databases(core::Request& req);
core::Response migrate_roles_between_servers(core::Request& req);

//! A server id from a request value: a positive JSON integer, or a text of digits (so "0" gives 0);
//! anything else (0, negative, fractional, boolean, missing) gives nothing.
std::optional<int> _migration_server_id(const nlohmann::json& raw);
//! The option flags: true only for JSON true, the number 1, "true" and "1".
bool _strict_flag(const nlohmann::json& raw);

}  // namespace brenmoor::app::migration
