#pragma once
// Internal: one metadata connection per access, parameters always bound, errors carry SQLSTATE.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config.h"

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

using Row = std::vector<std::optional<std::string>>;

//! One metadata connection; closed when the object goes.
class Conn {
 public:
  //! Opens the metadata database (or `database`, e.g. "postgres") with a connect time-out.
  //! Throws Error.
  static Conn open(int timeout_sec = 5, const std::optional<std::string>& database = std::nullopt);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  //! Runs one statement with bound parameters; values come back as text (bytea as "\\x..." hex).
  std::vector<Row> exec(const std::string& sql, const std::vector<Param>& params = {});
  //! Decodes a bytea column value ("\x..." hex) to its bytes.
  static std::string bytea(const std::string& text);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! The metadata database name: the configuration's DB_NAME ("Brenmoor" by default) unless set;
//! tests point it at a scratch database.
std::string metadata_database_name();
void set_metadata_database_name(const std::string& name);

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
