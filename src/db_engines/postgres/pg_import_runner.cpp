/*
 * Loads a dump script into PostgreSQL over several libpq sessions: one runs parts in script order,
 * and a pool that grows on demand takes COPY pieces, key builds and queued tasks through a shared
 * worker loop. Trouble travels through two atomic flags, failed_ and stopped_, which the worker
 * loops and the executor options read; the first failure's message is the one kept. Before a pool
 * session runs a COPY or a key it is brought to the settings in force at that place in the script,
 * judged by the lines recorded for that session. mu_ guards that record and other shared answers,
 * and is not held during a query.
 */
#include "db_engines/postgres/pg_import_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/pg_limits.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_dump_scan.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "util/side_by_side.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

namespace brenmoor::db_engines {

using pq::column_of;
using pq::server_message;

// Workers draw indexes from one shared counter, so a slow item holds up only its own connection.
// The calling code gets false for both a stop and a failure, but only a failure is sent to
// on_line.
bool PgImportRunner::parallel(std::size_t count, const std::function<void(PGconn*, std::size_t)>& work,
                              const std::function<void()>& wake) {
  if (count == 0) return true;
  if (!open_pool(static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(connections())))))
    return stopped_ ? false : report();
  // The pool may be larger than this call needs, as it keeps the sessions of earlier phases: with
  // 8 open and a count of 2, two workers run.
  const int n = static_cast<int>(std::min<std::size_t>(count, pool_.size()));
  connections_used_ = std::max(connections_used_, n);
  std::atomic<std::size_t> next{0};
  bool cancelled = false;
  util::run_side_by_side(
      n,
      [&](int t) {
        PGconn* conn = pool_[static_cast<std::size_t>(t)].conn;
        // The flags are tested before an index is drawn, so nothing new starts after a failure.
        // With a count of 5 the indexes 0 to 4 are worked on; a worker that draws 5 or more ends.
        for (std::size_t i; !failed_ && !stopped_ && (i = next++) < count;) {
          try {
            work(conn, i);
          } catch (const std::exception& e) {
            // The exception stops here and becomes the load's failure; the other workers see the
            // flag before their next item.
            fail(e.what());
          }
        }
      },
      std::chrono::milliseconds(100),
      [&] {
        if (o_.stop && o_.stop()) stopped_ = true;
        if (o_.on_progress && layout_.copy_bytes > 0)
          o_.on_progress(static_cast<double>(copied_.load()) / static_cast<double>(layout_.copy_bytes));
        report_bytes();
        if ((failed_ || stopped_) && !cancelled) {
          cancelled = true;  // statements in flight end now, not when they are done
          // A worker asleep on a condition variable has no statement for PQcancel to end, so it
          // has to be woken separately to see the flags.
          if (wake) wake();
          for (int t = 0; t < n; ++t)
            if (PGcancel* pc = PQgetCancel(pool_[static_cast<std::size_t>(t)].conn)) {
              char err[256];
              // PQcancel sends its request over a connection of its own, which is why this thread
              // may call it while the worker is blocked on the session.
              PQcancel(pc, err, sizeof err);
              PQfreeCancel(pc);
            }
        }
      });
  report_bytes();
  // A stop asked for after the last tick still turns the result into false, even when all the work
  // was done.
  if (o_.stop && o_.stop()) stopped_ = true;
  if (stopped_) return false;
  return failed_ ? report() : true;
}

// Sends the settings, any borrowed memory and the build as one source for the executor. The key's
// text comes either from its byte range in the script or, when built apart, from k.build as the
// last prefix line. An empty return means that nothing is left to attach.
std::string PgImportRunner::key(PGconn* conn, const PgDumpLayout::Statement& k, std::size_t lent,
                                const std::function<void()>& give_back, bool apart) {
  // The timer adds to the total in its destructor, so a key that throws is counted too.
  const Timed t{spent_[1]};
  SqlSource s;
  s.prefix = settings_to_send(conn, k.settings);
  // Without a separate build text, or on anything but an ordinary table, the request is dropped
  // and the script's own statement runs whole.
  apart = apart && !k.build.empty() && plain_table(conn, k.table);
  if (!apart) {
    s.file = script_;
    s.ranges = {{k.begin, k.end}};
  }
  std::size_t used = 0;
  if (lent > 0) {
    if (const long long memory_kb = spare_maintenance_memory(conn, k); memory_kb > 0) {
      used = lent;
      // The session's own share is added to the lent ones: 65536 kB with 3 lent connections gives
      // 262144 kB and 3 workers. The server takes this setting as an int, hence the cap at
      // INT_MAX.
      s.prefix.push_back(
          fmt::format("SET maintenance_work_mem = '{}kB';",
                      std::min<long long>(memory_kb * static_cast<long long>(used + 1), INT_MAX)));
      s.prefix.push_back(fmt::format("SET max_parallel_maintenance_workers = {};", used));
    } else if (give_back) {
      // Called before the build starts, so that connections it cannot use are not tied up for its
      // whole length.
      give_back();
    }
  }
  // Must follow the memory lines above, since the prefix runs in order and they have to hold for
  // this build.
  if (apart) s.prefix.push_back(k.build);
  statements(conn, s);
  // Built apart, the script's range was not sent, so settings inside it never reached the session.
  // Sent whole, it leaves own_settings in force on top, and the record has to say so or the next
  // comparison starts from the wrong state.
  if (apart || !k.sets) {
    settings_ran(conn, &k.settings);
  } else {
    std::vector<std::string> after = k.settings;
    after.insert(after.end(), k.own_settings.begin(), k.own_settings.end());
    settings_ran(conn, &after);
  }
  // The borrowed values are not in the recorded settings, so settings_to_send would not notice
  // them; they have to be undone here before the session takes other work.
  if (used > 0) {
    PGresult* r = PQexec(conn, "RESET maintenance_work_mem; RESET max_parallel_maintenance_workers");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = ok ? "" : server_message(conn, r);
    PQclear(r);
    if (!ok) throw std::runtime_error(err);
  }
  return apart ? k.attach : std::string();
}

void PgImportRunner::attach(PGconn* conn, const PgDumpLayout::Statement& k, const std::string& statement) {
  const Timed t{spent_[1]};
  SqlSource s;
  s.prefix = settings_to_send(conn, k.settings);
  s.prefix.push_back(statement);
  statements(conn, s);
  settings_ran(conn, &k.settings);
}

// Zero means that the first key already failed the ordinary-table test, or that there were none,
// and is no error. The count is always a leading run, so the caller can go on from keys[n] in
// script order.
std::optional<std::size_t> PgImportRunner::foreign_keys(const std::vector<PgDumpLayout::Statement>& keys) {
  std::size_t n = 0;
  if (!keys.empty()) {
    if (!open_pool(1)) {
      if (!stopped_) report();
      return std::nullopt;
    }
    PGconn* conn = pool_.front().conn;
    while (n < keys.size() && plain_table(conn, keys[n].table) && plain_table(conn, keys[n].references)) ++n;
  }
  if (n == 0) return 0;
  // after[i] lists the earlier keys that share a table with key i, on either side. For A to B, C
  // to D and B to D, the first two have no entries and run together, while the third waits for
  // both.
  std::vector<std::vector<std::size_t>> after(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (keys[i].table == keys[j].table || keys[i].table == keys[j].references ||
          keys[i].references == keys[j].table || keys[i].references == keys[j].references)
        after[i].push_back(j);
  enum : char { waiting, running, made };
  std::vector<char> state(n, waiting);
  std::mutex mu;
  std::condition_variable changed;
  // The first waiting key whose earlier ones are all made; n when none is ready now.
  auto ready = [&] {
    // A key waits only for lower indexes, so once nothing is running the lowest waiting key is
    // always ready and the workers cannot all sleep for good.
    for (std::size_t i = 0; i < n; ++i)
      if (state[i] == waiting &&
          std::all_of(after[i].begin(), after[i].end(), [&](std::size_t j) { return state[j] == made; }))
        return i;
    return n;
  };
  // Keys that are still running do not count: a worker with nothing left to take may leave while
  // others finish.
  auto left = [&] { return std::find(state.begin(), state.end(), waiting) != state.end(); };
  // The count given to parallel is the number of workers, not of keys; each worker loops over the
  // shared state and ignores its index.
  const std::size_t workers = std::min<std::size_t>(n, static_cast<std::size_t>(connections()));
  const bool ok = parallel(
      workers,
      [&](PGconn* c, std::size_t) {
        for (;;) {
          std::size_t k = n;
          {
            std::unique_lock lock(mu);
            // The predicate also picks the key. When a flag is set or no key is waiting, ready()
            // is not evaluated, k stays n and the worker returns.
            changed.wait(lock, [&] { return failed_ || stopped_ || !left() || (k = ready()) < n; });
            if (k == n) return;
            // Set under the same lock that chose the key, so no other worker can pick it.
            state[k] = running;
          }
          // Marks the key in a destructor so that it happens on an exception as well; otherwise
          // workers waiting for this key would get no notice. The lock is dropped before the
          // notify so that those woken can take it at once.
          struct Made {
            std::mutex& mu;
            std::condition_variable& changed;
            char& state;
            ~Made() {
              {
                std::lock_guard lock(mu);
                state = made;
              }
              changed.notify_all();
            }
          } done{mu, changed, state[k]};
          key(c, keys[k]);
        }
      },
      [&] {
        { std::lock_guard lock(mu); }
        // Taking the mutex first closes a gap: a worker that has just found the flags unset holds
        // it until it really sleeps, so this notify cannot fall between its check and its sleep.
        changed.notify_all();
      });
  if (!ok) return std::nullopt;
  return n;
}

// Returns the lines still to be sent, but may already change the session through set_back. The
// caller sends the result and then records the new state with settings_ran.
std::vector<std::string> PgImportRunner::settings_to_send(PGconn* conn,
                                                          const std::vector<std::string>& settings) {
  // No value means that the session's state is unknown, which differs from a recorded empty list:
  // that one says nothing was set since sign-in.
  std::optional<std::vector<std::string>> had;
  {
    std::lock_guard lock(mu_);
    const auto it = sent_settings_.find(conn);
    if (it != sent_settings_.end()) had = it->second;
  }
  // Counts the leading lines that both lists share. With a, b already run and a, b, c wanted, two
  // are common and only c is sent.
  std::size_t common = 0;
  if (had)
    while (common < had->size() && common < settings.size() && (*had)[common] == settings[common]) ++common;
  std::vector<std::string> tail(settings.begin() + static_cast<std::ptrdiff_t>(common), settings.end());
  if (had && common == had->size()) return tail;
  // What the session set beyond the common part goes back to its value in `settings` (its last line
  // there), else to how the session signed in; the lines beyond the common part then follow. Plain
  // settings are absolute, so this is the state the lines of `settings` alone give.
  std::set<std::string> back;
  if (had) {
    for (std::size_t i = common; i < had->size(); ++i) {
      const std::string name = pg_setting_name((*had)[i]);
      // A line whose parameter cannot be named could leave its effect behind unseen, so the work
      // fails instead of running under a doubtful setting.
      if (name.empty()) throw std::runtime_error("a session setting cannot be taken back: " + (*had)[i]);
      back.insert(name);
    }
  } else {
    // With no record to compare, the server is asked which parameters moved, and all of the wanted
    // settings are then sent again.
    for (auto& name : changed_since_sign_in(conn)) back.insert(std::move(name));
  }
  // A parameter that the tail sets anyway needs no way back.
  for (const auto& l : tail) back.erase(pg_setting_name(l));
  std::vector<std::string> out;
  for (const auto& name : back) {
    // Starting tail.size() lines from the end leaves the common part, searched backwards for its
    // last word on the name. Having run x=1, x=2 with x=1 wanted, the tail is empty and x=1 is
    // sent again. With no match the sign-in value is restored.
    const auto last = std::find_if(settings.rbegin() + static_cast<std::ptrdiff_t>(tail.size()), settings.rend(),
                                   [&](const std::string& l) { return pg_setting_name(l) == name; });
    if (last != settings.rend())
      out.push_back(*last);
    else
      set_back(conn, name);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Names and values go as bound parameters and so need no quoting. The false argument makes the
// change last for the session, not just the transaction.
void PgImportRunner::set_back(PGconn* conn, const std::string& name) {
  std::string value;
  {
    std::lock_guard lock(mu_);
    const auto it = signed_in_.find(name);
    // Happens for a parameter that the first pool session did not list at sign-in, such as one of
    // a library loaded later.
    if (it == signed_in_.end()) throw std::runtime_error("the session setting " + name + " cannot be taken back");
    value = it->second;
  }
  const char* values[] = {name.c_str(), value.c_str()};
  PGresult* r = PQexecParams(conn, "SELECT pg_catalog.set_config($1, $2, false)", 2, nullptr, values, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string err = ok ? "" : server_message(conn, r);
  PQclear(r);
  if (!ok) throw std::runtime_error(err);
}

namespace {

struct Parameter {
  std::string value;
  bool by_default = false;  // never set in the session, its configuration or its sign-in
};

// Every parameter of a session, by lower-case name. A library's parameters (plpgsql.*) are listed
// only once the session loaded it.
std::map<std::string, Parameter> session_parameters(PGconn* c) {
  const auto rows = pq::columns_of(c,
                                   "SELECT pg_catalog.lower(name), COALESCE(setting, ''), source "
                                   "OPERATOR(pg_catalog.=) 'default' FROM pg_catalog.pg_settings",
                                   3);
  std::map<std::string, Parameter> out;
  // The rows arrive flattened, three values each. Lower-casing makes DateStyle and datestyle the
  // same key, as parameter names ignore case.
  for (std::size_t i = 0; i + 2 < rows.size(); i += 3) out[rows[i]] = {rows[i + 1], rows[i + 2] == "t"};
  return out;
}

}  // namespace

std::vector<std::string> PgImportRunner::changed_since_sign_in(PGconn* conn) {
  // Read before mu_ is taken, so that other threads do not wait for this round trip.
  const auto now = session_parameters(conn);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, p] : now) {
    const auto it = signed_in_.find(name);
    // A parameter unknown at sign-in counts as changed unless it still stands at its default; for
    // a known one the value alone decides.
    if (it == signed_in_.end() ? !p.by_default : it->second != p.value) out.push_back(name);
  }
  return out;
}

// Any doubt gives false, which means loading in script order. A failed comparison is only logged
// and does not fail the load, unlike a pool session that cannot be opened.
bool PgImportRunner::pool_follows_script_session() {
  if (!main_.conn) return false;
  if (!open_pool(1)) return stopped_ ? false : report();
  try {
    // The script's session, under whatever path it set: every name qualified.
    const char* temp =
        "SELECT pg_catalog.count(*) FROM pg_catalog.pg_class WHERE relnamespace OPERATOR(pg_catalog.=) "
        "pg_catalog.pg_my_temp_schema()";
    if (pq::column_of(main_.conn, temp) != std::vector<std::string>{"0"}) {
      spdlog::info("the data loads in the script's order: its session made temporary tables");
      return false;
    }
    // open_pool has already run the schema's setting lines on the pool session, so a difference
    // comes from something else the script's session went through.
    const auto script = session_parameters(main_.conn), pool = session_parameters(pool_[0].conn);
    // A parameter listed on one side only belongs to a library the other has not loaded: it must
    // stand as it was never set.
    auto differs = [](const std::map<std::string, Parameter>& a, const std::map<std::string, Parameter>& b) {
      for (const auto& [name, p] : a) {
        const auto it = b.find(name);
        if (it == b.end() ? !p.by_default : it->second.value != p.value) return name;
      }
      return std::string();
    };
    // The comparison walks only its first argument, so it runs both ways to catch parameters that
    // just one side lists.
    std::string name = differs(script, pool);
    if (name.empty()) name = differs(pool, script);
    if (name.empty()) return true;
    spdlog::info("the data loads in the script's order: its session has {} other than its settings give", name);
  } catch (const std::exception& e) {
    spdlog::info("the data loads in the script's order: its session could not be compared ({})", e.what());
  }
  return false;
}

const PgLoadOrder* PgImportRunner::load_order() {
  if (order_read_) return order_ ? &*order_ : nullptr;
  // Set before the attempt, so a failed read is not repeated: later calls return nullptr straight
  // away. Neither this flag nor order_ is under mu_, so two threads must not call this at once.
  order_read_ = true;
  try {
    pq::PgConn c;
    c.conn = pq::open_session(
        pg_own_conninfo(o_.creds, o_.database, base::transfer_limits(10), "brenmoor-restore"));
    if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(pq::server_message(c.conn));
    order_ = PgLoadOrder::read(c.conn);
  } catch (const std::exception& e) {
    spdlog::info(
        "the data of {} loads in the script's order: what the server fills as rows go in could not be "
        "read ({})",
        o_.database, e.what());
  }
  return order_ ? &*order_ : nullptr;
}

bool PgImportRunner::copies_may_be_cut(const std::vector<CopyPiece>& copies) {
  const PgLoadOrder* order = load_order();
  if (!order) return false;
  std::vector<const CopyPiece*> in_order;
  for (const auto& c : copies) in_order.push_back(&c);
  // Pointers are sorted, not the pieces, which leaves the caller's order alone and makes the first
  // reason logged the first in the script.
  std::sort(in_order.begin(), in_order.end(),
            [](const CopyPiece* a, const CopyPiece* b) { return a->begin < b->begin; });
  std::set<std::string> asked;
  for (const CopyPiece* c : in_order) {
    std::string key = c->statement;
    for (const auto& s : c->settings) key += "\n" + s;
    // Pieces of one COPY share statement and settings, so a table cut in four is asked about once.
    if (!asked.insert(std::move(key)).second) continue;
    if (const std::string why = order->condition(c->statement, c->settings); !why.empty()) {
      spdlog::info("PostgreSQL load of {}: {}; the data loads in the script's order", o_.database, why);
      return false;
    }
  }
  return true;
}

// To be called after the lines have run. A null list or a line that is not plain removes the
// record, and the next settings_to_send then asks the server instead of comparing.
void PgImportRunner::settings_ran(PGconn* conn, const std::vector<std::string>* settings) {
  // Only plain settings are known to leave the session as their last values: an authorization or
  // a role changes who runs what follows, and the load's rules follow it line by line.
  auto plain = [](const std::string& line) {
    // Only the start of a line decides, so a long value is not lowered in full.
    const std::string l = util::lower_ascii(line.substr(0, 64));
    if (l.starts_with("select pg_catalog.set_config(")) return true;
    return l.starts_with("set ") && !l.starts_with("set session ") && !l.starts_with("set role") &&
           !l.starts_with("set local ") && !l.starts_with("set transaction");
  };
  std::lock_guard lock(mu_);
  if (settings && std::all_of(settings->begin(), settings->end(), plain))
    sent_settings_[conn] = *settings;
  else
    sent_settings_.erase(conn);
}

// A failure is returned but not recorded through fail(), so the load's flags stay as they are and
// the caller decides what it means.
bool PgImportRunner::analyze_late() {
  PGconn* c = main_.conn;  // the script's own, open since the schema
  if (!c || PQstatus(c) != CONNECTION_OK) return false;
  PGresult* r = PQexec(
      c,
      // On the script's session, under whatever path it set: every name and operator qualified.
      "SELECT pg_catalog.string_agg(pg_catalog.format('%I.%I', n.nspname, c.relname), ', ') FROM "
      "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
      "WHERE n.nspname OPERATOR(pg_catalog.<>) ALL ('{pg_catalog,information_schema}'::pg_catalog.name[]) "
      "AND "
      "n.nspname OPERATOR(pg_catalog.!~~) 'pg_toast%' AND (c.relkind OPERATOR(pg_catalog.=) ANY "
      "('{p,m}'::pg_catalog.\"char\"[]) OR (c.relkind OPERATOR(pg_catalog.=) 'r' AND (c.relhassubclass OR "
      "EXISTS "
      "(SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid OPERATOR(pg_catalog.=) c.oid AND i.indexprs IS "
      "NOT "
      "NULL) OR EXISTS (SELECT 1 FROM pg_catalog.pg_statistic_ext s WHERE s.stxrelid OPERATOR(pg_catalog.=) "
      "c.oid))))");
  // string_agg over no rows still gives one row holding null. That is an empty list and a success,
  // while a failed query returns false.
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

bool PgImportRunner::count_tables(SqlExecResult& into) {
  pool_.clear();  // the parallel phases are over: the count takes their sessions
  {
    std::lock_guard lock(mu_);
    // The record is keyed by connection pointer. A later session could be given the address of a
    // closed one and would then inherit settings it never ran.
    sent_settings_.clear();
  }
  try {
    // The tags can be exact only in a backup the panel wrote (pg_dump's, whose statements outside
    // its COPY data write no rows) whose data is all COPY.
    if (!o_.proven || !layout_.copy_only || !counts_.count(exec_.creds, exec_.database, into))
      std::tie(into.tables, into.rows) = count_pg_tables_and_rows(exec_.creds, exec_.database, connections());
  } catch (const std::exception& e) {
    fail(e.what());
    return report();
  }
  return true;
}

// The flag is set even without a script session, because from here on serial() passes the
// statements it sends to the counts.
void PgImportRunner::note_data_start() {
  data_seen_ = true;
  counts_.data_starts(main_.conn);
  if (!main_.conn) return;
  // The ordinary tables the schema made, in pg_dump's spelling, read once for every key: the keys
  // are built before anything after the data runs. A name spelt otherwise is asked on its own.
  try {
    const auto names =
        column_of(main_.conn,
                  "SELECT pg_catalog.format('%I.%I', n.nspname, c.relname) FROM pg_catalog.pg_class c JOIN "
                  "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace WHERE c.relkind "
                  "OPERATOR(pg_catalog.=) 'r' AND n.nspname OPERATOR(pg_catalog.<>) ALL "
                  "('{pg_catalog,information_schema}'::pg_catalog.name[])");
    std::lock_guard lock(mu_);
    // A name missing from this set is not taken as unfit: plain_table then asks the server, so a
    // failed read here costs only round trips.
    plain_tables_.insert(names.begin(), names.end());
  } catch (const std::exception& e) {
    spdlog::debug("the load's tables are asked one by one: {}", e.what());
  }
}

// Brings the session to the piece's settings, starts the COPY and streams the byte range from the
// script. After data has been sent, the outcome is judged by the server's final result, not by the
// loop.
void PgImportRunner::copy(PGconn* conn, const CopyPiece& piece) {
  const Timed t{spent_[0]};
  if (auto settings = settings_to_send(conn, piece.settings); !settings.empty()) {
    SqlSource s;
    s.prefix = std::move(settings);
    statements(conn, s);
  }
  settings_ran(conn, &piece.settings);
  // The script's own text, sent as the executor sends a statement.
  PGresult* r = exec_statement(conn, piece.statement.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  std::string err = ok ? "" : server_message(conn, r);
  PQclear(r);
  if (!ok) throw std::runtime_error(err);
  // Each piece has its own descriptor and pread takes the offset, so pieces of the same script
  // read side by side without moving each other's position.
  const int fd = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot read SQL script: " + std::string(std::strerror(errno)));
  // One buffer a thread, kept from piece to piece and never cleared: a fresh zeroed megabyte a piece
  // cost the sender threads most of their time in page faults.
  constexpr std::size_t kChunk = 1u << 20;
  thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  std::uint64_t pos = piece.begin;
  const char* abort_reason = nullptr;
  while (pos < piece.end) {
    // Checked before each chunk, so a stop or another worker's failure ends the piece within about
    // a megabyte.
    if (failed_ || stopped_) {
      abort_reason = "import stopped";
      break;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, piece.end - pos));
    const ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(pos));
    // Zero means that the file ended before the piece did. It is treated like a read error, as
    // ending the COPY normally would keep part of the rows as if they were all.
    if (got <= 0) {
      abort_reason = "script read error";
      break;
    }
    // No reason is set here; the error text is taken from the result read after the loop.
    if (PQputCopyData(conn, buf.get(), static_cast<int>(got)) != 1) break;
    // Advances by what was read, not by what was asked for, so a short read is continued from the
    // right byte.
    pos += static_cast<std::uint64_t>(got);
    copied_ += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  // A non-null reason makes the server fail the COPY, so none of the piece's rows are kept; null
  // ends it normally.
  PQputCopyEnd(conn, abort_reason);
  r = PQgetResult(conn);
  const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
  err = done ? "" : server_message(conn, r);
  // The tag is read before PQclear because PQcmdTuples points into the result.
  if (done) counts_.copied(piece.table, PQcmdTuples(r));
  PQclear(r);
  while ((r = PQgetResult(conn))) PQclear(r);
  // After a stop the broken COPY is expected and not an error. After another worker's failure this
  // may still throw, but fail() keeps the earlier message.
  if (!done && !stopped_) throw std::runtime_error(err);
}

void PgImportRunner::statements(PGconn* conn, const SqlSource& source) {
  // A stop or another connection's failure ends it quietly (-1); the watcher tells them apart.
  const SqlExecResult r = execute_sql_on(conn, source, exec_);
  if (r.code == 3) throw std::runtime_error(r.first_error);
}

SqlExecResult PgImportRunner::serial(std::vector<std::string> prefix,
                                     std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  SqlSource s;
  s.file = script_;
  s.prefix = std::move(prefix);
  s.ranges = std::move(ranges);
  // Works on a copy, so the line and byte callbacks set here do not reach the pool's statements.
  SqlExecOptions o = exec_;
  o.on_line = o_.on_line;
  o.stop = o_.stop;
  o.run_ahead = true;  // the script's own session: its tables and sequences without a round trip each
  // The wrapper asks the caller's hold first and counts only statements it lets through, as a held
  // one is not sent.
  if (data_seen_)
    o.hold = [this, held = exec_.hold](std::string& statement) {
      if (held && held(statement)) return true;
      counts_.sent_after_data(statement);
      return false;
    };
  // The executor's figure starts anew for each part, so earlier parts are added: 4000 bytes before
  // and 500 now report 4500.
  const std::uint64_t before = serial_sent_;
  o.on_bytes = [this, before](std::uint64_t n) {
    serial_sent_ = before + n;
    report_bytes();
  };
  // Opened on first use. Other methods take a null main_.conn as the sign that no part has run in
  // script order yet.
  if (!main_.conn) {
    main_.conn = pq::open_session(sql_executor_conninfo(exec_));
    if (PQstatus(main_.conn) != CONNECTION_OK) throw std::runtime_error(server_message(main_.conn));
  }
  return execute_sql_on(main_.conn, s, o);
}

void PgImportRunner::hold_off_autovacuum() {
  if (!main_.conn) return;
  std::vector<std::string> tables;
  try {
    tables = column_of(
        main_.conn,
        // The script's session: every name and operator qualified (its path is the script's).
        "SELECT pg_catalog.format('%I.%I', n.nspname, c.relname) FROM pg_catalog.pg_class c JOIN "
        "pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace LEFT JOIN "
        "pg_catalog.pg_class t "
        "ON t.oid OPERATOR(pg_catalog.=) c.reltoastrelid WHERE c.relkind OPERATOR(pg_catalog.=) 'r' AND "
        "c.relpersistence OPERATOR(pg_catalog.<>) 't' AND n.nspname OPERATOR(pg_catalog.<>) ALL "
        "('{pg_catalog,information_schema}'::pg_catalog.name[]) AND n.nspname OPERATOR(pg_catalog.!~~) "
        "'pg\\_toast%' AND pg_catalog.pg_has_role(c.relowner, 'USAGE') AND NOT EXISTS (SELECT FROM "
        "pg_catalog.unnest(coalesce(c.reloptions, '{}') OPERATOR(pg_catalog.||) coalesce(t.reloptions, "
        "'{}')) o "
        "WHERE o OPERATOR(pg_catalog.~~) 'autovacuum\\_enabled=%')");
  } catch (const std::exception& e) {
    spdlog::debug("autovacuum not held off the load: {}", e.what());
    return;
  }
  if (tables.empty()) return;
  // The statements go in one PQexec and so form one implicit transaction: either all tables are
  // altered or none, and held_off_ never has to describe a half-done change.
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

bool PgImportRunner::let_autovacuum_in() {
  if (held_off_.empty()) return true;
  std::string sql;
  // RESET restores the schema's state because tables that already carried an autovacuum_enabled
  // option were not picked.
  for (const auto& t : held_off_)
    sql += "ALTER TABLE ONLY " + t + " RESET (autovacuum_enabled, toast.autovacuum_enabled);";
  PGresult* r = PQexec(main_.conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string err = ok ? "" : server_message(main_.conn, r);
  PQclear(r);
  if (!ok) {
    fail(err);
    return report();
  }
  // Emptied only on success, which makes a second call do nothing.
  held_off_.clear();
  return true;
}

bool PgImportRunner::drain(LiveQueue& q, std::size_t most) {
  {
    std::lock_guard lock(q.mu);
    // The same number that parallel will use, set before any worker can take from the queue.
    q.workers = std::min(most, static_cast<std::size_t>(connections()));
  }
  auto next = [&](LiveQueue::Slot& slot) -> LiveQueue::Run {
    std::unique_lock lock(q.mu);
    // An empty closed queue is not enough to leave while a task is running, since more may become
    // ready when it ends. A worker therefore waits until busy is zero.
    q.changed.wait(lock, [&] { return failed_ || stopped_ || q.ready() || (q.closed && q.busy == 0); });
    if (failed_ || stopped_ || !q.ready()) return {};
    return q.take(slot);
  };
  return parallel(
      most,
      [&](PGconn* c, std::size_t) {
        for (;;) {
          LiveQueue::Slot slot;
          const auto run = next(slot);
          if (!run) break;
          try {
            run(c, slot);
          } catch (...) {
            // Each slot taken is ended once on either path. Without this a task that threw would
            // leave its slot open in the queue; the rethrow lets parallel record the failure.
            q.ended(slot);
            throw;
          }
          q.ended(slot);
        }
      },
      [&] {
        std::lock_guard lock(q.mu);
        q.changed.notify_all();
      });
}

void PgImportRunner::report_bytes() const {
  if (o_.on_bytes) o_.on_bytes(copied_.load() + serial_sent_.load(), layout_.size);
}

std::string PgImportRunner::spent() const {
  // These are sums over all connections and can exceed the clock: four sessions copying for 10 s
  // show 40 s.
  auto s = [this](int i) { return static_cast<double>(spent_[i].load()) / 1e9; };
  return fmt::format("COPY {:.2f} s, keys {:.2f} s over the connections", s(0), s(1));
}

bool PgImportRunner::open_pool(int n) {
  if (static_cast<int>(pool_.size()) >= n) return true;
  const std::size_t from = pool_.size();
  // The whole growth happens before any thread starts, because the threads keep pointers to
  // elements that a later resize could move.
  pool_.resize(static_cast<std::size_t>(n));
  std::vector<std::thread> openers;
  for (std::size_t i = from; i < pool_.size(); ++i)
    openers.emplace_back([this, c = &pool_[i], first = i == 0] {
      try {
        c->conn = pq::open_session(sql_executor_conninfo(exec_));
        if (PQstatus(c->conn) != CONNECTION_OK) throw std::runtime_error(server_message(c->conn));
        // Read before the schema's settings run below, or those would pass for sign-in values.
        // Session 0 alone records them, and growing the pool from 1 to 8 later leaves the record
        // as it was.
        if (first) {
          // Every session of the pool signs in alike: what a setting goes back to.
          const auto now = session_parameters(c->conn);
          std::lock_guard lock(mu_);
          if (signed_in_.empty())
            for (const auto& [name, p] : now) signed_in_[name] = p.value;
        }
        SqlSource settings;
        settings.prefix = layout_.schema_settings;
        statements(c->conn, settings);
        settings_ran(c->conn, &layout_.schema_settings);
      } catch (const std::exception& e) {
        // An exception leaving a std::thread ends the process, so it is turned into the load's
        // failure here.
        fail(e.what());
      }
    });
  for (auto& t : openers) t.join();
  if (o_.stop && o_.stop()) stopped_ = true;
  return !failed_ && !stopped_;
}

bool PgImportRunner::plain_table(PGconn* conn, const std::string& table) {
  {
    std::lock_guard lock(mu_);
    if (plain_tables_.count(table)) return true;
  }
  const char* values[] = {table.c_str()};
  // An unknown name makes the regclass cast fail, which reads as not ordinary; callers then keep
  // to the script's own way.
  PGresult* r = PQexecParams(conn, "SELECT relkind = 'r' FROM pg_catalog.pg_class WHERE oid = $1::regclass",
                             1, nullptr, values, nullptr, nullptr, 0);
  const bool plain = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                     std::string_view(PQgetvalue(r, 0, 0)) == "t";
  PQclear(r);
  return plain;
}

long long PgImportRunner::spare_maintenance_memory(PGconn* conn, const PgDumpLayout::Statement& k) {
  // Looks for the names anywhere in a line and in any letter case, so even a mention turns the
  // lending off.
  auto names_them = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      const std::string low = util::lower_ascii(l);
      return low.find("maintenance_work_mem") != std::string::npos ||
             low.find("max_parallel_maintenance_workers") != std::string::npos;
    });
  };
  if (names_them(k.settings) || names_them(layout_.schema_settings)) return 0;
  // Every pool session signed in alike and nothing set them since: asked once a load.
  {
    std::lock_guard lock(mu_);
    // A cached 0 is an answer too and is not asked again.
    if (spare_memory_kb_) return *spare_memory_kb_;
  }
  // Two threads may both get here before the answer is stored. pg_settings gives this memory in
  // kB, so 64MB reads as 65536.
  PGresult* r =
      PQexec(conn,
             "SELECT (SELECT setting::bigint FROM pg_settings WHERE name = 'maintenance_work_mem'), "
             "current_setting('max_parallel_maintenance_workers')::int > 0 AND "
             "current_setting('max_parallel_workers')::int > 0");
  long long kb = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0) &&
      std::string_view(PQgetvalue(r, 0, 1)) == "t")
    kb = std::atoll(PQgetvalue(r, 0, 0));
  PQclear(r);
  std::lock_guard lock(mu_);
  // A failed query leaves kb at 0, so nothing is lent for the rest of the load.
  spare_memory_kb_ = std::max(kb, 0LL);
  return *spare_memory_kb_;
}

bool PgImportRunner::fail(const std::string& message) {
  std::lock_guard lock(mu_);
  // The message is written before the flag is raised, so a thread that sees failed_ finds it in
  // place. Later messages, often just results of the cancelling, are dropped.
  if (!failed_) first_error_ = message;
  failed_ = true;
  return false;
}

bool PgImportRunner::report() {
  // A server message that already starts with ERROR goes out unchanged; others get the prefix, so
  // on_line receives one form.
  if (o_.on_line) o_.on_line(first_error_.rfind("ERROR", 0) == 0 ? first_error_ : "ERROR:  " + first_error_);
  return false;
}

}  // namespace brenmoor::db_engines
