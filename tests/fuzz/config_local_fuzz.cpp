// One fuzz input is one config_local.py text. A refusal is a ConfigLocalError naming the file;
// any other exception, a crash, deep recursion or memory beyond the file's size is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/config_local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    brenmoor::base::parse_config_local(text, "config_local.py");
  } catch (const brenmoor::base::ConfigLocalError& e) {
    if (std::string_view(e.what()).find("config_local.py") == std::string_view::npos) std::abort();
  }
  return 0;
}
