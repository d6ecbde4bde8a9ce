/*
 * Reads loosely typed JSON values as truth values, whole numbers and text, with nullopt where no
 * usable integer is found. int_or_empty asks truthy first and only then int_reading, which hands
 * strings to int_of_text, so numbers and numeric texts share one result type and one form of
 * refusal. No call changes what a later call returns.
 */
#include "app/plans/schedule/values.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "util/text.h"

namespace brenmoor::app::plans::schedule {

bool truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<long long>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

std::optional<long long> int_of_text(std::string_view s) {
  const std::string t = util::trim(s);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    // Tested before the multiplication so that `v * 10` plus a digit cannot overflow:
    // 922337203685477579 passes and can still grow to 9223372036854775799; a larger prefix gives
    // nullopt.
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return neg ? -v : v;
}

std::optional<long long> int_reading(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
      return v.get<long long>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      // The bound lies below 2^63, so the cast is defined; NaN and infinity end here too. 2.9
      // arrives as 2, -2.9 as -2.
      if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
      return static_cast<long long>(d);
    }
    case nlohmann::json::value_t::string:
      return int_of_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// The number 0 gives `fallback`, but the text "0" is not empty and gives 0; a text of one blank
// gives nullopt.
std::optional<long long> int_or_empty(const nlohmann::json& v, long long fallback) {
  if (!truthy(v)) return fallback;
  return int_reading(v);
}

// The static null lets a miss return a reference too; a hit refers into `obj`, which must outlive
// its use.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json null_value;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace brenmoor::app::plans::schedule
