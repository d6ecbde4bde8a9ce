/*
 * Converts loosely typed JSON values to numbers and truth values, and passes translation and
 * account lookups on to base.
 */
#include "app/auth/internal.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace brenmoor::app::auth::detail {

std::optional<long long> to_whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Casting a double outside the long long range is undefined, so the bound sits just below
    // 2^63, about 9.22e18. Within it, trunc cuts towards zero: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!value.is_string()) return std::nullopt;
  auto t = trim(value.get_ref<const std::string&>());
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Any 18 digits fit a long long, so stoll below cannot overflow. The sign is not counted, but
  // leading zeros are: " +42 " gives 42, while 19 digits are refused even if most are zeros.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  return std::stoll(t);
}

bool truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace brenmoor::app::auth::detail

#include "base/config.h"
#include "base/translations.h"

namespace brenmoor::app::auth::detail {

std::string tr(const std::string& lang, const std::string& key,
               const std::map<std::string, std::string>& values) {
  base::TextValues v(values.begin(), values.end());
  return base::get_text(lang, key, v);
}

std::string configured_username() { return base::base_config().USERNAME; }
std::string configured_password() { return base::base_config().PASSWORD; }

}  // namespace brenmoor::app::auth::detail
