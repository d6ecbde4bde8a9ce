#pragma once
// The connections of a parallel pg_dump load and what runs on them: the parts in the script's
// order on one session, the COPY pieces and key builds on a pool, autovacuum held off the tables
// while their data goes in, and the figures counted at the end.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/postgres/pg_copy_counts.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_live_queue.h"
#include "db_engines/postgres/pg_load_order.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/sql_executor.h"

namespace brenmoor::db_engines {

class PgImportRunner {
 public:
  PgImportRunner(const std::filesystem::path& script, const PgDumpLayout& layout, const PgImportOptions& o)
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
                const std::function<void()>& wake = {});

  //! A key's statement. With `lent` idle connections its build may use their share of maintenance
  //! memory and their cores as parallel workers, unless the server turns parallel builds off.
  //! With `apart`, a key that has a build of its own on a plain table builds only its index, and the
  //! statement that makes the index the key is returned, to run once no other build on the table
  //! holds it: an ALTER TABLE would hold the table's lock through its whole build, and the table's
  //! other indexes would wait for it.
  std::string key(PGconn* conn, const PgDumpLayout::Statement& k, std::size_t lent = 0,
                  const std::function<void()>& give_back = {}, bool apart = false);

  //! What `key` returned for `k`, on any connection.
  void attach(PGconn* conn, const PgDumpLayout::Statement& k, const std::string& statement);

  //! The foreign keys side by side, each once every earlier one that names one of its tables is
  //! made: two never wait for each other's locks, and what each finds is what it found in the
  //! script's order. Only the leading ones whose two tables are ordinary tables (a partitioned
  //! table's key would lock every partition) are made; returns how many. Nothing after a stop or a
  //! failure (reported through on_line): then nullopt.
  std::optional<std::size_t> foreign_keys(const std::vector<PgDumpLayout::Statement>& keys);

  //! True when the layout loads every table's data by COPY: the tables' statistics are then
  //! autovacuum's to take once the load lets it in, as after pg_restore, and the load spends no
  //! time on them (the restore's figures are counted with count(*), never read from statistics).
  bool all_analyzed() const { return layout_.copy_only; }

  //! Tables whose statistics hang on what the script built after their data are analysed once
  //! everything is in: a partitioned table (analysed over its partitions only when asked by name),
  //! an inheritance parent, a table with an expression index or an extended statistics object, and
  //! a materialised view. False when that failed.
  bool analyze_late();

  //! Every table counted exactly by the load's login, once the whole script ran: the restore's
  //! figures, from the COPY tags where they are exact (see PgCopyCounts), else by count(*) on
  //! connections of their own, pinned to the catalogue's names: the script's sessions keep
  //! whatever path it set. False after a failure (reported as the load's).
  bool count_tables(SqlExecResult& into);

  //! Whether a table's rows can all have come in through its own COPY statements, asked on the
  //! script's session once the schema ran and before any data: no trigger and no rule on a table
  //! (either could send a row elsewhere or add one). Best effort: when the question fails, the
  //! load is counted by count(*).
  void note_data_start();

  //! One COPY piece on `conn` under the settings in force where its COPY stands, its data read
  //! from the script; its tag is noted for the counts.
  void copy(PGconn* conn, const CopyPiece& piece);

  //! Whether the data may load side by side as far as the session goes: a connection of the pool,
  //! given the setting lines before the data, is in the session the script's own reached there, as
  //! the server reports both (every parameter, temporary tables): what else the schema ran (a DO
  //! block, a function) may have changed it. False also when the question failed; failed() then
  //! tells.
  bool pool_follows_script_session();

  //! What the server fills or runs as rows go in (see PgLoadOrder), read once the schema ran, on a
  //! session pinned to the catalogue; nullptr when it could not be read (logged): nothing is cut then.
  const PgLoadOrder* load_order();
  //! Whether every COPY of `copies` may go in pieces beside the others' as far as what is stored
  //! goes; false naming in the log the first condition, in the script's order, that holds.
  bool copies_may_be_cut(const std::vector<CopyPiece>& copies);

  //! The statements of `source` on `conn` through the executor; throws with the server's message.
  void statements(PGconn* conn, const SqlSource& source);

  //! A part of the script in the script's order, on one connection kept for every such part (the
  //! plan already checked the whole script, so each part is not read twice). Throws when the
  //! connection cannot be opened.
  SqlExecResult serial(std::vector<std::string> prefix,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);

  //! Keeps autovacuum off the tables the schema made until their data, statistics and keys are in:
  //! a worker that takes a loaded table first holds up its ANALYZE or key build until the server's
  //! deadlock check, a second later, cancels it. Tables whose own options name autovacuum, and
  //! those the load's role may not alter, are left as they are. Best effort: the load goes on
  //! without it.
  void hold_off_autovacuum();

  //! The tables' options as the schema left them, before the rest of the script runs (it may set
  //! them itself). False when that failed: a table must never keep autovacuum off, so the load fails.
  bool let_autovacuum_in();

  //! The queue's tasks on up to `most` connections, one worker loop each, until the queue is
  //! closed and empty with no task running, or a stop or a failure.
  bool drain(LiveQueue& q, std::size_t most);

  //! The script's bytes sent so far: the COPY data and the parts run in order.
  void report_bytes() const;

  //! Ends the load as failed with `message` (another thread found the script cannot go on).
  void abort(const std::string& message) { fail(message); }
  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }
  int connections_used() const { return connections_used_; }
  //! Connection-seconds spent in COPY and keys, for the log.
  std::string spent() const;
  const std::string& first_error() const { return first_error_; }

 private:
  //! At least `n` connections in the pool, each with the header's session settings. Connections
  //! are opened side by side: each costs a round of authentication. False on a failure (kept as
  //! the first error) or a stop.
  bool open_pool(int n);

  int connections() const { return pg_import_connections(o_.connections); }

  //! `table` (as the script spells it) is an ordinary table: neither partitioned nor anything else
  //! whose key cannot be made of an index built before.
  bool plain_table(PGconn* conn, const std::string& table);

  //! The session's maintenance memory (kB) one connection may use, or 0 when none is to be lent:
  //! the script sets the memory or the workers itself, or the server allows no parallel build.
  long long spare_maintenance_memory(PGconn* conn, const PgDumpLayout::Statement& k);

  //! The lines of `settings` a pool connection has not run yet: the tail beyond the settings it
  //! ran last when those begin them (as pg_restore sets only what changed). A connection that ran
  //! settings from further on in the script is first taken back, parameter by parameter, to its
  //! value in `settings` or to how the session signed in. Throws when a parameter cannot be taken
  //! back (a custom one, a name not read plainly).
  std::vector<std::string> settings_to_send(PGconn* conn, const std::vector<std::string>& settings);
  //! Sets `name` on `conn` back to its value when the pool's sessions signed in.
  void set_back(PGconn* conn, const std::string& name);
  //! The parameters whose value on `conn` is not the one it signed in with.
  std::vector<std::string> changed_since_sign_in(PGconn* conn);
  //! What the connection's session settings now are: `settings`, or unknown (none).
  void settings_ran(PGconn* conn, const std::vector<std::string>* settings);

  bool fail(const std::string& message);

  bool report();

  const std::filesystem::path& script_;
  const PgDumpLayout& layout_;
  const PgImportOptions& o_;
  SqlExecOptions exec_;
  std::vector<pq::PgConn> pool_;       // the parallel phases' connections, kept from one phase to the next
  pq::PgConn main_;                    // the parts in the script's order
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
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from)
              .count());
    }
  };
  std::mutex mu_;
  std::string first_error_;
  int connections_used_ = 0;
  PgCopyCounts counts_;
  std::map<PGconn*, std::vector<std::string>> sent_settings_;  // a pool connection's, when known
  std::map<std::string, std::string> signed_in_;  // every parameter as a pool session signs in, by lower-case name
  std::atomic<bool> data_seen_{false};  // the schema ran: what runs in order now comes after data
  std::set<std::string> plain_tables_;  // the ordinary tables once the schema ran, as pg_dump spells them
  std::optional<long long> spare_memory_kb_;  // spare_maintenance_memory's answer, once asked
  bool order_read_ = false;
  std::optional<PgLoadOrder> order_;  // what the server fills as rows go in, read once the schema ran
};

}  // namespace brenmoor::db_engines
