#pragma once
// The one way the panel opens a MySQL/MariaDB connection: time-outs on connect and on every read
// and write, utf8mb4, LOAD DATA LOCAL off unless the caller's own batches need it, and the lock-wait
// limits of the panel's statements.
#include <memory>
#include <optional>
#include <string>

#include "db_engines/base.h"

struct st_mysql;

namespace brenmoor::db_engines {

struct MysqlCloser {
  void operator()(st_mysql* m) const;
};
using MysqlHandle = std::unique_ptr<st_mysql, MysqlCloser>;

struct MysqlConnectOptions {
  std::optional<std::string> database;
  unsigned connect_timeout_sec = 10;
  //! Client read and write limit; 0: the panel's statement limit and 10 s more.
  unsigned io_timeout_sec = 0;
  //! Lock waits end on the server after the panel's statement limit (off for long copies).
  bool lock_wait_limits = true;
  //! LOAD DATA LOCAL, only for the table copy's own batches; a server can never ask for a file.
  bool local_infile = false;
  //! More "SESSION x = y" assignments for the connect-time SET (e.g. "SESSION time_zone = '+00:00'").
  std::string session_settings;
  //! The largest packet the client takes; 0: the library's own limit.
  unsigned long max_packet_bytes = 0;
};

//! Opens a connection to the server of `creds` (no user: "root"; port 0: 3306; no host: the local
//! socket). Throws std::runtime_error with the client's message when it cannot connect.
MysqlHandle open_mysql(const Credentials& creds, const MysqlConnectOptions& options = {});

}  // namespace brenmoor::db_engines
