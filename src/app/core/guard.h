#pragma once
// Cross-site request guard and the same-host redirect of form routes.
#include <optional>
#include <string_view>

#include "app/core/web.h"

namespace brenmoor::app::core {

//! True when `url` is an http(s) URL whose whole authority is one of the panel's own hosts
//! (WebApp::is_own_host, the scheme's port when none is given). False for anything else.
bool _request_host_matches_url(const Request& req, std::string_view url);

//! Before-request hook: refuses state-changing requests whose Origin (or, without Origin, Referer)
//! names no own host, and those that carry neither, with 403 {"error": "Cross-site request blocked",
//! "code": "csrf_origin"|"csrf_referer"|"csrf_missing"}.
std::optional<Response> _reject_cross_site_mutations(Request& req);

//! Before-request hook: a request that gives one of kRequestIdNames (any of its values, in the
//! query, the form or a JSON body's top level) that is not blank and no id (parse_id, 0 allowed) is
//! answered 400 "Invalid server_id." / "Invalid repository_id." / "Invalid {name}.", so no route
//! reads a bad id as "none".
std::optional<Response> _refuse_unreadable_ids(Request& req);

//! 302 to the Referer when it lies on the request's own host, else to url_for(default_endpoint, params).
//! An unknown endpoint throws (a programming error of the caller).
Response _safe_redirect_back(Request& req, std::string_view default_endpoint,
                             const Json& url_for_kwargs = Json::object());
//! The same for the request being served on this thread.
Response _safe_redirect_back(std::string_view default_endpoint, const Json& url_for_kwargs = Json::object());

}  // namespace brenmoor::app::core
