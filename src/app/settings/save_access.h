#pragma once
// What every settings-area endpoint shares: the sign-in and `can_settings` checks with their
// answers (never audited), and the session language.
#include <optional>
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::settings {

//! 401 {"status":"ERROR","message":"Brak autoryzacji"} / 403 "Brak uprawnień", or nullopt.
std::optional<core::Response> settings_json_denial(core::Request& req);
//! Redirect to "/" when signed out, to "/dashboard" without `can_settings`, or nullopt.
std::optional<core::Response> settings_page_denial(core::Request& req);
//! {"status": status, "message": message} with the HTTP status.
core::Response status_answer(int http_status, const std::string& status, const std::string& message);

//! Session language when set, else "en".
std::string session_lang(const core::Request& req);

}  // namespace brenmoor::app::settings
