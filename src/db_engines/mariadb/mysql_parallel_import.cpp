#include "db_engines/mariadb/mysql_parallel_import.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/safe_clients.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr auto chomp = util::without_line_end;

bool starts_with_word_ci(std::string_view s, std::string_view word) {
  if (s.size() <= word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s[word.size()] == ' ' || s[word.size()] == '\t';
}

//! Reads a mysqldump script line by line as the mysql client splits it into statements (quotes,
//! comments, executable comments, DELIMITER) and notes where its sections begin.
class MyDumpScan {
 public:
  void feed(std::string_view block) {
    lines_.feed(block, [this](std::string_view l) { line(l); });
  }

  //! Where the rest begins (the footer or what follows the structures), when the script is whole.
  std::optional<std::uint64_t> finish_rest() {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    return rest_begin_.value_or(size_);
  }

  std::optional<MysqlDumpLayout> finish(std::uint64_t min_data_bytes, std::uint64_t piece_bytes) {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    close_block(size_);
    MysqlDumpLayout out;
    out.size = size_;
    out.rest_begin = rest_begin_.value_or(size_);
    out.header_end = blocks_.empty() ? 0 : blocks_.front().range.first;
    std::uint64_t total = 0;
    for (const auto& b : blocks_)
      if (b.data) total += b.range.second - b.range.first;
    if (piece_bytes == 0) {
      // Four pieces a client keep them all busy to the end.
      const auto clients = static_cast<std::uint64_t>(std::clamp(util::usable_cores(), 2, 8));
      piece_bytes = std::clamp<std::uint64_t>(total / (clients * 4), 1ull << 20, 64ull << 20);
    }
    // Each block's place in the order: whole blocks above a piece's size first, largest first;
    // a split table's pieces spread over the load by their share of it, so the clients write
    // different tables at once instead of queuing on one table's index; small whole blocks last.
    std::vector<std::pair<double, std::uint64_t>> keys;  // (place, -size) of each data range
    auto add = [&](ByteRange r, double place) {
      out.data.push_back(r);
      out.data_bytes += r.second - r.first;
      keys.emplace_back(place, r.second - r.first);
    };
    for (const auto& b : blocks_) {
      if (!b.data) {
        out.structures.push_back(b.range);
        continue;
      }
      using S = Block::Shape;
      const bool splits = (b.shape == S::inserts || b.shape == S::after) && b.inserts.size() > 1 &&
                          b.inserts_end - b.inserts.front() > piece_bytes;
      if (!splits) {
        add(b.range, b.range.second - b.range.first > piece_bytes ? -1.0 : 2.0);
        continue;
      }
      // A large table's INSERTs go in pieces to several clients at once, without its LOCK TABLES
      // (which would hold the others off); what follows them (its triggers) runs once all are in.
      // Its first INSERT runs before, alone: with the header's checks off MariaDB locks the whole
      // of an empty table for the first insert, and two clients starting on it would deadlock.
      out.first_inserts.push_back({b.inserts[0], b.inserts[1]});
      std::vector<ByteRange> pieces;
      std::uint64_t begin = b.inserts[1];
      for (std::size_t i = 2; i <= b.inserts.size(); ++i) {
        const std::uint64_t cut = i < b.inserts.size() ? b.inserts[i] : b.inserts_end;
        if (cut - begin >= piece_bytes || i == b.inserts.size()) {
          pieces.emplace_back(begin, cut);
          begin = cut;
        }
      }
      for (std::size_t i = 0; i < pieces.size(); ++i)
        add(pieces[i], (static_cast<double>(i) + 0.5) / static_cast<double>(pieces.size()));
      if (b.inserts_end < b.range.second) out.after_data.push_back({b.inserts_end, b.range.second});
    }
    if (out.data.size() < 2 || out.data_bytes < min_data_bytes) return std::nullopt;
    std::vector<std::size_t> order(out.data.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return keys[a].first != keys[b].first ? keys[a].first < keys[b].first : keys[a].second > keys[b].second;
    });
    std::vector<ByteRange> sorted;
    for (std::size_t i : order) sorted.push_back(out.data[i]);
    out.data = std::move(sorted);
    return out;
  }

 private:
  enum class State { code, single_quote, double_quote, backtick, comment };
  struct Block {
    bool data = false;
    ByteRange range;
    // The INSERTs of a data block, when it reads LOCK TABLES, DISABLE KEYS, INSERTs, then the rest.
    enum class Shape { head, inserts, after, other } shape = Shape::head;
    std::vector<std::uint64_t> inserts;  // where each begins
    std::uint64_t inserts_end = 0;
  };

  void line(std::string_view l) {
    const std::uint64_t at = size_;
    size_ += l.size();
    if (state_ == State::code && !pending_ && top_line(chomp(l), at)) return;
    lex(l);
  }

  // A line where no statement is under way. True when it is a client command, not SQL.
  bool top_line(std::string_view l, std::uint64_t at) {
    if (l == "/*M!999999\\- enable the sandbox mode */" || l == "/*M!999999\\- enable the sandbox mode */ ") {
      if (!blocks_.empty() || at != 0) bad_ = true;
      return true;  // the client's own command, on the first line only
    }
    if (starts_with_word_ci(l, "delimiter")) {
      std::string_view d = l.substr(10);
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
      if (d.empty() || blocks_.empty()) bad_ = true;  // the header holds settings only
      delimiter_ = std::string(d);
      return true;
    }
    if (rest_begin_) return false;
    if (starts_with(l, "-- ")) {
      if (starts_with(l, "-- Table structure for table `") || starts_with(l, "-- Temporary table structure for view `") ||
          starts_with(l, "-- Sequence structure for `"))
        open_block(false, at);
      else if (starts_with(l, "-- Dumping data for table `"))
        open_block(true, at);
      else if (!blocks_.empty())
        begin_rest(at);
      return false;
    }
    if (l.empty() || l == "--" || l.front() == '#' || l.find_first_not_of(" \t") == std::string_view::npos) return false;
    if (open_ && blocks_.back().data) data_statement(blocks_.back(), l, at);
    if (blocks_.empty()) {
      // Session settings in executable comments, and the sandbox line; a USE or a CREATE DATABASE
      // would point the clients elsewhere.
      const bool setting = starts_with(l, "/*!") && l.find(" SET ") != std::string_view::npos;
      if (!setting) bad_ = true;
    } else if (starts_with(l, "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;")) {
      begin_rest(at);  // the footer: what follows runs after every block, as in the script
    }
    return false;
  }

  // A statement of a data block begins at `at`.
  static void data_statement(Block& b, std::string_view l, std::uint64_t at) {
    using S = Block::Shape;
    const bool insert = starts_with(l, "INSERT INTO `");
    if (b.shape == S::head) {
      if (insert)
        b.shape = S::inserts;
      else if (!starts_with(l, "LOCK TABLES `") && !starts_with(l, "/*!40000 ALTER TABLE `"))
        b.shape = S::other;
    } else if (b.shape == S::inserts && !insert) {
      b.shape = S::after;
      b.inserts_end = at;
    } else if (b.shape == S::after && insert) {
      b.shape = S::other;
    }
    if (insert && b.shape == S::inserts) b.inserts.push_back(at);
  }

  void open_block(bool data, std::uint64_t at) {
    if (delimiter_ != ";") bad_ = true;
    close_block(at);
    blocks_.push_back({data, {at, at}});
    open_ = true;
  }

  void close_block(std::uint64_t at) {
    if (open_) {
      auto& b = blocks_.back();
      b.range.second = at;
      if (b.shape == Block::Shape::inserts) b.inserts_end = at;
    }
    open_ = false;
  }

  void begin_rest(std::uint64_t at) {
    if (delimiter_ != ";") bad_ = true;
    close_block(at);
    rest_begin_ = at;
  }

  void lex(std::string_view l) {
    // Inside a quoted value only the quote and the backslash matter: the value is skipped to the
    // next of them, each found once per line (values are most of a dump's bytes).
    const std::size_t none = std::string_view::npos;
    std::size_t slash_at = none, quote_at = none;
    char quote_of = 0;
    auto next_of = [&l](char ch, std::size_t from) {
      const void* p = std::memchr(l.data() + from, ch, l.size() - from);
      return p ? static_cast<std::size_t>(static_cast<const char*>(p) - l.data()) : l.size();
    };
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (state_ == State::single_quote || state_ == State::double_quote) {
        const char q = state_ == State::single_quote ? '\'' : '"';
        if (slash_at == none || slash_at < i) slash_at = next_of('\\', i);
        if (quote_of != q || quote_at == none || quote_at < i) {
          quote_at = next_of(q, i);
          quote_of = q;
        }
        i = std::min(slash_at, quote_at);
        if (i >= l.size()) break;
        if (l[i] == '\\') {
          ++i;
        } else if (i + 1 < l.size() && l[i + 1] == q) {
          ++i;
        } else {
          state_ = State::code;
        }
        continue;
      }
      const char c = l[i];
      const char n = i + 1 < l.size() ? l[i + 1] : '\0';
      switch (state_) {
        case State::single_quote:
        case State::double_quote:
          break;
        case State::backtick:
          if (c == '`') {
            if (n == '`')
              ++i;
            else
              state_ = State::code;
          }
          break;
        case State::comment:
          if (c == '*' && n == '/') {
            state_ = State::code;
            ++i;
          }
          break;
        case State::code:
          if (c == '#' || (c == '-' && n == '-' && (i + 2 >= l.size() || std::isspace(static_cast<unsigned char>(l[i + 2])))))
            return;  // to the end of the line
          if (c == '/' && n == '*') {
            const bool executable = i + 2 < l.size() && (l[i + 2] == '!' || l[i + 2] == 'M');
            if (!executable) {
              state_ = State::comment;
              ++i;
              break;
            }
          }
          if (l.compare(i, delimiter_.size(), delimiter_) == 0) {
            pending_ = false;
            i += delimiter_.size() - 1;
            break;
          }
          if (std::isspace(static_cast<unsigned char>(c))) break;
          pending_ = true;
          if (c == '\'') state_ = State::single_quote;
          if (c == '"') state_ = State::double_quote;
          if (c == '`') state_ = State::backtick;
          break;
      }
    }
  }

  State state_ = State::code;
  bool pending_ = false;  // statement text since the last delimiter
  std::string delimiter_ = ";";
  std::vector<Block> blocks_;
  bool open_ = false;
  std::optional<std::uint64_t> rest_begin_;
  bool bad_ = false;
  util::LineFeed lines_;
  std::uint64_t size_ = 0;
};

}  // namespace

namespace {

void scan_file(const fs::path& script, MyDumpScan& scan) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  std::vector<char> buf(4u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    scan.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
}

}  // namespace

std::optional<MysqlDumpLayout> plan_mysqldump_import(const fs::path& script, std::uint64_t min_data_bytes,
                                                     std::uint64_t piece_bytes) {
  MyDumpScan scan;
  scan_file(script, scan);
  return scan.finish(min_data_bytes, piece_bytes);
}

std::optional<std::uint64_t> mysqldump_data_place(const fs::path& script) {
  MyDumpScan scan;
  scan_file(script, scan);
  return scan.finish_rest();
}

// ---- running ----------------------------------------------------------------------------------------

namespace {

class Clients {
 public:
  Clients(const fs::path& script, const MysqlDumpLayout& layout, const MysqlImportOptions& o)
      : script_(script), layout_(layout), o_(o), cmd_(mysql_script_command(resolve_mysql_client(), o.creds, o.database)) {}

  //! `ranges` after the header on `workers` clients, each taking the next range in order. False
  //! after a stop or a failure.
  bool phase(const std::vector<ByteRange>& ranges, int workers, bool counts) {
    std::atomic<std::size_t> next{0};
    int running = workers;
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        try {
          client(ranges, next, counts);
        } catch (const std::exception& e) {
          fail(e.what());
        }
        std::lock_guard lock(done_mu);
        --running;
        done_cv.notify_all();
      });
    bool ended = false;
    std::uint64_t seen = sent_.load();
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      {
        // Woken as the last client ends: the next phase starts at once, not at the next tick.
        std::unique_lock lock(done_mu);
        if (done_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) break;
      }
      if (o_.stop && o_.stop()) stopped_ = true;
      const auto now = std::chrono::steady_clock::now();
      if (const auto sent = sent_.load(); sent != seen) {
        seen = sent;
        moved = now;
      } else if (o_.stall_limit && now - moved >= *o_.stall_limit && !stopped_ && !failed_) {
        fail("mysql took nothing more of the script for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*o_.stall_limit).count()) +
             " s and was stopped (stalled)");
      }
      if (o_.on_progress && counts && layout_.data_bytes > 0)
        o_.on_progress(static_cast<double>(loaded_.load()) / static_cast<double>(layout_.data_bytes));
      report_bytes();
      if ((stopped_ || failed_) && !ended) {
        ended = true;  // the other clients end now, not when their blocks are done
        std::lock_guard lock(mu_);
        for (auto& c : children_)
          if (c) c->request_terminate();
      }
    }
    for (auto& t : threads) t.join();
    report_bytes();
    if (o_.stop && o_.stop()) stopped_ = true;
    used_ = std::max(used_, workers);
    return !stopped_ && !failed_;
  }

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }
  int used() const { return used_; }

 private:
  void report_bytes() const {
    if (o_.on_bytes) o_.on_bytes(std::min(layout_.header_end + script_sent_.load(), layout_.size), layout_.size);
  }
  void client(const std::vector<ByteRange>& ranges, std::atomic<std::size_t>& next, bool counts) {
    // A client that ended early closes the pipe: the write fails instead of signalling the process.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    util::SubprocessOptions so;
    so.argv = cmd_.argv;
    so.env = util::empty_environment(std::vector<std::pair<std::string, std::string>>(cmd_.env.begin(), cmd_.env.end()));
    so.stdin_file = "/proc/self/fd/" + std::to_string(fds[0]);
    so.stderr_tail_lines = 10;
    std::shared_ptr<util::Subprocess> child;
    try {
      child = util::Subprocess::start(std::move(so));
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[0]);
    std::size_t slot;
    {
      std::lock_guard lock(mu_);
      slot = children_.size();
      children_.push_back(child);
      if (stopped_ || failed_) child->request_terminate();
    }
    const int script = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
    bool fed = script >= 0 && send(fds[1], script, {0, layout_.header_end}, false, false);
    for (std::size_t i; fed && !stopped_ && !failed_ && (i = next++) < ranges.size();)
      fed = send(fds[1], script, ranges[i], counts, true);
    if (script >= 0) ::close(script);
    ::close(fds[1]);
    const auto status = child->wait();
    {
      std::lock_guard lock(mu_);
      children_[slot].reset();
    }
    struct timespec zero{};
    while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
    }
    if (stopped_) return;
    if (script < 0) throw std::runtime_error("Cannot read SQL script: " + script_.string());
    if (!status || status->exit_code != 0) {
      const std::string err = mysql_client_error(child->stderr_tail());
      if (!failed_) fail(err.empty() ? "mysql exit code " + std::to_string(status ? status->exit_code : -1) : err);
    } else if (!fed && !failed_) {
      fail("mysql ended before its input");
    }
  }

  bool send(int to, int from, ByteRange r, bool counts, bool script_part) {
    std::vector<char> buf(1u << 20);
    for (std::uint64_t pos = r.first; pos < r.second;) {
      if (stopped_ || failed_) return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.second - pos));
      const ssize_t got = ::pread(from, buf.data(), want, static_cast<off_t>(pos));
      if (got <= 0) return false;
      blank_out(buf.data(), pos, static_cast<std::uint64_t>(got));
      const auto kept = static_cast<ssize_t>(drop_out(buf.data(), pos, static_cast<std::uint64_t>(got)));
      if (script_part) script_sent_ += static_cast<std::uint64_t>(got - kept);
      for (ssize_t off = 0; off < kept;) {
        const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(kept - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += w;
        sent_ += static_cast<std::uint64_t>(w);
        if (script_part) script_sent_ += static_cast<std::uint64_t>(w);
      }
      pos += static_cast<std::uint64_t>(got);
      if (counts) loaded_ += static_cast<std::uint64_t>(got);
    }
    // Each block ends on a line end; one more keeps the next block's first line its own.
    return r.second == r.first || ::write(to, "\n", 1) == 1;
  }

  //! The blanked bytes of [pos, pos + size) in `buf` become spaces; their line ends stay.
  void blank_out(char* buf, std::uint64_t pos, std::uint64_t size) const {
    const auto& b = o_.blanks;
    auto it = std::upper_bound(b.begin(), b.end(), pos, [](std::uint64_t p, const ByteRange& r) { return p < r.second; });
    for (; it != b.end() && it->first < pos + size; ++it)
      for (std::uint64_t k = std::max(it->first, pos); k < std::min(it->second, pos + size); ++k)
        if (buf[k - pos] != '\n') buf[k - pos] = ' ';
  }

  //! `buf` ([pos, pos + size) of the script) without its dropped bytes but their line ends; the
  //! bytes left.
  std::uint64_t drop_out(char* buf, std::uint64_t pos, std::uint64_t size) const {
    const auto& d = o_.drops;
    auto it = std::upper_bound(d.begin(), d.end(), pos, [](std::uint64_t p, const ByteRange& r) { return p < r.second; });
    if (it == d.end() || it->first >= pos + size) return size;
    std::uint64_t out = 0;
    for (std::uint64_t k = 0; k < size; ++k) {
      while (it != d.end() && it->second <= pos + k) ++it;
      const bool dropped = it != d.end() && it->first <= pos + k;
      if (!dropped || buf[k] == '\n') buf[out++] = buf[k];
    }
    return out;
  }

  void fail(const std::string& message) {
    std::lock_guard lock(mu_);
    if (!failed_) error_ = message;
    failed_ = true;
  }

  const fs::path& script_;
  const MysqlDumpLayout& layout_;
  const MysqlImportOptions& o_;
  const ClientCommand cmd_;
  std::mutex mu_;
  std::vector<std::shared_ptr<util::Subprocess>> children_;
  std::atomic<bool> stopped_{false}, failed_{false};
  std::atomic<std::uint64_t> loaded_{0};
  std::atomic<std::uint64_t> sent_{0};  // every byte written to a client
  std::atomic<std::uint64_t> script_sent_{0};  // the same without the header each client gets
  std::string error_;
  int used_ = 0;
};

}  // namespace

MysqlImportResult import_mysql_script(const fs::path& script, const MysqlImportOptions& o) {
  std::error_code ec;
  MysqlDumpLayout whole;
  whole.size = fs::file_size(script, ec);
  if (ec) throw std::runtime_error("Cannot open SQL script: " + script.string());
  Clients clients(script, whole, o);
  MysqlImportResult r;
  if (!clients.phase({{0, whole.size}}, 1, false)) r.code = clients.stopped() ? -1 : 1;
  r.error = clients.error();
  return r;
}

MysqlImportResult import_mysqldump_parallel(const fs::path& script, const MysqlDumpLayout& layout,
                                            const MysqlImportOptions& o) {
  Clients clients(script, layout, o);
  const int n = o.connections > 0 ? o.connections : std::clamp(util::usable_cores(), 2, 8);
  MysqlImportResult r;
  auto end = [&] {
    r.code = clients.stopped() ? -1 : 1;
    r.error = clients.error();
    r.connections = clients.used();
    return r;
  };
  std::vector<ByteRange> first = layout.structures;
  first.insert(first.end(), layout.first_inserts.begin(), layout.first_inserts.end());
  if (!clients.phase(first, 1, false)) return end();
  if (!clients.phase(layout.data, std::min<int>(n, static_cast<int>(layout.data.size())), true)) return end();
  if (o.on_progress) o.on_progress(1.0);
  // What follows the split tables' data, then the rest, in order on one client.
  std::vector<ByteRange> tail = layout.after_data;
  if (layout.rest_begin < layout.size) tail.emplace_back(layout.rest_begin, layout.size);
  if (!tail.empty() && !clients.phase(tail, 1, false)) return end();
  r.connections = clients.used();
  r.blocks = layout.data.size();
  return r;
}

}  // namespace brenmoor::db_engines
