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
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_load_login.h"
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
  c.conn = PQconnectdb(sql_executor_conninfo(e).c_str());
  if (PQstatus(c.conn) != CONNECTION_OK) throw std::runtime_error(server_message(c.conn));
  PGresult* r = PQexec(c.conn, "ANALYZE");
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string err = ok ? "" : server_message(c.conn, r);
  PQclear(r);
  if (!ok) throw std::runtime_error(err);
}

//! Who what the load leaves goes to.
struct AfterLoad {
  std::string owner;  // empty: the registered login, the database's maker
  bool stay = false;  // the load's login stays as the owner, without a login (stay_as_owner)
};

//! The recorded owner when the server has that role; else the owner the database had before the
//! load was given it (a test database made apart); else, for a scratch made for the load, its maker.
// A file the panel did not make names its owner unchecked, and nothing it made may go to a role
// with more rights than its database (a superuser, the registered login, a load login): its
// SECURITY DEFINER routines and index expressions would run with them. With no other owner to
// take it, the load's own login keeps it.
AfterLoad owner_after(pqxx::connection& c, const std::string& recorded, const std::string& before, bool proven) {
  // Whether the role is one of those; nothing when the server has no such role.
  const auto powerful = [&c](const std::string& role) -> std::optional<bool> {
    pqxx::nontransaction tx(c);
    const auto r = tx.exec_params(PG_POWERFUL_ROLE_SQL, role);
    if (r.empty()) return std::nullopt;
    return std::string_view(r[0][0].c_str()) == "true";
  };
  if (!recorded.empty())
    if (const auto p = powerful(recorded); p && (proven || !*p)) return {recorded};
  if (proven) return {before};
  if (!before.empty())
    if (const auto p = powerful(before); p && !*p) return {before};
  return {"", true};
}

}  // namespace

SqlExecResult load_confined(const PgImportOptions& o, const std::function<SqlExecResult(const PgImportOptions&)>& load) {
  std::shared_ptr<PgLoadLogin> login = pg_load_login_of(o.creds, o.database);
  std::string owner;
  bool stay = false;
  {
    const auto c = pg_connect(o.creds, "postgres", server_query_limits(10));
    std::string before;
    if (!login) {
      // A database not made as a scratch (a plan's test database): handed to a login of this load.
      pqxx::nontransaction tx(*c);
      const auto row = tx.exec_params(
          "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname = $1::text",
          o.database);
      if (!row.empty()) before = row[0][0].c_str();
    }
    const AfterLoad after = owner_after(*c, o.owner, before, o.proven);
    owner = after.owner;
    stay = after.stay;
    if (!login) {
      login = std::make_shared<PgLoadLogin>(o.creds);
      login->own(*c, o.database);
    }
  }
  // Whatever way the load ends, the database goes to its owner and the login goes.
  struct Finish {
    PgLoadLogin& login;
    const std::string& db;
    const std::string& owner;
    bool done = false;
    ~Finish() {
      if (done) return;
      try {
        login.finish(db, owner, false);
      } catch (const std::exception& e) {
        spdlog::warn("postgres load into {}: its login stays for the sweep: {}", db, e.what());
      }
    }
  } finish{*login, o.database, owner};
  PgHeldRules rules;
  rules.proven = o.proven;
  rules.owner = stay ? login->name() : owner.empty() ? login_user("postgres", o.creds.username) : owner;
  rules.load_login = login->name();
  rules.missing_roles_to_owner = o.missing_roles_to_owner;
  rules.on_note = [&o](const std::string& note) {
    if (o.on_line) o.on_line(note);
  };
  PgDeferredStatements held(o.creds, o.database, rules);
  PgImportOptions in = o;
  in.creds = login->creds();
  in.hold = [&held](const std::string& s) { return held.take(s); };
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
  try {
    held.apply();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  finish.done = true;
  try {
    // Event triggers once the panel runs no more commands in the database: the hand-back's own
    // DROP OWNED would fire them with the registered login's rights.
    if (stay) {
      const std::string kept = login->stay_as_owner(o.database);
      if (o.on_line)
        o.on_line(etext("What the file made is owned by {role}, a role without login: the file was not made by "
                        "this panel and names no owner without more rights than its database. An administrator "
                        "can give it to another role with REASSIGN OWNED BY.",
                        {{"role", kept}}));
    } else {
      login->finish(o.database, owner, true);
    }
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

}  // namespace brenmoor::db_engines
