#pragma once
// The time-outs every PostgreSQL connection of the panel carries, so that a server that stalls
// after connecting, a dead peer or a lock wait never pins a thread for ever.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmoor::base {

struct PgLimits {
  int connect_timeout_sec = 5;
  //! Server-side limit per statement; nullopt means none (0), for dumps and imports.
  std::optional<int> statement_timeout_ms;
  int keepalives_idle_sec = 30;
  int keepalives_interval_sec = 10;
  int keepalives_count = 3;
  //! How long sent data may stay unacknowledged before the connection is dropped.
  int tcp_user_timeout_ms = 60000;
};

//! The panel's own short queries (catalogue, settings, probes, session lists): the statement limit
//! (PANEL_STATEMENT_TIMEOUT_MS unless changed) and keep-alives.
inline constexpr int PANEL_STATEMENT_TIMEOUT_MS = 30000;
PgLimits panel_query_limits(int connect_timeout_sec = 5);
//! The statement limit of the panel's own queries on every engine, in milliseconds.
int panel_statement_timeout_ms();
//! Changes it for the process (tests make lock waits end quickly); a value below 1 restores it.
void set_panel_statement_timeout_ms_for_tests(int ms);
//! Dumps, imports and other long transfers: keep-alives, but no statement limit.
PgLimits transfer_limits(int connect_timeout_sec = 5);

//! The libpq keywords for `limits` (connect_timeout, keepalives*, tcp_user_timeout, options with
//! statement_timeout). Throws std::invalid_argument for a connect time-out below 1 second.
std::vector<std::pair<std::string, std::string>> pg_limit_keywords(const PgLimits& limits);

}  // namespace brenmoor::base
