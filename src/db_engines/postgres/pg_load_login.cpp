#include "db_engines/postgres/pg_load_login.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <pqxx/pqxx>
#include <vector>

#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_libpq.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

// The advisory lock of a login: this pair's first half, and the login's random part as the second,
// so no scratch claim (one 64-bit key) ever meets it.
constexpr std::int32_t kLockSpace = 0x62726c6c;

std::uint32_t lock_key(const std::string& name) {
  const std::string tail = name.substr(std::min(name.size(), PG_LOAD_LOGIN_PREFIX.size()));
  std::uint32_t h = 2166136261u;  // FNV-1a: every name gets a key, also one of another shape
  for (unsigned char c : tail) h = (h ^ c) * 16777619u;
  return h;
}

std::string ident(const std::string& name) { return util::enclose_doubling(name, '"'); }

pqxx::result run(pqxx::connection& c, const std::string& sql) {
  pqxx::nontransaction tx(c);
  return tx.exec(sql);
}

std::string server_text(const std::exception& e) { return util::trim(safe_pg_error_message(e)); }

std::unique_ptr<pqxx::connection> admin_session(const Credentials& admin,
                                                const std::string& db = "postgres") {
  try {
    return pg_connect(admin, db, base::transfer_limits(10));
  } catch (const PgConnectionError& e) {
    throw std::runtime_error(util::trim(e.raw_message.empty() ? e.what() : e.raw_message));
  }
}

//! Moves what `login` owns in the database of `c` (and the shared objects it owns) to the session's
//! user, and drops its privileges there.
void hand_back(pqxx::connection& c, const std::string& login) {
  run(c, "REASSIGN OWNED BY " + ident(login) + " TO CURRENT_USER");
  run(c, "DROP OWNED BY " + ident(login));
}

//! What `login` made in the database of `c` goes to `owner` (empty: the session's user), its
//! privileges there go. A failed load's objects never go to the session's user: they are dropped,
//! and only the database itself is handed over.
void hand_over(pqxx::connection& c, const std::string& login, const std::string& owner, bool loaded) {
  const std::string to = owner.empty() ? "CURRENT_USER" : ident(owner);
  if (loaded || !owner.empty()) {
    run(c, "REASSIGN OWNED BY " + ident(login) + " TO " + to);
  } else {
    const std::string db = run(c, "SELECT pg_catalog.current_database()")[0][0].c_str();
    run(c, "ALTER DATABASE " + ident(db) + " OWNER TO " + to);
  }
  run(c, "DROP OWNED BY " + ident(login));
}

//! The SCRAM verifier of `password` for `user`, computed by libpq on this side over a session of
//! `admin`: the server, and whatever it logs, never sees the password itself.
std::string scram_verifier(const Credentials& admin, const std::string& user, const std::string& password) {
  pq::PgConn c;
  c.conn = PQconnectdb(
      pg_conninfo(pg_connect_params(pg_credential_params(admin, "postgres"), base::transfer_limits(10)))
          .c_str());
  if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(pq::server_message(c.conn));
  char* made = PQencryptPasswordConn(c.conn, password.c_str(), user.c_str(), "scram-sha-256");
  if (!made) throw std::runtime_error(pq::server_message(c.conn));
  std::string verifier(made);
  PQfreemem(made);
  return verifier;
}

std::mutex g_kept_mutex;
std::map<std::string, std::shared_ptr<PgLoadLogin>> g_kept;  // by server and database

std::string kept_key(const Credentials& c, const std::string& database) {
  return util::lower_ascii(util::trim(c.host)) + ":" + std::to_string(login_port("postgres", c.port)) + "/" +
         database;
}

std::mutex g_observer_mutex;
std::function<void(const std::string&)> g_observer;

}  // namespace

void _observe_pg_load_logins(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

PgLoadLogin::PgLoadLogin(const Credentials& admin) : admin_(admin), login_(admin) {
  login_.username = std::string(PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  login_.password = util::hex_encode(util::random_bytes(24));
  const std::string who = admin.username.empty() ? "postgres" : admin.username;
  try {
    held_ = admin_session(admin);
  } catch (const std::exception& e) {
    throw PgLoadLoginRefused(
        etext("The temporary login of the load could not be made: {details}. Nothing was changed.",
              {{"details", e.what()}}));
  }
  bool super = false;
  try {
    const auto rights =
        run(*held_, "SELECT rolsuper, rolcreaterole, rolcreatedb FROM pg_roles WHERE rolname = current_user");
    super = !rights.empty() && rights[0][0].as<bool>();
    if (rights.empty() || !(super || rights[0][1].as<bool>()))
      throw PgLoadLoginRefused(etext(
          "The registered login {login} may not create roles (CREATEROLE): every load runs under a temporary "
          "login of its own, which it makes. Give it CREATEROLE, or register a login that has it. Nothing "
          "was "
          "changed.",
          {{"login", who}}));
    // Every load goes into a new database first: without CREATEDB it would fail half-way, in the
    // server's words.
    if (!super && !rights[0][2].as<bool>())
      throw PgLoadLoginRefused(etext(
          "The registered login {login} may not create databases (CREATEDB): every load goes into a new database "
          "of its own first. Give it CREATEDB, or register a login that has it. Nothing was changed.",
          {{"login", who}}));
    run(*held_, "SELECT pg_advisory_lock(" + std::to_string(kLockSpace) + ", " +
                    std::to_string(static_cast<std::int32_t>(lock_key(name()))) + ")");
    {
      std::lock_guard lock(g_observer_mutex);
      if (g_observer) g_observer(name());
    }
    const std::string verifier = scram_verifier(admin, name(), login_.password);
    run(*held_, "CREATE ROLE " + ident(name()) +
                    " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD " +
                    held_->quote(verifier));
  } catch (const PgLoadLoginRefused&) {
    throw;
  } catch (const std::exception& e) {
    throw PgLoadLoginRefused(
        etext("The temporary login of the load could not be made: {details}. Nothing was changed.",
              {{"details", server_text(e)}}));
  }
  try {
    // A login that is not a superuser hands databases and objects to the new one only as its member.
    if (!super) run(*held_, "GRANT " + ident(name()) + " TO CURRENT_USER");
  } catch (const std::exception& e) {
    const std::string why = server_text(e);
    drop();
    throw PgLoadLoginRefused(
        etext("The temporary login of the load could not be made: {details}. Nothing was changed.",
              {{"details", why}}));
  }
  // Signed in as the load's connections will be: the same host and port. A refused database
  // (CONNECT revoked on the maintenance database) still proves the server let it in.
  try {
    pg_connect(login_, "postgres", base::transfer_limits(10));
  } catch (const std::exception& e) {
    const std::string why = util::trim(e.what());
    if (why.find("permission denied for database") == std::string::npos) {
      drop();
      throw PgLoadLoginRefused(etext(
          "The server does not let the load's temporary login sign in as the registered login {login} does "
          "({details}). Let pg_hba.conf admit every login from this panel's address with a password method. "
          "Nothing was changed.",
          {{"login", who}, {"details", why}}));
    }
  }
}

PgLoadLogin::~PgLoadLogin() { drop(); }

void PgLoadLogin::own(pqxx::connection& conn, const std::string& database) const {
  run(conn, "ALTER DATABASE " + ident(database) + " OWNER TO " + ident(name()));
}

void PgLoadLogin::finish(const std::string& database, const std::string& owner, bool loaded) {
  {
    const auto c = admin_session(admin_, database);
    hand_over(*c, name(), owner, loaded);
  }
  if (!drop()) throw std::runtime_error("the load's login " + name() + " could not be dropped");
}

std::string PgLoadLogin::stay_as_owner(const std::string& database) {
  const std::string kept = std::string(PG_KEPT_OWNER_PREFIX) + name().substr(PG_LOAD_LOGIN_PREFIX.size());
  const auto c = admin_session(admin_, database);
  pqxx::result lent;
  {
    pqxx::nontransaction tx(*c);
    lent = tx.exec_params(
        "SELECT w.fdwname FROM pg_catalog.pg_foreign_data_wrapper w, pg_catalog.aclexplode(w.fdwacl) a JOIN "
        "pg_catalog.pg_roles r ON r.oid = a.grantee WHERE r.rolname = $1::text",
        name());
  }
  for (const auto& row : lent)
    run(*c, "REVOKE ALL ON FOREIGN DATA WRAPPER " + ident(row[0].c_str()) + " FROM " + ident(name()));
  run(*c, "ALTER ROLE " + ident(name()) + " NOLOGIN PASSWORD NULL");
  run(*c, "ALTER ROLE " + ident(name()) + " RENAME TO " + ident(kept));
  dropped_ = true;  // it is no load's login any more
  return kept;
}

bool PgLoadLogin::drop() noexcept {
  if (dropped_) return true;
  const std::string sql = "DROP ROLE IF EXISTS " + ident(name());
  try {
    try {
      run(*held_, sql);
    } catch (const pqxx::broken_connection&) {
      // The held session may have been lost during a long load: a fresh one drops it.
      run(*admin_session(admin_), sql);
    }
    dropped_ = true;
  } catch (const std::exception& e) {
    spdlog::warn("postgres load login {} not dropped (the next start drops it): {}", name(), server_text(e));
  }
  return dropped_;
}

void keep_pg_load_login(const std::string& database, std::shared_ptr<PgLoadLogin> login) {
  if (!login) return;
  const std::string key = kept_key(login->admin(), database);
  std::lock_guard lock(g_kept_mutex);
  g_kept[key] = std::move(login);
}

std::shared_ptr<PgLoadLogin> pg_load_login_of(const Credentials& admin, const std::string& database) {
  std::lock_guard lock(g_kept_mutex);
  const auto it = g_kept.find(kept_key(admin, database));
  return it == g_kept.end() ? nullptr : it->second;
}

void forget_pg_load_login(const Credentials& admin, const std::string& database) noexcept {
  std::shared_ptr<PgLoadLogin> gone;  // dropped outside the lock
  std::lock_guard lock(g_kept_mutex);
  if (const auto it = g_kept.find(kept_key(admin, database)); it != g_kept.end()) {
    gone = std::move(it->second);
    g_kept.erase(it);
  }
}

int sweep_pg_load_logins(const Credentials& admin) {
  const auto c = admin_session(admin);
  int dropped = 0;
  for (const auto& row :
       run(*c, "SELECT oid, rolname FROM pg_roles WHERE rolname LIKE 'brenmoor\\_load\\_%'")) {
    const std::string oid = row[0].c_str(), name = row[1].c_str();
    const std::string held = run(*c,
                                 "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                                 "objsubid = 2 AND classid = " +
                                     std::to_string(static_cast<std::uint32_t>(kLockSpace)) +
                                     " AND objid = " + std::to_string(lock_key(name)))[0][0]
                                 .c_str();
    if (held != "0") continue;  // a live load holds it
    try {
      // What it still owns, database by database (a killed load's scratch, mostly).
      for (const auto& db :
           run(*c, "SELECT datname FROM pg_database WHERE datallowconn AND (datdba = " + oid +
                       " OR oid IN (SELECT dbid FROM pg_shdepend WHERE refclassid = "
                       "'pg_authid'::regclass AND refobjid = " +
                       oid + "))")) {
        const auto in_db = admin_session(admin, db[0].c_str());
        hand_back(*in_db, name);
      }
      hand_back(*c, name);
      run(*c, "DROP ROLE IF EXISTS " + ident(name));
      spdlog::info("postgres: removed the load login {} a stopped run left", name);
      ++dropped;
    } catch (const std::exception& e) {
      spdlog::warn("postgres: the load login {} a stopped run left stays: {}", name, server_text(e));
    }
  }
  return dropped;
}

}  // namespace brenmoor::db_engines
