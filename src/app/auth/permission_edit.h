#pragma once
// Parsing of the permission editor's fields into the stored permissions object.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

//! True exactly for JSON true, the number 1, or the texts "on", "true", "1", "yes" (case matters).
bool permission_flag_value(const nlohmann::json& value);
//! allowed_databases: a list as it came; a JSON-list text parsed; other text split at commas.
nlohmann::ordered_json normalize_allowed_databases(const nlohmann::json& value);
//! allowed_servers: digit texts become numbers. nullopt when a text yields no valid id, so a
//! malformed list can never be stored as "all servers".
std::optional<nlohmann::ordered_json> normalize_allowed_servers(const nlohmann::json& value);

struct PermissionEdit {
  nlohmann::ordered_json permissions;  // ordered: nine flags, then the lists that were given
  std::string error;                   // non-empty: refused input
};
//! Builds the permissions object from request fields (an object).
PermissionEdit build_permissions_from_fields(const nlohmann::json& fields);
//! The stored text: ", " / ": " separators and \u escapes for non-ASCII.
std::string serialize_permissions(const nlohmann::ordered_json& permissions);

}  // namespace brenmoor::app::auth
