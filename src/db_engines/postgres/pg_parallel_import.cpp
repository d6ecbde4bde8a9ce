#include "db_engines/postgres/pg_parallel_import.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/pg_limits.h"
#include "db_engines/postgres/pg_confined_load.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_live_queue.h"
#include "db_engines/script_feed.h"
#include "db_engines/script_guard.h"
#include "db_engines/postgres/sql_executor.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

int pg_import_connections(int wanted) {
  return wanted > 0 ? wanted : std::clamp(util::usable_cores(), 2, 8);
}

// ---- running ----------------------------------------------------------------------------------------

namespace {

using pq::PgConn;
using pq::column_of;
using pq::server_message;

class Runner {
 public:
  Runner(const fs::path& script, const PgDumpLayout& layout, const PgImportOptions& o)
      : script_(script), layout_(layout), o_(o) {
    exec_.creds = o.creds;
    exec_.database = o.database;
    exec_.application_name = "brenmoor-restore";
    exec_.hold = o.hold;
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
      report_bytes();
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
    report_bytes();
    if (o_.stop && o_.stop()) stopped_ = true;
    if (stopped_) return false;
    return failed_ ? report() : true;
  }

  //! A key's statement. With `lent` idle connections its build may use their share of maintenance
  //! memory and their cores as parallel workers, unless the server turns parallel builds off.
  //! With `apart`, a key that has a build of its own on a plain table builds only its index, and the
  //! statement that makes the index the key is returned, to run once no other build on the table
  //! holds it: an ALTER TABLE would hold the table's lock through its whole build, and the table's
  //! other indexes would wait for it.
  std::string key(PGconn* conn, const PgDumpLayout::Statement& k, std::size_t lent = 0,
                  const std::function<void()>& give_back = {}, bool apart = false) {
    const Timed t{spent_[1]};
    SqlSource s;
    s.prefix = k.settings;
    apart = apart && !k.build.empty() && plain_table(conn, k.table);
    if (!apart) {
      s.file = script_;
      s.ranges = {{k.begin, k.end}};
    }
    std::size_t used = 0;
    if (lent > 0) {
      if (const long long memory_kb = spare_maintenance_memory(conn, k); memory_kb > 0) {
        used = lent;
        s.prefix.push_back(fmt::format("SET maintenance_work_mem = '{}kB';",
                                       std::min<long long>(memory_kb * static_cast<long long>(used + 1), INT_MAX)));
        s.prefix.push_back(fmt::format("SET max_parallel_maintenance_workers = {};", used));
      } else if (give_back) {
        give_back();
      }
    }
    if (apart) s.prefix.push_back(k.build);
    statements(conn, s);
    if (used > 0) {
      PGresult* r = PQexec(conn, "RESET maintenance_work_mem; RESET max_parallel_maintenance_workers");
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      const std::string err = ok ? "" : server_message(conn, r);
      PQclear(r);
      if (!ok) throw std::runtime_error(err);
    }
    return apart ? k.attach : std::string();
  }

  //! What `key` returned for `k`, on any connection.
  void attach(PGconn* conn, const PgDumpLayout::Statement& k, const std::string& statement) {
    const Timed t{spent_[1]};
    SqlSource s;
    s.prefix = k.settings;
    s.prefix.push_back(statement);
    statements(conn, s);
  }

  //! True when the layout loads every table's data by COPY: the tables' statistics are then
  //! autovacuum's to take once the load lets it in, as after pg_restore, and the load spends no
  //! time on them (the restore's figures are counted with count(*), never read from statistics).
  bool all_analyzed() const { return layout_.copy_only; }

  //! Tables whose statistics hang on what the script built after their data are analysed once
  //! everything is in: a partitioned table (analysed over its partitions only when asked by name),
  //! an inheritance parent, a table with an expression index or an extended statistics object, and
  //! a materialised view. False when that failed.
  bool analyze_late() {
    PGconn* c = main_.conn;  // the script's own, open since the schema
    if (!c || PQstatus(c) != CONNECTION_OK) return false;
    PGresult* r = PQexec(
        c,
        // On the script's session, under whatever path it set: every name and operator qualified.
        "SELECT pg_catalog.string_agg(pg_catalog.format('%I.%I', n.nspname, c.relname), ', ') FROM "
        "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
        "WHERE n.nspname OPERATOR(pg_catalog.<>) ALL ('{pg_catalog,information_schema}'::pg_catalog.name[]) AND "
        "n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND (c.relkind OPERATOR(pg_catalog.=) ANY "
        "('{p,m}'::pg_catalog.\"char\"[]) OR (c.relkind OPERATOR(pg_catalog.=) 'r' AND (c.relhassubclass OR EXISTS "
        "(SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid OPERATOR(pg_catalog.=) c.oid AND i.indexprs IS NOT "
        "NULL) OR EXISTS (SELECT 1 FROM pg_catalog.pg_statistic_ext s WHERE s.stxrelid OPERATOR(pg_catalog.=) "
        "c.oid))))");
    const bool listed = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    const std::string list = listed && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (!listed) return false;
    if (list.empty()) return true;
    r = PQexec(c, ("ANALYZE " + list).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }

  //! Every table counted exactly by the load's login, once the whole script ran: the restore's
  //! figures. On connections of their own, pinned to the catalogue's names: the script's sessions
  //! keep whatever path it set. False after a failure (reported as the load's).
  bool count_tables(SqlExecResult& into) {
    try {
      std::tie(into.tables, into.rows) = count_pg_tables_and_rows(exec_.creds, exec_.database, connections());
    } catch (const std::exception& e) {
      fail(e.what());
      return report();
    }
    return true;
  }

  void copy(PGconn* conn, const CopyPiece& piece) {
    const Timed t{spent_[0]};
    // The script's own text, sent as the executor sends a statement.
    PGresult* r = exec_statement(conn, piece.statement.c_str());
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
    const std::uint64_t before = serial_sent_;
    o.on_bytes = [this, before](std::uint64_t n) {
      serial_sent_ = before + n;
      report_bytes();
    };
    if (!main_.conn) {
      main_.conn = PQconnectdb(sql_executor_conninfo(exec_).c_str());
      if (PQstatus(main_.conn) != CONNECTION_OK) throw std::runtime_error(server_message(main_.conn));
    }
    return execute_sql_on(main_.conn, s, o);
  }

  //! Keeps autovacuum off the tables the schema made until their data, statistics and keys are in:
  //! a worker that takes a loaded table first holds up its ANALYZE or key build until the server's
  //! deadlock check, a second later, cancels it. Tables whose own options name autovacuum, and
  //! those the load's role may not alter, are left as they are. Best effort: the load goes on
  //! without it.
  void hold_off_autovacuum() {
    if (!main_.conn) return;
    std::vector<std::string> tables;
    try {
      tables = column_of(
          main_.conn,
          // The script's session: every name and operator qualified (its path is the script's).
          "SELECT pg_catalog.format('%I.%I', n.nspname, c.relname) FROM pg_catalog.pg_class c JOIN "
          "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT JOIN pg_catalog.pg_class t "
          "ON t.oid OPERATOR(pg_catalog.=) c.reltoastrelid WHERE c.relkind OPERATOR(pg_catalog.=) 'r' AND "
          "c.relpersistence OPERATOR(pg_catalog.<>) 't' AND n.nspname OPERATOR(pg_catalog.<>) ALL "
          "('{pg_catalog,information_schema}'::pg_catalog.name[]) AND n.nspname OPERATOR(pg_catalog.!~~) "
          "'pg\\_toast%' AND pg_catalog.pg_has_role(c.relowner, 'USAGE') AND NOT EXISTS (SELECT FROM "
          "pg_catalog.unnest(coalesce(c.reloptions, '{}') OPERATOR(pg_catalog.||) coalesce(t.reloptions, '{}')) o "
          "WHERE o OPERATOR(pg_catalog.~~) 'autovacuum\\_enabled=%')");
    } catch (const std::exception& e) {
      spdlog::debug("autovacuum not held off the load: {}", e.what());
      return;
    }
    if (tables.empty()) return;
    std::string sql;
    for (const auto& t : tables)
      sql += "ALTER TABLE ONLY " + t + " SET (autovacuum_enabled = false, toast.autovacuum_enabled = false);";
    PGresult* r = PQexec(main_.conn, sql.c_str());
    if (PQresultStatus(r) == PGRES_COMMAND_OK)
      held_off_ = std::move(tables);
    else
      spdlog::debug("autovacuum not held off the load: {}", server_message(main_.conn, r));
    PQclear(r);
  }

  //! The tables' options as the schema left them, before the rest of the script runs (it may set
  //! them itself). False when that failed: a table must never keep autovacuum off, so the load fails.
  bool let_autovacuum_in() {
    if (held_off_.empty()) return true;
    std::string sql;
    for (const auto& t : held_off_) sql += "ALTER TABLE ONLY " + t + " RESET (autovacuum_enabled, toast.autovacuum_enabled);";
    PGresult* r = PQexec(main_.conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = ok ? "" : server_message(main_.conn, r);
    PQclear(r);
    if (!ok) {
      fail(err);
      return report();
    }
    held_off_.clear();
    return true;
  }

  //! The queue's tasks on up to `most` connections, one worker loop each, until the queue is
  //! closed and empty with no task running, or a stop or a failure.
  bool drain(LiveQueue& q, std::size_t most) {
    {
      std::lock_guard lock(q.mu);
      q.workers = std::min(most, static_cast<std::size_t>(connections()));
    }
    auto next = [&](LiveQueue::Slot& slot) -> LiveQueue::Run {
      std::unique_lock lock(q.mu);
      q.changed.wait(lock, [&] { return failed_ || stopped_ || q.ready() || (q.closed && q.busy == 0); });
      if (failed_ || stopped_ || !q.ready()) return {};
      return q.take(slot);
    };
    return parallel(most, [&](PGconn* c, std::size_t) {
      for (;;) {
        LiveQueue::Slot slot;
        const auto run = next(slot);
        if (!run) break;
        try {
          run(c, slot);
        } catch (...) {
          q.ended(slot);
          throw;
        }
        q.ended(slot);
      }
    }, [&] {
      std::lock_guard lock(q.mu);
      q.changed.notify_all();
    });
  }

  //! The script's bytes sent so far: the COPY data and the parts run in order.
  void report_bytes() const {
    if (o_.on_bytes) o_.on_bytes(copied_.load() + serial_sent_.load(), layout_.size);
  }

  //! Ends the load as failed with `message` (another thread found the script cannot go on).
  void abort(const std::string& message) { fail(message); }
  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }
  int connections_used() const { return connections_used_; }
  //! Connection-seconds spent in COPY and keys, for the log.
  std::string spent() const {
    auto s = [this](int i) { return static_cast<double>(spent_[i].load()) / 1e9; };
    return fmt::format("COPY {:.2f} s, keys {:.2f} s over the connections", s(0), s(1));
  }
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

  //! `table` (as the script spells it) is an ordinary table: neither partitioned nor anything else
  //! whose key cannot be made of an index built before.
  bool plain_table(PGconn* conn, const std::string& table) {
    const char* values[] = {table.c_str()};
    PGresult* r = PQexecParams(conn, "SELECT relkind = 'r' FROM pg_catalog.pg_class WHERE oid = $1::regclass", 1,
                               nullptr, values, nullptr, nullptr, 0);
    const bool plain = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                       std::string_view(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    return plain;
  }

  //! The session's maintenance memory (kB) one connection may use, or 0 when none is to be lent:
  //! the script sets the memory or the workers itself, or the server allows no parallel build.
  long long spare_maintenance_memory(PGconn* conn, const PgDumpLayout::Statement& k) {
    auto names_them = [](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        const std::string low = util::lower_ascii(l);
        return low.find("maintenance_work_mem") != std::string::npos ||
               low.find("max_parallel_maintenance_workers") != std::string::npos;
      });
    };
    if (names_them(k.settings) || names_them(layout_.session_settings)) return 0;
    PGresult* r = PQexec(conn,
                         "SELECT (SELECT setting::bigint FROM pg_settings WHERE name = 'maintenance_work_mem'), "
                         "current_setting('max_parallel_maintenance_workers')::int > 0 AND "
                         "current_setting('max_parallel_workers')::int > 0");
    long long kb = 0;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0) &&
        std::string_view(PQgetvalue(r, 0, 1)) == "t")
      kb = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return std::max(kb, 0LL);
  }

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
  std::vector<std::string> held_off_;  // tables whose autovacuum the load keeps off
  std::atomic<bool> failed_{false}, stopped_{false};
  std::atomic<std::uint64_t> copied_{0};
  std::atomic<std::uint64_t> serial_sent_{0};
  std::atomic<std::uint64_t> spent_[2] = {};  // nanoseconds: COPY, keys
  struct Timed {
    std::atomic<std::uint64_t>& into;
    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
    ~Timed() {
      into += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
    }
  };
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

// The schema and COPY pieces a scan hands out, turned into the connections' tasks: each piece is
// loaded, and a table's keys follow from the connection that ends its last piece once the whole
// script is read.
class LiveLoad : public PgDumpStream {
 public:
  LiveLoad(Runner& run, LiveQueue& q) : run_(run), q_(q) {}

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
    }, std::move(table), bytes});
    q_.changed.notify_one();
  }
  void table_done(const std::string& table) override {
    std::lock_guard lock(q_.mu);
    closed_.insert(table);
    if (left_[table] == 0) push_analyze(table);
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

  Runner& run_;
  LiveQueue& q_;
  std::vector<std::string> session_settings_;
  std::optional<std::uint64_t> schema_end_;
  std::size_t pieces_ = 0;
  std::map<std::string, int> left_;
  std::set<std::string> closed_, analysed_;
  const PgDumpLayout* layout_ = nullptr;
  std::map<std::string, std::vector<std::size_t>> keys_of_;
  std::vector<bool> started_;
};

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
  run.hold_off_autovacuum();
  clock.mark("schema");
  if (stop_now()) return outcome(-1);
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
  if (!layout.other_data.empty())
    if (auto r = run.serial(layout.session_settings, layout.other_data); !serial_ok(r)) return r;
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
  if (layout.rest_begin < layout.size)
    if (auto r = run.serial(layout.rest_settings, {{layout.rest_begin, layout.size}}); !serial_ok(r)) return r;
  clock.mark("rest");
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
  Runner run(script, live, o);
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
    ~Joiner() {
      halt = true;
      if (t.joinable()) t.join();
    }
  } joiner{reader, halt};
  auto end_reader = [&] {
    if (reader.joinable()) reader.join();
    if (scan_error) std::rethrow_exception(scan_error);
  };

  {
    std::unique_lock lock(q.mu);
    q.changed.wait(lock, [&] { return load.schema_end().has_value() || scan_done; });
  }
  live.session_settings = load.session_settings();  // the pool's connections open with them
  if (!load.schema_end()) {
    // Not pg_dump's shape up to its data: the whole script once it is read, as any other.
    end_reader();
    if (!read_whole) return outcome(-1);
    return import_whole_or_in_pieces(script, layout, o);
  }
  if (auto r = run.serial({}, {{0, *load.schema_end()}}); r.code != 0) {
    halt = true;
    reader.join();
    if (scan_error) std::rethrow_exception(scan_error);
    return r;
  }
  run.hold_off_autovacuum();
  clock.mark("schema");
  const bool loaded = run.drain(q, static_cast<std::size_t>(pg_import_connections(o.connections)));
  end_reader();
  if (!loaded) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  if (!read_whole) return outcome(-1);
  clock.mark("data with its keys, while the script was written");
  if (o.on_progress) o.on_progress(1.0);
  if (!scan.others().empty())
    if (auto r = run.serial(live.session_settings, scan.others()); r.code != 0) return r;
  SqlExecResult done = outcome(0);
  if (layout && scan.stream_whole()) {
    std::vector<std::size_t> later;
    for (std::size_t k = 0; k < layout->parallel_keys.size(); ++k)
      if (!load.key_started(k)) later.push_back(k);
    if (!run.parallel(later.size(), [&](PGconn* c, std::size_t i) { run.key(c, layout->parallel_keys[later[i]]); }))
      return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
    clock.mark("later keys");
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    if (layout->rest_begin < layout->size)
      if (auto r = run.serial(layout->rest_settings, {{layout->rest_begin, layout->size}}); r.code != 0) return r;
    done.analyzed = layout->copy_only && run.analyze_late();
    if (!run.count_tables(done)) return run.stopped() ? outcome(-1) : outcome(3, run.first_error());
  } else {
    if (!run.let_autovacuum_in()) return outcome(3, run.first_error());
    // Found late not to be cut safely: from there on in the script's order, as psql would.
    if (scan.resume() < size)
      if (auto r = run.serial(scan.settings_at(scan.resume()), {{scan.resume(), size}}); r.code != 0) return r;
  }
  clock.mark("rest");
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
