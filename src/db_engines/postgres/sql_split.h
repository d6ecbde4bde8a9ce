#pragma once
// How psql cuts a script into statements, and what a statement's first tokens say of it: the text
// side of the SQL executor, which sends the statements themselves to the server.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace brenmoor::db_engines::sql_split {

inline bool ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
inline bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return is_space(static_cast<unsigned char>(ch)); });
}

inline constexpr auto chomp = util::without_line_end;

// The server takes no message of 1 GB or more, so no longer statement can run.
inline constexpr std::size_t kMaxStatementBytes = (std::size_t{1} << 30) - 8;
// Lines up to this size reach the reader whole; longer ones come in parts.
inline constexpr std::size_t kLongLine = 64 * 1024;
// A COPY whose data the script holds is read plainly only up to this size; the scan keeps no more
// of a statement than that.
inline constexpr std::size_t kPlainCopyMax = 1 << 20;
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

inline std::string_view without_bom(std::string_view s) { return s.substr(0, 3) == kBom ? s.substr(3) : s; }

//! pg_dump's "\restrict KEY" / "\unrestrict KEY" (alphanumeric key), the whole line.
bool restrict_line(std::string_view line);
//! The "\." line that ends COPY data.
bool copy_end_line(std::string_view line);

//! One of the first words, strings or signs of a statement: what tells its kind.
struct Token {
  char kind;         // 'w' word (lower case), 's' string (its first bytes), 'n' number, 'q' quoted name, 'p' sign
  std::string text;  // at most kTokenChars bytes
};
inline constexpr std::size_t kHeadTokens = 12;
inline constexpr std::size_t kTokenChars = 64;

// ---- statement boundaries, as psql finds them ------------------------------------------------------

//! Splits SQL text into statements the way psql does: quotes, E'' strings, dollar quotes, nested
//! block comments, parentheses, and CREATE FUNCTION ... BEGIN ATOMIC bodies as the server's grammar
//! reads them. It decides where a statement ends and reads its first tokens; the server reads the
//! statement itself.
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
        if (c == '\n' || c == '\r') {
          state_ = State::code;
          if (gap_ != Gap::none) gap_ = Gap::next_line;
        }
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
        // The server goes on with an E'' string after blanks and -- comments holding a newline
        // when a quote follows them: its backslashes still escape.
        if (estring_) gap_ = Gap::same_line;
        return code(c);
      case State::dquote:
        keep(c);
        if (c == '"') {
          state_ = State::code;  // "" reopens at once: same boundaries
          capturing_ = false;
          return Step::more;
        }
        capture(c);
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
    begin_pending_ = false;
    after_dot_ = false;
    ident_count_ = 0;
    size_ = 0;
    head_.clear();
    capturing_ = false;
    gap_ = Gap::none;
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
  //! After an E'' string: still on its line, or past a newline (where a quote continues it).
  enum class Gap { none, same_line, next_line };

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
    // A BEGIN opens a body only as BEGIN ATOMIC: else it is a name ("begin.f", a column "begin").
    if (begin_pending_) {
      begin_pending_ = false;
      if (kind == 'w' && text == "atomic") ++begin_depth_;
    }
    after_dot_ = kind == 'p' && text == ".";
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

  // A CREATE FUNCTION/PROCEDURE body in BEGIN ATOMIC ... END holds semicolons that do not end the
  // statement; inside it CASE ... END nests. Counted as the server's grammar reads them, not as
  // psql counts every unquoted "begin" (a schema, a table or a column of that name, "t.end"): psql
  // then sends the rest of the script as one text, which a message of one statement cannot carry.
  void end_token() {
    if (tok_ == Tok::ident && !word_.empty()) {
      const bool qualified = after_dot_;  // "x.begin", "t.end": a name, never a keyword
      token('w', word_);
      const std::string& w = word_;
      if (ident_count_ == 0) std::fill(std::begin(idents_), std::end(idents_), '\0');
      if (w == "create" || w == "function" || w == "procedure" || w == "or" || w == "replace")
        if (ident_count_ < static_cast<int>(sizeof idents_)) idents_[ident_count_] = w[0];
      ++ident_count_;
      const bool routine = idents_[0] == 'c' &&
                           (idents_[1] == 'f' || idents_[1] == 'p' ||
                            (idents_[1] == 'o' && idents_[2] == 'r' && (idents_[3] == 'f' || idents_[3] == 'p')));
      if (routine && paren_ == 0 && !qualified) {
        if (w == "begin")
          begin_pending_ = true;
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

  //! Whether `c`, after an E'' string and what followed it, continues that string.
  bool continues(unsigned char c) {
    if (pending_ == '-') {
      if (c != '-') gap_ = Gap::none;  // a sign, not a comment
      return false;
    }
    if (pending_ != 0) {
      gap_ = Gap::none;
      return false;
    }
    if (c == '\'' && gap_ == Gap::next_line) {
      gap_ = Gap::none;
      return true;
    }
    if (c == '\n' || c == '\r')
      gap_ = Gap::next_line;
    else if (!(c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '-'))
      gap_ = Gap::none;
    return false;
  }

  Step code(unsigned char c) {
    if (gap_ != Gap::none && continues(c)) {
      keep(c);
      state_ = State::equote;
      return Step::more;
    }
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
      capturing_ = head_.size() <= kHeadTokens && head_.back().kind == 'q' && head_.back().text.empty();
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
  Gap gap_ = Gap::none;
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
  bool begin_pending_ = false;  // the last token was a BEGIN that counts when ATOMIC follows
  bool after_dot_ = false;      // the last token was a "."
  int ident_count_ = 0;
  char idents_[4] = {};
  std::size_t size_ = 0;
  long long line_ = 1;
  long long start_line_ = 1;
  std::int64_t pos_ = -1, pending_at_ = -1, start_offset_ = -1;
};

// ---- what a statement's first tokens say --------------------------------------------------------

std::string_view word_at(const std::vector<Token>& h, std::size_t i);
bool sign_at(const std::vector<Token>& h, std::size_t i, char sign);
//! What a statement that acts outside its database does ("DROP DATABASE", "ALTER SYSTEM", "CREATE
//! ROLE", "COPY ... PROGRAM or a server file"), or "" for any other.
std::string outside_database(const std::vector<Token>& h, bool copy_elsewhere);
//! A setting's boolean as the server reads it: a prefix of true, false, yes or no, on, of(f), 1, 0.
std::optional<bool> setting_bool(std::string v);
//! What the statement sets standard_conforming_strings to, as far as its first tokens tell (SET,
//! RESET, set_config; the name and the value bare or quoted); nothing when it does not. Only the
//! scan without a server guesses: a run follows the server's own report.
std::optional<bool> scs_setting(const std::vector<Token>& h);
//! A statement that changes standard_conforming_strings in a way no reading of its first tokens
//! can follow (UPDATE pg_settings; SET LOCAL or set_config for the transaction, which end with it):
//! what it is, or "".
std::string scs_change_unfollowed(const std::vector<Token>& h);
//! Whether the statement is one COPY name [(columns)] FROM stdin [options]; on one line, with nothing
//! in it that could hide a boundary. Only then does the scan take the lines after it as data.
bool plain_copy_from_stdin(std::string_view stmt);

}  // namespace brenmoor::db_engines::sql_split
