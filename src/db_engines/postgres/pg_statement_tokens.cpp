#include "db_engines/postgres/pg_statement_tokens.h"

#include <cctype>

namespace brenmoor::db_engines::pg_tokens {

namespace {

bool op_char(char c) { return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; }

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

//! A name as the server keeps it: cut to its 63 bytes, at a character's boundary (UTF-8).
void clip_name(std::string& s) {
  constexpr std::size_t kMax = 63;
  if (s.size() <= kMax) return;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

//! The text of a U&"..." or U&'...' with its escapes (`esc` then 4 hex digits, or "+" and 6; `esc`
//! twice for itself; surrogate pairs joined) as the server decodes them into UTF-8; nothing where
//! the server would refuse it.
std::optional<std::string> unicode_unescaped(std::string_view s, char esc) {
  std::string out;
  char32_t high = 0;  // a first surrogate waiting for its second
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != esc) {
      if (high) return std::nullopt;
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == esc) {
      if (high) return std::nullopt;
      out += esc;
      i += 2;
      continue;
    }
    std::size_t digits = 4, from = i + 1;
    if (from < s.size() && s[from] == '+') digits = 6, ++from;
    if (from + digits > s.size()) return std::nullopt;
    char32_t cp = 0;
    for (std::size_t k = from; k < from + digits; ++k) {
      if (!hex(s[k])) return std::nullopt;
      const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
      cp = cp * 16 + static_cast<char32_t>(d <= '9' ? d - '0' : d - 'a' + 10);
    }
    i = from + digits;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (high) return std::nullopt;
      high = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!high) return std::nullopt;
      cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
      high = 0;
    } else if (high) {
      return std::nullopt;
    }
    if (cp == 0 || cp > 0x10FFFF) return std::nullopt;
    util::append_utf8(out, cp);
  }
  if (high) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<Tok>> tokens(std::string_view s, bool scs, bool head, bool vertical_tab) {
  std::vector<Tok> out;
  const auto unread = [&]() -> std::optional<std::vector<Tok>> {
    if (head) return out;
    return std::nullopt;
  };
  const auto space = [&](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || (vertical_tab && c == '\v');
  };
  // Past blanks and comments ("--" to the line's end, "/* */" nested) from `i`; npos where a
  // comment does not close.
  const auto skip_blank = [&](std::size_t i) {
    while (i < s.size()) {
      if (space(s[i])) {
        ++i;
      } else if (s.substr(i, 2) == "--") {
        while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
      } else if (s.substr(i, 2) == "/*") {
        int depth = 0;
        do {
          if (i + 1 >= s.size()) return std::string_view::npos;
          if (s.substr(i, 2) == "/*") ++depth, i += 2;
          else if (s.substr(i, 2) == "*/") --depth, i += 2;
          else ++i;
        } while (depth > 0);
      } else {
        break;
      }
    }
    return i;
  };
  // The quoted text from the quote at `i` (its doubled quotes as one); its end past the closing
  // quote. Nothing where the server reads it otherwise than as written.
  const auto quoted = [&](std::size_t i, bool unicode) -> std::optional<std::pair<std::string, std::size_t>> {
    const char q = s[i];
    std::string text;
    std::size_t j = i + 1;
    for (;;) {
      if (j >= s.size()) return std::nullopt;
      if (s[j] == q) {
        if (j + 1 < s.size() && s[j + 1] == q) {
          text += q;
          j += 2;
          continue;
        }
        return std::pair{text, j + 1};
      }
      // A backslash in a string reads differently with standard_conforming_strings off; in a
      // quoted name, or a Unicode string (refused then), it is a character like any other.
      if (s[j] == '\0' || (s[j] == '\\' && q == '\'' && !scs && !unicode)) return std::nullopt;
      text += s[j++];
    }
  };
  std::size_t i = 0;
  bool ended = false;
  while (i < s.size()) {
    i = skip_blank(i);
    if (i == std::string_view::npos) return unread();
    if (i >= s.size()) break;
    const char c = s[i];
    if (ended) return unread();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                              static_cast<unsigned char>(s[j]) >= 0x80 || s[j] == '$'))
        ++j;
      std::string w(s.substr(i, j - i));
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (w == "U" && j + 1 < s.size() && s[j] == '&' && (s[j + 1] == '"' || s[j + 1] == '\'')) {
        // U&"..." and U&'...', with an escape character of their own after UESCAPE.
        const bool name = s[j + 1] == '"';
        if (!name && !scs) return unread();  // the server refuses it
        const auto q = quoted(j + 1, true);
        if (!q) return unread();
        std::size_t end = q->second;
        char esc = '\\';
        const std::size_t k = skip_blank(end);
        if (k != std::string_view::npos && k + 7 <= s.size()) {
          std::string word(s.substr(k, 7));
          for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          const bool word_ends = k + 7 == s.size() || !(std::isalnum(static_cast<unsigned char>(s[k + 7])) ||
                                                         s[k + 7] == '_' || s[k + 7] == '$' ||
                                                         static_cast<unsigned char>(s[k + 7]) >= 0x80);
          if (word == "UESCAPE" && word_ends) {
            const std::size_t l = skip_blank(k + 7);
            if (l == std::string_view::npos || l >= s.size() || s[l] != '\'') return unread();
            const auto e = quoted(l, false);
            if (!e || e->first.size() != 1) return unread();
            esc = e->first[0];
            if (hex(esc) || esc == '+' || esc == '\'' || esc == '"' || space(esc)) return unread();
            end = e->second;
          }
        }
        auto text = unicode_unescaped(q->first, esc);
        if (!text) return unread();
        if (name) clip_name(*text);
        out.push_back({name ? Tok::quoted : Tok::literal, std::move(*text), i, end});
        i = end;
        continue;
      }
      // E'..', B'..', N'..', X'..': read otherwise than a plain string.
      if (j < s.size() && (s[j] == '\'' || s[j] == '&')) return unread();
      clip_name(w);
      out.push_back({Tok::word, w, i, j});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::number, std::string(s.substr(i, j - i)), i, j});
      i = j;
    } else if (c == '"' || c == '\'') {
      auto q = quoted(i, false);
      if (!q) return unread();
      if (c == '"') clip_name(q->first);
      out.push_back({c == '"' ? Tok::quoted : Tok::literal, std::move(q->first), i, q->second});
      i = q->second;
    } else if (c == ';') {
      out.push_back({Tok::punct, ";", i, i + 1});
      ended = true;
      ++i;
    } else if (std::string_view(".,()[]").find(c) != std::string_view::npos || (head && c == ':')) {
      out.push_back({Tok::punct, std::string(1, c), i, i + 1});
      ++i;
    } else if (op_char(c)) {
      // An operator ends where a comment starts, as the server cuts it.
      std::size_t j = i;
      while (j < s.size() && op_char(s[j]) && s.substr(j, 2) != "--" && s.substr(j, 2) != "/*") ++j;
      out.push_back({Tok::op, std::string(s.substr(i, j - i)), i, j});
      i = j;
    } else {
      return unread();
    }
  }
  if (!ended) return unread();
  return out;
}

}  // namespace brenmoor::db_engines::pg_tokens
