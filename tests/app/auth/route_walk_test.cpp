// Every route of the panel, as registered in the sources, called by a visitor who is not signed in
// and by a signed-in user without any right: each call is refused, and each refusal is exactly one
// audit row (the monitor's own poll: one row per user and route per minute).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/auth/access.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/throttle.h"
#include "app/core/application.h"
#include "app/core/setup_gate.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;

namespace {

struct Route {
  std::string method, path, file;
};

// The rules as the areas register them: `routes.add("<path>", {"GET", "POST"}, ...`.
std::vector<Route> registered_routes() {
  std::vector<Route> out;
  const std::regex add(R"re(routes\.add\(\s*"([^"]+)"\s*,\s*\{([^}]*)\})re");
  const std::regex method(R"re("([A-Z]+)")re");
  for (const auto& e : fs::recursive_directory_iterator(brenmoor::testing::source_dir() / "src")) {
    if (e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), add); it != std::sregex_iterator(); ++it) {
      std::string path = (*it)[1];
      // Placeholders get a plain value: the guard stands before any use of them.
      path = std::regex_replace(path, std::regex(R"(<int:[a-z_]+>)"), "1");
      path = std::regex_replace(path, std::regex(R"(<(path:)?[a-z_]+>)"), "x");
      const std::string methods = (*it)[2];
      for (auto m = std::sregex_iterator(methods.begin(), methods.end(), method); m != std::sregex_iterator(); ++m)
        out.push_back({(*m)[1], path, e.path().filename().string()});
    }
  }
  return out;
}

// Open to everybody, or to every signed-in user whatever their rights.
const std::set<std::string> kPublic = {
    "/",         "/logout",          "/forgot_password",          "/reset_password", "/healthz",
    "/docs",     "/documentation",   "/changelog",                "/security.txt",   "/.well-known/security.txt",
    "/favicon.ico", "/static/x", "/night",        "/multi",                    "/backup_all",     "/api/set_language",
    "/setup",
};
const std::set<std::string> kAnySignedIn = {"/api/me", "/no_access", "/api/change_password",
                                            "/api/dismiss_server_onboarding", "/api/update_user_email"};

class RouteWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    if (!pg) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    db_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
    data_ = brenmoor::util::ScopedTempPath::folder();
    env_.set("KELTO_DATA_DIR", data_.path().c_str());
    env_.set("KELTO_SECRET_KEY", nullptr);
    md::db::set_metadata_database_name_for_tests(db_->name());
    brenmoor::base::MetadataConnectionSettings s;
    s.host = pg->host;
    s.port = pg->port;
    s.user = pg->user;
    s.password = pg->password;
    md::db::set_metadata_server(s);
    md::set_process_master_key(brenmoor::base::Fernet::generate_key());
    md::reset_schema_state_for_tests();
    md::_invalidate_setting_cache();
    ASSERT_TRUE(md::ensure_application_schema(true));
    db_->exec("INSERT INTO users (username, password_hash, role) VALUES ('root', '" +
              brenmoor::app::auth::hash_password("Root-Pass-1!") + "', 'admin')");
    db_->exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('nobody', '" +
              brenmoor::app::auth::hash_password("Nobody-Pass-1!") + "', 'user', '{}')");
    auto cfg = core::web_config_for("route-walk-session-key", false);
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    app_ = core::build_application(cfg);
    core::clear_setup_state_cache();
    brenmoor::app::auth::reset_polled_audit_marks_for_tests();
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    if (app_) app_->stop();
    md::_invalidate_setting_cache();
    md::reset_schema_state_for_tests();
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    c.set_read_timeout(30);
    return c;
  }
  std::string sign_in(const std::string& user, const std::string& password) {
    auto c = client();
    auto r = c.Post("/", httplib::Headers{{"Origin", origin()}},
                    httplib::Params{{"username", user}, {"password", password}});
    if (!r || r->status != 302) return "";
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("session=", 0) == 0) return v.substr(0, v.find(';'));
    return "";
  }
  long long denials() { return std::stoll(db_->scalar("SELECT count(*) FROM audit_log WHERE success = false")); }
  httplib::Result call(const Route& r, const std::string& cookie) {
    auto c = client();
    // The panel's own origin, as its pages send it: the cross-site guard lets the call reach the route.
    httplib::Headers h{{"Accept", "application/json"}, {"Origin", origin()}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    if (r.method == "GET") return c.Get(r.path, h);
    if (r.method == "DELETE") return c.Delete(r.path, h);
    if (r.method == "PUT") return c.Put(r.path, h, "", "application/x-www-form-urlencoded");
    return c.Post(r.path, h, "", "application/x-www-form-urlencoded");
  }

  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> db_;
  brenmoor::util::ScopedTempPath data_;
  brenmoor::testing::ScopedEnv env_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

TEST_F(RouteWalk, EveryDenialOfEveryRouteIsOneAuditRow) {
  const auto routes = registered_routes();
  ASSERT_GT(routes.size(), 100u) << "the route scan found too few rules";
  const std::string nobody = sign_in("nobody", "Nobody-Pass-1!");
  ASSERT_FALSE(nobody.empty());
  struct Caller {
    const char* name;
    std::string cookie;
  };
  const Caller callers[] = {{"signed out", ""}, {"no rights", nobody}};
  for (const auto& caller : callers) {
    for (const auto& r : routes) {
      if (kPublic.count(r.path) || r.path.rfind("/setup", 0) == 0 || r.path.rfind("/api/setup", 0) == 0) continue;
      if (!caller.cookie.empty() && kAnySignedIn.count(r.path)) continue;
      brenmoor::app::auth::login_throttle().clear();
      const long long before = denials();
      auto a = call(r, caller.cookie);
      ASSERT_TRUE(a) << r.method << " " << r.path;
      const std::string where = caller.name + std::string(": ") + r.method + " " + r.path + " (" + r.file + ")";
      EXPECT_TRUE(a->status == 401 || a->status == 403 || a->status == 302) << where << " -> " << a->status;
      if (a->status == 302) {
        const std::string to = a->get_header_value("Location");
        EXPECT_TRUE(to == "/" || to.find("error=") != std::string::npos) << where << " -> " << to;
      }
      EXPECT_EQ(denials() - before, 1) << where;
    }
  }
}

TEST_F(RouteWalk, TheMonitorPollIsAuditedOncePerMinute) {
  const std::string nobody = sign_in("nobody", "Nobody-Pass-1!");
  ASSERT_FALSE(nobody.empty());
  const long long before = denials();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call({"GET", "/status", ""}, nobody)->status, 403);
  EXPECT_EQ(denials() - before, 1);
  // Ten refusals of a route that is no poll are ten rows.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call({"GET", "/api/operations/history", ""}, nobody)->status, 403);
  EXPECT_EQ(denials() - before, 11);
}

}  // namespace
