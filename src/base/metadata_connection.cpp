#include "base/metadata_connection.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <pqxx/nontransaction>

#include "util/text.h"

namespace brenmoor::base {

std::string metadata_conninfo(const MetadataConnectionSettings& s, const PgLimits& limits) {
  if (s.port < 1 || s.port > 65535)
    throw std::invalid_argument("invalid metadata port: " + std::to_string(s.port));
  std::string user = s.user.empty() ? std::string("postgres") : s.user;
  std::string out = "host=" + util::pq_quote(s.host) + " port=" + util::pq_quote(std::to_string(s.port)) +
                    " user=" + util::pq_quote(user) + " password=" + util::pq_quote(s.password) +
                    " dbname=" + util::pq_quote(s.dbname);
  for (const auto& [k, v] : pg_limit_keywords(limits)) out += " " + k + "=" + util::pq_quote(v);
  return out + " application_name='brenmoor'";
}

std::string metadata_conninfo(const MetadataConnectionSettings& s, int connect_timeout_sec) {
  return metadata_conninfo(s, panel_query_limits(connect_timeout_sec));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           const PgLimits& limits) {
  return std::make_unique<pqxx::connection>(metadata_conninfo(settings, limits));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           int connect_timeout_sec) {
  return open_metadata_connection(settings, panel_query_limits(connect_timeout_sec));
}

std::unique_ptr<pqxx::connection> open_metadata_connection(const std::string& dbname,
                                                           int connect_timeout_sec) {
  auto s = metadata_connection_settings();
  s.dbname = dbname;
  return open_metadata_connection(s, connect_timeout_sec);
}

namespace {

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_words(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s.substr(0, w.size()) != w) return false;
    s.remove_prefix(w.size());
    if (!s.empty() && (std::isalnum(static_cast<unsigned char>(s.front())) || s.front() == '_')) return false;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  }
  return true;
}

}  // namespace

StatementEffect statement_effect(std::string_view sql) {
  const std::string s = lower_copy(util::trim_view(sql));
  std::string_view v = s;
  while (!v.empty() && (v.back() == ';' || std::isspace(static_cast<unsigned char>(v.back()))))
    v.remove_suffix(1);
  if (v == "begin") return StatementEffect::begins;
  if (v == "commit" || v == "rollback") return StatementEffect::ends;
  // Words that name session state anywhere in a statement: settings, advisory locks, temporary
  // objects, sequences (whose last values the session keeps; an INSERT may move a serial column's),
  // notifications, cursors, remote links.
  for (std::string_view w : {"set_config", "advisory", "temp", "nextval", "setval", "currval", "lastval",
                             "insert", "listen", "notify", "cursor", "dblink"})
    if (v.find(w) != std::string_view::npos) return StatementEffect::session;
  if (v.find(';') != std::string_view::npos || v.find("--") != std::string_view::npos ||
      v.find("/*") != std::string_view::npos)
    return StatementEffect::session;
  if (starts_with_words(v, {"select"}) || starts_with_words(v, {"with"}) ||
      starts_with_words(v, {"update"}) || starts_with_words(v, {"delete"}) ||
      starts_with_words(v, {"create", "table"}) || starts_with_words(v, {"create", "index"}) ||
      starts_with_words(v, {"create", "unique", "index"}))
    return StatementEffect::none;
  return StatementEffect::session;
}

void PooledConnection::note_statement(StatementEffect effect) {
  pending_ = effect;
  // Marked before it runs: one that fails half-way may still have changed the session.
  if (pending_ == StatementEffect::session) reset_needed_ = true;
}

void PooledConnection::note_result(bool ok) {
  if (!ok) {
    reset_needed_ = true;
  } else if (pending_ == StatementEffect::begins) {
    if (in_transaction_) reset_needed_ = true;
    in_transaction_ = true;
  } else if (pending_ == StatementEffect::ends) {
    in_transaction_ = false;
  }
  pending_ = StatementEffect::none;
}

namespace {

// This process's id without a system call per lease; a fork() child learns its own.
std::atomic<pid_t> g_pid{0};
pid_t current_pid() {
  static const bool registered = [] {
    g_pid = ::getpid();
    ::pthread_atfork(nullptr, nullptr, [] { g_pid = ::getpid(); });
    return true;
  }();
  static_cast<void>(registered);
  return g_pid.load(std::memory_order_relaxed);
}

// Idle connections per target and in all, and how long one may wait unused: a burst of requests
// reuses them, a quiet panel holds none for long. A page may hold a second connection while it
// reads through a helper, so eight busy workers give back up to sixteen.
constexpr std::size_t kIdlePerTarget = 16;
constexpr std::size_t kIdleTotal = 32;
constexpr auto kIdleLife = std::chrono::seconds(30);

struct Idle {
  std::unique_ptr<pqxx::connection> conn;
  std::chrono::steady_clock::time_point since;
};

struct Pool {
  std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;  // newest at the back
  std::size_t count = 0;
  pid_t owner = 0;  // the process whose connections these are
};

// Under the pool's lock. After a fork the idle connections are the parent's: their sockets are
// shared with it, so the child neither uses nor closes them (a close would end them for the
// parent too); it abandons them and starts an empty pool.
void claim_for_this_process(Pool& p) {
  const pid_t me = current_pid();
  if (p.owner == me) return;
  if (p.owner != 0)
    for (auto& [key, q] : p.idle)
      for (auto& i : q) static_cast<void>(i.conn.release());
  p.idle.clear();
  p.count = 0;
  p.owner = me;
}
// Never destroyed: a handle given back while the process exits finds it still there.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// An idle connection with something to read was closed by the server (restart, idle time-out).
bool closed_while_idle(pqxx::connection& c) {
  const int fd = c.sock();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Under the pool's lock: moves out the connections idle too long, to be closed without the lock.
void take_expired(std::vector<std::unique_ptr<pqxx::connection>>& out) {
  const auto now = std::chrono::steady_clock::now();
  auto& p = pool();
  for (auto it = p.idle.begin(); it != p.idle.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front().since > kIdleLife) {
      out.push_back(std::move(q.front().conn));
      q.pop_front();
      --p.count;
    }
    it = q.empty() ? p.idle.erase(it) : std::next(it);
  }
}

}  // namespace

PooledConnection::PooledConnection(std::unique_ptr<pqxx::connection> conn, std::string key)
    : conn_(std::move(conn)), key_(std::move(key)), pid_(current_pid()) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    conn_ = std::move(other.conn_);
    key_ = std::move(other.key_);
    pid_ = other.pid_;
    reset_needed_ = other.reset_needed_;
    in_transaction_ = other.in_transaction_;
    pending_ = other.pending_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  auto conn = std::move(conn_);
  if (!conn) return;
  if (pid_ != current_pid()) {
    static_cast<void>(conn.release());  // lent before a fork: the parent's socket, left alone
    return;
  }
  if (key_.empty()) return;
  try {
    if (!conn->is_open()) return;
    // Only plain statements that all ended well, outside a transaction, leave a session as it was
    // lent. Otherwise DISCARD ALL: it fails inside an open or failed transaction block and on a
    // broken connection, and such a connection is closed, never lent again.
    if (reset_needed_ || in_transaction_ || pending_ != StatementEffect::none) {
      pqxx::nontransaction tx(*conn);
      tx.exec("DISCARD ALL");
    }
  } catch (...) {
    return;
  }
  std::vector<std::unique_ptr<pqxx::connection>> closing;
  {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    claim_for_this_process(p);
    take_expired(closing);
    auto& q = p.idle[key_];
    if (q.size() < kIdlePerTarget && p.count < kIdleTotal) {
      q.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
      ++p.count;
    }
    if (q.empty()) p.idle.erase(key_);
  }
  // `closing` and a connection the pool had no room for close here, after the lock.
}

namespace {

bool same_target(const MetadataConnectionSettings& a, const MetadataConnectionSettings& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password && a.dbname == b.dbname;
}
bool same_limits(const PgLimits& a, const PgLimits& b) {
  return a.connect_timeout_sec == b.connect_timeout_sec && a.statement_timeout_ms == b.statement_timeout_ms &&
         a.keepalives_idle_sec == b.keepalives_idle_sec && a.keepalives_interval_sec == b.keepalives_interval_sec &&
         a.keepalives_count == b.keepalives_count && a.tcp_user_timeout_ms == b.tcp_user_timeout_ms;
}

// The conninfo of this thread's last lease: a worker asks for the same target again and again.
std::string conninfo_for(const MetadataConnectionSettings& settings, const PgLimits& limits) {
  struct Last {
    MetadataConnectionSettings settings;
    PgLimits limits;
    std::string key;
  };
  thread_local std::optional<Last> last;
  if (!last || !same_target(last->settings, settings) || !same_limits(last->limits, limits))
    last = Last{settings, limits, metadata_conninfo(settings, limits)};
  return last->key;
}

}  // namespace

PooledConnection pooled_metadata_connection(const MetadataConnectionSettings& settings, int connect_timeout_sec) {
  const auto limits = panel_query_limits(connect_timeout_sec);
  std::string key = conninfo_for(settings, limits);
  std::unique_ptr<pqxx::connection> conn;
  std::vector<std::unique_ptr<pqxx::connection>> closing;
  {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    claim_for_this_process(p);
    take_expired(closing);
    auto it = p.idle.find(key);
    if (it != p.idle.end() && !it->second.empty()) {
      conn = std::move(it->second.back().conn);
      it->second.pop_back();
      --p.count;
      if (it->second.empty()) p.idle.erase(it);
    }
  }
  closing.clear();
  if (conn && (!conn->is_open() || closed_while_idle(*conn))) conn.reset();
  if (!conn) conn = std::make_unique<pqxx::connection>(key);
  return PooledConnection(std::move(conn), std::move(key));
}

PooledConnection unpooled_connection(std::unique_ptr<pqxx::connection> conn) {
  return PooledConnection(std::move(conn), std::string());
}

void drain_metadata_pool() {
  std::map<std::string, std::deque<Idle>> closing;
  auto& p = pool();
  {
    std::lock_guard lock(p.mu);
    claim_for_this_process(p);
    closing.swap(p.idle);
    p.count = 0;
  }
}

namespace {
std::atomic<std::uint64_t> g_catalogue_generation{1};
}  // namespace

std::uint64_t catalogue_generation() { return g_catalogue_generation.load(); }
void note_catalogue_change() { g_catalogue_generation.fetch_add(1); }

std::size_t metadata_pool_idle() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  claim_for_this_process(p);
  return p.count;
}

}  // namespace brenmoor::base
