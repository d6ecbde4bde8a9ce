#pragma once
// Gotify messages: one POST to <gotify_url>/message with the application token.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! True only when Gotify answered 200. `priority` null: the setting gotify_priority (5 when unset
//! or not a whole number). Blocks up to the time-outs; never throws; never logs the token.
bool send_gotify_notification(const std::string& title, const std::string& message,
                              const nlohmann::json& priority = nullptr);

}  // namespace brenmoor::app::reporting
