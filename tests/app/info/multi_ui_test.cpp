// The manual backup and restore page: which servers, repositories, databases and dates it offers,
// and which servers its restore pickers (and the plan wizard's) mark as refusing restores.
#include <gtest/gtest.h>

#include "app/server_status/server_status.h"
#include "db_engines/factory.h"
#include "metadata/servers.h"
#include "settings_panel.h"
#include "support/test_env.h"

using namespace brenmoor::settings_testing;
namespace md = brenmoor::metadata;
namespace t = brenmoor::testing;

namespace {

// Each test starts with two fresh databases on the test PostgreSQL server and one db_servers row,
// "Main", that points at that same server. What the page lists therefore comes from a live server,
// not from canned data.
class ManualPage : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before pg_ is used.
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
    // Reverse order of SetUp: the databases go before the base fixture they were built on. After a
    // skipped SetUp both pointers are null and reset does nothing.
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
    // The loop also ends when no option is left: find then returns npos, the largest value, which
    // is never below `end`. Options after the closing tag belong to other lists and are left out.
    for (auto p = body.find("<option value=\"", start); p < end; p = body.find("<option value=\"", p + 1)) {
      // 15 is the length of `<option value="`, so `v` is the first character of the value and the
      // next quote ends it.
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
  // Two different refusals: without a session the visitor goes to the start page, while a
  // signed-in user lacking the right is told so.
  EXPECT_EQ(get("/multi_ui", nobody()).location, "/");
  EXPECT_EQ(get("/multi_ui", jan()).location, "/no_access?error=brak_uprawnien");
  // None of these is a usable id, so the page falls back to its default server. The last one
  // decodes to " 7 x", where the text after the digit spoils the number.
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
  // Unlike the unusable ids above, a well-formed id does not fall back to the default server, even
  // when no row has it.
  EXPECT_TRUE(backup_databases(a.body).empty());
}

TEST_F(ManualPage, AllowListsNarrowTheDatabases) {
  exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('eva', 'x', 'user', "
       "'{\"can_backup_restore\": true, \"allowed_databases\": [\"" + shop_->name() + "\", \"" + server_ + ":" +
       sales_->name() + "\"]}')");
  exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('kai', 'x', 'user', "
       "'{\"can_backup_restore\": true, \"allowed_servers\": [424242]}')");
  // The session is handed over directly, so no login takes place and the 'x' stored as password
  // hash is not put to use here.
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
  // Zeta is inserted first, so finding Alpha ahead of it on the page shows an order by name and
  // not by insertion.
  exec("INSERT INTO repositories (name, path) VALUES ('Zeta', '/srv/z'), ('Alpha', '/srv/a')");
  auto a = get("/multi_ui", admin());
  EXPECT_EQ(a.body.find("id=\"no-repos\""), std::string::npos);
  EXPECT_LT(a.body.find(">Alpha</option>"), a.body.find(">Zeta</option>"));
  // The session is made while the server is still up, so that only the page request meets the
  // outage.
  auto session = admin();
  take_server_down();
  a = get("/multi_ui", session);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("id=\"no-repos\""), std::string::npos);
  EXPECT_NE(a.body.find("id=\"no-servers\""), std::string::npos);
}

// Which servers the restore pickers offer: the restore card, its upload restore and migration
// target, and the plan wizard's test servers, each against what the server list shows.
class RestoreTargets : public ManualPage {
 protected:
  void SetUp() override {
    ManualPage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The role list starts empty; backup_only_login adds to it as tests create roles.
    roles_ = std::make_unique<t::PgRoleDropper>(t::PgRoleDropper{pg_, {}});
  }
  void TearDown() override {
    roles_.reset();
    ManualPage::TearDown();
  }

  // A server row of `user` on the test PostgreSQL server, at `port` (the server's own by default).
  std::string add_server(const std::string& name, const std::string& user, const std::string& password,
                         int port = 0) {
    // Port 0 stands for "not given" and becomes the test server's own port; any other value is
    // stored as it is.
    return scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('" + name +
                  "', 'postgres', '" + pg_.host + "', " + std::to_string(port ? port : pg_.port) + ", '" + user +
                  "', " + sealed_literal(password) + ") RETURNING id");
  }
  // A login that can read but not make logins or databases.
  std::string backup_only_login() {
    const std::string role = t::unique_name("backup_only");
    // Noted for removal before it is created, so a failure in between cannot leave a role behind
    // unlisted. The password is "pw-" plus the role name, and callers build the same text for
    // their server row.
    roles_->roles.push_back(role);
    t::pg_exec(pg_, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role + "' NOCREATEROLE NOCREATEDB");
    return role;
  }

  // The <option> of `value` inside the element of `id` on `body`, "" when there is none.
  static std::string option_in(const std::string& body, const std::string& id, const std::string& value) {
    const auto start = body.find("id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    const auto end = body.find("</select>", start);
    // The closing quote is part of the search, so id 1 does not match the option of id 12. A hit
    // beyond `end` lies in a later list and counts as none.
    const auto at = body.find("<option value=\"" + value + "\"", start);
    if (at == std::string::npos || at > end) return "";
    return body.substr(at, body.find("</option>", at) - at);
  }
  // This hides the base class's `has` for vectors: inside this fixture's tests the name means a
  // text search only.
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // The plan wizard's server entry of `id`.
  static json plan_server(const std::string& body, const std::string& id) {
    const std::string mark = "id=\"plan-servers-data\">";
    const auto at = body.find(mark);
    if (at == std::string::npos) return nullptr;
    // The mark ends with the tag's ">", so the JSON starts right after it and runs up to the
    // closing script tag.
    const auto list = json::parse(body.substr(at + mark.size(), body.find("</script>", at) - at - mark.size()));
    for (const auto& s : list)
      if (std::to_string(s["id"].get<long long>()) == id) return s;
    // Becomes a JSON null, which the caller's is_object check turns into a failure.
    return nullptr;
  }
  // More than a read: the request makes the server list probe the server and record the answer
  // that the pickers use later. A failed request gives text such as "HTTP 404", which then shows
  // up in the failed comparison.
  std::string listed_state(const std::string& id) {
    const auto a = get("/api/settings/server_status/" + id, admin("en"));
    return a.status == 200 ? a.as_json()["state"].get<std::string>() : "HTTP " + std::to_string(a.status);
  }

  std::unique_ptr<t::PgRoleDropper> roles_;
};

TEST_F(RestoreTargets, ServersThatRefuseRestoresAreMarkedInEveryPicker) {
  struct Case {
    const char* what;
    const char* listed;  // what the server list shows
    bool refused;        // marked as refusing restores
  };
  const Case cases[] = {
      {"online", "online", false},
      {"online, restores refused", "restricted", true},
      {"offline", "offline", false},
  };
  std::map<std::string, std::string> ids;
  ids["online"] = add_server("Full rights", pg_.user, pg_.password);
  const std::string limited = backup_only_login();
  ids["online, restores refused"] = add_server("Backups only", limited, "pw-" + limited);
  // Port 1 is expected to have no listener, so the probe cannot connect. Such a server has said
  // nothing about its rights and must not be marked as refusing.
  ids["offline"] = add_server("Switched off", pg_.user, pg_.password, 1);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = ids[c.what];
    // Has to come before the pages are fetched, since it records the state they show.
    EXPECT_EQ(listed_state(id), c.listed);
    for (const std::string lang : {"en", "pl"}) {
      SCOPED_TRACE(lang);
      const auto page = get("/multi_ui?server_id=" + id, admin(lang));
      ASSERT_EQ(page.status, 200);
      const std::string word = lang == "pl" ? "bez uprawnień do przywracania" : "restores refused";
      const auto shown = option_in(page.body, "server-select", id);
      // An absent option would contain no mark either and so pass for a server that accepts
      // restores; hence the stop here.
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(has(shown, "data-restores-refused"), c.refused) << shown;
      EXPECT_EQ(has(shown, word), c.refused) << shown;
      EXPECT_EQ(has(page.body, "id=\"restore-form\" data-restores-refused=\"1\""), c.refused);
      EXPECT_EQ(has(page.body, "id=\"restore-refused\""), c.refused);
      const auto upload = option_in(page.body, "upload-mode", "restore_upload");
      EXPECT_EQ(has(upload, " disabled"), c.refused) << upload;
      EXPECT_EQ(has(option_in(page.body, "migrate-target-server", id), word), c.refused);
      const auto plans = get("/plans", admin(lang));
      ASSERT_EQ(plans.status, 200);
      const auto entry = plan_server(plans.body, id);
      ASSERT_TRUE(entry.is_object()) << plans.body.substr(0, 300);
      // The default is the opposite of what is expected, so a missing key fails in both
      // directions: for "online" it would read true against an expected false.
      EXPECT_EQ(entry.value("refuses_restores", !c.refused), c.refused) << entry.dump();
      EXPECT_EQ(has(plans.body, "data-refused=\""), true);
    }
  }
}

// The pickers read the answer the server list recorded: a login given its rights since is offered
// once the list has probed it again.
TEST_F(RestoreTargets, ThePickersFollowWhatTheServerListLastShowed) {
  const std::string limited = backup_only_login();
  const std::string id = add_server("Backups only", limited, "pw-" + limited);
  // Fetches the page anew on each call, so every use below sees the state recorded at that moment.
  auto refused = [&] { return has(option_in(get("/multi_ui?server_id=" + id, admin("en")).body, "server-select", id),
                                  "data-restores-refused"); };
  EXPECT_EQ(listed_state(id), "restricted");
  EXPECT_TRUE(refused());
  t::pg_exec(pg_, "ALTER ROLE " + limited + " CREATEROLE CREATEDB");
  EXPECT_TRUE(refused()) << "the recorded answer stands until the list probes again";
  // This second probe replaces the recorded answer, and only then does the mark disappear.
  EXPECT_EQ(listed_state(id), "online");
  EXPECT_FALSE(refused());
  // A page with no answer recorded probes the server itself.
  brenmoor::app::server_status::forget_recorded_states_for_tests();
  // Only CREATEROLE is taken back and CREATEDB stays, so lacking one of the two rights is enough
  // to be marked as refusing.
  t::pg_exec(pg_, "ALTER ROLE " + limited + " NOCREATEROLE");
  EXPECT_TRUE(refused());
}

}  // namespace
