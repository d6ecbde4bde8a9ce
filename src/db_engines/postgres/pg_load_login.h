#pragma once
// A PostgreSQL login of its own for one script load: no superuser, no role or database creation,
// no replication, no RLS bypass and no membership in any role. Its password reaches the server
// only as a SCRAM verifier computed here. It owns the database being loaded
// and nothing else, so whatever code the database carries (checks, domains, generated columns,
// index expressions, triggers) runs while it loads with no more rights than that database.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

inline constexpr std::string_view PG_LOAD_LOGIN_PREFIX = "brenmoor_load_";
//! The name a load login takes when it stays as the owner of what it made (see stay_as_owner).
inline constexpr std::string_view PG_KEPT_OWNER_PREFIX = "brenmoor_owner_";

//! Whether the role named by $1 has more rights than any one database: a superuser, the asking
//! session's own login (the registered one), a load login, or a member of the roles that reach the
//! server's files and programs. One row, "true" or "false", when the role exists; none otherwise.
inline const std::string PG_POWERFUL_ROLE_SQL =
    "SELECT (r.rolsuper OR r.rolname OPERATOR(pg_catalog.=) pg_catalog.current_user() OR "
    "pg_catalog.starts_with(r.rolname, '" + std::string(PG_LOAD_LOGIN_PREFIX) + "') OR "
    "pg_catalog.pg_has_role(r.oid, 'pg_execute_server_program', 'MEMBER') OR "
    "pg_catalog.pg_has_role(r.oid, 'pg_read_server_files', 'MEMBER') OR "
    "pg_catalog.pg_has_role(r.oid, 'pg_write_server_files', 'MEMBER'))::text "
    "FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $1::text";

//! The load cannot run under a login of its own; the text names what the server lacks. Nothing
//! was created when it is thrown.
class PgLoadLoginRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PgLoadLogin {
 public:
  //! Creates the login through `admin` and proves it signs in as `admin` does (same host and port).
  //! Held, by an advisory lock on a session of `admin`, while this object lives. Throws
  //! PgLoadLoginRefused when `admin` may not create roles or the server does not let the login in.
  explicit PgLoadLogin(const Credentials& admin);
  //! Drops the login when it still exists (a database it still owns keeps it: the sweep's then).
  ~PgLoadLogin();
  PgLoadLogin(const PgLoadLogin&) = delete;
  PgLoadLogin& operator=(const PgLoadLogin&) = delete;

  //! The credentials every connection of the load signs in with.
  const Credentials& creds() const { return login_; }
  const Credentials& admin() const { return admin_; }
  const std::string& name() const { return login_.username; }

  //! Makes the login the owner of `database`, over `conn` (a session of `admin`). Throws.
  void own(pqxx::connection& conn, const std::string& database) const;
  //! After the load: what the login owns in `database` (and `database` itself) goes to `owner`
  //! (empty: `admin`), its privileges there go, and the login is dropped. After a failed load
  //! (`loaded` false) that would go to `admin`, the login's objects are dropped instead and only the
  //! database goes to it. Throws with the server's message.
  void finish(const std::string& database, const std::string& owner = {}, bool loaded = true);
  //! After a load that went through: the login stays as the owner of `database` and of what it made
  //! there, with no login and no password, under a name the sweep leaves alone (PG_KEPT_OWNER_PREFIX
  //! and the same suffix); what it was lent for the load (foreign-data wrappers) is taken back. Its
  //! new name. Throws with the server's message.
  std::string stay_as_owner(const std::string& database);
  //! Drops the login; false (logged) when it could not be dropped. Never throws.
  bool drop() noexcept;
  //! Whether the login is gone (finished or dropped).
  bool dropped() const { return dropped_; }

 private:
  Credentials admin_;
  Credentials login_;
  std::unique_ptr<pqxx::connection> held_;  // holds the login's advisory lock
  bool dropped_ = false;
};

//! Keeps `login` as the one every load into `database` on its server signs in with, until
//! forget_pg_load_login (a scratch database is made owned by its login and keeps it until it goes).
void keep_pg_load_login(const std::string& database, std::shared_ptr<PgLoadLogin> login);
//! The login kept for `database` on the server of `admin`; null when none is.
std::shared_ptr<PgLoadLogin> pg_load_login_of(const Credentials& admin, const std::string& database);
//! Lets the kept login of `database` go (dropped when no load holds it any more). Never throws.
void forget_pg_load_login(const Credentials& admin, const std::string& database) noexcept;

//! Drops the load logins on the server of `admin` that no live load holds (a killed run's): what
//! they still own goes to `admin` first, database by database. The logins dropped; throws when the
//! roles cannot be listed.
int sweep_pg_load_logins(const Credentials& admin);

//! Tests: told the name of every load login this process makes (null: none is told).
void _observe_pg_load_logins(std::function<void(const std::string&)> observer);

}  // namespace brenmoor::db_engines
