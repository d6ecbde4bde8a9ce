#include "db_engines/postgres/pg_statement_tokens.h"

#include <cctype>

namespace brenmoor::db_engines::pg_tokens {

namespace {

bool op_char(char c) { return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; }

}  // namespace

std::optional<std::vector<Tok>> tokens(std::string_view s, bool scs, bool head) {
  std::vector<Tok> out;
  const auto unread = [&]() -> std::optional<std::vector<Tok>> {
    if (head) return out;
    return std::nullopt;
  };
  std::size_t i = 0;
  bool ended = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (ended) return unread();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                              static_cast<unsigned char>(s[j]) >= 0x80))
        ++j;
      std::string w(s.substr(i, j - i));
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // E'..', U&'..', B'..': read otherwise than a plain string.
      if (j < s.size() && (s[j] == '\'' || s[j] == '&')) return unread();
      out.push_back({Tok::word, w, i, j});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::number, std::string(s.substr(i, j - i)), i, j});
      i = j;
    } else if (c == '"' || c == '\'') {
      std::string text;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) return unread();
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            text += c;
            j += 2;
            continue;
          }
          break;
        }
        // A backslash in a string reads differently with standard_conforming_strings off; in a
        // quoted name it is a character like any other.
        if (s[j] == '\0' || (s[j] == '\\' && c == '\'' && !scs)) return unread();
        text += s[j++];
      }
      out.push_back({c == '"' ? Tok::quoted : Tok::literal, text, i, j + 1});
      i = j + 1;
    } else if (c == ';') {
      out.push_back({Tok::punct, ";", i, i + 1});
      ended = true;
      ++i;
    } else if (std::string_view(".,()[]").find(c) != std::string_view::npos || (head && c == ':')) {
      out.push_back({Tok::punct, std::string(1, c), i, i + 1});
      ++i;
    } else if (op_char(c)) {
      std::size_t j = i;
      while (j < s.size() && op_char(s[j])) ++j;
      const std::string o(s.substr(i, j - i));
      if (o.find("--") != std::string::npos || o.find("/*") != std::string::npos) return unread();
      out.push_back({Tok::op, o, i, j});
      i = j;
    } else {
      return unread();
    }
  }
  if (!ended) return unread();
  return out;
}


}  // namespace brenmoor::db_engines::pg_tokens
