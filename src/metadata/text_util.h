#pragma once
// Internal text helpers shared by the catalogue modules.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace brenmoor::metadata::text {

inline std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

inline bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

//! The id as an integer when its trimmed text is all digits and fits; else nullopt.
inline std::optional<long long> digits_id(const std::string& raw) {
  const std::string t = trim(raw);
  if (!all_digits(t) || t.size() > 18) return std::nullopt;
  return std::stoll(t);
}

//! A signed decimal integer (trimmed); nullopt for anything else.
inline std::optional<long long> parse_int(const std::string& raw) {
  const std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (!all_digits(t.substr(i)) || t.size() - i > 18) return std::nullopt;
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
