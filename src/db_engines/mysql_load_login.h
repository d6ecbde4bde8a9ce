#pragma once
// A MariaDB login of its own for one script load: granted the database being loaded alone, so
// whatever the script says, the server lets it write nowhere else.
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/base.h"
#include "db_engines/mysql_connect.h"

namespace brenmoor::db_engines {

inline constexpr std::string_view LOAD_LOGIN_PREFIX = "brenmoor_load_";

class MysqlLoadLogin {
 public:
  //! Creates a login granted every right on `database` alone, and SET USER so the script's objects
  //! keep their definers, where `admin` may create and grant one; else the load keeps `admin`
  //! (reason() says why). Held, by a named lock, while this object lives. Never throws.
  MysqlLoadLogin(const Credentials& admin, const std::string& database);
  //! Drops the login.
  ~MysqlLoadLogin();
  MysqlLoadLogin(const MysqlLoadLogin&) = delete;
  MysqlLoadLogin& operator=(const MysqlLoadLogin&) = delete;

  //! The credentials the load's clients use: the login, or `admin` when there is none.
  const Credentials& creds() const { return login_ ? *login_ : admin_; }
  bool active() const { return login_.has_value(); }
  const std::string& reason() const { return reason_; }

 private:
  void drop();
  Credentials admin_;
  std::optional<Credentials> login_;
  std::string account_;  // 'name'@'host' as SQL
  MysqlHandle held_;     // holds the login's named lock
  std::string reason_;
};

//! Drops the load logins on the server of `admin` that no live load holds (a killed run's). The
//! logins dropped; throws when the accounts cannot be listed.
int sweep_mysql_load_logins(const Credentials& admin);

}  // namespace brenmoor::db_engines
