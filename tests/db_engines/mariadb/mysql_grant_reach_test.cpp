// The grant reader against the server itself, on a MariaDB of this program's own: a generated corpus
// of accounts, roles, PUBLIC and the anonymous user with database grants (escaped and unescaped `_`,
// `%`, more and less specific rows of one user, rows of two hosts), table and column grants, global
// rights and roles held by default or not. For every account and name, what MysqlGrants says the
// account may do there is what a real connection as that account may do there (SELECT, INSERT,
// CREATE, DROP) with no role or with any role it holds.
#include <gtest/gtest.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/test_helpers.h"
#include "support/private_server.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;

//! The server of this program alone: the corpus grants `%` and other patterns that would reach every
//! other program's databases on a shared one.
const bt::ServerParams& own_server() {
  static const bt::PrivateServer s = bt::start_private_server("mariadb", "grantreach");
  if (!s.params) throw std::runtime_error(s.error);
  return *s.params;
}

struct Probe {
  MysqlRights right;
  const char* sql;  // {db} for the database
};
const Probe kProbes[] = {
    {MYSQL_SELECT, "SELECT x FROM `{db}`.t LIMIT 0"},
    {MYSQL_INSERT, "INSERT INTO `{db}`.t (x) SELECT 1 FROM DUAL WHERE 1 = 0"},
    {MYSQL_CREATE, "CREATE TABLE IF NOT EXISTS `{db}`.t (x INT)"},
    {MYSQL_DROP, "DROP TABLE IF EXISTS `{db}`.no_such_table"},
};
constexpr MysqlRights kProbed = MYSQL_SELECT | MYSQL_INSERT | MYSQL_CREATE | MYSQL_DROP;

std::string with_db(std::string sql, const std::string& db) { return sql.replace(sql.find("{db}"), 4, db); }

//! What the session `m` may do in `db`, by trying it.
MysqlRights tried(MYSQL* m, const std::string& db) {
  MysqlRights out = 0;
  for (const auto& p : kProbes) {
    try {
      mysql_exec(m, with_db(p.sql, db));
      out |= p.right;
    } catch (const std::exception& e) {
      const unsigned err = mysql_errno(m);
      if (err != ER_TABLEACCESS_DENIED_ERROR && err != ER_DBACCESS_DENIED_ERROR &&
          err != ER_COLUMNACCESS_DENIED_ERROR)
        ADD_FAILURE() << with_db(p.sql, db) << ": " << e.what();
    }
  }
  return out;
}

std::string text_of(MysqlRights r) { return mysql_rights_text(r & kProbed); }

TEST(MysqlGrantReach, WhatTheReaderSaysIsWhatEveryAccountMayDo) {
  const bt::ServerParams& my = own_server();
  const std::vector<std::string> names = {"gq_ab", "gqxab", "gq_abc", "gqab", "gq_ab_x", "hq_ab", "Gq_ab"};
  for (const auto& n : names) {
    bt::mysql_exec(my, "CREATE DATABASE IF NOT EXISTS `" + n + "`");
    bt::mysql_exec(my, "CREATE TABLE IF NOT EXISTS t (x INT)", n);
  }
  const std::vector<std::string> patterns = {
      "gq\\_ab", "gq_ab", "gq%",         "gq\\_%", "%ab", "g_\\_a%", "%",       "gq\\_a_",  "gqxab",
      "%\\_%",   "g%b",   "gq\\_ab\\_x", "hq%",    "%x",  "gq_ab%",  "Gq\\_ab", "gq\\_ab%", "_q%"};
  const std::vector<std::string> rights = {"SELECT",         "INSERT",         "CREATE",
                                           "DROP",           "SELECT, INSERT", "ALL PRIVILEGES",
                                           "INSERT, CREATE", "SELECT, DROP"};
  std::mt19937 rng(20261230);
  const auto pick = [&](const auto& v) -> const auto& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  const auto quoted = [](const std::string& p) {
    std::string out = "`";
    for (const char c : p) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  };
  // Roles, some holding others.
  std::vector<std::string> roles;
  for (int i = 0; i < 8; ++i) {
    const std::string role = "gr_role" + std::to_string(i);
    roles.push_back(role);
    bt::mysql_exec(my, "CREATE ROLE " + role);
    for (int k = 0, n = 1 + i % 3; k < n; ++k)
      bt::mysql_exec(my, "GRANT " + pick(rights) + " ON " + quoted(pick(patterns)) + ".* TO " + role);
    if (i > 1 && chance(50)) bt::mysql_exec(my, "GRANT " + roles[i - 2] + " TO " + role);
  }
  // PUBLIC, and the anonymous user.
  bt::mysql_exec(my, "GRANT SELECT ON `gq\\_abc`.* TO PUBLIC");
  bt::mysql_exec(my, "GRANT INSERT ON `hq%`.* TO PUBLIC");
  bt::mysql_exec(my, "CREATE USER ''@'%'");
  bt::mysql_exec(my, "GRANT DROP ON `gqa%`.* TO ''@'%'");
  bt::mysql_exec(my, "GRANT CREATE ON `gq\\_ab\\_x`.* TO ''@'%'");
  // Accounts: most at '%', some with a second account at the address the test signs in from, whose
  // grants then decide with the first one's (the client's host picks the rows).
  struct Account {
    std::string user;
    bool local = false;
    std::vector<std::string> roles;
  };
  std::vector<Account> accounts;
  int grants = 0;
  for (int i = 0; i < 120; ++i) {
    Account a{"gr_u" + std::to_string(i)};
    a.local = i % 6 == 0;
    bt::mysql_exec(my, "CREATE USER '" + a.user + "'@'%' IDENTIFIED BY 'pw-gr'");
    if (a.local) bt::mysql_exec(my, "CREATE USER '" + a.user + "'@'127.0.0.1' IDENTIFIED BY 'pw-gr'");
    const auto to = [&](bool local) { return "'" + a.user + "'@'" + (local ? "127.0.0.1" : "%") + "'"; };
    for (int k = 0, n = std::uniform_int_distribution<int>(0, 4)(rng); k < n; ++k, ++grants)
      bt::mysql_exec(my, "GRANT " + pick(rights) + " ON " + quoted(pick(patterns)) + ".* TO " +
                             to(a.local && chance(50)));
    if (chance(25)) {
      bt::mysql_exec(my, "GRANT " + std::string(chance(50) ? "SELECT" : "INSERT, CREATE") + " ON `" +
                             pick(names) + "`.t TO " + to(a.local));
      ++grants;
    }
    if (chance(15)) {
      bt::mysql_exec(my, "GRANT " + std::string(chance(50) ? "SELECT (x)" : "INSERT (x)") + " ON `" +
                             pick(names) + "`.t TO " + to(a.local));
      ++grants;
    }
    if (chance(5)) {
      bt::mysql_exec(my,
                     "GRANT " + std::string(chance(50) ? "SELECT" : "CREATE") + " ON *.* TO " + to(a.local));
      ++grants;
    }
    for (int k = 0, n = chance(30) ? 1 + chance(30) : 0; k < n; ++k) {
      const std::string role = pick(roles);
      if (std::find(a.roles.begin(), a.roles.end(), role) != a.roles.end()) continue;
      bt::mysql_exec(my, "GRANT " + role + " TO " + to(a.local));
      a.roles.push_back(role);
      if (k == 0 && chance(50)) bt::mysql_exec(my, "SET DEFAULT ROLE " + role + " FOR " + to(a.local));
    }
    accounts.push_back(std::move(a));
  }
  EXPECT_GT(grants, 200) << "the corpus is smaller than meant";

  auto admin = open_mysql(testing::creds_of(my));
  const auto g = MysqlGrants::read(admin.get());
  int compared = 0;
  for (const auto& name : names) {
    std::map<std::string, MysqlRights> said;
    std::map<std::string, std::string> why;
    MysqlRights everyone = 0;
    for (const auto& r : g.reaching(name)) {
      if (r.account == "PUBLIC")
        everyone = r.rights;
      else
        said[r.account] = r.rights;
      why[r.account] = r.through;
    }
    for (const auto& a : accounts) {
      SCOPED_TRACE(a.user + " in " + name);
      // The account a client of the test's address signs in as.
      const std::string account = "'" + a.user + "'@'" + (a.local ? "127.0.0.1" : "%") + "'";
      auto c = testing::creds_of(my);
      c.username = a.user;
      c.password = "pw-gr";
      auto session = open_mysql(c);
      MysqlRights did = 0;
      mysql_exec(session.get(), "SET ROLE NONE");
      did |= tried(session.get(), name);
      for (const auto& role : a.roles) {
        mysql_exec(session.get(), "SET ROLE " + role);
        did |= tried(session.get(), name);
      }
      const auto it = said.find(account);
      const MysqlRights expected = ((it == said.end() ? 0 : it->second) | everyone) & kProbed;
      EXPECT_EQ(text_of(expected), text_of(did))
          << "said (left) and done (right) differ for " << account << ", said through " << why[account]
          << "; PUBLIC through " << why["PUBLIC"];
      ++compared;
    }
  }
  EXPECT_EQ(compared, static_cast<int>(names.size() * accounts.size()));
}

}  // namespace
}  // namespace brenmoor::db_engines
