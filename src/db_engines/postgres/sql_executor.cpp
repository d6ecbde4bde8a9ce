#include "db_engines/postgres/sql_executor.h"

#include "db_engines/postgres/pg_session_bank.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_run_ahead.h"
#include "db_engines/script_guard.h"
#include "db_engines/postgres/sql_split.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

using namespace sql_split;

// ---- reading a source ----------------------------------------------------------------------------

//! The source in pieces: prefix lines, then the file's ranges. A line of up to kLongLine bytes
//! comes whole with its newline; a longer one in parts of more than kLongLine bytes, the last with
//! its newline (the file's or a range's last line may lack it). A UTF-8 byte-order mark at the
//! file's start is skipped.
class LineReader {
 public:
  explicit LineReader(const SqlSource& s) : src_(s) {
    if (!s.file.empty()) {
      in_.open(s.file, std::ios::binary);
      if (!in_) throw std::runtime_error("Cannot open SQL script: " + s.file.string());
    }
    if (s.whole_file())
      ranges_.emplace_back(0, UINT64_MAX);
    else
      ranges_ = s.ranges;
    // A buffer no larger than what is read, never cleared first: a key or a setting is a few
    // hundred bytes, and a zeroed megabyte for each cost the load's threads most of their time in
    // page faults.
    std::uint64_t want = 0;
    for (const auto& [from, to] : ranges_) want += to > from ? to - from : 0;
    if (s.file.empty()) want = 0;
    size_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(want, 1, kBuffer));
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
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
      const char* from = buf_.get() + used_;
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
    in_.read(buf_.get(), static_cast<std::streamsize>(std::min<std::uint64_t>(size_, left)));
    if (in_.bad()) throw std::runtime_error("Cannot read SQL script: " + src_.file.string());
    have_ = static_cast<std::size_t>(in_.gcount());
    used_ = 0;
    pos_ += have_;
    if (at_file_start_) {
      at_file_start_ = false;
      if (std::string_view(buf_.get(), have_).substr(0, 3) == kBom) used_ = 3, bytes_ += 3;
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
  static constexpr std::uint64_t kBuffer = 1u << 20;
  std::ifstream in_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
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
    // The reading of the rest depends on the setting: a change the scan cannot follow is refused
    // before anything runs, not met half-way by a reading that parts from the server's.
    if (const std::string how = scs_change_unfollowed(splitter_.head()); !how.empty())
      refuse(at, how + " may change standard_conforming_strings in a way the script's check cannot follow",
             "Set it with SET standard_conforming_strings = on or off.");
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

//! Thrown through a check of `hold` when what it caught up with failed: no std::exception, so no
//! check takes it for a failure of its own.
struct SentAheadFailed {};

class ServerSink : public Sink {
 public:
  ServerSink(PGconn* conn, const SqlExecOptions& o, SqlExecResult& result, const LineLocator& where)
      : conn_(conn), o_(o), result_(result), where_(where), started_(std::chrono::steady_clock::now()) {}

  //! The one place a statement of the script goes to the server.
  Answer statement(std::string& text, const Where& at) override {
    if (ahead_stopped_) return Answer::stop;
    if (o_.hold) {
      try {
        const bool held = o_.hold(text);
        if (ahead_stopped_) return Answer::stop;  // what it caught up with failed
        if (held) return Answer::done;            // the caller took it: never sent here
      } catch (const SentAheadFailed&) {
        return Answer::stop;
      } catch (const std::exception& e) {
        if (ahead_stopped_) return Answer::stop;
        at_ = at;
        return fail(trimmed(e.what()));
      }
    }
    if (o_.run_ahead) {
      if (const auto scs = server_scs(); scs && pg_runs_ahead(text, *scs)) return send_ahead(text, at, *scs);
      if (catch_up() == Answer::stop) return Answer::stop;
    }
    at_ = at;
    const bool sent = send_statement(conn_, text.c_str());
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

  //! Every statement sent ahead answered, in order, and the session out of pipeline mode: stop
  //! when one failed (stop_on_error), failed when one failed otherwise.
  Answer catch_up() {
    Answer worst = Answer::done;
    while (!ahead_.empty() && !ahead_stopped_) {
      const Answer a = take_answer();
      if (a == Answer::stop) ahead_stopped_ = true;
      if (a == Answer::failed) worst = a;
    }
    if (ahead_stopped_) {
      drain_quietly();
      return Answer::stop;
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
    return worst;
  }

  //! What is still on its way read and let go, unreported: a failure or a stop came before it.
  void drain_quietly() {
    for (; !ahead_.empty(); ahead_.pop_front()) {
      wait_ready();
      while (PGresult* r = PQgetResult(conn_)) {
        PQclear(r);
        wait_ready();
      }
      read_sync();
    }
    ahead_bytes_ = 0;
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  }

 private:
  struct Ahead {
    Where at;
    std::size_t bytes = 0;
    bool scs = true;  // the reading it was cut by
  };
  // Bounded so that what runs after a failure before its answer is read stays a few statements,
  // and the answers waiting never fill the socket.
  static constexpr std::size_t kAheadStatements = 32, kAheadBytes = 256u << 10;

  Answer send_ahead(std::string& text, const Where& at, bool scs) {
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn_) != 1) {
      at_ = at;
      return fail(trimmed(PQerrorMessage(conn_)));
    }
    // A synchronisation point after each: its own transaction, as psql runs it.
    if (!send_statement(conn_, text.c_str()) || PQpipelineSync(conn_) != 1) {
      const std::string why = trimmed(PQerrorMessage(conn_));
      if (catch_up() == Answer::stop) return Answer::stop;
      at_ = at;
      return fail(why);
    }
    ahead_.push_back({at, text.size(), scs});
    ahead_bytes_ += text.size();
    std::string().swap(text);
    // Answers already in are read as they come.
    PQconsumeInput(conn_);
    while (!ahead_.empty() && !PQisBusy(conn_))
      if (const Answer a = take_answer(); a != Answer::done && a != Answer::failed) return stopped_ahead();
    while (ahead_.size() > kAheadStatements || ahead_bytes_ > kAheadBytes)
      if (const Answer a = take_answer(); a != Answer::done && a != Answer::failed) return stopped_ahead();
    return Answer::done;
  }

  Answer stopped_ahead() {
    ahead_stopped_ = true;
    drain_quietly();
    return Answer::stop;
  }

  //! The oldest statement sent ahead: its results, then its synchronisation point.
  Answer take_answer() {
    const Ahead a = ahead_.front();
    ahead_.pop_front();
    ahead_bytes_ -= a.bytes;
    at_ = a.at;
    Answer got = results();
    read_sync();
    // Nothing of these forms sets it; were it changed under them (an event trigger), what was cut
    // after them was cut by another reading than the server's.
    if (got != Answer::stop && server_scs() != std::optional<bool>(a.scs)) {
      fail("ERROR:  standard_conforming_strings changed while the statements after this one were read; the rest "
           "of the script is not run");
      result_.code = 3;  // whatever failures may otherwise do: the rest cannot be read as the server reads it
      got = Answer::stop;
    }
    return got;
  }

  void read_sync() {
    for (int left = 3; left > 0; --left) {
      wait_ready();
      PGresult* r = PQgetResult(conn_);
      if (!r) continue;
      const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (synced) return;
    }
  }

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
  std::deque<Ahead> ahead_;
  std::size_t ahead_bytes_ = 0;
  bool ahead_stopped_ = false;  // a failure or a stop among what was sent ahead: nothing more is sent
};

//! The run sending ahead on this thread, for the checks of its `hold`.
thread_local ServerSink* sending_ahead = nullptr;

struct ConnCloser {
  void operator()(PGconn* c) const {
    pq::close_session(c);  // a load login's session goes back to its bank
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

void catch_up_sent_ahead() {
  if (sending_ahead && sending_ahead->catch_up() == Answer::stop) throw SentAheadFailed{};
}

bool send_statement(PGconn* conn, const char* text) {
  return PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

PGresult* exec_statement(PGconn* conn, const char* text) {
  return PQexecParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0);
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
  struct Current {
    ServerSink* was;
    explicit Current(ServerSink* s) : was(std::exchange(sending_ahead, s)) {}
    ~Current() { sending_ahead = was; }
  } current(o.run_ahead ? &sink : nullptr);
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
    sink.catch_up();
  } catch (...) {
    sink.drain_quietly();
    PQsetNoticeProcessor(conn, before, nullptr);
    throw;
  }
  PQsetNoticeProcessor(conn, before, nullptr);
  if (o.on_bytes) o.on_bytes(lines.bytes());
  return result;
}

SqlExecResult execute_sql_script(const SqlSource& source, const SqlExecOptions& o) {
  scan(source, o.whole_server);  // every refusal comes before the server sees a byte
  std::unique_ptr<PGconn, ConnCloser> conn(pq::open_session(sql_executor_conninfo(o)));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error(_decode_maybe_bytes(trimmed(conn ? PQerrorMessage(conn.get()) : "out of memory")));
  return execute_sql_on(conn.get(), source, o);
}

}  // namespace brenmoor::db_engines
