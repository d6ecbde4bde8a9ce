/*
 * Turns credentials and options into a connected client handle: options go onto a fresh handle
 * first, because the library reads them while connecting, and the session settings travel as one
 * SET run at connect.
 */
#include "db_engines/mariadb/mysql_connect.h"

#include <mysql.h>

#include <algorithm>
#include <stdexcept>

#include "base/pg_limits.h"
#include "db_engines/engine_traits.h"

namespace brenmoor::db_engines {

// Kept out of line so that the header needs only the forward declaration of st_mysql.
void MysqlCloser::operator()(st_mysql* m) const { mysql_close(m); }

MysqlHandle open_mysql(const Credentials& creds, const MysqlConnectOptions& o) {
  MysqlHandle m(mysql_init(nullptr));
  if (!m) throw std::runtime_error("Missing dependency: MariaDB Connector/C (mysql_init failed)");
  // Rounded up to whole seconds, at least 1: 1500 ms gives 2, 0 ms gives 1.
  const unsigned int lock_wait_sec =
      static_cast<unsigned int>(std::max(1, (base::panel_statement_timeout_ms() + 999) / 1000));
  const unsigned int connect_timeout = std::max(1u, o.connect_timeout_sec);
  // Outlasts the server's lock wait, so its error can arrive before the client stops reading: 30 s
  // gives 40 s.
  const unsigned int io_timeout = o.io_timeout_sec ? o.io_timeout_sec : lock_wait_sec + 10;
  // Set even when off, so the library's built-in default never decides.
  const unsigned int local_files = o.local_infile ? 1 : 0;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_files);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (o.max_packet_bytes) mysql_options(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &o.max_packet_bytes);
  std::string init;
  if (o.lock_wait_limits)
    init = "SESSION lock_wait_timeout = " + std::to_string(lock_wait_sec) +
           ", SESSION innodb_lock_wait_timeout = " + std::to_string(lock_wait_sec);
  // The comma appears only after the lock limits; without them the text starts at the caller's
  // first assignment.
  if (!o.session_settings.empty()) init += (init.empty() ? "" : ", ") + o.session_settings;
  if (!init.empty()) {
    init = "SET " + init;
    mysql_options(m.get(), MYSQL_INIT_COMMAND, init.c_str());
  }
  const std::string user = login_user("mysql", creds.username);
  const auto port = static_cast<unsigned int>(login_port("mysql", creds.port));
  if (!mysql_real_connect(m.get(), creds.host.empty() ? nullptr : creds.host.c_str(), user.c_str(),
                          creds.password.c_str(), o.database ? o.database->c_str() : nullptr, port, nullptr, 0))
    throw std::runtime_error(mysql_error(m.get()));
  return m;
}

}  // namespace brenmoor::db_engines
