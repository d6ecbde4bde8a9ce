#pragma once
// A MariaDB login of its own for one script load: granted the database being loaded alone, so
// whatever the script says, the server lets it write nowhere else.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/mariadb/mysql_connect.h"

namespace brenmoor::db_engines {

inline constexpr std::string_view LOAD_LOGIN_PREFIX = "brenmoor_load_";

class MysqlLoadLogin {
 public:
  //! Creates a login granted every right on `database` alone (no SET USER: the objects that carry a
  //! definer are the panel's to make). Held, by a named lock, while this object lives. Throws one
  //! of the LOAD_LOGIN_* texts where `admin` cannot make or grant one: no load runs without it.
  //! `referenced`: (database, table) of other databases' tables its foreign keys may name (REFERENCES
  //! on each of them alone).
  MysqlLoadLogin(const Credentials& admin, const std::string& database,
                 const std::vector<std::pair<std::string, std::string>>& referenced = {});
  //! Drops the login.
  ~MysqlLoadLogin();
  MysqlLoadLogin(const MysqlLoadLogin&) = delete;
  MysqlLoadLogin& operator=(const MysqlLoadLogin&) = delete;

  //! The credentials the load's clients use.
  const Credentials& creds() const { return *login_; }

 private:
  void drop();
  Credentials admin_;
  std::optional<Credentials> login_;
  std::string account_;  // 'name'@'host' as SQL
  MysqlHandle held_;     // holds the login's named lock
  long long journal_id_ = 0;  // its row in the panel's journal (login_journal.h); 0: none
};

inline constexpr const char* LOAD_LOGIN_NO_CREATE_USER =
    "The MariaDB load needs a login of its own, granted the database being loaded alone, and the server's "
    "registered login may not create one (it lacks CREATE USER). Nothing was changed.";
inline constexpr const char* LOAD_LOGIN_NO_GRANT =
    "The MariaDB load needs a login of its own, granted the database being loaded alone, and the server's "
    "registered login may not grant it that database (it lacks GRANT OPTION or rights on it). Nothing was "
    "changed.";
inline constexpr const char* LOAD_LOGIN_NO_HOST =
    "The MariaDB load needs a login of its own, and the server names no host for the panel's connection, so "
    "the login cannot be made for it. Nothing was changed.";
inline constexpr const char* LOAD_LOGIN_NO_REFERENCE =
    "A foreign key of the backup references table {table} of another database, and the server would not let "
    "the load reference it: {details}. Nothing was changed.";
inline constexpr const char* LOAD_LOGIN_NOT_MADE =
    "The MariaDB load needs a login of its own, and the server's registered login could not make one. Nothing "
    "was changed.";

//! Makes and drops a load login, as a load will, before anything of a restore is made. Throws as
//! MysqlLoadLogin does.
void check_mysql_load_login(const Credentials& admin);

//! Ends and drops the account `user`@`host`, a load login of the panel's journal whose run is gone;
//! nothing to do when it is not there. Throws.
void drop_left_mysql_load_login(const Credentials& admin, const std::string& user, const std::string& host);
//! (user, host) of every account whose user name carries the panel's prefix: for the log and the
//! leftovers list, never a reason to act. Throws.
std::vector<std::pair<std::string, std::string>> mysql_panel_named_accounts(const Credentials& admin);

//! Tests: told the name of every load login this process makes (null: none is told).
void _observe_mysql_load_logins(std::function<void(const std::string&)> observer);

}  // namespace brenmoor::db_engines
