#include "app/core/guard.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brenmoor::app::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Scheme and authority by the generic URL syntax; nullopt when there is no scheme.
struct UrlParts {
  std::string scheme;
  std::string authority;
};

std::optional<UrlParts> split_url(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t i = 0;
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    p.authority = std::string(rest.substr(0, end));
  }
  return p;
}

bool valid_authority(std::string_view a) {
  // A bracketed IPv6 host must close and be followed by nothing or a port.
  auto at = a.rfind('@');
  std::string_view host = at == std::string_view::npos ? a : a.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return false;
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (host.empty() || host.front() != '[' || host.find(']') < colon)) {
    auto port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
  }
  return true;
}

Response refusal(std::string_view code) {
  return json(Json{{"error", "Cross-site request blocked"}, {"code", code}}, 403);
}

}  // namespace

bool _request_host_matches_url(const Request& req, std::string_view url) {
  try {
    auto parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
    if (!valid_authority(parts->authority)) return false;
    std::string_view a = parts->authority;
    auto at = a.rfind('@');
    if (at != std::string_view::npos) a = a.substr(at + 1);
    std::string host = lower(a);
    if (host.empty()) return false;
    return host == req.host();
  } catch (...) {
    return false;
  }
}

std::optional<Response> _reject_cross_site_mutations(Request& req) {
  const auto& m = req.method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return std::nullopt;
  const auto& ep = req.endpoint();
  if (ep == "healthz" || ep == "static" || ep == "security_txt") return std::nullopt;
  std::string origin(trim(req.header("Origin").value_or("")));
  if (!origin.empty()) {
    if (_request_host_matches_url(req, origin)) return std::nullopt;
    spdlog::warn("Blocked cross-site {} {} Origin={}", m, req.path(), origin);
    return refusal("csrf_origin");
  }
  std::string referer(trim(req.header("Referer").value_or("")));
  if (!referer.empty() && !_request_host_matches_url(req, referer)) {
    spdlog::warn("Blocked cross-site {} {} Referer={}", m, req.path(), referer);
    return refusal("csrf_referer");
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
