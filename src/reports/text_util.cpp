/*
 * Converts report texts to code points and back, so that cutting and stripping never split a UTF-8
 * sequence, and maps JSON values to text or to a truth value. Cutting and stripping share one
 * path: decode, work on the char32_t copy, encode the result. No function keeps state between
 * calls.
 */
#include "reports/text_util.h"

#include <ctime>

#include "util/text.h"

namespace brenmoor::reports::detail {

std::u32string to_u32(std::string_view s) { return util::decode_utf8(s); }

std::string to_utf8(std::u32string_view s) { return util::encode_utf8(s); }

std::string utf8_prefix(std::string_view s, std::size_t n) {
  auto u = to_u32(s);
  // A text that already fits returns byte for byte; only a cut text is re-encoded.
  if (u.size() <= n) return std::string(s);
  return to_utf8(std::u32string_view(u).substr(0, n));
}

std::size_t utf8_length(std::string_view s) { return to_u32(s).size(); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip(std::string_view s) {
  auto u = to_u32(s);
  // For an all-blank text b reaches e, the second loop stops at once and the result is empty.
  std::size_t b = 0, e = u.size();
  while (b < e && is_unicode_space(u[b])) ++b;
  while (e > b && is_unicode_space(u[e - 1])) --e;
  if (b == 0 && e == u.size()) return std::string(s);
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

namespace {
template <typename J>
std::string text_form_of(const J& v) {
  if (v.is_null()) return "";
  // Must precede dump(), which would add quotes and escapes.
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_number_integer()) return v.dump();
  // Gives a capital letter, where dump() would give true or false.
  if (v.is_boolean()) return v.template get<bool>() ? "True" : "False";
  return v.dump();
}
}  // namespace

std::string text_form(const nlohmann::ordered_json& v) { return text_form_of(v); }
std::string text_form(const nlohmann::json& v) { return text_form_of(v); }

std::string local_time_text(std::chrono::system_clock::time_point when, const char* fmt) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

bool truthy(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays and objects count by emptiness alone, so [0] is true.
  return !v.empty();
}

}  // namespace brenmoor::reports::detail
