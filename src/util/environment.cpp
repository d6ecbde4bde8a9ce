#include "util/environment.h"

#include <cstdlib>

namespace brenmoor::util {

std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> environment_get(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void environment_set(const std::string& name, const std::string& value, bool overwrite) {
  std::lock_guard lock(environment_mutex());
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void environment_unset(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  ::unsetenv(name.c_str());
}

}  // namespace brenmoor::util
