#include "app/auth/reset_link.h"
#include "util/text.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "app/auth/internal.h"

namespace brenmoor::app::auth {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false for anything else.
bool split_host(const std::string& host, std::string& name, std::string& port) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return false;
  }
  std::string rest;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string::npos ? "" : host.substr(colon);
  }
  if (rest.empty()) return !name.empty();
  if (rest.front() != ':' || !is_digits(rest.substr(1))) return false;
  port = rest.substr(1);
  return !name.empty();
}

bool is_wildcard(const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

bool own_name(const std::string& name, const ResetLinkInputs& in) {
  if (name == "localhost" || name == "::1" || name.rfind("127.", 0) == 0) return true;
  if (!is_wildcard(in.listen_host) && name == util::lower_ascii(in.listen_host)) return true;
  return !in.machine_name.empty() && name == util::lower_ascii(in.machine_name);
}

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
  std::string name, port;
  if (split_host(in.request_host, name, port) && own_name(name, in)) return scheme + "://" + in.request_host;

  std::string host = in.listen_host;
  if (is_wildcard(host)) host = in.machine_name.empty() ? "127.0.0.1" : in.machine_name;
  const std::string listen_port = detail::trim(in.listen_port);
  spdlog::debug("forgot_password: the request's host is not this machine's; using {}", host);
  return scheme + "://" + bracketed(host) + (listen_port.empty() ? "" : ":" + listen_port);
}

}  // namespace brenmoor::app::auth
