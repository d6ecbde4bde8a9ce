// Roads through the whole panel that must keep the same promise: wrong own passwords are counted
// per account whatever address a trusted proxy says they came from.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "app/auth/throttle.h"
#include "whole_panel.h"

namespace {

using brenmoor::testing::WholePanel;

class BehindTrustedProxy : public WholePanel {
 protected:
  void SetUp() override {
    env_.set("KELTO_TRUSTED_PROXIES", "127.0.0.1");
    brenmoor::app::auth::password_check_throttle().clear();
    WholePanel::SetUp();
  }
  void TearDown() override {
    brenmoor::app::auth::password_check_throttle().clear();
    WholePanel::TearDown();
  }
};

// A stolen session that changes its address keeps guessing the same account's password: seven wrong
// ones from seven forwarded addresses end in 429 on every own-password road, and the right one then
// opens nothing until the window has passed.
TEST_F(BehindTrustedProxy, WrongOwnPasswordsFromChangingAddressesAreThrottledPerAccount) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  const std::string root_id = db_->scalar("SELECT id FROM users WHERE username = 'root'");
  struct Road {
    std::string path;
    int wrong_status;
    std::function<std::pair<std::string, std::string>(const std::string&)> body;  // (body, content type)
  };
  const auto form = [](const std::string& password) {
    return std::pair<std::string, std::string>{"password=" + password, "application/x-www-form-urlencoded"};
  };
  const Road roads[] = {
      {"/api/get_backup_key", 403, form},
      {"/api/migration/install_fernet", 403, form},
      {"/api/migration/export", 403, form},
      {"/api/change_password", 400,
       [&](const std::string& password) {
         return std::pair<std::string, std::string>{nlohmann::json{{"user_id", std::stoi(root_id)},
                                                                   {"current_password", password},
                                                                   {"new_password", "New-Pass-22!x"},
                                                                   {"new_password_confirm", "New-Pass-22!x"}}
                                                        .dump(),
                                                    "application/json"};
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.path);
    brenmoor::app::auth::password_check_throttle().clear();
    auto post = [&](const std::string& password, int n) {
      auto c = client();
      const auto [body, type] = road.body(password);
      httplib::Headers h{{"Accept", "application/json"},
                         {"Origin", origin()},
                         {"Cookie", root},
                         {"X-Forwarded-For", "198.51.100." + std::to_string(n)}};
      auto r = c.Post(road.path, h, body, type);
      return r ? r->status : 0;
    };
    std::vector<int> got;
    for (int i = 1; i <= 7; ++i) got.push_back(post("guess-" + std::to_string(i), i));
    const int w = road.wrong_status;
    EXPECT_EQ(got, (std::vector<int>{w, w, w, w, w, 429, 429}));
    EXPECT_EQ(post("Root-Pass-1!", 8), 429) << "the right password from an eighth address opens nothing";
  }
}

class WholeFront : public WholePanel {};

// Every GET route that takes a server or repository from its query reads it by one reader: a given
// value that is no id is a 400 naming the parameter, never "none" answered with the active
// server's data; a blank value still means "none".
TEST_F(WholeFront, AnIdThatIsNoIdIsRefusedOnEveryPickerRoute) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  db_->exec("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (2, 'two', 'postgres', "
            "'127.0.0.1', 1, 'u')");
  const std::string routes[] = {
      "/api/available_dates?",
      "/api/databases_with_backups?",
      "/api/restore_databases_for_date?date=2026-01-01&",
      "/api/backup_files?db=shop&",
      "/api/list_databases?",
      "/api/database_exists?db_name=shop&",
      "/api/restore_leftovers?",
      "/api/native/mssql/artifacts?",
      "/connections?",
      "/api/backup_name_preview?pattern=x&",
      "/api/list_role_dumps?",
      "/multi_ui?",
  };
  const std::string bad[] = {"abc", "-1", "99999999999", "2.0", "%2B2", "0x2", "2abc", "%FF"};
  for (const auto& route : routes) {
    for (const std::string param : {"server_id", "repository_id"}) {
      for (const auto& v : bad) {
        auto r = client().Get(route + param + "=" + v, {{"Accept", "application/json"}, {"Cookie", root}});
        ASSERT_TRUE(r) << route << param << "=" << v;
        EXPECT_EQ(r->status, 400) << route << param << "=" << v << ": " << r->body;
        EXPECT_NE(r->body.find("Invalid " + param + "."), std::string::npos) << route << param << "=" << v;
      }
      // Two values: the second one is read as well.
      auto twice = client().Get(route + param + "=2&" + param + "=abc", {{"Accept", "application/json"}, {"Cookie", root}});
      ASSERT_TRUE(twice);
      EXPECT_EQ(twice->status, 400) << route << param;
    }
  }
  // The pickers take a blank value, and a good one, as before.
  for (const std::string route : {"/api/available_dates?", "/api/databases_with_backups?", "/api/backup_files?db=shop&"}) {
    for (const std::string q : {"server_id=", "server_id=2", "server_id=%202%20", "repository_id="}) {
      auto r = client().Get(route + q, {{"Accept", "application/json"}, {"Cookie", root}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << route << q << ": " << r->body;
    }
  }
}

}  // namespace
