// Applying what a PostgreSQL load held back: the registered login's session that runs it, the rules
// it is judged by, and what the panel lent for the load and puts back. Reading which form a held
// statement takes stands in pg_deferred_statements.cpp.
#include "db_engines/postgres/pg_deferred_statements.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_statement_tokens.h"
#include "db_engines/postgres/sql_executor.h"
#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/load_owner.h"
#include "db_engines/load_rules.h"
#include "util/text.h"

namespace brenmoor::db_engines {

struct PgDeferredStatements::Impl : LoadSession {
  Credentials admin;
  std::string database;
  PgHeldRules rules;
  LoadFacts facts;
  LoadApplier plan{facts, [this](const std::string& note) {
                     if (rules.on_note) rules.on_note(note);
                   }};
  mutable std::mutex mu;
  PgLoadLimits limits;
  //! What the panel changed for the load, put back as it was once the load is over: the ACL (empty:
  //! none, the server's default) of a routine made for the load, not callable while it runs, and of
  //! a foreign-data wrapper lent to the load login.
  struct Lent {
    std::string oid;
    std::optional<std::string> acl;
  };
  std::vector<Lent> withheld, wrappers;
  //! The role the script's SET SESSION AUTHORIZATION made its session.
  PgSessionRole session_role;
  std::vector<std::string> warnings;  // the SQLSTATEs of the warnings of the statement just run
  pq::PgConn conn;  // the registered login's session on the database, opened on first use
  //! What the server answered of a schema's or language's name (found names only: one the script
  //! makes later is asked again) and of a role the owner could give an object to, asked once a load.
  std::map<std::pair<std::string, bool>, bool> server_own_of;
  std::map<std::string, bool> owner_could_of;
  //! After the data, the plain statements are sent in batches without waiting for each answer
  //! (each still a message of its own, see flush); a statement of any other kind sends them first.
  bool batching = false;
  std::vector<std::string> queued;

  //! The registered login's run of one entry: a superuser-only object made at its place brings
  //! what the load's own statements after it need; a grant whose grantor is kept is made by it.
  void run(const LoadEntry& e, const std::string& sql) override {
    using K = LoadEntryKind;
    const bool plain = e.kind != K::untrusted_routine && e.kind != K::extension && e.kind != K::view &&
                       e.kind != K::routine && e.kind != K::trigger && e.kind != K::event &&
                       !(e.ruling && !e.ruling->grantor.empty());
    if (batching && plain) {
      queued.push_back(sql);
      return;
    }
    flush();
    if (e.kind == K::untrusted_routine) return make_withheld(sql);
    if (e.ruling && !e.ruling->grantor.empty() && granted_as(e, sql)) return;
    exec(sql);
    if (e.kind == K::extension) lend_wrappers(e.detail);
  }

  //! The queued statements in order, each by the extended protocol in a message of its own, a
  //! batch at a time between two synchronisation points: the batch is one transaction, so the first
  //! failure ends it and nothing after it runs (what ran before it in the batch is undone; the
  //! load then fails). A batch is bounded so its locks stay far below the server's lock table.
  void flush() {
    if (queued.empty()) return;
    session();
    const std::vector<std::string> all = std::exchange(queued, {});
    constexpr std::size_t kStatements = 64, kBytes = 64u << 10;
    for (std::size_t from = 0; from < all.size();) {
      std::size_t to = from + 1, bytes = all[from].size();
      while (to < all.size() && to - from < kStatements && bytes + all[to].size() <= kBytes)
        bytes += all[to++].size();
      run_batch(all, from, to);
      from = to;
    }
  }

  void run_batch(const std::vector<std::string>& all, std::size_t from, std::size_t to) {
    PGconn* c = conn.conn;
    if (PQenterPipelineMode(c) != 1) throw std::runtime_error(pq::server_message(c));
    std::string error;
    std::size_t sent = 0;
    for (std::size_t i = from; i < to; ++i, ++sent)
      if (PQsendQueryParams(c, all[i].c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
        error = pq::server_message(c);
        break;
      }
    if (PQpipelineSync(c) != 1 && error.empty()) error = pq::server_message(c);
    // Each statement's answer ends with a null result; the batch's with its synchronisation point.
    for (std::size_t i = 0; i < sent; ++i)
      while (PGresult* r = PQgetResult(c)) {
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_ABORTED && error.empty())
          error = pq::server_message(c, r);
        PQclear(r);
      }
    for (int left = 3; left > 0; --left) {
      PGresult* r = PQgetResult(c);
      if (!r) continue;
      const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (synced) break;
    }
    if (PQexitPipelineMode(c) != 1 && error.empty()) error = pq::server_message(c);
    if (!error.empty()) throw std::runtime_error(error);
  }

  //! `sql` as `e`'s grantor, in a transaction of its own: false, with nothing changed and a note,
  //! where the grantor may not grant it (no such role, or the server granted less than asked).
  bool granted_as(const LoadEntry& e, const std::string& sql) {
    const std::string& role = e.ruling->grantor;
    exec("BEGIN");
    try {
      exec("SET LOCAL ROLE " + util::enclose_doubling(role, '"'));
      warnings.clear();
      exec(sql);
      // 01007: not all privileges were granted; 01006: not all were revoked.
      if (std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) {
            return w == "01007" || w == "01006";
          }) != warnings.end())
        throw std::runtime_error("not granted");
      exec("COMMIT");
      return true;
    } catch (const std::exception&) {
      PQclear(PQexec(conn.conn, "ROLLBACK"));
    }
    if (rules.on_note)
      rules.on_note(etext("The grant on {kind} {object} made by {role} is made by the object's owner instead: {role} "
                          "may not grant it on this server.",
                          {{"kind", e.object_kind}, {"object", e.object}, {"role", role}}));
    return false;
  }

  //! CREATE SCHEMA ... AUTHORIZATION: the schema is the load's to make, and its owner an entry of
  //! the plan (but where IF NOT EXISTS finds it made: the server then changes nothing). What the
  //! statement makes in it is the load's too, so it ends with the database's owner: listed.
  void schema_authorization(const PgSchemaAuthorization& s) {
    if (s.if_not_exists &&
        value("SELECT 't' FROM pg_catalog.pg_namespace n WHERE n.nspname OPERATOR(pg_catalog.=) $1", {s.schema}))
      return;
    LoadEntry owner = pg_held_entry(s.owner, limits);
    if (owner.kind != LoadEntryKind::owner) return;
    const std::string role = owner.role_keyword ? std::string() : owner.role;
    plan.take(std::move(owner), *this);
    if (!s.elements) return;
    const std::string note =
        etext("What CREATE SCHEMA {schema} makes in the schema with it is owned by the database's owner, not by "
              "{role}: the panel does not read which objects it names.",
              {{"schema", s.schema}, {"role", role.empty() ? etext("the role it names") : role}});
    if (rules.changes) rules.changes->add({"SCHEMA " + s.schema, 0, note});
    if (rules.on_note) rules.on_note(note);
  }

  //! What gives the object `e` makes to the role of the session authorization in force, as an
  //! entry of the plan; nothing when no role is in force or `e` makes no object with an owner.
  std::optional<LoadEntry> owner_entry(const LoadEntry& e) {
    using K = LoadEntryKind;
    const std::string& authorization = session_role.role();
    if (authorization.empty() ||
        !(e.kind == K::schema || e.kind == K::untrusted_routine || e.kind == K::event_trigger || e.kind == K::publication))
      return std::nullopt;
    const auto alter = pg_owner_statement(e.statement, authorization, limits.standard_strings);
    if (!alter) return std::nullopt;
    if (!alter->empty()) {
      LoadEntry owner = pg_held_entry(*alter, limits);
      if (owner.kind == K::owner || owner.kind == K::event_trigger) return owner;
    }
    std::string start = e.statement.substr(0, e.statement.find('\n'));
    if (start.size() > 80) start = start.substr(0, 77) + "...";
    if (rules.on_note)
      rules.on_note(etext("What \"{statement}\" makes is not given to {role}, the session's role where the file "
                          "made it: the panel does not read which object it names, and it stays with the "
                          "database's owner.",
                          {{"statement", start}, {"role", authorization}}));
    return std::nullopt;
  }

  //! The ACL of the catalog row `oid` of `table` (pg_proc, pg_foreign_data_wrapper); nothing when
  //! it has none.
  std::optional<std::string> acl_of(const char* table, const std::string& oid) {
    const std::string column = std::string_view(table) == "pg_proc" ? "proacl" : "fdwacl";
    return value(("SELECT o." + column + "::text FROM pg_catalog." + table +
                  " o WHERE o.oid OPERATOR(pg_catalog.=) $1::pg_catalog.oid")
                     .c_str(),
                 {oid});
  }

  //! Puts back the ACL `lent` had. GRANT and REVOKE leave an ACL however little they change, so the
  //! catalog row itself is written back.
  void put_back(const char* table, const Lent& lent) {
    const std::string column = std::string_view(table) == "pg_proc" ? "proacl" : "fdwacl";
    const std::string sql = "UPDATE pg_catalog." + std::string(table) + " SET " + column +
                            " = $2::pg_catalog.aclitem[] WHERE oid OPERATOR(pg_catalog.=) $1::pg_catalog.oid";
    const char* values[2] = {lent.oid.c_str(), lent.acl ? lent.acl->c_str() : nullptr};
    PGresult* r = PQexecParams(conn.conn, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = ok ? "" : pq::server_message(conn.conn, r);
    PQclear(r);
    if (!ok) throw std::runtime_error(err);
  }

  std::set<std::string> query_set(const char* sql) {
    std::set<std::string> out;
    session();
    PGresult* r = PQexec(conn.conn, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }

  void session() {
    // What the script's session sent ahead is answered first: asked or acting, the server is then
    // where the script's order has it.
    catch_up_sent_ahead();
    if (conn.conn) return;
    const std::string info =
        pg_conninfo(pg_connect_params(pg_credential_params(admin, database), base::transfer_limits(10)));
    conn.conn = PQconnectdb(info.c_str());
    if (PQstatus(conn.conn) != CONNECTION_OK) {
      const std::string err = pq::server_message(conn.conn);
      PQfinish(std::exchange(conn.conn, nullptr));
      throw std::runtime_error(err);
    }
    PQsetNoticeReceiver(
        conn.conn,
        [](void* self, const PGresult* r) {
          if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE))
            static_cast<Impl*>(self)->warnings.emplace_back(state);
        },
        this);
    // As the script's own header has it: no body checks, names as written (qualified).
    for (const char* s :
         {"SET check_function_bodies = false", "SELECT pg_catalog.set_config('search_path', '', false)",
          "SET client_min_messages = warning"}) {
      PGresult* r = PQexec(conn.conn, s);
      PQclear(r);
    }
  }

  //! One statement by the extended protocol: the server refuses a text that holds more than one.
  std::vector<std::string> exec(std::string_view statement) {
    session();
    const std::string sql(statement);
    PGresult* r = PQexecParams(conn.conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::vector<std::string> column;
    for (int i = 0; i < PQntuples(r); ++i) column.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return column;
  }

  //! A routine the registered login makes runs with its owner's rights wherever it is called: the
  //! load login, whose checks and triggers may call it, gets no EXECUTE on it until the load is over.
  void make_withheld(std::string_view statement) {
    exec("BEGIN");
    try {
      exec(statement);
      for (const auto& oid : exec("SELECT p.oid::text FROM pg_catalog.pg_proc p WHERE p.xmin::text = "
                                 "(pg_catalog.txid_current() % 4294967296)::text")) {
        Lent made{oid, acl_of("pg_proc", oid)};
        exec("REVOKE EXECUTE ON ROUTINE " + oid_routine(oid) + " FROM PUBLIC");
        withheld.push_back(std::move(made));
      }
      exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn.conn, "ROLLBACK"));
      throw;
    }
  }

  //! The first column of the first row of `sql` with text parameters; nothing when no row.
  std::optional<std::string> value(const char* sql, const std::vector<std::string>& params) {
    session();
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn.conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string err = pq::server_message(conn.conn, r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::optional<std::string> out;
    if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }

  //! The rules' view of this server: its own schemas and languages by their oids (what initdb
  //! made, the public schema apart), and whether the database's owner could have given a role what
  //! the file gives it.
  void know_the_server() {
    facts.proven = rules.proven;
    facts.owner = rules.owner;
    facts.changes = rules.changes;
    if (rules.missing_roles_to_owner)
      facts.role_exists = [this](const std::string& role) {
        return value("SELECT 't' FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) $1", {role})
            .has_value();
      };
    facts.server_own = [this](const std::string& name, bool language) -> std::optional<bool> {
      // A name found keeps its answer: the server's own schemas and languages are made by initdb
      // alone, so one the script drops and makes again is still not one of them.
      if (const auto it = server_own_of.find({name, language}); it != server_own_of.end()) return it->second;
      const auto v = value(language ? "SELECT (l.oid < 16384)::text FROM pg_catalog.pg_language l WHERE l.lanname = $1"
                                    : "SELECT (n.oid < 16384 AND n.oid <> 2200)::text FROM pg_catalog.pg_namespace n "
                                      "WHERE n.nspname = $1",
                           {name});
      if (!v) return std::nullopt;
      return server_own_of[{name, language}] = *v == "true";
    };
    facts.owner_shown = rules.owner_shown;
    facts.owner_not_plain = rules.owner_not_plain;
    facts.owner_not_plain_is_panels = rules.owner_not_plain_is_panels;
    facts.owner_could = [this](const std::string& role) {
      if (const auto it = owner_could_of.find(role); it != owner_could_of.end()) return it->second;
      session();
      const auto could = pg_owner_could(conn.conn, role, rules.owner);
      if (could) owner_could_of[role] = *could;  // an unknown answer is asked again
      return could.value_or(false);
    };
  }

  //! The foreign-data wrappers an extension the panel just made brings: the load login may use
  //! them, so the script's own CREATE SERVER runs at its place (the hand-back's DROP OWNED takes
  //! the grant back).
  void lend_wrappers(const std::string& extension) {
    if (rules.load_login.empty()) return;
    std::vector<const char*> values{extension.c_str()};
    PGresult* r = PQexecParams(
        conn.conn,
        "SELECT w.fdwname::text, w.oid::text FROM pg_catalog.pg_foreign_data_wrapper w JOIN pg_catalog.pg_depend d ON d.objid "
        "OPERATOR(pg_catalog.=) w.oid AND d.classid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass AND d.deptype OPERATOR(pg_catalog.=) 'e' "
        "JOIN pg_catalog.pg_extension e ON e.oid OPERATOR(pg_catalog.=) d.refobjid WHERE e.extname "
        "OPERATOR(pg_catalog.=) $1",
        1, nullptr, values.data(), nullptr, nullptr, 0);
    std::vector<std::pair<std::string, std::string>> found;  // name, oid
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      found.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1));
    PQclear(r);
    for (const auto& [name, oid] : found) {
      Lent lent{oid, acl_of("pg_foreign_data_wrapper", oid)};
      exec("GRANT USAGE ON FOREIGN DATA WRAPPER " + util::enclose_doubling(name, '"') + " TO " +
          util::enclose_doubling(rules.load_login, '"'));
      wrappers.push_back(std::move(lent));
    }
  }

  //! The load is over: what was changed for it is as it was, before the script's own privileges.
  void put_back_lent() {
    for (const auto& lent : withheld) put_back("pg_proc", lent);
    withheld.clear();
    for (const auto& lent : wrappers) {
      // The grant goes first: it is what the load login's shared dependency records.
      const auto name = value("SELECT w.fdwname::text FROM pg_catalog.pg_foreign_data_wrapper w WHERE w.oid "
                              "OPERATOR(pg_catalog.=) $1::pg_catalog.oid",
                              {lent.oid});
      if (!name) continue;
      exec("REVOKE USAGE ON FOREIGN DATA WRAPPER " + util::enclose_doubling(*name, '"') + " FROM " +
           util::enclose_doubling(rules.load_login, '"'));
      put_back("pg_foreign_data_wrapper", lent);
    }
    wrappers.clear();
  }

  std::string oid_routine(const std::string& oid) {
    const auto name =
        exec("SELECT p.oid::pg_catalog.regprocedure::text FROM pg_catalog.pg_proc p WHERE p.oid = " +
            std::to_string(std::stoul(oid)));
    return name.empty() ? std::string() : name.front();
  }
};

PgDeferredStatements::PgDeferredStatements(const Credentials& admin, std::string database, PgHeldRules rules)
    : impl_(std::make_unique<Impl>()) {
  impl_->admin = admin;
  impl_->database = std::move(database);
  impl_->rules = std::move(rules);
  impl_->know_the_server();
  impl_->limits.untrusted_extensions = impl_->query_set(
      "SELECT e.name FROM pg_available_extensions e JOIN pg_available_extension_versions v ON v.name = "
      "e.name "
      "AND v.version = e.default_version WHERE v.superuser AND NOT v.trusted");
  impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
}

PgDeferredStatements::~PgDeferredStatements() = default;

namespace {

//! The value a "SET standard_conforming_strings ..." statement sets; nothing for any other.
std::optional<bool> standard_strings_set(std::string_view s) {
  constexpr std::string_view kSet = "SET STANDARD_CONFORMING_STRINGS";
  if (s.size() < kSet.size() || util::upper_ascii(s.substr(0, kSet.size())) != kSet) return std::nullopt;
  std::string rest = util::lower_ascii(s.substr(kSet.size()));
  std::erase_if(rest, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == ';'; });
  if (rest.starts_with("=")) rest.erase(0, 1);
  if (rest.starts_with("to")) rest.erase(0, 2);
  return rest == "on" || rest == "true";
}

}  // namespace

bool PgDeferredStatements::take(std::string& statement) {
  std::lock_guard lock(impl_->mu);
  const std::string_view body = pg_statement_body(statement);
  if (const auto on = standard_strings_set(body)) {
    impl_->limits.standard_strings = *on;
    return false;  // the load's session sets it too
  }
  // What the script makes under a session authorization is that role's; its grants, that role's.
  // A transaction it rolls back undoes what was kept in it, as psql's load would.
  if (const auto back = impl_->session_role.read(body, impl_->limits.standard_strings,
                                                 impl_->plan.plan().entries.size()))
    impl_->plan.forget_from(*back);
  if (auto schema = pg_schema_authorization(body, impl_->limits.standard_strings)) {
    impl_->schema_authorization(*schema);
    statement = schema->load;
    return false;
  }
  auto entry = pg_held_entry(statement, impl_->limits);
  if (entry.kind == LoadEntryKind::untrusted_routine) {
    // A language an extension of this script just made may be trusted: asked again once.
    impl_->limits.trusted_languages = impl_->query_set("SELECT lanname FROM pg_language WHERE lanpltrusted");
    entry = pg_held_entry(statement, impl_->limits);
  }
  if (entry.kind == LoadEntryKind::privilege) entry.authorization = impl_->session_role.role();
  auto owner = impl_->owner_entry(entry);
  const bool taken = impl_->plan.take(std::move(entry), *impl_);
  if (owner) impl_->plan.take(std::move(*owner), *impl_);
  return taken;
}

void PgDeferredStatements::apply() {
  std::lock_guard lock(impl_->mu);
  // The load is over: back to what the script's own privileges then change.
  impl_->put_back_lent();
  impl_->batching = true;
  struct Unbatch {
    Impl& impl;
    ~Unbatch() {
      impl.batching = false;
      impl.queued.clear();  // a failure that ended the run left them unsent
    }
  } unbatch{*impl_};
  impl_->plan.run(LoadStage::after_data, *impl_);
  impl_->flush();
}

void PgDeferredStatements::apply_event_triggers() {
  std::lock_guard lock(impl_->mu);
  impl_->plan.run(LoadStage::after_hand_back, *impl_);
}

}  // namespace brenmoor::db_engines
