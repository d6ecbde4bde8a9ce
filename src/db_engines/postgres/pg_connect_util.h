#pragma once
// PostgreSQL connections with UTF-8 client encoding and readable error texts, also for servers that
// answer in a Windows code page.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "base/pg_limits.h"
#include "db_engines/base.h"

namespace brenmoor::db_engines {

//! Named libpq connection parameters (host, port, user, password, dbname, connect_timeout...).
using PgParams = std::map<std::string, std::string>;

//! Bytes that had to be UTF-8 text and were not.
class TextDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A failure libpq or the server reported. `first_arg` is the message as received (may be in a
//! Windows code page), `server_error` the server's error text of a failed command, if any.
class PgClientError : public std::runtime_error {
 public:
  PgClientError(const std::string& text, std::optional<std::string> first_arg, std::string server_error = {})
      : std::runtime_error(text), first_arg(std::move(first_arg)), server_error(std::move(server_error)) {}
  std::optional<std::string> first_arg;
  std::string server_error;
};

//! The connection could not be opened. `cause` is set when libpq's message was not UTF-8.
class PgConnectionError : public PgClientError {
 public:
  using PgClientError::PgClientError;
  std::exception_ptr cause;
  std::string raw_message;  // libpq's message as received (bytes of any code page)
};

// Table keys: shown through etext in the language of whoever is served.
inline constexpr const char* PG_UNREADABLE_CONNECT_MESSAGE =
    "The PostgreSQL error message cannot be read (Windows encoding). Check the login details and whether the "
    "server listens on the given port.";
inline constexpr const char* PG_WINDOWS_ENCODING_HINT =
    "The PostgreSQL server answered in a Windows encoding (not UTF-8). Check the host, port, user and password. "
    "If the password is right, make sure the PostgreSQL service is running.";

//! Sets PGCLIENTENCODING=UTF8 when absent. The start-up sequence calls it once, before any worker
//! thread runs (pg_connect itself never changes the environment).
void ensure_pg_client_encoding_env();

//! The panel's own queries on a server under backup: 8 s to connect, the short statement limit.
base::PgLimits server_query_limits(int connect_timeout_sec = 8);

//! Which names a session's unqualified SQL can meet.
enum class PgPath {
  catalog_only,    //!< search_path pinned to pg_catalog: the panel's own questions (see pg_own_questions.h)
  server_default,  //!< the server's default path: a script's statements, the panel's own metadata database
};

//! The parameters with client_encoding UTF8 and the keywords of `limits` added (connect_timeout 8
//! by default), and for PgPath::catalog_only the startup option `-c search_path=pg_catalog`, which
//! neither ALTER DATABASE nor ALTER ROLE settings override; a parameter the caller gave is never
//! replaced (an `options` of its own keeps its words, the pin after them).
PgParams pg_connect_params(PgParams params, const base::PgLimits& limits = server_query_limits(),
                           PgPath path = PgPath::server_default);
//! A keyword/value connection string with every value quoted, so no value can set another keyword.
std::string pg_conninfo(const PgParams& params);

//! The connection parameters of `dbname` on the server of `creds` (no host: the local socket; port 0:
//! 5432; no user: "postgres"): the one place that turns credentials into libpq parameters.
PgParams pg_credential_params(const Credentials& creds, const std::string& dbname);

//! THE way to open a connection to a server under backup, pinned to pg_catalog's names unless
//! `path` says otherwise. Throws PgConnectionError (libpq's message, or the fixed Polish text when
//! that message is not UTF-8). The caller owns and closes the connection.
std::unique_ptr<pqxx::connection> pg_connect(const PgParams& params,
                                             const base::PgLimits& limits = server_query_limits(),
                                             PgPath path = PgPath::catalog_only);
//! The same for `dbname` on the server of `creds` (no host: the local socket; port 0: 5432; no
//! user: "postgres").
std::unique_ptr<pqxx::connection> pg_connect(const Credentials& creds, const std::string& dbname,
                                             const base::PgLimits& limits = server_query_limits(),
                                             PgPath path = PgPath::catalog_only);

//! A text the user can read for any error (see the checks in the source).
std::string safe_pg_error_message(const std::exception& exc);
//! Strict decoding: UTF-8, then Windows-1250, Windows-1252, ISO-8859-1 (always succeeds).
std::string _decode_maybe_bytes(std::string_view bytes);
//! Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace brenmoor::db_engines
