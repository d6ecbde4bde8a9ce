#include <gtest/gtest.h>

#include "app/auth/permissions.h"

namespace auth = brenmoor::app::auth;
using nlohmann::json;

namespace {
json user_session(json perms) {
  return json{{"user", "u"}, {"role", "user"}, {"permissions", std::move(perms)}};
}
}  // namespace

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
  EXPECT_FALSE(auth::_session_is_admin(json{{"user", "a"}, {"role", "   "}}));
  json admin{{"user", "a"}, {"role", "admin"}};
  EXPECT_TRUE(auth::can_access_section(admin, "no_such_section"));
  EXPECT_TRUE(auth::can_access_database(admin, "x", 99));
  EXPECT_FALSE(auth::get_user_allowed_databases(admin).has_value());
}

TEST(AuthPermissions, SectionFlags) {
  auto s = user_session({{"can_plans", true}, {"can_logs", false}});
  EXPECT_TRUE(auth::can_access_section(s, "can_plans"));
  EXPECT_FALSE(auth::can_access_section(s, "can_logs"));
  EXPECT_FALSE(auth::can_access_section(s, "can_settings"));
  EXPECT_FALSE(auth::can_access_section(json{{"user", "u"}, {"permissions", nullptr}}, "can_plans"));
}

TEST(AuthPermissions, CanAccessDatabaseTable) {
  struct Case {
    const char* name;
    json perms;
    const char* db;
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
  EXPECT_FALSE(auth::_can_manage_user_record(user, "Ola"));
  EXPECT_FALSE(auth::_can_manage_user_record(user, "piotr"));
  EXPECT_TRUE(auth::_can_manage_user_record(admin, "piotr"));
  EXPECT_FALSE(auth::_can_manage_user_record(admin, ""));
}
