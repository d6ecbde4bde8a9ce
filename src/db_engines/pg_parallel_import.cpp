#include "db_engines/pg_parallel_import.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/pg_limits.h"
#include "db_engines/pg_connect_util.h"
#include "db_engines/script_guard.h"
#include "util/cpu_count.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view chomp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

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
  bool meta = false;        // holds a backslash line (psql's \unrestrict): psql must run it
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

bool key_statement(const Entry& e) {
  if (e.statements != 1 || e.meta) return false;
  if (e.type == "INDEX") return starts_with(e.first, "CREATE INDEX ") || starts_with(e.first, "CREATE UNIQUE INDEX ");
  if (e.type != "CONSTRAINT" || !starts_with(e.first, "ALTER TABLE ")) return false;
  return e.first.find("FOREIGN KEY") == std::string::npos && e.first.find("REFERENCES") == std::string::npos;
}

}  // namespace

std::optional<PgDumpLayout> plan_pg_dump_import(const fs::path& script, std::uint64_t piece_bytes,
                                                std::uint64_t min_copy_bytes) {
  piece_bytes = std::max<std::uint64_t>(piece_bytes, 1);
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  ScriptGuard guard;
  std::vector<Entry> entries;
  std::vector<Setting> settings;
  bool safe = true;
  std::optional<std::uint64_t> dash_line;  // a top-level "--" line just before
  std::string restrict_line;
  bool in_copy = false;
  bool txn_open = false;
  std::uint64_t piece_begin = 0;
  std::string pending_setting;
  std::uint64_t pending_setting_at = 0;

  std::vector<char> buf(4u << 20);
  std::string carry;
  std::uint64_t offset = 0;  // of the line being handled
  auto handle_line = [&](std::string_view line) {
    const std::uint64_t at = offset;
    offset += line.size();
    const bool top = guard.at_top_level();
    if (!pending_setting.empty()) {
      // A session setting counts only when its statement ended on its own line.
      if (top)
        settings.push_back({pending_setting_at, pending_setting});
      else
        safe = false;
      pending_setting.clear();
    }
    if (in_copy) {
      const auto l = chomp(line);
      if (l == "\\.") {
        in_copy = false;
        auto& e = entries.back();
        e.copy_end = at;
        if (at > piece_begin) e.cuts.emplace_back(piece_begin, at);
      } else if (at - piece_begin >= piece_bytes) {
        entries.back().cuts.emplace_back(piece_begin, at);
        piece_begin = at;
      }
      guard.feed(line);
      return;
    }
    guard.feed(line);
    if (!top) return;
    const auto l = chomp(line);
    if (l.empty()) return;
    if (l == "--") {
      dash_line = at;
      return;
    }
    const auto dash = dash_line;
    dash_line.reset();
    if (starts_with(l, "--")) {
      if (dash && (starts_with(l, "-- Name: ") || starts_with(l, "-- Data for Name: "))) {
        if (txn_open) safe = false;
        Entry e;
        e.begin = *dash;
        e.type = toc_type(l);
        entries.push_back(std::move(e));
      }
      return;
    }
    if (starts_with(l, "\\restrict ")) {
      restrict_line = std::string(l);
      return;
    }
    if (l.front() == '\\') {  // \unrestrict (the guard passes nothing else)
      if (!entries.empty()) entries.back().meta = true;
      return;
    }
    const std::string word = lower_word(l);
    if (word == "set" || starts_with(l, "SELECT pg_catalog.set_config(")) {
      const std::string name = lower_word(l.substr(std::min<std::size_t>(4, l.size())));
      // Settings that change who runs the statements cannot be replayed per connection.
      if (word == "set" && (name == "role" || name == "session" || name == "local")) safe = false;
      pending_setting = std::string(l);
      pending_setting_at = at;
      return;
    }
    if (word == "reset") safe = false;
    // A transaction may not span a cut: each piece runs in a session of its own.
    if (word == "begin" || word == "start") txn_open = true;
    if (word == "commit" || word == "end" || word == "rollback" || word == "abort") txn_open = false;
    if (entries.empty()) {
      safe = false;  // the header holds settings only
      return;
    }
    auto& e = entries.back();
    if (++e.statements == 1) e.first = std::string(l);
    if (word == "copy" && e.statements == 1 && e.type == "TABLE DATA" && l.size() > 12 &&
        l.substr(l.size() - 12) == " FROM stdin;") {
      in_copy = true;
      e.copy_begin = offset;
      piece_begin = offset;
    }
  };

  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    std::string_view block(buf.data(), n);
    while (!block.empty()) {
      const auto nl = block.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(block);
        break;
      }
      if (carry.empty()) {
        handle_line(block.substr(0, nl + 1));
      } else {
        carry.append(block.substr(0, nl + 1));
        handle_line(carry);
        carry.clear();
      }
      block.remove_prefix(nl + 1);
    }
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
  if (!carry.empty()) handle_line(carry);
  if (!pending_setting.empty()) settings.push_back({pending_setting_at, pending_setting});
  guard.finish();
  if (!safe || in_copy || entries.empty()) return std::nullopt;

  std::size_t first_data = entries.size(), last_data = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (is_data_type(entries[i].type)) {
      first_data = std::min(first_data, i);
      last_data = i;
    }
  if (first_data == entries.size()) return std::nullopt;

  PgDumpLayout layout;
  layout.size = offset;
  layout.schema_end = entries[first_data].begin;
  for (const auto& s : settings)
    if (s.offset < entries.front().begin) layout.session_settings.push_back(s.line);
  if (!restrict_line.empty()) layout.restrict_line = restrict_line;
  for (std::size_t i = first_data; i <= last_data; ++i) {
    const auto& e = entries[i];
    if (!is_data_type(e.type)) return std::nullopt;  // the data section is not one block
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].begin : layout.size;
    if (e.type == "TABLE DATA" && e.statements == 1 && e.copy_end > 0) {
      for (const auto& [b, en] : e.cuts) {
        layout.copies.push_back({e.first, b, en});
        layout.copy_bytes += en - b;
      }
    } else {
      layout.other_data.emplace_back(e.begin, end);
    }
  }
  if (layout.copy_bytes < min_copy_bytes) return std::nullopt;
  std::stable_sort(layout.copies.begin(), layout.copies.end(),
                   [](const CopyPiece& a, const CopyPiece& b) { return a.end - a.begin > b.end - b.begin; });

  std::size_t i = last_data + 1;
  for (; i < entries.size() && key_statement(entries[i]); ++i) {
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].begin : layout.size;
    layout.parallel_keys.push_back({settings_before(settings, entries[i].begin), entries[i].begin, end});
  }
  layout.rest_begin = i < entries.size() ? entries[i].begin : layout.size;
  layout.rest_settings = settings_before(settings, layout.rest_begin);
  return layout;
}

// ---- running ----------------------------------------------------------------------------------------

namespace {

struct PgConn {
  PGconn* conn = nullptr;
  ~PgConn() {
    if (conn) PQfinish(conn);
  }
};

std::string server_message(PGconn* conn, PGresult* res = nullptr) {
  std::string m = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return _decode_maybe_bytes(m);
}

class Runner {
 public:
  Runner(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o)
      : script_(script), layout_(layout), o_(o) {}

  //! `work(conn, index)` for every index below `count` over the connections. False after a stop
  //! or a failure (reported through on_line).
  bool parallel(std::size_t count, const std::function<void(PGconn*, std::size_t)>& work) {
    if (count == 0) return true;
    const int n = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(connections())));
    std::vector<PgConn> conns(static_cast<std::size_t>(n));
    for (auto& c : conns) {
      c.conn = PQconnectdb(conninfo().c_str());
      try {
        if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
        for (const auto& s : layout_.session_settings) exec(c.conn, s);
      } catch (const std::exception& e) {
        fail(e.what());
        return report();
      }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<int> running{n};
    std::vector<std::thread> threads;
    for (auto& c : conns)
      threads.emplace_back([&, conn = c.conn] {
        for (std::size_t i; !failed_ && !stopped_ && (i = next++) < count;) {
          try {
            work(conn, i);
          } catch (const std::exception& e) {
            fail(e.what());
          }
        }
        --running;
      });
    bool cancelled = false;
    while (running > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (o_.stop && o_.stop()) stopped_ = true;
      if (o_.on_progress && layout_.copy_bytes > 0)
        o_.on_progress(static_cast<double>(copied_.load()) / static_cast<double>(layout_.copy_bytes));
      if ((failed_ || stopped_) && !cancelled) {
        cancelled = true;  // statements in flight end now, not when they are done
        for (auto& c : conns)
          if (PGcancel* pc = PQgetCancel(c.conn)) {
            char err[256];
            PQcancel(pc, err, sizeof err);
            PQfreeCancel(pc);
          }
      }
    }
    for (auto& t : threads) t.join();
    if (stopped_) return false;
    return failed_ ? report() : true;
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

  void exec(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto st = PQresultStatus(r);
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
    const std::string err = ok ? "" : server_message(conn, r);
    PQclear(r);
    while ((r = PQgetResult(conn))) PQclear(r);
    if (!ok) {
      if (stopped_) return;
      throw std::runtime_error(err);
    }
  }

  std::string read_range(std::uint64_t begin, std::uint64_t end) const {
    std::ifstream in(script_, std::ios::binary);
    std::string s(static_cast<std::size_t>(end - begin), '\0');
    in.seekg(static_cast<std::streamoff>(begin));
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != end - begin)
      throw std::runtime_error("Cannot read SQL script: " + script_.string());
    return s;
  }

  //! A script of the prefix lines and the ranges, 0600 in the temporary folder.
  fs::path write_piece(const std::string& name, const std::vector<std::string>& prefix,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, bool restricted) {
    const fs::path p = o_.temp_dir / (script_.filename().string() + "." + name + ".sql");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Cannot write " + p.filename().string() + ": " + std::strerror(errno));
    pieces_.push_back(p);
    ::close(fd);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (restricted && !layout_.restrict_line.empty()) out << layout_.restrict_line << '\n';
    for (const auto& l : prefix) out << l << '\n';
    std::ifstream in(script_, std::ios::binary);
    std::vector<char> buf(1u << 20);
    for (auto [b, e] : ranges) {
      in.clear();
      in.seekg(static_cast<std::streamoff>(b));
      while (b < e && in) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), e - b));
        in.read(buf.data(), want);
        const auto got = in.gcount();
        if (got <= 0) break;
        out.write(buf.data(), got);
        b += static_cast<std::uint64_t>(got);
      }
      if (b < e) throw std::runtime_error("Cannot read SQL script: " + script_.string());
    }
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + p.filename().string());
    return p;
  }

  ~Runner() {
    std::error_code ec;
    for (const auto& p : pieces_) fs::remove(p, ec);
  }

  bool stopped() const { return stopped_; }
  void mark_stopped() { stopped_ = true; }

 private:
  int connections() const {
    if (o_.connections > 0) return o_.connections;
    const int hw = util::usable_cores();
    return std::clamp(hw / 2, 2, 8);
  }

  std::string conninfo() const {
    PgParams p;
    if (!o_.creds.host.empty()) p["host"] = o_.creds.host;
    p["port"] = std::to_string(o_.creds.port > 0 ? o_.creds.port : 5432);
    p["user"] = o_.creds.username.empty() ? "postgres" : o_.creds.username;
    p["password"] = o_.creds.password;
    p["dbname"] = o_.database;
    p["application_name"] = "brenmoor-restore";
    base::PgLimits limits;  // no statement limit: an import takes as long as it takes
    limits.connect_timeout_sec = 10;
    return pg_conninfo(pg_connect_params(p, limits));
  }

  bool fail(const std::string& message) {
    std::lock_guard lock(mu_);
    if (!failed_) first_error_ = message;
    failed_ = true;
    return false;
  }

  bool report() {
    if (o_.on_line) o_.on_line("ERROR:  " + first_error_);
    return false;
  }

  const fs::path& script_;
  const PgDumpLayout& layout_;
  const PgImportOptions& o_;
  std::atomic<bool> failed_{false}, stopped_{false};
  std::atomic<std::uint64_t> copied_{0};
  std::mutex mu_;
  std::string first_error_;
  std::vector<fs::path> pieces_;
};

}  // namespace

int import_pg_dump_parallel(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o) {
  Runner run(script, layout, o);
  // The schema piece is the script's own beginning, with its \restrict line; the later pieces
  // repeat it, so the closing \unrestrict finds psql restricted.
  auto psql_piece = [&](const std::string& name, const std::vector<std::string>& prefix,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    if (ranges.empty()) return 0;
    return o.run_psql(run.write_piece(name, prefix, ranges, name != "schema"));
  };
  auto stop_now = [&] { return o.stop && o.stop(); };

  if (int rc = psql_piece("schema", {}, {{0, layout.schema_end}}); rc != 0) return rc;
  if (stop_now()) return -1;
  if (!run.parallel(layout.copies.size(),
                    [&](PGconn* c, std::size_t i) { run.copy(c, layout.copies[i]); }))
    return run.stopped() ? -1 : 3;
  if (o.on_progress) o.on_progress(1.0);
  if (int rc = psql_piece("data", layout.session_settings, layout.other_data); rc != 0) return rc;
  if (stop_now()) return -1;
  if (!run.parallel(layout.parallel_keys.size(), [&](PGconn* c, std::size_t i) {
        const auto& k = layout.parallel_keys[i];
        for (const auto& s : k.settings) run.exec(c, s);
        run.exec(c, run.read_range(k.begin, k.end));
      }))
    return run.stopped() ? -1 : 3;
  if (stop_now()) return -1;
  if (layout.rest_begin < layout.size)
    if (int rc = psql_piece("rest", layout.rest_settings, {{layout.rest_begin, layout.size}}); rc != 0) return rc;
  return 0;
}

}  // namespace brenmoor::db_engines
