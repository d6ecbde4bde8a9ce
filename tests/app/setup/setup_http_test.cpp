// The setup wizard over real PostgreSQL: when it opens, who may use it, and that a submission that
// fails at any step leaves the process and its files as they were.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "setup_fixture.h"
#include "support/look_alike_hosts.h"

#include "app/setup/first_run.h"
#include "support/silent_listener.h"
#include "reporting_support.h"
#include "support/scoped_env.h"

using namespace brenmoor::testing::setup;
namespace setup = brenmoor::app::setup;
namespace fs = std::filesystem;
using brenmoor::testing::pg_exec;
using brenmoor::testing::pg_scalar;

namespace {

using brenmoor::testing::SilentListener;

// Params is a multimap: without the erase the form would carry the old value beside the new one.
void set(httplib::Params& f, const std::string& k, const std::string& v) {
  f.erase(k);
  f.emplace(k, v);
}

// A missing file gets a text of its own, so before and after can be compared even when the file
// was never there. The error_code form of exists reports a path that cannot be looked up as absent
// instead of throwing.
std::string file_or_none(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? brenmoor::util::read_file(p) : std::string("(none)");
}

}  // namespace

// Takes one running panel through its setup states and checks the dashboard, the wizard page, the
// test API and a submission in each. The cases depend on their order: the third adds an
// administrator to the database the second creates, and the last two point the process at another
// port, which is not undone until after the loop.
TEST_F(SetupPanel, GateOpensOnlyForAReachableEmptyInstallation) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    setup::SetupState state;
    // 302 occurs both when setup is needed and when it is done; the Location checks below tell the
    // two apart.
    int dashboard_status;  // GET /dashboard without a session
    bool wizard_form;      // GET /setup shows the wizard's form
    // 400 means the gate let the request through and the field check refused it, while 403 means
    // the gate itself refused.
    int api_status;        // POST /setup/api/test_postgres with empty fields
  };
  const Case cases[] = {
      {"reachable, no database", [] {}, setup::SetupState::needed, 302, true, 400},
      {"reachable, schema without administrator", [&] { make_metadata_db(false); }, setup::SetupState::needed, 302,
       true, 400},
      {"reachable with administrator", [&] { db_exec("INSERT INTO users (username, password_hash, role) VALUES "
                                                     "('root', 'x', 'admin')"); },
       setup::SetupState::ready, 302, false, 403},
      {"unreachable", [&] {
         auto s = settings_of(pg_);
         s.port = 1;
         md::db::set_metadata_server(s);
       },
       setup::SetupState::unreachable, 503, false, 403},
      {"slow", [&] {
         auto s = settings_of(pg_);
         // A server that is slow to answer has to end up like a refused connection, as an outage,
         // and not as a reason to open the wizard.
         s.port = silent.port();
         md::db::set_metadata_server(s);
       },
       setup::SetupState::unreachable, 503, false, 403},
  };
  start();
  for (const auto& c : cases) {
    c.arrange();
    // The state of the previous case may still be cached.
    setup::clear_setup_state_cache();
    EXPECT_EQ(setup::setup_state(), c.state) << c.name;
    // Cleared a second time so that the panel works out the state during its own request instead
    // of reusing the answer the test has just caused.
    setup::clear_setup_state_cache();
    Client b(port_);
    auto dash = b.get("/dashboard");
    ASSERT_TRUE(dash) << c.name;
    EXPECT_EQ(dash->status, c.dashboard_status) << c.name;
    if (c.state == setup::SetupState::needed) {
      EXPECT_EQ(dash->get_header_value("Location"), "/setup") << c.name;
    }
    if (c.state == setup::SetupState::ready) {
      EXPECT_NE(dash->get_header_value("Location"), "/setup") << c.name;
    }
    auto page = b.get("/setup");
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->body.find("id=\"setup-form\"") != std::string::npos, c.wizard_form) << c.name;
    auto api = b.post("/setup/api/test_postgres", {});
    ASSERT_TRUE(api) << c.name;
    EXPECT_EQ(api->status, c.api_status) << c.name << ": " << api->body;
    // A refused submission changes nothing, whatever it carries.
    if (c.state != setup::SetupState::needed) {
      // The form names the real server with its correct password, even in the cases where the
      // process is pointed elsewhere. Typing a working server must therefore not open the wizard
      // during an outage.
      auto post = b.post("/setup", form("intruder"));
      ASSERT_TRUE(post);
      EXPECT_NE(page_error(post), "") << c.name;
    }
  }
  md::db::set_metadata_server(settings_of(pg_));
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM users WHERE username = 'intruder'"), "0");
  // Three submissions were refused, but two of them while the metadata server could not be
  // reached, so a single row is expected.
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_required' AND NOT success"),
            "1");
}

// Sends the same fields three times per path: without a token, with the right one and with a wrong
// one. Since nothing else changes, the difference in status comes from the token.
TEST_F(SetupPanel, AnonymousTestsFromAnotherComputerNeedTheSetupToken) {
  start();
  // The connection itself comes from loopback; the forwarded address is what makes the panel treat
  // the sender as another computer.
  const httplib::Headers remote{{"X-Forwarded-For", "203.0.113.7"}};
  struct Case {
    const char* path;
    httplib::Params fields;
  };
  const Case cases[] = {
      {"/setup/api/test_postgres", {{"pg_host", "10.255.255.1"}, {"pg_user", "x"}, {"pg_password", "y"}}},
      {"/setup/api/test_smtp", {{"smtp_server", "10.255.255.1"}}},
      {"/setup/api/test_gotify", {{"gotify_url", "http://10.255.255.1"}}},
      {"/setup/api/test_backup_server", {}},
      {"/setup/api/generate_encryption_key", {}},
  };
  for (const auto& c : cases) {
    Client b(port_);
    auto refused = b.post(c.path, c.fields, remote);
    ASSERT_TRUE(refused) << c.path;
    EXPECT_EQ(refused->status, 403) << c.path;
    auto body = Json::parse(refused->body);
    EXPECT_EQ(body["status"], "ERROR") << c.path;
    EXPECT_NE(body["message"].get<std::string>().find("setup token"), std::string::npos) << c.path;
    httplib::Headers with_token = remote;
    with_token.emplace("X-Setup-Token", setup::setup_token());
    auto allowed = b.post(c.path, c.fields, with_token);
    ASSERT_TRUE(allowed) << c.path;
    // With the token the check may still fail on its fields or on a host that does not answer, so
    // any status but 403 shows that the request got past the token check.
    EXPECT_NE(allowed->status, 403) << c.path << ": " << allowed->body;
    httplib::Headers wrong = remote;
    wrong.emplace("X-Setup-Token", std::string(32, '0'));
    EXPECT_EQ(b.post(c.path, c.fields, wrong)->status, 403) << c.path;
  }
  // The setup itself too.
  Client b(port_);
  // The form answers with a page instead of JSON, so the refusal is read from the error element.
  auto post = b.post("/setup", form(), remote);
  EXPECT_NE(page_error(post).find("setup token"), std::string::npos) << page_error(post);
  EXPECT_EQ(setup::setup_state(), setup::SetupState::needed);
}

// A name rebound to this machine reaches the panel from a loopback peer with its own Host and
// Origin: while setup is open nothing but the public resources answers it, and the wizard never.
TEST_F(SetupPanel, ARebindingNameNeverReachesTheWizard) {
  // Set before the panel starts; the name is used further down to show that a configured host is
  // accepted.
  env_.set("KELTO_ALLOWED_HOSTS", "panel.corp");
  start();
  const std::string evil = "evil.example:" + std::to_string(port_);
  // A plain client, because Client would add the panel's own Origin to its POSTs and hide the case
  // under test.
  httplib::Client raw("127.0.0.1", port_);
  raw.set_follow_location(false);
  const httplib::Headers foreign{{"Host", evil}, {"Origin", "http://" + evil}};
  // The form is complete and would succeed from an accepted host, as the end of this test shows,
  // so the 403 can only come from the names in the headers.
  auto post = raw.Post("/setup", foreign, form());
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403) << post->body;
  EXPECT_EQ(setup::setup_state(), setup::SetupState::needed);
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/setup", 403},
      {"GET", "/dashboard", 403},
      {"POST", "/setup/api/generate_encryption_key", 403},
      {"GET", "/healthz", 200},
      {"GET", "/static/css/app.css", 200},
  };
  for (const auto& c : cases) {
    // The foreign Host and Origin go with the GET requests too, so pages are refused by name just
    // like submissions.
    auto r = c.method == "GET" ? raw.Get(c.path, foreign) : raw.Post(c.path, foreign, "", "text/plain");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
  }
  // The configured name and this computer's own address open it.
  const std::string named = "panel.corp:" + std::to_string(port_);
  auto page = raw.Get("/setup", {{"Host", named}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  Client b(port_);
  // The same form now goes through under the loopback address, which also shows that the refused
  // attempts left nothing behind that blocks a real setup.
  auto done = b.post("/setup", form());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302) << page_error(done);
  EXPECT_EQ(setup::setup_state(), setup::SetupState::ready);
}

// Look-alikes of the panel's own names reach nothing while setup is open: not as Host, and a setup
// posted from a page under such a name is refused, so a fresh panel stays unconfigured.
TEST_F(SetupPanel, LookAlikeHostsNeverFinishTheSetup) {
  env_.set("KELTO_ALLOWED_HOSTS", "panel.corp");
  start();
  httplib::Client raw("127.0.0.1", port_);
  raw.set_follow_location(false);
  // Each name is tried in two ways: as Host on a GET, and as Origin on a POST whose Host is the
  // real one. The second is what a browser sends when a page under such a name posts to the panel.
  for (const auto& v : brenmoor::testing::look_alike_hosts(port_)) {
    auto by_host = raw.Get("/setup", {{"Host", v}});
    ASSERT_TRUE(by_host) << v;
    EXPECT_EQ(by_host->status, 403) << v;
    auto by_origin = raw.Post("/setup", {{"Origin", "http://" + v}}, form());
    ASSERT_TRUE(by_origin) << v;
    EXPECT_EQ(by_origin->status, 403) << v;
    // Checked inside the loop so that a failure names the host that got through.
    EXPECT_EQ(setup::setup_state(), setup::SetupState::needed) << v;
  }
  // The counterpart: the panel's own names must still open the page, otherwise a gate that refuses
  // everything would pass the loop above.
  for (const auto& v : brenmoor::testing::own_hosts(port_)) {
    auto page = raw.Get("/setup", {{"Host", v}});
    ASSERT_TRUE(page) << v;
    EXPECT_EQ(page->status, 200) << v;
  }
}

TEST_F(SetupPanel, AnAddressThatDoesNotAnswerIsReportedByItsKindOnly) {
  start();
  Client b(port_);
  auto r = b.post("/setup/api/test_postgres", {{"pg_host", "127.0.0.1"}, {"pg_port", "1"}, {"pg_user", "postgres"},
                                               {"pg_password", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Compared as a whole, not by its beginning, so any host, port or driver detail added to the
  // message fails the test.
  EXPECT_EQ(Json::parse(r->body)["message"], "Cannot connect to PostgreSQL server: connection refused");
}

// The mail test of the wizard against the real SMTP peer: its field checks, the ports that are
// for receiving mail, a wrong login, a closed port, and a message that really arrives.
TEST_F(SetupPanel, MailTestChecksItsFieldsAndSendsThroughTheServer) {
  BRENMOOR_REQUIRE_SMTP(peer);
  // The mail server's certificate comes from the test's own authority, and OpenSSL takes its
  // trusted authorities from this variable. Without it the STARTTLS connection would fail
  // verification.
  brenmoor::testing::ScopedEnv trust({{"SSL_CERT_FILE", peer.ca_file}});
  start();
  // An address of its own lets the count at the end see this run's mail and no other.
  const std::string to = brenmoor::reporting_testing::unique_address("wizard");
  const httplib::Params good = {{"smtp_server", peer.host},
                                {"smtp_port", std::to_string(peer.starttls_port)},
                                {"smtp_user", "wizard"},
                                {"smtp_password", peer.password},
                                {"email_from", "panel@example.test"},
                                {"email_to", to}};
  struct Case {
    const char* name;
    // Fields to replace in the working set. The last case replaces none and so sends with the real
    // settings.
    std::map<std::string, std::string> change;
    int status;
    std::string message_start;
  };
  const Case cases[] = {
      {"port that is no number", {{"smtp_port", "25x"}}, 400, "Invalid port number."},
      {"no server", {{"smtp_server", ""}}, 400, "Enter the SMTP server host to run the test."},
      {"no recipient", {{"email_to", ""}}, 400, "Enter sender and recipient addresses for the test."},
      {"no password", {{"smtp_password", ""}}, 400, "Enter SMTP username and password for the test."},
      {"an IMAP port", {{"smtp_port", "993"}}, 400, "Port 993 is for receiving mail (IMAP/POP3), not SMTP."},
      {"a POP3 port", {{"smtp_port", "110"}}, 400, "Port 110 is for receiving mail (IMAP/POP3), not SMTP."},
      {"wrong password", {{"smtp_password", "not-the-password"}}, 400, "SMTP authentication failed: "},
      {"nothing listens", {{"smtp_port", "1"}}, 400, "Cannot reach SMTP server: "},
      {"the real server", {}, 200, "Test email sent successfully."},
  };
  for (const auto& c : cases) {
    httplib::Params f = good;
    for (const auto& [k, v] : c.change) set(f, k, v);
    Client b(port_);
    auto r = b.post("/setup/api/test_smtp", f);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    const auto body = Json::parse(r->body);
    // The cases give the beginning of the message; for the login and connection errors the reason
    // that follows is left open.
    EXPECT_EQ(body["message"].get<std::string>().rfind(c.message_start, 0), 0u) << c.name << ": " << r->body;
    EXPECT_EQ(r->body.find(peer.password), std::string::npos) << c.name;
  }
  const auto got = brenmoor::reporting_testing::messages_to(peer, to);
  ASSERT_EQ(got.size(), 1u) << "only the good case sends";
  const auto mail = brenmoor::reporting_testing::parse_mime(got[0]["raw"].get<std::string>());
  std::string text = mail.body;
  // The text may sit in the body itself or in the parts of a multipart mail, so both are searched
  // together.
  for (const auto& part : mail.parts) text += part.body;
  EXPECT_NE(text.find("This is a test email from the Brenmoor setup wizard."), std::string::npos) << text;
  EXPECT_EQ(setup::setup_state(), setup::SetupState::needed) << "a test stores nothing";
}

// Breaks the setup at successively later points, from the typed fields to the writing of the
// configuration file, and after each attempt compares the metadata server, the master key, the key
// file and the configuration file with what was there before. The good submission at the end shows
// that none of the failures blocks a later one.
TEST_F(SetupPanel, ASubmissionThatFailsAtAnyStepChangesNothing) {
  // Puts a real key file in place first, so the comparison below would notice a replaced key and
  // not just a newly created file.
  brenmoor::base::persist_fernet_key_file(key_);
  const fs::path key_file = brenmoor::base::fernet_key_file_path();
  const fs::path config = data_.path() / "config_local.py";
  struct Case {
    const char* name;
    // Edits the form, while arrange prepares the database or the files. arrange runs first, before
    // the snapshots are taken, so its own changes do not count as changes by the submission.
    std::function<void(httplib::Params&)> change;
    std::function<void()> arrange;
    const char* error_part;
  };
  const Case cases[] = {
      {"wrong database password", [](auto& f) { set(f, "pg_password", "wrong"); },
       [] {}, "Cannot connect to PostgreSQL server"},
      {"malformed key", [](auto& f) { set(f, "master_encryption_key", "not-a-key"); }, [] {}, "Invalid encryption key"},
      {"password mismatch", [](auto& f) { set(f, "admin_password_confirm", "Other-pass1!"); },
       [] {}, "identical"},
      {"weak password", [](auto& f) {
         set(f, "admin_password", "short");
         set(f, "admin_password_confirm", "short");
       },
       [] {}, "Weak administrator password"},
      {"the server to back up refuses its login",
       [&](auto& f) {
         // form() has no source-server fields, so these can be added without removing anything.
         f.emplace("backup_server_host", pg_.host);
         f.emplace("backup_server_port", std::to_string(pg_.port));
         f.emplace("backup_server_user", pg_.user);
         f.emplace("backup_server_password", "wrong");
       },
       [] {}, "did not accept the login"},
      {"a repository folder that cannot be made", [](auto& f) { set(f, "repo_path", "/proc/1/nope/backups"); },
       [] {}, "cannot be made"},
      {"a repository folder under a file",
       [&](auto& f) { set(f, "repo_path", (data_.path() / "plain-file" / "backups").string()); },
       [&] { std::ofstream(data_.path() / "plain-file") << "a file, not a folder"; }, "is not a folder"},
      {"the administrator cannot be written", [](auto&) {},
       [&] {
         make_metadata_db(false);
         // The schema and the typed values are fine, but the insert of boss violates this
         // constraint. That makes the database refuse the administrator at the moment of writing.
         db_exec("ALTER TABLE users ADD CONSTRAINT no_boss CHECK (username <> 'boss')");
       },
       "Error saving configuration"},
      {"the configuration file cannot be written", [](auto&) {},
       [&] {
         // The constraint of the previous case has to go, or this case would fail at the
         // administrator again and never reach the file.
         db_exec("ALTER TABLE users DROP CONSTRAINT no_boss");
         // The parent of this path is created as a plain file on the next line, so the
         // configuration file cannot be made below it.
         setup::set_config_local_path_for_tests(data_.path() / "missing-folder" / "config_local.py");
         std::ofstream(data_.path() / "missing-folder") << "a file, not a folder";
       },
       "Error saving configuration"},
  };
  start();
  for (const auto& c : cases) {
    c.arrange();
    const auto server_before = md::db::metadata_server();
    const std::string key_file_before = file_or_none(key_file);
    httplib::Params f = form();
    c.change(f);
    Client b(port_);
    auto r = b.post("/setup", f);
    ASSERT_TRUE(r) << c.name;
    // A refused form is an ordinary page with an error element; success would be a redirect.
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_NE(page_error(r).find(c.error_part), std::string::npos) << c.name << ": " << page_error(r);
    // The form comes back as typed, without any password.
    EXPECT_NE(r->body.find("value=\"boss\""), std::string::npos) << c.name;
    EXPECT_EQ(r->body.find("Secret-pass1!"), std::string::npos) << c.name;
    EXPECT_EQ(r->body.find(pg_.password), std::string::npos) << c.name;
    const auto server_after = md::db::metadata_server();
    EXPECT_EQ(server_after.host, server_before.host) << c.name;
    EXPECT_EQ(server_after.port, server_before.port) << c.name;
    EXPECT_EQ(server_after.password, server_before.password) << c.name;
    EXPECT_EQ(md::process_master_key(), key_) << c.name;
    EXPECT_EQ(file_or_none(key_file), key_file_before) << c.name;
    EXPECT_EQ(file_or_none(config), "(none)") << c.name;
    // An administrator left behind would turn this into ready. In the last case that shows the
    // database work does not outlast the failed file write.
    EXPECT_EQ(setup::setup_state(), setup::SetupState::needed) << c.name;
  }
  // And a good submission after all that goes through.
  setup::set_config_local_path_for_tests(config);
  Client b(port_);
  auto ok = b.post("/setup", form("boss2"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 302) << page_error(ok);
  EXPECT_EQ(ok->get_header_value("Location"), "/?setup=ok");
  // Both files hold secrets, the configuration file the database password and the key, so access
  // is limited to the owner.
  EXPECT_EQ(brenmoor::util::file_mode(config), 0600);
  EXPECT_EQ(brenmoor::util::file_mode(key_file), 0600);
}

// Each thread submits a different administrator name, so a duplicate user name cannot be what
// stops the others; the wizard itself has to let one submission win.
TEST_F(SetupPanel, ConcurrentSubmissionsMakeOneAdministrator) {
  start();
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own client, so no connection or session cookie is shared.
      Client b(port_);
      auto r = b.post("/setup", form("boss" + std::to_string(i)));
      if (r && r->status == 302) ++successes;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM users WHERE role = 'admin'"), "1");
}

TEST_F(SetupPanel, FirstRunWritesEverythingAndASecondSaveUpdatesTheSourceServer) {
  start();
  Client b(port_);
  auto f = form();
  // Registers the metadata server as the server to back up as well, which accounts for the one row
  // in db_servers.
  f.emplace("backup_server_same_as_app", "on");
  f.emplace("smtp_server", "mail.example.com");
  f.emplace("gotify_url", "https://gotify.example.com");
  f.emplace("gotify_token", "tok");
  f.emplace("gotify_enabled", "on");
  auto r = b.post("/setup", f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302) << page_error(r);
  EXPECT_EQ(setup::setup_state(), setup::SetupState::ready);
  // Settings are cached in the process; without this the reads below might not come from the
  // database.
  md::_invalidate_setting_cache();
  EXPECT_EQ(md::get_setting("app", "smtp_server").value_or(""), "mail.example.com");
  EXPECT_EQ(md::get_setting("app", "gotify_enabled").value_or(""), "true");
  // The form carried no key, so the process's master key was taken over, here as the key for the
  // archives.
  EXPECT_EQ(md::get_setting("app", "backup_encryption_key").value_or(""), key_);
  EXPECT_EQ(md::get_setting("app", "flask_secret_key").value_or(""), kSessionKey);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM db_servers"), "1");
  EXPECT_EQ(db_scalar("SELECT name FROM repositories"), "Main repository");
  // config_local.py reads back to the same values.
  auto parsed = brenmoor::base::parse_config_local(brenmoor::util::read_file(data_.path() / "config_local.py"), "x");
  std::map<std::string, std::string> values;
  for (const auto& a : parsed) values[a.name] = a.value.as_text().value_or("");
  EXPECT_EQ(values["SERVER"], pg_.host);
  EXPECT_EQ(values["PG_PORT"], std::to_string(pg_.port));
  EXPECT_EQ(values["PGPASSWORD"], pg_.password);
  EXPECT_EQ(values["FERNET_KEY"], key_);

  // Sign in, unlock reconfiguration as the administrator, save again with another key.
  auto login = b.post("/", {{"username", "boss"}, {"password", "Secret-pass1!"}});
  ASSERT_EQ(login->status, 302);
  // No key is sent: the session of the administrator who has just signed in is enough to unlock.
  auto unlock = b.post("/setup/api/unlock_reconfig", {});
  ASSERT_EQ(unlock->status, 200) << unlock->body;
  const std::string new_key = brenmoor::base::Fernet::generate_key();
  auto again = form();
  again.emplace("backup_server_same_as_app", "on");
  set(again, "master_encryption_key", new_key);
  auto r2 = b.post("/setup", again);
  ASSERT_EQ(r2->status, 302) << page_error(r2);
  EXPECT_EQ(r2->get_header_value("Location"), "/?setup=reconfig_ok");
  // Still one row: the second save found the source server it had stored before and did not add
  // another.
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM db_servers"), "1");
  // The stored secrets are sealed under the new key now, none left under the old one.
  EXPECT_EQ(md::process_master_key(), new_key);
  md::_invalidate_setting_cache();
  EXPECT_EQ(md::get_setting("app", "smtp_server").value_or(""), "mail.example.com");
  // Reads the stored bytes directly, past get_setting, to see under which key they are sealed. The
  // column holds binary data, hence the conversion to text.
  const std::string token = db_scalar("SELECT convert_from(value, 'UTF8') FROM settings WHERE key = 'smtp_server'");
  // Fernet authenticates its tokens, so a value still sealed under the old key would fail to
  // decrypt here.
  EXPECT_EQ(brenmoor::base::Fernet(new_key).decrypt(token), "mail.example.com");
  // The archive key stays: backups made with it must still open.
  EXPECT_EQ(md::get_setting("app", "backup_encryption_key").value_or(""), key_);
  // The save used up the unlock, so another reconfiguration needs a new one.
  EXPECT_FALSE(b.session(kSessionKey).contains("setup_reconfig_unlocked_at"));
}

// An installation with an administrator can be reopened without signing in by giving its master
// key. The test covers a wrong key, the right key, the session the unlock belongs to and the limit
// on guesses.
TEST_F(SetupPanel, UnlockNeedsTheKeyThatOpensTheStoredSecretsAndIsThrottled) {
  make_metadata_db(true);
  // Stores a value sealed under key_, so there is something a submitted key can be tried on.
  md::set_setting("app", "smtp_server", "mail.example.com");
  start();
  Client b(port_);
  EXPECT_EQ(b.post("/setup/api/unlock_reconfig", {{"master_encryption_key", ""}})->status, 400);
  // A freshly generated key is well formed, so it is refused for not fitting the stored secrets
  // and not for its shape.
  auto wrong = b.post("/setup/api/unlock_reconfig", {{"master_encryption_key", brenmoor::base::Fernet::generate_key()}});
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_failed'"), "1");
  // The spaces around the key are deliberate input: a pasted key must work even when blanks came
  // along with it.
  auto right = b.post("/setup/api/unlock_reconfig", {{"master_encryption_key", " " + key_ + " "}});
  ASSERT_EQ(right->status, 200) << right->body;
  EXPECT_TRUE(b.session(kSessionKey).contains("setup_reconfig_unlocked_at"));
  EXPECT_EQ(db_scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'setup_unlock_ok' AND success"), "1");
  EXPECT_NE(b.get("/setup")->body.find("id=\"setup-form\""), std::string::npos);
  // A client without the unlocked session gets no form, so the unlock holds for one browser and
  // not for the whole panel.
  Client other(port_);
  EXPECT_EQ(other.get("/setup")->body.find("id=\"setup-form\""), std::string::npos);
  // Guessing from one address stops after a few tries, the right key included.
  Client guesser(port_);
  for (int i = 0; i < 5; ++i)
    guesser.post("/setup/api/unlock_reconfig", {{"master_encryption_key", brenmoor::base::Fernet::generate_key()}});
  // After five wrong keys even the right one gets 429. If it were still accepted, the limit would
  // not stop someone who guesses on until a key fits.
  EXPECT_EQ(guesser.post("/setup/api/unlock_reconfig", {{"master_encryption_key", key_}})->status, 429);
}
