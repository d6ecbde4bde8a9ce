#pragma once
// Alert webhook bodies in the four formats the panel can post: generic JSON, Slack, Teams, Discord.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::reports {

inline constexpr std::array<std::string_view, 4> WEBHOOK_FORMATS = {"generic", "slack", "teams", "discord"};
inline constexpr std::string_view TEAMS_MESSAGE_CARD_CONTEXT = "https://schema.org/extensions";

//! One of WEBHOOK_FORMATS; anything else (null, "", "msteams") gives "generic".
std::string normalize_webhook_format(const nlohmann::ordered_json& value);

struct WebhookAlert {
  std::string level{};  // "" counts as "info"
  std::string summary{};
  std::vector<nlohmann::ordered_json> items{};
  std::string timestamp{};
  std::string source = "Brenmoor";
};

//! The body for `fmt` (normalised first), keys in the order the receiving services document.
nlohmann::ordered_json build_webhook_payload(const nlohmann::ordered_json& fmt, const WebhookAlert& alert);

}  // namespace brenmoor::reports
