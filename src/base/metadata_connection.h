#pragma once
// THE one way to open a connection to the metadata database (or, by name, the server's "postgres"
// maintenance database). Every metadata access opens its own connection and drops it on every path:
// the returned object closes the connection when destroyed.
//
// Built on libpqxx 6.4 (pqxx::connection). Every connection value is passed as a single-quoted
// keyword/value pair (backslash and quote escaped), so no value - the database name above all - is
// ever read as a connection string or as further options.
//
// Throws:
//   pqxx::broken_connection  the server cannot be reached, refuses the login, or the database does
//                            not exist (what() is libpq's message; it never holds the password);
//   std::invalid_argument    a port outside 1..65535 or a time-out below 1 second.
#include <memory>
#include <string>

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

//! The libpq keyword/value string for `settings`, every value quoted (exposed for the tests).
std::string metadata_conninfo(const MetadataConnectionSettings& settings, const PgLimits& limits);
std::string metadata_conninfo(const MetadataConnectionSettings& settings, int connect_timeout_sec);

}  // namespace brenmoor::base
