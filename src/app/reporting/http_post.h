#pragma once
// JSON POST for Gotify and alert webhooks: 5 s to connect, 5 s without an answer, certificates
// verified against the default trust store, no redirects.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmoor::app::reporting {

struct HttpAnswer {
  std::optional<std::string> error;  // set when no answer came (connect, TLS, time-out, bad URL)
  long status = 0;
  std::string body;
};

//! Never throws for transport problems: they come back in `error`.
HttpAnswer post_json(const std::string& url, const std::string& json_body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

//! Seconds without an answer before a POST gives up (5; tests shorten it).
void set_http_answer_timeout_for_tests(long seconds);

}  // namespace brenmoor::app::reporting
