#pragma once
// The base address of password-reset links: the panel's own, never the request's Host header.
#include <optional>
#include <string>

namespace brenmoor::app::auth {

struct ResetLinkInputs {
  std::optional<std::string> app_base_url;  // setting; wins when not blank
  std::optional<std::string> proxy_port;    // setting; "8445" when empty
  std::string listen_host;                  // the panel's listening host
  std::string forwarded_proto;              // X-Forwarded-Proto
  std::string forwarded_ssl;                // X-Forwarded-Ssl
};

//! "scheme://host:port" (no trailing "/"), or app_base_url trimmed of blanks and trailing "/".
std::string reset_link_base(const ResetLinkInputs& in);

}  // namespace brenmoor::app::auth
