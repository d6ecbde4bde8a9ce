#include "db_engines/postgres/pg_load_login.h"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <pqxx/pqxx>
#include <thread>
#include <utility>
#include <vector>

#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/login_journal.h"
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

std::string current_database(pqxx::connection& c) {
  return run(c, "SELECT pg_catalog.current_database()")[0][0].c_str();
}

//! What `login` made in the database of `c` goes to `owner` (empty, or a failed load: nowhere, it
//! is dropped), its privileges there go; the database itself, when the login owns it, goes to
//! `owner`, or to `to_maker` (the session's user) when that is set.
void hand_over(pqxx::connection& c, const std::string& login, const std::string& owner, bool loaded,
               bool to_maker) {
  if (loaded && !owner.empty()) {
    run(c, "REASSIGN OWNED BY " + ident(login) + " TO " + ident(owner));
    run(c, "DROP OWNED BY " + ident(login));
  } else {
    run(c, "DROP OWNED BY " + ident(login));
    const std::string db = current_database(c);
    const bool owns = run(c,
                          "SELECT 1 FROM pg_catalog.pg_database d JOIN pg_catalog.pg_roles r ON r.oid "
                          "OPERATOR(pg_catalog.=) d.datdba WHERE d.datname OPERATOR(pg_catalog.=) " +
                              c.quote(db) + " AND r.rolname OPERATOR(pg_catalog.=) " + c.quote(login))
                          .size() == 1;
    if (owns && (!owner.empty() || to_maker))
      run(c, "ALTER DATABASE " + ident(db) + " OWNER TO " + (owner.empty() ? "SESSION_USER" : ident(owner)));
  }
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

std::string pg_scram_verifier(std::string_view password, std::string_view salt, int iterations) {
  // RFC 5802 and 7677 as the server stores them: SaltedPassword by PBKDF2, then the client key's
  // hash and the server key, each an HMAC of the salted password.
  unsigned char salted[32];
  if (iterations < 1 ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), sizeof salted, salted) != 1)
    throw std::runtime_error("the load login's verifier could not be computed");
  const std::string_view key(reinterpret_cast<const char*>(salted), sizeof salted);
  const std::string stored = util::sha256(util::hmac_sha256(key, "Client Key"));
  const std::string server = util::hmac_sha256(key, "Server Key");
  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + util::base64_encode(salt) + "$" +
         util::base64_encode(stored) + ":" + util::base64_encode(server);
}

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
    const std::string verifier =
        pg_scram_verifier(login_.password, util::random_bytes(16), PG_LOAD_LOGIN_SCRAM_ITERATIONS);
    // Written before the role exists: whatever a kill leaves of it, the journal names it.
    if (const auto* j = login_journal()) journal_id_ = j->open("postgres", admin, JOURNAL_LOGIN, "", {{"login", name()}});
    run(*held_, "CREATE ROLE " + ident(name()) +
                    " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS PASSWORD " +
                    held_->quote(verifier));
  } catch (const PgLoadLoginRefused&) {
    throw;
  } catch (const std::exception& e) {
    // Made or not, the settling finds out from the server.
    if (const auto* j = login_journal(); j && journal_id_) j->let_go(journal_id_);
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

PgLoadLogin::~PgLoadLogin() {
  drop();
  // The role it stays as is this run's until the run lets go of it: then a settling drops it once
  // it owns nothing.
  if (const auto* j = login_journal(); j && owner_row_) j->let_go(owner_row_);
}

void PgLoadLogin::own(pqxx::connection& conn, const std::string& database) const {
  // What it owns, a kill leaves to the settling of its journal row.
  if (const auto* j = login_journal(); j && journal_id_) j->step(journal_id_, "owns", {{"database", database}});
  run(conn, "ALTER DATABASE " + ident(database) + " OWNER TO " + ident(name()));
}

void PgLoadLogin::finish(const std::string& database, const std::string& owner, bool loaded) {
  finish(*admin_session(admin_, database), owner, loaded);
}

void PgLoadLogin::finish(pqxx::connection& in_database, const std::string& owner, bool loaded) {
  // A failed load without an owner to give its database back to leaves the (emptied) scratch with
  // its login: both go when the scratch goes.
  const bool keeps_database = !loaded && owner.empty();
  hand_over(in_database, name(), owner, loaded, loaded);
  if (keeps_database) return;
  if (!drop()) throw std::runtime_error("the load's login " + name() + " could not be dropped");
}

std::string PgLoadLogin::kept_name() const {
  return std::string(PG_KEPT_OWNER_PREFIX) + name().substr(PG_LOAD_LOGIN_PREFIX.size());
}

std::string PgLoadLogin::stay_as_owner(const std::string& database) {
  return stay_as_owner(*admin_session(admin_, database));
}

std::string PgLoadLogin::stay_as_owner(pqxx::connection& in_database) {
  const std::string kept = kept_name();
  pqxx::connection& c = in_database;
  const std::string database = c.dbname();
  pqxx::result lent;
  {
    pqxx::nontransaction tx(c);
    lent = tx.exec_params(
        "SELECT w.fdwname FROM pg_catalog.pg_foreign_data_wrapper w, pg_catalog.aclexplode(w.fdwacl) a JOIN "
        "pg_catalog.pg_roles r ON r.oid = a.grantee WHERE r.rolname = $1::text",
        name());
  }
  for (const auto& row : lent)
    run(c, "REVOKE ALL ON FOREIGN DATA WRAPPER " + ident(row[0].c_str()) + " FROM " + ident(name()));
  // The role it becomes is journalled before it is renamed: its row, not its name, lets a later
  // settling drop it once it owns nothing.
  if (const auto* j = login_journal(); j && journal_id_)
    owner_row_ = j->pass_on(std::exchange(journal_id_, 0), "kept as owner", "postgres", admin_, JOURNAL_OWNER,
                            database, {{"owner", kept}, {"login", name()}, {"database", database}});
  run(c, "ALTER ROLE " + ident(name()) + " NOLOGIN PASSWORD NULL");
  run(c, "ALTER ROLE " + ident(name()) + " RENAME TO " + ident(kept));
  dropped_ = true;  // it is no load's login any more
  journal_id_ = 0;
  return kept;
}

std::unique_ptr<pq::SessionBank> PgLoadLogin::shut_behind(const std::string& database, int sessions) {
  const std::string info =
      pg_conninfo(pg_connect_params(pg_credential_params(login_, database), base::transfer_limits(10)));
  std::vector<PGconn*> opened(static_cast<std::size_t>(std::max(sessions, 1)), nullptr);
  {
    // Side by side: each costs a round of authentication.
    std::vector<std::thread> openers;
    for (auto& c : opened) openers.emplace_back([&c, &info] { c = PQconnectdb(info.c_str()); });
    for (auto& t : openers) t.join();
  }
  std::string why;
  for (PGconn* c : opened)
    if (why.empty() && PQstatus(c) != CONNECTION_OK) why = pq::server_message(c);
  if (!why.empty()) {
    for (PGconn* c : opened) PQfinish(c);
    throw std::runtime_error(why);
  }
  auto bank = std::make_unique<pq::SessionBank>(name(), database, std::move(opened));
  std::string pids;
  for (int pid : bank->pids()) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
  run(*held_, "ALTER ROLE " + ident(name()) + " NOLOGIN");
  // A session signed in before the door shut (its code may have set a password) is ended.
  pqxx::nontransaction tx(*held_);
  tx.exec_params("SELECT pg_catalog.pg_terminate_backend(a.pid) FROM pg_catalog.pg_stat_activity a WHERE a.usename "
                 "OPERATOR(pg_catalog.=) $1::pg_catalog.text AND a.pid OPERATOR(pg_catalog.<>) ALL "
                 "($2::pg_catalog.int4[]) AND coalesce(a.leader_pid OPERATOR(pg_catalog.<>) ALL ($2::pg_catalog.int4[]), "
                 "true)",
                 name(), "{" + pids + "}");
  return bank;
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
    spdlog::warn("postgres load login {} not dropped (the next settling drops it): {}", name(), server_text(e));
    // Its verifier is cheap to guess against: what stays until the settling signs in no more and
    // holds no password.
    const std::string shut = "ALTER ROLE " + ident(name()) + " NOLOGIN PASSWORD NULL";
    try {
      try {
        run(*held_, shut);
      } catch (const pqxx::broken_connection&) {
        run(*admin_session(admin_), shut);
      }
    } catch (const std::exception& e2) {
      spdlog::warn("postgres load login {} could not be shut either: {}", name(), server_text(e2));
    }
    if (const auto* j = login_journal(); j && journal_id_) j->let_go(journal_id_);
    return false;
  }
  try {
    if (const auto* j = login_journal(); j && journal_id_) j->close(std::exchange(journal_id_, 0), "dropped");
  } catch (const std::exception& e) {
    spdlog::warn("postgres load login {}: its journal row stays open for the next start: {}", name(), e.what());
  }
  return true;
}

PgSessionLimit::PgSessionLimit(pqxx::connection& session, std::chrono::milliseconds limit)
    : session_(session) {
  run(session_, "SET statement_timeout = " + std::to_string(limit.count()));
}

PgSessionLimit::~PgSessionLimit() {
  try {
    run(session_, "RESET statement_timeout");
  } catch (const std::exception& e) {
    // A broken session: what still needs one (the login's drop) opens a fresh one.
    spdlog::debug("postgres: a session's statement limit not taken back: {}", e.what());
  }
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

namespace {

//! Ends every other session on `db` and drops it.
void drop_database(pqxx::connection& c, const std::string& db) {
  pqxx::nontransaction tx(c);
  tx.exec_params("SELECT pg_catalog.pg_terminate_backend(a.pid) FROM pg_catalog.pg_stat_activity a WHERE a.datname "
                 "OPERATOR(pg_catalog.=) $1::pg_catalog.text AND a.pid OPERATOR(pg_catalog.<>) "
                 "pg_catalog.pg_backend_pid()",
                 db);
  tx.exec("DROP DATABASE IF EXISTS " + ident(db) + (c.server_version() >= 130000 ? " WITH (FORCE)" : ""));
}

//! A session of the start-up sweep: a tenant's open transaction on what a leftover login made must
//! not hold the panel's start for ever; the login then stays for the next start.
std::unique_ptr<pqxx::connection> sweep_session(const Credentials& admin, const std::string& db = "postgres") {
  auto c = admin_session(admin, db);
  run(*c, "SET lock_timeout = '10s'");
  return c;
}

//! The oid of role `name`; "" when there is none.
std::string role_oid(pqxx::connection& c, const std::string& name) {
  pqxx::nontransaction tx(c);
  const auto r = tx.exec_params(
      "SELECT oid::pg_catalog.text FROM pg_catalog.pg_roles WHERE rolname OPERATOR(pg_catalog.=) $1::pg_catalog.text",
      name);
  return r.empty() ? "" : r[0][0].c_str();
}

//! Ends every session signed in as `name`.
void end_sessions_of(pqxx::connection& c, const std::string& name) {
  pqxx::nontransaction tx(c);
  tx.exec_params("SELECT pg_catalog.pg_terminate_backend(a.pid) FROM pg_catalog.pg_stat_activity a WHERE a.usename "
                 "OPERATOR(pg_catalog.=) $1::pg_catalog.text AND a.pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
                 name);
}

//! The databases role `oid` owns.
std::vector<std::string> databases_of(pqxx::connection& c, const std::string& oid) {
  std::vector<std::string> out;
  for (const auto& db : run(c, "SELECT datname FROM pg_catalog.pg_database WHERE datdba OPERATOR(pg_catalog.=) " +
                                   oid + "::pg_catalog.oid ORDER BY 1"))
    out.emplace_back(db[0].c_str());
  return out;
}

}  // namespace

void drop_left_pg_load_login(const Credentials& admin, const std::string& name, const std::string& database,
                             const std::function<void(const PgOutsideObjects&)>& outside) {
  const auto c = sweep_session(admin);
  const std::string oid = role_oid(*c, name);
  if (oid.empty()) return;
  // No new session, and none left: nothing it runs outlives the settling.
  run(*c, "ALTER ROLE " + ident(name) + " NOLOGIN");
  end_sessions_of(*c, name);
  for (const auto& db : databases_of(*c, oid)) {
    // Only the database the panel gave it goes; one it was handed by anyone else keeps it.
    if (db != database)
      throw std::runtime_error("the load login " + name + " owns database " + db +
                               ", which its journal row does not name; it is left as it is");
    drop_database(*c, db);
    spdlog::info("postgres: dropped the database {} the stopped load of {} left", db, name);
  }
  // Anything else it owns was made outside its load (a session signed in as it): dropped there.
  for (const auto& db :
       run(*c, "SELECT d.datname, d.oid FROM pg_catalog.pg_database d WHERE d.datallowconn AND d.oid "
               "OPERATOR(pg_catalog.=) ANY (SELECT s.dbid FROM pg_catalog.pg_shdepend s WHERE s.refclassid "
               "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass AND s.refobjid "
               "OPERATOR(pg_catalog.=) " + oid + "::pg_catalog.oid)")) {
    const auto in_db = sweep_session(admin, db[0].c_str());
    PgOutsideObjects made{name, db[0].c_str(), {}};
    for (const auto& o : run(*in_db, "SELECT pg_catalog.pg_describe_object(s.classid, s.objid, s.objsubid) FROM "
                                     "pg_catalog.pg_shdepend s WHERE s.deptype OPERATOR(pg_catalog.=) 'o' AND s.dbid "
                                     "OPERATOR(pg_catalog.=) " + std::string(db[1].c_str()) +
                                     "::pg_catalog.oid AND s.refobjid OPERATOR(pg_catalog.=) " + oid +
                                     "::pg_catalog.oid ORDER BY 1"))
      made.objects.emplace_back(o[0].c_str());
    run(*in_db, "DROP OWNED BY " + ident(name));
    if (made.objects.empty()) continue;
    std::string list;
    for (const auto& o : made.objects) list += (list.empty() ? "" : ", ") + o;
    spdlog::warn("postgres: the load login {} had made {} in database {} outside its load: dropped", name, list,
                 made.database);
    if (outside) outside(made);
  }
  run(*c, "DROP OWNED BY " + ident(name));
  run(*c, "DROP ROLE IF EXISTS " + ident(name));
}

bool drop_pg_owner_if_unused(const Credentials& admin, const std::string& owner, const std::string& login) {
  const auto c = sweep_session(admin);
  std::string oid = role_oid(*c, owner);
  if (oid.empty() && !login.empty() && !(oid = role_oid(*c, login)).empty()) {
    // Cut before its rename: the step it was taking is finished.
    run(*c, "ALTER ROLE " + ident(login) + " NOLOGIN PASSWORD NULL");
    end_sessions_of(*c, login);
    run(*c, "ALTER ROLE " + ident(login) + " RENAME TO " + ident(owner));
  }
  if (oid.empty()) return true;
  const bool unused =
      run(*c, "SELECT 1 WHERE NOT EXISTS (SELECT FROM pg_catalog.pg_shdepend s WHERE s.refclassid "
              "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass AND s.refobjid OPERATOR(pg_catalog.=) " +
                  oid + "::pg_catalog.oid) AND NOT EXISTS (SELECT FROM pg_catalog.pg_database d WHERE d.datdba "
                        "OPERATOR(pg_catalog.=) " + oid + "::pg_catalog.oid)")
          .size() == 1;
  if (!unused) return false;
  run(*c, "DROP ROLE IF EXISTS " + ident(owner));
  spdlog::info("postgres: removed the role {}, which owned nothing any more", owner);
  return true;
}

std::vector<PgPanelNamedRole> pg_panel_named_roles(const Credentials& admin) {
  const auto c = admin_session(admin);
  std::vector<PgPanelNamedRole> out;
  for (const auto& r : run(*c,
                           "SELECT r.rolname, r.rolcanlogin, coalesce((SELECT pg_catalog.string_agg(d.datname, ', ' "
                           "ORDER BY d.datname) FROM pg_catalog.pg_database d WHERE d.datdba OPERATOR(pg_catalog.=) "
                           "r.oid), ''), (SELECT count(*) FROM pg_catalog.pg_shdepend s WHERE s.refclassid "
                           "OPERATOR(pg_catalog.=) 'pg_catalog.pg_authid'::pg_catalog.regclass AND s.refobjid "
                           "OPERATOR(pg_catalog.=) r.oid AND s.deptype OPERATOR(pg_catalog.=) 'o') FROM "
                           "pg_catalog.pg_roles r WHERE pg_catalog.starts_with(r.rolname, '" +
                               std::string(PG_PANEL_ROLE_PREFIX) + "') ORDER BY 1"))
    out.push_back({r[0].c_str(), std::string_view(r[1].c_str()) == "t", r[2].c_str(), r[3].as<long long>()});
  return out;
}

}  // namespace brenmoor::db_engines
