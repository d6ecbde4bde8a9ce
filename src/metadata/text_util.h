#pragma once
// Internal text helpers shared by the catalogue modules.
#include <optional>
#include <string>

#include "util/text.h"

namespace brenmoor::metadata::text {

//! The id as an integer when its trimmed text is all digits and fits; else nullopt.
inline std::optional<long long> digits_id(const std::string& raw) {
  const std::string t = util::trim(raw);
  if (!util::is_all_digits(t) || t.size() > 18) return std::nullopt;
  return std::stoll(t);
}

//! A signed decimal integer (trimmed); nullopt for anything else.
inline std::optional<long long> parse_int(const std::string& raw) {
  const std::string t = util::trim(raw);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (!util::is_all_digits(t.substr(i)) || t.size() - i > 18) return std::nullopt;
  return std::stoll(t);
}

//! Text in single quotes with backslashes doubled, for log lines.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace brenmoor::metadata::text
