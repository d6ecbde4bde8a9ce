#pragma once
// Roles dumps: the server-level security objects of one server in one SQL file under the
// repository's "roles" folder.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::backup {

struct RolesDumpResult {
  std::string path;                   // full path of the file written
  std::vector<std::string> warnings;  // the SQL Server export's warnings; empty for PostgreSQL
  std::string engine;
};

//! Writes a roles-only dump of `server_id` (null: the default server) below repository
//! `repository_id`'s "roles" folder. Nothing when the file came out empty or the engine has no
//! role dump; other failures are logged and thrown.
std::optional<RolesDumpResult> dump_roles(const nlohmann::json& server_id, const nlohmann::json& repository_id);

}  // namespace brenmoor::app::backup
