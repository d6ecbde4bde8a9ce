#include "base/env.h"

#include <charconv>
#include <stdexcept>

#include <cstdlib>
#include <mutex>

namespace brenmoor::base {
namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env_text(const std::string& name) { return env_get(name).value_or(""); }

void env_set(const std::string& name, const std::string& value, bool overwrite) {
  std::lock_guard lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void env_unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name.c_str());
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_truthy(std::string_view value) {
  auto v = to_lower(trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<long long> env_int(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  long long out = 0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (!t.empty() && t[0] == '+') ++first;
  auto r = std::from_chars(first, last, out);
  if (t.empty() || r.ec != std::errc() || r.ptr != last)
    throw std::invalid_argument(std::string("invalid literal for int() with base 10: '") + *v + "' (" + name +
                                ")");
  return out;
}


}  // namespace brenmoor::base
