#include "db_engines/pg_confined_load.h"

#include <libpq-fe.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <tuple>

#include "db_engines/pg_connect_util.h"
#include "db_engines/pg_deferred_statements.h"
#include "db_engines/pg_libpq.h"
#include "db_engines/pg_load_login.h"
#include "db_engines/sql_executor.h"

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

}  // namespace

SqlExecResult load_confined(const PgImportOptions& o, const std::function<SqlExecResult(const PgImportOptions&)>& load) {
  std::shared_ptr<PgLoadLogin> login = pg_load_login_of(o.creds, o.database);
  if (!login) {
    // A database not made as a scratch (a plan's test database): handed to a login of this load.
    login = std::make_shared<PgLoadLogin>(o.creds);
    const auto c = pg_connect(o.creds, "postgres", server_query_limits(10));
    login->own(*c, o.database);
  }
  // Whatever way the load ends, the database is the registered login's again and the login goes.
  struct Finish {
    PgLoadLogin& login;
    const std::string& db;
    bool done = false;
    ~Finish() {
      if (done) return;
      try {
        login.finish(db);
      } catch (const std::exception& e) {
        spdlog::warn("postgres load into {}: its login stays for the sweep: {}", db, e.what());
      }
    }
  } finish{*login, o.database};
  PgDeferredStatements held(o.creds, o.database);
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
    login->finish(o.database);
    held.apply_event_triggers();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return res;
}

}  // namespace brenmoor::db_engines
