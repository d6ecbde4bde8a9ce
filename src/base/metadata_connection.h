#pragma once
// THE one way to open a connection to the metadata database (or, by name, the server's "postgres"
// maintenance database). open_metadata_connection gives a connection of the caller's own, closed
// when destroyed; pooled_metadata_connection lends one of a small pool, given back when destroyed.
//
// Built on libpqxx 6.4 (pqxx::connection). Every connection value is passed as a single-quoted
// keyword/value pair (backslash and quote escaped), so no value - the database name above all - is
// ever read as a connection string or as further options.
//
// Throws:
//   pqxx::broken_connection  the server cannot be reached, refuses the login, or the database does
//                            not exist (what() is libpq's message; it never holds the password);
//   std::invalid_argument    a port outside 1..65535 or a time-out below 1 second.
#include <cstdint>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <pqxx/connection>

#include "base/config.h"
#include "base/pg_limits.h"

namespace brenmoor::base {

inline constexpr int METADATA_CONNECT_TIMEOUT_SEC = 5;

//! Opens a connection with `settings` (host SERVER, port PG_PORT, user PG_ADMIN_USER, password
//! PGPASSWORD, database "Brenmoor" unless another is named) and `limits`.
std::unique_ptr<pqxx::connection> open_metadata_connection(const MetadataConnectionSettings& settings,
                                                           const PgLimits& limits);
//! The same with the panel's query limits (short statement time-out, keep-alives).
std::unique_ptr<pqxx::connection> open_metadata_connection(
    const MetadataConnectionSettings& settings, int connect_timeout_sec = METADATA_CONNECT_TIMEOUT_SEC);

//! The process configuration's settings, database "Brenmoor" or `dbname` (e.g. "postgres").
std::unique_ptr<pqxx::connection> open_metadata_connection(
    const std::string& dbname = "Brenmoor", int connect_timeout_sec = METADATA_CONNECT_TIMEOUT_SEC);

//! What a statement can leave behind on its session once it has run.
enum class StatementEffect {
  none,     // plain reads and writes: nothing once it has ended
  begins,   // BEGIN
  ends,     // COMMIT or ROLLBACK
  session,  // anything else: settings, temporary objects, locks, sequences' values, savepoints...
};
//! How `sql` (one statement) may change its session; whatever is not known to leave nothing is
//! `session`.
StatementEffect statement_effect(std::string_view sql);

//! A metadata connection lent by the process's pool: the same connection open_metadata_connection
//! makes, given back when this handle goes. Only a connection that is open and outside any
//! transaction goes back; one whose statements may have left session state is reset first (DISCARD
//! ALL), and closed when that fails. Move-only.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::unique_ptr<pqxx::connection> conn, std::string key);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  pqxx::connection& operator*() const { return *conn_; }
  pqxx::connection* operator->() const { return conn_.get(); }
  pqxx::connection* get() const { return conn_.get(); }
  explicit operator bool() const { return static_cast<bool>(conn_); }

  //! The holder notes every statement it runs from now on (note_statement, note_result), so a
  //! connection whose statements all left nothing behind goes back without a reset. Until then
  //! (raw use through operator*) it is always reset.
  void track_statements() { reset_needed_ = false; }
  //! Notes a statement about to run on this connection, by its statement_effect.
  void note_statement(StatementEffect effect);
  //! Notes how that statement ended; a failed one has the connection reset before it goes back.
  void note_result(bool ok);

 private:
  void give_back();
  std::unique_ptr<pqxx::connection> conn_;
  bool reset_needed_ = true;
  bool in_transaction_ = false;
  StatementEffect pending_ = StatementEffect::none;
  std::string key_;  // the conninfo it was opened with; empty: never pooled
  pid_t pid_ = 0;    // the process it was lent in
};

//! A connection for `settings` at the panel's query limits, from the pool when one is idle, else
//! newly opened (the same errors as open_metadata_connection). The pool is bounded: at most a few
//! idle connections per target, each dropped after a short idle time.
PooledConnection pooled_metadata_connection(const MetadataConnectionSettings& settings,
                                            int connect_timeout_sec = METADATA_CONNECT_TIMEOUT_SEC);
//! Wraps a connection made elsewhere (a test's connector) in a handle that only closes it.
PooledConnection unpooled_connection(std::unique_ptr<pqxx::connection> conn);
//! Closes every idle pooled connection (the metadata server moved, its password changed).
void drain_metadata_pool();
//! Idle connections the pool holds now.
std::size_t metadata_pool_idle();

//! Moves whenever the servers or repositories tables may have changed: what the process kept from
//! reading them before is stale from then on.
std::uint64_t catalogue_generation();
//! A statement that may have changed them has run (or become visible, at its transaction's end).
void note_catalogue_change();

//! The libpq keyword/value string for `settings`, every value quoted (exposed for the tests).
std::string metadata_conninfo(const MetadataConnectionSettings& settings, const PgLimits& limits);
std::string metadata_conninfo(const MetadataConnectionSettings& settings, int connect_timeout_sec);

}  // namespace brenmoor::base
