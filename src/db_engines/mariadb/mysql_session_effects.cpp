/*
 * Reads SET statements as the server would and judges whether the session settings they change are
 * put back. One tokenizer feeds two readers: a strict one that yields a list of assignments, and a
 * looser one that yields just the user variables read and written. The balance takes the strict
 * reader's lists in statement order and carries its state from one call to the next. Where a
 * reading is not plain the readers return nullopt instead of a partial result, so a caller must
 * treat nullopt as "unknown", not as "no effect".
 */
#include "db_engines/mariadb/mysql_session_effects.h"

#include <cctype>

namespace brenmoor::db_engines {

namespace {

// A symbol holds one character, with ":=" folded into "=", so the readers test for a single
// assignment sign. Numbers come out as words, and `global` is set just for an @@global. setting.
struct Token {
  enum Kind { word, text, name, setting, variable, symbol } kind;
  std::string value;  // lower case for words, settings and variables
  bool global = false;
};

// Bytes from 0x80 up count as word characters, so a multi-byte name stays in one token.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }
bool blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The tokens of `s` as the server reads them; nothing where the reading is not plain.
std::optional<std::vector<Token>> tokens_of(std::string_view s, const MysqlServerKind& server) {
  std::vector<Token> out;
  // True while inside a version comment whose body the server runs: the body's tokens join the
  // rest as if the comment marks were absent.
  bool in_version = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto word_at = [&](std::size_t from) {
    std::size_t j = from;
    while (j < n && word_char(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char next = i + 1 < n ? s[i + 1] : '\0';
    if (blank(c)) {
      ++i;
    } else if (c == '/' && next == '*') {
      const auto opening = mysql_comment_opening(s.substr(i), server);
      // A version comment that is skipped, or one opened inside another, ends the reading, since
      // what the server would run is then no longer plain.
      if (opening.kind == MysqlCommentOpening::skipped ||
          (opening.kind == MysqlCommentOpening::code && in_version))
        return std::nullopt;
      if (opening.kind == MysqlCommentOpening::code) {
        in_version = true;
        i += opening.length;
      } else {
        const auto end = s.find("*/", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 2;
      }
    } else if (c == '*' && next == '/' && in_version) {
      in_version = false;
      i += 2;
    } else if (c == '#' || (c == '-' && next == '-')) {
      const bool line_comment = c == '#' || i + 2 >= n || blank(static_cast<unsigned char>(s[i + 2]));
      // "--" before another control character: a comment to the server alone.
      if (!line_comment) {
        const auto third = static_cast<unsigned char>(s[i + 2]);
        if (third < 0x20 || third == 0x7f) return std::nullopt;
        // Two dashes with no blank after them are operators: "5--3" gives 5, -, -, 3. Just one
        // dash is consumed here; the next round meets the second with "3" behind it and takes it
        // as an ordinary symbol.
        out.push_back({Token::symbol, "-"});
        ++i;
        continue;
      }
      const auto end = std::min(s.find('\n', i), n);
      if (in_version && s.substr(i, end - i).find("*/") != std::string_view::npos) return std::nullopt;
      i = end;
    } else if (c == '\'' || c == '"' || c == '`') {
      const char q = static_cast<char>(c);
      std::string value;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return std::nullopt;
        // The escaped character is kept as written, so \n adds an "n", not a newline. That is
        // enough here because the readers look at a text token's kind and not at its value; the
        // escape matters for finding the closing quote. In backquotes a backslash is an ordinary
        // character.
        if (s[j] == '\\' && q != '`') {
          if (++j >= n) return std::nullopt;
          value += s[j];
        } else if (s[j] == q) {
          if (j + 1 < n && s[j + 1] == q) {
            value += q;
            ++j;
          } else {
            break;
          }
        } else {
          value += s[j];
        }
      }
      out.push_back({q == '`' ? Token::name : Token::text, std::move(value)});
      i = j + 1;
    } else if (c == '@' && next == '@') {
      std::size_t j = word_at(i + 2);
      std::string first = lower(s.substr(i + 2, j - i - 2));
      Token t{Token::setting, first};
      // "@@session.sql_mode" and "@@sql_mode" both become the setting sql_mode. With any other
      // prefix the token ends before the dot, which follows as a symbol, so such a name is refused
      // as a target.
      if (j < n && s[j] == '.' && (first == "session" || first == "local" || first == "global")) {
        const std::size_t k = word_at(j + 1);
        t.value = lower(s.substr(j + 1, k - j - 1));
        t.global = first == "global";
        j = k;
      }
      if (t.value.empty()) return std::nullopt;
      out.push_back(std::move(t));
      i = j;
    } else if (c == '@') {
      std::size_t j = i + 1;
      while (j < n && (word_char(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      if (j == i + 1) return std::nullopt;  // a quoted name, or none
      out.push_back({Token::variable, lower(s.substr(i + 1, j - i - 1))});
      i = j;
    } else if (word_char(c)) {
      const std::size_t j = word_at(i);
      out.push_back({Token::word, lower(s.substr(i, j - i))});
      i = j;
    } else if (c == ':' && next == '=') {
      out.push_back({Token::symbol, "="});
      i += 2;
    } else {
      out.push_back({Token::symbol, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  if (in_version) return std::nullopt;
  return out;
}

}  // namespace

// Accepts the whole statement or nothing: a single form it does not know makes the result nullopt.
// A closing ";" would count as part of the last value, turning "@a = @@sql_mode;" from a setting
// into a plain value, so the text should come without it.
std::optional<std::vector<MysqlSetAssignment>> read_mysql_set(std::string_view text,
                                                              const MysqlServerKind& server) {
  const auto tokens = tokens_of(text, server);
  if (!tokens || tokens->empty() || (*tokens)[0].kind != Token::word || (*tokens)[0].value != "set")
    return std::nullopt;
  const auto& t = *tokens;
  std::vector<MysqlSetAssignment> out;
  std::size_t i = 1;
  auto is_symbol = [&](std::size_t k, std::string_view s) {
    return k < t.size() && t[k].kind == Token::symbol && t[k].value == s;
  };
  while (true) {
    // Reached by a bare SET and also by a trailing comma, as in "SET a = 1,".
    if (i >= t.size()) return std::nullopt;
    MysqlSetAssignment a;
    if (t[i].kind == Token::variable) {
      a.user = true;
      a.name = t[i++].value;
    } else if (t[i].kind == Token::setting) {
      if (t[i].global) return std::nullopt;
      a.name = t[i++].value;
    } else if (t[i].kind == Token::word) {
      static const std::set<std::string> other_forms = {"global",  "names",       "character",
                                                        "charset", "password",    "role",
                                                        "default", "transaction", "statement"};
      std::string w = t[i++].value;
      if (w == "session" || w == "local") {
        if (i >= t.size() || t[i].kind != Token::word) return std::nullopt;
        w = t[i++].value;
      }
      // Tested after the scope word is dropped, so "SET SESSION TRANSACTION" is refused like "SET
      // TRANSACTION".
      if (other_forms.contains(w) || is_symbol(i, ".")) return std::nullopt;
      a.name = std::move(w);
    } else {
      return std::nullopt;
    }
    if (!is_symbol(i, "=")) return std::nullopt;
    ++i;
    const std::size_t from = i;
    bool reads_variables = false;
    for (; i < t.size() && !is_symbol(i, ","); ++i) {
      // With parentheses refused, a comma always separates assignments, so no nesting depth is
      // needed here.
      if (is_symbol(i, "(")) return std::nullopt;  // a call or a query: it may do anything
      if (t[i].kind == Token::variable) reads_variables = true;
    }
    if (i == from) return std::nullopt;
    // Just a lone token passes a value on unchanged. "@a" is a variable, "@a + 1" merely reads
    // one, and "@@x + 1" or "@@global.x" counts as plain.
    if (i - from == 1 && t[from].kind == Token::setting && !t[from].global) {
      a.value = MysqlSetAssignment::setting;
      a.read = t[from].value;
    } else if (i - from == 1 && t[from].kind == Token::variable) {
      a.value = MysqlSetAssignment::variable;
      a.read = t[from].value;
    } else {
      a.value = reads_variables ? MysqlSetAssignment::reads : MysqlSetAssignment::plain;
    }
    out.push_back(std::move(a));
    if (i >= t.size()) return out;
    ++i;  // the comma
  }
}

// The reads are the variables whose value from before the statement matters. "SET @a = @b, @c =
// @a" reads b and writes a and c: a is already written when the second value uses it. "SET @a = @a
// + 1" both reads and writes a, because a target is recorded after its value has been gone
// through.
std::optional<MysqlSetVariables> mysql_set_variables(std::string_view text, const MysqlServerKind& server) {
  const auto tokens = tokens_of(text, server);
  if (!tokens) return std::nullopt;
  const auto& t = *tokens;
  MysqlSetVariables out;
  int depth = 0;
  std::optional<std::string> target;  // of the assignment under way: written once its value is read
  auto is = [&t](std::size_t k, std::string_view s) { return t[k].kind == Token::symbol && t[k].value == s; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (is(i, "(")) ++depth;
    if (is(i, ")")) --depth;
    if (depth == 0 && is(i, ",") && target) out.writes.insert(*std::exchange(target, std::nullopt));
    if (t[i].kind != Token::variable) continue;
    // A target: first of an assignment (after SET or a comma of the list), before its '='.
    const bool first =
        i > 0 && depth == 0 && ((t[i - 1].kind == Token::word && t[i - 1].value == "set") || is(i - 1, ","));
    // A variable assigned inside an expression, as in "(@b := 1)", is not a target and is counted
    // as read.
    if (first && i + 1 < t.size() && is(i + 1, "=")) {
      target = t[i].value;
    } else if (!out.writes.contains(t[i].value)) {
      out.reads.insert(t[i].value);
    }
  }
  if (target) out.writes.insert(*target);
  return out;
}

namespace {

// A setting another one is made from: a collation gives its character set, a character set its
// default collation.
std::string partner_of(const std::string& setting) {
  // Settings outside these three pairs, character_set_client among them, have no partner and give
  // an empty string, which is never put into changed_.
  for (const std::string_view what : {"connection", "database", "server"}) {
    if (setting == "character_set_" + std::string(what)) return "collation_" + std::string(what);
    if (setting == "collation_" + std::string(what)) return "character_set_" + std::string(what);
  }
  return {};
}

}  // namespace

// Keeps changed_ as the settings not known to hold their starting value, and saved_ as the
// variables holding such a value, each with its setting. "SET @old = @@sql_mode, sql_mode =
// 'ANSI'" records the save, then the change; a later "SET sql_mode = @old" clears it. Assignments
// apply left to right, and those before a refused one stay recorded, so the state should not be
// relied on after false.
bool MysqlSessionBalance::set(const std::vector<MysqlSetAssignment>& assignments) {
  for (const auto& a : assignments) {
    const std::string partner = a.user ? std::string() : partner_of(a.name);
    if (a.user) {
      // Only a save of a setting: its value is the same wherever the block runs.
      if (a.value != MysqlSetAssignment::setting) return false;
      written_.insert(a.name);
      // A save made after the setting or its partner changed does not hold the starting value, so
      // an earlier save under that variable name is dropped too.
      if (!changed_.contains(a.read) && !changed_.contains(partner_of(a.read)))
        saved_[a.name] = a.read;
      else
        saved_.erase(a.name);
    } else if (a.value == MysqlSetAssignment::variable) {
      const auto s = saved_.find(a.read);
      // The variable must hold a save of this very setting; a value saved from another one does
      // not restore it.
      if (s == saved_.end() || s->second != a.name) return false;  // a value from elsewhere
      changed_.erase(a.name);
      // A collation put back gives back its character set; a character set, not its collation.
      if (a.name.starts_with("collation_")) changed_.erase(partner);
    } else if (a.value == MysqlSetAssignment::reads) {
      return false;
    } else {
      // Copying another setting also lands here and counts as a change, whatever the value.
      // Changing character_set_connection marks collation_connection as well, and putting back the
      // character set alone leaves the collation marked.
      changed_.insert(a.name);
      if (!partner.empty()) changed_.insert(partner);
    }
  }
  return true;
}

}  // namespace brenmoor::db_engines
