// The checks at a handler's head, through require_access itself: the database allow list also
// holds when the handler names no server, and a malformed stored allow list allows nothing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/auth/access.h"
#include "app/auth/db.h"

namespace auth = brenmoor::app::auth;
namespace core = brenmoor::app::core;
using nlohmann::json;

namespace {

class AccessChecks : public ::testing::Test {
 protected:
  // Denials are audited; here the audit write fails at once (it never throws).
  void SetUp() override {
    auth::set_metadata_connector_for_tests([]() -> std::unique_ptr<pqxx::connection> {
      throw std::runtime_error("no metadata database in this test");
    });
  }
  void TearDown() override { auth::set_metadata_connector_for_tests({}); }

  bool allowed(const json& perms, std::optional<int> server, const std::optional<std::string>& db) {
    core::Request req;
    req.session() = json{{"user", "ola"}, {"role", "user"}, {"permissions", perms}};
    return !auth::require_access(req, "can_backup_restore", server, db).has_value();
  }
};

TEST_F(AccessChecks, DatabaseAllowListHoldsWithAndWithoutAServer) {
  const json perms{{"can_backup_restore", true}, {"allowed_databases", {"sales"}}};
  struct Case {
    const char* what;
    std::optional<int> server;
    std::optional<std::string> db;
    bool allowed;
  };
  const Case cases[] = {
      {"listed, no server", std::nullopt, "sales", true},
      {"not listed, no server", std::nullopt, "hr", false},
      {"listed, server 2", 2, "sales", true},
      {"not listed, server 2", 2, "hr", false},
      {"no database named", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(perms, c.server, c.db), c.allowed) << c.what;
}

TEST_F(AccessChecks, MalformedAllowListsAllowNothing) {
  struct Case {
    const char* what;
    json perms;
    std::optional<int> server;
    std::optional<std::string> db;
    bool allowed;
  };
  const json br = true;
  const Case cases[] = {
      {"servers as text", {{"can_backup_restore", br}, {"allowed_servers", "1,2"}}, 1, std::nullopt, false},
      {"servers as object", {{"can_backup_restore", br}, {"allowed_servers", {{"a", 1}}}}, 1, "x", false},
      {"databases as text", {{"can_backup_restore", br}, {"allowed_databases", "sales"}}, 1, "sales", false},
      {"databases as number", {{"can_backup_restore", br}, {"allowed_databases", 7}}, std::nullopt, "x", false},
      {"lists absent", {{"can_backup_restore", br}}, 1, "x", true},
      {"lists null", {{"can_backup_restore", br}, {"allowed_servers", nullptr}, {"allowed_databases", nullptr}},
       1, "x", true},
      {"lists empty", {{"can_backup_restore", br}, {"allowed_servers", json::array()}}, 1, "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.perms, c.server, c.db), c.allowed) << c.what;
  core::Request req;
  req.session() = json{{"user", "ola"}, {"permissions", {{"allowed_databases", "sales"}}}};
  auto list = auth::get_user_allowed_databases(req.session());
  ASSERT_TRUE(list.has_value());
  for (const auto& e : *list) EXPECT_FALSE(e.is_string());
}

// A roles dump reveals every database of the server: a database allow list refuses it, whatever
// it names, and so does a server outside the server allow list.
TEST_F(AccessChecks, WholeServerNeedsNoDatabaseList) {
  struct Case {
    const char* what;
    json perms;
    std::optional<int> server;
    bool allowed;
  };
  const json br = true;
  const Case cases[] = {
      {"no lists", {{"can_backup_restore", br}}, 1, true},
      {"server listed", {{"can_backup_restore", br}, {"allowed_servers", {1}}}, 1, true},
      {"other server", {{"can_backup_restore", br}, {"allowed_servers", {1}}}, 2, false},
      {"one database of it", {{"can_backup_restore", br}, {"allowed_databases", {"1:shop"}}}, 1, false},
      {"one database anywhere", {{"can_backup_restore", br}, {"allowed_databases", {"shop"}}}, 1, false},
      {"malformed database list", {{"can_backup_restore", br}, {"allowed_databases", "shop"}}, 1, false},
      {"no server named, limited user", {{"can_backup_restore", br}, {"allowed_servers", {1}}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    core::Request req;
    req.session() = json{{"user", "ola"}, {"role", "user"}, {"permissions", c.perms}};
    const bool ok = !auth::require(req, {.section = "can_backup_restore", .server_id = c.server, .whole_server = true})
                         .has_value();
    EXPECT_EQ(ok, c.allowed) << c.what;
  }
}

TEST_F(AccessChecks, LandingIsTheFirstSectionHeld) {
  struct Case {
    json perms;
    const char* landing;
  };
  const Case cases[] = {
      {{{"can_dashboard", true}, {"can_logs", true}}, "/dashboard"},
      {{{"can_logs", true}, {"can_plans", true}}, "/plans"},
      {{{"can_logs", true}}, "/logs"},
      {json::object(), "/no_access"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::landing_path(json{{"user", "ola"}, {"role", "user"}, {"permissions", c.perms}}), c.landing)
        << c.perms.dump();
  EXPECT_EQ(auth::landing_path(json{{"user", "root"}, {"role", "admin"}}), "/dashboard");
}

}  // namespace
