/*
 * Builds the sets of time-outs that PostgreSQL connections carry and turns them into libpq
 * keyword/value pairs. The panel's sets take their statement limit from one process-wide atomic,
 * read at the moment the set is built, so a later change does not reach sets made before it.
 * Transfer sets leave that limit empty and keep the struct's keep-alive defaults.
 */
#include "base/pg_limits.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace brenmoor::base {

namespace {
std::atomic<int> g_panel_statement_ms{PANEL_STATEMENT_TIMEOUT_MS};
}

int panel_statement_timeout_ms() { return g_panel_statement_ms.load(); }

void set_panel_statement_timeout_ms_for_tests(int ms) {
  g_panel_statement_ms.store(ms >= 1 ? ms : PANEL_STATEMENT_TIMEOUT_MS);
}

PgLimits panel_query_limits(int connect_timeout_sec) {
  PgLimits l;
  l.connect_timeout_sec = connect_timeout_sec;
  l.statement_timeout_ms = panel_statement_timeout_ms();
  return l;
}

PgLimits transfer_limits(int connect_timeout_sec) {
  PgLimits l;
  l.connect_timeout_sec = connect_timeout_sec;
  return l;
}

std::vector<std::pair<std::string, std::string>> pg_limit_keywords(const PgLimits& l) {
  if (l.connect_timeout_sec < 1) throw std::invalid_argument("connect time-out must be at least 1 second");
  // The server reads 0 as no limit, so only an empty limit may become 0: a set value of 0 or less
  // is raised to 1 ms.
  const int statement_ms = l.statement_timeout_ms ? std::max(*l.statement_timeout_ms, 1) : 0;
  return {
      {"connect_timeout", std::to_string(l.connect_timeout_sec)},
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(l.keepalives_idle_sec)},
      {"keepalives_interval", std::to_string(l.keepalives_interval_sec)},
      {"keepalives_count", std::to_string(l.keepalives_count)},
      {"tcp_user_timeout", std::to_string(l.tcp_user_timeout_ms)},
      // "options" is parsed by the server as command-line switches; the value is ours alone.
      {"options", "-c statement_timeout=" + std::to_string(statement_ms)},
  };
}

}  // namespace brenmoor::base
