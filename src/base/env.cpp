/*
 * Passes reads and changes of environment variables to the util layer and interprets their text as
 * a flag or a number. env_text and env_int both read through env_get, so an unset variable becomes
 * "" in the one and nullopt in the other.
 */
#include "base/env.h"

#include <charconv>
#include <stdexcept>

#include "util/environment.h"

namespace brenmoor::base {

std::optional<std::string> env_get(const std::string& name) { return util::environment_get(name); }

std::string env_text(const std::string& name) { return env_get(name).value_or(""); }

void env_set(const std::string& name, const std::string& value, bool overwrite) {
  util::environment_set(name, value, overwrite);
}

void env_unset(const std::string& name) { util::environment_unset(name); }

bool is_truthy(std::string_view value) {
  auto v = util::lower_ascii(trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<long long> env_int(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  long long out = 0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // std::from_chars takes no leading '+', so it is stepped over: " +5 " is trimmed to "+5" and
  // read as 5.
  if (!t.empty() && t[0] == '+') ++first;
  auto r = std::from_chars(first, last, out);
  // The parse must end at the last character, which refuses "12x"; a number too large for long
  // long fails through r.ec.
  if (t.empty() || r.ec != std::errc() || r.ptr != last)
    throw std::invalid_argument(std::string("invalid literal for int() with base 10: '") + *v + "' (" + name +
                                ")");
  return out;
}

}  // namespace brenmoor::base
