#include "app/core/guard.h"

#include "app/core/request_ids.h"
#include "app/core/web_internal.h"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brenmoor::app::core {

namespace {


Response refusal(std::string_view code) {
  return json(Json{{"error", "Cross-site request blocked"}, {"code", code}}, 403);
}

}  // namespace

bool _request_host_matches_url(const Request& req, std::string_view url) {
  try {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = util::lower_ascii(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    const auto rest = url.substr(sep + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Boost.URL must read the same authority: where a parser reads less of it than we do (or a
    // backslash, a stray '@'), the text is no URL of ours.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_authority() != authority) return false;
    // The configured names, never the request's own Host: a rebound name sends its own Host too.
    return req.app().is_own_host(authority, scheme == "https" ? 443 : 80);
  } catch (...) {
    return false;
  }
}

std::optional<Response> _reject_cross_site_mutations(Request& req) {
  const auto& m = req.method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return std::nullopt;
  const auto& ep = req.endpoint();
  if (ep == "healthz" || ep == "static" || ep == "security_txt") return std::nullopt;
  // Two lines of one header let whichever reader takes the first or the last decide: refused.
  if (req.header_list("Origin").size() > 1) {
    spdlog::warn("Blocked {} {} with two Origin headers", m, req.path());
    return refusal("csrf_origin");
  }
  if (req.header_list("Referer").size() > 1) {
    spdlog::warn("Blocked {} {} with two Referer headers", m, req.path());
    return refusal("csrf_referer");
  }
  std::string origin(util::trim_view(req.header("Origin").value_or("")));
  if (!origin.empty()) {
    if (_request_host_matches_url(req, origin)) return std::nullopt;
    spdlog::warn("Blocked cross-site {} {} Origin={}", m, req.path(), origin);
    return refusal("csrf_origin");
  }
  std::string referer(util::trim_view(req.header("Referer").value_or("")));
  if (referer.empty()) {
    // Browsers send Origin on every POST and fetch; a state change that names no page of its own is
    // refused rather than trusted.
    spdlog::warn("Blocked {} {} without Origin and Referer", m, req.path());
    return refusal("csrf_missing");
  }
  if (!_request_host_matches_url(req, referer)) {
    spdlog::warn("Blocked cross-site {} {} Referer={}", m, req.path(), referer);
    return refusal("csrf_referer");
  }
  return std::nullopt;
}

std::optional<long long> query_id(const Request& req, std::string_view name) {
  const auto v = req.query(name);
  if (!v || util::trim_view(*v).empty()) return std::nullopt;
  return parse_id(*v, true);
}

namespace {

//! Whether a refusal is for a browser that navigated to a page: the JSON routes (under /api/, or
//! asked by a script or a client that wants no page) are answered in JSON.
bool answers_page(const Request& req) {
  if (req.wants_json() || req.path().starts_with("/api/")) return false;
  return req.header("Accept").value_or("").find("text/html") != std::string::npos;
}

bool blank_or_id(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string() && util::trim_view(v.get_ref<const std::string&>()).empty()) return true;
  return parse_id(v, true).has_value();
}

//! An id the settings page's repository forms read themselves, by a rule as strict, answering on
//! the page ("Repository path is required." or their own refusal).
bool read_by_route(const Request& req, std::string_view name) {
  return name == "repo_id" && req.endpoint() == "settings";
}

//! The client-tool probe names a registered server by its JSON server_id or probes the host it is
//! given: a null or blank server_id there names no server and stands for no default either.
bool probe_of_typed_host(const Request& req, std::string_view name, const Json& v) {
  return name == "server_id" && req.endpoint() == "api_pg_tool_probe" &&
         (v.is_null() || (v.is_string() && util::trim_view(v.get_ref<const std::string&>()).empty()));
}

const Json* json_field(const Request& req, std::string_view name) {
  // Not before the body is read: the parse is kept for the request's handler.
  if (req.body().empty()) return nullptr;
  const Json* body = req.json();
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(std::string(name));
  return it == body->end() ? nullptr : &*it;
}

}  // namespace

std::optional<long long> request_id(const Request& req, std::string_view name) {
  for (const auto& v : req.form_list(name))
    if (!util::trim_view(v).empty()) return parse_id(v, true);
  if (const Json* v = json_field(req, name);
      v && !v->is_null() && !(v->is_string() && util::trim_view(v->get_ref<const std::string&>()).empty()))
    return parse_id(*v, true);
  return query_id(req, name);
}

std::optional<Response> _refuse_unreadable_ids(Request& req) {
  const auto& m = req.method();
  const bool changes = !(m == "GET" || m == "HEAD" || m == "OPTIONS");
  for (const auto name : kRequestIdNames) {
    if (read_by_route(req, name)) continue;
    // A request that acts names its server or repository or leaves it out: 0 and a blank value are
    // no way of saying "the default", so a run never acts on another target than the one asked.
    const bool strict = changes && (name == "server_id" || name == "repository_id" || name == "source_server_id" ||
                                    name == "target_server_id");
    const auto text_ok = [&](const std::string& v) {
      if (util::trim_view(v).empty()) return !strict;
      const auto id = parse_id(v, true);
      return id && !(strict && *id == 0);
    };
    bool bad = false;
    for (const auto& v : req.query_list(name)) bad = bad || !text_ok(v);
    // Form and body are there on the pass after the body was read.
    for (const auto& v : req.form_list(name)) bad = bad || !text_ok(v);
    if (const Json* v = json_field(req, name); v && !probe_of_typed_host(req, name, *v))
      bad = bad || (strict ? v->is_null() || (v->is_string() ? !text_ok(v->get<std::string>()) : parse_id(*v).value_or(0) == 0)
                           : !blank_or_id(*v));
    if (!bad) continue;
    const std::string text = name == "server_id"       ? req.t("Invalid server_id.")
                             : name == "repository_id" ? req.t("Invalid repository_id.")
                                                       : req.t("Invalid {name}.", Json{{"name", std::string(name)}});
    return answers_page(req) ? core::text(text, 400) : json_error(400, text);
  }
  return std::nullopt;
}

Response _safe_redirect_back(Request& req, std::string_view default_endpoint, const Json& url_for_kwargs) {
  auto referer = req.header("Referer");
  if (referer && !referer->empty() && _request_host_matches_url(req, *referer)) return redirect(*referer);
  return redirect(req.app().url_for(default_endpoint, url_for_kwargs));
}

Response _safe_redirect_back(std::string_view default_endpoint, const Json& url_for_kwargs) {
  Request* req = current_request();
  if (!req) throw std::logic_error("_safe_redirect_back outside a request");
  return _safe_redirect_back(*req, default_endpoint, url_for_kwargs);
}

}  // namespace brenmoor::app::core
