/*
 * Runs the permission rules over hand-built JSON sessions, with no server or database behind them.
 * Tables of sessions go through the role, section, database and user-record checks, and each row
 * names the answer it expects. The last test sets two functions against each other: the list from
 * databases_allowed_on must agree, name by name, with can_access_database. Each test builds its
 * own sessions, so nothing is shared and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/auth/permissions.h"

namespace auth = brenmoor::app::auth;
using nlohmann::json;

namespace {
// The role is fixed to "user", so the administrator's shortcut cannot hide the permission a test
// is about.
json user_session(json perms) {
  return json{{"user", "u"}, {"role", "user"}, {"permissions", std::move(perms)}};
}
}  // namespace

// The default and the trimming are separate: an empty role becomes "user", but one made of blanks
// only trims to "" and gets no default.
TEST(AuthPermissions, NormalizedRole) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "user"}, {" Admin ", "admin"}, {"USER", "user"}, {"   ", ""}, {"editor", "editor"}};
  for (const auto& c : cases) EXPECT_EQ(auth::_normalized_role(c.in), c.out) << '"' << c.in << '"';
}

TEST(AuthPermissions, AdminSessions) {
  EXPECT_TRUE(auth::_session_is_admin(json{{"user", "a"}, {"role", "Admin "}}));
  EXPECT_FALSE(auth::_session_is_admin(json{{"user", "a"}}));
  // A blank role must not fall through to administrator; it is refused like a missing one.
  EXPECT_FALSE(auth::_session_is_admin(json{{"user", "a"}, {"role", "   "}}));
  json admin{{"user", "a"}, {"role", "admin"}};
  // The administrator passes on the role alone: this session has no permissions object, the
  // section is unknown and server 99 is listed nowhere.
  EXPECT_TRUE(auth::can_access_section(admin, "no_such_section"));
  EXPECT_TRUE(auth::can_access_database(admin, "x", 99));
  // An empty optional means that no list binds the session, which is not the same as a list
  // without entries.
  EXPECT_FALSE(auth::get_user_allowed_databases(admin).has_value());
}

TEST(AuthPermissions, SectionFlags) {
  auto s = user_session({{"can_plans", true}, {"can_logs", false}});
  EXPECT_TRUE(auth::can_access_section(s, "can_plans"));
  EXPECT_FALSE(auth::can_access_section(s, "can_logs"));
  // A flag that is absent counts as false. Below, permissions stored as null must likewise give a
  // refusal and not a JSON type error.
  EXPECT_FALSE(auth::can_access_section(s, "can_settings"));
  EXPECT_FALSE(auth::can_access_section(json{{"user", "u"}, {"permissions", nullptr}}, "can_plans"));
}

// Access needs the backup right and a pass from both lists. Entry "3:sales" matches server 3 and
// not 4, yet with allowed_servers {5} server 3 is refused although the entry fits.
TEST(AuthPermissions, CanAccessDatabaseTable) {
  struct Case {
    const char* name;
    json perms;
    const char* db;
    // Empty when the caller names no server; the server half of the rule is then left out, so
    // "3:sales" still allows "sales".
    std::optional<int> server;
    bool expected;
  };
  const json br = true;
  const Case cases[] = {
      {"bare name, any server",
       {{"can_backup_restore", br}, {"allowed_databases", {"sales"}}},
       "sales",
       7,
       true},
      {"bare name, other db", {{"can_backup_restore", br}, {"allowed_databases", {"sales"}}}, "hr", 7, false},
      {"bare name, no server",
       {{"can_backup_restore", br}, {"allowed_databases", {"sales"}}},
       "sales",
       {},
       true},
      {"qualified, same server",
       {{"can_backup_restore", br}, {"allowed_databases", {"3:sales"}}},
       "sales",
       3,
       true},
      {"qualified, other server",
       {{"can_backup_restore", br}, {"allowed_databases", {"3:sales"}}},
       "sales",
       4,
       false},
      {"qualified, no server",
       {{"can_backup_restore", br}, {"allowed_databases", {"3:sales"}}},
       "sales",
       {},
       true},
      {"qualified + server list {5}",
       {{"can_backup_restore", br}, {"allowed_databases", {"3:sales"}}, {"allowed_servers", {5}}},
       "sales",
       3,
       false},
      {"server list only, in", {{"can_backup_restore", br}, {"allowed_servers", {1, 2}}}, "any", 2, true},
      {"server list only, out", {{"can_backup_restore", br}, {"allowed_servers", {1, 2}}}, "any", 3, false},
      {"server list only, no server",
       {{"can_backup_restore", br}, {"allowed_servers", {1, 2}}},
       "any",
       {},
       true},
      {"server id stored as text", {{"can_backup_restore", br}, {"allowed_servers", {"2"}}}, "any", 2, false},
      {"no backup right", json::object(), "any", 1, false},
      {"name case matters",
       {{"can_backup_restore", br}, {"allowed_databases", {"Sales"}}},
       "sales",
       1,
       false},
      {"list not a list allows nothing", {{"can_backup_restore", br}, {"allowed_databases", "sales"}}, "other", 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::can_access_database(user_session(c.perms), c.db, c.server), c.expected) << c.name;
}

TEST(AuthPermissions, ManageUserRecord) {
  json user{{"user", "ola"}, {"role", "user"}};
  json admin{{"user", "root"}, {"role", "admin"}};
  EXPECT_TRUE(auth::_can_manage_user_record(user, "ola"));
  // User names are compared exactly, case included.
  EXPECT_FALSE(auth::_can_manage_user_record(user, "Ola"));
  EXPECT_FALSE(auth::_can_manage_user_record(user, "piotr"));
  EXPECT_TRUE(auth::_can_manage_user_record(admin, "piotr"));
  // An empty name is no record, so even the administrator is refused.
  EXPECT_FALSE(auth::_can_manage_user_record(admin, ""));
}

// The finite list a server checks for itself holds exactly what the database rule allows on that
// server: every name of a probe set is in it iff can_access_database says so; "every database" only
// where the rule allows every name.
TEST(AuthPermissions, DatabasesAllowedOnAServerAreWhatTheRuleAllows) {
  const json with_right = {{"can_backup_restore", true}};
  struct Case {
    const char* name;
    json session;
    bool every;
  };
  // Works on a copy of with_right and lays the extra lists over it, so the rows differ only in
  // their lists.
  const auto perms = [&](json extra) {
    json p = with_right;
    p.update(extra);
    return user_session(p);
  };
  const Case cases[] = {
      {"administrator", json{{"user", "a"}, {"role", "admin"}}, true},
      {"no lists", perms(json::object()), true},
      {"this server allowed", perms({{"allowed_servers", {2}}}), true},
      {"another server only", perms({{"allowed_servers", {3}}}), false},
      {"plain and per-server entries",
       perms({{"allowed_databases", {"shop", "2:crm", "3:hr", "2:3:odd", "a:b"}}}), false},
      {"entries on a server not allowed", perms({{"allowed_servers", {3}}, {"allowed_databases", {"shop"}}}), false},
      {"a malformed list", perms({{"allowed_databases", "shop"}}), false},
      {"no database right", user_session(json{{"allowed_databases", {"shop"}}}), false},
  };
  // The probes hold entries both whole and in part: "crm" is what "2:crm" leaves after its server,
  // "3:odd" what "2:3:odd" leaves after its first colon. "Shop" differs from an entry only in
  // case, and "other" is in none.
  const std::string probes[] = {"shop", "crm", "hr", "3:odd", "2:3:odd", "a:b", "2:crm", "Shop", "other"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto allowed = auth::databases_allowed_on(c.session, 2);
    EXPECT_EQ(!allowed.has_value(), c.every);
    // Without a list there is nothing to search, and dereferencing the empty optional would be
    // undefined.
    if (!allowed) continue;
    for (const auto& db : probes)
      EXPECT_EQ(std::find(allowed->begin(), allowed->end(), db) != allowed->end(),
                auth::can_access_database(c.session, db, 2))
          << db;
  }
}
