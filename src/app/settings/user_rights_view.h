#pragma once
// The rights editor of the Users tab: each plain account's section switches, server and database
// allow lists, ready for the template.
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::settings {

//! Adds "rights_sections", "rights_servers", "rights_databases" and "rights_editable" to every
//! user of `users` (the page's list) from its stored "permissions"; `servers` are the registered
//! ones. Administrators and the configured account get rights_editable false (they hold every right).
void add_rights_editor(nlohmann::json& users, const nlohmann::json& servers, const std::string& lang);

}  // namespace brenmoor::app::settings
