#pragma once
// The base address of password-reset links: app_base_url when set, else the address the request
// itself came to, as long as it is one of the panel's own hosts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::app::auth {

struct ResetLinkInputs {
  std::optional<std::string> app_base_url;  // setting; wins when not blank
  std::string request_host;                 // Host header, lower-cased, with its port ("" when absent)
  std::string listen_host;                  // the panel's listening host
  std::string listen_port;                  // the panel's listening port
  std::string forwarded_proto;              // X-Forwarded-Proto of a trusted proxy ("" otherwise)
  std::string forwarded_ssl;                // X-Forwarded-Ssl of a trusted proxy ("" otherwise)
  std::string machine_name;                 // gethostname(); "" to leave it out
  //! The panel's own-host decision (core::WebApp::is_own_host); unset: no request host is own.
  std::function<bool(std::string_view authority, int default_port)> is_own_host;
};

//! "scheme://host[:port]" (no trailing "/"), or app_base_url trimmed of blanks and trailing "/".
//! A Host header that is not one of the panel's own hosts is never used (a mail must not send its
//! token there): then the listening host and port stand in.
std::string reset_link_base(const ResetLinkInputs& in);

//! This machine's name from gethostname(), "" when it has none.
std::string machine_host_name();

}  // namespace brenmoor::app::auth
