#include "base/server_credentials.h"

#include "util/text.h"

namespace brenmoor::base {

std::string normalize_engine_name(std::optional<std::string_view> engine) {
  std::string name = engine ? util::lower_ascii(util::trim(*engine)) : std::string();
  return name.empty() ? std::string("postgres") : name;
}

}  // namespace brenmoor::base
