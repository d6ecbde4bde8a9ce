#pragma once
// The base address of password-reset links: app_base_url when set, else the address the request
// itself came to, as long as its host name is one of this machine's own.
#include <optional>
#include <string>

namespace brenmoor::app::auth {

struct ResetLinkInputs {
  std::optional<std::string> app_base_url;  // setting; wins when not blank
  std::string request_host;                 // Host header, lower-cased, with its port ("" when absent)
  std::string listen_host;                  // the panel's listening host
  std::string listen_port;                  // the panel's listening port
  std::string forwarded_proto;              // X-Forwarded-Proto
  std::string forwarded_ssl;                // X-Forwarded-Ssl
  std::string machine_name;                 // gethostname(); "" to leave it out
};

//! "scheme://host[:port]" (no trailing "/"), or app_base_url trimmed of blanks and trailing "/".
//! A Host header naming another machine is never used (a mail must not send its token there):
//! then the listening host and port stand in.
std::string reset_link_base(const ResetLinkInputs& in);

//! This machine's name from gethostname(), "" when it has none.
std::string machine_host_name();

}  // namespace brenmoor::app::auth
