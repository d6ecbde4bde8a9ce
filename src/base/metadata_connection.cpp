#include "base/metadata_connection.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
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

// Idle connections per target and in all, and how long one may wait unused: a burst of requests
// reuses them, a quiet panel holds none for long.
constexpr std::size_t kIdlePerTarget = 8;
constexpr std::size_t kIdleTotal = 16;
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
  const pid_t me = ::getpid();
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
    : conn_(std::move(conn)), key_(std::move(key)), pid_(::getpid()) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    conn_ = std::move(other.conn_);
    key_ = std::move(other.key_);
    pid_ = other.pid_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  auto conn = std::move(conn_);
  if (!conn) return;
  if (pid_ != ::getpid()) {
    static_cast<void>(conn.release());  // lent before a fork: the parent's socket, left alone
    return;
  }
  if (key_.empty()) return;
  try {
    if (!conn->is_open()) return;
    // Fails inside an open or failed transaction block, and on a broken connection: such a
    // connection is closed, never lent again. Otherwise the session starts over clean.
    pqxx::nontransaction tx(*conn);
    tx.exec("DISCARD ALL");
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

PooledConnection pooled_metadata_connection(const MetadataConnectionSettings& settings, int connect_timeout_sec) {
  const auto limits = panel_query_limits(connect_timeout_sec);
  std::string key = metadata_conninfo(settings, limits);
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

std::size_t metadata_pool_idle() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  claim_for_this_process(p);
  return p.count;
}

}  // namespace brenmoor::base
