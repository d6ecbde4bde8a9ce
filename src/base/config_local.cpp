#include "base/config_local.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include "util/text.h"

namespace brenmoor::base {
namespace {

enum class Tok { name, number, string, op, end_stmt };

struct Token {
  Token() = default;
  Token(Tok k, std::string t, int l) : kind(k), text(std::move(t)), line(l) {}
  Tok kind = Tok::op;
  std::string text;  // name, operator, number source text
  int line = 0;
  // strings
  bool is_bytes = false;
  std::string value;  // decoded string/bytes
  int base = 10;      // numbers: 10, 16, 8 or 2 for integers, 0 for a float
};

// A statement: its tokens and the line it begins on.
struct Statement {
  std::vector<Token> toks;
  int line = 0;
  bool compound_body = false;  // an indented block belonging to the statement before
};

const std::set<std::string>& keywords() {
  static const std::set<std::string> k = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  return k;
}

constexpr int kMaxNesting = 200;

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned long cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

class Lexer {
 public:
  Lexer(std::string_view text, const std::string& path) : s_(text), path_(path) {}

  std::vector<Statement> run() {
    std::vector<Statement> out;
    Statement cur;
    bool at_line_start = true;
    int depth = 0;
    bool block_open = false;  // the last top-level statement ended with ':' (a compound header)
    bool in_block = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (at_line_start && depth == 0) {
        // Measure indentation of a new logical line; blank and comment lines don't count.
        // A backslash continuation does not end the indentation: blanks on either side count.
        size_t p = pos_;
        bool indented = false;
        while (true) {
          size_t from = p;
          while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\f')) ++p;
          indented = indented || p != from;
          if (p + 1 < s_.size() && s_[p] == '\\' && s_[p + 1] == '\n') {
            p += 2;
            ++line_;
            continue;
          }
          break;
        }
        bool blank = p >= s_.size() || s_[p] == '\n' || s_[p] == '#';
        if (!blank) {
          if (indented && !(block_open || in_block)) fail("unexpected indent");
          in_block = indented && (block_open || in_block);
          block_open = false;
          cur.compound_body = in_block;
        }
        pos_ = p;
        at_line_start = false;
        continue;
      }
      if (c == '\n') {
        ++line_;
        ++pos_;
        if (depth == 0) {
          if (!cur.toks.empty() && cur.toks.back().kind == Tok::op && cur.toks.back().text == ":")
            block_open = true;
          flush(out, cur);
          at_line_start = true;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
          pos_ += 2;
          ++line_;
          continue;
        }
        fail("unexpected character after line continuation character");
      }
      if (c == ';' && depth == 0) {
        if (cur.toks.empty()) fail("invalid syntax");  // an empty statement
        ++pos_;
        bool body = cur.compound_body;
        flush(out, cur);
        cur.compound_body = body;
        continue;
      }
      if (is_ident_start(c)) {
        size_t b = pos_;
        while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
        std::string word(s_.substr(b, pos_ - b));
        if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && is_string_prefix(word)) {
          push(cur, lex_string(word));
          continue;
        }
        push(cur, Token{Tok::name, word, line_});
        continue;
      }
      if (c == '\'' || c == '"') {
        push(cur, lex_string(""));
        continue;
      }
      if (is_digit(c) || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
        push(cur, lex_number());
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) fail("invalid character in identifier");
      // Operators: enough of the language to recognise (and refuse) any statement.
      static const char* three[] = {"**=", "//=", ">>=", "<<=", "..."};
      static const char* two[] = {"==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=", "&=",
                                  "|=", "^=", "@=", "->", ":=", "**", "//", "<<", ">>"};
      std::string op;
      for (auto* t : three)
        if (s_.substr(pos_, 3) == t) op = t;
      if (op.empty())
        for (auto* t : two)
          if (s_.substr(pos_, 2) == t) op = t;
      if (op.empty()) {
        if (std::string_view("()[]{}:,.=+-*/%@<>&|^~").find(c) == std::string_view::npos)
          fail(std::string("invalid character '") + c + "'");
        op = std::string(1, c);
      }
      if (op == "(" || op == "[" || op == "{") {
        // Python's own limit; it also bounds the recursion of the literal reader below.
        if (depth >= kMaxNesting) fail("too many nested parentheses");
        ++depth;
      }
      if (op == ")" || op == "]" || op == "}") {
        if (depth == 0) fail("unmatched '" + op + "'");
        --depth;
      }
      pos_ += op.size();
      push(cur, Token{Tok::op, op, line_});
    }
    if (depth != 0) fail("unexpected end of file: a bracket is not closed");
    flush(out, cur);
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw ConfigLocalError("Invalid syntax in " + path_ + ": line " + std::to_string(line_) + " (" + what +
                           ")");
  }

  void push(Statement& cur, Token t) {
    if (cur.toks.empty()) cur.line = t.line;
    cur.toks.push_back(std::move(t));
  }

  static void flush(std::vector<Statement>& out, Statement& cur) {
    if (!cur.toks.empty()) out.push_back(std::move(cur));
    cur = Statement{};
  }

  static bool is_string_prefix(const std::string& w) {
    const std::string l = util::lower_ascii(w);
    return l == "r" || l == "b" || l == "u" || l == "br" || l == "rb" || l == "f" || l == "fr" || l == "rf";
  }

  Token lex_string(const std::string& prefix) {
    Token t{Tok::string, {}, line_};
    bool raw = false, bytes = false;
    for (char c : prefix) {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == 'r') raw = true;
      if (l == 'b') bytes = true;
      if (l == 'f') fail("f-strings are not literals");
    }
    t.is_bytes = bytes;
    char q = s_[pos_];
    bool triple = s_.substr(pos_, 3) == std::string(3, q);
    pos_ += triple ? 3 : 1;
    std::string& out = t.value;
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string literal");
      char c = s_[pos_];
      if (triple ? s_.substr(pos_, 3) == std::string(3, q) : c == q) {
        pos_ += triple ? 3 : 1;
        break;
      }
      if (c == '\n') {
        if (!triple) fail("unterminated string literal");
        ++line_;
        out += c;
        ++pos_;
        continue;
      }
      if (bytes && static_cast<unsigned char>(c) >= 0x80)
        fail("bytes can only contain ASCII literal characters");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // Backslash.
      if (pos_ + 1 >= s_.size()) fail("unterminated string literal");
      char e = s_[pos_ + 1];
      if (raw) {
        out += c;
        out += e;
        if (e == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      pos_ += 2;
      switch (e) {
        case '\n':
          ++line_;
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case 'v':
          out += util::control_escape(e);
          break;
        case 'x':
          out_code(out, bytes, read_hex(2, "\\xXX"), bytes);
          break;
        case 'u':
          if (bytes) {
            out += "\\u";
          } else {
            out_code(out, false, read_hex(4, "\\uXXXX"), false);
          }
          break;
        case 'U':
          if (bytes) {
            out += "\\U";
          } else {
            out_code(out, false, read_hex(8, "\\UXXXXXXXX"), false);
          }
          break;
        case 'N':
          if (bytes) {
            out += "\\N";
          } else {
            fail("\\N{...} escapes are not supported");
          }
          break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned long v = static_cast<unsigned long>(e - '0');
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
              v = v * 8 + static_cast<unsigned long>(s_[pos_++] - '0');
            out_code(out, bytes, v, bytes);
          } else {
            // Any other escape keeps the backslash.
            out += '\\';
            --pos_;
          }
      }
    }
    return t;
  }

  unsigned long read_hex(int n, const char* form) {
    unsigned long v = 0;
    for (int k = 0; k < n; ++k) {
      if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_])))
        fail(std::string("truncated ") + form + " escape");
      char c = s_[pos_++];
      v = v * 16 + static_cast<unsigned long>(is_digit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  }

  void out_code(std::string& out, bool bytes, unsigned long cp, bool /*unused*/) {
    if (bytes) {
      if (cp > 0xFF) fail("octal escape out of range in bytes");
      out += static_cast<char>(cp);
      return;
    }
    if (cp > 0x10FFFF) fail("illegal Unicode character");
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("surrogate characters are not supported");
    util::append_utf8(out, static_cast<char32_t>(cp));
  }

  // Python's number grammar: 0x/0o/0b integers, decimal integers without leading zeros (0, 00
  // and 0_0 aside), floats with a fraction and/or an exponent; one "_" between two digits.
  Token lex_number() {
    size_t b = pos_;
    auto digits = [&](auto pred) {
      size_t start = pos_;
      while (pos_ < s_.size()) {
        if (pred(s_[pos_])) {
          ++pos_;
        } else if (s_[pos_] == '_' && pos_ > start && pos_ + 1 < s_.size() && pred(s_[pos_ + 1])) {
          ++pos_;
        } else {
          break;
        }
      }
      return pos_ > start;
    };
    Token t{Tok::number, {}, line_};
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() &&
        std::string_view("xXoObB").find(s_[pos_ + 1]) != std::string_view::npos) {
      char k = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_ + 1])));
      t.base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
      pos_ += 2;
      if (pos_ + 1 < s_.size() && s_[pos_] == '_') ++pos_;
      auto pred = [k](char c) {
        if (k == 'x') return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (k == 'o') return c >= '0' && c <= '7';
        return c == '0' || c == '1';
      };
      if (!digits(pred)) fail("invalid number literal");
    } else {
      bool int_part = digits(is_digit);
      bool is_float = false;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ < s_.size() && is_digit(s_[pos_]))
          digits(is_digit);
        else if (!int_part)
          fail("invalid number literal");
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digits(is_digit)) fail("invalid float literal");
      }
      if (is_float) {
        t.base = 0;
      } else {
        std::string txt(s_.substr(b, pos_ - b));
        if (txt.size() > 1 && txt[0] == '0' && txt.find_first_not_of("0_") != std::string::npos)
          fail("leading zeros in decimal integer literals are not permitted");
      }
    }
    if (pos_ < s_.size() && (is_ident_char(s_[pos_]) || s_[pos_] == '.')) {
      if (s_[pos_] == 'j' || s_[pos_] == 'J') fail("imaginary numbers are not supported");
      fail("invalid number literal");
    }
    t.text = std::string(s_.substr(b, pos_ - b));
    return t;
  }

  std::string_view s_;
  const std::string& path_;
  size_t pos_ = 0;
  int line_ = 1;
};

// Literal evaluation over one statement's tokens; `NotLiteral` marks a value that is valid code but
// not a literal (a name inside brackets, arithmetic, a call).
struct NotLiteral {};

class LiteralParser {
 public:
  LiteralParser(const std::vector<Token>& toks, size_t pos) : t_(toks), i_(pos) {}

  ConfigValue whole() {
    ConfigValue first = item();
    if (at_op(",")) {
      ConfigValue tup;
      tup.kind = ConfigValue::Kind::tuple;
      tup.items.push_back(std::move(first));
      while (at_op(",")) {
        ++i_;
        if (i_ >= t_.size()) break;
        tup.items.push_back(item());
      }
      first = std::move(tup);
    }
    if (i_ != t_.size()) throw NotLiteral{};
    return first;
  }

 private:
  bool at_op(const char* op) const { return i_ < t_.size() && t_[i_].kind == Tok::op && t_[i_].text == op; }

  void expect(const char* op) {
    if (!at_op(op)) throw NotLiteral{};
    ++i_;
  }

  std::vector<ConfigValue> items_until(const char* close) {
    std::vector<ConfigValue> v;
    while (!at_op(close)) {
      v.push_back(item());
      if (at_op(",")) {
        ++i_;
      } else if (!at_op(close)) {
        throw NotLiteral{};
      }
    }
    ++i_;
    return v;
  }

  static void add_entry(ConfigValue& dict, std::unordered_map<std::string, std::size_t>& where,
                        ConfigValue key, ConfigValue value) {
    if (!hashable(key)) throw NotLiteral{};
    auto [it, fresh] = where.emplace(identity(key), dict.items.size());
    if (!fresh) {
      dict.items[it->second + 1] = std::move(value);
      return;
    }
    dict.items.push_back(std::move(key));
    dict.items.push_back(std::move(value));
  }

  static void add_member(ConfigValue& set, std::unordered_map<std::string, std::size_t>& where,
                         ConfigValue member) {
    if (!hashable(member)) throw NotLiteral{};
    if (where.emplace(identity(member), set.items.size()).second) set.items.push_back(std::move(member));
  }

  // A text that two hashable values share exactly when Python finds them equal.
  static std::string identity(const ConfigValue& v) {
    using K = ConfigValue::Kind;
    auto sized = [](char tag, const std::string& s) { return tag + std::to_string(s.size()) + ':' + s; };
    switch (v.kind) {
      case K::none:
        return "N";
      case K::boolean:
        return v.b ? "n1" : "n0";
      case K::integer:
        return "n" + std::to_string(v.i);
      case K::real: {
        // An integral float equals the integer of that value.
        if (std::isfinite(v.d) && v.d == std::trunc(v.d) && std::fabs(v.d) < 9.2e18)
          return "n" + std::to_string(static_cast<long long>(v.d));
        char buf[64];
        std::snprintf(buf, sizeof buf, "f%a", v.d);
        return buf;
      }
      case K::text:
        return sized('s', v.s);
      case K::bytes:
        return sized('b', v.s);
      case K::tuple: {
        std::string out = "t" + std::to_string(v.items.size()) + "(";
        for (const auto& x : v.items) out += sized('e', identity(x));
        return out + ")";
      }
      default:
        return {};  // not hashable: refused before
    }
  }

  static bool hashable(const ConfigValue& v) {
    using K = ConfigValue::Kind;
    if (v.kind == K::list || v.kind == K::dict || v.kind == K::set) return false;
    if (v.kind == K::tuple)
      for (const auto& x : v.items)
        if (!hashable(x)) return false;
    return true;
  }

  ConfigValue item() {
    if (i_ >= t_.size()) throw NotLiteral{};
    const Token& tk = t_[i_];
    ConfigValue v;
    using K = ConfigValue::Kind;
    if (tk.kind == Tok::op && (tk.text == "+" || tk.text == "-")) {
      ++i_;
      if (i_ >= t_.size() || t_[i_].kind != Tok::number) throw NotLiteral{};
      v = signed_number(t_[i_++], tk.text == "-");
      return after_operand(v);
    }
    if (tk.kind == Tok::number) {
      ++i_;
      return after_operand(signed_number(tk, false));
    }
    if (tk.kind == Tok::string) {
      v.kind = tk.is_bytes ? K::bytes : K::text;
      while (i_ < t_.size() && t_[i_].kind == Tok::string) {
        if (t_[i_].is_bytes != tk.is_bytes) throw NotLiteral{};  // text and bytes cannot be joined
        v.s += t_[i_].value;
        ++i_;
      }
      return after_operand(v);
    }
    if (tk.kind == Tok::name) {
      ++i_;
      if (tk.text == "True" || tk.text == "False") {
        v.kind = K::boolean;
        v.b = tk.text == "True";
        return after_operand(v);
      }
      if (tk.text == "None") return after_operand(v);
      if (tk.text == "set" && at_op("(") && i_ + 1 < t_.size() && t_[i_ + 1].kind == Tok::op &&
          t_[i_ + 1].text == ")") {
        i_ += 2;
        v.kind = K::set;
        return after_operand(v);
      }
      throw NotLiteral{};
    }
    if (tk.text == "(") {
      ++i_;
      if (at_op(")")) {
        ++i_;
        v.kind = K::tuple;
        return after_operand(v);
      }
      ConfigValue first = item();
      if (at_op(")")) {
        ++i_;
        return after_operand(first);  // parentheses around one value
      }
      expect(",");
      v.kind = K::tuple;
      v.items.push_back(std::move(first));
      auto rest = items_until(")");
      for (auto& x : rest) v.items.push_back(std::move(x));
      return after_operand(v);
    }
    if (tk.text == "[") {
      ++i_;
      v.kind = K::list;
      v.items = items_until("]");
      return after_operand(v);
    }
    if (tk.text == "{") {
      ++i_;
      if (at_op("}")) {
        ++i_;
        v.kind = K::dict;
        return after_operand(v);
      }
      // Python's semantics: a repeated key keeps its first place and takes the last value; a
      // repeated member is dropped. Equal means equal to Python (1 == 1.0 == True).
      std::unordered_map<std::string, std::size_t> where;
      ConfigValue first = item();
      if (at_op(":")) {
        v.kind = K::dict;
        ++i_;
        ConfigValue val = item();
        add_entry(v, where, std::move(first), std::move(val));
        while (at_op(",")) {
          ++i_;
          if (at_op("}")) break;
          ConfigValue k = item();
          expect(":");
          ConfigValue x = item();
          add_entry(v, where, std::move(k), std::move(x));
        }
        expect("}");
        return after_operand(v);
      }
      v.kind = K::set;
      add_member(v, where, std::move(first));
      while (at_op(",")) {
        ++i_;
        if (at_op("}")) break;
        add_member(v, where, item());
      }
      expect("}");
      return after_operand(v);
    }
    throw NotLiteral{};
  }

  // A literal followed by an operator, a call or a subscript is an expression, not a literal.
  ConfigValue after_operand(ConfigValue v) {
    if (i_ < t_.size()) {
      const Token& n = t_[i_];
      if (n.kind != Tok::op) throw NotLiteral{};
      if (n.text != "," && n.text != ")" && n.text != "]" && n.text != "}" && n.text != ":")
        throw NotLiteral{};
    }
    return v;
  }

  // The literal's value; an integer keeps its magnitude in `u` until the sign is known, so that
  // -9223372036854775808 reads and 9223372036854775808 does not.
  struct Number {
    ConfigValue v;
    unsigned long long u = 0;
  };
  static Number number(const Token& tk) {
    Number n;
    std::string s;
    for (char c : tk.text)
      if (c != '_') s += c;
    if (tk.base == 0) {
      n.v.kind = ConfigValue::Kind::real;
      n.v.d = std::strtod(s.c_str(), nullptr);
      return n;
    }
    const std::string digits = tk.base == 10 ? s : s.substr(2);
    errno = 0;
    char* end = nullptr;
    n.u = std::strtoull(digits.c_str(), &end, tk.base);
    if (errno == ERANGE || n.u > kMagnitudeMax) throw std::out_of_range("integer literal too large");
    n.v.kind = ConfigValue::Kind::integer;
    return n;
  }
  static constexpr unsigned long long kMagnitudeMax =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;

  static ConfigValue signed_number(const Token& tk, bool negative) {
    Number n = number(tk);
    if (n.v.kind == ConfigValue::Kind::real) {
      if (negative) n.v.d = -n.v.d;
      return n.v;
    }
    if (n.u == kMagnitudeMax) {
      if (!negative) throw std::out_of_range("integer literal too large");
      n.v.i = std::numeric_limits<long long>::min();
    } else {
      n.v.i = negative ? -static_cast<long long>(n.u) : static_cast<long long>(n.u);
    }
    return n.v;
  }

  const std::vector<Token>& t_;
  size_t i_;
};

// Memory that one value takes, roughly.
std::uint64_t value_bytes(const ConfigValue& v) {
  std::uint64_t n = sizeof(ConfigValue) + v.s.size();
  for (const auto& x : v.items) n += value_bytes(x);
  return n;
}

bool is_lone_constant(const Statement& st) {
  const auto& t = st.toks;
  if (t.empty()) return false;
  bool all_strings = true;
  for (const auto& x : t)
    if (x.kind != Tok::string) all_strings = false;
  if (all_strings) {
    for (const auto& x : t)
      if (x.is_bytes != t[0].is_bytes) return false;
    return true;
  }
  if (t.size() != 1) return false;
  if (t[0].kind == Tok::number) return true;
  return t[0].kind == Tok::name && (t[0].text == "True" || t[0].text == "False" || t[0].text == "None");
}

}  // namespace

std::optional<std::string> ConfigValue::as_text() const {
  switch (kind) {
    case Kind::text:
    case Kind::bytes:
      return s;
    case Kind::integer:
      return std::to_string(i);
    case Kind::boolean:
      return std::string(b ? "True" : "False");
    case Kind::real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return std::string(buf);
    }
    default:
      return std::nullopt;
  }
}

std::optional<long long> ConfigValue::as_integer() const {
  if (kind == Kind::integer) return i;
  if (kind != Kind::text) return std::nullopt;
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  std::string d = s.substr(b, e - b + 1);
  size_t k = (d[0] == '+' || d[0] == '-') ? 1 : 0;
  if (!util::is_all_digits(std::string_view(d).substr(k)) || d.size() > 18)
    return std::nullopt;
  return std::stoll(d);
}

std::vector<ConfigAssignment> parse_config_local(std::string_view text, const std::string& path) {
  if (!valid_utf8(text)) throw ConfigLocalError("Invalid UTF-8 in " + path);
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    throw ConfigLocalError(
        "Invalid syntax in " + path + ": line " +
        std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n')) +
        " (source code cannot contain null bytes)");
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ConfigLocalError("Invalid syntax in " + path + ": line 1 (byte-order mark)");
  // Line ends: CR LF and a lone CR both end a line.
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  auto statements = Lexer(norm, path).run();

  // First pass: classify and evaluate, so that any syntax fault refuses the whole file.
  struct Parsed {
    enum { assign_literal, assign_name, remark, unsupported, not_literal } kind;
    std::string name;
    std::string ref;
    ConfigValue value;
    int line;
    std::string error;
  };
  std::vector<Parsed> parsed;
  for (const auto& st : statements) {
    Parsed p{Parsed::unsupported, {}, {}, {}, st.line, {}};
    const auto& t = st.toks;
    if (st.compound_body) {
      continue;  // the body of a refused compound statement
    }
    if (t.size() >= 2 && t[0].kind == Tok::name && t[1].kind == Tok::op && t[1].text == "=") {
      if (keywords().count(t[0].text))
        throw ConfigLocalError("Invalid syntax in " + path + ": line " + std::to_string(st.line) +
                               " (cannot assign to " + t[0].text + ")");
      bool chained = false;
      int depth = 0;
      for (size_t k = 2; k < t.size(); ++k) {
        if (t[k].kind != Tok::op) continue;
        if (t[k].text == "(" || t[k].text == "[" || t[k].text == "{") ++depth;
        if (t[k].text == ")" || t[k].text == "]" || t[k].text == "}") --depth;
        if (depth == 0 && t[k].text == "=") chained = true;
      }
      if (t.size() == 2)
        throw ConfigLocalError("Invalid syntax in " + path + ": line " + std::to_string(st.line));
      if (!chained) {
        p.name = t[0].text;
        if (t.size() == 3 && t[2].kind == Tok::name && !keywords().count(t[2].text)) {
          p.kind = Parsed::assign_name;
          p.ref = t[2].text;
        } else {
          try {
            p.value = LiteralParser(t, 2).whole();
            p.kind = Parsed::assign_literal;
          } catch (const NotLiteral&) {
            p.kind = Parsed::not_literal;
          } catch (const std::out_of_range& e) {
            throw ConfigLocalError("Invalid value in " + path + ": line " + std::to_string(st.line) + " (" +
                                   e.what() + ")");
          }
        }
      }
    } else if (is_lone_constant(st)) {
      p.kind = Parsed::remark;
    }
    parsed.push_back(std::move(p));
  }

  // Second pass: the walk, in file order. Each `NAME = OTHER` copies a value, so the copies are
  // bounded by what the file's literals hold: memory stays proportional to the file.
  std::vector<ConfigAssignment> out;
  std::map<std::string, ConfigValue> seen;
  std::uint64_t literal_bytes = 0, copied_bytes = 0;
  for (const auto& p : parsed)
    if (p.kind == Parsed::assign_literal) literal_bytes += value_bytes(p.value);
  const std::uint64_t copy_budget = 4 * literal_bytes + (1u << 20);
  for (auto& p : parsed) {
    switch (p.kind) {
      case Parsed::remark:
        break;
      case Parsed::unsupported:
        throw ConfigLocalError("Unsupported config statement in " + path + ": line " +
                               (p.line > 0 ? std::to_string(p.line) : std::string("?")));
      case Parsed::not_literal:
        throw ConfigLocalError("Value is not a literal in " + path + ": line " + std::to_string(p.line));
      case Parsed::assign_name: {
        auto it = seen.find(p.ref);
        if (it == seen.end())
          throw ConfigLocalError("Unknown name '" + p.ref + "' in " + path + ": line " +
                                 std::to_string(p.line));
        copied_bytes += 2 * value_bytes(it->second);
        if (copied_bytes > copy_budget)
          throw ConfigLocalError("Values too large in " + path + ": line " + std::to_string(p.line) +
                                 " (copies of earlier values exceed what the file can define)");
        out.push_back({p.name, it->second, p.line});
        seen[p.name] = out.back().value;
        break;
      }
      case Parsed::assign_literal:
        seen[p.name] = p.value;
        out.push_back({p.name, p.value, p.line});
        break;
    }
  }
  return out;
}

}  // namespace brenmoor::base
