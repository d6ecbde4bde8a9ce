// The servers and repositories the process keeps from its reads (the navigation's server count, the
// dashboard's lists): every road that writes them, through the real routes, shows on the very next
// page, and what is kept holds nothing of one user that another could see.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app/auth/routes.h"
#include "app/core/web.h"
#include "base/fernet.h"
#include "base/pg_limits.h"
#include "installation_migration/installation_migration.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "util/text.h"
#include "whole_panel.h"

namespace {

using brenmoor::testing::WholePanel;
namespace fs = std::filesystem;

class CatalogueReads : public WholePanel {
 protected:
  void SetUp() override {
    // Not a container install, whatever the machine running the tests is: a local folder may be a
    // repository.
    env_.set("KELTO_IN_DOCKER", "0");
    env_.set("KELTO_IGNORE_CONFIG_LOCAL", "0");
    WholePanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = brenmoor::base::Fernet::generate_key();
    brenmoor::metadata::set_process_master_key(key_);
    root_ = sign_in("root", "Root-Pass-1!");
    ASSERT_FALSE(root_.empty());
  }

  httplib::Result post(const std::string& path, const std::string& cookie, const httplib::Params& form) {
    auto c = client();
    return c.Post(path, httplib::Headers{{"Origin", origin()}, {"Cookie", cookie}}, form);
  }
  std::string dashboard(const std::string& cookie) {
    auto c = client();
    auto r = c.Get("/dashboard", httplib::Headers{{"Cookie", cookie}});
    if (!r || r->status != 200) return "";
    return r->body;
  }
  //! The names a dashboard picker offers (its first, empty choice left out).
  static std::vector<std::string> picker(const std::string& page, const std::string& id) {
    std::vector<std::string> out;
    const auto at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return {"(no picker " + id + ")"};
    const std::string select = page.substr(at, page.find("</select>", at) - at);
    static const std::regex option(R"re(<option value="(\d+)"[^>]*>([^<]*)</option>)re");
    for (std::sregex_iterator it(select.begin(), select.end(), option), end; it != end; ++it)
      out.push_back((*it)[2].str());
    return out;
  }
  //! Whether the navigation asks the administrator to add a first server (it counts the servers).
  static bool onboarding() {
    brenmoor::app::core::Request req;
    req.session() = {{"user", "root"}, {"role", "admin"}, {"user_id", 1}};
    return brenmoor::app::auth::inject_nav_permissions(req).value("needs_server_onboarding", false);
  }
  //! The servers and repositories one page lists, each sorted.
  struct Listed {
    std::vector<std::string> servers, repos;
    bool operator==(const Listed&) const = default;
  };
  //! The first group of every match of `pattern` in `text`, trimmed and sorted.
  static std::vector<std::string> all_of(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
      out.push_back(brenmoor::util::trim((*it)[1].str()));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string page(const std::string& path) {
    auto c = client();
    auto r = c.Get(path, httplib::Headers{{"Cookie", root_}, {"Accept", path.starts_with("/api/") ? "application/json" : "text/html"}});
    if (!r || r->status != 200) return "(" + path + ": " + (r ? std::to_string(r->status) : "no answer") + ")";
    return r->body;
  }
  static std::vector<std::string> names_in(const std::string& body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.contains("servers")) return {"(no servers in " + body.substr(0, 80) + ")"};
    std::vector<std::string> out;
    for (const auto& s : j["servers"]) out.push_back(s.value("name", ""));
    return sorted(out);
  }
  //! What every page that lists servers or repositories shows now, by page (a page that lists one
  //! kind alone says nothing of the other).
  std::map<std::string, Listed> listed_everywhere() {
    std::map<std::string, Listed> out;
    const std::string dash = dashboard(root_);
    out["/dashboard"] = {sorted(picker(dash, "sel-server")), sorted(picker(dash, "sel-repo"))};
    const std::string settings = page("/settings");
    out["/settings"] = {all_of(settings, R"re(class="fw-semibold server-name">([^<]*))re"),
                        all_of(settings, R"re(class="fw-semibold repo-name">([^<]*))re")};
    const std::string plans = page("/plans");
    out["/plans"] = {all_of(plans, R"re(for="server-\d+">([^<]*) <span)re"),
                     all_of(plans, R"re(for="repo-\d+">([^<]*) <span)re")};
    const std::string multi = page("/multi_ui");
    const auto select = multi.find("id=\"server-select\"");
    out["/multi_ui"] = {select == std::string::npos
                            ? std::vector<std::string>{}
                            : all_of(multi.substr(select, multi.find("</select>", select) - select),
                                     R"re(<option value="\d+"[^>]*>([^<(]*?)(?: · [^<(]*)? \()re"),
                        {}};
    out["/api/list_databases_and_servers"] = {names_in(page("/api/list_databases_and_servers")), {}};
    out["/api/connections_servers"] = {names_in(page("/api/connections_servers")), {}};
    return out;
  }
  std::string id_of(const std::string& table, const std::string& name) {
    return db_->scalar("SELECT id FROM " + table + " WHERE name = '" + name + "'");
  }

  std::string root_;
  std::string key_;
};

// The metadata connections an installation migration's export and apply use (their own, not lent).
brenmoor::metadata::db::Conn migration_conn() {
  auto s = brenmoor::metadata::db::metadata_server();
  s.dbname = brenmoor::metadata::db::metadata_database_name();
  return brenmoor::metadata::db::Conn::open_at(s, brenmoor::base::transfer_limits());
}

// Each road runs after the lists were read (and so kept); the next page shows what it wrote.
TEST_F(CatalogueReads, EveryWriteRoadShowsOnTheNextPage) {
  // Outside the panel's own data folder, as a repository must be.
  const auto repos = brenmoor::util::ScopedTempPath::folder();
  const fs::path repo_a = repos.path() / "repo-a", repo_b = repos.path() / "repo-b";
  fs::create_directories(repo_a);
  fs::create_directories(repo_b);
  const auto server_form = [](const std::string& name, const std::string& host) {
    return httplib::Params{{"form_type", "add_server"}, {"name", name},     {"host", host},
                           {"port", "5432"},           {"username", "u"}, {"password", "pw"}};
  };
  // A package of this installation as it stands with one server "seed", for the import road.
  ASSERT_EQ(post("/settings", root_, server_form("seed", "h0"))->status, 200);
  namespace im = brenmoor::installation_migration;
  const auto package = im::load_package_bytes(im::export_package(migration_conn, "linux", "1.0.64", key_).bytes);
  ASSERT_EQ(post("/delete_server/" + id_of("db_servers", "seed"), root_, {})->status, 302);
  struct Road {
    std::string what;
    std::function<int()> write;  // the HTTP status of the write
    std::vector<std::string> servers, repos;
    bool onboarding;
  };
  const std::vector<Road> roads{
      {"add a server", [&] { return post("/settings", root_, server_form("alpha", "h1"))->status; }, {"alpha"}, {},
       false},
      {"add a second server", [&] { return post("/settings", root_, server_form("beta", "h2"))->status; },
       {"alpha", "beta"}, {}, false},
      {"edit a server",
       [&] {
         return post("/settings", root_,
                     {{"form_type", "edit_server"}, {"server_id", id_of("db_servers", "alpha")}, {"name", "gamma"},
                      {"host", "h1"}, {"port", "5432"}, {"username", "u"}, {"password", ""}})
             ->status;
       },
       {"beta", "gamma"}, {}, false},
      {"delete a server by the settings form",
       [&] {
         return post("/settings", root_, {{"form_type", "delete_server"}, {"server_id", id_of("db_servers", "beta")}})
             ->status;
       },
       {"gamma"}, {}, false},
      {"delete the last server by its own route",
       [&] { return post("/delete_server/" + id_of("db_servers", "gamma"), root_, {})->status; }, {}, {}, true},
      {"add a repository",
       [&] {
         return post("/settings", root_, {{"form_type", "add_repo"}, {"name", "Local"}, {"path", repo_a.string()}})
             ->status;
       },
       {}, {"Local"}, true},
      {"add a second repository",
       [&] {
         return post("/settings", root_, {{"form_type", "add_repo"}, {"name", "Other"}, {"path", repo_b.string()}})
             ->status;
       },
       {}, {"Local", "Other"}, true},
      {"edit a repository",
       [&] {
         return post("/settings", root_,
                     {{"form_type", "edit_repo"}, {"repo_id", id_of("repositories", "Other")}, {"name", "Archive"},
                      {"path", repo_b.string()}})
             ->status;
       },
       {}, {"Archive", "Local"}, true},
      {"delete a repository",
       [&] {
         return post("/settings", root_, {{"form_type", "delete_repo"}, {"repo_id", id_of("repositories", "Archive")}})
             ->status;
       },
       {}, {"Local"}, true},
      {"import an installation",
       [&] {
         im::ApplyOptions o;
         o.target_distribution = "linux";
         o.applying_user = "root";
         const auto source = im::prove_fernet_key(key_, im::collect_fernet_samples(package));
         return im::apply_package(package, migration_conn, source, brenmoor::base::Fernet(key_), o).value("ok", false)
                    ? 200
                    : 500;
       },
       {"seed"}, {}, false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    // Read (and kept) before the write.
    ASSERT_FALSE(dashboard(root_).empty());
    onboarding();
    const int status = road.write();
    EXPECT_TRUE(status == 200 || status == 302) << status;
    // The write took: the tables hold what the page must show.
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM db_servers"), std::to_string(road.servers.size()));
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM repositories"), std::to_string(road.repos.size()));
    const std::string page = dashboard(root_);
    EXPECT_EQ(picker(page, "sel-server"), road.servers);
    EXPECT_EQ(picker(page, "sel-repo"), road.repos);
    EXPECT_EQ(onboarding(), road.onboarding);
    for (const auto& [path, listed] : listed_everywhere()) {
      SCOPED_TRACE(path);
      EXPECT_EQ(listed.servers, road.servers);
      if (path == "/dashboard" || path == "/settings" || path == "/plans") EXPECT_EQ(listed.repos, road.repos);
    }
  }
}

// A write inside a transaction shows once it is committed, and one rolled back leaves the lists as
// they were.
TEST_F(CatalogueReads, TransactionsAndOutsideWrites) {
  namespace db = brenmoor::metadata::db;
  ASSERT_EQ(picker(dashboard(root_), "sel-server"), std::vector<std::string>{});
  {
    auto c = db::Conn::open();
    db::Transaction tx(c);
    tx.exec("INSERT INTO db_servers (name, host, port, username) VALUES ('inside', 'h', 5432, 'u')");
    // Read by another connection while the write is not yet visible, and kept.
    EXPECT_EQ(picker(dashboard(root_), "sel-server"), std::vector<std::string>{});
    tx.commit();
    // The connection is still held: its commit alone made the write visible.
    EXPECT_EQ(picker(dashboard(root_), "sel-server"), std::vector<std::string>{"inside"});
  }
  {
    auto c = db::Conn::open();
    db::Transaction tx(c);
    tx.exec("DELETE FROM db_servers");
    EXPECT_EQ(picker(dashboard(root_), "sel-server"), std::vector<std::string>{"inside"});
  }  // rolled back
  EXPECT_EQ(picker(dashboard(root_), "sel-server"), std::vector<std::string>{"inside"});
  // The test's own connection tells the process, as nothing outside it can.
  db_->exec("INSERT INTO db_servers (name, host, port, username) VALUES ('outside', 'h', 5432, 'u')");
  EXPECT_EQ(picker(dashboard(root_), "sel-server"), (std::vector<std::string>{"inside", "outside"}));
}

// What is kept is the whole table: each user still sees only the servers their rights name, whoever
// read the table first.
TEST_F(CatalogueReads, KeptListsFollowEachUsersRights) {
  for (const char* name : {"mine", "theirs"})
    ASSERT_EQ(post("/settings", root_,
                   {{"form_type", "add_server"}, {"name", name}, {"host", "h"}, {"port", "5432"}, {"username", "u"},
                    {"password", "pw"}})
                  ->status,
              200);
  const std::string mine = id_of("db_servers", "mine");
  db_->exec("UPDATE users SET permissions = '{\"can_dashboard\": true, \"allowed_servers\": [" + mine +
            "]}' WHERE username = 'nobody'");
  const std::string nobody = sign_in("nobody", "Nobody-Pass-1!");
  ASSERT_FALSE(nobody.empty());
  struct Look {
    std::string who;
    const std::string& cookie;
    std::vector<std::string> servers;
  };
  const Look looks[] = {{"administrator first", root_, {"mine", "theirs"}},
                        {"restricted user after", nobody, {"mine"}},
                        {"restricted user again", nobody, {"mine"}},
                        {"administrator after", root_, {"mine", "theirs"}}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.who);
    EXPECT_EQ(picker(dashboard(look.cookie), "sel-server"), look.servers);
  }
}

}  // namespace
