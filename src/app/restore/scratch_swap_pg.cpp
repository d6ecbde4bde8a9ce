// The PostgreSQL side of the scratch-then-swap replacement: the mark is the database's comment, the
// move two renames in one transaction.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <pqxx/pqxx>

#include "app/auth/audit.h"
#include "app/restore/pg_swap_session.h"
#include "app/restore/scratch_engine.h"
#include "base/pg_limits.h"
#include "db_engines/database_properties.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace {

using namespace std::chrono_literals;

constexpr auto kDdlLimit = 60s;

std::unique_ptr<pqxx::connection> pg_connect_to(const SwapServer& s, const std::string& db,
                                                std::chrono::milliseconds limit) {
  base::PgLimits limits = base::transfer_limits();
  limits.statement_timeout_ms = static_cast<int>(limit.count());
  return db_engines::pg_connect(s.conn, db, limits);
}

// The maintenance database's session a PgSwapSession keeps for its thread.
struct KeptSession {
  int scopes = 0;
  std::string server;  // host, port and login it is for
  std::unique_ptr<pqxx::connection> conn;
  std::chrono::milliseconds limit{0};  // its statement limit now
};
thread_local KeptSession t_kept;

std::string server_of(const SwapServer& s) {
  return s.conn.host + '\0' + std::to_string(s.conn.port) + '\0' + s.conn.username;
}

//! A session for a step: this thread's kept one (borrowed) or one of its own.
class Session {
 public:
  explicit Session(std::unique_ptr<pqxx::connection> own) : own_(std::move(own)), conn_(own_.get()) {}
  explicit Session(pqxx::connection& kept) : conn_(&kept) {}
  pqxx::connection& operator*() const { return *conn_; }

 private:
  std::unique_ptr<pqxx::connection> own_;
  pqxx::connection* conn_;
};

Session pg_open(const SwapServer& s, const std::string& db, std::chrono::milliseconds limit = kDdlLimit) {
  if (db != "postgres" || t_kept.scopes == 0 || t_kept.server != server_of(s))
    return Session(pg_connect_to(s, db, limit));
  if (!t_kept.conn || !t_kept.conn->is_open()) {
    t_kept.conn = pg_connect_to(s, db, limit);
    t_kept.limit = limit;
  } else if (t_kept.limit != limit) {
    pqxx::nontransaction tx(*t_kept.conn);
    tx.exec("SET statement_timeout = " + std::to_string(limit.count()));
    t_kept.limit = limit;
  }
  return Session(*t_kept.conn);
}

// The statements of one step over one libpq connection, answered as `psql -t -A` prints them (a
// row a line, fields joined by "|"). A psql process for each would cost tens of milliseconds of
// start-up and sign-in, several times in every restore.
std::string pg_sql(pqxx::connection& conn, const std::string& sql) {
  pqxx::result rows;
  try {
    pqxx::nontransaction tx(conn);
    rows = tx.exec(sql);
  } catch (const pqxx::sql_error& e) {
    // A failed BEGIN ... COMMIT leaves its transaction open: a session used again starts clean.
    try {
      pqxx::quiet_errorhandler quiet(conn);
      pqxx::nontransaction(conn).exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    throw std::runtime_error(util::trim(e.what()));
  }
  std::string out;
  for (const auto& row : rows) {
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
      if (i > 0) out += '|';
      if (!row[i].is_null()) out += row[i].c_str();
    }
    out += '\n';
  }
  return out;
}

std::string pg_sql(const SwapServer& s, const std::string& db, const std::string& sql,
                   std::chrono::milliseconds limit = kDdlLimit) {
  return pg_sql(*pg_open(s, db, limit), sql);
}

//! The comment of `db`; nullopt when there is no such database.
std::optional<std::string> pg_mark_of(pqxx::connection& conn, const std::string& db) {
  const std::string out = pg_sql(
      conn,
      "SELECT 'm:' || coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = " +
          pg_literal(db));
  if (out.empty()) return std::nullopt;
  std::string m = out;
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m.substr(2);
}

std::optional<std::string> pg_mark_of(const SwapServer& s, const std::string& db) {
  return pg_mark_of(*pg_open(s, "postgres"), db);
}

std::string terminate_sql(const std::string& db) {
  return "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
         " AND pid <> pg_backend_pid();";
}

//! Counts the sessions on `db` other than the asking one. An autovacuum worker is not one: a freshly
//! loaded database draws one within seconds, it holds no load, and a rename or drop ends it itself.
std::string sessions_sql(const std::string& db) {
  return "SELECT count(*) FROM pg_stat_activity WHERE datname = " + pg_literal(db) +
         " AND pid <> pg_backend_pid() AND backend_type <> 'autovacuum worker'";
}

//! Waits, up to `limit`, until no session but ours is on `db`. A rename or drop finding a session
//! still on its way out sleeps a tenth of a second before it looks again; a closed connection's
//! backend is gone within milliseconds.
void wait_for_sessions_to_end(pqxx::connection& conn, const std::string& db, std::chrono::milliseconds limit = 1s) {
  const std::string sql = sessions_sql(db);
  const auto until = std::chrono::steady_clock::now() + limit;
  pqxx::nontransaction tx(conn);
  // Each statement its own transaction, so each sees the sessions as they are now.
  while (tx.exec(sql)[0][0].as<long long>() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
}

class PgScratch : public ScratchEngine {
 public:
  void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark, const std::string&,
                     const std::optional<db_engines::DatabaseProperties>& props,
                     std::vector<std::string>& notes) const override {
    // The login every load into it signs in as, made first (or ahead, by a run that keeps it for this
    // scratch's name): a server that cannot confine the load refuses it before anything exists.
    auto login = db_engines::pg_load_login_of(s.conn, scratch);
    if (!login) login = std::make_shared<db_engines::PgLoadLogin>(s.conn);
    // The login's own session of the registered login makes the scratch too: under a decoder that
    // fills every core, each sign-in costs tens of milliseconds. It has no statement limit of its
    // own, so the DDL's is set for these statements and taken back after them.
    pqxx::connection& conn = login->session();
    const db_engines::PgSessionLimit limit(conn, kDdlLimit);
    db_engines::pg_create_database_with(conn, scratch, props, notes);
    // The panel's alone until the swap hands it over with what PUBLIC is to have: no one else holds a
    // session on it that blocks or watches the run (one that came in at once is ended).
    db_engines::pg_hold_public_entry(s.conn, scratch, db_engines::pg_public_entry(props ? props->acl : std::nullopt));
    pg_sql(conn, "REVOKE CONNECT, TEMPORARY ON DATABASE " + pg_ident(scratch) + " FROM PUBLIC");
    pg_sql(conn, terminate_sql(scratch));
    login->own(conn, scratch);
    db_engines::keep_pg_load_login(scratch, login);
    pg_sql(conn, "COMMENT ON DATABASE " + pg_ident(scratch) + " IS " + pg_literal(mark));
  }

  void drop(const SwapServer& s, const std::string& name) const override {
    // Whoever is connected is ended first: a scratch kept for a session's sake keeps what it runs.
    pg_sql(s, "postgres", terminate_sql(name), 15s);
    pg_sql(s, "postgres", "DROP DATABASE IF EXISTS " + pg_ident(name) + " WITH (FORCE)");
    db_engines::forget_pg_load_login(s.conn, name);  // its login goes with it
    db_engines::pg_forget_public_entry(s.conn, name);
  }

  bool exists(const SwapServer& s, const std::string& db) const override { return pg_mark_of(s, db).has_value(); }

  std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const override {
    // Each table counted exactly, the tables side by side.
    return db_engines::count_pg_tables_and_rows(s.conn, db);
  }

  //! A database's own comment, and what PUBLIC may do of CONNECT and TEMPORARY, go where its content
  //! goes: a scratch's as its load holds them back, any other's as the server has them.
  nlohmann::json read_side(const SwapServer& s, const std::string& db, const std::string&) const override {
    const auto mark = pg_mark_of(s, db);
    auto entry = db_engines::pg_public_entry_held(s.conn, db);
    if (!entry) {
      entry.emplace();
      // No entry list is the server's default, which acldefault spells out.
      const std::string has = util::trim(pg_sql(
          s, "postgres",
          "SELECT coalesce(pg_catalog.bool_or(a.privilege_type OPERATOR(pg_catalog.=) 'CONNECT'), false)::text || ' ' || "
          "coalesce(pg_catalog.bool_or(a.privilege_type OPERATOR(pg_catalog.=) 'TEMPORARY'), false)::text FROM "
          "pg_catalog.pg_database d LEFT JOIN LATERAL pg_catalog.aclexplode(coalesce(d.datacl, "
          "pg_catalog.acldefault('d', d.datdba))) a ON a.grantee OPERATOR(pg_catalog.=) 0 WHERE d.datname "
          "OPERATOR(pg_catalog.=) " + pg_literal(db)));
      if (has.starts_with("true")) entry->push_back("CONNECT");
      if (has.ends_with("true")) entry->push_back("TEMPORARY");
    }
    return {{"comment", mark && !mark->empty() ? nlohmann::json(*mark) : nlohmann::json()}, {"public", *entry}};
  }

  //! A renamed database keeps its owner: whoever made a marked database may not be handed a target
  //! that belongs to another role. Into a name no database holds, it only gets what it could make.
  nlohmann::json read_unrecorded_side(const SwapServer& s, const std::string& db,
                                      const std::string& target) const override {
    const std::string other = util::trim(
        pg_sql(s, "postgres",
               "SELECT pg_catalog.pg_get_userbyid(l.datdba) FROM pg_catalog.pg_database l, pg_catalog.pg_database t "
               "WHERE l.datname OPERATOR(pg_catalog.=) " + pg_literal(db) + " AND t.datname OPERATOR(pg_catalog.=) " +
                   pg_literal(target) + " AND l.datdba OPERATOR(pg_catalog.<>) t.datdba"));
    if (!other.empty())
      throw std::runtime_error("database " + db + " belongs to " + other + ", not to the owner of " + target +
                               ": putting it back would hand " + target + " to another role; nothing was changed");
    return {};
  }

  //! Both renames in one transaction: a kill leaves either state whole.
  void move(const SwapServer& s, const Exchange& x) const override {
    // A copy that loaded no script (one from another engine) never finished the scratch's login:
    // it goes before the scratch takes the target's name, so no road leaves it owning the database.
    if (!x.put_back)
      if (const auto login = db_engines::pg_load_login_of(s.conn, x.from); login && !login->dropped())
        login->finish(x.from);
    const auto conn = pg_open(s, "postgres");  // one sign-in for the whole move
    wait_for_sessions_to_end(*conn, x.from);   // the load's and the count's connections, just closed
    if (x.replaced) {
      pg_sql(*conn, terminate_sql(x.target));
      wait_for_sessions_to_end(*conn, x.target, 250ms);  // a client that reconnects at once is left to the rename's own wait
    }
    // The target keeps its own comment over a swap; a put-back brings back the one it had.
    const auto& keep = x.put_back ? x.incoming : x.outgoing;
    const std::string comment = keep.is_object() && keep.value("comment", nlohmann::json()).is_string()
                                    ? pg_literal(keep["comment"].get<std::string>())
                                    : "NULL";
    std::string sql = "BEGIN;";
    // The old content put aside is the panel's alone until it goes or is put back.
    if (x.replaced)
      sql += terminate_sql(x.target) + "ALTER DATABASE " + pg_ident(x.target) + " RENAME TO " + pg_ident(x.aside) +
             ";COMMENT ON DATABASE " + pg_ident(x.aside) + " IS " + pg_literal(ASIDE_MARK + x.target) +
             ";REVOKE CONNECT, TEMPORARY ON DATABASE " + pg_ident(x.aside) + " FROM PUBLIC;";
    // A put-back's aside may be in use; a scratch's sessions are the load's, gone by now.
    if (x.put_back) sql += terminate_sql(x.from);
    sql += "ALTER DATABASE " + pg_ident(x.from) + " RENAME TO " + pg_ident(x.target) +
           ";COMMENT ON DATABASE " + pg_ident(x.target) + " IS " + comment + ";" + public_entry_sql(x) + "COMMIT;";
    pg_sql(*conn, sql);
  }

  //! The hand-over: PUBLIC gets what the incoming side records of CONNECT and TEMPORARY, in the
  //! rename's own transaction. A side that records nothing of it (a database no journal row named)
  //! keeps what it has.
  static std::string public_entry_sql(const Exchange& x) {
    if (!x.incoming.is_object() || !x.incoming.contains("public") || !x.incoming["public"].is_array()) return "";
    std::string granted;
    for (const auto& p : x.incoming["public"])
      if (p.is_string() && (p == "CONNECT" || p == "TEMPORARY")) granted += (granted.empty() ? "" : ", ") + p.get<std::string>();
    std::string sql = "REVOKE CONNECT, TEMPORARY ON DATABASE " + pg_ident(x.target) + " FROM PUBLIC;";
    if (!granted.empty()) sql += "GRANT " + granted + " ON DATABASE " + pg_ident(x.target) + " TO PUBLIC;";
    return sql;
  }

  Moved moved(const SwapServer& s, const Exchange& x) const override {
    const bool from = exists(s, x.from), target = exists(s, x.target);
    const bool aside = x.replaced && exists(s, x.aside);
    if (!from && target && aside == x.replaced) return Moved::yes;
    if (from && target == x.replaced && !aside) return Moved::no;
    return Moved::unclear;
  }

  void complete(const SwapServer& s, const Exchange& x) const override {
    if (!x.put_back) db_engines::forget_pg_load_login(s.conn, x.from);
    db_engines::pg_forget_public_entry(s.conn, x.from);
  }

  bool drops_aside_later() const override { return true; }

  void drop_left_login(const SwapServer& s, const JournalRow& r, const std::string& database) const override {
    // What a leftover load login owned outside its scratch was made outside its load: dropped, and
    // said where people look.
    db_engines::drop_left_pg_load_login(s.conn, r.name("login"), database, [](const db_engines::PgOutsideObjects& o) {
      std::string objects;
      for (const auto& x : o.objects) objects += (objects.empty() ? "" : ", ") + x;
      auth::log_audit(std::nullopt, "restore_sweep",
                      "Dropped what the leftover load login " + o.login + " made outside its load in database " +
                          o.database + ": " + objects,
                      false);
    });
  }

  bool settle_owner(const SwapServer& s, const JournalRow& r) const override {
    return db_engines::drop_pg_owner_if_unused(s.conn, r.name("owner"), r.name("login"));
  }

  std::vector<std::pair<std::string, std::string>> panel_named_logins(const SwapServer& s) const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : db_engines::pg_panel_named_roles(s.conn)) {
      std::string holds = r.can_login ? "can log in" : "no login";
      if (!r.databases.empty()) holds += ", owns database " + r.databases;
      if (r.objects > 0) holds += ", owns " + std::to_string(r.objects) + " other objects";
      out.emplace_back(r.name, holds);
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const override {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string rows = pg_sql(
        s, "postgres",
        "SELECT encode(convert_to(datname, 'UTF8'), 'hex') || ' ' || encode(convert_to(coalesce(shobj_description("
        "oid, 'pg_database'), ''), 'UTF8'), 'hex') FROM pg_database WHERE datname LIKE 'brenmoor\\_%' ORDER BY 1");
    std::size_t pos = 0;
    while (pos < rows.size()) {
      auto end = rows.find('\n', pos);
      if (end == std::string::npos) end = rows.size();
      const std::string line = rows.substr(pos, end - pos);
      pos = end + 1;
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const auto name = util::hex_decode(util::trim(line.substr(0, sp)));
      const auto mark = util::hex_decode(util::trim(line.substr(sp + 1)));
      if (!name || !mark) continue;
      out.emplace_back(*name, *mark);
    }
    return out;
  }

  //! Its size and owner, as the catalogue gives them without connecting to it: a put-back hands the
  //! target to that owner. By oid: a name looked up again fails when the database is dropped meanwhile.
  std::string holds(const SwapServer& s, const std::string& name) const override {
    return util::trim(pg_sql(s, "postgres",
                             "SELECT coalesce(pg_size_pretty(pg_database_size(oid)), 'nothing') || ', owner ' || "
                             "pg_get_userbyid(datdba) FROM pg_database WHERE datname = " +
                                 pg_literal(name)));
  }
};

}  // namespace

PgSwapSession::PgSwapSession(const SwapServer& server) {
  if (server.engine != db_engines::PostgresAdapter::ENGINE) return;
  if (t_kept.scopes > 0 && t_kept.server != server_of(server)) return;  // another server's is kept
  if (t_kept.scopes++ == 0) t_kept.server = server_of(server);
  active_ = true;
}

PgSwapSession::~PgSwapSession() {
  if (!active_ || --t_kept.scopes > 0) return;
  t_kept.conn.reset();
  t_kept.server.clear();
}

const ScratchEngine& pg_scratch_engine() {
  static const PgScratch e;
  return e;
}

}  // namespace brenmoor::app::restore
