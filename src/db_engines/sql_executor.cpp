#include "db_engines/sql_executor.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/pg_connect_util.h"
#include "db_engines/script_guard.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return is_space(static_cast<unsigned char>(ch)); });
}

constexpr auto chomp = util::without_line_end;

// The server takes no message of 1 GB or more, so no longer statement can run.
constexpr std::size_t kMaxStatementBytes = (std::size_t{1} << 30) - 8;
// Lines up to this size reach the reader whole; longer ones come in parts.
constexpr std::size_t kLongLine = 64 * 1024;
// A COPY whose data the script holds is read plainly only up to this size; the scan keeps no more
// of a statement than that.
constexpr std::size_t kPlainCopyMax = 1 << 20;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view s) { return s.substr(0, 3) == kBom ? s.substr(3) : s; }

// pg_dump's "\restrict KEY" / "\unrestrict KEY" (alphanumeric key), the whole line.
bool restrict_line(std::string_view line) {
  if (line.size() > kLongLine) return false;
  line = chomp(line);
  for (std::string_view cmd : {"\\restrict ", "\\unrestrict "}) {
    if (line.substr(0, cmd.size()) != cmd) continue;
    const auto key = line.substr(cmd.size());
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char k) {
      return (k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9');
    });
  }
  return false;
}

bool copy_end_line(std::string_view line) { return line == "\\.\n" || line == "\\.\r\n" || line == "\\."; }

//! One of the first words, strings or signs of a statement: what tells its kind.
struct Token {
  char kind;         // 'w' word (lower case), 's' string (its first bytes), 'n' number, 'q' quoted name, 'p' sign
  std::string text;  // at most kTokenChars bytes
};
constexpr std::size_t kHeadTokens = 12;
constexpr std::size_t kTokenChars = 64;

// ---- statement boundaries, as psql finds them ------------------------------------------------------

//! Splits SQL text into statements the way psql does: quotes, E'' strings, dollar quotes, nested
//! block comments, parentheses and CREATE FUNCTION ... BEGIN ATOMIC bodies. It decides where a
//! statement ends and reads its first tokens; the server reads the statement itself.
class Splitter {
 public:
  enum class Step { more, end, backslash };
  //! `keep_text`: the whole statement is kept (to be sent); else only its first kPlainCopyMax bytes.
  explicit Splitter(bool keep_text) : keep_text_(keep_text) {}

  Step step(unsigned char c) {
    ++pos_;
    switch (state_) {
      case State::code:
        return code(c);
      case State::line_comment:
        if (c == '\n' || c == '\r') state_ = State::code;
        keep(c);
        return Step::more;
      case State::block_comment:
        keep(c);
        if (sprev_ == '/' && c == '*') {
          ++depth_;
          sprev_ = 0;
        } else if (sprev_ == '*' && c == '/') {
          sprev_ = 0;
          if (--depth_ == 0) state_ = State::code;
        } else {
          sprev_ = c;
        }
        return Step::more;
      case State::squote:
        keep(c);
        if (c == '\\' && !scs_on_) {
          state_ = State::squote_escape;
        } else if (c == '\'') {
          state_ = State::quote_end;
          return Step::more;
        }
        capture(c);
        return Step::more;
      case State::squote_escape:
      case State::equote_escape:
        keep(c);
        capture(c);
        state_ = state_ == State::squote_escape ? State::squote : State::equote;
        return Step::more;
      case State::equote:
        keep(c);
        if (c == '\\') state_ = State::equote_escape;
        if (c == '\'') {
          state_ = State::quote_end;
          return Step::more;
        }
        capture(c);
        return Step::more;
      case State::quote_end:
        if (c == '\'') {  // a doubled quote stays in the string
          keep(c);
          capture(c);
          state_ = estring_ ? State::equote : State::squote;
          return Step::more;
        }
        capturing_ = false;
        state_ = State::code;
        return code(c);
      case State::dquote:
        keep(c);
        if (c == '"') state_ = State::code;  // "" reopens at once: same boundaries
        return Step::more;
      case State::dollar_tag:
        if (c == '$') {
          keep(c);
          state_ = State::dollar_body;
          window_.clear();
          token('s', "$");
          return Step::more;
        }
        if (ident_start(c) || (!tag_.empty() && is_digit(c))) {
          keep(c);
          tag_ += static_cast<char>(c);
          return Step::more;
        }
        {
          // Not a dollar quote ("$1", a lone "$"): the tag's bytes were code.
          token('p', "$");
          state_ = State::code;
          tok_ = tag_.empty() ? Tok::none : Tok::ident;
          word_ = tag_.substr(0, kTokenChars + 1);
          for (char& ch : word_) ch = lower(static_cast<unsigned char>(ch));
          tag_.clear();
          return code(c);
        }
      case State::dollar_body: {
        keep(c);
        window_ += static_cast<char>(c);
        const std::size_t need = tag_.size() + 2;
        if (window_.size() > need) window_.erase(0, window_.size() - need);
        if (c == '$' && window_.size() == need && window_.front() == '$' &&
            window_.compare(1, tag_.size(), tag_) == 0) {
          state_ = State::code;
          tag_.clear();
        }
        return Step::more;
      }
    }
    return Step::more;
  }

  //! The pending "-" or "/" at a line end belongs to the statement (a newline follows it).
  bool in_code() const { return state_ == State::code && pending_ == 0; }
  //! Inside a string, a quoted name, a dollar-quoted body or a block comment: text to psql, where
  //! a backslash is no command.
  bool in_text() const {
    return state_ == State::squote || state_ == State::squote_escape || state_ == State::equote ||
           state_ == State::equote_escape || state_ == State::dquote || state_ == State::dollar_body ||
           state_ == State::block_comment;
  }
  //! Nothing but blanks and comments since the last statement.
  bool blank() const { return !meaningful_ && pending_ == 0; }
  //! Where the statement read so far began: its line and its offset in the file (-1: not in it).
  long long start_line() const { return start_line_; }
  std::int64_t start_offset() const { return start_offset_; }
  //! The next bytes stepped are at `line`, the first of them at file offset `offset` (-1: not in
  //! the file).
  void at(long long line, std::int64_t offset) {
    line_ = line;
    in_file_ = offset >= 0;
    pos_ = offset - 1;
  }
  void set_scs(bool on) { scs_on_ = on; }
  //! Bytes of the statement read so far.
  std::size_t size() const { return size_; }
  const std::vector<Token>& head() const { return head_; }
  //! A COPY whose FROM or TO names something other than STDIN or STDOUT: a server file or program.
  bool copy_elsewhere() const { return copy_target_ == CopyTarget::elsewhere; }

  //! The statement read so far (only its first kPlainCopyMax bytes unless the text is kept), and a
  //! fresh start.
  std::string take() {
    if (pending_) flush_pending();
    end_token();
    std::string out = std::move(text_);
    text_.clear();
    meaningful_ = false;
    paren_ = 0;
    begin_depth_ = 0;
    ident_count_ = 0;
    size_ = 0;
    head_.clear();
    capturing_ = false;
    copy_target_ = CopyTarget::none;
    std::fill(std::begin(idents_), std::end(idents_), '\0');
    if (state_ != State::code) state_ = State::code;
    return out;
  }

 private:
  enum class State {
    code,
    line_comment,
    block_comment,
    squote,
    squote_escape,
    equote,
    equote_escape,
    quote_end,
    dquote,
    dollar_tag,
    dollar_body,
  };
  enum class Tok { none, ident, number, variable };
  enum class CopyTarget { none, seek, after, stdio, elsewhere };

  void put(unsigned char c) {
    ++size_;
    if (keep_text_ || text_.size() <= kPlainCopyMax) text_ += static_cast<char>(c);
  }
  void keep(unsigned char c) {
    if (meaningful_) put(c);
  }
  void mark(unsigned char c, std::int64_t at) {
    if (!meaningful_) {
      meaningful_ = true;
      start_line_ = line_;
      start_offset_ = in_file_ ? at : -1;
    }
    put(c);
  }
  void mark(unsigned char c) { mark(c, pos_); }

  void token(char kind, std::string_view text) {
    if (head_.size() < kHeadTokens) {
      head_.push_back({kind, std::string(text.substr(0, kTokenChars))});
      if (head_.size() == 1 && kind == 'w' && text == "copy") copy_target_ = CopyTarget::seek;
    }
    // The first FROM or TO outside parentheses names the COPY's source or target.
    if (copy_target_ == CopyTarget::seek) {
      if (paren_ == 0 && kind == 'w' && (text == "from" || text == "to")) copy_target_ = CopyTarget::after;
    } else if (copy_target_ == CopyTarget::after) {
      copy_target_ = kind == 'w' && (text == "stdin" || text == "stdout") ? CopyTarget::stdio : CopyTarget::elsewhere;
    }
  }
  // A string's first bytes, while the statement's first tokens are read.
  void capture(unsigned char c) {
    if (capturing_ && head_.back().text.size() < kTokenChars) head_.back().text += static_cast<char>(c);
  }

  void flush_pending() {
    const unsigned char p = pending_;
    pending_ = 0;
    end_token();
    mark(p, pending_at_);
    token('p', p == '-' ? "-" : "/");
    prev_code_ = p;
  }

  // psql counts unquoted words to tell a CREATE FUNCTION/PROCEDURE body in BEGIN ATOMIC ... END,
  // whose semicolons do not end the statement.
  void end_token() {
    if (tok_ == Tok::ident && !word_.empty()) {
      token('w', word_);
      const std::string& w = word_;
      if (ident_count_ == 0) std::fill(std::begin(idents_), std::end(idents_), '\0');
      if (w == "create" || w == "function" || w == "procedure" || w == "or" || w == "replace")
        if (ident_count_ < static_cast<int>(sizeof idents_)) idents_[ident_count_] = w[0];
      ++ident_count_;
      const bool routine = idents_[0] == 'c' &&
                           (idents_[1] == 'f' || idents_[1] == 'p' ||
                            (idents_[1] == 'o' && idents_[2] == 'r' && (idents_[3] == 'f' || idents_[3] == 'p')));
      if (routine && paren_ == 0) {
        if (w == "begin")
          ++begin_depth_;
        else if (w == "case" && begin_depth_ >= 1)
          ++begin_depth_;
        else if (w == "end" && begin_depth_ > 0)
          --begin_depth_;
      }
    } else if (tok_ == Tok::number) {
      token('n', word_);
    } else if (tok_ == Tok::variable) {
      token('p', ":");
    }
    tok_ = Tok::none;
    word_.clear();
  }
  void add_to_word(char c) {
    if (word_.size() <= kTokenChars) word_ += c;  // longer than any keyword: compares equal to none
  }

  Step code(unsigned char c) {
    if (pending_) {
      if (pending_ == '-' && c == '-') {
        pending_ = 0;
        end_token();
        keep('-');
        keep('-');
        state_ = State::line_comment;
        return Step::more;
      }
      if (pending_ == '/' && c == '*') {
        pending_ = 0;
        end_token();
        keep('/');
        keep('*');
        state_ = State::block_comment;
        depth_ = 1;
        sprev_ = 0;
        return Step::more;
      }
      flush_pending();
    }
    if (c == '-' || c == '/') {
      pending_ = c;
      pending_at_ = pos_;
      return Step::more;
    }
    if (is_space(c)) {
      end_token();
      keep(c);
      prev_code_ = ' ';
      return Step::more;
    }
    if (c == '\\') return Step::backslash;
    if (c == '\'') {
      estring_ = tok_ == Tok::ident && (word_ == "e");
      end_token();
      mark(c);
      state_ = estring_ ? State::equote : State::squote;
      token('s', "");
      capturing_ = head_.size() <= kHeadTokens && head_.size() > 0 && head_.back().kind == 's' &&
                   head_.back().text.empty();
      return Step::more;
    }
    if (c == '"') {
      end_token();
      mark(c);
      state_ = State::dquote;
      token('q', "");
      return Step::more;
    }
    if (c == '$' && tok_ != Tok::ident && tok_ != Tok::variable) {
      end_token();
      mark(c);
      state_ = State::dollar_tag;
      tag_.clear();
      return Step::more;
    }
    if (ident_start(c) || c == '$') {
      if (tok_ == Tok::none) tok_ = prev_code_ == ':' && prev2_code_ != ':' ? Tok::variable : Tok::ident;
      if (tok_ == Tok::ident) add_to_word(lower(c));
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    if (is_digit(c)) {
      if (tok_ == Tok::none) tok_ = Tok::number;
      if (tok_ == Tok::ident || tok_ == Tok::number) add_to_word(static_cast<char>(c));
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    if (c == '.' && tok_ == Tok::number) {
      add_to_word('.');
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    end_token();
    prev2_code_ = prev_code_;
    prev_code_ = c;
    token('p', std::string_view(reinterpret_cast<const char*>(&c), 1));
    if (c == ';' && paren_ == 0 && begin_depth_ == 0) {
      mark(c);
      return Step::end;
    }
    if (c == '(') ++paren_;
    if (c == ')' && paren_ > 0) --paren_;
    mark(c);
    return Step::more;
  }

  const bool keep_text_;
  State state_ = State::code;
  Tok tok_ = Tok::none;
  std::string word_;
  std::string text_;
  std::string tag_;
  std::string window_;
  std::vector<Token> head_;
  CopyTarget copy_target_ = CopyTarget::none;
  bool capturing_ = false;
  bool meaningful_ = false;
  bool estring_ = false;
  bool scs_on_ = true;
  bool in_file_ = false;
  unsigned char pending_ = 0;
  unsigned char prev_code_ = ' ';
  unsigned char prev2_code_ = ' ';
  unsigned char sprev_ = 0;
  int depth_ = 0;
  int paren_ = 0;
  int begin_depth_ = 0;
  int ident_count_ = 0;
  char idents_[4] = {};
  std::size_t size_ = 0;
  long long line_ = 1;
  long long start_line_ = 1;
  std::int64_t pos_ = -1, pending_at_ = -1, start_offset_ = -1;
};

// ---- what a statement's first tokens say --------------------------------------------------------

std::string_view word_at(const std::vector<Token>& h, std::size_t i) {
  return i < h.size() && h[i].kind == 'w' ? std::string_view(h[i].text) : std::string_view();
}
bool sign_at(const std::vector<Token>& h, std::size_t i, char sign) {
  return i < h.size() && h[i].kind == 'p' && h[i].text.size() == 1 && h[i].text[0] == sign;
}

//! What a statement that acts outside its database does ("DROP DATABASE", "ALTER SYSTEM", "CREATE
//! ROLE", "COPY ... PROGRAM or a server file"), or "" for any other.
std::string outside_database(const std::vector<Token>& h, bool copy_elsewhere) {
  if (copy_elsewhere) return "COPY to or from a server file or program";
  const auto verb = word_at(h, 0), what = word_at(h, 1);
  auto named = [&] { return util::upper_ascii(std::string(verb) + " " + std::string(what)); };
  if (verb == "alter" && what == "system") return named();
  if (verb != "create" && verb != "drop" && verb != "alter") return "";
  if (what == "database" || what == "role" || what == "group") return named();
  // CREATE/ALTER/DROP USER MAPPING [IF ...] FOR acts on a foreign server of this database.
  const auto after = word_at(h, 3);
  if (what == "user" && !(word_at(h, 2) == "mapping" && (after == "for" || after == "if"))) return named();
  return "";
}

//! A setting's boolean as the server reads it: a prefix of true, false, yes or no, on, of(f), 1, 0.
std::optional<bool> setting_bool(std::string v) {
  for (char& c : v) c = lower(static_cast<unsigned char>(c));
  if (v.empty()) return std::nullopt;
  auto prefix_of = [&v](std::string_view word) { return v.size() <= word.size() && word.substr(0, v.size()) == v; };
  if (v == "1" || prefix_of("true") || prefix_of("yes") || v == "on") return true;
  if (v == "0" || prefix_of("false") || prefix_of("no") || (v.size() >= 2 && prefix_of("off"))) return false;
  return std::nullopt;
}

//! What the statement sets standard_conforming_strings to, as far as its first tokens tell (SET,
//! RESET, set_config); nothing when it does not. Only the scan without a server guesses: a run
//! follows the server's own report.
std::optional<bool> scs_setting(const std::vector<Token>& h) {
  constexpr std::string_view name = "standard_conforming_strings";
  const auto first = word_at(h, 0);
  if (first == "reset") return word_at(h, 1) == name || word_at(h, 1) == "all" ? std::optional(true) : std::nullopt;
  if (first == "set") {
    std::size_t i = 1;
    if (word_at(h, 1) == "session" || word_at(h, 1) == "local") i = 2;
    if (word_at(h, i) != name || !(sign_at(h, i + 1, '=') || word_at(h, i + 1) == "to") || i + 2 >= h.size())
      return std::nullopt;
    const Token& v = h[i + 2];
    if (v.kind == 'w' && v.text == "default") return true;
    return v.kind == 'q' ? std::nullopt : setting_bool(v.text);
  }
  if (first == "select") {
    std::size_t i = 1;
    if (word_at(h, 1) == "pg_catalog" && sign_at(h, 2, '.')) i = 3;
    if (word_at(h, i) != "set_config" || !sign_at(h, i + 1, '(') || i + 4 >= h.size()) return std::nullopt;
    if (h[i + 2].kind != 's' || h[i + 2].text != name || !sign_at(h, i + 3, ',') || h[i + 4].kind != 's')
      return std::nullopt;
    return setting_bool(h[i + 4].text);
  }
  return std::nullopt;
}

// ---- COPY ... FROM stdin whose data the script holds -------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  void spaces() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool word(std::string_view w) {
    if (s.size() - i < w.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (lower(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
    const std::size_t after = i + w.size();
    if (after < s.size() && (ident_start(static_cast<unsigned char>(s[after])) || is_digit(s[after]))) return false;
    i = after;
    return true;
  }
  bool name() {
    if (done()) return false;
    if (s[i] == '"') {
      for (++i; !done(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return false;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            ++i;
            continue;
          }
          ++i;
          return true;
        }
      }
      return false;
    }
    if (!ident_start(static_cast<unsigned char>(s[i]))) return false;
    while (!done() && (ident_start(static_cast<unsigned char>(s[i])) || is_digit(s[i]) || s[i] == '$')) ++i;
    return true;
  }
};

//! Whether the statement is one COPY name [(columns)] FROM stdin [options]; on one line, with nothing
//! in it that could hide a boundary. Only then does the scan take the lines after it as data.
bool plain_copy_from_stdin(std::string_view stmt) {
  if (stmt.size() > kPlainCopyMax) return false;
  Cursor c{stmt};
  if (!c.word("copy")) return false;
  c.spaces();
  if (!c.name()) return false;
  if (!c.done() && c.s[c.i] == '.') {
    ++c.i;
    if (!c.name()) return false;
  }
  c.spaces();
  if (!c.done() && c.s[c.i] == '(') {
    ++c.i;
    for (;;) {
      c.spaces();
      if (!c.name()) return false;
      c.spaces();
      if (c.done()) return false;
      if (c.s[c.i] == ')') {
        ++c.i;
        break;
      }
      if (c.s[c.i] != ',') return false;
      ++c.i;
    }
    c.spaces();
  }
  if (!c.word("from")) return false;
  c.spaces();
  if (!c.word("stdin")) return false;
  // Options: words, numbers, "(", ")", ",", "=" and simple '...' literals.
  while (!c.done()) {
    const unsigned char ch = static_cast<unsigned char>(c.s[c.i]);
    if (ch == ';') return c.i + 1 == c.s.size();
    if (ch == '\'') {
      for (++c.i; !c.done() && c.s[c.i] != '\''; ++c.i)
        if (c.s[c.i] == '\\' || c.s[c.i] == '\n' || c.s[c.i] == '\r') return false;
      if (c.done()) return false;
      ++c.i;
      continue;
    }
    if (!(ident_start(ch) || is_digit(ch) || ch == ' ' || ch == '\t' || ch == '(' || ch == ')' || ch == ',' ||
          ch == '='))
      return false;
    ++c.i;
  }
  return false;
}

// ---- reading a source ----------------------------------------------------------------------------

//! The source in pieces: prefix lines, then the file's ranges. A line of up to kLongLine bytes
//! comes whole with its newline; a longer one in parts of more than kLongLine bytes, the last with
//! its newline (the file's or a range's last line may lack it). A UTF-8 byte-order mark at the
//! file's start is skipped.
class LineReader {
 public:
  explicit LineReader(const SqlSource& s) : src_(s), buf_(1u << 20) {
    if (!s.file.empty()) {
      in_.open(s.file, std::ios::binary);
      if (!in_) throw std::runtime_error("Cannot open SQL script: " + s.file.string());
    }
    if (s.whole_file())
      ranges_.emplace_back(0, UINT64_MAX);
    else
      ranges_ = s.ranges;
  }

  //! The next piece and the file offset of its first byte (-1 for a prefix line); false at the end.
  //! The piece stays valid until the next call.
  bool next(std::string_view& piece, std::int64_t& offset) {
    if (handed_carry_) {
      carry_.clear();
      handed_carry_ = false;
    }
    if (prefix_ < src_.prefix.size()) {
      carry_ = src_.prefix[prefix_++];
      carry_ += '\n';
      return hand_carry(piece, offset, -1);
    }
    if (src_.file.empty()) return false;
    while (range_ < ranges_.size()) {
      if (!positioned_) position();
      if (used_ == have_ && !fill()) {
        ++range_;
        positioned_ = false;
        long_ = false;
        if (!carry_.empty()) return hand_carry(piece, offset, carry_at_);
        continue;
      }
      const char* from = buf_.data() + used_;
      const std::size_t left = have_ - used_;
      const void* nl = std::memchr(from, '\n', left);
      const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1 : left;
      const auto at = static_cast<std::int64_t>(pos_ - left);
      if (!long_) {
        if (carry_.empty() && nl) return hand(piece, offset, from, n, at, true);
        if (carry_.empty()) carry_at_ = at;
        carry_.append(from, n);
        used_ += n;
        bytes_ += n;
        if (nl) return hand_carry(piece, offset, carry_at_);
        if (carry_.size() <= kLongLine) continue;
        long_ = true;  // the line goes on in parts
        return hand_carry(piece, offset, carry_at_);
      }
      return hand(piece, offset, from, n, at, nl != nullptr);
    }
    return false;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void position() {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(ranges_[range_].first));
    pos_ = ranges_[range_].first;
    have_ = used_ = 0;
    positioned_ = true;
    at_file_start_ = pos_ == 0;
  }
  bool fill() {
    const std::uint64_t left = ranges_[range_].second - pos_;
    if (left == 0) return false;
    in_.read(buf_.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf_.size(), left)));
    if (in_.bad()) throw std::runtime_error("Cannot read SQL script: " + src_.file.string());
    have_ = static_cast<std::size_t>(in_.gcount());
    used_ = 0;
    pos_ += have_;
    if (at_file_start_) {
      at_file_start_ = false;
      if (std::string_view(buf_.data(), have_).substr(0, 3) == kBom) used_ = 3, bytes_ += 3;
      if (used_ == have_) return fill();
    }
    return have_ > 0;
  }
  bool hand(std::string_view& piece, std::int64_t& offset, const char* from, std::size_t n, std::int64_t at,
            bool line_ends) {
    piece = std::string_view(from, n);
    offset = at;
    used_ += n;
    bytes_ += n;
    if (line_ends) long_ = false;
    return true;
  }
  bool hand_carry(std::string_view& piece, std::int64_t& offset, std::int64_t at) {
    piece = carry_;
    offset = at;
    handed_carry_ = true;
    return true;
  }

  const SqlSource& src_;
  std::ifstream in_;
  std::vector<char> buf_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::string carry_;
  std::int64_t carry_at_ = 0;
  std::size_t prefix_ = 0, range_ = 0, have_ = 0, used_ = 0;
  bool positioned_ = false, long_ = false, handed_carry_ = false, at_file_start_ = false;
  std::uint64_t pos_ = 0, bytes_ = 0;
};

//! Turns a place in the source into the script's line: counted while reading a whole file, else
//! from the file offset, and only when a message needs it.
class LineLocator {
 public:
  LineLocator(const fs::path& file, bool counted) : file_(file), counted_(counted) {}
  //! 0 when the place is not in the file (a prefix line).
  long long line(long long counted_line, std::int64_t offset) const {
    if (counted_) return counted_line;
    if (offset < 0 || file_.empty()) return 0;
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> buf(1u << 20);
    long long line = 1;
    std::int64_t left = offset;
    while (left > 0 && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))));
      const auto got = in.gcount();
      line += std::count(buf.data(), buf.data() + got, '\n');
      left -= got;
    }
    return line;
  }

 private:
  fs::path file_;
  bool counted_;
};

// ---- the one reading of a script, with or without a server -------------------------------------------

//! What the server made of a statement.
enum class Answer { done, copy_in, failed, stop };

//! A statement's place: the line the reader counted and its file offset (-1: not in the file).
struct Where {
  long long line = 0;
  std::int64_t offset = -1;
};

class Sink {
 public:
  virtual ~Sink() = default;
  //! The sink may take the text's bytes.
  virtual Answer statement(std::string& text, const Where& at) = 0;
  virtual Answer copy_line(std::string_view data) = 0;
  //! `abort` set: the copy is ended with that error.
  virtual Answer copy_end(const char* abort) = 0;
  virtual bool stop_now() = 0;
  //! standard_conforming_strings as the server reports it now; nothing without a server.
  virtual std::optional<bool> server_scs() { return std::nullopt; }
};

constexpr const char* kTextAfterCopy = "text after COPY ... FROM stdin on its line";
constexpr const char* kUnendedCopy = "the script ends inside the data of a COPY (no \\. line after it)";

class Reader {
 public:
  //! `whole_database`: statements that act outside one database pass (a server's roles dump).
  Reader(Sink* sink, const LineLocator& where, bool keep_text, bool whole_database = false)
      : sink_(sink), where_(where), splitter_(keep_text), whole_database_(whole_database) {
    if (auto on = sink_->server_scs()) splitter_.set_scs(*on);
  }

  //! The next piece of the source (see LineReader) at file offset `offset`; false once the sink
  //! asked to stop.
  bool piece(std::string_view l, std::int64_t offset) {
    const bool starts = at_line_start_;
    const bool ends = !l.empty() && l.back() == '\n';
    const long long here = line_no_;
    at_line_start_ = ends;
    if (ends) ++line_no_;
    if (copy_line_open_) {  // the rest of a COPY ... FROM stdin line
      if (!blank(l)) {
        if (copy_ == Copy::live) sink_->copy_end(kTextAfterCopy);
        refuse({here, offset}, kTextAfterCopy);
      }
      copy_line_open_ = !ends;
      return true;
    }
    if (copy_ != Copy::none) {
      if (starts && copy_end_line(l)) {
        const Copy was = copy_;
        copy_ = Copy::none;
        if (was == Copy::live && sink_->copy_end(nullptr) == Answer::stop) return false;
      } else if (copy_ == Copy::live && sink_->copy_line(l) == Answer::stop) {
        return false;
      }
      return true;
    }
    splitter_.at(here, offset);
    bool line_start = starts;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const auto c = static_cast<unsigned char>(l[i]);
      const Where at{here, offset < 0 ? -1 : offset + static_cast<std::int64_t>(i)};
      if (c == 0) refuse(at, "NUL byte in SQL text");
      if (c == '\\' && line_start && !splitter_.in_text()) {
        // A backslash that opens a line outside a string, a quoted name, a dollar-quoted body or a
        // comment is where psql would take a command: only pg_dump's own two pass, between
        // statements.
        if (i == 0 && splitter_.in_code() && splitter_.blank() && restrict_line(l)) return true;
        refuse(at, "client command " + std::string(chomp(l.substr(i, 40))));
      }
      line_start = c == '\n' || c == '\r';
      const auto step = splitter_.step(c);
      if (step == Splitter::Step::backslash) refuse(at, "client command (backslash in SQL text)");
      if (step != Splitter::Step::end) continue;
      if (statement_ended(l.substr(i + 1), ends, {here, offset}) == Answer::stop) return false;
      if (copy_ != Copy::none) return true;
    }
    if (splitter_.size() > kMaxStatementBytes) refuse(start(), too_long());
    return true;
  }

  //! The statement left without ";" at the end runs too, as psql runs it; a script that ends
  //! inside a COPY's data is refused (its rows would be cut short).
  bool finish() {
    if (copy_ != Copy::none || copy_line_open_) {
      if (copy_ == Copy::live) sink_->copy_end(kUnendedCopy);
      copy_ = Copy::none;
      refuse(copy_at_, kUnendedCopy);
    }
    if (splitter_.blank()) return true;
    if (splitter_.size() > kMaxStatementBytes) refuse(start(), too_long());
    const Where at = start();
    check_scope(at);
    std::string stmt = splitter_.take();
    if (sink_->stop_now()) return false;
    return sink_->statement(stmt, at) != Answer::stop;
  }

 private:
  enum class Copy { none, live, skip };

  Where start() const { return {splitter_.start_line(), splitter_.start_offset()}; }
  static std::string too_long() {
    return "a statement of more than 1 GB, more than the server takes in one statement";
  }
  void check_scope(const Where& at) const {
    if (whole_database_) return;
    const std::string what = outside_database(splitter_.head(), splitter_.copy_elsewhere());
    if (!what.empty())
      refuse(at, what + " acts outside the database being loaded",
             "A database's script may act only inside its database; a server's roles are restored from "
             "its roles dump.");
  }

  //! A statement ended at the ";" before `rest`, the remainder of the piece.
  Answer statement_ended(std::string_view rest, bool piece_ends_line, const Where& piece_at) {
    const Where at = start();
    if (splitter_.size() > kMaxStatementBytes) refuse(at, too_long());
    check_scope(at);
    const std::optional<bool> guess = scs_setting(splitter_.head());
    std::string stmt = splitter_.take();
    const bool data_follows = plain_copy_from_stdin(stmt);
    const bool rest_blank = blank(rest);
    if (data_follows && !rest_blank) refuse(piece_at, kTextAfterCopy);
    if (sink_->stop_now()) return Answer::stop;
    const Answer a = sink_->statement(stmt, at);
    if (auto on = sink_->server_scs()) {
      splitter_.set_scs(*on);
    } else if (guess) {
      splitter_.set_scs(*guess);
    }
    if (a == Answer::stop) return a;
    if (a == Answer::copy_in) {
      if (!rest_blank) {
        sink_->copy_end(kTextAfterCopy);
        refuse(piece_at, kTextAfterCopy);
      }
      copy_ = Copy::live;
    } else if (data_follows) {
      // Lines the scan took as data are never run as SQL, even when the server refused the COPY.
      copy_ = Copy::skip;
    }
    if (copy_ != Copy::none) {
      copy_at_ = at;
      copy_line_open_ = !piece_ends_line;
    }
    return a;
  }

  [[noreturn]] void refuse(const Where& at, const std::string& why,
                           const char* then = "Scripts from backups and uploads may hold SQL only.") const {
    const long long line = where_.line(at.line, at.offset);
    throw ScriptRefused("SQL script refused" + (line > 0 ? " (line " + std::to_string(line) + ")" : std::string()) +
                        ": " + why + ". " + then);
  }

  Sink* sink_;
  const LineLocator& where_;
  Splitter splitter_;
  const bool whole_database_;
  Copy copy_ = Copy::none;
  Where copy_at_;
  bool copy_line_open_ = false;  // a COPY ... FROM stdin ended on a line whose rest has not come yet
  bool at_line_start_ = true;
  long long line_no_ = 1;
};

//! The scan: the script's own COPY statements take the data lines; nothing is sent.
class ScanSink : public Sink {
 public:
  Answer statement(std::string& text, const Where&) override {
    return plain_copy_from_stdin(text) ? Answer::copy_in : Answer::done;
  }
  Answer copy_line(std::string_view) override { return Answer::done; }
  Answer copy_end(const char*) override { return Answer::done; }
  bool stop_now() override { return false; }
};

void scan(const SqlSource& source, bool whole_database) {
  ScanSink sink;
  const LineLocator where(source.file, source.whole_file() && source.prefix.empty());
  Reader reader(&sink, where, false, whole_database);
  LineReader lines(source);
  std::string_view piece;
  std::int64_t offset = 0;
  while (lines.next(piece, offset)) reader.piece(piece, offset);
  reader.finish();
}

// ---- the run on a server -----------------------------------------------------------------------------

std::string trimmed(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ' || m.back() == '\r')) m.pop_back();
  return m;
}

void forward_notice(void* arg, const char* message) {
  const auto* o = static_cast<const SqlExecOptions*>(arg);
  if (o && o->on_line && message) o->on_line(_decode_maybe_bytes(trimmed(message)));
}

class ServerSink : public Sink {
 public:
  ServerSink(PGconn* conn, const SqlExecOptions& o, SqlExecResult& result, const LineLocator& where)
      : conn_(conn), o_(o), result_(result), where_(where), started_(std::chrono::steady_clock::now()) {}

  Answer statement(std::string& text, const Where& at) override {
    at_ = at;
    const bool sent = PQsendQuery(conn_, text.c_str());
    std::string().swap(text);  // libpq holds its own copy until it is sent
    if (!sent) return fail(trimmed(PQerrorMessage(conn_)));
    return results();
  }

  std::optional<bool> server_scs() override {
    const char* v = PQparameterStatus(conn_, "standard_conforming_strings");
    if (!v) return std::nullopt;
    return std::strcmp(v, "on") == 0;
  }

  Answer copy_line(std::string_view data) override {
    copied_ += data.size();
    if (copied_ - checked_ >= (1u << 20)) {
      checked_ = copied_;
      if (halted()) {
        PQputCopyEnd(conn_, "import stopped");
        results();
        result_.code = halt_code();
        return Answer::stop;
      }
    }
    // A broken connection shows in the COPY's own result at its end.
    if (!copy_broken_ && PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1) copy_broken_ = true;
    return Answer::done;
  }

  Answer copy_end(const char* abort) override {
    PQputCopyEnd(conn_, abort);
    copy_broken_ = false;
    return results();
  }

  bool stop_now() override {
    if (!halted()) return false;
    result_.code = halt_code();
    return true;
  }

 private:
  bool halted() {
    if (o_.stop && o_.stop()) {
      stopped_ = true;
      return true;
    }
    if (o_.time_limit && std::chrono::steady_clock::now() - started_ > *o_.time_limit) {
      timed_out_ = true;
      return true;
    }
    return false;
  }
  int halt_code() const { return timed_out_ ? 4 : -1; }

  //! Waits for the server with the stop and the time limit in view; false after a cancel.
  bool wait_ready() {
    while (PQisBusy(conn_)) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, 200);
      if (n < 0 && errno != EINTR) return true;
      if (n > 0 && !PQconsumeInput(conn_)) return true;
      if (halted()) {
        if (PGcancel* pc = PQgetCancel(conn_)) {
          char err[256];
          PQcancel(pc, err, sizeof err);
          PQfreeCancel(pc);
        }
        return false;
      }
    }
    return true;
  }

  Answer results() {
    std::string error, detail_text;
    bool cancelled = false;
    for (;;) {
      if (!wait_ready()) cancelled = true;
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      const auto st = PQresultStatus(r);
      if (st == PGRES_COPY_IN) {
        PQclear(r);
        if (cancelled) {
          PQputCopyEnd(conn_, "import stopped");
          continue;
        }
        return Answer::copy_in;
      }
      if (st == PGRES_COPY_OUT) {
        PQclear(r);
        char* buf = nullptr;
        while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
        continue;
      }
      if (st == PGRES_COPY_BOTH) {  // replication only: not part of a script
        PQclear(r);
        PQputCopyEnd(conn_, "not supported");
        continue;
      }
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY && error.empty()) {
        const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
        if (primary) {
          error = std::string(sev ? sev : "ERROR") + ":  " + primary;
          if (detail) detail_text = std::string(" DETAIL: ") + detail;
        } else {
          error = trimmed(PQresultErrorMessage(r));
        }
        if (error.empty()) error = trimmed(PQerrorMessage(conn_));
      }
      PQclear(r);
    }
    if (cancelled || stopped_ || timed_out_) {
      result_.code = halt_code();
      return Answer::stop;
    }
    if (PQstatus(conn_) != CONNECTION_OK && error.empty()) error = trimmed(PQerrorMessage(conn_));
    if (!error.empty()) return fail(_decode_maybe_bytes(error), _decode_maybe_bytes(detail_text));
    return Answer::done;
  }

  //! The detail (often the row's values) goes to the log lines only, never into first_error, which
  //! travels on to reports and alerts. The statement itself stays out of both: it may hold a
  //! password (ALTER ROLE, user mappings).
  Answer fail(const std::string& error, const std::string& detail = {}) {
    const long long line = where_.line(at_.line, at_.offset);
    const std::string where = line > 0 ? "line " + std::to_string(line) + ": " : "";
    const std::string text = where + error;
    if (result_.first_error.empty()) result_.first_error = text;
    ++result_.failed_statements;
    if (o_.on_line) o_.on_line(text + detail);
    if (o_.stop_on_error || PQstatus(conn_) != CONNECTION_OK) {
      result_.code = 3;
      return Answer::stop;
    }
    return Answer::failed;
  }

  PGconn* conn_;
  const SqlExecOptions& o_;
  SqlExecResult& result_;
  const LineLocator& where_;
  std::chrono::steady_clock::time_point started_;
  Where at_;
  bool stopped_ = false, timed_out_ = false, copy_broken_ = false;
  std::uint64_t copied_ = 0, checked_ = 0;
};

struct ConnCloser {
  void operator()(PGconn* c) const {
    if (c) PQfinish(c);
  }
};

}  // namespace

struct SqlScriptScanner::Impl {
  ScanSink sink;
  LineLocator where{{}, true};
  Reader reader{&sink, where, false};
  bool first = true;
};
SqlScriptScanner::SqlScriptScanner() : impl_(std::make_unique<Impl>()) {}
SqlScriptScanner::~SqlScriptScanner() = default;
void SqlScriptScanner::line(std::string_view line) {
  if (impl_->first) {
    impl_->first = false;
    line = without_bom(line);
    if (line.empty()) return;
  }
  impl_->reader.piece(line, -1);
}
void SqlScriptScanner::finish() { impl_->reader.finish(); }

void check_sql_script_file(const fs::path& path) {
  SqlSource s;
  s.file = path;
  scan(s, false);
}

void check_sql_script_text(std::string_view text) {
  ScanSink sink;
  const LineLocator where({}, true);
  Reader reader(&sink, where, false);
  text = without_bom(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    reader.piece(text.substr(pos, end - pos), -1);
    pos = end;
  }
  reader.finish();
}

std::string sql_executor_conninfo(const SqlExecOptions& o) {
  PgParams p = pg_credential_params(o.creds, o.database);
  p["application_name"] = o.application_name;
  return pg_conninfo(pg_connect_params(p, base::transfer_limits(10)));
}

SqlExecResult execute_sql_on(PGconn* conn, const SqlSource& source, const SqlExecOptions& o) {
  SqlExecResult result;
  const PQnoticeProcessor before = PQsetNoticeProcessor(conn, forward_notice, const_cast<SqlExecOptions*>(&o));
  const LineLocator where(source.file, source.whole_file() && source.prefix.empty());
  ServerSink sink(conn, o, result, where);
  Reader reader(&sink, where, true, o.whole_server);
  LineReader lines(source);
  std::string_view piece;
  std::int64_t offset = 0;
  std::uint64_t reported = 0;
  bool going = true;
  try {
    while (going && lines.next(piece, offset)) {
      going = reader.piece(piece, offset);
      if (o.on_bytes && lines.bytes() - reported >= (4u << 20)) {
        reported = lines.bytes();
        o.on_bytes(reported);
      }
    }
    if (going) reader.finish();
  } catch (...) {
    PQsetNoticeProcessor(conn, before, nullptr);
    throw;
  }
  PQsetNoticeProcessor(conn, before, nullptr);
  if (o.on_bytes) o.on_bytes(lines.bytes());
  return result;
}

SqlExecResult execute_sql_script(const SqlSource& source, const SqlExecOptions& o) {
  scan(source, o.whole_server);  // every refusal comes before the server sees a byte
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(sql_executor_conninfo(o).c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error(_decode_maybe_bytes(trimmed(conn ? PQerrorMessage(conn.get()) : "out of memory")));
  return execute_sql_on(conn.get(), source, o);
}

}  // namespace brenmoor::db_engines
