#include "metadata/process_mark.h"

#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"

namespace brenmoor::metadata {

namespace {

//! The first half of every process mark: a space apart from the panel's other advisory locks.
constexpr long long kMarkSpace = 0x626d7072;

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string link_text(const char* path) {
  char buf[256] = {};
  const ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::atomic<long long> g_lease_ms{std::chrono::milliseconds(PROCESS_LEASE).count()};
std::atomic<long long> g_margin_ms{std::chrono::milliseconds(PROCESS_LEASE_MARGIN).count()};

struct Mark {
  std::mutex mu;  // guards conn and every statement on it
  base::MetadataConnectionSettings where;
  std::atomic<long long> id{0};  // read without mu: set once, before any other reader sees it
  std::unique_ptr<db::Conn> conn;  // holds the lock for as long as it is open; null: lost
  bool warned = false;             // the loss was logged
};

// Marks are never erased: the renewer keeps pointers to them without the state lock.
struct State {
  std::mutex mu;  // guards marks, old, stop; never held across I/O
  std::condition_variable cv;
  std::map<std::string, std::unique_ptr<Mark>> marks;  // by metadata server and database
  std::vector<std::unique_ptr<db::Conn>> old;          // tests: earlier "processes" still holding theirs
  std::vector<long long> old_ids;
  std::vector<long long> dead;  // tests: those "processes" once their marks were dropped
  bool stop = false;
  std::thread renewer;
  ~State() { halt(); }
  void halt() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (renewer.joinable()) renewer.join();
  }
};

State& state() {
  static State s;
  return s;
}

base::MetadataConnectionSettings current_place() {
  auto s = db::metadata_server();
  s.dbname = db::metadata_database_name();
  return s;
}

std::string key_of(const base::MetadataConnectionSettings& s) {
  return s.host + ":" + std::to_string(s.port) + "/" + s.dbname;
}

std::unique_ptr<db::Conn> mark_connection(const base::MetadataConnectionSettings& where) {
  base::PgLimits limits = base::panel_query_limits(5);
  limits.statement_timeout_ms = 15000;
  // A half-open connection is noticed within seconds, not at the next write.
  limits.keepalives_idle_sec = 2;
  limits.keepalives_interval_sec = 1;
  limits.keepalives_count = 3;
  limits.tcp_user_timeout_ms = 5000;
  auto c = std::make_unique<db::Conn>(db::Conn::open_at(where, limits));
  // The mark lives as long as the process: a server-wide idle limit must not end it.
  try {
    c->exec("SET idle_session_timeout = 0");
  } catch (const db::Error&) {
    // Servers before 14 have no such limit.
  }
  return c;
}

//! Takes the lock of `id` on `c`, waiting a bounded time for one that is still being let go (or
//! that another process holds for a moment while it asks whether this one is gone).
void take(db::Conn& c, long long id) {
  c.exec("SET lock_timeout = '10s'");
  c.exec("SELECT pg_catalog.pg_advisory_lock($1::int4, $2::int4)", {db::num(kMarkSpace), db::num(id)});
  c.exec("SET lock_timeout = 0");
}

//! Renews the lease of `id` on `c`; whether `c` still holds the lock.
bool renew_on(db::Conn& c, long long id) {
  const auto r = c.exec(
      "UPDATE panel_processes SET lease_until = pg_catalog.now() + $2::bigint * interval '1 millisecond' "
      "WHERE id = $1 "
      "RETURNING (SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND pid = "
      "pg_catalog.pg_backend_pid() AND granted AND classid = $3::pg_catalog.oid AND objid = "
      "$1::pg_catalog.oid AND "
      "objsubid = 2)",
      {db::num(id), db::num(g_lease_ms.load()), db::num(kMarkSpace)});
  return !r.empty() && r[0][0].value_or("0") == "1";
}

//! Keeps mark `m` alive: its lease renewed, its lock held, on a new connection when the old one was
//! lost (the same row: a new one would leave the old row's runs looking gone). False when the
//! server could not be reached.
bool keep(Mark& m) {
  std::lock_guard lock(m.mu);
  if (m.id == 0) return true;
  try {
    if (m.conn && renew_on(*m.conn, m.id)) return true;
    if (m.conn) {
      take(*m.conn, m.id);
      return renew_on(*m.conn, m.id);
    }
  } catch (const std::exception&) {
    m.conn.reset();
  }
  try {
    auto c = mark_connection(m.where);
    take(*c, m.id);
    renew_on(*c, m.id);
    m.conn = std::move(c);
    if (m.warned) spdlog::info("process mark {}: taken again", m.id.load());
    m.warned = false;
    return true;
  } catch (const std::exception& e) {
    m.conn.reset();
    // A metadata database this process has moved away from (set up anew, a test's own) is let go.
    if (key_of(m.where) != key_of(current_place())) {
      m.id = 0;
      return true;
    }
    if (!m.warned)
      spdlog::warn("process mark {}: its connection was lost and is not back yet: {}", m.id.load(), e.what());
    m.warned = true;
    return false;
  }
}

void renew_loop() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  bool all_kept = true;
  while (!s.stop) {
    // A lost mark is tried again soon: a metadata restart must find this process back at once.
    s.cv.wait_for(lock, all_kept ? PROCESS_RENEW_EVERY : std::chrono::milliseconds(300),
                  [&] { return s.stop; });
    if (s.stop) break;
    std::vector<Mark*> marks;
    for (auto& [key, m] : s.marks) marks.push_back(m.get());
    lock.unlock();
    all_kept = true;
    for (Mark* m : marks) all_kept = keep(*m) && all_kept;
    lock.lock();
  }
}

void new_mark(Mark& m) {
  ensure_process_schema();
  auto c = mark_connection(m.where);
  const auto r = c->exec(
      "INSERT INTO panel_processes (host, pid, host_key, lease_until) VALUES ($1, $2, $3, pg_catalog.now() + "
      "$4::bigint * interval '1 millisecond') RETURNING id",
      {db::txt(host_name()), db::num(::getpid()), db::txt(this_machine()), db::num(g_lease_ms.load())});
  const long long id = db::as_int(r.at(0).at(0));
  take(*c, id);
  m.conn = std::move(c);
  m.id = id;
}

//! The mark of the current metadata database, made when there is none yet.
Mark& current_mark() {
  auto& s = state();
  const auto where = current_place();
  Mark* m = nullptr;
  {
    std::lock_guard lock(s.mu);
    auto& slot = s.marks[key_of(where)];
    if (!slot) {
      slot = std::make_unique<Mark>();
      slot->where = where;
    }
    m = slot.get();
    if (!s.renewer.joinable() && !s.stop) s.renewer = std::thread(renew_loop);
  }
  return *m;
}

}  // namespace

std::string this_machine() {
  static const std::string id = host_name() + "|" + first_line("/proc/sys/kernel/random/boot_id") + "|" +
                                link_text("/proc/self/ns/pid");
  return id;
}

long long this_process() {
  Mark& m = current_mark();
  // Never behind the renewer, which holds mu across its statements and reconnects.
  if (const long long id = m.id.load(); id != 0) return id;
  std::lock_guard lock(m.mu);
  if (m.id == 0) new_mark(m);
  return m.id;
}

bool process_gone(long long id) {
  if (id <= 0) return true;  // a row of a panel from before the marks
  if (id == this_process()) return false;
  auto c = db::Conn::open(5);
  const auto who = c.exec(
      "SELECT coalesce(host_key, ''), pid, lease_until IS NULL OR pg_catalog.now() > "
      "GREATEST(lease_until, pg_catalog.pg_postmaster_start_time()) + $2::bigint * interval '1 millisecond' "
      "FROM panel_processes WHERE id = $1",
      {db::num(id), db::num(g_margin_ms.load())});
  // A process of this machine that no longer runs is gone whatever its lease says; its connection
  // closes within moments. (A reused pid only makes a gone one look alive, never the other way.)
  bool ended_here = !who.empty() && who[0][0].value_or("") == this_machine() &&
                    ::kill(static_cast<pid_t>(db::as_int(who[0][1])), 0) != 0 && errno == ESRCH;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ended_here = ended_here || std::find(s.dead.begin(), s.dead.end(), id) != s.dead.end();
  }
  // Its lease still runs (or ran out too lately for a live process to have come back since the
  // server's start): alive, whatever the lock says.
  const bool lapsed = who.empty() || who[0][2].value_or("") == "t";
  if (!ended_here && !lapsed) return false;
  bool free = false;
  try {
    db::in_transaction(c, [&] {
      if (ended_here) {
        c.exec("SET LOCAL lock_timeout = '10s'");
        c.exec("SELECT pg_catalog.pg_advisory_xact_lock($1::int4, $2::int4)", {db::num(kMarkSpace), db::num(id)});
        free = true;
      } else {
        const auto r = c.exec("SELECT pg_catalog.pg_try_advisory_xact_lock($1::int4, $2::int4)",
                              {db::num(kMarkSpace), db::num(id)});
        free = !r.empty() && r[0][0].value_or("") == "t";
      }
    });
  } catch (const db::Error& e) {
    if (e.sqlstate() != "55P03") throw;  // lock_not_available: it still holds its mark
  }
  return free;
}

void release_process_marks() {
  auto& s = state();
  s.halt();
  std::lock_guard lock(s.mu);
  for (auto& [key, m] : s.marks) {
    std::lock_guard ml(m->mu);
    m->conn.reset();
  }
}

void _become_new_process_for_tests() {
  Mark& m = current_mark();
  std::lock_guard lock(m.mu);
  auto& s = state();
  if (m.conn) {
    std::lock_guard sl(s.mu);
    s.old.push_back(std::move(m.conn));
    s.old_ids.push_back(m.id.load());
  }
  m.id = 0;
  new_mark(m);
}

void _drop_old_process_marks_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.old.clear();
  s.dead.insert(s.dead.end(), s.old_ids.begin(), s.old_ids.end());
  s.old_ids.clear();
}

void _set_process_lease_for_tests(std::chrono::milliseconds lease, std::chrono::milliseconds margin) {
  g_lease_ms = lease.count() >= 0 ? lease.count() : std::chrono::milliseconds(PROCESS_LEASE).count();
  g_margin_ms =
      margin.count() >= 0 ? margin.count() : std::chrono::milliseconds(PROCESS_LEASE_MARGIN).count();
}

}  // namespace brenmoor::metadata
