#include "metadata/process_mark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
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

struct Mark {
  long long id = 0;
  std::unique_ptr<db::Conn> conn;  // holds the lock for as long as it is open
};

std::mutex g_mu;
std::map<std::string, Mark> g_marks;  // by metadata server and database
std::vector<std::unique_ptr<db::Conn>> g_old_marks;  // tests: earlier "processes" still holding theirs

std::string place() {
  const auto s = db::metadata_server();
  return s.host + ":" + std::to_string(s.port) + "/" + db::metadata_database_name();
}

std::unique_ptr<db::Conn> mark_connection() {
  auto settings = db::metadata_server();
  settings.dbname = db::metadata_database_name();
  base::PgLimits limits = base::panel_query_limits(5);
  limits.statement_timeout_ms = 10000;
  auto c = std::make_unique<db::Conn>(db::Conn::open_at(settings, limits));
  // The mark lives as long as the process: a server-wide idle limit must not end it.
  try {
    c->exec("SET idle_session_timeout = 0");
  } catch (const db::Error&) {
    // Servers before 14 have no such limit.
  }
  return c;
}

//! Takes the lock of `id` on `c`, waiting a bounded time for one that is still being let go.
void take(db::Conn& c, long long id) {
  c.exec("SET lock_timeout = '10s'");
  c.exec("SELECT pg_catalog.pg_advisory_lock($1::int4, $2::int4)", {db::num(kMarkSpace), db::num(id)});
  c.exec("SET lock_timeout = 0");
}

bool holds(db::Conn& c, long long id) {
  try {
    const auto r = c.exec(
        "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND pid = pg_catalog.pg_backend_pid() "
        "AND granted AND classid = $1::pg_catalog.oid AND objid = $2::pg_catalog.oid AND objsubid = 2",
        {db::num(kMarkSpace), db::num(id)});
    return !r.empty() && r[0][0].value_or("0") == "1";
  } catch (const db::Error&) {
    return false;
  }
}

Mark new_mark() {
  ensure_process_schema();
  Mark m;
  m.conn = mark_connection();
  const auto r = m.conn->exec("INSERT INTO panel_processes (host, pid) VALUES ($1, $2) RETURNING id",
                              {db::txt(host_name()), db::num(::getpid())});
  m.id = db::as_int(r.at(0).at(0));
  take(*m.conn, m.id);
  return m;
}

}  // namespace

long long this_process() {
  std::lock_guard lock(g_mu);
  auto& m = g_marks[place()];
  if (m.conn && holds(*m.conn, m.id)) return m.id;
  if (m.conn) {
    // The mark's connection was lost: the same row takes its lock again on a new one.
    m.conn = mark_connection();
    take(*m.conn, m.id);
    return m.id;
  }
  m = new_mark();
  return m.id;
}

bool process_gone(long long id) {
  if (id <= 0) return true;  // a row of a panel from before the marks
  if (id == this_process()) return false;
  auto c = db::Conn::open(5);
  const auto who = c.exec("SELECT host, pid FROM panel_processes WHERE id = $1", {db::num(id)});
  // A process of this host that no longer runs: its connection closes within moments.
  const bool ended_here = !who.empty() && who[0][0].value_or("") == host_name() &&
                          ::kill(static_cast<pid_t>(db::as_int(who[0][1])), 0) != 0 && errno == ESRCH;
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

void _become_new_process_for_tests() {
  std::lock_guard lock(g_mu);
  auto& m = g_marks[place()];
  if (m.conn) g_old_marks.push_back(std::move(m.conn));
  m = new_mark();
}

void _drop_old_process_marks_for_tests() {
  std::lock_guard lock(g_mu);
  g_old_marks.clear();
}

}  // namespace brenmoor::metadata
