/*
 * Cuts, trims and erases text and formats times with microseconds, as free functions that share no
 * state.
 */
#include "app/reporting/text_util.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "util/text.h"

namespace brenmoor::app::reporting::text {

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, so "aé" with n = 2 takes 1 + 2 bytes. A stray continuation
    // byte counts as one code point, and a cut-off last character is clamped to the end.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string lower_trim(std::string_view s) { return util::lower_ascii(util::trim(s)); }

std::optional<long long> parse_whole(std::string_view s) { return util::parse_whole(util::trim_view(s)); }

std::string erase_all(std::string s, std::string_view part) {
  if (part.empty()) return s;
  for (size_t pos; (pos = s.find(part)) != std::string::npos;) s.erase(pos, part.size());
  return s;
}

std::string time_with_micros(double epoch_seconds, const char* format, bool utc) {
  double whole = std::floor(epoch_seconds);
  // Flooring keeps the fraction non-negative before 1970 too. Rounding can reach a full second:
  // 1.9999997 gives 1000000 micros, carried below into second 2.
  long long micros = std::llround((epoch_seconds - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  const auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  std::string out = buf;
  if (micros > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(micros));
    out += frac;
  }
  return out;
}

}  // namespace brenmoor::app::reporting::text
