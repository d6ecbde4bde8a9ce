#pragma once
// The tokens of one PostgreSQL statement as the forms the load recognises read them, and a cursor
// over them: shared by the readers of held-back statements and of the owner a session
// authorization gives.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace brenmoor::db_engines::pg_tokens {

//! One token of a statement: a word (upper-cased for keywords), a quoted name, a string literal, a
//! number or one punctuation or operator character run.
struct Tok {
  enum Kind { word, quoted, literal, number, punct, op } kind;
  std::string text;  // words: upper-cased; quoted names and literals: their content, as the server reads it
  std::size_t begin = 0, end = 0;  // its bytes in the statement
};

//! The statement's tokens up to and including its closing ";", read as the server's lexer reads
//! them: blanks (a form feed too, a vertical tab where `vertical_tab`: servers from 16 on) and
//! comments ("--", nested "/* */") between tokens, U&"..." and U&'...' with their escapes and
//! UESCAPE decoded, names cut to the server's 63 bytes. Nothing when it holds anything a recognised
//! form never does (a dollar quote, text after the ";", a string prefix such as E'', a backslash in
//! a string unless `scs`: standard_conforming_strings is on). `head`: the tokens before the first
//! such thing instead, with "::" casts read as signs (a routine's defaults), for a statement's head
//! only.
std::optional<std::vector<Tok>> tokens(std::string_view s, bool scs, bool head = false, bool vertical_tab = false);

//! Whether the statement's first word, as written (letters and "_"), is one of `words` (upper
//! case): a look that costs nothing before the tokens are read, so that rows are never tokenised.
inline bool first_word_in(std::string_view s, std::initializer_list<std::string_view> words) {
  std::size_t n = 0;
  while (n < s.size() && n <= 16 && (std::isalpha(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
  if (n == 0 || n > 16) return false;
  const std::string w = util::upper_ascii(s.substr(0, n));
  for (const auto word : words)
    if (w == word) return true;
  return false;
}

//! A cursor over the tokens; each reader moves on only when it matched.
class Cur {
 public:
  explicit Cur(const std::vector<Tok>& t) : t_(t) {}
  bool kw(std::string_view w) {
    if (i_ < t_.size() && t_[i_].kind == Tok::word && t_[i_].text == w) return ++i_, true;
    return false;
  }
  bool kws(std::initializer_list<std::string_view> ws) {
    const std::size_t at = i_;
    for (auto w : ws)
      if (!kw(w)) return i_ = at, false;
    return true;
  }
  bool punct(std::string_view p) {
    if (i_ < t_.size() && t_[i_].kind == Tok::punct && t_[i_].text == p) return ++i_, true;
    return false;
  }
  bool name() {
    if (i_ < t_.size() && (t_[i_].kind == Tok::word || t_[i_].kind == Tok::quoted)) return ++i_, true;
    return false;
  }
  //! The name's text as the server reads it (an unquoted word folded to lower case).
  std::optional<std::string> name_text() {
    if (i_ >= t_.size()) return std::nullopt;
    const Tok& t = t_[i_];
    if (t.kind == Tok::quoted) return ++i_, t.text;
    if (t.kind != Tok::word) return std::nullopt;
    ++i_;
    return util::lower_ascii(t.text);
  }
  bool qname() {
    if (!name()) return false;
    const std::size_t at = i_;
    if (punct(".") && !name()) return i_ = at, false;
    return true;
  }
  bool literal() {
    if (i_ < t_.size() && t_[i_].kind == Tok::literal) return ++i_, true;
    return false;
  }
  bool number() {
    if (i_ < t_.size() && t_[i_].kind == Tok::number) return ++i_, true;
    return false;
  }
  bool op() {
    if (i_ < t_.size() && t_[i_].kind == Tok::op) return ++i_, true;
    return false;
  }
  //! "(" types or named arguments ")": names, dots, commas, brackets and "*" only.
  bool args() {
    if (!punct("(")) return false;
    while (i_ < t_.size()) {
      const Tok& t = t_[i_];
      if (t.kind == Tok::punct && t.text == ")") return ++i_, true;
      const bool ok =
          t.kind == Tok::word || t.kind == Tok::quoted ||
          (t.kind == Tok::punct && (t.text == "." || t.text == "," || t.text == "[" || t.text == "]")) ||
          (t.kind == Tok::op && t.text == "*");
      if (!ok) return false;
      ++i_;
    }
    return false;
  }
  bool end() { return punct(";") && i_ == t_.size(); }
  bool done() const { return i_ >= t_.size(); }
  void skip() { ++i_; }
  std::size_t at() const { return i_; }
  void back_to(std::size_t at) { i_ = at; }
  const Tok& tok(std::size_t at) const { return t_[at]; }

  // What the matched form names, in token indexes: the object's kind words and name, the role.
  std::size_t kind_from = 0, kind_to = 0, name_from = 0, name_to = 0, role_at = SIZE_MAX, grantee_at = SIZE_MAX;

 private:
  const std::vector<Tok>& t_;
  std::size_t i_ = 0;
};

}  // namespace brenmoor::db_engines::pg_tokens
