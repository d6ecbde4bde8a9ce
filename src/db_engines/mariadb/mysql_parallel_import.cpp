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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/safe_clients.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/subprocess.h"
#include "util/side_by_side.h"
#include "util/stage_clock.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

// ---- running ----------------------------------------------------------------------------------------

namespace {

using Item = std::vector<ByteRange>;

class Clients {
 public:
  Clients(const fs::path& script, const MysqlDumpLayout& layout, const MysqlImportOptions& o)
      : script_(script), layout_(layout), o_(o), cmd_(mysql_script_command(resolve_mysql_client(), o.creds, o.database)) {}

  //! `ranges` after the header on `workers` clients, each taking the next range in order. False
  //! after a stop or a failure.
  bool phase(const std::vector<ByteRange>& ranges, int workers, bool counts) {
    std::vector<Item> items;
    items.reserve(ranges.size());
    for (const auto& r : ranges) items.push_back({r});
    return phase(items, workers, counts);
  }
  //! The same with items of several ranges, each item's on one client in its order.
  bool phase(const std::vector<Item>& ranges, int workers, bool counts) {
    if (counts)
      for (const auto& item : ranges)
        for (const auto& r : item) counted_total_ += r.second - r.first;
    std::atomic<std::size_t> next{0};
    bool ended = false;
    std::uint64_t seen = sent_.load();
    auto moved = std::chrono::steady_clock::now();
    util::run_side_by_side(
        workers,
        [&](int) {
          try {
            client(ranges, next, counts);
          } catch (const std::exception& e) {
            fail(e.what());
          }
        },
        std::chrono::milliseconds(50),
        [&] {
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
          if (o_.on_progress && counts && counted_total_ > 0)
            o_.on_progress(static_cast<double>(loaded_.load()) / static_cast<double>(counted_total_));
          report_bytes();
          if ((stopped_ || failed_) && !ended) {
            ended = true;  // the other clients end now, not when their blocks are done
            std::lock_guard lock(mu_);
            for (auto& c : children_)
              if (c) c->request_terminate();
          }
        });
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
  void client(const std::vector<Item>& ranges, std::atomic<std::size_t>& next, bool counts) {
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
    // This thread waits for its client on every road, a failure between here and the wait included:
    // the client never depends on the thread's end to stop, and its input's end never leaks.
    int script = -1;
    struct Waited {
      std::shared_ptr<util::Subprocess>& child;
      int& input;
      int& script;
      bool done = false;
      ~Waited() {
        if (input >= 0) ::close(input);
        if (script >= 0) ::close(script);
        if (!done) child->terminate();
      }
    } waited{child, fds[1], script};
    std::size_t slot;
    {
      std::lock_guard lock(mu_);
      slot = children_.size();
      children_.push_back(child);
      if (stopped_ || failed_) child->request_terminate();
    }
    script = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool opened = script >= 0;
    bool fed = opened && send(fds[1], script, {0, layout_.header_end}, false, false);
    for (std::size_t i; fed && !stopped_ && !failed_ && (i = next++) < ranges.size();)
      for (const auto& r : ranges[i]) fed = fed && send(fds[1], script, r, counts, true);
    if (opened) ::close(std::exchange(script, -1));
    ::close(std::exchange(fds[1], -1));
    const auto status = child->wait();
    waited.done = true;
    {
      std::lock_guard lock(mu_);
      children_[slot].reset();
    }
    struct timespec zero{};
    while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
    }
    if (stopped_) return;
    if (!opened) throw std::runtime_error("Cannot read SQL script: " + script_.string());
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
  std::uint64_t counted_total_ = 0;  // the bytes of the phases whose share is reported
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

namespace {

//! The tables made by the client that loads their data (see MysqlDumpLayout::data_structure): for
//! each structure, whether it is made so.
std::vector<bool> joined_structures(const MysqlDumpLayout& layout) {
  std::vector<bool> joined(layout.structures.size(), false);
  if (!layout.structures_apart) return joined;
  for (const auto k : layout.data_structure)
    if (k < joined.size()) joined[k] = true;
  return joined;
}

//! `o` with the own-table DROPs of the tables made with their data left out: in a database that held
//! no table as the load began, no other statement makes that table first.
MysqlImportOptions without_idle_drops(const MysqlDumpLayout& layout, const MysqlImportOptions& o) {
  MysqlImportOptions out = o;
  if (!o.into_empty) return out;
  const auto joined = joined_structures(layout);
  for (std::size_t k = 0; k < joined.size() && k < layout.structure_drops.size(); ++k)
    if (joined[k] && layout.structure_drops[k].second > layout.structure_drops[k].first)
      out.drops.push_back(layout.structure_drops[k]);
  std::sort(out.drops.begin(), out.drops.end());
  return out;
}

}  // namespace

MysqlImportResult import_mysqldump_parallel(const fs::path& script, const MysqlDumpLayout& layout,
                                            const MysqlImportOptions& options) {
  const MysqlImportOptions o = without_idle_drops(layout, options);
  Clients clients(script, layout, o);
  for (const auto& why : layout.kept_whole) spdlog::info("MariaDB load of {}: {}", o.database, why);
  if (layout.rest_begin < layout.size && !layout.in_order.empty())
    spdlog::info("MariaDB load of {}: the rest loads in the script's order {}", o.database, layout.in_order);
  const int n = o.connections > 0 ? o.connections : std::clamp(util::usable_cores(), 2, 8);
  MysqlImportResult r;
  util::StageClock clock;
  auto end = [&] {
    r.code = clients.stopped() ? -1 : 1;
    r.error = clients.error();
    r.connections = clients.used();
    return r;
  };
  // Each CREATE TABLE is a durable change of the server's dictionary, and the server writes those of
  // several sessions together: 2000 tables took 3.6 s over four clients, 11.9 s on one.
  const int makers = layout.structures_apart ? std::min<int>(n, static_cast<int>(layout.structures.size())) : 1;
  std::vector<Item> data;
  for (const auto& d : layout.data) data.push_back({d});
  if (makers > 1) {
    // A table whose data is one block is made by the client that loads it, just before: the
    // clients write rows while others wait on the dictionary. The rest (views' stand-ins, the
    // tables loaded in pieces) are made first.
    const auto joined = joined_structures(layout);
    for (std::size_t i = 0; i < data.size() && i < layout.data_structure.size(); ++i)
      if (const auto k = layout.data_structure[i]; k < joined.size() && joined[k])
        data[i] = {{layout.structures[k], layout.data[i]}};
    std::vector<ByteRange> alone;
    for (std::size_t i = 0; i < layout.structures.size(); ++i)
      if (!joined[i]) alone.push_back(layout.structures[i]);
    if (!alone.empty() && !clients.phase(alone, std::min<int>(n, static_cast<int>(alone.size())), false)) return end();
    if (!layout.first_inserts.empty() && !clients.phase(layout.first_inserts, 1, false)) return end();
  } else {
    std::vector<ByteRange> first = layout.structures;
    first.insert(first.end(), layout.first_inserts.begin(), layout.first_inserts.end());
    if (!clients.phase(first, 1, false)) return end();
  }
  clock.mark("structures");
  if (!clients.phase(data, std::min<int>(n, static_cast<int>(data.size())), true)) return end();
  clock.mark("structures with data");
  if (o.on_progress) o.on_progress(1.0);
  // What follows the split tables' data, then the rest, in order on one client.
  std::vector<ByteRange> tail = layout.after_data;
  if (layout.rest_begin < layout.size) tail.emplace_back(layout.rest_begin, layout.size);
  if (!tail.empty() && !clients.phase(tail, 1, false)) return end();
  clock.mark("rest");
  r.stages = clock.text();
  r.connections = clients.used();
  r.blocks = layout.data.size();
  return r;
}

}  // namespace brenmoor::db_engines
