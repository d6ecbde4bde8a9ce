#include "db_engines/postgres/pg_parallel_import.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "db_engines/postgres/pg_confined_load.h"
#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/pg_import_runner.h"
#include "db_engines/postgres/pg_live_queue.h"
#include "db_engines/postgres/pg_load_order.h"
#include "db_engines/postgres/sql_executor.h"
#include "db_engines/script_feed.h"
#include "util/cpu_count.h"
#include "util/stage_clock.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

int pg_import_connections(int wanted) {
  return wanted > 0 ? wanted : std::clamp(util::usable_cores(), 2, 8);
}

namespace {

SqlExecResult outcome(int code, std::string error = {}) {
  SqlExecResult r;
  r.code = code;
  r.first_error = std::move(error);
  return r;
}

// The schema and COPY pieces a scan hands out, turned into the connections' tasks: each piece is
// loaded, and a table's keys follow from the connection that ends its last piece once the whole
// script is read.
class LiveLoad : public PgDumpStream {
 public:
  LiveLoad(PgImportRunner& run, LiveQueue& q) : run_(run), q_(q) {}

  void schema(std::uint64_t schema_end, std::vector<std::string> session_settings) override {
    std::lock_guard lock(q_.mu);
    session_settings_ = std::move(session_settings);
    schema_end_ = schema_end;
    q_.changed.notify_all();
  }
  void piece(CopyPiece p) override {
    std::lock_guard lock(q_.mu);
    ++pieces_;
    const std::uint64_t bytes = p.end - p.begin;
    if (!p.table.empty()) {
      ++left_[p.table];
      q_.table_bytes[p.table] += bytes;
    }
    std::string table = p.table;
    q_.tasks.push_back({[this, p = std::move(p)](PGconn* c, LiveQueue::Slot& slot) {
      run_.copy(c, p);
      if (p.table.empty() || run_.failed() || run_.stopped()) return;
      bool last = false;
      {
        std::lock_guard lock(q_.mu);
        last = --left_[p.table] == 0 && closed_.count(p.table);
      }
      if (last) analysed(c, p.table, slot);
    }, std::move(table), bytes, false, {}, false, true});
    q_.changed.notify_one();
  }
  void table_done(const std::string& table) override {
    std::lock_guard lock(q_.mu);
    closed_.insert(table);
    if (left_[table] == 0) push_analyze(table);
  }
  //! Waits (on the scanning thread) until the schema ran and what the server fills is known.
  std::string order(std::string_view copy, const std::vector<std::string>& settings) override {
    std::unique_lock lock(q_.mu);
    q_.changed.wait(lock, [this] { return order_known_; });
    if (!order_) return released_ ? "" : "what the server fills as rows go in could not be read";
    return order_->condition(copy, settings);
  }
  //! What the server fills, once the schema ran (nullptr: not known, nothing is cut).
  void order_known(const PgLoadOrder* order) {
    std::lock_guard lock(q_.mu);
    order_known_ = true;
    order_ = order;
    q_.changed.notify_all();
  }
  //! No piece will be loaded: the scan stops waiting for the answer.
  void release() {
    std::lock_guard lock(q_.mu);
    if (order_known_) return;
    order_known_ = released_ = true;
    q_.changed.notify_all();
  }
  //! The whole script's layout: the keys of tables already in join the queue, the others follow
  //! their table. Then nothing more comes.
  void finish(const PgDumpLayout* layout) {
    std::lock_guard lock(q_.mu);
    if (layout) {
      layout_ = layout;
      started_.assign(layout->parallel_keys.size(), false);
      for (std::size_t k = 0; k < layout->parallel_keys.size(); ++k) {
        const std::string& t = layout->parallel_keys[k].after_table;
        if (t.empty()) continue;
        if (analysed_.count(t))
          push_key(k);
        else
          keys_of_[t].push_back(k);
      }
    }
    q_.closed = true;
    q_.changed.notify_all();
  }

  std::optional<std::uint64_t> schema_end() const { return schema_end_; }
  //! The header's settings, once the schema was handed out.
  const std::vector<std::string>& session_settings() const { return session_settings_; }
  std::size_t pieces() const { return pieces_; }
  bool key_started(std::size_t k) const { return k < started_.size() && started_[k]; }

 private:
  //! The table is in: its keys join the queue, the last thing its task does.
  void analysed(PGconn*, const std::string& table, LiveQueue::Slot& slot) {
    std::lock_guard lock(q_.mu);
    analysed_.insert(table);
    for (std::size_t k : keys_of_[table]) push_key(k);
    keys_of_.erase(table);
    q_.past_work(slot);
    q_.changed.notify_all();
  }
  void push_analyze(const std::string& table) {
    q_.tasks.push_back({[this, table](PGconn* c, LiveQueue::Slot& slot) { analysed(c, table, slot); }, table});
    q_.changed.notify_one();
  }
  void push_key(std::size_t k) {
    started_[k] = true;
    const auto& key = layout_->parallel_keys[k];
    q_.tasks.push_back({[this, k](PGconn* c, LiveQueue::Slot& slot) {
                          const auto& key = layout_->parallel_keys[k];
                          std::string then = run_.key(c, key, slot.lent, [this, &slot] { q_.give_back(slot); }, true);
                          if (then.empty()) return;
                          std::lock_guard lock(q_.mu);
                          q_.tasks.push_back({[this, k, then](PGconn* c2, LiveQueue::Slot&) {
                                                run_.attach(c2, layout_->parallel_keys[k], then);
                                              },
                                              key.after_table, 0, false, key.table, true});
                          q_.changed.notify_one();
                        },
                        key.after_table, 0, true, key.table, key.exclusive && key.build.empty()});
  }

  PgImportRunner& run_;
  LiveQueue& q_;
  std::vector<std::string> session_settings_;
  std::optional<std::uint64_t> schema_end_;
  std::size_t pieces_ = 0;
  std::map<std::string, int> left_;
  std::set<std::string> closed_, analysed_;
  const PgDumpLayout* layout_ = nullptr;
  std::map<std::string, std::vector<std::size_t>> keys_of_;
  std::vector<bool> started_;
  bool order_known_ = false, released_ = false;
  const PgLoadOrder* order_ = nullptr;
};

using util::StageClock;

// Parts of the data section that are not COPY data, in the script's order on its own session,
// which ran the script up to `from`: each after the settings that stand between it and the part
// before it (in entries loaded as pieces), so each runs under the settings psql would have there.
SqlExecResult serial_in_order(PgImportRunner& run, std::uint64_t from,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts,
                              const std::function<std::vector<std::string>(std::uint64_t, std::uint64_t)>& between) {
  std::vector<std::string> prefix;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> batch;
  for (const auto& part : parts) {
    auto gap = between(from, part.first);
    if (!gap.empty() && !batch.empty()) {
      if (auto r = run.serial(std::move(prefix), std::move(batch)); r.code != 0) return r;
      prefix.clear();
      batch.clear();
    }
    prefix.insert(prefix.end(), gap.begin(), gap.end());
    batch.push_back(part);
    from = part.second;
  }
  if (batch.empty()) return outcome(0);
  return run.serial(std::move(prefix), std::move(batch));
}

// What follows the keys, in the script's order: the run of foreign keys in it side by side (see
// PgImportRunner::foreign_keys), what stands before and after them on the script's own session.
SqlExecResult rest(PgImportRunner& run, const PgDumpLayout& layout, StageClock& clock) {
  const auto& keys = layout.foreign_keys;
  const std::uint64_t keys_begin = keys.empty() ? layout.size : keys.front().begin;
  if (layout.rest_begin < keys_begin)
    if (auto r = run.serial(layout.rest_settings, {{layout.rest_begin, keys_begin}}); r.code != 0) return r;
  if (keys.empty()) {
    clock.mark("rest");
    return outcome(0);
  }
  clock.mark("rest before the foreign keys");
  const auto made = run.foreign_keys(keys);
  if (!made) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark(fmt::format("foreign keys ({} side by side)", *made));
  const bool all = *made == keys.size();
  const std::uint64_t from = all ? layout.foreign_end : keys[*made].begin;
  if (from < layout.size)
    if (auto r = run.serial(all ? layout.foreign_end_settings : keys[*made].settings, {{from, layout.size}});
        r.code != 0)
      return r;
  clock.mark("rest after the foreign keys");
  return outcome(0);
}

std::vector<std::string> lines_between(const PgDumpLayout& layout, std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (const auto& [at, line] : layout.setting_lines)
    if (at >= from && at < to) out.push_back(line);
  return out;
}

}  // namespace

SqlExecResult import_pg_dump_in_pieces(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o) {
  PgImportRunner run(script, layout, o);
  StageClock clock;
  auto stop_now = [&] { return o.stop && o.stop(); };
  auto serial_ok = [](const SqlExecResult& r) { return r.code == 0; };

  // The schema is the script's own beginning: its settings come with it.
  if (auto r = run.serial({}, {{0, layout.schema_end}}); !serial_ok(r)) return r;
  run.hold_off_autovacuum();
  run.note_data_start();
  clock.mark("schema");
  if (stop_now()) return outcome(-1);
  if (!run.pool_follows_script_session() || !run.copies_may_be_cut(layout.copies)) {
    if (run.failed() || run.stopped()) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
    // The other connections cannot be given the script's session, or the rows would not be stored as
    // in the script's order: the rest in its order on its own.
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    if (auto r = run.serial({}, {{layout.schema_end, layout.size}}); !serial_ok(r)) return r;
    SqlExecResult done = outcome(0);
    if (!run.count_tables(done)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
    clock.mark("the rest in order");
    spdlog::info("PostgreSQL load stages of {}: {}", o.database, clock.text());
    return done;
  }
  // Every piece is known: the largest table's first, each table's keys once its data is in.
  LiveQueue q;
  LiveLoad load(run, q);
  std::size_t tasks = layout.copies.size();
  std::set<std::string> tables;
  for (const auto& piece : layout.copies) {
    load.piece(piece);
    if (!piece.table.empty()) tables.insert(piece.table);
  }
  for (const auto& t : tables) load.table_done(t);
  for (const auto& k : layout.parallel_keys) tasks += k.after_table.empty() ? 0 : 1;
  load.finish(&layout);
  if (!run.drain(q, tasks)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark("data with its keys");
  if (o.on_progress) o.on_progress(1.0);
  if (auto r = serial_in_order(run, layout.schema_end, layout.other_data,
                               [&](std::uint64_t a, std::uint64_t b) { return lines_between(layout, a, b); });
      !serial_ok(r))
    return r;
  clock.mark("other data");
  if (stop_now()) return outcome(-1);
  std::vector<std::size_t> later_keys;
  for (std::size_t k = 0; k < layout.parallel_keys.size(); ++k)
    if (!load.key_started(k)) later_keys.push_back(k);
  if (!run.parallel(later_keys.size(),
                    [&](PGconn* c, std::size_t i) { run.key(c, layout.parallel_keys[later_keys[i]]); }))
    return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark("later keys");
  if (stop_now()) return outcome(-1);
  if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
  if (auto r = rest(run, layout, clock); !serial_ok(r)) return r;
  SqlExecResult done = outcome(0);
  done.pieces = layout.copies.size();
  done.connections = run.connections_used();
  done.analyzed = run.all_analyzed() && run.analyze_late();
  clock.mark("late ANALYZE");
  if (!run.count_tables(done)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  clock.mark("count");
  spdlog::info("PostgreSQL load stages of {}: {} ({} pieces on {} connections; {})", o.database, clock.text(),
               done.pieces, done.connections, run.spent());
  return done;
}

int import_pg_dump_parallel(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o) {
  return import_pg_dump_in_pieces(script, layout, o).code;
}

namespace {

SqlExecResult import_whole_or_in_pieces(const fs::path& script, const std::optional<PgDumpLayout>& layout,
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
  if (o.on_bytes) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(script, ec);
    e.on_bytes = [&o, size](std::uint64_t n) { o.on_bytes(n, size); };
  }
  e.hold = o.hold;
  return execute_sql_script(s, e);
}

SqlExecResult import_streamed(const fs::path& script, ScriptFeed& feed, const PgImportOptions& o) {
  const std::uint64_t known_size = feed.view().size;
  PgDumpLayout live;
  live.copy_bytes = std::max<std::uint64_t>(known_size, 1);  // the share loaded, of the whole script
  live.size = known_size;
  PgImportRunner run(script, live, o);
  LiveQueue q;
  LiveLoad load(run, q);
  PgDumpScan scan(pg_piece_bytes(known_size), &load, known_size);
  StageClock clock;
  std::atomic<bool> halt{false};
  auto stop_scan = [&] { return halt || run.failed() || run.stopped() || (o.stop && o.stop()); };
  std::optional<PgDumpLayout> layout;
  std::exception_ptr scan_error;
  bool read_whole = false, scan_done = false;
  std::uint64_t size = 0;
  const auto started = std::chrono::steady_clock::now();
  double read_after = 0;  // seconds until the whole script was read and checked

  // The reader follows the file as it is written: each block passes the checks before any part of
  // it is handed out; a refusal ends the load before the refused statement is sent.
  std::thread reader([&] {
    try {
      const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("Cannot open SQL script: " + script.string());
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      std::vector<char> buf(4u << 20);
      std::uint64_t have = 0;
      for (;;) {
        const ScriptFeed::View v = feed.wait_beyond(have, stop_scan);
        if (v.failed) throw ScriptFeedFailed();
        while (have < v.prefix) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), v.prefix - have));
          const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(have));
          if (got <= 0) throw std::runtime_error("Cannot read SQL script: " + script.string());
          scan.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
          have += static_cast<std::uint64_t>(got);
        }
        if (v.complete && have >= v.size) break;
        if (stop_scan()) break;
      }
      if (!stop_scan()) {
        layout = scan.finish(scan.streamed() ? 0 : 16ull << 20);
        size = have;
        read_whole = true;
        read_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      }
    } catch (const std::exception& e) {
      scan_error = std::current_exception();
      run.abort(e.what());
    }
    load.finish(read_whole && layout && scan.stream_whole() ? &*layout : nullptr);
    std::lock_guard lock(q.mu);
    scan_done = true;
    q.changed.notify_all();
  });
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& halt;
    LiveLoad& load;
    ~Joiner() {
      halt = true;
      load.release();
      if (t.joinable()) t.join();
    }
  } joiner{reader, halt, load};
  auto end_reader = [&] {
    load.release();
    if (reader.joinable()) reader.join();
    if (scan_error) std::rethrow_exception(scan_error);
  };

  {
    std::unique_lock lock(q.mu);
    q.changed.wait(lock, [&] { return load.schema_end().has_value() || scan_done; });
  }
  live.schema_settings = load.session_settings();  // the pool's connections open with them
  if (!load.schema_end()) {
    // Not pg_dump's shape up to its data: the whole script once it is read, as any other.
    end_reader();
    if (!read_whole) return outcome(-1);
    return import_whole_or_in_pieces(script, layout, o);
  }
  if (auto r = run.serial({}, {{0, *load.schema_end()}}); r.code != 0) {
    halt = true;
    load.release();
    reader.join();
    if (scan_error) std::rethrow_exception(scan_error);
    return r;
  }
  run.hold_off_autovacuum();
  run.note_data_start();
  clock.mark("schema");
  if (!run.pool_follows_script_session()) {
    // The other connections cannot be given the script's session: once the whole script passed the
    // checks, the rest in its order on its own (the pieces handed out meanwhile are not loaded).
    const bool failed = run.failed();
    halt = failed;
    end_reader();
    if (failed || run.stopped()) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
    if (!read_whole) return outcome(-1);
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    if (auto r = run.serial({}, {{*load.schema_end(), size}}); r.code != 0) return r;
    clock.mark("the rest in order");
    spdlog::info("PostgreSQL load stages of {}: {}", o.database, clock.text());
    return outcome(0);
  }
  // Each COPY the scan reaches from here is asked whether its rows may go in pieces.
  load.order_known(run.load_order());
  const bool loaded = run.drain(q, static_cast<std::size_t>(pg_import_connections(o.connections)));
  end_reader();
  if (!loaded) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  if (!read_whole) return outcome(-1);
  clock.mark("data with its keys, while the script was written");
  if (o.on_progress) o.on_progress(1.0);
  if (auto r = serial_in_order(run, *load.schema_end(), scan.others(),
                               [&](std::uint64_t a, std::uint64_t b) { return scan.settings_between(a, b); });
      r.code != 0)
    return r;
  SqlExecResult done = outcome(0);
  if (layout && scan.stream_whole()) {
    std::vector<std::size_t> later;
    for (std::size_t k = 0; k < layout->parallel_keys.size(); ++k)
      if (!load.key_started(k)) later.push_back(k);
    if (!run.parallel(later.size(), [&](PGconn* c, std::size_t i) { run.key(c, layout->parallel_keys[later[i]]); }))
      return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
    clock.mark("later keys");
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    if (auto r = rest(run, *layout, clock); r.code != 0) return r;
    done.analyzed = layout->copy_only && run.analyze_late();
    live.copy_only = layout->copy_only;  // the whole script's: its counts may come from its COPY tags
    if (!run.count_tables(done)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  } else {
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    // Found late not to be cut safely: from there on in the script's order, as psql would.
    if (!scan.why().empty())
      spdlog::info("PostgreSQL load of {}: {}; from there the script loads in its order", o.database,
                   scan.why());
    if (scan.resume() < size)
      if (auto r = run.serial(scan.settings_at(scan.resume()), {{scan.resume(), size}}); r.code != 0) return r;
  }
  if (!(layout && scan.stream_whole())) clock.mark("rest");
  done.pieces = load.pieces();
  done.connections = run.connections_used();
  spdlog::info("PostgreSQL load stages of {}: {} ({} pieces on {} connections; {}; the script was whole after "
               "{:.2f} s)", o.database, clock.text(), done.pieces, done.connections, run.spent(), read_after);
  return done;
}

}  // namespace

SqlExecResult import_pg_script(const fs::path& script, const std::optional<PgDumpLayout>& layout,
                               const PgImportOptions& o) {
  return load_confined(o, [&](const PgImportOptions& in) { return import_whole_or_in_pieces(script, layout, in); });
}

SqlExecResult import_pg_script_streamed(const fs::path& script, ScriptFeed& feed, const PgImportOptions& o) {
  return load_confined(o, [&](const PgImportOptions& in) { return import_streamed(script, feed, in); });
}

}  // namespace brenmoor::db_engines
