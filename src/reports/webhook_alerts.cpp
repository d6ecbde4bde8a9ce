/*
 * Turns one alert into the JSON body for a Slack, Teams, Discord or generic webhook. The format
 * value is normalized first, the level picks the colours, and the items are joined into one text.
 * The matching branch then builds and returns its own object, with the generic form as the
 * fall-through.
 */
#include "reports/webhook_alerts.h"

#include "reports/text_util.h"
#include "util/text.h"

namespace brenmoor::reports {

using nlohmann::ordered_json;

std::string normalize_webhook_format(const ordered_json& value) {
  if (!detail::truthy(value)) return "generic";
  // Case and outer blanks do not matter: " Slack " is compared as "slack".
  const auto s = util::lower_ascii(detail::strip(detail::text_form(value)));
  for (auto f : WEBHOOK_FORMATS)
    if (s == f) return s;
  return "generic";
}

namespace {

// One colour in three notations: hex with "#", bare hex, and an integer, so 0xB91C1C goes out as
// 12131356 in JSON.
struct LevelColours {
  const char* slack;
  const char* teams;
  int discord;
};

// Expects a lower-case level; an unknown one gets the blue of the last line.
LevelColours colours_for(const std::string& level) {
  if (level == "high" || level == "critical") return {"#b91c1c", "b91c1c", 0xB91C1C};
  if (level == "medium" || level == "warning") return {"#b45309", "b45309", 0xB45309};
  return {"#2563eb", "2563eb", 0x2563EB};
}

}  // namespace

ordered_json build_webhook_payload(const ordered_json& fmt_value, const WebhookAlert& a) {
  const auto fmt = normalize_webhook_format(fmt_value);
  const std::string level = util::lower_ascii(a.level.empty() ? "info" : a.level);
  std::string items_text;
  // Only the first 12 items enter the text; with 15, the last three are dropped without a mark.
  for (std::size_t i = 0; i < a.items.size() && i < 12; ++i) {
    if (i) items_text += ", ";
    items_text += detail::text_form(a.items[i]);
  }
  // Without item text the body is the summary alone, with no trailing line break.
  const std::string body = items_text.empty() ? a.summary : a.summary + "\n" + items_text;
  const auto col = colours_for(level);

  if (fmt == "slack") {
    ordered_json att = ordered_json::object();
    att["color"] = col.slack;
    att["text"] = body;
    att["footer"] = a.source + " \u00b7 " + level;
    att["ts"] = a.timestamp;
    ordered_json j = ordered_json::object();
    j["text"] = "*" + a.source + "* \u2014 " + a.summary;
    j["attachments"] = ordered_json::array({att});
    return j;
  }
  if (fmt == "teams") {
    ordered_json sec = ordered_json::object();
    sec["activityTitle"] = a.source;
    sec["activitySubtitle"] = util::upper_ascii(level);
    sec["text"] = body;
    ordered_json j = ordered_json::object();
    j["@type"] = "MessageCard";
    j["@context"] = TEAMS_MESSAGE_CARD_CONTEXT;
    j["themeColor"] = col.teams;
    j["summary"] = a.summary;
    j["sections"] = ordered_json::array({sec});
    return j;
  }
  if (fmt == "discord") {
    ordered_json emb = ordered_json::object();
    emb["title"] = detail::utf8_prefix(a.summary, 250);
    // The title already carries the summary, so the description holds the items and repeats the
    // summary only when there is no item text. Both cuts count code points.
    emb["description"] = detail::utf8_prefix(items_text.empty() ? a.summary : items_text, 1800);
    emb["color"] = col.discord;
    emb["footer"] = ordered_json{{"text", level + " \u00b7 " + a.timestamp}};
    ordered_json j = ordered_json::object();
    j["username"] = a.source;
    j["embeds"] = ordered_json::array({emb});
    return j;
  }
  ordered_json j = ordered_json::object();
  j["level"] = level;
  j["summary"] = a.summary;
  // Passes the full list, not the 12 joined above.
  j["items"] = a.items.empty() ? ordered_json::array() : ordered_json(a.items);
  j["timestamp"] = a.timestamp;
  j["source"] = a.source;
  return j;
}

}  // namespace brenmoor::reports
