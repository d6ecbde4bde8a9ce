#include "db_engines/sql_executor.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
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

constexpr auto chomp = util::without_line_end;

// pg_dump's "\restrict KEY" / "\unrestrict KEY" (alphanumeric key), the whole line.
bool restrict_line(std::string_view line) {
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

// ---- statement boundaries, as psql finds them ------------------------------------------------------

//! Splits SQL text into statements the way psql does: quotes, E'' strings, dollar quotes, nested
//! block comments, parentheses and CREATE FUNCTION ... BEGIN ATOMIC bodies. It only decides where a
//! statement ends; the server reads the statement itself.
class Splitter {
 public:
  enum class Step { more, end, backslash };

  Step step(unsigned char c) {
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
        }
        return Step::more;
      case State::squote_escape:
      case State::equote_escape:
        keep(c);
        state_ = state_ == State::squote_escape ? State::squote : State::equote;
        return Step::more;
      case State::equote:
        keep(c);
        if (c == '\\') state_ = State::equote_escape;
        if (c == '\'') state_ = State::quote_end;
        return Step::more;
      case State::quote_end:
        if (c == '\'') {  // a doubled quote stays in the string
          keep(c);
          state_ = estring_ ? State::equote : State::squote;
          return Step::more;
        }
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
          return Step::more;
        }
        if (ident_start(c) || (!tag_.empty() && is_digit(c))) {
          keep(c);
          tag_ += static_cast<char>(c);
          return Step::more;
        }
        {
          // Not a dollar quote ("$1", a lone "$"): the tag's bytes were code.
          state_ = State::code;
          tok_ = tag_.empty() ? Tok::none : Tok::ident;
          word_ = tag_;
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
  //! Nothing but blanks and comments since the last statement.
  bool blank() const { return !meaningful_ && pending_ == 0; }
  long long start_line() const { return start_line_; }
  void set_line(long long line) { line_ = line; }
  bool scs_on() const { return scs_on_; }

  //! The statement read so far, and a fresh start.
  std::string take() {
    if (pending_) flush_pending();
    end_token();
    std::string out = std::move(text_);
    text_.clear();
    meaningful_ = false;
    paren_ = 0;
    begin_depth_ = 0;
    ident_count_ = 0;
    std::fill(std::begin(idents_), std::end(idents_), '\0');
    if (state_ != State::code) state_ = State::code;
    note_setting(out);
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

  void keep(unsigned char c) {
    if (meaningful_) text_ += static_cast<char>(c);
  }
  void mark(unsigned char c) {
    if (!meaningful_) {
      meaningful_ = true;
      start_line_ = line_;
    }
    text_ += static_cast<char>(c);
  }

  void flush_pending() {
    const unsigned char p = pending_;
    pending_ = 0;
    end_token();
    mark(p);
    prev_code_ = p;
  }

  // psql counts unquoted words to tell a CREATE FUNCTION/PROCEDURE body in BEGIN ATOMIC ... END,
  // whose semicolons do not end the statement.
  void end_token() {
    if (tok_ == Tok::ident && !word_.empty()) {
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
    }
    tok_ = Tok::none;
    word_.clear();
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
      return Step::more;
    }
    if (c == '"') {
      end_token();
      mark(c);
      state_ = State::dquote;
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
      if (tok_ == Tok::ident) word_ += lower(c);
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    if (is_digit(c)) {
      if (tok_ == Tok::none) tok_ = Tok::number;
      if (tok_ == Tok::ident) word_ += static_cast<char>(c);
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    if (c == '.' && tok_ == Tok::number) {
      mark(c);
      prev_code_ = c;
      return Step::more;
    }
    end_token();
    prev2_code_ = prev_code_;
    prev_code_ = c;
    if (c == ';' && paren_ == 0 && begin_depth_ == 0) {
      mark(c);
      return Step::end;
    }
    if (c == '(') ++paren_;
    if (c == ')' && paren_ > 0) --paren_;
    mark(c);
    return Step::more;
  }

  // SET standard_conforming_strings changes what a backslash in '...' means, for the server and so
  // for the boundaries.
  void note_setting(const std::string& stmt) {
    std::string s;
    for (char ch : stmt)
      if (!is_space(static_cast<unsigned char>(ch)) && ch != '\'' && ch != ';') s += lower(static_cast<unsigned char>(ch));
    for (std::string_view head : {"setstandard_conforming_strings=", "setstandard_conforming_stringsto",
                                  "setsessionstandard_conforming_strings=",
                                  "setsessionstandard_conforming_stringsto"}) {
      if (s.rfind(head, 0) != 0) continue;
      const std::string v = s.substr(head.size());
      if (v == "off" || v == "false" || v == "0") scs_on_ = false;
      if (v == "on" || v == "true" || v == "1" || v == "default") scs_on_ = true;
    }
  }

  State state_ = State::code;
  Tok tok_ = Tok::none;
  std::string word_;
  std::string text_;
  std::string tag_;
  std::string window_;
  bool meaningful_ = false;
  bool estring_ = false;
  bool scs_on_ = true;
  unsigned char pending_ = 0;
  unsigned char prev_code_ = ' ';
  unsigned char prev2_code_ = ' ';
  unsigned char sprev_ = 0;
  int depth_ = 0;
  int paren_ = 0;
  int begin_depth_ = 0;
  int ident_count_ = 0;
  char idents_[4] = {};
  long long line_ = 1;
  long long start_line_ = 1;
};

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

// ---- reading a source line by line -------------------------------------------------------------------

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

  //! The next line with its newline (the last one may lack it); false at the end.
  bool next(std::string& line) {
    line.clear();
    if (prefix_ < src_.prefix.size()) {
      line = src_.prefix[prefix_++];
      line += '\n';
      return true;
    }
    if (src_.file.empty()) return false;
    while (range_ < ranges_.size()) {
      if (!positioned_) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(ranges_[range_].first));
        pos_ = ranges_[range_].first;
        have_ = used_ = 0;
        positioned_ = true;
      }
      for (;;) {
        if (used_ == have_) {
          const std::uint64_t left = ranges_[range_].second - pos_;
          if (left == 0) break;
          in_.read(buf_.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf_.size(), left)));
          if (in_.bad()) throw std::runtime_error("Cannot read SQL script: " + src_.file.string());
          have_ = static_cast<std::size_t>(in_.gcount());
          used_ = 0;
          pos_ += have_;
          if (have_ == 0) break;
        }
        const char* from = buf_.data() + used_;
        const void* nl = std::memchr(from, '\n', have_ - used_);
        const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1 : have_ - used_;
        line.append(from, n);
        used_ += n;
        bytes_ += n;
        if (nl) return true;
      }
      ++range_;
      positioned_ = false;
      if (!line.empty()) return true;
    }
    return !line.empty();
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  const SqlSource& src_;
  std::ifstream in_;
  std::vector<char> buf_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
  std::size_t prefix_ = 0, range_ = 0, have_ = 0, used_ = 0;
  bool positioned_ = false;
  std::uint64_t pos_ = 0, bytes_ = 0;
};

// ---- the one reading of a script, with or without a server -------------------------------------------

//! What the server made of a statement.
enum class Answer { done, copy_in, failed, stop };

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Answer statement(const std::string& text, long long line) = 0;
  virtual Answer copy_line(std::string_view data) = 0;
  //! `abort` set: the copy is ended with that error.
  virtual Answer copy_end(const char* abort) = 0;
  virtual bool stop_now() = 0;
};

class Reader {
 public:
  Reader(Sink* sink, bool whole_file) : sink_(sink), numbered_(whole_file) {}

  //! False once the sink asked to stop.
  bool line(std::string_view l) {
    const long long here = line_no_++;
    if (copy_ != Copy::none) {
      if (copy_end_line(l)) {
        const Copy was = copy_;
        copy_ = Copy::none;
        if (was == Copy::live && sink_->copy_end(nullptr) == Answer::stop) return false;
      } else if (copy_ == Copy::live && sink_->copy_line(l) == Answer::stop) {
        return false;
      }
      return true;
    }
    splitter_.set_line(here);
    bool line_start = true;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const auto c = static_cast<unsigned char>(l[i]);
      if (c == 0) refuse(here, "NUL byte in SQL text");
      if (c == '\\' && line_start) {
        // Whatever a lexer makes of the lines before, a backslash that opens a line is where a
        // client would take a command: only pg_dump's own two pass, and only between statements.
        if (i == 0 && splitter_.in_code() && splitter_.blank() && restrict_line(l)) return true;
        refuse(here, "client command " + std::string(chomp(l.substr(i, 40))));
      }
      line_start = c == '\n' || c == '\r';
      const auto step = splitter_.step(c);
      if (step == Splitter::Step::backslash) refuse(here, "client command (backslash in SQL text)");
      if (step != Splitter::Step::end) continue;
      const long long at = splitter_.start_line();
      const std::string stmt = splitter_.take();
      const bool data_follows = plain_copy_from_stdin(stmt);
      const std::string_view rest = l.substr(i + 1);
      const bool rest_blank =
          std::all_of(rest.begin(), rest.end(), [](char ch) { return is_space(static_cast<unsigned char>(ch)); });
      if (data_follows && !rest_blank) refuse(here, "text after COPY ... FROM stdin on its line");
      if (sink_->stop_now()) return false;
      const Answer a = sink_->statement(stmt, at);
      if (a == Answer::stop) return false;
      if (a == Answer::copy_in) {
        if (!rest_blank) {
          sink_->copy_end("text after COPY ... FROM stdin on its line");
          refuse(here, "text after COPY ... FROM stdin on its line");
        }
        copy_ = Copy::live;
        return true;
      }
      // Lines the scan took as data are never run as SQL, even when the server refused the COPY.
      if (data_follows) {
        copy_ = Copy::skip;
        return true;
      }
    }
    return true;
  }

  //! The statement left without ";" at the end runs too, as psql runs it.
  bool finish() {
    if (copy_ == Copy::live) {
      copy_ = Copy::none;
      return sink_->copy_end(nullptr) != Answer::stop;
    }
    if (splitter_.blank()) return true;
    const long long at = splitter_.start_line();
    const std::string stmt = splitter_.take();
    if (sink_->stop_now()) return false;
    return sink_->statement(stmt, at) != Answer::stop;
  }

 private:
  enum class Copy { none, live, skip };
  [[noreturn]] void refuse(long long line, const std::string& why) const {
    if (numbered_)
      throw ScriptRefused("SQL script refused (line " + std::to_string(line) + "): " + why +
                          ". Scripts from backups and uploads may hold SQL only.");
    throw ScriptRefused("SQL script refused: " + why + ". Scripts from backups and uploads may hold SQL only.");
  }

  Sink* sink_;
  Splitter splitter_;
  Copy copy_ = Copy::none;
  long long line_no_ = 1;
  bool numbered_;
};

//! The scan: the script's own COPY statements take the data lines; nothing is sent.
class ScanSink : public Sink {
 public:
  Answer statement(const std::string& text, long long) override {
    return plain_copy_from_stdin(text) ? Answer::copy_in : Answer::done;
  }
  Answer copy_line(std::string_view) override { return Answer::done; }
  Answer copy_end(const char*) override { return Answer::done; }
  bool stop_now() override { return false; }
};

void scan(const SqlSource& source) {
  ScanSink sink;
  Reader reader(&sink, source.whole_file() && source.prefix.empty());
  LineReader lines(source);
  std::string line;
  while (lines.next(line)) reader.line(line);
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
  ServerSink(PGconn* conn, const SqlExecOptions& o, SqlExecResult& result)
      : conn_(conn), o_(o), result_(result), started_(std::chrono::steady_clock::now()) {}

  Answer statement(const std::string& text, long long line) override {
    line_ = line;
    if (!PQsendQuery(conn_, text.c_str())) return fail(trimmed(PQerrorMessage(conn_)));
    return results();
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
    const std::string where = line_ > 0 ? "line " + std::to_string(line_) + ": " : "";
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
  std::chrono::steady_clock::time_point started_;
  long long line_ = 0;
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
  Reader reader{&sink, true};
};
SqlScriptScanner::SqlScriptScanner() : impl_(std::make_unique<Impl>()) {}
SqlScriptScanner::~SqlScriptScanner() = default;
void SqlScriptScanner::line(std::string_view line) { impl_->reader.line(line); }
void SqlScriptScanner::finish() { impl_->reader.finish(); }

void check_sql_script_file(const fs::path& path) {
  SqlSource s;
  s.file = path;
  scan(s);
}

void check_sql_script_text(std::string_view text) {
  ScanSink sink;
  Reader reader(&sink, true);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    reader.line(text.substr(pos, end - pos));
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
  ServerSink sink(conn, o, result);
  Reader reader(&sink, source.whole_file() && source.prefix.empty());
  LineReader lines(source);
  std::string line;
  std::uint64_t reported = 0;
  bool going = true;
  while (going && lines.next(line)) {
    going = reader.line(line);
    if (o.on_bytes && lines.bytes() - reported >= (4u << 20)) {
      reported = lines.bytes();
      o.on_bytes(reported);
    }
  }
  if (going) reader.finish();
  PQsetNoticeProcessor(conn, before, nullptr);
  if (o.on_bytes) o.on_bytes(lines.bytes());
  return result;
}

SqlExecResult execute_sql_script(const SqlSource& source, const SqlExecOptions& o) {
  scan(source);  // every refusal comes before the server sees a byte
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(sql_executor_conninfo(o).c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error(_decode_maybe_bytes(trimmed(conn ? PQerrorMessage(conn.get()) : "out of memory")));
  return execute_sql_on(conn.get(), source, o);
}

}  // namespace brenmoor::db_engines
