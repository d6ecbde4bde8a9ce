/*
 * Chooses the scheme, host and port a password reset link starts with: the configured base URL,
 * else the request's host if is_own_host confirms it, else the listening address. The request's
 * sender picks that host and the link carries the reset token, so it is not used unconfirmed.
 */
#include "app/auth/reset_link.h"
#include "util/text.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "app/auth/internal.h"

namespace brenmoor::app::auth {
namespace {

bool is_wildcard(const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

// Brackets keep IPv6 colons apart from the port: "::1" with port 8080 gives "[::1]:8080".
std::string bracketed(std::string host) {
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host;
}

}  // namespace

std::string machine_host_name() {
  char buf[256] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

std::string reset_link_base(const ResetLinkInputs& in) {
  if (in.app_base_url) {
    auto t = detail::trim(*in.app_base_url);
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (!t.empty()) return t;
  }
  const std::string scheme = in.forwarded_proto == "https" || in.forwarded_ssl == "on" ? "https" : "http";
  if (!in.request_host.empty() && in.is_own_host &&
      in.is_own_host(in.request_host, scheme == "https" ? 443 : 80))
    return scheme + "://" + in.request_host;

  std::string host = in.listen_host;
  // A wildcard address can be listened on but is no destination for a link.
  if (is_wildcard(host)) host = in.machine_name.empty() ? "127.0.0.1" : in.machine_name;
  const std::string listen_port = detail::trim(in.listen_port);
  spdlog::debug("forgot_password: the request's host is not this machine's; using {}", host);
  return scheme + "://" + bracketed(host) + (listen_port.empty() ? "" : ":" + listen_port);
}

}  // namespace brenmoor::app::auth
