// The settings page's integration tests against the real peers: the SMTP test server, local HTTP
// receivers standing in for Gotify and webhooks, PostgreSQL, MariaDB, Samba and the S3 server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/reporting/smtp.h"
#include "metadata/master_key.h"
#include "metadata/settings_store.h"
#include "settings_panel.h"
#include "storage/repo_access.h"
#include "storage/repository.h"
#include "storage/storage_servers.h"
#include "support/scoped_clock.h"
#include "support/scoped_env.h"

using namespace brenmoor::settings_testing;
using brenmoor::metadata::testing::LogCapture;
using brenmoor::reporting_testing::auth_attempts;
using brenmoor::reporting_testing::messages_to;
using brenmoor::reporting_testing::parse_mime;
using brenmoor::reporting_testing::Receiver;
using brenmoor::reporting_testing::SmtpPeer;
using brenmoor::reporting_testing::unique_address;
namespace reporting = brenmoor::app::reporting;

namespace {

json body_of(const Answer& a) { return a.as_json(); }
std::string message_of(const Answer& a) { return body_of(a).value("message", std::string("<none>")); }

// ---- mail ----

class MailTest : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip or fatal failure inside the base method ends only that method, not this one. Without
    // this check the setup would carry on with a panel that was not fully built.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = brenmoor::reporting_testing::smtp_peer();
    // A missing mail server is a failure where the servers are required and a skip elsewhere, so a
    // run that must have them cannot pass by leaving these tests out.
    if (!p) {
      if (brenmoor::testing::servers_required()) FAIL() << "SMTP test server missing";
      GTEST_SKIP() << "no SMTP test server";
    }
    peer_ = *p;
    // The mail server's certificate is checked against its own authority file. The next two
    // variables are given null so that neither another authority bundle nor a configured password
    // from the surrounding environment takes part.
    env_.set("SSL_CERT_FILE", peer_.ca_file);
    env_.set("REQUESTS_CA_BUNDLE", nullptr);
    env_.set("KELTO_EMAIL_PASS", nullptr);
    reporting::set_smtp_implicit_tls_port_for_tests(peer_.tls_port);
  }
  void TearDown() override {
    // GoogleTest calls this method even when the setup skipped or failed, so the port is put back
    // to 465 on those paths too, and later tests do not inherit the test server's port.
    reporting::set_smtp_implicit_tls_port_for_tests(465);
    Panel::TearDown();
  }
  // Fills in every mail field, so a test that uses it does not depend on stored settings. The
  // server is fixed to the test peer; tests about stored values post their own shorter forms
  // instead.
  httplib::Params form(int port, const std::string& to, const std::string& user, const std::string& password) {
    return {{"smtp_server", peer_.host}, {"smtp_port", std::to_string(port)}, {"email_from", "panel@example.test"},
            {"email_to", to}, {"email_user", user}, {"email_pass", password}};
  }
  SmtpPeer peer_;
};

TEST_F(MailTest, SendsTheTestMessageWithoutThePassword) {
  // The recipient and login are new for each run. That is what lets the later checks count
  // messages for this address and expect exactly one, whatever else the mail server has received.
  const std::string to = unique_address(), user = brenmoor::testing::unique_name("mailer");
  auto a = post_form("/test_email", admin(), form(peer_.starttls_port, to, user, peer_.password));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a), (json{{"status", "OK"}, {"message", "✅ The test e-mail was sent to: " + to}}));
  const auto got = messages_to(peer_, to);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["secure"].get<bool>());
  EXPECT_EQ(got[0]["user"], user);
  const auto mime = parse_mime(got[0]["raw"].get<std::string>());
  // The subject holds characters outside ASCII and travels encoded, so it is decoded before
  // comparing. Only its beginning is checked, since the time of sending follows.
  EXPECT_EQ(brenmoor::reporting_testing::decode_header(mime.headers.at("subject")).rfind(
                "[Test] Brenmoor – test e-mail – ", 0),
            0u);
  EXPECT_NE(mime.body.find("- SMTP login: " + user + "\n"), std::string::npos) << mime.body;
  EXPECT_NE(mime.body.find("- Password: ***\n"), std::string::npos);
  // The body shows asterisks in place of the password; this line extends the check to the complete
  // raw message, headers included.
  EXPECT_EQ(got[0]["raw"].get<std::string>().find(peer_.password), std::string::npos);
}

// The test message names its time as the pages and reports do: the application zone, the
// session's language.
TEST_F(MailTest, TheTestMessageNamesItsTimeInTheApplicationZone) {
  brenmoor::testing::ScopedClock clock;
  struct Case {
    const char* zone;
    const char* lang;
    double at;
    const char* subject;
    const char* body;
  } cases[] = {
      {"Europe/Warsaw", "en", 1792888200, "[Test] Brenmoor – test e-mail – 25/10/2026, 02:30:00",
       "Made: 25/10/2026, 02:30:00\n"},  // the last half hour of summer time
      {"Europe/Warsaw", "pl", 1792891800, "[Test] Brenmoor – Test wysyłki e-mail – 25.10.2026, 02:30:00",
       "Wygenerowano: 25.10.2026, 02:30:00\n"},  // the same reading an hour later, in winter time
      {"America/New_York", "pl", 1767582300, "[Test] Brenmoor – Test wysyłki e-mail – 04.01.2026, 22:05:00",
       "Wygenerowano: 04.01.2026, 22:05:00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.lang);
    brenmoor::metadata::set_setting("app", "timezone", c.zone);
    clock.set(c.at);
    const std::string to = unique_address(), user = brenmoor::testing::unique_name("mailer");
    // The session is a copy with only its language replaced. Language and zone vary independently
    // in the table: the New York row is written in Polish.
    json session = admin();
    session["lang"] = c.lang;
    auto a = post_form("/test_email", session, form(peer_.starttls_port, to, user, peer_.password));
    ASSERT_EQ(a.status, 200) << a.body;
    const auto got = messages_to(peer_, to);
    ASSERT_EQ(got.size(), 1u);
    const auto mime = parse_mime(got[0]["raw"].get<std::string>());
    EXPECT_EQ(brenmoor::reporting_testing::decode_header(mime.headers.at("subject")), c.subject);
    EXPECT_NE(mime.body.find(c.body), std::string::npos) << mime.body;
  }
}

TEST_F(MailTest, FailuresFallIntoTheirClasses) {
  struct Case {
    const char* name;
    int port;  // 0: a closed port
    std::string password;
    int status;
    std::string prefix;
    bool auth_tried;
  };
  // The two rows with the literal password show the order of the steps. With a reachable server
  // the password is rejected before any sign-in is tried, giving 400; with a closed port the
  // connection failure is reported instead. The plain port row must not attempt a sign-in either,
  // because the channel was not encrypted.
  const Case cases[] = {
      // What the mail server answered is no fault of the panel: a normal answer carrying the reason.
      {"wrong password", peer_.starttls_port, "wrong", 200, "❌ SMTP sign-in failed: ", true},
      {"mailbox port", 993, "x", 200,
       "❌ SMTP error: Port 993 is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 (SSL) to send mail.",
       false},
      {"no STARTTLS offered", peer_.plain_port, "x", 200, "❌ SMTP error: ", false},
      {"literal Password:", peer_.starttls_port, "Password:", 400,
       "❌ The SMTP password looks wrong (literally 'Password:'). Check the settings.\n\nHint: ", false},
      {"literal Password: unreachable", 0, "Password:", 200, "❌ Cannot connect to the SMTP server ", false},
      {"unreachable", 0, "x", 200, "❌ Cannot connect to the SMTP server ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = unique_address(), user = brenmoor::testing::unique_name("u");
    // Port 0 in the table is only a mark and is replaced by port 1, where nothing is expected to
    // listen.
    auto a = post_form("/test_email", admin(), form(c.port ? c.port : 1, to, user, c.password));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(body_of(a)["status"], "ERROR");
    EXPECT_EQ(message_of(a).rfind(c.prefix, 0), 0u) << message_of(a);
    // The login is unique to the case, so any attempt recorded under it was made by this request.
    // The check separates a rejected sign-in from a failure that came before one.
    EXPECT_EQ(!auth_attempts(peer_, user).empty(), c.auth_tried);
    EXPECT_TRUE(messages_to(peer_, to).empty());
  }
}

TEST_F(MailTest, StoredPasswordOnlyForTheStoredServerAndLogin) {
  const std::string user = brenmoor::testing::unique_name("stored");
  set_app({{"smtp_server", peer_.host}, {"smtp_port", std::to_string(peer_.starttls_port)},
           {"email_from", "panel@example.test"}, {"email_to", unique_address()}, {"email_user", user},
           {"email_pass", peer_.password}});
  // The stored values alone: the stored password is used.
  auto a = post_form("/test_email", admin(), {{"email_pass", "   "}});
  EXPECT_EQ(a.status, 200) << a.body;
  // Another login, or another server, does not get the stored password.
  a = post_form("/test_email", admin(), {{"email_user", "someone-else"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message_of(a), "❌ No SMTP password (email_pass) in the settings or the configuration.");
  a = post_form("/test_email", admin(), {{"smtp_server", "127.0.0.1"}});
  EXPECT_EQ(message_of(a), "❌ No SMTP password (email_pass) in the settings or the configuration.");
  // The refusal must come before any contact under the other login. The error text alone would not
  // prove that, so the server's own record is consulted.
  EXPECT_TRUE(auth_attempts(peer_, "someone-else").empty());
  // The placeholder of the configuration is no password either.
  exec("DELETE FROM settings WHERE key = 'email_pass'");
  set_app({});
  env_.set("KELTO_EMAIL_PASS", "unset-pwd");
  // The empty request is sent as JSON this time, while the earlier ones were forms; the endpoint
  // has to read both.
  a = post_json("/test_email", admin(), json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message_of(a), "❌ No SMTP password (email_pass) in the settings or the configuration.");
}

TEST_F(MailTest, RefusedCallers) {
  // The two refusals differ: without a session the answer is 401, and a signed-in user who lacks
  // the right gets 403. The body keeps the same two fields in both.
  auto a = post_form("/test_email", nobody(), {});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(body_of(a), (json{{"status", "ERROR"}, {"message", "Not signed in."}}));
  a = post_form("/test_email", jan(), {});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(body_of(a), (json{{"status", "ERROR"}, {"message", "Access denied."}}));
}

// ---- Gotify ----

class GotifyTest : public Panel {
 protected:
  Receiver rx_;
};

TEST_F(GotifyTest, SendsToExactlyOneMessagePath) {
  // The address carries outer blanks and three trailing slashes. Both are removed before the
  // message path is added, so /g/// must arrive as /g/message and not as /g////message.
  auto a = post_json("/api/test_gotify", admin(),
                     {{"gotify_enabled", "on"}, {"gotify_url", " " + rx_.url("/g///") + " "}, {"gotify_token", "tok-1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a), (json{{"status", "OK"}, {"message", "Test notification sent to Gotify."}}));
  const auto reqs = rx_.requests();
  // The count matters as much as the path: trying several spellings of the address would deliver
  // the notification more than once.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/g/message");
  EXPECT_EQ(reqs[0].header("X-Gotify-Key"), "tok-1");
  // No priority was posted, so the 5 here is the default that the next test also expects for
  // unusable input.
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"title", "Brenmoor – Test"}, {"message", "Test notification from the settings."}, {"priority", 5}}));
}

TEST_F(GotifyTest, PriorityIsClamped) {
  struct Case {
    std::string priority;
    int sent;
  };
  // Whole numbers are trimmed and forced into the range 0 to 10, so 12 becomes 10 and -3 becomes
  // 0. Anything else falls back to 5: 7.5 is neither rounded nor cut to 7.
  const Case cases[] = {{"12", 10}, {"-3", 0}, {" 7 ", 7}, {"7.5", 5}, {"word", 5}, {"", 5}};
  for (const auto& c : cases) {
    post_form("/api/test_gotify", admin(),
              {{"gotify_url", rx_.url()}, {"gotify_token", "t"}, {"gotify_priority", c.priority}});
    // One receiver serves all the cases and keeps their requests, so the last entry is the one
    // this round has just sent.
    EXPECT_EQ(json::parse(rx_.requests().back().body)["priority"], c.sent) << c.priority;
  }
}

TEST_F(GotifyTest, SwitchAndStoredToken) {
  set_app({{"gotify_enabled", "false"}, {"gotify_url", rx_.url("/stored")}, {"gotify_token", "stored-token"}});
  auto a = post_form("/api/test_gotify", admin(), {});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message_of(a), "Gotify notifications are off. Switch them on and save the settings.");
  set_app({{"gotify_enabled", "true"}});
  // A switch typed in the form outranks the stored one, which has just been turned on.
  a = post_form("/api/test_gotify", admin(), {{"gotify_enabled", "false"}});
  EXPECT_EQ(message_of(a), "Gotify notifications are off. Switch them on and save the settings.");
  // The saved server with its saved token.
  a = post_form("/api/test_gotify", admin(), {{"gotify_enabled", " "}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(rx_.requests().back().header("X-Gotify-Key"), "stored-token");
  // Another server never gets the saved token.
  Receiver other;
  // Only the address is typed, and it differs from the stored one. The stored token is then
  // withheld and the request is refused as incomplete, before anything reaches the new server.
  a = post_form("/api/test_gotify", admin(), {{"gotify_url", other.url()}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message_of(a), "Fill in the Gotify server URL and the application token, then save.");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(GotifyTest, OnlyTwoHundredIsSuccess) {
  // Another status from the 2xx range must still count as a failure. The 400 characters sent back
  // also show that the quoted answer is cut to 250.
  rx_.set_status(201, std::string(400, 'b'));
  auto a = post_form("/api/test_gotify", admin(), {{"gotify_url", rx_.url()}, {"gotify_token", "t"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(message_of(a), "Gotify answered 201: " + std::string(250, 'b'));
  a = post_form("/api/test_gotify", admin(), {{"gotify_url", "http://127.0.0.1:1"}, {"gotify_token", "t"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(message_of(a).rfind("Connection: ", 0), 0u);
  // The token is a single letter that occurs in ordinary words, so it is searched for together
  // with its quotes.
  EXPECT_EQ(a.body.find("\"t\""), std::string::npos);
  EXPECT_EQ(post_form("/api/test_gotify", nobody(), {}).as_json(),
            (json{{"status", "ERROR"}, {"message", "Not signed in."}}));
}

// ---- webhook ----

class WebhookTest : public Panel {
 protected:
  Receiver rx_;
};

TEST_F(WebhookTest, EachFormatReachesTheEndpoint) {
  struct Case {
    const char* format;
    const char* key;  // a key only that format's body has
  };
  // The format is trimmed and compared without regard to case, so " Slack " and TEAMS are
  // recognised. The unknown xml falls back to the generic body, which is why it expects the same
  // key as the first row.
  const Case cases[] = {{"generic", "level"}, {" Slack ", "attachments"}, {"TEAMS", "@type"}, {"discord", "embeds"},
                        {"xml", "level"}};
  // Sending must work although webhooks are switched off, unlike the Gotify test, which refuses in
  // that state.
  set_app({{"alert_webhook_enabled", "false"}});
  for (const auto& c : cases) {
    auto a = post_json("/api/test_webhook", admin(), {{"alert_webhook_url", " " + rx_.url("/hook") + " "},
                                                      {"alert_webhook_format", c.format}});
    ASSERT_EQ(a.status, 200) << c.format << a.body;
    EXPECT_EQ(body_of(a), (json{{"status", "OK"}, {"message", "Testowy webhook wysłany."}}));
    const auto body = json::parse(rx_.requests().back().body);
    EXPECT_TRUE(body.contains(c.key)) << c.format << body.dump();
    EXPECT_NE(body.dump().find("Brenmoor – test webhook"), std::string::npos);
  }
  // A test message must not leave an alert level behind, as that would mix a trial with the record
  // of real alerts.
  EXPECT_EQ(setting("last_alert_level"), "<none>");
  EXPECT_EQ(message_of(post_form("/api/test_webhook", admin("en"), {{"alert_webhook_url", rx_.url()}})),
            "Test webhook sent.");
}

TEST_F(WebhookTest, StatusDecides) {
  set_app({{"alert_webhook_url", rx_.url("/saved")}});
  // Here 204 is a success, whereas the Gotify endpoint accepts 200 alone. The empty request also
  // proves that the saved address is used when none is typed.
  rx_.set_status(204);
  auto a = post_json("/api/test_webhook", admin(), json::object());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(rx_.requests().back().path, "/saved");
  rx_.set_status(404, std::string(500, 'x'));
  a = post_form("/api/test_webhook", admin(), {});
  EXPECT_EQ(a.status, 500);
  // The receiver answers with 500 characters and 200 of them are quoted. The limit is separate
  // from the 250 of the Gotify message.
  EXPECT_EQ(message_of(a), "HTTP 404: " + std::string(200, 'x'));
  exec("DELETE FROM settings WHERE key = 'alert_webhook_url'");
  set_app({});
  a = post_form("/api/test_webhook", admin(), {{"alert_webhook_url", "  "}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message_of(a), "Enter the webhook URL.");
}

// ---- database servers ----

class ServerTest : public Panel {
 protected:
  // Inserts the server row directly and returns its new id. The password goes through
  // sealed_literal because the column holds an encrypted value, which the application later has to
  // decrypt; plain text there would not be usable.
  int add_server(const std::string& engine, const brenmoor::testing::ServerParams& s, const std::string& password) {
    return std::stoi(scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('S', '" +
                            engine + "', '" + s.host + "', " + std::to_string(s.port) + ", '" + s.user + "', " +
                            sealed_literal(password) + ") RETURNING id"));
  }
  // Builds the fields of the server form. The id is empty unless a test passes one, and then there
  // is no stored server whose password could fill a blank field.
  httplib::Params server_form(const std::string& engine, const brenmoor::testing::ServerParams& s,
                              const std::string& password, const std::string& id = "") {
    return {{"engine", engine}, {"host", s.host}, {"port", std::to_string(s.port)}, {"username", s.user},
            {"password", password}, {"server_id", id}};
  }
};

TEST_F(ServerTest, TestsWithTypedOrStoredPassword) {
  const int id = add_server("postgres", pg_, pg_.password);
  const std::string ok = "✅ The connection to the database server works.";
  EXPECT_EQ(message_of(post_form("/test_server", admin(), server_form("postgres", pg_, pg_.password))), ok);
  // Engine and password are blank here, so both are taken from the stored server that the id
  // names.
  EXPECT_EQ(message_of(post_form("/test_server", admin(), server_form(" ", pg_, "  ", std::to_string(id)))), ok);
  // A wrong password that was typed must be tried as it is. Falling back to the stored one would
  // report success for credentials the user did not enter.
  auto bad = post_form("/test_server", admin(), server_form("postgres", pg_, "wrong", std::to_string(id)));
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(body_of(bad)["status"], "ERROR");
  EXPECT_EQ(message_of(bad).rfind("❌ ", 0), 0u);
  // The stored password goes only to the stored host and login.
  auto moved = server_form("postgres", pg_, "", std::to_string(id));
  // The form is a multimap and has no access by key, so the login is changed by walking through
  // its entries.
  for (auto& [k, v] : moved)
    if (k == "username") v = "postgres_other";
  EXPECT_EQ(body_of(post_form("/test_server", admin(), moved))["status"], "ERROR");
  auto a = post_form("/test_server", admin(), server_form("oracle", pg_, "x"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(message_of(a), "❌ Unsupported database engine: oracle");
  EXPECT_EQ(post_form("/test_server", jan(), {}).status, 403);
}

TEST_F(ServerTest, UndecryptableStoredPasswordIsLoggedNotUsed) {
  const int id = add_server("postgres", pg_, pg_.password);
  // The column is overwritten with bytes that cannot be decrypted. The capture on the next line
  // has to exist before the request, or the warning would be missed.
  exec("UPDATE db_servers SET password = 'not-a-token'::bytea WHERE id = " + std::to_string(id));
  LogCapture logs;
  auto a = post_form("/test_server", admin(), server_form("postgres", pg_, "", std::to_string(id)));
  EXPECT_EQ(body_of(a)["status"], "ERROR");
  EXPECT_EQ(logs.count(spdlog::level::warn, "test_server: could not load stored password for server_id=" + std::to_string(id)), 1);
}

TEST_F(ServerTest, MariaDbServer) {
  BRENMOOR_REQUIRE_MYSQL(my);
  // The engine name is written with capitals and a trailing blank, and it must still be
  // recognised.
  auto a = post_form("/test_server", admin(), server_form("MySQL ", my, my.password));
  EXPECT_EQ(message_of(a), "✅ The connection to the database server works.") << a.body;
}

// A login that can back up but not make what every restore needs is named at the test, not at the
// first restore; the list shows it too.
TEST_F(ServerTest, ALoginThatCannotRestoreIsNamedAtTheTestAndInTheList) {
  const std::string base = brenmoor::testing::unique_name("restorer");
  struct Case {
    std::string rights;    // of the role, after LOGIN
    std::string status;    // of the test
    std::string names;     // what the message must name ("" for none)
    std::string listed;    // the state in the server list
  };
  // The first role lacks both rights, and the check looks for CREATEROLE in its message; the
  // second lacks only CREATEDB. A superuser needs neither attribute spelled out, so it passes like
  // the role that has both.
  const Case cases[] = {
      {"NOCREATEROLE NOCREATEDB", "WARNING", "(CREATEROLE)", "restricted"},
      {"CREATEROLE NOCREATEDB", "WARNING", "(CREATEDB)", "restricted"},
      {"CREATEROLE CREATEDB", "OK", "", "online"},
      {"SUPERUSER", "OK", "", "online"},
  };
  // Declared before the loop so that the roles are dropped however the test ends, including after
  // a fatal check. Each name is recorded before its role is created, which leaves no gap between
  // the two.
  brenmoor::testing::PgRoleDropper roles{pg_, {}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string role = base + "_" + std::to_string(n++);
    roles.roles.push_back(role);
    brenmoor::testing::pg_exec(pg_, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role + "' " + c.rights);
    auto creds = pg_;
    creds.user = role;
    creds.password = "pw-" + role;
    const auto a = post_form("/test_server", admin("en"), server_form("postgres", creds, creds.password));
    EXPECT_EQ(body_of(a)["status"], c.status) << c.rights << ": " << a.body;
    if (!c.names.empty()) {
      EXPECT_NE(message_of(a).find("restores on this server will be refused"), std::string::npos) << a.body;
      EXPECT_NE(message_of(a).find(c.names), std::string::npos) << a.body;
      // A test changes nothing whatever it finds: the run's closing sentence is not its to say.
      EXPECT_EQ(message_of(a).find("Nothing was changed"), std::string::npos) << a.body;
      // The same login is tested in Polish. The sentence around it is translated, but the name of
      // the missing right must appear unchanged in both languages.
      const auto pl = post_form("/test_server", admin("pl"), server_form("postgres", creds, creds.password));
      EXPECT_NE(message_of(pl).find(c.names), std::string::npos) << pl.body;
      EXPECT_EQ(message_of(pl).find("Nic nie zostało zmienione"), std::string::npos) << pl.body;
    }
    // The same credentials are now registered as a server, since the list judges stored rows. Its
    // state must agree with what the test endpoint has just said.
    const int id = add_server("postgres", creds, creds.password);
    const auto listed = get("/api/settings/server_status/" + std::to_string(id), admin());
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.as_json()["state"], c.listed) << c.rights << ": " << listed.body;
  }
  // The trial login is gone again.
  EXPECT_EQ(brenmoor::testing::pg_scalar(pg_, "SELECT count(*) FROM pg_roles r JOIN pg_auth_members m ON m.roleid = r.oid "
                                               "JOIN pg_roles o ON o.oid = m.member WHERE o.rolname LIKE '" + base +
                                               "%' AND r.rolname LIKE 'brenmoor_load_%'"),
            "0");
}

TEST_F(ServerTest, AMariaDbLoginWithoutCreateUserIsNamedAtTheTest) {
  BRENMOOR_REQUIRE_MYSQL(my);
  const std::string user = brenmoor::testing::unique_name("bk");
  brenmoor::testing::mysql_exec(my, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-x'");
  struct Dropper {
    brenmoor::testing::ServerParams s;
    std::string user;
    ~Dropper() {
      // Exceptions are swallowed because one that left a destructor, which may run while another
      // failure is unwinding, would end the whole test program.
      try {
        brenmoor::testing::mysql_exec(s, "DROP USER IF EXISTS '" + user + "'@'%'");
      } catch (...) {
      }
    }
  } dropper{my, user};
  // The rights cover reading data and view definitions but not creating users, so the connection
  // works and the answer is a warning, not an error.
  brenmoor::testing::mysql_exec(my, "GRANT SELECT, SHOW VIEW ON *.* TO '" + user + "'@'%'");
  auto creds = my;
  creds.user = user;
  creds.password = "pw-x";
  auto a = post_form("/test_server", admin("en"), server_form("mysql", creds, creds.password));
  EXPECT_EQ(body_of(a)["status"], "WARNING") << a.body;
  EXPECT_NE(message_of(a).find("CREATE USER"), std::string::npos) << a.body;
  EXPECT_EQ(message_of(a).find("Nothing was changed"), std::string::npos) << "a test changes nothing: " << a.body;
  const int id = add_server("mysql", creds, creds.password);
  const auto listed = get("/api/settings/server_status/" + std::to_string(id), admin());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.as_json()["state"], "restricted") << listed.body;
  // The login the test server came with passes the same check, so the warning above depends on the
  // rights and not on the engine.
  EXPECT_EQ(body_of(post_form("/test_server", admin(), server_form("mysql", my, my.password)))["status"], "OK");
}

TEST_F(ServerTest, DeleteKeepsServersThatPlansUse) {
  const int free_id = add_server("postgres", pg_, "p"), used_id = add_server("postgres", pg_, "p");
  exec("INSERT INTO backup_plans (name, server_id) VALUES ('nightly', " + std::to_string(used_id) + ")");
  // Refusals here are redirects and not JSON answers: a visitor goes to the start page and a user
  // without the right to the no-access page. The count of two afterwards confirms that neither
  // request deleted anything.
  auto a = post_form("/delete_server/" + std::to_string(free_id), nobody(), {});
  EXPECT_EQ(a.location, "/");
  a = post_form("/delete_server/" + std::to_string(free_id), jan(), {});
  EXPECT_EQ(a.location, "/no_access?error=brak_uprawnien");
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers"), "2");
  a = post_form("/delete_server/" + std::to_string(free_id), admin(), {});
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/settings");
  // An id that does not exist ends like a successful deletion, with a redirect to the settings. An
  // id that is no number does not match the route at all and gives 404, as the last line checks.
  EXPECT_EQ(post_form("/delete_server/999999", admin(), {}).location, "/settings");
  // A server in use is kept, and the answer names the plan so that the user knows what to change
  // first.
  a = post_form("/delete_server/" + std::to_string(used_id), admin(), {});
  EXPECT_EQ(a.status, 409);
  EXPECT_NE(message_of(a).find("\"nightly\""), std::string::npos) << a.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM db_servers"), "1");
  EXPECT_EQ(post_form("/delete_server/abc", admin(), {}).status, 404);
}

// Both roads to a server's deletion keep one rule: a plan that names the server, as its own or in
// its list, keeps it; each outcome is one audit row.
TEST_F(ServerTest, EveryRoadKeepsAServerAPlanListsAndAuditsTheOutcome) {
  struct Road {
    const char* name;
    std::function<void(int)> remove;
  };
  // Both entries delete the same way from the caller's view, so the checks below can be shared.
  // The second posts to the general settings form, where a refused deletion must still not come
  // back as an error status.
  const Road roads[] = {
      {"route", [&](int id) { post_form("/delete_server/" + std::to_string(id), admin(), {}); }},
      {"form", [&](int id) {
         const auto a =
             post_form("/settings", admin(), {{"form_type", "delete_server"}, {"server_id", std::to_string(id)}});
         EXPECT_LT(a.status, 400) << a.body;
       }},
  };
  for (const auto& road : roads) {
    const int listed = add_server("postgres", pg_, "p"), free_id = add_server("postgres", pg_, "p");
    // The plan refers to the server only through its JSON list, where the id is written as a
    // string. Its own server_id is left unset, so a rule that looked at that column alone would
    // let the deletion through.
    exec("INSERT INTO backup_plans (name, servers_json) VALUES ('weekly-" + std::string(road.name) + "', '[\"" +
         std::to_string(listed) + "\"]')");
    road.remove(listed);
    EXPECT_EQ(scalar("SELECT count(*) FROM db_servers WHERE id = " + std::to_string(listed)), "1") << road.name;
    // Reads the newest deletion entry, so it has to run right after the attempt. The flag and the
    // text are joined into one value, for example false|Server not deleted, ID 7: used by backup
    // plans.
    EXPECT_EQ(scalar("SELECT success::text || '|' || details FROM audit_log WHERE action_type = 'server_delete' "
                     "ORDER BY id DESC LIMIT 1"),
              "false|Server not deleted, ID " + std::to_string(listed) + ": used by backup plans")
        << road.name;
    road.remove(free_id);
    EXPECT_EQ(scalar("SELECT count(*) FROM db_servers WHERE id = " + std::to_string(free_id)), "0") << road.name;
    // The successful deletion writes its own row, and the server's name, the S given by
    // add_server, is kept there after the server itself is gone.
    EXPECT_EQ(scalar("SELECT success::text || '|' || details FROM audit_log WHERE action_type = 'server_delete' "
                     "ORDER BY id DESC LIMIT 1"),
              "true|Server deleted, ID " + std::to_string(free_id) + ": S")
        << road.name;
  }
}

// ---- repositories ----

class RepoTest : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  // Inserts a repository row and returns its id, with the password sealed as for servers. An empty
  // configuration is written as NULL, which is how the folder and share rows here are stored.
  int add_repo(const std::string& type, const std::string& path, const std::string& user, const std::string& password,
               const std::string& config = "") {
    return std::stoi(scalar(
        "INSERT INTO repositories (name, path, storage_type, username, password, config_json) VALUES ('R', '" + path +
        "', '" + type + "', '" + user + "', " + sealed_literal(password) + ", " +
        (config.empty() ? std::string("NULL") : "'" + config + "'") + ") RETURNING id"));
  }
};

TEST_F(RepoTest, LocalFolder) {
  // A folder of this machine, outside any container install (the test may run in a container).
  brenmoor::testing::ScopedEnv env{{"KELTO_IN_DOCKER", "0"}, {"KELTO_IGNORE_CONFIG_LOCAL", "0"}};
  auto a = post_form("/test_repo", admin(), {{"path", base().string()}});
  EXPECT_EQ(body_of(a)["status"], "OK") << a.body;
  a = post_form("/test_repo", admin("pl"), {{"path", "  "}});
  // A refused input is still an ordinary 200 answer; the outcome is carried by the status field of
  // the body.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body_of(a), (json{{"status", "ERROR"}, {"message", "Podaj ścieżkę repozytorium."}}));
}

TEST_F(RepoTest, ShareWithStoredPassword) {
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  const int id = add_repo("filesystem", smb.root(), smb.user, smb.password);
  // No password is posted, so it comes from the repository that the id names, whose path and login
  // both match. The next request types a wrong one, and that must win over the stored password.
  auto a = post_form("/test_repo", admin(), {{"path", smb.root()}, {"username", smb.user}, {"repo_id", std::to_string(id)}});
  EXPECT_EQ(body_of(a)["status"], "OK") << a.body;
  a = post_form("/test_repo", admin(), {{"path", smb.root()}, {"username", smb.user}, {"password", "wrong"},
                                        {"repo_id", std::to_string(id)}});
  EXPECT_EQ(body_of(a)["status"], "ERROR");
  // Another login does not get the stored password.
  a = post_form("/test_repo", admin(), {{"path", smb.root()}, {"username", "guest"}, {"repo_id", std::to_string(id)}});
  EXPECT_EQ(body_of(a)["status"], "ERROR");
}

// Every kind of repository gets its status badge on the settings page; a share's is filled in by
// its status route once the page has loaded, as the others' are when their check outlasts the page.
TEST_F(RepoTest, EveryRepositoryShowsWhetherItIsReachable) {
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  brenmoor::testing::ScopedEnv env{{"KELTO_IN_DOCKER", "0"}, {"KELTO_IGNORE_CONFIG_LOCAL", "0"}};
  const std::string bucket = json{{"endpoint", s3.endpoint}, {"bucket", s3.bucket}, {"force_path_style", true}}.dump();
  struct Case {
    const char* what;
    int id;
    const char* state;  // from the status route
  };
  // The rows are inserted while this table is being built, which has to happen before the page is
  // requested, because the page can only list repositories that already exist.
  const Case cases[] = {
      {"folder", add_repo("filesystem", base().string(), "", ""), "online"},
      {"share", add_repo("filesystem", smb.root(), smb.user, smb.password), "online"},
      {"share, wrong password", add_repo("filesystem", smb.root(), smb.user, "wrong"), "offline"},
      {"bucket", add_repo("s3", "s3://" + s3.bucket, s3.access_key, s3.secret_key, bucket), "online"},
  };
  const auto page = get("/settings", admin("en"));
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = "/api/settings/repo_status/" + std::to_string(c.id);
    // The page has to carry the address of the status route for every repository. The state itself
    // is read from the route, where an unreachable share is still a 200 answer with the state
    // offline.
    EXPECT_NE(page.body.find("data-status-url=\"" + url + "\""), std::string::npos);
    const auto a = get(url, admin("en"));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.as_json()["state"], c.state) << a.body;
  }
}

TEST_F(RepoTest, BucketWithStoredSecret) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  const std::string config = json{{"endpoint", s3.endpoint}, {"bucket", s3.bucket}, {"force_path_style", true}}.dump();
  const int id = add_repo("s3", "s3://" + s3.bucket, s3.access_key, s3.secret_key, config);
  // The type is typed in capitals while the row holds it in lower case, and no secret is sent. The
  // stored secret is found through the id, with the access key matching the stored one.
  httplib::Params form = {{"storage_type", "S3"}, {"s3_endpoint", s3.endpoint}, {"s3_bucket", s3.bucket},
                          {"s3_force_path_style", "on"}, {"username", s3.access_key}, {"repo_id", std::to_string(id)}};
  // It says what it proved: the bucket answered and took, gave back and dropped a file; none is left.
  const std::pair<std::string, std::string> said[] = {
      {"en", "OK: bucket " + s3.bucket + " answered, and a test file under / was written, read back and deleted with this key."},
      {"pl", "OK: zasobnik " + s3.bucket + " odpowiedział, a plik testowy pod / został tym kluczem zapisany, odczytany i usunięty."},
  };
  Answer a;
  for (const auto& [lang, message] : said) {
    SCOPED_TRACE(lang);
    a = post_form("/test_repo", admin(lang), form);
    EXPECT_EQ(body_of(a), (json{{"status", "OK"}, {"message", message}})) << a.body;
  }
  // The repository is opened directly to look at the bucket itself, so the claim that the test
  // file was deleted does not rest on the endpoint's own message.
  const auto repo = brenmoor::storage::Repository::open(static_cast<long long>(id));
  ASSERT_TRUE(repo);
  for (const auto& name : repo->listdir(repo->root()))
    EXPECT_EQ(name.find(".brenmoor-test-"), std::string::npos) << name;
  for (auto& [k, v] : form)
    if (k == "username") v = "NOPE";
  // The form had no password so far, so this adds the first one. Together with the changed access
  // key it leaves nothing of the stored login in use, and the stored secret must not appear in the
  // failure.
  form.emplace("password", "x");
  a = post_form("/test_repo", admin(), form);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(body_of(a)["status"], "ERROR");
  EXPECT_EQ(a.body.find(s3.secret_key), std::string::npos);
}

// ---- PostgreSQL client tools ----

class PgToolsTest : public Panel {};

TEST_F(PgToolsTest, ListsTheInstalledClients) {
  auto a = get("/api/pg_clients", admin());
  ASSERT_EQ(a.status, 200) << a.body;
  const auto j = body_of(a);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_EQ(j["platform"], "linux");
  ASSERT_TRUE(j["majors"].is_array());
  // Other versions may be installed next to it, so the list is searched for 15 and not compared as
  // a whole.
  EXPECT_NE(std::find(j["majors"].begin(), j["majors"].end(), 15), j["majors"].end()) << j.dump();
  // These answers carry a single error field, unlike the status and message pair of the test
  // endpoints above.
  EXPECT_EQ(get("/api/pg_clients", nobody()).as_json(), (json{{"error", "Not signed in."}}));
  EXPECT_EQ(get("/api/pg_clients", jan()).as_json(), (json{{"error", "Access denied."}}));
}

TEST_F(PgToolsTest, ProbeAnswers) {
  BRENMOOR_REQUIRE_MYSQL(my);
  const std::string my_id = scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('M', "
                                   "'mysql', '" + my.host + "', " + std::to_string(my.port) + ", 'root', " +
                                   sealed_literal("p") + ") RETURNING id");
  // The server gets an empty name so that the probe has to make one up: the table expects the word
  // Serwer followed by the id.
  const std::string pg_id = scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('', "
                                   "'postgres', '" + pg_.host + "', " + std::to_string(pg_.port) + ", '" + pg_.user +
                                   "', " + sealed_literal(pg_.password) + ") RETURNING id");
  struct Case {
    const char* name;
    json body;
    int status;
    json expect;  // keys that must match
  };
  // The id is accepted as a number or as text, and blank or null means that the connection is
  // described by hand. Negative, fractional and too large ids are refused with 400, while a
  // well-formed id without a row gives 404. A failed sign-in still answers 200: the version stays
  // null and the newest client is chosen.
  const Case cases[] = {
      {"mysql server",
       {{"server_id", std::stoi(my_id)}},
       400,
       {{"ok", false}, {"error", "PG tool probe applies only to PostgreSQL servers (engine: MYSQL)."}}},
      {"missing server",
       {{"server_id", 42424}},
       404,
       {{"ok", false}, {"error", "Server id=42424 not found"}}},
      {"blank id is manual",
       {{"server_id", "   "}},
       400,
       {{"ok", false}, {"error", "host or server_id required"}}},
      {"null id is manual",
       {{"server_id", nullptr}},
       400,
       {{"ok", false}, {"error", "host or server_id required"}}},
      {"id that is no number",
       {{"server_id", "abc"}},
       400,
       {{"ok", false}, {"error", "Nieprawidłowy server_id"}}},
      {"negative id", {{"server_id", -3}}, 400, {{"ok", false}, {"error", "Nieprawidłowy server_id"}}},
      {"id past the range", {{"server_id", "99999999999"}}, 400, {{"ok", false}}},
      {"fractional id", {{"server_id", 1.5}}, 400, {{"ok", false}}},
      // Before any good probe: a read version is cached for a while.
      {"manual wrong password",
       {{"host", pg_.host},
        {"port", std::to_string(pg_.port)},
        {"username", pg_.user},
        {"password", "wrong"}},
       200,
       {{"server_major", nullptr}, {"selection_reason", "default_newest"}, {"message", ""}}},
      {"registered server",
       {{"server_id", pg_id}},
       200,
       {{"ok", true}, {"server_major", 15}, {"server_name", "Serwer " + pg_id}}},
      {"manual",
       {{"host", pg_.host}, {"port", pg_.port}, {"username", pg_.user}, {"password", pg_.password}},
       200,
       {{"ok", true}, {"server_major", 15}, {"selection_reason", "exact_major"}, {"server_name", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post_json("/api/pg_tool_probe", admin("pl"), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto j = body_of(a);
    // Only the listed keys are compared, so a case may leave out fields that vary with the
    // machine, such as the installed clients.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(j[k], v) << k << " in " << a.body;
    if (c.status == 200) {
      EXPECT_TRUE(j["clients"].is_array());
    }
  }
  // The host is given but sent as form fields, and the answer says it is missing: unlike the mail
  // test, this endpoint takes its input from a JSON body.
  auto form = post_form("/api/pg_tool_probe", admin(), {{"host", pg_.host}});
  EXPECT_EQ(form.status, 400);
  EXPECT_EQ(form.as_json(), (json{{"ok", false}, {"error", "host or server_id required"}}));
  EXPECT_EQ(post_json("/api/pg_tool_probe", nobody(), json::object()).status, 401);
}

}  // namespace
