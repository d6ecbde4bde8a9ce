// The SMTP client and the report e-mail against the real SMTP peer (STARTTLS, implicit TLS and a
// plain listener), checking what the peer received.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/reporting/mail_params.h"
#include "app/reporting/smtp.h"
#include "reporting_support.h"

namespace reporting = brenmoor::app::reporting;
using brenmoor::metadata::testing::LogCapture;
using namespace brenmoor::reporting_testing;

namespace {

// Each test writes mail settings with configure or set_app, sends or connects through the
// reporting code, then asks the peer what it received. The peer keeps records across tests, so
// messages_to and auth_attempts are queried with addresses and logins made unique per case; a
// fixed name would mix in the results of another run.
class SmtpMail : public SettingsDb {
 protected:
  // FAIL and GTEST_SKIP only return from the function they stand in, so after the base SetUp its
  // outcome has to be tested here, or the code would go on without a database. A missing peer is a
  // failure where servers are required and a skip elsewhere.
  void SetUp() override {
    SettingsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = smtp_peer();
    if (!p) {
      if (brenmoor::testing::servers_required()) FAIL() << "SMTP test server missing";
      GTEST_SKIP() << "no SMTP test server";
    }
    peer_ = *p;
    // The peer's certificate comes from its own CA. Without this variable the TLS cases would all
    // end in a certificate error, as FailureKindsStayDistinguishable shows with the system bundle.
    env_.set("SSL_CERT_FILE", peer_.ca_file);
    env_.set("REQUESTS_CA_BUNDLE", nullptr);
    // The client chooses implicit TLS by port number, so the number it treats as 465 is moved to
    // the port of the peer's TLS listener.
    reporting::set_smtp_implicit_tls_port_for_tests(peer_.tls_port);
  }
  // The port override outlives the fixture object, so it is put back to 465 for the tests that
  // follow. TearDown also runs after a skipped SetUp and therefore does not touch peer_.
  void TearDown() override {
    reporting::set_smtp_implicit_tls_port_for_tests(465);
    SettingsDb::TearDown();
  }
  //! Mail settings aimed at one of the peer's ports.
  void configure(int port, const std::string& to, const std::string& user = "reporter",
                 std::optional<std::string> password = std::nullopt) {
    // value_or replaces only nullopt: leaving the password out stores the peer's valid one, while
    // an empty string is passed on as it is and stands for no stored password.
    set_app({{"smtp_server", peer_.host},
             {"smtp_port", std::to_string(port)},
             {"email_from", "Brenmoor <panel@example.test>"},
             {"email_to", to},
             {"email_user", user},
             {"email_pass", password.value_or(peer_.password)}});
  }
  SmtpPeer peer_;
};

TEST_F(SmtpMail, ReportMailEdgeCases) {
  // The first three names are looked up in peer_ at run time. imaps has no listener at the peer:
  // it maps to the literal 993, which the client must refuse by its number.
  enum Port { starttls, tls, plain, imaps };
  struct Case {
    const char* name;
    Port port;
    bool sent;
    const char* log_part;  // expected error entry, "" when sent
  };
  const Case cases[] = {
      {"587-like STARTTLS", starttls, true, ""},
      {"465 implicit TLS", tls, true, ""},
      {"25-like without STARTTLS", plain, false, "Błąd SMTP: STARTTLS extension not supported by server."},
      {"993 mailbox port", imaps, false, "Błąd SMTP: Port 993 is for receiving mail (IMAP/POP3), not SMTP."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.port == starttls ? peer_.starttls_port
                     : c.port == tls    ? peer_.tls_port
                     : c.port == plain  ? peer_.plain_port
                                        : 993;
    // A new recipient and login for each case make "exactly one message" and "no AUTH attempt"
    // statements about this case alone.
    const std::string to = unique_address();
    const std::string user = brenmoor::testing::unique_name("user");
    configure(port, to, user);
    // The capture has to exist before the send, otherwise the error entry counted below would be
    // written before anyone listens.
    LogCapture logs;
    EXPECT_EQ(reporting::send_error_email("Raport", "Treść"), c.sent);
    const auto got = messages_to(peer_, to);
    if (c.sent) {
      // ASSERT rather than EXPECT, because the next lines index got[0].
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0]["secure"].get<bool>());
      EXPECT_EQ(got[0]["user"], user);
    } else {
      EXPECT_TRUE(got.empty());
      // A count of exactly 1 also catches a failure that is logged twice on its way up.
      EXPECT_EQ(logs.count(spdlog::level::err, c.log_part), 1) << c.log_part;
      // Nothing of the credentials left the panel.
      EXPECT_TRUE(auth_attempts(peer_, user).empty());
    }
  }
}

// The data is chosen to show any change on the way: Polish letters in the body, an en dash in the
// subject, CRLF line ends in the CSV and a NUL and 0xff in the PDF. Both attachments must come
// back byte for byte.
TEST_F(SmtpMail, TwoRecipientsAndTwoAttachmentsArriveAsMultipart) {
  const std::string a = unique_address("a"), b = unique_address("b");
  // The second recipient has a display name. The envelope needs the bare address, or messages_to
  // would find nothing for b, while the To header keeps the text as configured.
  configure(peer_.starttls_port, a + ", Bob <" + b + ">");
  const std::string body = "Backup zakończony.\nŁódź: 3 bazy";
  // The length 10 is needed: "%PDF-1.4" is 8 bytes, then come the NUL and 0xff. Built from the
  // pointer alone, the string would end at the NUL and the binary case would be lost.
  std::vector<reporting::MailAttachment> att = {
      {"raport.csv", "a,b\r\n1,2\r\n", "text", "csv"},
      {"raport.pdf", std::string("%PDF-1.4\0\xff", 10), "application", "pdf"}};
  ASSERT_TRUE(reporting::send_error_email("Raport – kopia zapasowa", body, att));
  const auto got_a = messages_to(peer_, a), got_b = messages_to(peer_, b);
  ASSERT_EQ(got_a.size(), 1u);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_a[0]["raw"], got_b[0]["raw"]);  // one message, two recipients
  EXPECT_EQ(got_a[0]["mailFrom"], "panel@example.test");

  const auto mime = parse_mime(got_a[0]["raw"].get<std::string>());
  EXPECT_EQ(mime.headers.at("to"), a + ", Bob <" + b + ">");
  // The en dash is not ASCII, so the comparison is made on the decoded header and not on its form
  // in transit.
  EXPECT_EQ(decode_header(mime.headers.at("subject")), "Raport – kopia zapasowa");
  // rfind(text, 0) == 0 is a prefix test; the boundary parameter after the type differs per
  // message and is left out of the comparison.
  EXPECT_EQ(mime.headers.at("content-type").rfind("multipart/mixed", 0), 0u);
  // One text part and two attachments, in the order of the vector. The indexes below depend on
  // this count.
  ASSERT_EQ(mime.parts.size(), 3u);
  EXPECT_EQ(mime.parts[0].headers.at("content-type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(mime.parts[0].body, body);
  EXPECT_EQ(mime.parts[1].headers.at("content-type"), "text/csv");
  EXPECT_NE(mime.parts[1].headers.at("content-disposition").find("filename=\"raport.csv\""),
            std::string::npos);
  EXPECT_EQ(mime.parts[1].body, att[0].content);
  EXPECT_EQ(mime.parts[2].headers.at("content-type"), "application/pdf");
  EXPECT_EQ(mime.parts[2].body, att[1].content);
}

// In SMTP a line holding a single dot ends the message. The middle line of this body is such a
// dot, so "kropka" arrives only if the client doubles the dot when sending and the receiver takes
// one away. Without attachments the mail must be plain text itself, not a multipart with one
// child.
TEST_F(SmtpMail, NoAttachmentsGiveOneTextPart) {
  const std::string to = unique_address();
  configure(peer_.starttls_port, to);
  ASSERT_TRUE(reporting::send_error_email("Test", "Jedna linia\n.\nkropka"));
  const auto got = messages_to(peer_, to);
  ASSERT_EQ(got.size(), 1u);
  const auto mime = parse_mime(got[0]["raw"].get<std::string>());
  EXPECT_EQ(mime.headers.at("content-type").rfind("text/plain", 0), 0u);
  EXPECT_TRUE(mime.parts.empty());
  EXPECT_EQ(mime.body, "Jedna linia\n.\nkropka");
}

// The peer is reachable and its STARTTLS port is the right one, so a refusal here can only come
// from the client's own checks. That nothing was started shows in the peer holding neither a
// message nor a login attempt for these unique names.
TEST_F(SmtpMail, RefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string subject;
    std::optional<std::string> password;  // stored email_pass; "" deletes it
    const char* log_part;
  };
  // The CRLF in the first subject would end the Subject header and begin a Bcc header of its own,
  // adding a recipient. The second case stores an empty password; for report mail that is an
  // error, unlike the password reset mail below.
  const Case cases[] = {
      {"subject with a line break", "Raport\r\nBcc: evil@example.test", std::nullopt,
       "Błąd wysyłki e-mail: ValueError"},
      {"placeholder password", "Raport", "", "Brak loginu lub hasła SMTP w ustawieniach e-mail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = unique_address();
    const std::string user = brenmoor::testing::unique_name("user");
    configure(peer_.starttls_port, to, user, c.password);
    LogCapture logs;
    EXPECT_FALSE(reporting::send_error_email(c.subject, "x"));
    EXPECT_EQ(logs.count(spdlog::level::err, c.log_part), 1);
    EXPECT_TRUE(messages_to(peer_, to).empty());
    EXPECT_TRUE(auth_attempts(peer_, user).empty());
  }
}

// Once the server has accepted the message it is delivered, so a connection lost afterwards must
// not turn the result into false: a caller that tried again would send the report twice. The
// prefix of the recipient is what sets this send apart from an ordinary one and has to stay in
// front.
TEST_F(SmtpMail, FailedQuitAfterAcceptedMessageStillCountsAsSent) {
  const std::string to = "drop-after-data-" + unique_address();
  configure(peer_.starttls_port, to);
  EXPECT_TRUE(reporting::send_error_email("Raport", "x"));
  EXPECT_EQ(messages_to(peer_, to).size(), 1u);
}

TEST_F(SmtpMail, WrongPasswordIsAnAuthenticationError) {
  const std::string to = unique_address();
  const std::string user = brenmoor::testing::unique_name("user");
  configure(peer_.starttls_port, to, user, "wrong-password");
  LogCapture logs;
  EXPECT_FALSE(reporting::send_error_email("Raport", "x"));
  EXPECT_EQ(logs.count(spdlog::level::err, "❌ Błąd autoryzacji SMTP: "), 1);
  // Lines of every captured level are searched, since the password could also slip into a lower
  // one or into a quoted server reply.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("wrong-password"), std::string::npos) << l.text;
  // Every offered mechanism was tried in order before giving up.
  std::vector<std::string> methods;
  for (const auto& a : auth_attempts(peer_, user)) methods.push_back(a["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"CRAM-MD5", "PLAIN", "LOGIN"}));
  EXPECT_TRUE(messages_to(peer_, to).empty());
}

// This test logs in on the client directly, without stored settings. The login "plain-only" is
// refused CRAM-MD5 and accepted with PLAIN, so the list ends there and LOGIN is not tried; "cram"
// succeeds with the first mechanism.
TEST_F(SmtpMail, LoginPrefersCramMd5AndFallsBackWhenRefused) {
  struct Case {
    std::string user;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {brenmoor::testing::unique_name("cram"), {"CRAM-MD5"}},
      {brenmoor::testing::unique_name("plain-only"), {"CRAM-MD5", "PLAIN"}},
  };
  for (const auto& c : cases) {
    auto client = reporting::smtp_connection(peer_.host, peer_.starttls_port, 10);
    // smtp_connection returns with STARTTLS already done, so login can rely on encrypted() from
    // the start.
    EXPECT_TRUE(client->encrypted());
    ASSERT_NO_THROW(client->login(c.user, peer_.password));
    std::vector<std::string> methods;
    for (const auto& a : auth_attempts(peer_, c.user)) methods.push_back(a["method"]);
    EXPECT_EQ(methods, c.methods) << c.user;
  }
}

// Each block provokes one kind of failure and expects its own exception type. The braces matter:
// they close the client and end the environment override before the next block begins.
TEST_F(SmtpMail, FailureKindsStayDistinguishable) {
  // An unencrypted connection never sends credentials.
  {
    auto client = reporting::smtp_connection(peer_.host, peer_.plain_port, 10);
    EXPECT_FALSE(client->encrypted());
    EXPECT_THROW(client->login("someone", "secret"), reporting::SMTPNotSupportedError);
  }
  // A server certificate from a CA the panel does not trust.
  {
    brenmoor::testing::ScopedEnv env{{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}};
    // try and catch instead of EXPECT_THROW, because the message is checked too; ADD_FAILURE
    // reports the path on which nothing was thrown.
    try {
      reporting::smtp_connection(peer_.host, peer_.starttls_port, 10);
      ADD_FAILURE() << "no certificate error";
    } catch (const reporting::SmtpCertificateError& e) {
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos);
    }
  }
  // Port "465" answered by a plain SMTP server: the TLS handshake fails.
  reporting::set_smtp_implicit_tls_port_for_tests(peer_.plain_port);
  // With the implicit TLS number moved to the plain listener, the client opens a handshake towards
  // a server that answers in clear text. The next line moves the number back for the rest of the
  // test.
  EXPECT_THROW(reporting::smtp_connection(peer_.host, peer_.plain_port, 10), reporting::SmtpTlsError);
  reporting::set_smtp_implicit_tls_port_for_tests(peer_.tls_port);
  // Nothing listens: refused, by the operating system's error.
  try {
    reporting::smtp_connection("127.0.0.1", 1, 5);
    ADD_FAILURE() << "connected to port 1";
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes through the portable error condition, so the system's own
    // error number does not matter.
    EXPECT_EQ(e.code(), std::errc::connection_refused);
  }
  // The port may also be given as text; text without a number is a bad argument, not a connection
  // error.
  EXPECT_THROW(reporting::smtp_connection(peer_.host, " abc ", 5), std::invalid_argument);
  for (int port : {110, 143, 993, 995}) {
    try {
      // The host lies in a range reserved for documentation. The port check has to come before
      // connecting, or this call would run into its timeout and raise another error.
      reporting::smtp_connection("192.0.2.1", port, 5);  // never contacted
      ADD_FAILURE() << port;
    } catch (const reporting::SMTPException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Port " + std::to_string(port) +
                    " is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or "
                    "465 (SSL) to send mail.");
    }
  }
}

// Each message has one break and is otherwise valid, so only that break can cause the throw: a
// line feed in the subject, a lone carriage return in the sender, a line feed in an attachment's
// name.
TEST_F(SmtpMail, HeaderLineBreaksAreRefusedWhileBuilding) {
  for (auto m : {reporting::MailMessage{"a\nb", "f@x", "t@x", "", {}},
                 reporting::MailMessage{"s", "f@x\r", "t@x", "", {}},
                 reporting::MailMessage{"s", "f@x", "t@x", "", {{"a\nb.csv", "", "text", "csv"}}}})
    EXPECT_THROW(reporting::build_mime_message(m), std::invalid_argument);
}

// The reset mail follows other rules than the report mail: its recipient is an argument and not
// email_to, a missing password means sending without AUTH, and a failure is logged as a warning.
TEST_F(SmtpMail, PasswordResetMail) {
  struct Case {
    const char* name;
    int port;
    std::optional<std::string> password;  // "" = none stored (config placeholder)
    bool sent;
    bool authenticated;
  };
  // In the third case a password is stored but the server offers no STARTTLS. The mail is then not
  // sent at all; it does not fall back to sending without the login.
  const Case cases[] = {
      {"STARTTLS with login", peer_.starttls_port, std::nullopt, true, true},
      {"no password: sent without AUTH", peer_.starttls_port, "", true, false},
      {"login over a server without STARTTLS", peer_.plain_port, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = unique_address("reset");
    const std::string user = brenmoor::testing::unique_name("user");
    configure(c.port, "admin@example.test", user, c.password);
    LogCapture logs;
    EXPECT_EQ(
        reporting::send_password_reset_email(to, "https://panel.test/reset_password?token=abc", "Żaneta", "pl"),
        c.sent);
    const auto got = messages_to(peer_, to);
    // Zero or one message is asserted here, so the continue below leaves before got[0] is read in
    // the unsent case.
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(!auth_attempts(peer_, user).empty(), c.authenticated);
    if (!c.sent) {
      EXPECT_EQ(logs.count(spdlog::level::warn,
                           "Wysyłka e-maila resetu hasła: STARTTLS extension not supported by server."),
                1);
      continue;
    }
    const auto mime = parse_mime(got[0]["raw"].get<std::string>());
    EXPECT_EQ(decode_header(mime.headers.at("subject")), "Brenmoor – przywracanie dostępu do konta");
    EXPECT_EQ(mime.body.rfind("Witaj Żaneta,\n\n", 0), 0u);
    // The blank lines on both sides keep the link on a line of its own, unbroken by the text
    // around it.
    EXPECT_NE(mime.body.find("\n\nhttps://panel.test/reset_password?token=abc\n\n"), std::string::npos);
    EXPECT_TRUE(mime.body.ends_with("\n\n—\nBrenmoor Backup Console\n")) << mime.body;
  }
}

// The language comes with the call, not from the settings. The last check rules out a mail that
// mixes both greetings.
TEST_F(SmtpMail, PasswordResetFollowsTheRecipientsLanguage) {
  const std::string to = unique_address("reset-en");
  configure(peer_.starttls_port, "admin@example.test", brenmoor::testing::unique_name("user"), std::nullopt);
  ASSERT_TRUE(reporting::send_password_reset_email(to, "http://127.0.0.1:8444/reset_password?token=abc", "Jan", "en"));
  const auto got = messages_to(peer_, to);
  ASSERT_EQ(got.size(), 1u);
  const auto mime = parse_mime(got[0]["raw"].get<std::string>());
  EXPECT_EQ(decode_header(mime.headers.at("subject")), "Brenmoor – account access recovery");
  EXPECT_EQ(mime.body.rfind("Hello Jan,\n\n", 0), 0u) << mime.body;
  EXPECT_NE(mime.body.find("\n\nhttp://127.0.0.1:8444/reset_password?token=abc\n\n"), std::string::npos);
  EXPECT_EQ(mime.body.find("Witaj"), std::string::npos) << mime.body;
}

// A field is taken from the request, then from the stored settings, then from the configuration.
// The stored password has a rule of its own: it is used only while host, port and login all match
// the stored ones, so changing any of them gives an empty password unless the request brings one.
TEST_F(SmtpMail, TestParametersPreferRequestThenStoredThenConfig) {
  set_app({{"smtp_server", "mail.stored.test"},
           {"smtp_port", "2525"},
           {"email_from", "stored@example.test"},
           {"email_to", "to@example.test"},
           {"email_user", "stored-user"},
           {"email_pass", "stored-secret"}});
  // Wraps a JSON object as the lookup function the parameter code expects. A missing and a null
  // field both give nullopt. The object is captured by copy because the returned function outlives
  // the argument. The case without data is a null value, on which find simply returns end.
  auto source = [](nlohmann::json fields) -> reporting::FieldSource {
    return [fields](const std::string& n) -> std::optional<nlohmann::json> {
      auto it = fields.find(n);
      if (it == fields.end() || it->is_null()) return std::nullopt;
      return *it;
    };
  };
  struct Case {
    const char* name;
    nlohmann::json fields;
    std::string host;
    int port;
    std::string login, password;
  };
  // Values are trimmed before use: email_user " " counts as absent, so smtp_user " wizard " gives
  // "wizard", which is not "stored-user" and gets no password. Port "abc" does not return to the
  // stored 2525 but to the configured 25, and the password goes with it.
  const Case cases[] = {
      {"no request data", {}, "mail.stored.test", 2525, "stored-user", "stored-secret"},
      {"JSON port number", {{"smtp_port", 587}}, "mail.stored.test", 587, "stored-user", ""},
      {"blank email_user, smtp_user set: another login never gets the stored password",
       {{"email_user", " "}, {"smtp_user", " wizard "}},
       "mail.stored.test",
       2525,
       "wizard",
       ""},
      {"the stored login typed again keeps the stored password",
       {{"smtp_user", "stored-user"}},
       "mail.stored.test",
       2525,
       "stored-user",
       "stored-secret"},
      {"blank password field",
       {{"email_pass", "  "}},
       "mail.stored.test",
       2525,
       "stored-user",
       "stored-secret"},
      {"port abc gives the configured port",
       {{"smtp_port", "abc"}},
       "mail.stored.test",
       25,
       "stored-user",
       ""},
      {"another host never gets the stored password",
       {{"smtp_server", "mail.attacker.test"}},
       "mail.attacker.test",
       2525,
       "stored-user",
       ""},
      {"same host in other case keeps it",
       {{"smtp_server", " MAIL.stored.test "}},
       "MAIL.stored.test",
       2525,
       "stored-user",
       "stored-secret"},
      {"own password for another host",
       {{"smtp_server", "mail.other.test"}, {"smtp_password", "own"}},
       "mail.other.test",
       2525,
       "stored-user",
       "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = reporting::_smtp_params_for_test(source(c.fields));
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.sender, "stored@example.test");
    EXPECT_EQ(p.recipients, "to@example.test");
    EXPECT_EQ(p.login, c.login);
    EXPECT_EQ(p.password, c.password);
  }
}

// The value of a variable is trimmed, and a path that does not exist leads to the system bundle.
// The last two cases therefore expect that bundle to be present on the machine.
TEST_F(SmtpMail, CaFileComesFromTheEnvironmentFirst) {
  struct Case {
    std::optional<std::string> ssl_cert_file, requests_ca_bundle;
    std::string first;
  };
  const Case cases[] = {
      {peer_.ca_file, std::nullopt, peer_.ca_file},
      {std::nullopt, " " + peer_.ca_file + " ", peer_.ca_file},
      // Only the first non-empty variable counts: a missing SSL_CERT_FILE is skipped, not replaced.
      {"/nonexistent/ca.pem", peer_.ca_file, "/etc/ssl/certs/ca-certificates.crt"},
      {std::nullopt, std::nullopt, "/etc/ssl/certs/ca-certificates.crt"},
  };
  for (const auto& c : cases) {
    brenmoor::testing::ScopedEnv env{{"SSL_CERT_FILE", c.ssl_cert_file},
                                     {"REQUESTS_CA_BUNDLE", c.requests_ca_bundle}};
    EXPECT_EQ(reporting::_smtp_ca_file().value_or(""), c.first);
  }
}

// Only a server and recipients are written here; the answer is true without a login or password
// being set.
TEST_F(SmtpMail, ConfiguredNeedsServerAndRecipients) {
  set_app({{"smtp_server", "mail.test"}, {"email_to", "a@example.test"}});
  EXPECT_TRUE(reporting::_smtp_configured());
}

}  // namespace
