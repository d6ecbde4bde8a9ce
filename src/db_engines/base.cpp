#include "db_engines/base.h"

#include <algorithm>
#include <cctype>

namespace brenmoor::db_engines {

std::string normalize_engine_name(std::optional<std::string_view> engine) {
  std::string name = (!engine || engine->empty()) ? std::string("postgres") : std::string(*engine);
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(name.begin(), name.end(), blank);
  auto e = std::find_if_not(name.rbegin(), name.rend(), blank).base();
  name = b < e ? std::string(b, e) : std::string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace brenmoor::db_engines
