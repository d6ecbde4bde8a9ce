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
#include "app/jobs/registry.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"
#include "whole_panel.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;

namespace {

using brenmoor::testing::Route;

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
    "/docs",     "/docs/x",          "/documentation",   "/changelog",                "/security.txt",   "/.well-known/security.txt",
    "/favicon.ico", "/static/x", "/night",        "/multi",                    "/backup_all",     "/api/set_language",
    "/setup",
};
const std::set<std::string> kAnySignedIn = {"/api/me",
                                            "/no_access",
                                            "/api/change_password",
                                            "/api/dismiss_server_onboarding",
                                            "/api/update_user_email",
                                            "/api/app/update_check"};

class RouteWalk : public brenmoor::testing::WholePanel {};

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

// Every POST route, called by the administrator with a server (source or target too) or repository
// id of 0, blank or no id at all, in a form, a JSON body and the query: 400 naming the field, in JSON
// (no client here asks for a page), and nothing started. 0 and blank are no way of saying "the
// default".
TEST_F(RouteWalk, EveryPostRouteRefusesAnIdOfZeroOrBlankInEveryCarrier) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  std::set<std::string> posts;
  for (const auto& r : registered_routes())
    if (r.method == "POST" && r.path != "/" && r.path.rfind("/setup", 0) != 0 && r.path.rfind("/api/setup", 0) != 0)
      posts.insert(r.path);
  ASSERT_GT(posts.size(), 40u);
  struct Carrier {
    std::string name, query, body, type;
  };
  const auto carriers = [](const std::string& field) {
    return std::vector<Carrier>{
        {"form 0", "", field + "=0", "application/x-www-form-urlencoded"},
        {"form blank", "", field + "=", "application/x-www-form-urlencoded"},
        {"form blanks", "", field + "=%20%20", "application/x-www-form-urlencoded"},
        {"form abc", "", field + "=abc", "application/x-www-form-urlencoded"},
        {"JSON 0", "", "{\"" + field + "\": 0}", "application/json"},
        {"JSON \"0\"", "", "{\"" + field + "\": \"0\"}", "application/json"},
        {"JSON blank", "", "{\"" + field + "\": \"\"}", "application/json"},
        {"JSON null", "", "{\"" + field + "\": null}", "application/json"},
        {"JSON -1", "", "{\"" + field + "\": -1}", "application/json"},
        {"query 0", "?" + field + "=0", "", "application/x-www-form-urlencoded"},
        {"query blank", "?" + field + "=", "", "application/x-www-form-urlencoded"},
    };
  };
  // The client-tool probe's JSON server_id, null or blank, names no server: it is the probe of the
  // host the body gives (here none), never of a default server.
  const auto typed_host_probe = [](const std::string& path, const std::string& field, const Carrier& c) {
    return path == "/api/pg_tool_probe" && field == "server_id" &&
           (c.name == "JSON blank" || c.name == "JSON null");
  };
  for (const std::string field : {"server_id", "repository_id", "source_server_id", "target_server_id"})
    for (const auto& path : posts)
      for (const auto& c : carriers(field)) {
        const std::string where = path + " " + field + " " + c.name;
        auto r = client().Post(path + c.query, {{"Origin", origin()}, {"Cookie", root}}, c.body, c.type);
        ASSERT_TRUE(r) << where;
        EXPECT_EQ(r->status, 400) << where << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u) << where;
        const std::string said =
            typed_host_probe(path, field, c) ? "host or server_id required" : "Invalid " + field + ".";
        EXPECT_NE(r->body.find(said), std::string::npos) << where << ": " << r->body;
      }
  EXPECT_EQ(brenmoor::app::jobs::_active_jobs_count(), 0);
}

// The JSON routes answer a malformed id in JSON whoever asks; a page a browser navigates to is
// answered as text; a JSON body's fields are all read (not the ids alone).
TEST_F(RouteWalk, MalformedIdsAreAnsweredInTheRouteKindAndJsonBodiesAreReadWhole) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  struct Case {
    std::string method, path, body, accept, content_type;
  };
  const Case cases[] = {
      {"POST", "/api/update_permissions", "user_id=abc", "", "application/json"},
      {"POST", "/api/update_permissions", "user_id=abc", "*/*", "application/json"},
      {"GET", "/connections?server_id=-1", "", "", "application/json"},
      {"GET", "/connections?server_id=-1", "", "*/*", "application/json"},
      {"GET", "/multi_ui?server_id=-1", "", "text/html,application/xhtml+xml", "text/plain"},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Origin", origin()}, {"Cookie", root}};
    if (!c.accept.empty()) h.emplace("Accept", c.accept);
    auto r = c.method == "GET" ? client().Get(c.path, h)
                               : client().Post(c.path, h, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 400) << c.path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.content_type, 0), 0u)
        << c.path << " Accept " << c.accept << ": " << r->get_header_value("Content-Type");
  }
  // /backup with a JSON body: its database is read, and the run is refused for its server.
  auto r = client().Post("/backup", {{"Origin", origin()}, {"Cookie", root}, {"Accept", "application/json"}},
                         R"({"database": "shop"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("missing field"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("No server was chosen."), std::string::npos) << r->body;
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
