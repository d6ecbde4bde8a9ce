#pragma once
// The plans page: every plan the user may reach, with its schedule in words, scope, repositories,
// last run, retention and disk usage, its switch, run and delete actions and the plan wizard.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/web.h"

namespace brenmoor::app::plans {

//! "every day at 02:30, Europe/Warsaw", "every 15 minutes", "manual only", … in `lang`.
std::string schedule_in_words(const nlohmann::json& payload, const std::string& zone, const std::string& lang);
//! "30 days", "last 5 copies", "7 daily, 12 monthly, 3 yearly" in `lang`.
std::string retention_in_words(const nlohmann::json& payload, const std::string& lang);

//! GET lists; POST runs the form action `toggle_plan` or `delete_plan` and goes back to the list.
core::Response plans(core::Request& req);

}  // namespace brenmoor::app::plans
