#pragma once
// What a panel fixture read back from one request: the parts tests look at.
#include <nlohmann/json.hpp>

#include <string>

namespace brenmoor::testing {

struct Answer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string cache_control;
  std::string disposition;
  std::string body;
  nlohmann::json session;  // the session after the answer (flashes included)
  double seconds = 0;      // how long the answer took
  //! The body as JSON; a discarded value when it is none.
  nlohmann::json as_json() const { return nlohmann::json::parse(body, nullptr, false); }
};

}  // namespace brenmoor::testing
