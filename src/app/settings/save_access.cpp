/*
 * Turns the guard's verdict into what a settings endpoint returns: a filled optional is the answer
 * to send at once, nullopt lets the handler go on. The JSON and page variants test the same
 * section, and status_answer gives the JSON one its shape.
 */
#include "app/settings/save_access.h"

#include "app/core/answer_text.h"
#include "app/auth/access.h"

namespace brenmoor::app::settings {

std::optional<core::Response> settings_json_denial(core::Request& req) {
  // Audited by the guard; the settings scripts read this answer's own shape.
  if (auto denied = auth::require(req, {.section = "can_settings", .json = true}))
    return status_answer(denied->status, "ERROR", denied->status == 401 ? core::ui_text("Not signed in.") : core::ui_text("Access denied."));
  return std::nullopt;
}

std::optional<core::Response> settings_page_denial(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_settings")) return *denied;
  return std::nullopt;
}

core::Response status_answer(int http_status, const std::string& status, const std::string& message) {
  return core::json(core::Json{{"status", status}, {"message", message}}, http_status);
}

std::string session_lang(const core::Request& req) {
  // A "lang" that is missing, empty or not a string counts as unset, so get never meets a wrong
  // type.
  auto it = req.session().find("lang");
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return "en";
}

}  // namespace brenmoor::app::settings
