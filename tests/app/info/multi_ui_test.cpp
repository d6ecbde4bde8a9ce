// The manual backup and restore page: which servers, repositories, databases and dates it offers.
#include <gtest/gtest.h>

#include "db_engines/factory.h"
#include "metadata/servers.h"
#include "settings_panel.h"

using namespace brenmoor::settings_testing;
namespace md = brenmoor::metadata;

namespace {

class ManualPage : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    md::set_database_lister([](const std::string& engine, const md::ServerCredentials& creds) {
      return brenmoor::db_engines::get_adapter(engine, creds)->list_databases();
    });
    shop_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_, brenmoor::testing::unique_name("shop"));
    sales_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_, brenmoor::testing::unique_name("sales"));
    server_ = scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('Main', 'postgres', '" +
                     pg_.host + "', " + std::to_string(pg_.port) + ", '" + pg_.user + "', " +
                     sealed_literal(pg_.password) + ") RETURNING id");
  }
  void TearDown() override {
    shop_.reset();
    sales_.reset();
    Panel::TearDown();
  }
  // The options of the backup card's database list.
  static std::vector<std::string> backup_databases(const std::string& body) {
    std::vector<std::string> out;
    const auto start = body.find("id=\"backup-database\"");
    if (start == std::string::npos) return out;
    const auto end = body.find("</select>", start);
    for (auto p = body.find("<option value=\"", start); p < end; p = body.find("<option value=\"", p + 1)) {
      const auto v = p + 15;
      out.push_back(body.substr(v, body.find('"', v) - v));
    }
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }
  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> shop_, sales_;
  std::string server_;
};

TEST_F(ManualPage, ServerChoice) {
  EXPECT_EQ(get("/multi_ui", nobody()).location, "/");
  EXPECT_EQ(get("/multi_ui", jan()).location, "/no_access?error=brak_uprawnien");
  for (const std::string q : {"", "?server_id=", "?server_id=0", "?server_id=abc", "?server_id=%207%20x"}) {
    auto a = get("/multi_ui" + q, admin());
    ASSERT_EQ(a.status, 200) << q;
    const auto dbs = backup_databases(a.body);
    EXPECT_TRUE(has(dbs, shop_->name())) << q;  // the default server's databases
    EXPECT_NE(a.body.find("data-server-id=\"" + server_ + "\""), std::string::npos) << q;
  }
  auto a = get("/multi_ui?server_id=%20" + server_ + "%20", admin());
  EXPECT_TRUE(has(backup_databases(a.body), sales_->name()));
  EXPECT_NE(a.body.find("id=\"no-repos\""), std::string::npos);
  EXPECT_NE(a.body.find("action=\"/backup\""), std::string::npos);
  EXPECT_NE(a.body.find("action=\"/restore_to_target\""), std::string::npos);
  // A server that is not registered lists nothing.
  a = get("/multi_ui?server_id=9999", admin());
  EXPECT_TRUE(backup_databases(a.body).empty());
}

TEST_F(ManualPage, AllowListsNarrowTheDatabases) {
  exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('eva', 'x', 'user', "
       "'{\"can_backup_restore\": true, \"allowed_databases\": [\"" + shop_->name() + "\", \"" + server_ + ":" +
       sales_->name() + "\"]}')");
  exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('kai', 'x', 'user', "
       "'{\"can_backup_restore\": true, \"allowed_servers\": [424242]}')");
  auto a = get("/multi_ui", json{{"user", "eva"}, {"role", "user"}});
  ASSERT_EQ(a.status, 200);
  // "shop" anywhere, and "<server>:sales" on this very server.
  EXPECT_EQ(backup_databases(a.body), (std::vector<std::string>{sales_->name(), shop_->name()}));
  a = get("/multi_ui?server_id=" + server_, json{{"user", "kai"}, {"role", "user"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(backup_databases(a.body).empty());
  EXPECT_NE(a.body.find("id=\"backup-no-databases\""), std::string::npos);
  // The picker lists only the servers the user may act on.
  EXPECT_EQ(a.body.find(">Main ("), std::string::npos);
}

TEST_F(ManualPage, RepositoriesAndMetadataDown) {
  exec("INSERT INTO repositories (name, path) VALUES ('Zeta', '/srv/z'), ('Alpha', '/srv/a')");
  auto a = get("/multi_ui", admin());
  EXPECT_EQ(a.body.find("id=\"no-repos\""), std::string::npos);
  EXPECT_LT(a.body.find(">Alpha</option>"), a.body.find(">Zeta</option>"));
  auto session = admin();
  take_server_down();
  a = get("/multi_ui", session);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("id=\"no-repos\""), std::string::npos);
  EXPECT_NE(a.body.find("id=\"no-servers\""), std::string::npos);
}

}  // namespace
