#include "app/auth/reset_link.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "app/auth/internal.h"

namespace brenmoor::app::auth {

std::string reset_link_base(const ResetLinkInputs& in) {
  if (in.app_base_url) {
    auto t = detail::trim(*in.app_base_url);
    while (!t.empty() && t.back() == '/') t.pop_back();
    if (!t.empty()) return t;
  }
  std::string port = detail::trim(in.proxy_port.value_or(""));
  if (port.empty()) port = "8445";
  std::string host = in.listen_host;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    char buf[256] = {};
    host = gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? buf : "127.0.0.1";
  }
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string scheme = "http";
  if (port == "8445" || port == "443" || port == "8443" || in.forwarded_proto == "https" ||
      in.forwarded_ssl == "on")
    scheme = "https";
  spdlog::debug("forgot_password: hostname={}, proxy_port={}, scheme={}", host, port, scheme);
  return scheme + "://" + host + ":" + port;
}

}  // namespace brenmoor::app::auth
