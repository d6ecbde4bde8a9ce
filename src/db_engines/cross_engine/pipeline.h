#pragma once
// One reader, several writers: the reader streams the source tables one after another inside one
// snapshot and cuts them into batches; writers, each with its own target connection, write and
// commit batches of any table in parallel. Whoever finishes a table's last part counts its target
// rows and verifies them against the source count taken in the snapshot.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db_engines/cross_engine/copy_internal.h"

namespace brenmoor::db_engines::cross_engine {

template <class Plan, class Payload>
class Pipeline {
 public:
  struct Table {
    const Plan* plan = nullptr;
    std::mutex mu;
    long long pending = 0;
    bool read_done = false;
    long long src_count = 0;
  };
  struct Batch {
    std::shared_ptr<Table> table;
    Payload payload;
  };

  explicit Pipeline(CopyRun& run) : run_(run), queue_(2 * PARALLEL_TABLES) {}
  ~Pipeline() {
    abort();
    stop_and_join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  //! Starts the writers; `make_sink()` runs on each writer thread and gives its sink, which has
  //! write(const Plan&, Payload&) and long long count_target(const Plan&).
  template <class MakeSink>
  void start_writers(MakeSink make_sink, int count = PARALLEL_TABLES) {
    for (int i = 0; i < count; ++i) {
      writers_.emplace_back([this, make_sink] {
        try {
          auto sink = make_sink();
          while (auto b = queue_.pop()) {
            if (run_.failed()) break;
            sink.write(*b->table->plan, b->payload);
            finish(sink, *b->table, false);
          }
        } catch (const StopRequested&) {
        } catch (...) {
          run_.fail(std::current_exception());
          queue_.abort();
        }
      });
    }
  }

  std::shared_ptr<Table> begin_table(const Plan& plan) {
    auto t = std::make_shared<Table>();
    t->plan = &plan;
    return t;
  }

  //! Hands a batch to the writers (blocks while they are behind). Checks for a stop first.
  void push(const std::shared_ptr<Table>& t, Payload payload) {
    run_.check_continue();
    {
      std::lock_guard lk(t->mu);
      ++t->pending;
    }
    if (!queue_.push(Batch{t, std::move(payload)})) throw StopRequested{};
  }

  //! The reader is done with the table; `sink` is the reader's own target connection.
  template <class Sink>
  void end_table(Sink& sink, Table& t, long long src_count) {
    {
      std::lock_guard lk(t.mu);
      t.src_count = src_count;
    }
    finish(sink, t, true);
  }

  //! Every table was read: the writers finish what is queued and stop.
  void close() { queue_.close(); }
  //! Stops the writers at once (after a failure).
  void abort() { queue_.abort(); }
  void stop_and_join() {
    for (auto& w : writers_)
      if (w.joinable()) w.join();
    writers_.clear();
  }

 private:
  template <class Sink>
  void finish(Sink& sink, Table& t, bool reader_end) {
    bool complete = false;
    long long src = 0;
    {
      std::lock_guard lk(t.mu);
      if (reader_end)
        t.read_done = true;
      else
        --t.pending;
      complete = t.read_done && t.pending == 0;
      src = t.src_count;
    }
    if (!complete) return;
    const long long tgt = sink.count_target(*t.plan);
    _verify_counts(t.plan->key, src, tgt);
    run_.table_done(t.plan->key, src, tgt);
  }

  CopyRun& run_;
  BoundedQueue<Batch> queue_;
  std::vector<std::thread> writers_;
};

//! The reader's loop: for every plan in order, a stop check, the before-table report and, for a
//! table with columns, `copy(plan)` (make the target table, stream its rows into `pipe`); then the
//! writers finish. Rethrows the first error of the reader or a writer; else the verified counts.
template <class Plan, class Payload, class Copy>
RowCounts run_tables(CopyRun& run, Pipeline<Plan, Payload>& pipe, const std::vector<Plan>& plans, Copy copy) {
  try {
    for (const auto& p : plans) {
      run.check_continue();
      run.table_started(p.key, p.idx);
      if (p.cols.empty()) continue;
      copy(p);
    }
    pipe.close();
  } catch (const StopRequested&) {
    pipe.abort();
  } catch (...) {
    run.fail(std::current_exception());
    pipe.abort();
  }
  pipe.stop_and_join();
  run.rethrow_if_failed();
  return run.results();
}

//! A copy into PostgreSQL: refuses replacing tables that objects the copy did not make depend on,
//! runs `prelude` (objects the tables' defaults use) in one transaction, then for every table with
//! columns replaces it on the reader's own target connection and calls `read(plan, pipe, own)`,
//! which streams the table's COPY text into `pipe` and ends the table.
template <class Plan, class Read>
RowCounts copy_into_postgres(const Credentials& pg_creds, const std::string& target_database, const char* label,
                             const std::vector<Plan>& plans, const CrossProgressFn& progress,
                             const CancelFn& cancel, Read read, const std::vector<std::string>& prelude = {}) {
  PgConn tgt = _pg_connect(pg_creds, target_database);
  std::vector<std::string> replaced;
  for (const auto& p : plans)
    if (!p.cols.empty()) replaced.push_back(p.target.qualified);
  refuse_pg_foreign_dependents(tgt.get(), replaced);
  if (!prelude.empty()) {
    pg_exec(tgt.get(), "BEGIN");
    for (const auto& sql : prelude) pg_exec(tgt.get(), sql);
    pg_exec(tgt.get(), "COMMIT");
  }

  CopyRun run(label, plans.size(), progress, cancel);
  PgCopySink own{std::move(tgt)};
  Pipeline<Plan, std::string> pipe(run);
  pipe.start_writers([&] { return PgCopySink{pg_batch_writer_connection(pg_creds, target_database)}; });
  return run_tables(run, pipe, plans, [&](const Plan& p) {
    replace_pg_table(own.c.get(), p.target);
    read(p, pipe, own);
  });
}

}  // namespace brenmoor::db_engines::cross_engine
