/*
 * Looks a variable up first in an in-memory overlay and then in the process environment, with one
 * mutex over both. The functions that read or change values take that mutex themselves and it is
 * not recursive, so code already holding environment_mutex() must not call them.
 */
#include "util/environment.h"

#include <cstdlib>
#include <map>

namespace brenmoor::util {

std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

namespace {
// Guarded by environment_mutex().
std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> m;
  return m;
}
}  // namespace

void environment_overlay_set(const std::string& name, const std::string& value) {
  std::lock_guard lock(environment_mutex());
  overlay()[name] = value;
}

void environment_overlay_clear() {
  std::lock_guard lock(environment_mutex());
  overlay().clear();
}

std::optional<std::string> environment_get(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  if (auto it = overlay().find(name); it != overlay().end()) return it->second;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, since a later setenv may move or overwrite what getenv points
  // to.
  return std::string(v);
}

void environment_set(const std::string& name, const std::string& value, bool overwrite) {
  std::lock_guard lock(environment_mutex());
  // The newest change wins: a direct set replaces an overlay value of the same name.
  if (overwrite) overlay().erase(name);
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void environment_unset(const std::string& name) {
  std::lock_guard lock(environment_mutex());
  overlay().erase(name);
  ::unsetenv(name.c_str());
}

}  // namespace brenmoor::util
