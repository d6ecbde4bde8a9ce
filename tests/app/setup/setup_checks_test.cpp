// The setup wizard's own checks over real servers: the PostgreSQL test with its statistics and the
// import suggestion, the Gotify test against a receiver, the source-server test, and the form's
// first-run prefill.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "setup_fixture.h"

using namespace brenmoor::testing::setup;
using brenmoor::testing::pg_exec;

namespace {

Json answer_of(const httplib::Result& r) { return r ? Json::parse(r->body) : Json::object(); }

//! A Gotify stand-in on a loopback port: records what reaches it, answers with the set status.
class GotifyReceiver {
 public:
  // Binds here and starts the thread afterwards, so port_ is known and url() is right as soon as
  // the object exists. The handler matches any POST path, which lets a test see a wrongly built
  // path instead of a plain 404.
  GotifyReceiver() {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test reads from its own, hence the
      // lock. A request adds one entry to each of the three lists, so their last entries describe
      // the same message.
      std::lock_guard lk(mu_);
      paths_.push_back(req.path);
      bodies_.push_back(req.body);
      keys_.push_back(req.get_header_value("X-Gotify-Key"));
      res.status = status_;
      // The text is a marker that the panel's answer to the browser must not contain.
      res.set_content("{\"secret\":\"server-side detail\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return; without it join would wait forever, and a thread still
  // joinable at destruction would end the process.
  ~GotifyReceiver() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_status(int s) { status_ = s; }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_, keys_;
};

}  // namespace

// Walks one database through four stages, each built on the one before, so the order of the cases
// matters: the third inserts into tables that the second creates. The import is suggested once an
// administrator row exists; a server, a repository and an ordinary user do not suffice.
TEST_F(SetupPanel, PostgresTestCountsTheDatabaseAndSuggestsImportOnlyForAConfiguredOne) {
  start();
  const httplib::Params pg{{"pg_host", pg_.host}, {"pg_port", std::to_string(pg_.port)}, {"pg_user", pg_.user},
                           {"pg_password", pg_.password}};
  struct Case {
    const char* name;
    std::function<void()> arrange;  // on top of the previous case's database
    bool exists, suggest;
    const char* message_part;
    Json stats;
  };
  const Json zero{{"settings_rows", 0}, {"db_servers_rows", 0}, {"repositories_rows", 0}, {"backup_plans_rows", 0},
                  {"users_rows", 0},    {"admin_rows", 0}};
  // Expected counts after the third and fourth case. The third adds one server, one repository and
  // the ordinary user ann, so users_rows is 1 and admin_rows stays 0. The fourth adds root, who
  // counts in both, giving 2 and 1. The stats are compared whole, so an extra or missing counter
  // fails too.
  Json partial = zero, full = zero;
  partial["db_servers_rows"] = 1;
  partial["repositories_rows"] = 1;
  partial["users_rows"] = 1;
  full = partial;
  full["users_rows"] = 2;
  full["admin_rows"] = 1;
  const std::vector<Case> cases = {
      {"no metadata database", [] {}, false, false, "does not exist yet", Json::object()},
      {"schema without rows", [&] { make_metadata_db(false); }, true, false, "no application configuration yet", zero},
      {"configuration without an administrator",
       [&] {
         db_exec("INSERT INTO db_servers (name, host) VALUES ('prod', 'h'); "
                 "INSERT INTO repositories (name, path) VALUES ('r', '/r'); "
                 "INSERT INTO users (username, password_hash, role) VALUES ('ann', 'x', 'user')");
       },
       true, false, "no administrator account", partial},
      {"configured installation",
       [&] { db_exec("INSERT INTO users (username, password_hash, role) VALUES ('root', 'x', 'admin')"); }, true,
       true, "enter the encryption key", full},
  };
  for (const auto& c : cases) {
    // Arranged through this process's metadata connection; then this process counts as not set up
    // (no password of its own), so the wizard stays open while the typed server is inspected.
    md::db::set_metadata_server(settings_of(pg_));
    // The schema is created through the process's own metadata connection, so this has to run
    // before the next line replaces the password.
    c.arrange();
    md::db::set_metadata_server(settings_of(pg_, std::string()));
    brenmoor::app::setup::clear_setup_state_cache();
    Client b(port_);
    auto r = b.post("/setup/api/test_postgres", pg);
    ASSERT_TRUE(r) << c.name;
    // A missing database still counts as a successful test: the server answered, and
    // database_exists tells the absence.
    EXPECT_EQ(r->status, 200) << c.name << ": " << r->body;
    const Json a = answer_of(r);
    EXPECT_EQ(a["status"], "OK") << c.name;
    EXPECT_EQ(a["database_exists"], c.exists) << c.name;
    EXPECT_EQ(a["suggest_import"], c.suggest) << c.name;
    EXPECT_NE(a["message"].get<std::string>().find(c.message_part), std::string::npos) << c.name << ": " << a.dump();
    EXPECT_EQ(a["stats"], c.stats) << c.name;
  }
  // A wrong password is a connection error, not an empty installation.
  httplib::Params wrong = pg;
  // Params is a multimap, so the old value has to go first; emplace alone would send both
  // passwords.
  wrong.erase("pg_password");
  wrong.emplace("pg_password", pg_.password + "-not");
  Client b(port_);
  auto r = b.post("/setup/api/test_postgres", wrong);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(answer_of(r)["message"].get<std::string>().rfind("Cannot connect to PostgreSQL server: ", 0), 0u);
}

// Looks at both ends of a test message: the answer the browser gets and what the receiver
// recorded. A refusal by Gotify reaches the browser as 400 with the upstream status in the text,
// so 401 becomes "Gotify returned 401: ".
TEST_F(SetupPanel, GotifyTestSendsOneMessageAndReportsOnlyTheStatus) {
  start();
  GotifyReceiver gotify;
  struct Case {
    const char* name;
    httplib::Params fields;
    int receiver_status;
    int status;
    const char* message;
    // A typed 42 arrives as 10 and an absent field as 5. The value -1 marks the cases in which
    // nothing may reach the receiver.
    int priority;  // sent, when a message goes out
  };
  const std::vector<Case> cases = {
      {"sent, priority clamped, trailing slashes dropped",
       {{"gotify_url", gotify.url() + "//"}, {"gotify_token", "tok-1"}, {"gotify_priority", "42"}}, 200, 200,
       "Test notification sent to Gotify.", 10},
      {"default priority", {{"gotify_url", gotify.url()}, {"gotify_token", "tok-1"}}, 200, 200,
       "Test notification sent to Gotify.", 5},
      {"refused token: the status only", {{"gotify_url", gotify.url()}, {"gotify_token", "bad"}}, 401, 400,
       "Gotify returned 401: ", 5},
      {"no token", {{"gotify_url", gotify.url()}}, 200, 400,
       "Enter Gotify server URL and application token to run the test.", -1},
      {"nothing listening", {{"gotify_url", "http://127.0.0.1:1"}, {"gotify_token", "t"}}, 200, 400,
       "Connection error: ", -1},
  };
  for (const auto& c : cases) {
    gotify.set_status(c.receiver_status);
    // The receiver serves all cases and keeps its lists, so a new message shows only as a
    // difference in the count.
    const auto before = gotify.bodies().size();
    Client b(port_);
    auto r = b.post("/setup/api/test_gotify", c.fields);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    const std::string message = answer_of(r)["message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(r->body.find("server-side detail"), std::string::npos) << c.name;
    const auto bodies = gotify.bodies();
    if (c.priority < 0) {
      EXPECT_EQ(bodies.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(bodies.size(), before + 1) << c.name;
    // The first case ends its address in two slashes; joined without trimming, the path would be
    // ///message.
    EXPECT_EQ(gotify.paths().back(), "/message") << c.name;
    EXPECT_EQ(gotify.keys().back(), c.fields.find("gotify_token")->second) << c.name;
    const Json sent = Json::parse(bodies.back());
    EXPECT_EQ(sent["priority"], c.priority) << c.name;
    EXPECT_NE(sent["title"].get<std::string>().find("Test notification"), std::string::npos) << c.name;
  }
}

// Nothing here creates a metadata database, so the login alone is tested. The case without a
// password relies on SetUp, which made this same server and login the process's metadata server.
TEST_F(SetupPanel, SourceServerTestConnectsWithWhatItIsGiven) {
  start();
  struct Case {
    const char* name;
    httplib::Params fields;
    int status;
    const char* message_part;
  };
  const std::string port = std::to_string(pg_.port);
  const std::vector<Case> cases = {
      {"working login",
       {{"backup_server_host", pg_.host}, {"backup_server_port", port}, {"backup_server_user", pg_.user},
        {"backup_server_password", pg_.password}},
       200, "Connection to the backup source server works."},
      // The metadata server's own password stands in only for that same server and login.
      {"blank password on the metadata server itself",
       {{"backup_server_host", pg_.host}, {"backup_server_port", port}, {"backup_server_user", pg_.user}}, 200,
       "Connection to the backup source server works."},
      {"wrong password",
       {{"backup_server_host", pg_.host}, {"backup_server_port", port}, {"backup_server_user", pg_.user},
        {"backup_server_password", pg_.password + "-not"}},
       400, ""},
      {"no host", {{"backup_server_user", pg_.user}}, 400, "Fill in host and user"},
      {"port out of range", {{"backup_server_host", pg_.host}, {"backup_server_port", "70000"}, {"backup_server_user", "u"}},
       400, "Invalid port number."},
  };
  for (const auto& c : cases) {
    Client b(port_);
    auto r = b.post("/setup/api/test_backup_server", c.fields);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    const Json a = answer_of(r);
    EXPECT_EQ(a["status"], c.status == 200 ? "OK" : "ERROR") << c.name;
    EXPECT_NE(a["message"].get<std::string>().find(c.message_part), std::string::npos) << c.name << ": " << a.dump();
    // This matters most in the case without a password field, where the panel supplies the
    // password itself and the browser never sent it.
    EXPECT_EQ(r->body.find(pg_.password), std::string::npos) << c.name << ": the password never comes back";
  }
}

TEST_F(SetupPanel, FirstRunFormIsPrefilledWithTheConfiguredMetadataServerAndNoPassword) {
  env_.set("KELTO_PGPASSWORD", pg_.password);
  start();
  Client b(port_);
  auto page = b.get("/setup");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  auto value_of = [&](const std::string& id) {
    std::smatch m;
    // The [^>]* keeps the match inside one tag and needs id to come before value. The ids asked
    // for below hold no regex special characters, so they go in unescaped.
    const std::regex re("id=\"" + id + "\"[^>]*value=\"([^\"]*)\"");
    // A field that is not on the page gives a text of its own, so the comparison below shows that
    // it was absent.
    return std::regex_search(page->body, m, re) ? m[1].str() : std::string("<missing>");
  };
  EXPECT_EQ(value_of("pg_host"), pg_.host);
  EXPECT_EQ(value_of("pg_port"), std::to_string(pg_.port));
  EXPECT_EQ(value_of("pg_user"), pg_.user);
  EXPECT_EQ(value_of("admin_username"), "admin");
  EXPECT_EQ(page->body.find(pg_.password), std::string::npos) << "the password is never sent back";
  // A refused submission shows what was typed, every password left out.
  httplib::Params f = form();
  // A confirmation that differs from the password in form() is what gets this submission refused.
  f.erase("admin_password_confirm");
  f.emplace("admin_password_confirm", "Other-pass1!");
  f.erase("pg_port");
  f.emplace("pg_port", std::to_string(pg_.port));
  auto refused = b.post("/setup", f);
  ASSERT_TRUE(refused);
  EXPECT_NE(page_error(refused), "");
  EXPECT_NE(refused->body.find("value=\"boss\""), std::string::npos);
  EXPECT_EQ(refused->body.find("Secret-pass1!"), std::string::npos);
  EXPECT_EQ(refused->body.find(pg_.password), std::string::npos);
}
