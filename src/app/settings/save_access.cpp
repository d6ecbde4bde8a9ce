#include "app/settings/save_access.h"

#include "app/core/answer_text.h"
#include "app/auth/access.h"

namespace brenmoor::app::settings {

std::optional<core::Response> settings_json_denial(core::Request& req) {
  if (!auth::is_signed_in(req)) return status_answer(401, "ERROR", core::ui_text("Not signed in."));
  if (!auth::can_access_section(req, "can_settings")) return status_answer(403, "ERROR", core::ui_text("Access denied."));
  return std::nullopt;
}

std::optional<core::Response> settings_page_denial(core::Request& req) {
  if (!auth::is_signed_in(req)) return core::redirect("/");
  if (!auth::can_access_section(req, "can_settings")) return core::redirect("/dashboard");
  return std::nullopt;
}

core::Response status_answer(int http_status, const std::string& status, const std::string& message) {
  return core::json(core::Json{{"status", status}, {"message", message}}, http_status);
}

std::string session_lang(const core::Request& req) {
  auto it = req.session().find("lang");
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return "en";
}

}  // namespace brenmoor::app::settings
