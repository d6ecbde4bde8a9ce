#include "db_engines/pg_parallel_import.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/pg_limits.h"
#include "db_engines/pg_connect_util.h"
#include "db_engines/script_guard.h"
#include "db_engines/sql_executor.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr auto chomp = util::without_line_end;

std::string lower_word(std::string_view s) {
  std::string w;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) break;
    w += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return w;
}

// The type field of a table-of-contents comment ("-- Name: x; Type: T; Schema: s; Owner: o").
std::string toc_type(std::string_view line) {
  const auto schema = line.rfind("; Schema: ");
  if (schema == std::string_view::npos) return {};
  const auto type = line.rfind("; Type: ", schema);
  if (type == std::string_view::npos) return {};
  return std::string(line.substr(type + 8, schema - type - 8));
}

bool is_data_type(const std::string& t) {
  return t == "TABLE DATA" || t == "SEQUENCE SET" || t == "BLOBS" || t == "BLOB DATA" || t == "LARGE OBJECTS";
}

struct Entry {
  std::uint64_t begin = 0;
  std::string type;
  int statements = 0;       // statements other than session settings
  std::string first;        // the first of them, its first line
  bool meta = false;        // holds a backslash line other than pg_dump's closing \unrestrict
  std::uint64_t unrestrict = 0;  // where pg_dump's closing "\unrestrict KEY" line begins inside it
  std::uint64_t copy_begin = 0, copy_end = 0;  // data lines of its COPY
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;  // COPY data split at line starts
};

struct Setting {
  std::uint64_t offset;
  std::string line;
};

std::vector<std::string> settings_before(const std::vector<Setting>& all, std::uint64_t offset) {
  std::vector<std::string> out;
  for (const auto& s : all)
    if (s.offset < offset) out.push_back(s.line);
  return out;
}

// A name as pg_dump writes it at the start of `s` (a "quoted" or lower-case plain part, dotted), or
// empty. `s` is advanced past it.
std::string dumped_name(std::string_view& s) {
  std::string out;
  while (true) {
    std::size_t n = 0;
    if (!s.empty() && s.front() == '"') {
      for (n = 1;; n += 2) {
        n = s.find('"', n);
        if (n == std::string_view::npos) return {};
        if (n + 1 >= s.size() || s[n + 1] != '"') break;
      }
      ++n;
    } else {
      while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= '0' && s[n] <= '9') || s[n] == '_')) ++n;
      if (n == 0) return {};
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
    if (s.empty() || s.front() != '.') return out;
    out += '.';
    s.remove_prefix(1);
  }
}

// The table of "COPY t (...) FROM stdin;", of "ALTER TABLE [ONLY] t" and of
// "CREATE [UNIQUE] INDEX i ON [ONLY] t USING ...", or empty.
std::string statement_table(std::string_view l) {
  auto skip = [&l](std::string_view w) {
    if (!starts_with(l, w)) return false;
    l.remove_prefix(w.size());
    return true;
  };
  if (skip("COPY ")) {
  } else if (skip("ALTER TABLE ")) {
    skip("ONLY ");
  } else if (skip("CREATE INDEX ") || skip("CREATE UNIQUE INDEX ")) {
    if (dumped_name(l).empty() || !skip(" ON ")) return {};
    skip("ONLY ");
  } else {
    return {};
  }
  std::string t = dumped_name(l);
  return l.empty() || l.front() == ' ' ? t : std::string();
}

bool key_statement(const Entry& e) {
  if (e.statements != 1 || e.meta) return false;
  if (e.type == "INDEX") return starts_with(e.first, "CREATE INDEX ") || starts_with(e.first, "CREATE UNIQUE INDEX ");
  if (e.type != "CONSTRAINT" || !starts_with(e.first, "ALTER TABLE ")) return false;
  return e.first.find("FOREIGN KEY") == std::string::npos && e.first.find("REFERENCES") == std::string::npos;
}

}  // namespace

namespace {

//! Reads a script line by line, in order, and remembers where it may be cut. Each line is handled
//! with its own begin and end offsets, so no cut depends on when a running offset advances.
class DumpScan {
 public:
  explicit DumpScan(std::uint64_t piece_bytes) : piece_bytes_(std::max<std::uint64_t>(piece_bytes, 1)) {}

  //! Any block of the script, in order; lines may span blocks.
  void feed(std::string_view block) {
    lines_.feed(block, [this](std::string_view l) { line(l); });
  }

  //! The end of the script: throws ScriptRefused as the checks do; the layout when it may be cut.
  std::optional<PgDumpLayout> finish(std::uint64_t min_copy_bytes) {
    lines_.finish([this](std::string_view l) { line(l); });
    if (!pending_setting_.empty()) settings_.push_back({pending_setting_at_, pending_setting_});
    guard_.finish();
    executor_scan_.finish();
    if (!safe_ || in_copy_ || entries_.empty()) return std::nullopt;
    return layout(min_copy_bytes);
  }

 private:
  void line(std::string_view line) {
    const std::uint64_t at = size_, next = at + line.size();
    size_ = next;
    executor_scan_.line(line);
    const bool top = guard_.at_top_level();
    settle_setting(top);
    if (in_copy_) {
      copy_line(chomp(line), at);
      guard_.feed(line);
      return;
    }
    guard_.feed(line);
    if (top) top_line(chomp(line), at, next);
  }

  // A session setting counts only when its statement ended on its own line.
  void settle_setting(bool top) {
    if (pending_setting_.empty()) return;
    if (top)
      settings_.push_back({pending_setting_at_, pending_setting_});
    else
      safe_ = false;
    pending_setting_.clear();
  }

  // A data line of a COPY at `at`, or its closing "\.".
  void copy_line(std::string_view l, std::uint64_t at) {
    auto& e = entries_.back();
    if (l == "\\.") {
      in_copy_ = false;
      e.copy_end = at;
      if (at > piece_begin_) e.cuts.emplace_back(piece_begin_, at);
    } else if (at - piece_begin_ >= piece_bytes_) {
      e.cuts.emplace_back(piece_begin_, at);
      piece_begin_ = at;
    }
  }

  // A line outside every statement, string and COPY.
  void top_line(std::string_view l, std::uint64_t at, std::uint64_t next) {
    if (l.empty()) return;
    if (l == "--") {
      dash_line_ = at;
      return;
    }
    const auto dash = dash_line_;
    dash_line_.reset();
    if (starts_with(l, "--")) {
      if (dash && (starts_with(l, "-- Name: ") || starts_with(l, "-- Data for Name: "))) open_entry(l, *dash);
      return;
    }
    if (l.front() == '\\') {
      backslash_line(l, at);
      return;
    }
    const std::string word = lower_word(l);
    if (word == "set" || starts_with(l, "SELECT pg_catalog.set_config(")) {
      setting(l, word, at);
      return;
    }
    statement(l, word, next);
  }

  // A table-of-contents comment whose "--" line began at `begin`: a new entry.
  void open_entry(std::string_view l, std::uint64_t begin) {
    if (txn_open_) safe_ = false;
    Entry e;
    e.begin = begin;
    e.type = toc_type(l);
    entries_.push_back(std::move(e));
  }

  // "\restrict KEY" opens the script; the guard passes no other backslash line than \unrestrict.
  void backslash_line(std::string_view l, std::uint64_t at) {
    if (starts_with(l, "\\restrict ")) {
      restrict_line_ = std::string(l);
      return;
    }
    if (entries_.empty()) return;
    // pg_dump closes its script with \unrestrict inside its last entry: that entry stays a key
    // statement, cut where the line begins.
    auto& e = entries_.back();
    if (starts_with(l, "\\unrestrict ") && !e.unrestrict)
      e.unrestrict = at;
    else
      e.meta = true;
  }

  void setting(std::string_view l, const std::string& word, std::uint64_t at) {
    const std::string name = lower_word(l.substr(std::min<std::size_t>(4, l.size())));
    // Settings that change who runs the statements cannot be replayed per connection.
    if (word == "set" && (name == "role" || name == "session" || name == "local")) safe_ = false;
    pending_setting_ = std::string(l);
    pending_setting_at_ = at;
  }

  // The first line of a statement; a COPY's data begins at `next`.
  void statement(std::string_view l, const std::string& word, std::uint64_t next) {
    if (word == "reset") safe_ = false;
    // A transaction may not span a cut: each piece runs in a session of its own.
    if (word == "begin" || word == "start") txn_open_ = true;
    if (word == "commit" || word == "end" || word == "rollback" || word == "abort") txn_open_ = false;
    if (entries_.empty()) {
      safe_ = false;  // the header holds settings only
      return;
    }
    auto& e = entries_.back();
    if (++e.statements == 1) e.first = std::string(l);
    if (word == "copy" && e.statements == 1 && e.type == "TABLE DATA" && l.size() > 12 &&
        l.substr(l.size() - 12) == " FROM stdin;") {
      in_copy_ = true;
      e.copy_begin = next;
      piece_begin_ = next;
    }
  }

  std::optional<PgDumpLayout> layout(std::uint64_t min_copy_bytes) const {
    std::size_t first_data = entries_.size(), last_data = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (is_data_type(entries_[i].type)) {
        first_data = std::min(first_data, i);
        last_data = i;
      }
    if (first_data == entries_.size()) return std::nullopt;

    PgDumpLayout out;
    out.copy_only = true;
    out.size = size_;
    out.schema_end = entries_[first_data].begin;
    for (const auto& s : settings_)
      if (s.offset < entries_.front().begin) out.session_settings.push_back(s.line);
    out.restrict_line = restrict_line_;
    auto entry_end = [&](std::size_t i) { return i + 1 < entries_.size() ? entries_[i + 1].begin : out.size; };
    for (std::size_t i = first_data; i <= last_data; ++i) {
      const auto& e = entries_[i];
      if (!is_data_type(e.type)) return std::nullopt;  // the data section is not one block
      if (e.type == "TABLE DATA" && e.statements == 1 && e.copy_end > 0) {
        const std::string table = statement_table(e.first);
        if (table.empty()) out.copy_only = false;
        for (const auto& [b, en] : e.cuts) {
          out.copies.push_back({e.first, table, b, en});
          out.copy_bytes += en - b;
        }
      } else {
        if (e.type == "TABLE DATA") out.copy_only = false;
        out.other_data.emplace_back(e.begin, entry_end(i));
      }
    }
    if (out.copy_bytes < min_copy_bytes) return std::nullopt;
    // The largest table's pieces first, each table's in the script's order: the largest table is
    // in early, so its keys and statistics are built while the smaller ones still load and the
    // load does not end on one connection building a large key alone.
    std::map<std::string, std::uint64_t> table_bytes;
    for (const auto& c : out.copies) table_bytes[c.table] += c.end - c.begin;
    auto weight = [&](const CopyPiece& c) { return c.table.empty() ? c.end - c.begin : table_bytes[c.table]; };
    std::stable_sort(out.copies.begin(), out.copies.end(), [&](const CopyPiece& a, const CopyPiece& b) {
      const auto wa = weight(a), wb = weight(b);
      return wa != wb ? wa > wb : a.table != b.table ? a.table < b.table : a.begin < b.begin;
    });

    std::size_t i = last_data + 1;
    // A key may be built as soon as its table's data is in when no other data entry could still
    // write to that table.
    std::set<std::string> loaded;
    if (out.copy_only)
      for (const auto& c : out.copies) loaded.insert(c.table);
    out.rest_begin = out.size;
    bool closed = false;
    for (; i < entries_.size() && key_statement(entries_[i]); ++i) {
      const auto& e = entries_[i];
      std::string table = statement_table(e.first);
      if (!loaded.count(table)) table.clear();
      // An entry that holds the closing \unrestrict ends at that line, where the rest begins.
      out.parallel_keys.push_back({settings_before(settings_, e.begin), e.begin,
                                   e.unrestrict ? e.unrestrict : entry_end(i), std::move(table)});
      if (e.unrestrict) {
        out.rest_begin = e.unrestrict;
        closed = true;
        break;
      }
    }
    if (!closed && i < entries_.size()) out.rest_begin = entries_[i].begin;
    out.rest_settings = settings_before(settings_, out.rest_begin);
    return out;
  }

  const std::uint64_t piece_bytes_;
  ScriptGuard guard_;
  SqlScriptScanner executor_scan_;  // the executor's own reading refuses what it would refuse
  std::vector<Entry> entries_;
  std::vector<Setting> settings_;
  util::LineFeed lines_;
  std::uint64_t size_ = 0;  // bytes handled so far
  bool safe_ = true;
  std::optional<std::uint64_t> dash_line_;  // a top-level "--" line just before
  std::string restrict_line_;
  bool in_copy_ = false;
  bool txn_open_ = false;
  std::uint64_t piece_begin_ = 0;
  std::string pending_setting_;
  std::uint64_t pending_setting_at_ = 0;
};

}  // namespace

std::optional<PgDumpLayout> plan_pg_dump_import(const fs::path& script, std::uint64_t piece_bytes,
                                                std::uint64_t min_copy_bytes) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  DumpScan scan(piece_bytes);
  std::vector<char> buf(4u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    scan.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
  return scan.finish(min_copy_bytes);
}

int pg_import_connections(int wanted) {
  return wanted > 0 ? wanted : std::clamp(util::usable_cores(), 2, 8);
}

std::optional<PgDumpLayout> plan_pg_dump_import(const fs::path& script) {
  // Four pieces a connection keep them all busy to the end; below 4 MB a piece costs more in
  // round trips than it balances, above 64 MB the last piece keeps one connection alone too long.
  std::error_code ec;
  const std::uint64_t size = fs::file_size(script, ec);
  const std::uint64_t share = ec ? 0 : size / (static_cast<std::uint64_t>(pg_import_connections()) * 4);
  return plan_pg_dump_import(script, std::clamp<std::uint64_t>(share, 4ull << 20, 64ull << 20), 16ull << 20);
}

// ---- running ----------------------------------------------------------------------------------------

namespace {

struct PgConn {
  PGconn* conn = nullptr;
  PgConn() = default;
  PgConn(PgConn&& o) noexcept : conn(std::exchange(o.conn, nullptr)) {}
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  PgConn& operator=(PgConn&&) = delete;
  ~PgConn() {
    if (conn) PQfinish(conn);
  }
};

// The server's primary message only: its detail and context quote the rows, and this text travels
// on to reports and alerts.
std::string server_message(PGconn* conn, PGresult* res = nullptr) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string m = primary ? primary : res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return _decode_maybe_bytes(m);
}

class Runner {
 public:
  Runner(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o)
      : script_(script), layout_(layout), o_(o) {
    exec_.creds = o.creds;
    exec_.database = o.database;
    exec_.application_name = "brenmoor-restore";
    exec_.stop = [this] { return stopped_ || failed_ || (o_.stop && o_.stop()); };
  }

  //! `work(conn, index)` for every index below `count` over the connections, which are opened
  //! side by side on first use and kept for the next call. False after a stop or a failure
  //! (reported through on_line).
  bool parallel(std::size_t count, const std::function<void(PGconn*, std::size_t)>& work,
                const std::function<void()>& wake = {}) {
    if (count == 0) return true;
    if (!open_pool(static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(connections())))))
      return stopped_ ? false : report();
    const int n = static_cast<int>(std::min<std::size_t>(count, pool_.size()));
    connections_used_ = std::max(connections_used_, n);
    std::atomic<std::size_t> next{0};
    int running = n;
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
      threads.emplace_back([&, conn = pool_[static_cast<std::size_t>(t)].conn] {
        for (std::size_t i; !failed_ && !stopped_ && (i = next++) < count;) {
          try {
            work(conn, i);
          } catch (const std::exception& e) {
            fail(e.what());
          }
        }
        std::lock_guard lock(done_mu);
        --running;
        done_cv.notify_all();
      });
    bool cancelled = false;
    for (;;) {
      {
        // Woken as the last worker ends: the next phase starts at once, not at the next tick.
        std::unique_lock lock(done_mu);
        if (done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) break;
      }
      if (o_.stop && o_.stop()) stopped_ = true;
      if (o_.on_progress && layout_.copy_bytes > 0)
        o_.on_progress(static_cast<double>(copied_.load()) / static_cast<double>(layout_.copy_bytes));
      if ((failed_ || stopped_) && !cancelled) {
        cancelled = true;  // statements in flight end now, not when they are done
        if (wake) wake();
        for (int t = 0; t < n; ++t)
          if (PGcancel* pc = PQgetCancel(pool_[static_cast<std::size_t>(t)].conn)) {
            char err[256];
            PQcancel(pc, err, sizeof err);
            PQfreeCancel(pc);
          }
      }
    }
    for (auto& t : threads) t.join();
    if (o_.stop && o_.stop()) stopped_ = true;
    if (stopped_) return false;
    return failed_ ? report() : true;
  }

  //! The COPY pieces on the connections, the largest table's first; when a table's last piece is in, the
  //! same connection analyses it and its keys join the queue ahead of the remaining pieces.
  //! Keys that waited for a table are marked in `started_keys`.
  bool load_data(std::vector<bool>& started_keys) {
    std::map<std::string, int> pieces_left;
    std::map<std::string, std::vector<std::size_t>> keys_of;
    for (const auto& c : layout_.copies)
      if (!c.table.empty()) ++pieces_left[c.table];
    for (std::size_t k = 0; k < layout_.parallel_keys.size(); ++k)
      if (!layout_.parallel_keys[k].after_table.empty()) keys_of[layout_.parallel_keys[k].after_table].push_back(k);
    started_keys.assign(layout_.parallel_keys.size(), false);
    std::mutex mu;
    std::deque<std::function<void(PGconn*)>> queue;
    std::size_t busy = 0;
    std::condition_variable changed;
    auto push_keys = [&](const std::string& table) {
      for (std::size_t k : keys_of[table]) {
        started_keys[k] = true;
        queue.push_front([this, k](PGconn* c) { key(c, layout_.parallel_keys[k]); });
      }
    };
    for (const auto& piece : layout_.copies)
      queue.push_back([&, p = &piece](PGconn* c) {
        copy(c, *p);
        if (p->table.empty() || stopped_ || failed_) return;
        bool last = false;
        {
          std::lock_guard lock(mu);
          last = --pieces_left[p->table] == 0;
        }
        if (!last) return;
        analyze(c, p->table);
        std::lock_guard lock(mu);
        push_keys(p->table);
        changed.notify_all();
      });
    auto next = [&]() -> std::function<void(PGconn*)> {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return failed_ || stopped_ || !queue.empty() || busy == 0; });
      if (failed_ || stopped_ || queue.empty()) return {};
      auto task = std::move(queue.front());
      queue.pop_front();
      ++busy;
      return task;
    };
    auto done = [&] {
      std::lock_guard lock(mu);
      --busy;
      changed.notify_all();
    };
    std::size_t count = layout_.copies.size();
    for (const auto& [table, keys] : keys_of) count += keys.size();
    // One worker loop a connection: each takes tasks until none is left or can come.
    const bool ok = parallel(count, [&](PGconn* c, std::size_t) {
      while (auto task = next()) {
        try {
          task(c);
        } catch (...) {
          done();
          throw;
        }
        done();
      }
    }, [&] {
      std::lock_guard lock(mu);
      changed.notify_all();
    });
    return ok;
  }

  void key(PGconn* conn, const PgDumpLayout::Statement& k) {
    SqlSource s;
    s.file = script_;
    s.prefix = k.settings;
    s.ranges = {{k.begin, k.end}};
    statements(conn, s);
  }

  // Statistics for a table just loaded. A failure here costs the planner's figures only: the
  // whole-database ANALYZE after the load makes up for it.
  void analyze(PGconn* conn, const std::string& table) {
    PGresult* r = PQexec(conn, ("ANALYZE " + table).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = ok ? "" : server_message(conn, r);
    PQclear(r);
    if (!ok) {
      analyze_failed_ = true;
      if (!stopped_ && !failed_ && o_.on_line) o_.on_line("WARNING:  ANALYZE " + table + ": " + err);
    }
  }

  bool all_analyzed() const { return layout_.copy_only && !analyze_failed_; }

  //! A partitioned table holds no rows of its own and is analysed over its partitions only when
  //! asked by name. False when that failed.
  bool analyze_partitioned() {
    PgConn c;
    c.conn = PQconnectdb(sql_executor_conninfo(exec_).c_str());
    if (PQstatus(c.conn) != CONNECTION_OK) return false;
    PGresult* r = PQexec(c.conn,
                         "SELECT string_agg(format('%I.%I', n.nspname, c.relname), ', ') FROM pg_class c "
                         "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'p'");
    const bool listed = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    const std::string list = listed && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (!listed) return false;
    if (list.empty()) return true;
    r = PQexec(c.conn, ("ANALYZE " + list).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }

  void copy(PGconn* conn, const CopyPiece& piece) {
    PGresult* r = PQexec(conn, piece.statement.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COPY_IN;
    std::string err = ok ? "" : server_message(conn, r);
    PQclear(r);
    if (!ok) throw std::runtime_error(err);
    const int fd = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot read SQL script: " + std::string(std::strerror(errno)));
    std::vector<char> buf(1u << 20);
    std::uint64_t pos = piece.begin;
    const char* abort_reason = nullptr;
    while (pos < piece.end) {
      if (failed_ || stopped_) {
        abort_reason = "import stopped";
        break;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), piece.end - pos));
      const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
      if (got <= 0) {
        abort_reason = "script read error";
        break;
      }
      if (PQputCopyData(conn, buf.data(), static_cast<int>(got)) != 1) break;
      pos += static_cast<std::uint64_t>(got);
      copied_ += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    PQputCopyEnd(conn, abort_reason);
    r = PQgetResult(conn);
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
    err = done ? "" : server_message(conn, r);
    PQclear(r);
    while ((r = PQgetResult(conn))) PQclear(r);
    if (!done && !stopped_) throw std::runtime_error(err);
  }

  //! The statements of `source` on `conn` through the executor; throws with the server's message.
  void statements(PGconn* conn, const SqlSource& source) {
    // A stop or another connection's failure ends it quietly (-1); the watcher tells them apart.
    const SqlExecResult r = execute_sql_on(conn, source, exec_);
    if (r.code == 3) throw std::runtime_error(r.first_error);
  }

  //! A part of the script in the script's order, on one connection kept for every such part (the
  //! plan already checked the whole script, so each part is not read twice). Throws when the
  //! connection cannot be opened.
  SqlExecResult serial(std::vector<std::string> prefix, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    SqlSource s;
    s.file = script_;
    s.prefix = std::move(prefix);
    s.ranges = std::move(ranges);
    SqlExecOptions o = exec_;
    o.on_line = o_.on_line;
    o.stop = o_.stop;
    if (!main_.conn) {
      main_.conn = PQconnectdb(sql_executor_conninfo(exec_).c_str());
      if (PQstatus(main_.conn) != CONNECTION_OK) throw std::runtime_error(server_message(main_.conn));
    }
    return execute_sql_on(main_.conn, s, o);
  }

  bool stopped() const { return stopped_; }
  int connections_used() const { return connections_used_; }
  const std::string& first_error() const { return first_error_; }

 private:
  //! At least `n` connections in the pool, each with the header's session settings. Connections
  //! are opened side by side: each costs a round of authentication. False on a failure (kept as
  //! the first error) or a stop.
  bool open_pool(int n) {
    if (static_cast<int>(pool_.size()) >= n) return true;
    const std::size_t from = pool_.size();
    pool_.resize(static_cast<std::size_t>(n));
    std::vector<std::thread> openers;
    for (std::size_t i = from; i < pool_.size(); ++i)
      openers.emplace_back([this, c = &pool_[i]] {
        try {
          c->conn = PQconnectdb(sql_executor_conninfo(exec_).c_str());
          if (PQstatus(c->conn) != CONNECTION_OK) throw std::runtime_error(server_message(c->conn));
          SqlSource settings;
          settings.prefix = layout_.session_settings;
          statements(c->conn, settings);
        } catch (const std::exception& e) {
          fail(e.what());
        }
      });
    for (auto& t : openers) t.join();
    if (o_.stop && o_.stop()) stopped_ = true;
    return !failed_ && !stopped_;
  }

  int connections() const { return pg_import_connections(o_.connections); }

  bool fail(const std::string& message) {
    std::lock_guard lock(mu_);
    if (!failed_) first_error_ = message;
    failed_ = true;
    return false;
  }

  bool report() {
    if (o_.on_line) o_.on_line(first_error_.rfind("ERROR", 0) == 0 ? first_error_ : "ERROR:  " + first_error_);
    return false;
  }

  const fs::path& script_;
  const PgDumpLayout& layout_;
  const PgImportOptions& o_;
  SqlExecOptions exec_;
  std::vector<PgConn> pool_;  // the parallel phases' connections, kept from one phase to the next
  PgConn main_;               // the parts in the script's order
  std::atomic<bool> failed_{false}, stopped_{false}, analyze_failed_{false};
  std::atomic<std::uint64_t> copied_{0};
  std::mutex mu_;
  std::string first_error_;
  int connections_used_ = 0;
};

SqlExecResult outcome(int code, std::string error = {}) {
  SqlExecResult r;
  r.code = code;
  r.first_error = std::move(error);
  return r;
}

}  // namespace

namespace {

//! Where a load's time went, one line in the log when it ends.
class StageClock {
 public:
  void mark(const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    text_ += (text_.empty() ? "" : ", ") + std::string(stage) + " " +
             fmt::format("{:.2f}", std::chrono::duration<double>(now - last_).count()) + " s";
    last_ = now;
  }
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

}  // namespace

SqlExecResult import_pg_dump_in_pieces(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o) {
  Runner run(script, layout, o);
  StageClock clock;
  auto stop_now = [&] { return o.stop && o.stop(); };
  auto serial_ok = [](const SqlExecResult& r) { return r.code == 0; };

  // The schema is the script's own beginning: its settings come with it.
  if (auto r = run.serial({}, {{0, layout.schema_end}}); !serial_ok(r)) return r;
  clock.mark("schema");
  if (stop_now()) return outcome(-1);
  std::vector<bool> started_keys;
  if (!run.load_data(started_keys)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark("data with its keys and ANALYZE");
  if (o.on_progress) o.on_progress(1.0);
  if (!layout.other_data.empty())
    if (auto r = run.serial(layout.session_settings, layout.other_data); !serial_ok(r)) return r;
  clock.mark("other data");
  if (stop_now()) return outcome(-1);
  std::vector<std::size_t> later_keys;
  for (std::size_t k = 0; k < layout.parallel_keys.size(); ++k)
    if (!started_keys[k]) later_keys.push_back(k);
  if (!run.parallel(later_keys.size(),
                    [&](PGconn* c, std::size_t i) { run.key(c, layout.parallel_keys[later_keys[i]]); }))
    return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark("later keys");
  if (stop_now()) return outcome(-1);
  if (layout.rest_begin < layout.size)
    if (auto r = run.serial(layout.rest_settings, {{layout.rest_begin, layout.size}}); !serial_ok(r)) return r;
  clock.mark("rest");
  SqlExecResult done = outcome(0);
  done.pieces = layout.copies.size();
  done.connections = run.connections_used();
  done.analyzed = run.all_analyzed() && run.analyze_partitioned();
  clock.mark("partitioned ANALYZE");
  spdlog::info("PostgreSQL load stages of {}: {} ({} pieces on {} connections)", o.database, clock.text(),
               done.pieces, done.connections);
  return done;
}

int import_pg_dump_parallel(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o) {
  return import_pg_dump_in_pieces(script, layout, o).code;
}

SqlExecResult import_pg_script(const fs::path& script, const std::optional<PgDumpLayout>& layout,
                               const PgImportOptions& o) {
  if (layout) return import_pg_dump_in_pieces(script, *layout, o);
  SqlSource s;
  s.file = script;
  SqlExecOptions e;
  e.creds = o.creds;
  e.database = o.database;
  e.application_name = "brenmoor-restore";
  e.on_line = o.on_line;
  e.stop = o.stop;
  return execute_sql_script(s, e);
}

std::pair<long long, long long> count_pg_tables_and_rows(const Credentials& creds, const std::string& database,
                                                         int connections) {
  SqlExecOptions e;
  e.creds = creds;
  e.database = database;
  e.application_name = "brenmoor-restore";
  const std::string conninfo = sql_executor_conninfo(e);
  auto open = [&conninfo] {
    PgConn c;
    c.conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
    return c;
  };
  auto query = [](PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string err = server_message(c, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  };
  PgConn first = open();
  const std::vector<std::string> tables = query(
      first.conn,
      "SELECT format('SELECT count(*) FROM %I.%I', n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n ON "
      "n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND "
      "n.nspname NOT LIKE 'pg_toast%' ORDER BY c.relpages DESC, 1");
  const auto n = std::min<std::size_t>(tables.size(), static_cast<std::size_t>(pg_import_connections(connections)));
  std::atomic<std::size_t> next{0};
  std::atomic<long long> rows{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;
  auto count = [&](PGconn* c) {
    for (std::size_t i; !failed && (i = next++) < tables.size();) {
      const auto v = query(c, tables[i]);
      if (v.size() != 1) throw std::runtime_error("unexpected count answer");
      rows += std::stoll(v[0]);
    }
  };
  auto guarded = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& ex) {
      std::lock_guard lock(mu);
      if (!failed.exchange(true)) error = ex.what();
    }
  };
  std::vector<std::thread> others;
  for (std::size_t t = 1; t < n; ++t)
    others.emplace_back([&] {
      guarded([&] {
        PgConn c = open();
        count(c.conn);
      });
    });
  guarded([&] { count(first.conn); });
  for (auto& t : others) t.join();
  if (failed) throw std::runtime_error(error);
  return {static_cast<long long>(tables.size()), rows.load()};
}

}  // namespace brenmoor::db_engines
