// One fuzz input is one JSON request body. The bounded reader must agree with nlohmann's own
// verdict on every text within the nesting limit, refuse every deeper one, and never recurse deep.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/web_internal.h"

using namespace brenmoor::app::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr int kDepth = 64;
  const auto parsed = detail::parse_json_bounded(text, kDepth);
  if (detail::json_too_deep(text, kDepth)) {
    if (parsed) std::abort();
    return 0;
  }
  if (parsed.has_value() != nlohmann::json::accept(text)) std::abort();
  return 0;
}
