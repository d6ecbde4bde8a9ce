/*
 * Exercises sign-in, sessions, account administration, password reset, throttling and access
 * checks through a running panel. Most tests create a Panel, insert users, act through one or more
 * Browser objects and then compare the answer, the session cookie, the users row and the newest
 * audit row. A few call the navigation and access functions directly on a hand-made Request. Table
 * cases often share one database, so their order can matter. Changes made by raw SQL bypass the
 * panel, so clear_session_guard_cache must follow before the next request can be relied on to see
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/throttle.h"
#include "app/core/setup_gate.h"
#include "auth_http_support.h"
#include "util/crypto.h"

using namespace brenmoor::testing::auth;
namespace auth = brenmoor::app::auth;
using nlohmann::json;

namespace {
// The configured administrator, set before the configuration is first read.
const bool kEnv = [] {
  // The variable is initialised before main starts the tests. The last argument makes setenv
  // replace a value already present in the environment.
  setenv("KELTO_USERNAME", "cfgadmin", 1);
  setenv("KELTO_PASSWORD", "Cfg-Pass-1!", 1);
  return true;
}();

// A missing answer counts as not containing the text, so a positive check fails cleanly and does
// not dereference an empty result.
bool has(const httplib::Result& r, const std::string& text) {
  return r && r->body.find(text) != std::string::npos;
}
}  // namespace

// Each row signs in with a browser of its own and checks the cookie and the audit row. All
// refusals show the same sentence, whether the password is wrong, the account is blocked or the
// stored hash is malformed.
TEST(AuthHttp, SignInTable) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  // The blanks and the capital letter in role and language are deliberate: the session must hold
  // admin and pl.
  const int ola = panel.add_user("ola", "Ola-Pass-1!", ", role, permissions, language",
                                 ", ' Admin ', '{\"can_plans\": true}', ' pl '");
  const int jan =
      panel.add_user("jan", "Jan-Pass-1!", ", permissions, language", ", '{\"can_plans\": true}', ''");
  panel.add_user("zablok", "Zab-Pass-1!", ", blocked", ", true");
  // Written by raw SQL because Panel::add_user hashes whatever it is given and could not produce a
  // malformed hash.
  panel.db().exec("INSERT INTO users (username, password_hash) VALUES ('broken', 'not-a-bcrypt-hash')");

  struct Case {
    const char* name;
    std::string user, password;
    bool ok;
    json session;  // expected entries on success
  } cases[] = {
      {"admin row, role normalised, language trimmed",
       "ola",
       "Ola-Pass-1!",
       true,
       {{"user", "ola"}, {"role", "admin"}, {"permissions", nullptr}, {"user_id", ola}, {"lang", "pl"}}},
      {"user row, name trimmed, empty language",
       "  jan ",
       "Jan-Pass-1!",
       true,
       {{"user", "jan"},
        {"role", "user"},
        {"permissions", {{"can_plans", true}}},
        {"user_id", jan},
        {"lang", "en"}}},
      {"wrong password", "jan", "Jan-Pass-1?", false, {}},
      {"password blanks are part of it", "jan", " Jan-Pass-1!", false, {}},
      {"blocked", "zablok", "Zab-Pass-1!", false, {}},
      {"empty password", "jan", "", false, {}},
      {"empty user", "", "x", false, {}},
      {"malformed hash", "broken", "whatever", false, {}},
      {"configured admin without row",
       "cfgadmin",
       "Cfg-Pass-1!",
       true,
       {{"user", "cfgadmin"}, {"role", "admin"}, {"permissions", nullptr}, {"user_id", 0}, {"lang", "en"}}},
      {"configured admin, wrong password", "cfgadmin", "Cfg-Pass-1", false, {}},
  };
  for (const auto& c : cases) {
    // The rows share one client address, so earlier failures would otherwise add up. The account
    // throttle is not cleared, but jan fails only three times in the table, under its bound of
    // ten.
    auth::login_throttle().clear();
    Browser b(panel.port());
    auto r = b.post_form("/", {{"username", c.user}, {"password", c.password}});
    ASSERT_TRUE(r) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->status, 302) << c.name;
      // Administrators land on the dashboard; jan holds only the plans.
      EXPECT_EQ(r->get_header_value("Location"), c.session["role"] == "admin" ? "/dashboard" : "/plans") << c.name;
      auto s = b.session();
      // Only the listed entries are compared, so a session may hold more. The default "<absent>"
      // separates a missing key from one that is null, which matters for an administrator's
      // permissions.
      for (auto it = c.session.begin(); it != c.session.end(); ++it)
        EXPECT_EQ(s.value(it.key(), json("<absent>")), *it) << c.name << ": " << it.key();
      EXPECT_EQ(panel.last_audit(), "login") << c.name;
      EXPECT_EQ(panel.last_audit("details"), "Role: " + c.session["role"].get<std::string>()) << c.name;
      EXPECT_EQ(panel.last_audit("user_name"), c.session["user"].get<std::string>()) << c.name;
    } else {
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_TRUE(has(r, "Wrong username or password.")) << c.name;
      EXPECT_FALSE(b.session().contains("user")) << c.name;
      EXPECT_EQ(panel.last_audit(), "login_failed") << c.name;
      // The failed name is not written to the user column, since nobody was authenticated.
      EXPECT_EQ(panel.last_audit("user_name"), "<null>") << c.name;
      EXPECT_EQ(panel.last_audit("success"), "false") << c.name;
      EXPECT_EQ(panel.last_audit("ip_address"), "127.0.0.1") << c.name;
    }
  }

  // A row named like the configured administrator decides; a malformed hash falls back to the
  // configured password (the row cannot be checked).
  auth::login_throttle().clear();
  panel.add_user("cfgadmin", "Row-Pass-1!");
  Browser b1(panel.port());
  EXPECT_FALSE(b1.sign_in("cfgadmin", "Cfg-Pass-1!"));
  EXPECT_TRUE(b1.sign_in("cfgadmin", "Row-Pass-1!"));
  // Id 0 stands for the configured account without a row; another id shows that this session
  // belongs to the stored row.
  EXPECT_NE(b1.session()["user_id"], json(0));
  panel.db().exec("UPDATE users SET password_hash = 'garbage' WHERE username = 'cfgadmin'");
  Browser b2(panel.port());
  EXPECT_TRUE(b2.sign_in("cfgadmin", "Cfg-Pass-1!"));
}

// The configured administrator is an administrator: an installation that names one needs no
// first-run setup even before any users row exists.
TEST(AuthHttp, ConfiguredAdministratorMeansNoSetupIsNeeded) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  EXPECT_EQ(panel.db().scalar("SELECT count(*) FROM users WHERE role = 'admin'"), "0");
  // No users row has the role admin, so the ready state can only come from the account named in
  // the environment.
  EXPECT_EQ(brenmoor::app::core::setup_state(), brenmoor::app::core::SetupState::ready);
}

TEST(AuthHttp, LanguageAndLogout) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  Browser b(panel.port());
  // An unsupported language is ignored and leaves no entry in the session. The next request picks
  // a supported one, and the Polish error text shows that it is used before anyone is signed in.
  b.get("/?lang=de");
  EXPECT_FALSE(b.session().contains("lang"));
  b.get("/?lang=pl");
  auto r = b.post_form("/", {{"username", "jan"}, {"password", "bad"}});
  EXPECT_TRUE(has(r, "Błędny login lub hasło.")) << (r ? r->body : "");
  ASSERT_TRUE(b.sign_in("jan", "Jan-Pass-1!"));
  EXPECT_EQ(b.session()["lang"], "en");  // the account's language replaces the page's choice
  // The flag and the language are set here so that the logout below has something to keep.
  ASSERT_EQ(b.post_json("/api/dismiss_server_onboarding", "{}")->status, 200);
  b.post_json("/api/set_language", R"({"language": "  PL "})");
  r = b.get("/logout");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  // Logout removes the identity but not the preferences: language and dismissed onboarding
  // survive, while user, role and user_id are gone.
  auto s = b.session();
  EXPECT_FALSE(s.contains("user"));
  EXPECT_FALSE(s.contains("role"));
  EXPECT_FALSE(s.contains("user_id"));
  EXPECT_EQ(s["lang"], "pl");
  EXPECT_EQ(s["dismiss_server_onboarding"], true);
  EXPECT_EQ(panel.last_audit(), "logout");
  EXPECT_EQ(panel.last_audit("user_name"), "jan");
  // Signed out: logout still audits, with no user.
  b.get("/logout");
  EXPECT_EQ(panel.last_audit("user_name"), "<null>");
}

TEST(AuthHttp, ThrottleWindowWithInjectedClock) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  double now = 5000.0;
  // The clock reads the local variable by reference, so the test can move time by assignment. It
  // must be removed before the function ends, because the server outlives that variable.
  auth::login_throttle().set_clock_for_tests([&] { return now; });
  Browser b(panel.port());
  const httplib::Headers via_proxy{{"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}};
  // The five failures fall at 5000, 5010, 5020, 5030 and 5040 seconds, which reaches the bound for
  // this name and address.
  for (int i = 0; i < 5; ++i, now += 10)
    b.post_form("/", {{"username", "jan"}, {"password", "bad"}}, via_proxy);
  // The oldest failure leaves the 300 s window at 5300, so at 5060 there are 240 s left, shown as
  // 4min 0s. The right password does not help while the wait lasts.
  now = 5060.0;
  auto r = b.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}}, via_proxy);
  EXPECT_TRUE(has(r, "Too many failed attempts. Try again in 4min 0s.")) << (r ? r->body : "");
  EXPECT_EQ(panel.last_audit(), "login_failed_rate_limit");
  EXPECT_EQ(panel.last_audit("details"), "IP: 203.0.113.5, username: jan");
  EXPECT_EQ(panel.last_audit("ip_address"), "203.0.113.5");
  // Another client behind the same proxy is not locked out.
  EXPECT_TRUE(b.sign_in("jan", "Jan-Pass-1!"));
  // The window slides, and the slowed try of 60 s counts: at 300 s after the first failure the
  // address still waits for its second failure to age out, then it may try again.
  now = 5300.0;
  // At 5300 the failure of 5000 is out, but 5010, 5020, 5030, 5040 and the refused try of 5060
  // still make five. The oldest leaves at 5310, hence a wait of 10 s. The key is name and address
  // joined by a line feed.
  EXPECT_EQ(auth::login_throttle().check_rate_limit("jan\n203.0.113.5"), std::make_pair(false, 10));
  now = 5310.0;
  r = b.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}}, via_proxy);
  EXPECT_EQ(r->status, 302);
  auth::login_throttle().set_clock_for_tests({});
}

TEST(AuthHttp, BlockedOrDeletedUserLosesSession) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  const int jan = panel.add_user("jan", "Jan-Pass-1!");
  panel.add_user("ewa", "Ewa-Pass-1!");
  // Three separate cookie jars keep the sessions alive side by side, so one can be blocked while
  // another does the blocking.
  Browser admin(panel.port()), user(panel.port()), other(panel.port());
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  ASSERT_TRUE(other.sign_in("ewa", "Ewa-Pass-1!"));
  EXPECT_EQ(user.get("/api/me")->status, 200);

  auto r = admin.post_json("/api/toggle_block", json{{"user_id", jan}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"blocked", true}}));
  EXPECT_EQ(panel.last_audit("details"), "Blocked user: jan");
  // No cache is cleared here: a block made through the route must reach the open session at the
  // very next request. That answer also removes the user from the cookie.
  r = user.get("/api/me");
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(user.session().contains("user"));
  EXPECT_FALSE(user.sign_in("jan", "Jan-Pass-1!"));

  // The same route takes a form body as well as JSON, and a second call turns the block off again.
  r = admin.post_form("/api/toggle_block", {{"user_id", std::to_string(jan)}});
  EXPECT_EQ(json::parse(r->body)["blocked"], false);
  EXPECT_EQ(panel.last_audit("details"), "Unblocked user: jan");

  // Blocked straight in the table, by no route of the panel: the next lookup ends the session.
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  EXPECT_EQ(user.get("/api/me")->status, 200);
  panel.db().exec("UPDATE users SET blocked = true WHERE username = 'jan'");
  // The request just before may have cached jan as unblocked. Raw SQL does not tell the panel, so
  // without this call the old answer could still be used.
  auth::clear_session_guard_cache();
  EXPECT_EQ(user.get("/api/me")->status, 401);
  EXPECT_FALSE(user.session().contains("user"));

  // Deleted and recreated under the same name: the old session does not carry over.
  panel.db().exec("DELETE FROM users WHERE username = 'ewa'");
  // The new row gets a new id from the sequence, so the name matches the old session but the
  // account does not.
  panel.add_user("ewa", "Ewa-Pass-2!");
  auth::clear_session_guard_cache();
  EXPECT_EQ(other.get("/api/me")->status, 401);
}

TEST(AuthHttp, ToggleBlockAnswers) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const int boss = panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  panel.add_user("jan", "Jan-Pass-1!");
  // blocked is nullable in the schema, and this row holds NULL to check that it is treated as not
  // blocked.
  const int nul = panel.add_user("nul", "Nul-Pass-1!", ", blocked", ", NULL");
  Browser anon(panel.port()), user(panel.port()), admin(panel.port());
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  // Counted after the sign-ins because those write audit rows too.
  const auto audits = panel.db().scalar("SELECT COUNT(*) FROM audit_log");
  // The ids follow insertion order in the fresh database, so the literal 2 is jan. 2147483648 is
  // one above the largest PostgreSQL INTEGER and must be refused before it reaches a query. The
  // text " 0 " is trimmed and read as the configured account, whose id is 0.
  struct Case {
    Browser* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&anon, R"({"user_id": 2})", 403, "Access denied."},
      {&user, R"({"user_id": 2})", 403, "Access denied."},
      {&admin, R"({"user_id": "abc"})", 400, "Invalid user_id."},
      {&admin, R"({"other": 1})", 400, "Invalid user_id."},
      {&admin, R"({"user_id": 2147483648})", 400, "Invalid user_id."},
      {&admin, R"({"user_id": "99999999999999999999"})", 400, "Invalid user_id."},
      {&admin, R"({"user_id": "-2"})", 400, "Invalid user_id."},
      {&admin, R"({"user_id": " 0 "})", 400,
       "The configured account cannot be blocked (change its password first: it is then stored in the database)."},
      {&admin, R"({"user_id": 999})", 404, "User not found."},
      {&admin, json{{"user_id", boss}}.dump(), 400, "You cannot block your own account."},
  };
  for (const auto& c : cases) {
    auto r = c.who->post_json("/api/toggle_block", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(json::parse(r->body).value("error", ""), c.error) << c.body;
  }
  // The two refused callers are audited; bad input of the administrator is no denial.
  EXPECT_EQ(std::stoi(panel.db().scalar("SELECT COUNT(*) FROM audit_log")), std::stoi(audits) + 2);
  EXPECT_EQ(panel.db().scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'access_denied' AND NOT success"),
            "2");
  // The first toggle turns NULL into blocked, the same result as for false.
  auto r = admin.post_json("/api/toggle_block", json{{"user_id", nul}}.dump());
  EXPECT_EQ(json::parse(r->body)["blocked"], true);
}

TEST(AuthHttp, ChangePasswordTable) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  const int jan = panel.add_user("jan", "Jan-Pass-1!");
  const int ewa = panel.add_user("ewa", "Ewa-Pass-1!");
  Browser anon(panel.port()), user(panel.port()), admin(panel.port());
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  // The id is a json value so that a case can send text in its place. An empty current password
  // leaves the field out altogether, which tests the absent field and not a blank one.
  auto body = [](json id, std::string pw, std::string confirm, std::string current = "") {
    json b{{"user_id", id}, {"new_password", pw}, {"new_password_confirm", confirm}};
    if (!current.empty()) b["current_password"] = current;
    return b.dump();
  };
  // The rows show the order of the checks: session, id, blank password, confirmation, strength,
  // existence of the user, permission, current password. So 999 gives 404 with a good password,
  // and a bad id wins over an empty password. Ab1!xyz has seven characters, one too few. The last
  // row is the only one that changes anything; its new password equals the confirmation once the
  // blanks around it are trimmed.
  struct Case {
    Browser* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&anon, body(jan, "New-Pass-1!", "New-Pass-1!"), 401, "Not signed in."},
      {&user, body("x", "", ""), 400, "Invalid user_id."},
      {&user, body(jan, "   ", "   "), 400, "The password cannot be empty."},
      {&user, body(jan, "New-Pass-1!", "New-Pass-2!"), 400,
       "The password and its confirmation must be the same."},
      {&user, body(jan, "Ab1!xyz", "Ab1!xyz"), 400, "Weak password: The password must have at least 8 characters."},
      {&user, body(999, "New-Pass-1!", "New-Pass-1!"), 404, "User not found."},
      {&user, body(ewa, "New-Pass-1!", "New-Pass-1!"), 403, "Access denied."},
      {&user, body(0, "New-Pass-1!", "New-Pass-1!"), 403, "Access denied."},
      {&user, body(jan, "Own-Pass-1!", "Own-Pass-1!"), 400, "The current password is not correct."},
      {&user, body(jan, "Own-Pass-1!", "Own-Pass-1!", "Wrong-Pass-1!"), 400, "The current password is not correct."},
      {&user, body(jan, "  Own-Pass-1! ", "Own-Pass-1!", "Jan-Pass-1!"), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = c.who->post_json("/api/change_password", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(json::parse(r->body).value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(panel.last_audit("details"), "Password changed for user: jan");
  auth::login_throttle().clear();
  EXPECT_TRUE(Browser(panel.port()).sign_in("jan", "Own-Pass-1!"));

  // The configured administrator's first change creates its admin row; later ones update it.
  auto r = admin.post_json("/api/change_password", body(0, "Cfg-New-1!", "Cfg-New-1!"));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(panel.db().scalar("SELECT role FROM users WHERE username = 'cfgadmin'"), "admin");
  EXPECT_EQ(panel.last_audit("details"), "Password changed for user: cfgadmin");
  r = admin.post_json("/api/change_password", body(0, "Cfg-New-2!", "Cfg-New-2!"));
  ASSERT_EQ(r->status, 200) << r->body;
  // The second change must find the row made by the first; inserting again would break the UNIQUE
  // constraint on username.
  EXPECT_EQ(panel.db().scalar("SELECT COUNT(*) FROM users WHERE username = 'cfgadmin'"), "1");
  // The environment still holds the old password, but it no longer counts once a row with a
  // readable hash exists.
  EXPECT_FALSE(Browser(panel.port()).sign_in("cfgadmin", "Cfg-Pass-1!")) << "the row decides now";
  EXPECT_TRUE(Browser(panel.port()).sign_in("cfgadmin", "Cfg-New-2!"));
}

TEST(AuthHttp, PermissionEditingStoresExactJson) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  // The old database list is there to be removed: the first request does not mention it, and the
  // stored text afterwards has no such key.
  const int jan =
      panel.add_user("jan", "Jan-Pass-1!", ", permissions", ", '{\"allowed_databases\": [\"old\"]}'");
  Browser admin(panel.port()), user(panel.port());
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  const std::string id = std::to_string(jan);
  // Despite its name the text has can_backup_restore set to true and the other flags false. The
  // comparison is with the raw column, so key order and blanks count.
  const std::string flags_off =
      "\"can_dashboard\": false, \"can_backup_restore\": true, \"can_history\": false, \"can_reports\": "
      "false, "
      "\"can_charts\": false, \"can_connections\": false, \"can_plans\": false, \"can_settings\": false, "
      "\"can_logs\": false";
  // The rows build on each other: a refused request must leave the text stored by the one before
  // it. In the JSON row "sprzedaż, hr" is split at the comma and trimmed, and the Polish letter is
  // stored as an escape. The server "2" becomes a number, while "x" stays text. A server list that
  // is just "abc" refuses the whole request.
  struct Case {
    bool form;
    httplib::Params params;
    std::string json_body;
    int status;
    std::string stored;  // expected column after the request
  } cases[] = {
      {true, {{"user_id", id}, {"can_backup_restore", "on"}}, "", 200, "{" + flags_off + "}"},
      // An id is a whole number: a fraction is refused and nothing changes.
      {false, {}, "{\"user_id\": " + id + ".7, \"can_backup_restore\": 1}", 400, "{" + flags_off + "}"},
      {false,
       {},
       "{\"user_id\": " + id +
           ", \"can_backup_restore\": 1, \"allowed_databases\": \"sprzedaż, hr\", "
           "\"allowed_servers\": [1, \"2\", \"x\"]}",
       200,
       "{" + flags_off +
           ", \"allowed_databases\": [\"sprzeda\\u017c\", \"hr\"], \"allowed_servers\": [1, 2, \"x\"]}"},
      {false,
       {},
       "{\"user_id\": " + id + ", \"can_backup_restore\": \"True\", \"allowed_servers\": \"abc\"}",
       400,
       "{" + flags_off +
           ", \"allowed_databases\": [\"sprzeda\\u017c\", \"hr\"], \"allowed_servers\": [1, 2, \"x\"]}"},
      {false, {}, R"({"user_id": "zero"})", 400, ""},
      {false, {}, R"({"user_id": 0})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = c.form ? admin.post_form("/api/update_permissions", c.params)
                    : admin.post_json("/api/update_permissions", c.json_body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.json_body << r->body;
    // The rows with an unusable id leave stored empty, as there is no account whose column could
    // be compared.
    if (!c.stored.empty()) {
      EXPECT_EQ(panel.db().scalar("SELECT permissions FROM users WHERE id = " + id), c.stored) << c.json_body;
    }
  }
  EXPECT_EQ(panel.last_audit("details"),
            "Permissions changed for user: jan, permissions: {" + flags_off +
                ", \"allowed_databases\": [\"sprzeda\\u017c\", \"hr\"], \"allowed_servers\": [1, 2, \"x\"]}");
  // An account that does not exist is an error for the editor, not a silent success.
  const std::string before = panel.last_audit("details");
  auto r = admin.post_json("/api/update_permissions", R"({"user_id": 999})");
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("User not found."), std::string::npos) << r->body;
  EXPECT_EQ(panel.last_audit("details"), before);
  // Neither jan nor a browser without a session may edit permissions, not even jan's own; both get
  // 403.
  EXPECT_EQ(user.post_json("/api/update_permissions", "{\"user_id\": " + id + "}")->status, 403);
  EXPECT_EQ(Browser(panel.port()).post_json("/api/update_permissions", "{\"user_id\": " + id + "}")->status,
            403);
}

TEST(AuthHttp, PasswordResetThroughSender) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  // The address is stored with blanks and capitals. The search ignores both, and the mail goes to
  // the stored spelling without its blanks, not to what was typed.
  const int jan = panel.add_user("jan", "Jan-Pass-1!", ", email, blocked", ", '  Jan@Example.com ', false");
  panel.add_user("nomail", "No-Pass-1!", ", email", ", '   '");
  Browser b(panel.port());

  // Unknown and known addresses read the same; only the known one gets a mail.
  auto unknown = b.post_form("/forgot_password", {{"email", "nobody@example.com"}});
  // Host and X-Forwarded-Host name another machine. If the link were built from them, the token
  // would be sent there when the user clicks it.
  auto known = b.post_form("/forgot_password", {{"email", " jan@EXAMPLE.com "}},
                           {{"Host", "evil.example.net:8445"}, {"X-Forwarded-Host", "evil.example.net"}});
  ASSERT_TRUE(unknown && known);
  EXPECT_TRUE(has(unknown, "we have sent a password reset link"));
  EXPECT_TRUE(has(known, "we have sent a password reset link"));
  auto mails = panel.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to_email, "Jan@Example.com");
  EXPECT_EQ(mails[0].username, "jan");
  EXPECT_EQ(mails[0].reset_link.find("evil"), std::string::npos) << mails[0].reset_link;
  // A Host naming another machine gives way to the listening address.
  const std::string listening = "http://127.0.0.1:8444/reset_password?token=";
  // rfind with position 0 tests for a prefix, so the rest of the link is exactly the token.
  ASSERT_EQ(mails[0].reset_link.rfind(listening, 0), 0u) << mails[0].reset_link;
  const std::string token = mails[0].reset_link.substr(listening.size());
  EXPECT_EQ(mails[0].language, "en");
  EXPECT_EQ(token.size(), 32u);
  // The table holds only a hash, so a token row read from the database cannot be turned back into
  // a working link.
  EXPECT_EQ(panel.db().scalar("SELECT token FROM password_reset_tokens"), brenmoor::util::sha256_hex(token))
      << "stored as its SHA-256";
  EXPECT_TRUE(has(b.post_form("/forgot_password", {{"email", "  "}}), "Please enter your email address."));

  // A second token for the same account; the first use ends it too.
  // The request's own address, as the browser reached the panel.
  b.post_form("/forgot_password", {{"email", "jan@example.com"}});
  ASSERT_EQ(panel.mails().size(), 2u);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(panel.port()) + "/reset_password?token=";
  ASSERT_EQ(panel.mails()[1].reset_link.rfind(prefix, 0), 0u) << panel.mails()[1].reset_link;
  const std::string token2 = panel.mails()[1].reset_link.substr(prefix.size());

  const std::string url = "/reset_password?token=" + token;
  // Without a token there is nothing to show, and the page redirects.
  EXPECT_EQ(b.get("/reset_password")->status, 302);
  auto page = b.get(url);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(has(page, token)) << "the token is not written into the page";
  // None of these refusals may use up the token, since the same link has to work right after them.
  // Two blanks count as no password.
  struct Case {
    std::string pw, confirm, error;
  } refusals[] = {
      {"  ", "", "Enter the new password."},
      {"New-Pass-1!", "New-Pass-2!", "The password and its confirmation must be identical."},
      {"a", "a", "Weak password: The password must have at least 8 characters."},
  };
  for (const auto& c : refusals)
    EXPECT_TRUE(has(b.post_form(url, {{"new_password", c.pw}, {"new_password_confirm", c.confirm}}), c.error))
        << c.error;
  // The blanks around the new password are trimmed before it is compared and stored, as the
  // sign-in without them shows.
  auto done = b.post_form(url, {{"new_password", " New-Pass-1! "}, {"new_password_confirm", "New-Pass-1!"}});
  EXPECT_EQ(done->status, 302);
  EXPECT_EQ(done->get_header_value("Location"), "/?reset=ok");
  EXPECT_EQ(panel.db().scalar("SELECT user_name || '|' || details || '|' || success FROM audit_log "
                              "WHERE action_type = 'password_reset'"),
            "jan|Password reset through the mailed link for user: jan|true")
      << "the reset is one audit row, without the password";
  EXPECT_TRUE(Browser(panel.port()).sign_in("jan", "New-Pass-1!"));
  const std::string expired = "The link has expired or is not valid. Ask for a new link.";
  // The link was used a moment ago, so a second use must fail and leave the password as it is.
  EXPECT_TRUE(has(
      b.post_form(url, {{"new_password", "New-Pass-3!"}, {"new_password_confirm", "New-Pass-3!"}}), expired));
  EXPECT_TRUE(has(b.post_form("/reset_password?token=" + token2,
                              {{"new_password", "New-Pass-3!"}, {"new_password_confirm", "New-Pass-3!"}}),
                  expired))
      << "using one token ends the account's other tokens";

  // Expiry is compared in UTC: a token whose expiry is now is refused.
  b.post_form("/forgot_password", {{"email", "jan@example.com"}});
  const std::string token3 = panel.mails().back().reset_link.substr(prefix.size());
  // Panel sets this database 14 hours ahead of UTC, so reading the stored time as local time would
  // be off by that much. The request comes after this moment, so the token has already run out.
  panel.db().exec("UPDATE password_reset_tokens SET expires_at = (CURRENT_TIMESTAMP AT TIME ZONE 'UTC')");
  EXPECT_TRUE(has(b.post_form("/reset_password?token=" + token3,
                              {{"new_password", "New-Pass-3!"}, {"new_password_confirm", "New-Pass-3!"}}),
                  expired));
  // A blocked account can set a password but stays blocked.
  panel.db().exec("UPDATE users SET blocked = true WHERE id = " + std::to_string(jan));
  b.post_form("/forgot_password", {{"email", "jan@example.com"}});
  const std::string token4 = panel.mails().back().reset_link.substr(prefix.size());
  EXPECT_EQ(b.post_form("/reset_password?token=" + token4,
                        {{"new_password", "New-Pass-4!"}, {"new_password_confirm", "New-Pass-4!"}})
                ->status,
            302);
  // Clearing the throttle makes sure the refusal below is due to the block and not to earlier
  // attempts.
  auth::login_throttle().clear();
  EXPECT_FALSE(Browser(panel.port()).sign_in("jan", "New-Pass-4!"));
  // The refused sign-in cannot show which password is stored, so the hash is checked directly.
  EXPECT_TRUE(auth::check_password(
      "New-Pass-4!", panel.db().scalar("SELECT password_hash FROM users WHERE id = " + std::to_string(jan))))
      << "the new password is stored although the account stays blocked";
  // The four mails are those for jan's address: the first request, the second token, the expiry
  // case and the blocked case. The unknown address and the blank input sent none.
  EXPECT_EQ(panel.mails().size(), 4u) << "an account with a blank address is never found";
}

TEST(AuthHttp, ForgotPasswordIsThrottled) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  Browser b(panel.port());
  // The address belongs to nobody, yet each request counts: five pass and the sixth is refused.
  // The bound is on requests, not on mails sent.
  for (int i = 0; i < 5; ++i) b.post_form("/forgot_password", {{"email", "x@example.com"}});
  EXPECT_TRUE(has(b.post_form("/forgot_password", {{"email", "x@example.com"}}), "Too many requests."));
}

TEST(AuthHttp, EmailAndLanguageEndpoints) {
  BRENMOOR_REQUIRE_PG(pg);
  // This layout leaves out the email column on purpose, so the code that notices and adds it can
  // be tested.
  Panel panel(pg, R"SQL(
    CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL,
      password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', blocked BOOLEAN DEFAULT false,
      permissions TEXT, language VARCHAR(10) DEFAULT 'en');
    CREATE TABLE audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
      user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT,
      success BOOLEAN DEFAULT true);
    CREATE TABLE password_reset_tokens (token VARCHAR(64) PRIMARY KEY, user_id INTEGER NOT NULL, expires_at TIMESTAMP NOT NULL);
  )SQL");
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  const int jan = panel.add_user("jan", "Jan-Pass-1!");
  const int ewa = panel.add_user("ewa", "Ewa-Pass-1!");
  Browser admin(panel.port()), user(panel.port());
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));

  // Without the email column the reset says so instead of failing generally.
  EXPECT_TRUE(has(Browser(panel.port()).post_form("/forgot_password", {{"email", "a@b.c"}}),
                  "Password recovery is not configured (email column missing)."));
  // The first update adds the column.
  auto r = user.post_json("/api/update_user_email",
                          json{{"user_id", jan}, {"email", "  jan@example.com "}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(panel.db().scalar("SELECT email FROM users WHERE id = " + std::to_string(jan)),
            "jan@example.com");
  // The unknown id gives 404 even for a plain user, because existence is checked before
  // permission. Id 0 is refused since the configured account's address is not edited here. The
  // last row sends only blanks, which removes the address and leaves NULL.
  struct Case {
    Browser* who;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {&user, {{"user_id", "x"}}, 400, "Invalid user_id."},
      {&user, {{"user_id", 0}}, 400, "The configured account’s e-mail cannot be edited here."},
      {&user, {{"user_id", 999}}, 404, "User not found."},
      {&user, {{"user_id", ewa}, {"email", "x@y.z"}}, 403, "Access denied."},
      {&admin, {{"user_id", ewa}, {"email", "ewa@example.com"}}, 200, ""},
      {&user, {{"user_id", jan}, {"email", "   "}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto res = c.who->post_json("/api/update_user_email", c.body.dump());
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(json::parse(res->body).value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(
      panel.db().scalar("SELECT COALESCE(email, '<null>') FROM users WHERE id = " + std::to_string(jan)),
      "<null>");
  EXPECT_EQ(panel.db().scalar("SELECT email FROM users WHERE id = " + std::to_string(ewa)),
            "ewa@example.com");

  EXPECT_EQ(user.post_json("/api/ensure_email_column", "{}")->status, 403);
  // The address update above has already added the column, so there is nothing to do. After the
  // drop below the same call has to add it again, which covers both answers.
  EXPECT_EQ(json::parse(admin.post_json("/api/ensure_email_column", "{}")->body)["message"],
            "The email column already exists.");
  panel.db().exec("ALTER TABLE users DROP COLUMN email");
  EXPECT_EQ(json::parse(admin.post_json("/api/ensure_email_column", "{}")->body)["message"],
            "The email column was added.");

  // Language: strict JSON, trimmed and lower-cased, stored for the next sign-in.
  r = user.post_form("/api/set_language", {{"language", "pl"}});
  EXPECT_GE(r->status, 400);
  EXPECT_EQ(user.session()["lang"], "en");
  r = user.post_json("/api/set_language", R"({"language": "  PL "})");
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"language", "pl"}}));
  EXPECT_EQ(panel.db().scalar("SELECT language FROM users WHERE id = " + std::to_string(jan)), "pl");
  // An unsupported language is no error: the answer falls back to en.
  r = user.post_json("/api/set_language", R"({"language": "de"})");
  EXPECT_EQ(json::parse(r->body)["language"], "en");
  EXPECT_EQ(Browser(panel.port()).post_json("/api/set_language", "{}")->status, 401);
}

TEST(AuthHttp, MeAndOnboarding) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const int jan = panel.add_user("jan", "Jan-Pass-1!", ", email", ", ' jan@example.com '");
  // cfg signs in as the configured account, which has no users row. It therefore reports id 0 and
  // an empty address, while jan's stored address comes back trimmed.
  Browser cfg(panel.port()), user(panel.port());
  EXPECT_EQ(user.get("/api/me")->status, 401);
  ASSERT_TRUE(user.sign_in("jan", "Jan-Pass-1!"));
  EXPECT_EQ(json::parse(user.get("/api/me")->body),
            (json{{"user_id", jan}, {"username", "jan"}, {"email", "jan@example.com"}}));
  ASSERT_TRUE(cfg.sign_in("cfgadmin", "Cfg-Pass-1!"));
  EXPECT_EQ(json::parse(cfg.get("/api/me")->body),
            (json{{"user_id", 0}, {"username", "cfgadmin"}, {"email", ""}}));
}

namespace {
// Navigation values for a session, without the network.
json nav(const json& session) {
  brenmoor::app::core::Request req;
  req.session() = session;
  return auth::inject_nav_permissions(req);
}
}  // namespace

TEST(AuthHttp, NavigationContext) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  // With nobody signed in the common keys are still present, so a template can use them
  // unconditionally. The onboarding key is left out.
  auto out = nav(json::object());
  for (const char* k : {"lang", "default_pg_user", "app_version", "update_channel", "distribution_channel",
                        "ui_icon_skin", "can_operations", "current_user_id", "app_update"})
    EXPECT_TRUE(out.contains(k)) << k;
  EXPECT_FALSE(out.contains("needs_server_onboarding"));
  EXPECT_EQ(out["can_settings"], false);
  EXPECT_EQ(out["ui_icon_skin"], "e06");
  EXPECT_EQ(nav(json{{"lang", "de"}})["lang"], "en");

  // The operations entry appears with can_plans but not with can_reports, and not with an empty
  // permission object.
  struct Case {
    json perms;
    bool operations;
  } cases[] = {{{{"can_plans", true}}, true}, {{{"can_reports", true}}, false}, {json::object(), false}};
  for (const auto& c : cases)
    EXPECT_EQ(nav(json{{"user", "u"}, {"role", "user"}, {"permissions", c.perms}})["can_operations"],
              c.operations)
        << c.perms;

  json admin{{"user", "a"}, {"role", "admin"}, {"user_id", 4}};
  out = nav(admin);
  EXPECT_EQ(out["can_logs"], true);
  EXPECT_EQ(out["current_user_id"], 4);
  EXPECT_EQ(out["app_update"], nullptr);
  // db_servers is empty and the session belongs to an administrator, so onboarding is asked for.
  // Dismissing it, lacking the admin role, or having one server each turns it off, as the next
  // checks show one by one.
  EXPECT_EQ(out["needs_server_onboarding"], true);
  admin["dismiss_server_onboarding"] = true;
  EXPECT_EQ(nav(admin)["needs_server_onboarding"], false);
  EXPECT_EQ(nav(json{{"user", "u"}, {"permissions", {{"can_plans", true}}}})["needs_server_onboarding"],
            false);
  panel.db().exec("INSERT INTO db_servers (name) VALUES ('one')");
  // The dismissal has to go first, otherwise it would hide whether the new server row has an
  // effect.
  admin.erase("dismiss_server_onboarding");
  EXPECT_EQ(nav(admin)["needs_server_onboarding"], false);

  // The second hook's result appears under apply. The third returns no job, so the key apply_job
  // is left out altogether and is not set to null.
  auth::set_update_state_hooks({[] {
                                  return json{{"latest", "1.0.65"}};
                                },
                                [](const json&) {
                                  return json{{"supported", false}};
                                },
                                [] { return std::optional<json>(); }});
  out = nav(admin)["app_update"];
  EXPECT_EQ(out["apply"]["supported"], false);
  EXPECT_FALSE(out.contains("apply_job"));
  // The hooks outlive this test, so they are removed for the ones that follow.
  auth::set_update_state_hooks({});
}

TEST(AuthHttp, RequireAccessAnswersAndAudits) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  // Returns nothing when access is granted. A denial gives the status with its redirect target, or
  // with the body when the answer is no redirect, so one comparison covers both parts.
  auto check = [&](const json& session, std::string_view section, std::optional<int> server = std::nullopt,
                   std::optional<std::string> db = std::nullopt,
                   std::string_view action = "access_denied") -> std::optional<std::pair<int, std::string>> {
    brenmoor::app::core::Request req;
    req.session() = session;
    auto r = auth::require_access(req, section, server, db, action);
    if (!r) return std::nullopt;
    std::string where = r->status == 302 ? std::string() : r->body;
    for (auto& h : r->headers)
      if (h.first == "Location") where = h.second;
    return std::make_pair(r->status, where);
  };
  // A page denial lands on the first section the user holds (here Backup / restore, not the
  // dashboard they lack), never on the sign-in form.
  json user{{"user", "u"},
            {"role", "user"},
            {"permissions",
             {{"can_backup_restore", true}, {"allowed_servers", {1}}, {"allowed_databases", {"1:shop"}}}}};
  // A session without a user is sent to the sign-in page with no error code, and the denial is
  // audited.
  EXPECT_EQ(check(json::object(), "can_dashboard"), std::make_pair(302, std::string("/")));
  EXPECT_EQ(panel.last_audit(), "access_denied");
  // The last argument replaces the action name in the audit row, so a refused backup is logged as
  // a failed backup.
  EXPECT_EQ(check(user, "can_dashboard", std::nullopt, std::nullopt, "backup"),
            std::make_pair(302, std::string("/multi_ui?error=brak_uprawnien")));
  EXPECT_EQ(panel.last_audit(), "backup");
  EXPECT_EQ(panel.last_audit("user_name"), "u");
  EXPECT_EQ(panel.last_audit("success"), "false");
  EXPECT_EQ(check(user, "can_backup_restore", 2),
            std::make_pair(302, std::string("/multi_ui?error=brak_uprawnien_serwer")));
  EXPECT_EQ(check(user, "can_backup_restore", 1, "hr"),
            std::make_pair(302, std::string("/multi_ui?error=brak_uprawnien_bazy")));
  EXPECT_EQ(check(user, "can_backup_restore", 1, "shop"), std::nullopt);

  // JSON callers get JSON answers.
  Browser anon(panel.port());
  // A caller marked as a script gets 401, where a page would get a redirect.
  auto r = anon.post_json("/api/change_password", "{}", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(r->status, 401);
}

// Sessions end when they should: logout ends one, a password or rights change ends the user's
// others, idle and absolute limits end old ones, and rights always come from the user store.
TEST(AuthHttp, SessionsEndWhenTheyShould) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  const int jan = panel.add_user("jan", "Jan-Pass-1!");
  Browser admin(panel.port()), a(panel.port()), b(panel.port());
  ASSERT_TRUE(admin.sign_in("boss", "Boss-Pass-1!"));
  ASSERT_TRUE(a.sign_in("jan", "Jan-Pass-1!"));
  ASSERT_TRUE(b.sign_in("jan", "Jan-Pass-1!"));
  EXPECT_NE(a.cookie(), b.cookie()) << "every sign-in is a session of its own";
  EXPECT_EQ(panel.db().scalar("SELECT count(*) FROM user_sessions WHERE username = 'jan'"), "2");
  // Sends a saved cookie from a fresh browser, as someone holding a copy would, and returns the
  // status of a request that needs a session.
  auto replay = [&](const std::string& cookie) {
    Browser x(panel.port());
    x.set_cookie(cookie);
    return x.get("/api/me")->status;
  };

  // Logout ends that session only, and the old cookie stays dead.
  const std::string a_cookie = a.cookie();
  a.get("/logout");
  EXPECT_EQ(replay(a_cookie), 401);
  EXPECT_EQ(b.get("/api/me")->status, 200);

  // A rights change ends the user's sessions.
  const std::string b_cookie = b.cookie();
  auto r = admin.post_json("/api/update_permissions", json{{"user_id", jan}, {"can_logs", true}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(replay(b_cookie), 401);

  // Rights are read from the store, never from the cookie: a forged role is replaced.
  Browser c(panel.port());
  ASSERT_TRUE(c.sign_in("jan", "Jan-Pass-1!"));
  // The forged cookie keeps the real session id and is signed with the right key, so it decodes
  // properly. Only a role read from the store can refuse it.
  auto forged = c.session();
  forged["role"] = "admin";
  forged["permissions"] = nullptr;
  Browser f(panel.port());
  f.set_cookie(brenmoor::app::core::encode_session(forged, kSessionKey));
  EXPECT_EQ(f.post_json("/api/ensure_email_column", "{}")->status, 403);
  panel.db().exec("UPDATE users SET role = 'admin' WHERE username = 'jan'");
  auth::clear_session_guard_cache();
  // The cookie has not changed since sign-in; the new role comes from the row once the cache is
  // cleared. The role is set back afterwards so the remaining steps run as a plain user.
  EXPECT_EQ(c.post_json("/api/ensure_email_column", "{}")->status, 200) << "a promotion reaches the live session";
  panel.db().exec("UPDATE users SET role = 'user' WHERE username = 'jan'");
  auth::clear_session_guard_cache();

  // Changing one's own password keeps this session and ends the others.
  Browser d(panel.port());
  ASSERT_TRUE(d.sign_in("jan", "Jan-Pass-1!"));
  // c makes the change and d only watches: c must stay signed in and d must not.
  r = c.post_json("/api/change_password", json{{"user_id", jan},
                                                {"current_password", "Jan-Pass-1!"},
                                                {"new_password", "New-Pass-1!"},
                                                {"new_password_confirm", "New-Pass-1!"}}
                                              .dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(c.get("/api/me")->status, 200);
  EXPECT_EQ(d.get("/api/me")->status, 401);

  // Idle and absolute limits, and a cookie signed before sessions had ids.
  struct Limit {
    const char* name;
    const char* sql;
  } limits[] = {
      {"idle 13 h", "UPDATE user_sessions SET last_seen = CURRENT_TIMESTAMP - INTERVAL '13 hours'"},
      {"issued 8 days ago", "UPDATE user_sessions SET created_at = CURRENT_TIMESTAMP - INTERVAL '8 days'"},
      {"no session id", nullptr},
  };
  for (const auto& l : limits) {
    Browser e(panel.port());
    // Each limit needs a new sign-in because the case before it ended the session.
    ASSERT_TRUE(e.sign_in("jan", "New-Pass-1!")) << l.name;
    if (l.sql) {
      // The update covers all of jan's sessions, including the one in c, which the last check
      // relies on.
      panel.db().exec(std::string(l.sql) + " WHERE username = 'jan'");
    } else {
      auto old = e.session();
      // Without these two entries the cookie is still correctly signed but names no stored
      // session, so it must be refused.
      old.erase("sid");
      old.erase("iat");
      e.set_cookie(brenmoor::app::core::encode_session(old, kSessionKey));
    }
    auth::clear_session_guard_cache();
    EXPECT_EQ(e.get("/api/me")->status, 401) << l.name;
  }
  EXPECT_EQ(c.get("/api/me")->status, 401) << "the idle update reached every session of jan";
}

// Failures for one name from many addresses slow that name for every address (a forwarded address is
// the client's to choose): a clean one waits too, and gets in once the account's wait has passed.
TEST(AuthHttp, AccountThrottleSlowsEveryAddressUntilItsWaitHasPassed) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  // The 25 failures come from five addresses, five from each. Odd rounds spell the name in
  // capitals, so the account count must ignore case or it would be split in two.
  for (int i = 0; i < 25; ++i) {
    Browser x(panel.port());
    auto r = x.post_form("/", {{"username", i % 2 ? "JAN" : "jan"}, {"password", "bad"}},
                         {{"X-Forwarded-For", "198.51.100." + std::to_string(i % 5)}});
    ASSERT_TRUE(r) << i;
  }
  struct Case {
    std::string address;
    bool later;  // after the account's wait
    bool signed_in;
  };
  // The row with the moved clock comes last because the clock stays moved once it is set.
  const Case cases[] = {
      {"198.51.100.1", false, false},  // failed for jan itself
      {"203.0.113.77", false, false},  // never failed: an address proves nothing
      {"203.0.113.78", true, true},
  };
  // An absolute time in seconds since the epoch, one second beyond the longest wait an account can
  // get.
  const double later = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                       auth::ACCOUNT_SLOW_DOWN_MAX + 1;
  // An ASSERT leaves the function early, so the clock is put back by a destructor and not by a
  // last statement.
  struct Reset {
    ~Reset() { auth::account_login_throttle().set_clock_for_tests({}); }
  } reset;
  for (const auto& c : cases) {
    if (c.later) auth::account_login_throttle().set_clock_for_tests([later] { return later; });
    Browser y(panel.port());
    auto r = y.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}},
                         {{"X-Forwarded-For", c.address}});
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->status == 302, c.signed_in) << c.address << ": " << r->body;
    if (!c.signed_in) {
      EXPECT_TRUE(has(r, "Too many failed attempts.")) << c.address;
    }
  }
}

// Without a trusted proxy, X-Forwarded-For is the client's own text: rotating it changes nothing,
// the failures count for the peer address, and other accounts from it are not refused.
TEST(AuthHttp, ForwardedForFromAnUntrustedPeerIsIgnored) {
  BRENMOOR_REQUIRE_PG(pg);
  // The empty list means no peer may speak for a client, not even 127.0.0.1.
  Panel panel(pg, kFullSchema, {});
  panel.add_user("boss", "Boss-Pass-1!", ", role", ", 'admin'");
  panel.add_user("jan", "Jan-Pass-1!");
  // Each failure claims another address. If the header were believed, they would count as separate
  // clients and the bound would never be reached.
  for (int i = 0; i < auth::MAX_LOGIN_ATTEMPTS; ++i) {
    Browser x(panel.port());
    x.post_form("/", {{"username", "boss"}, {"password", "bad"}},
                {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
  }
  EXPECT_EQ(panel.last_audit("ip_address"), "127.0.0.1");
  Browser y(panel.port());
  auto r = y.post_form("/", {{"username", "boss"}, {"password", "Boss-Pass-1!"}},
                       {{"X-Forwarded-For", "203.0.113.99"}});
  EXPECT_TRUE(has(r, "Too many failed attempts.")) << (r ? r->body : "");
  EXPECT_EQ(panel.last_audit("ip_address"), "127.0.0.1");
  // The count belongs to name and address together, so jan can still sign in from the address that
  // boss is refused at.
  EXPECT_TRUE(Browser(panel.port()).sign_in("jan", "Jan-Pass-1!"));
}

// Wrong current passwords of a password change have a throttle of their own: they end in 429 and
// never lock the account's sign-in.
TEST(AuthHttp, CurrentPasswordChecksAreThrottledApartFromSignIn) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  const int jan = panel.add_user("jan", "Jan-Pass-1!");
  Browser b(panel.port());
  ASSERT_TRUE(b.sign_in("jan", "Jan-Pass-1!"));
  const auto change = [&](const std::string& current) {
    return b.post_json("/api/change_password", json{{"user_id", jan},
                                                    {"current_password", current},
                                                    {"new_password", "New-Pass-22!"},
                                                    {"new_password_confirm", "New-Pass-22!"}}
                                                   .dump());
  };
  // Each wrong password is answered as an ordinary error up to the bound; only the call after that
  // is throttled.
  for (int i = 0; i < auth::MAX_LOGIN_ATTEMPTS; ++i) EXPECT_EQ(change("wrong")->status, 400) << i;
  // The current password is right this time and still gets 429, so the throttle is asked before
  // the password is.
  auto throttled = change("Jan-Pass-1!");
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->status, 429) << throttled->body;
  EXPECT_TRUE(Browser(panel.port()).sign_in("jan", "Jan-Pass-1!")) << "the sign-in throttle saw none of them";
  // With the count gone the same request succeeds, which shows that the session survived and only
  // the throttle stood in the way.
  auth::password_check_throttle().clear();
  EXPECT_EQ(change("Jan-Pass-1!")->status, 200);
  EXPECT_TRUE(Browser(panel.port()).sign_in("jan", "New-Pass-22!"));
}

// A successful sign-in clears the address's failure count: four failures, a success, four more
// failures still leave the owner able to sign in.
TEST(AuthHttp, SuccessfulSignInClearsFailures) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  // Two rounds of four failures make eight. If the first success did not clear the count, the
  // first failure of round two would be the fifth and the final sign-in would be refused. Eight
  // also stays under the account bound of ten.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < auth::MAX_LOGIN_ATTEMPTS - 1; ++i) {
      Browser x(panel.port());
      EXPECT_FALSE(x.sign_in("jan", "bad")) << round << " " << i;
    }
    Browser ok(panel.port());
    EXPECT_TRUE(ok.sign_in("jan", "Jan-Pass-1!")) << "round " << round;
  }
}

// The cross-site guard stands in front of the real sign-in: a sign-in posted from another site is
// refused before the form is read.
TEST(AuthHttp, CrossSiteSignInIsRefused) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  Browser b(panel.port());
  // The password is right, so the refusal comes from the Origin header alone. Browser keeps an
  // Origin that a test supplies.
  auto r = b.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}}, {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(b.session().contains("user"));
  // Logout is guarded in the same way, so another site cannot post a sign-out.
  r = b.post_form("/logout", {}, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r->status, 403);
}

// The account bound alone: failures of one name spread over addresses that each stay under the
// per-address bound slow the name down once they reach ten, for every address (forwarded addresses
// are the client's to choose), a clean one too; the right password gets in once the wait passed.
TEST(AuthHttp, TenFailuresOfOneAccountFromSeveralAddressesSlowItForEveryAddress) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  panel.add_user("jan", "Jan-Pass-1!");
  constexpr int kAddresses = 4;
  // Rounds up the number of failures per address: (10 + 4 - 1) / 4 is 3, under the bound of five.
  // Should the constants change so that one address reaches its own bound first, the test stops
  // compiling.
  static_assert((auth::MAX_ACCOUNT_ATTEMPTS + kAddresses - 1) / kAddresses < auth::MAX_LOGIN_ATTEMPTS);
  struct Case {
    int failures;
    std::string address;
    bool signed_in;
  };
  // The first row stops at nine failures and still gets in; the others have ten, and the address
  // no longer makes a difference.
  const Case cases[] = {
      {auth::MAX_ACCOUNT_ATTEMPTS - 1, "198.51.100.1", true},  // under the account bound
      {auth::MAX_ACCOUNT_ATTEMPTS, "198.51.100.1", false},     // failed for jan itself
      {auth::MAX_ACCOUNT_ATTEMPTS, "198.51.100.3", false},
      {auth::MAX_ACCOUNT_ATTEMPTS, "203.0.113.77", false},  // never failed: slowed all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, then " + c.address);
    // Both throttles start from zero in each case, so the number of failures is exactly the one in
    // the row.
    auth::login_throttle().clear();
    auth::account_login_throttle().clear();
    for (int i = 0; i < c.failures; ++i) {
      Browser x(panel.port());
      auto r = x.post_form("/", {{"username", "jan"}, {"password", "bad"}},
                           {{"X-Forwarded-For", "198.51.100." + std::to_string(i % kAddresses)}});
      ASSERT_TRUE(r) << i;
      // A failure met by a bound would make the case test something else, so the loop stops at
      // once if that happens.
      ASSERT_FALSE(has(r, "Too many failed attempts.")) << "failure " << i << " met a bound";
    }
    Browser y(panel.port());
    auto r = y.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}},
                         {{"X-Forwarded-For", c.address}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status == 302, c.signed_in) << r->body;
    // The throttle message must appear exactly when the sign-in is refused, which rules out a
    // refusal for another reason.
    EXPECT_EQ(has(r, "Too many failed attempts."), !c.signed_in);
  }
  // Slowed, not locked: once the account's wait has passed its right password signs in.
  const double later = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                       auth::ACCOUNT_SLOW_DOWN + 1;
  // The last case has left the account slowed. Only the account throttle's clock moves, one second
  // past its wait; the address used here has too few failures of its own to be held back.
  auth::account_login_throttle().set_clock_for_tests([later] { return later; });
  Browser z(panel.port());
  auto r = z.post_form("/", {{"username", "jan"}, {"password", "Jan-Pass-1!"}}, {{"X-Forwarded-For", "198.51.100.3"}});
  // Put back before the ASSERT below, which could otherwise leave the function with the clock
  // still moved.
  auth::account_login_throttle().set_clock_for_tests({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302) << r->body;
}
