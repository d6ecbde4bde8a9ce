/*
 * Sends one message to a Gotify server and tells the caller by a plain bool whether it was
 * accepted. The settings are looked up on each call, the on/off switch first and then URL and
 * token, so a disabled or incomplete setup ends before any network traffic. The priority is
 * reduced to a whole number, the texts are shortened, and post_json carries the JSON out. Failures
 * end in a warning and false.
 */
#include "app/reporting/gotify.h"

#include <cmath>

#include <spdlog/spdlog.h>

#include "app/reporting/http_post.h"
#include "app/reporting/text_util.h"
#include "metadata/runtime_settings.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

// Only null consults the setting; a given value that cannot be used becomes 5 instead. For
// example, 7.9 gives 7, true gives 1 and an array gives 5.
long long resolve_priority(const nlohmann::json& priority) {
  if (priority.is_null()) {
    return text::parse_whole(metadata::_opt("gotify_priority").value_or("5")).value_or(5);
  }
  if (priority.is_boolean()) return priority.get<bool>() ? 1 : 0;
  if (priority.is_number_integer() || priority.is_number_unsigned()) return priority.get<long long>();
  if (priority.is_number_float()) {
    const double d = priority.get<double>();
    return std::isfinite(d) ? static_cast<long long>(std::trunc(d)) : 5;
  }
  if (priority.is_string()) return text::parse_whole(priority.get<std::string>()).value_or(5);
  return 5;
}

}  // namespace

bool send_gotify_notification(const std::string& title, const std::string& message,
                              const nlohmann::json& priority) {
  try {
    if (!metadata::_opt_bool("gotify_enabled", false)) {
      spdlog::warn("Gotify: pominięto wysyłkę („{}”) — powiadomienia Gotify są wyłączone w Ustawieniach.",
                   text::utf8_prefix(title, 80));
      return false;
    }
    // Trailing slashes go because "/message" is appended below: "host/push//" posts to
    // "host/push/message". A value of slashes alone ends up empty and is caught by the next check.
    std::string base = util::trim(metadata::_opt("gotify_url").value_or(""));
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string token = util::trim(metadata::_opt("gotify_token").value_or(""));
    if (base.empty() || token.empty()) {
      spdlog::warn("Gotify: brak URL lub tokenu — powiadomienie nie wysłane.");
      return false;
    }
    const nlohmann::json body = {{"title", text::utf8_prefix(title, 200)},
                                 {"message", text::utf8_prefix(message, 4000)},
                                 {"priority", resolve_priority(priority)}};
    // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so one
    // broken character in a title does not cost the whole notification.
    const auto answer =
        post_json(base + "/message", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  {{"X-Gotify-Key", token}});
    // Must come before the status check: without an answer the status is still 0, and the real
    // reason is in the error text.
    if (answer.error) {
      spdlog::warn("Gotify: połączenie: {}", text::utf8_prefix(*answer.error, 150));
      return false;
    }
    if (answer.status != 200) {
      spdlog::warn("Gotify: odpowiedź {}: {}", answer.status, text::utf8_prefix(answer.body, 200));
      return false;
    }
    spdlog::info("✅ Powiadomienie Gotify wysłane.");
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("Gotify: {}: {}", "Error", text::utf8_prefix(e.what(), 200));
    return false;
  }
}

}  // namespace brenmoor::app::reporting
