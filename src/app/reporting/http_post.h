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

//! Never throws for transport problems: they come back in `error`. `timeout_seconds` bounds the
//! connect and the wait for the answer (0: the default 5 s, or what a test set).
HttpAnswer post_json(const std::string& url, const std::string& json_body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     long timeout_seconds = 0);

//! Seconds without an answer before a POST gives up (5; tests shorten it).
void set_http_answer_timeout_for_tests(long seconds);

}  // namespace brenmoor::app::reporting
