#include "db_engines/restore_readiness.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "db_engines/engine_text.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_load_login.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

std::string login_of(const Credentials& c) { return c.username.empty() ? std::string("postgres") : c.username; }

// The rights a PostgreSQL load needs of the registered login, from pg_roles alone.
std::string pg_rights_blocker(const Credentials& creds) {
  auto conn = pg_connect(creds, "postgres", server_query_limits(4));
  pqxx::nontransaction tx(*conn);
  const auto r = tx.exec(
      "SELECT r.rolsuper, r.rolcreaterole, r.rolcreatedb FROM pg_catalog.pg_roles r "
      "WHERE r.rolname OPERATOR(pg_catalog.=) pg_catalog.current_user()");
  if (r.empty()) return etext("The registered login {login} could not read its own rights.", {{"login", login_of(creds)}});
  if (r[0][0].as<bool>()) return "";
  if (!r[0][1].as<bool>())
    return etext(
        "The registered login {login} may not create roles (CREATEROLE): every load runs under a temporary "
        "login of its own, which it makes. Give it CREATEROLE, or register a login that has it. Nothing was "
        "changed.",
        {{"login", login_of(creds)}});
  if (!r[0][2].as<bool>())
    return etext(
        "The registered login {login} may not create databases (CREATEDB): every load goes into a new database "
        "of its own first. Give it CREATEDB, or register a login that has it. Nothing was changed.",
        {{"login", login_of(creds)}});
  return "";
}

// SHOW GRANTS lists the login's own grants and its current role's; a right held through another
// role is missed, so this errs towards saying a right is missing.
std::string mysql_rights_blocker(const Credentials& creds) {
  MysqlConnectOptions o;
  o.connect_timeout_sec = 4;
  auto m = open_mysql(creds, o);
  bool create_user = false, grant_option = false;
  for (const auto& row : mysql_text_rows(m.get(), "SHOW GRANTS")) {
    if (row.empty() || !row[0]) continue;
    const std::string g = util::upper_ascii(*row[0]);
    const bool global = g.find(" ON *.* ") != std::string::npos;
    if (global && (g.find("ALL PRIVILEGES") != std::string::npos || g.find("CREATE USER") != std::string::npos))
      create_user = true;
    if (g.find("WITH GRANT OPTION") != std::string::npos) grant_option = true;
  }
  if (!create_user) return etext(LOAD_LOGIN_NO_CREATE_USER);
  if (!grant_option) return etext(LOAD_LOGIN_NO_GRANT);
  return "";
}

// The refusals close with "Nothing was changed." for the run they stop; a test changes nothing
// whatever it finds, so the sentence is not its to say.
std::string as_test_finding(std::string text) {
  const std::string closing = etext("Nothing was changed.");
  if (text.size() > closing.size() && text.ends_with(closing)) text = util::trim(text.substr(0, text.size() - closing.size()));
  return text;
}

}  // namespace

std::string restore_blocker(const std::string& engine, const Credentials& creds) {
  try {
    if (engine == "postgres") {
      if (auto why = pg_rights_blocker(creds); !why.empty()) return as_test_finding(why);
      const PgLoadLogin trial(creds);  // made, signed in through pg_hba.conf, dropped
      return "";
    }
    if (engine == "mysql") {
      check_mysql_load_login(creds);
      return "";
    }
    return "";
  } catch (const std::exception& e) {
    return as_test_finding(etext(util::trim(e.what())));
  }
}

std::string restore_blocker_from_rights(const std::string& engine, const Credentials& creds) {
  try {
    if (engine == "postgres") return pg_rights_blocker(creds);
    if (engine == "mysql") return mysql_rights_blocker(creds);
  } catch (const std::exception& e) {
    spdlog::debug("restore rights of server {} not read: {}", creds.id, e.what());
  }
  return "";
}

}  // namespace brenmoor::db_engines
