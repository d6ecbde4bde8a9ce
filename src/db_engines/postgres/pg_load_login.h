#pragma once
// A PostgreSQL login of its own for one script load: no superuser, no role or database creation,
// no replication, no RLS bypass and no membership in any role. Its password reaches the server
// only as a SCRAM verifier computed here. It owns the database being loaded
// and nothing else, so whatever code the database carries (checks, domains, generated columns,
// index expressions, triggers) runs while it loads with no more rights than that database.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

#include "db_engines/base.h"
#include "db_engines/load_owner.h"
#include "db_engines/postgres/pg_session_bank.h"

namespace brenmoor::db_engines {

//! Every role the panel makes starts so: no file's owner, grantee or copied role is one of them.
inline constexpr std::string_view PG_PANEL_ROLE_PREFIX = "brenmoor_";
inline constexpr std::string_view PG_LOAD_LOGIN_PREFIX = "brenmoor_load_";
//! The name a load login takes when it stays as the owner of what it made (see stay_as_owner).
inline constexpr std::string_view PG_KEPT_OWNER_PREFIX = "brenmoor_owner_";

//! The SCRAM iterations of a load login's verifier. They slow the guessing of a chosen password
//! from its stored verifier; a load login's is 192 random bits, used by the panel alone for the
//! load's few minutes, so they buy it nothing, while each sign-in of the load (eight a restore)
//! computes them again on the panel's side: 4096, libpq's own count, cost milliseconds each.
inline constexpr int PG_LOAD_LOGIN_SCRAM_ITERATIONS = 16;
//! The SCRAM-SHA-256 verifier the server stores for `password` (ASCII, which SASLprep leaves as it
//! is) with `salt` and `iterations`, in the server's own form. Throws for iterations below 1.
std::string pg_scram_verifier(std::string_view password, std::string_view salt, int iterations);

// The owner-could rule (pg_owner_could_sql) stands with the load plan: db_engines/load_owner.h.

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
  //! After the load: what the login owns in `database` (and `database` itself) goes to `owner`, its
  //! privileges there go, and the login is dropped. With no owner (a copy whose login loaded
  //! nothing) only the database goes to `admin`, and anything the login made there is dropped. After
  //! a failed load (`loaded` false) the login's objects are dropped, never handed to anyone; the
  //! database goes to `owner`, or with none stays the login's (a scratch: the login goes with it).
  //! Throws with the server's message.
  void finish(const std::string& database, const std::string& owner = {}, bool loaded = true);
  //! The same over `in_database`, a session of `admin` on the database loaded.
  void finish(pqxx::connection& in_database, const std::string& owner, bool loaded);
  //! The name stay_as_owner gives the login.
  std::string kept_name() const;
  //! After a load that went through: the login stays as the owner of `database` and of what it made
  //! there, with no login and no password, under a name the sweep leaves alone (PG_KEPT_OWNER_PREFIX
  //! and the same suffix); what it was lent for the load (foreign-data wrappers) is taken back. Its
  //! new name. Throws with the server's message.
  std::string stay_as_owner(const std::string& database);
  //! The same over `in_database`, a session of `admin` on the database loaded.
  std::string stay_as_owner(pqxx::connection& in_database);
  //! The session of `admin` on the maintenance database that holds the login's lock: the caller
  //! may run its own statements on it meanwhile and leaves it as it found it (no open transaction,
  //! its settings back).
  pqxx::connection& session() const { return *held_; }
  //! Opens `sessions` sessions of the login on `database`, then lets the login sign in no more
  //! (NOLOGIN, set through `admin`: no role can undo that for itself) and ends any other session
  //! of it. Every later session the panel opens as the login is one of these (pg_session_bank.h),
  //! while the bank lives. Throws with the server's message.
  std::unique_ptr<pq::SessionBank> shut_behind(const std::string& database, int sessions);
  //! Drops the login; false (logged) when it could not be dropped. Never throws.
  bool drop() noexcept;
  //! Whether the login is gone (finished or dropped).
  bool dropped() const { return dropped_; }

 private:
  Credentials admin_;
  Credentials login_;
  std::unique_ptr<pqxx::connection> held_;  // holds the login's advisory lock
  bool dropped_ = false;
  long long journal_id_ = 0;  // its row in the panel's journal (login_journal.h); 0: none
  long long owner_row_ = 0;   // the row of the role it stays as (stay_as_owner); 0: none
};

//! While it lives, the statements of `session` (a login's session()) end after `limit`, as those
//! of a session opened with that statement limit would; the session's own setting comes back after.
class PgSessionLimit {
 public:
  PgSessionLimit(pqxx::connection& session, std::chrono::milliseconds limit);
  ~PgSessionLimit();
  PgSessionLimit(const PgSessionLimit&) = delete;
  PgSessionLimit& operator=(const PgSessionLimit&) = delete;

 private:
  pqxx::connection& session_;
};

//! Keeps `login` as the one every load into `database` on its server signs in with, until
//! forget_pg_load_login (a scratch database is made owned by its login and keeps it until it goes).
void keep_pg_load_login(const std::string& database, std::shared_ptr<PgLoadLogin> login);
//! The login kept for `database` on the server of `admin`; null when none is.
std::shared_ptr<PgLoadLogin> pg_load_login_of(const Credentials& admin, const std::string& database);
//! Lets the kept login of `database` go (dropped when no load holds it any more). Never throws.
void forget_pg_load_login(const Credentials& admin, const std::string& database) noexcept;

//! What the sweep found a leftover load login had made outside its load, before it dropped it.
struct PgOutsideObjects {
  std::string login, database;
  std::vector<std::string> objects;  // as the server describes them ("function public.f()")
};

//! Ends and drops `name`, a load login of the panel's journal whose run is gone, as a load's end
//! does, never handing anything on: `database` (the one the journal says it was given), when it
//! still owns it, is dropped, its sessions ended first; what it owns in any other database is
//! dropped there, logged and told to `outside`; then the login goes. A database it owns that is not
//! `database` keeps it: throws, changing nothing. Nothing to do when it is not there. Throws with
//! the server's message.
void drop_left_pg_load_login(const Credentials& admin, const std::string& name, const std::string& database,
                             const std::function<void(const PgOutsideObjects&)>& outside = {});
//! A role the journal says the panel kept as an owner (`login`: the name it had, for one cut before
//! its rename) is dropped when it owns and holds nothing any more. True when it is gone. Throws.
bool drop_pg_owner_if_unused(const Credentials& admin, const std::string& owner, const std::string& login = {});

//! A role whose name carries the panel's prefix, as the server shows it: for the log and the
//! leftovers list, never a reason to act.
struct PgPanelNamedRole {
  std::string name;
  bool can_login = false;
  std::string databases;  // the databases it owns, comma-separated
  long long objects = 0;  // the other objects it owns, in every database
};
//! Every role of the panel's prefix on the server of `admin`. Throws.
std::vector<PgPanelNamedRole> pg_panel_named_roles(const Credentials& admin);

//! Tests: told the name of every load login this process makes (null: none is told).
void _observe_pg_load_logins(std::function<void(const std::string&)> observer);

}  // namespace brenmoor::db_engines
