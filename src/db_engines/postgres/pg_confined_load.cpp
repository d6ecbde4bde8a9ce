#include "db_engines/postgres/pg_confined_load.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <stdexcept>
#include <tuple>

#include "db_engines/engine_text.h"
#include "db_engines/engine_traits.h"
#include "db_engines/load_owner.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "db_engines/postgres/sql_executor.h"

namespace brenmoor::db_engines {

namespace {

using pq::server_message;

//! ANALYZE of the whole database on a connection of the load's login.
void analyze_as(const Credentials& login, const std::string& database) {
  SqlExecOptions e;
  e.creds = login;
  e.database = database;
  e.application_name = "brenmoor-restore";
  pq::PgConn c;
  c.conn = pq::open_session(sql_executor_conninfo(e));
  if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
  PGresult* r = PQexec(c.conn, "ANALYZE");
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string err = ok ? "" : server_message(c.conn, r);
  PQclear(r);
  if (!ok) throw std::runtime_error(err);
}

//! The file's properties line on the loaded database, now `owner`'s: as recorded in a proven file,
//! else judged by the same rule as every owner the file names. What was left out goes to the log.
void apply_properties(const PgImportOptions& o, const std::string& owner) {
  std::vector<std::string> notes;
  const auto c = pg_connect(o.creds, "postgres", server_query_limits(10));
  const PropertiesRule rule = pg_properties_rule(*c, owner);
  pg_apply_database_properties(o.creds, o.database, *o.properties, notes, o.proven ? nullptr : &rule);
  for (const auto& n : notes) {
    const std::string said = etext("Database property not restored: {details}", {{"details", n}});
    if (o.changes) o.changes->add({"", 0, said});
    if (o.on_line) o.on_line("⚠️ " + said);
  }
}

}  // namespace

SqlExecResult load_confined(const PgImportOptions& o, const std::function<SqlExecResult(const PgImportOptions&)>& load) {
  std::shared_ptr<PgLoadLogin> login = pg_load_login_of(o.creds, o.database);
  std::string before;
  LoadOwner decided;
  {
    const auto c = pg_connect(o.creds, "postgres", server_query_limits(10));
    if (!login) {
      // A database not made as a scratch (a plan's test database): handed to a login of this load.
      pqxx::nontransaction tx(*c);
      const auto row = tx.exec_params(
          "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname = $1::text",
          o.database);
      if (!row.empty()) before = row[0][0].c_str();
    }
    decided = decide_load_owner(*c, {.proven = o.proven,
                                     .file_owner = o.owner,
                                     .replaced_owner = o.replaced_owner.empty() ? before : o.replaced_owner});
    if (!login) {
      login = std::make_shared<PgLoadLogin>(o.creds);
      login->own(*c, o.database);
    }
  }
  // A failed load leaves nothing: the login's objects are dropped, a database made apart goes back
  // to the owner it had, a scratch stays the login's until both go.
  struct Finish {
    PgLoadLogin& login;
    const std::string& db;
    std::string owner;
    bool done = false;
    ~Finish() {
      if (done) return;
      try {
        login.finish(db, owner, false);
      } catch (const std::exception& e) {
        spdlog::warn("postgres load into {}: its login stays for the sweep: {}", db, e.what());
      }
    }
  } finish{*login, o.database, before};
  const std::string& owner = decided.owner;
  const bool stay = decided.stay;
  PgHeldRules rules;
  rules.proven = o.proven;
  rules.owner = stay ? login->name() : owner;
  rules.owner_shown = stay ? login->kept_name() : owner;
  if (decided.why == LoadOwner::Why::owner_not_plain || decided.why == LoadOwner::Why::panel_owner) {
    rules.owner_not_plain = decided.not_kept;
    rules.owner_not_plain_is_panels = decided.why == LoadOwner::Why::panel_owner;
  }
  rules.load_login = login->name();
  rules.missing_roles_to_owner = o.missing_roles_to_owner;
  rules.changes = o.changes.get();
  rules.on_note = [&o](const std::string& note) {
    if (o.on_line) o.on_line(note);
  };
  PgDeferredStatements held(o.creds, o.database, rules);
  // Every session the load will hold at once, opened now: then the login signs in no more, so a
  // password its code sets for itself opens nothing.
  auto sessions = login->shut_behind(o.database, pg_import_connections(o.connections) + 2);
  PgImportOptions in = o;
  in.creds = login->creds();
  in.hold = [&held](std::string& s) { return held.take(s); };
  SqlExecResult res = load(in);
  if (res.code != 0) return res;
  auto failed = [&](const std::string& what) {
    res.code = 3;
    res.first_error = "ERROR:  " + what;
    if (o.on_line) o.on_line(res.first_error);
    return res;
  };
  try {
    // Statistics and figures while the load's login still owns every table: the registered login
    // never reads the rows (a policy or an index expression would then run with its rights).
    if (!res.analyzed) {
      analyze_as(login->creds(), o.database);
      res.analyzed = true;
    }
    if (res.tables < 0) std::tie(res.tables, res.rows) = count_pg_tables_and_rows(login->creds(), o.database);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  sessions.reset();
  try {
    held.apply();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  finish.done = true;
  try {
    // Event triggers once the panel runs no more commands in the database: the hand-back's own
    // DROP OWNED would fire them with the registered login's rights.
    const auto say = [&o](const LoadChange& change) {
      if (o.changes) o.changes->add(change);
      if (o.on_line) o.on_line(change.text);
    };
    const ExtensionOwners left = pg_extension_owners(o.creds, o.database);
    std::string final_owner = owner;
    if (stay) {
      const std::string kept = login->stay_as_owner(o.database);
      final_owner = kept;
      if (const std::string moved = load_owner_note(decided, kept); !moved.empty()) say({"", 0, moved});
      say({"", 0,
           etext("What the file made is owned by {role}, a role without login: the file was not made by "
                 "this panel and names no owner without more rights than its database. An administrator "
                 "can give it to another role with REASSIGN OWNED BY.",
                 {{"role", kept}})});
    } else {
      login->finish(o.database, owner, true);
    }
    std::optional<ExtensionOwners> recorded;
    if (o.proven && o.properties) recorded = o.properties->extension_owners;
    for (const auto& change :
         extension_owner_changes(left, pg_extension_owners(o.creds, o.database), recorded, login->name()))
      say(change);
    if (o.properties) apply_properties(o, final_owner);
    held.apply_event_triggers();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return res;
}

std::vector<std::string> pg_objects_no_load_makes(const Credentials& creds, const std::string& database) {
  const auto c = pg_connect(creds, "postgres", server_query_limits(10));
  pqxx::nontransaction tx(*c);
  std::vector<std::string> out;
  for (const auto& row : tx.exec_params(
           "SELECT s.subname::text FROM pg_catalog.pg_subscription s JOIN pg_catalog.pg_database d ON d.oid "
           "OPERATOR(pg_catalog.=) s.subdbid WHERE d.datname OPERATOR(pg_catalog.=) $1::text ORDER BY 1",
           database))
    out.emplace_back(row[0].c_str());
  return out;
}

std::vector<std::string> pg_publications_no_load_makes(const Credentials& creds, const std::string& database) {
  const auto c = pg_own_connection(creds, database, server_query_limits(10));
  pqxx::nontransaction tx(*c);
  // A schema's tables are published from server 15 on.
  const std::string of_schema =
      c->server_version() >= 150000
          ? " OR EXISTS (SELECT 1 FROM pg_catalog.pg_publication_namespace n WHERE n.pnpubid OPERATOR(pg_catalog.=) "
            "p.oid)"
          : "";
  std::vector<std::string> out;
  for (const auto& row : tx.exec(
           "SELECT p.pubname::text FROM pg_catalog.pg_publication p WHERE NOT (SELECT r.rolsuper FROM "
           "pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) pg_catalog.current_user()) AND "
           "(p.puballtables" + of_schema + ") ORDER BY 1"))
    out.emplace_back(row[0].c_str());
  return out;
}

}  // namespace brenmoor::db_engines
