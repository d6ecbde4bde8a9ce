#pragma once
// Internal: one metadata connection per access, parameters always bound, errors carry SQLSTATE.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/pg_limits.h"

namespace brenmoor::base {
class PooledConnection;
enum class StatementEffect;  // base/metadata_connection.h
}

namespace brenmoor::metadata::db {

//! A database error; `sqlstate` is empty for connection failures.
class Error : public std::runtime_error {
 public:
  Error(const std::string& what, std::string sqlstate)
      : std::runtime_error(what), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

//! One bound parameter: text, binary (bytea) or NULL.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};
inline Param txt(std::string s) { return Param{std::move(s), false}; }
inline Param num(long long v) { return Param{std::to_string(v), false}; }
inline Param bin(std::string s) { return Param{std::move(s), true}; }
inline Param maybe_txt(const std::optional<std::string>& s) { return Param{s, false}; }
inline Param boolean(bool v) { return Param{std::string(v ? "true" : "false"), false}; }

using Row = std::vector<std::optional<std::string>>;

//! A result with its columns: names, type OIDs, and the client encoding its text is in ("UTF8").
struct Result {
  std::vector<std::string> names;
  std::vector<unsigned> types;
  std::string client_encoding;
  std::vector<Row> rows;
};

//! One metadata connection; closed when the object goes.
class Conn {
 public:
  //! Opens the metadata database (or `database`, e.g. "postgres") with a connect time-out.
  //! Throws Error.
  static Conn open(int timeout_sec = 5, const std::optional<std::string>& database = std::nullopt);
  //! The same for a server and database named in `settings` (a login of its own). Throws Error.
  static Conn open_at(const base::MetadataConnectionSettings& settings, int timeout_sec = 5);
  //! A connection of its own (never pooled) with `limits`, e.g. the transfer limits of a long load.
  static Conn open_at(const base::MetadataConnectionSettings& settings, const base::PgLimits& limits);
  //! Takes a connection made elsewhere (a test's connector); it is given back or closed as that
  //! handle says.
  static Conn adopt(base::PooledConnection conn);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  //! Runs one statement with bound parameters; values come back as text (bytea as "\\x..." hex).
  std::vector<Row> exec(const std::string& sql, const std::vector<Param>& params = {});
  //! The same with the columns' names and types.
  Result query(const std::string& sql, const std::vector<Param>& params = {});
  //! exec and query for a page's plain read of `db_servers` or `repositories` alone: the answer is
  //! kept for the process until a statement that may change those tables runs (or a second has
  //! passed: another process's writes are not seen). Any other statement runs as exec would.
  std::vector<Row> exec_kept(const std::string& sql, const std::vector<Param>& params = {});
  Result query_kept(const std::string& sql, const std::vector<Param>& params = {});
  //! Decodes a bytea column value ("\x..." hex) to its bytes.
  static std::string bytea(const std::string& text);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  Result query(const std::string& sql, const std::vector<Param>& params, bool keep);
  Result run(const std::string& sql, const std::vector<Param>& params, base::StatementEffect effect);
  std::unique_ptr<Impl> impl_;
};

//! A column value as a whole number / a number / a boolean ("t"); throws Error for NULL or other text.
long long as_int(const std::optional<std::string>& v);
double as_double(const std::optional<std::string>& v);
bool as_bool(const std::optional<std::string>& v);

//! BEGIN on `c` now; commit() ends it, otherwise it is rolled back when this goes (a connection
//! whose rollback fails stays in its transaction, and the pool closes it). Throws Error.
class Transaction {
 public:
  explicit Transaction(Conn& c);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  //! Conn::exec inside the transaction.
  std::vector<Row> exec(const std::string& sql, const std::vector<Param>& params = {});
  //! COMMIT; throws Error (the server has then ended the transaction).
  void commit();

 private:
  Conn& c_;
  bool open_ = true;
};

//! The metadata database name: the configuration's DB_NAME ("Brenmoor" by default) unless set;
//! tests point it at a scratch database.
std::string metadata_database_name();
void set_metadata_database_name_for_tests(const std::string& name);

//! Replaces the process configuration's metadata server (host, port, user, password; the database
//! name is ignored) for every later connection, or restores it with nullopt. Used when the setup
//! wizard moves the metadata database, and by tests.
void set_metadata_server(const std::optional<base::MetadataConnectionSettings>& settings);
//! The server every metadata connection goes to now.
base::MetadataConnectionSettings metadata_server();

//! Runs `fn` between BEGIN and COMMIT on `c`; any exception rolls back and is passed on.
template <typename Fn>
void in_transaction(Conn& c, Fn&& fn) {
  c.exec("BEGIN");
  try {
    fn();
    c.exec("COMMIT");
  } catch (...) {
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace brenmoor::metadata::db
