// The application object as the start-up sequence builds it, over a real metadata database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "app/auth/passwords.h"
#include "app/auth/throttle.h"
#include "app/core/application.h"
#include "app/core/route_table.h"
#include "app/core/setup_gate.h"
#include "app/core/state.h"
#include "app/reporting/mail_params.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "reporting_support.h"
#include "support/look_alike_hosts.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;
using brenmoor::testing::ServerParams;
using core::Json;

namespace {

// A zero port means the test server's own. Tests pass 1 to keep the real host and credentials but
// aim at a port where no PostgreSQL is expected, which stands for an outage.
brenmoor::base::MetadataConnectionSettings server_settings(const ServerParams& pg, int port = 0) {
  brenmoor::base::MetadataConnectionSettings s;
  s.host = pg.host;
  s.port = port ? port : pg.port;
  s.user = pg.user;
  s.password = pg.password;
  return s;
}

// One scratch metadata database with the schema, used as the panel's own.
class MetadataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both exits below return from SetUp only. GoogleTest then skips the test body but still runs
    // TearDown, so neither TearDown may rely on what the lines further down create.
    auto pg = brenmoor::testing::pg_server();
    if (!pg) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    // Kept as a copy because tests build further connection settings from it later, with another
    // port or password.
    pg_ = *pg;
    db_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_);
    data_ = brenmoor::util::ScopedTempPath::folder();
    env_.set("KELTO_DATA_DIR", data_.path().c_str());
    // A null value unsets the variable, so a key in the developer's environment cannot decide what
    // choose_session_key() returns.
    env_.set("KELTO_SECRET_KEY", nullptr);
    // The database name and server are process-wide and must point at the scratch database before
    // ensure_application_schema() runs, or the schema would be set up elsewhere. Schema state and
    // cached settings are cleared first, since an earlier test in the same process may have left
    // its own.
    md::db::set_metadata_database_name_for_tests(db_->name());
    md::db::set_metadata_server(server_settings(pg_));
    md::set_process_master_key(brenmoor::base::Fernet::generate_key());
    md::reset_schema_state_for_tests();
    md::_invalidate_setting_cache();
    ASSERT_TRUE(md::ensure_application_schema(true));
  }
  // Undoes the process-wide overrides for the next test. It leaves db_ alone, which is null when
  // SetUp ended early and is otherwise destroyed with the fixture after this returns.
  void TearDown() override {
    md::_invalidate_setting_cache();
    md::reset_schema_state_for_tests();
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
  }
  // The password hash is a dummy, so this row only makes an administrator exist, which is what
  // takes the panel out of the setup state. Tests that need to sign in use signed_in_admin()
  // instead; it inserts its own "root", so a test calls one or the other.
  void add_admin() {
    db_->exec("INSERT INTO users (username, password_hash, role) VALUES ('root', 'x', 'admin')");
  }

  ServerParams pg_;
  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> db_;
  brenmoor::util::ScopedTempPath data_;
  brenmoor::testing::ScopedEnv env_;
};

class AppServer : public MetadataFixture {
 protected:
  // Extra routes go in before the server starts, so no request meets a half-filled route table.
  // The session key here must stay equal to the one InvalidUtf8InNoticeFieldsLeavesThePanelServing
  // passes to decode_session().
  void start(const std::function<void(core::WebApp&)>& extra_routes = {}) {
    auto cfg = core::web_config_for("test-session-key", false);
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
    app_ = core::build_application(cfg);
    if (extra_routes) extra_routes(*app_);
    // The setup state may have been remembered from an earlier test with another database;
    // clearing it makes the first request look at this one. Rows and server settings that a test
    // wants seen at start-up are therefore put in place before start().
    core::clear_setup_state_cache();
    // Four workers: HealthProbeAnswersWhileEveryWorkerIsBusy occupies exactly this many, so the
    // two numbers have to change together. The port is known only from the return value.
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  // The server stops before the base class takes the metadata settings away, so no request runs
  // against half-restored state. app_ is null when SetUp ended early or the test never called
  // start().
  void TearDown() override {
    if (app_) app_->stop();
    MetadataFixture::TearDown();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // Redirects are not followed because tests check the 302 itself and its Location, and
    // signed_in_admin() reads the cookie from the redirect answer.
    c.set_follow_location(false);
    c.set_read_timeout(20);
    return c;
  }
  //! The Origin the panel's own pages send.
  httplib::Headers own() const { return {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}; }
  //! An administrator "root" with a real password; the session cookie of a sign-in as root.
  std::string signed_in_admin() {
    db_->exec("INSERT INTO users (username, password_hash, role) VALUES ('root', '" +
              brenmoor::app::auth::hash_password("Root-Pass-1!") + "', 'admin')");
    // The throttle lives in the process, so sign-in attempts counted in earlier tests could
    // otherwise get this one refused.
    brenmoor::app::auth::login_throttle().clear();
    auto r = client().Post("/", own(), httplib::Params{{"username", "root"}, {"password", "Root-Pass-1!"}});
    // A successful sign-in answers with a redirect. Anything else gives "", which the caller has
    // to check before using the cookie.
    if (!r || r->status != 302) return "";
    // Keeps only the name and value: "session=abc; Path=/" becomes "session=abc". With no ';'
    // find() returns npos and substr() takes the whole value.
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("session=", 0) == 0) return v.substr(0, v.find(';'));
    return "";
  }
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

// The answer to a multipart head that announces `length` bytes and then 64 KiB of them, over a
// real socket; "" when the server sent none.
std::string answer_to_upload_head(int port, const std::string& path, std::uint64_t length) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds without data end recv(), so a server that waits for the rest of the announced body
  // yields "" instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  // Host and Origin name the same address, so the cross-site guard, which would answer 403 first,
  // lets the request through to the upload rule.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The body is one opened file part with no closing boundary. With a `length` far above 64 KiB
  // the server never receives a complete upload, so an answer has to come from the headers alone.
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                           "\r\nX-Requested-With: XMLHttpRequest\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                           "Content-Length: " + std::to_string(length) + "\r\n\r\n--B\r\nContent-Disposition: "
                           "form-data; name=\"file\"; filename=\"x.kvz\"\r\n\r\n" + std::string(64 * 1024, 'q');
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  // Reads until the blank line that ends the response headers. A closed connection or the timeout
  // also ends the loop, and whatever arrived by then is returned.
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

}  // namespace

TEST_F(MetadataFixture, SessionKeyChoice) {
  {  // the variable wins and the store is left alone
    brenmoor::testing::ScopedEnv e;
    // The blanks around the value are deliberate: the variable is used exactly as given, not
    // trimmed.
    e.set("KELTO_SECRET_KEY", " from-env ");
    EXPECT_EQ(core::choose_session_key(), " from-env ");
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM settings WHERE key='flask_secret_key'"), "0");
  }
  // empty variable: a new key is generated and stored, and found again at the next start
  brenmoor::testing::ScopedEnv e;
  e.set("KELTO_SECRET_KEY", "");
  const auto first = core::choose_session_key();
  // 64 lower-case hex digits, that is 32 bytes of key.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM settings WHERE key='flask_secret_key'"), "1");
  // position() gives 0 when the text is not found. encode(..., 'escape') turns the binary column
  // into text and leaves printable ASCII readable, so a key stored in clear would show up here.
  EXPECT_EQ(db_->scalar("SELECT position('" + first +
                        "' in encode(value, 'escape')) FROM settings WHERE key='flask_secret_key'"),
            "0")
      << "the session key is stored sealed, not in clear";
  // Without this the second call could be answered from the cache and would not prove that the key
  // can be read back and unsealed from the database.
  md::_invalidate_setting_cache();
  EXPECT_EQ(core::choose_session_key(), first);

  // metadata server down: a fresh key each start, nothing thrown
  md::db::set_metadata_server(server_settings(pg_, 1));
  // Drops the cached settings too, otherwise the key stored above could still be found with the
  // server gone.
  md::_invalidate_setting_cache();
  // Nothing can be stored now, so two calls in one process differ from each other as well as from
  // the stored key.
  const auto a = core::choose_session_key();
  const auto b = core::choose_session_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, first);
}

TEST(CoreFlags, SecureCookieFromEnv) {
  struct Case {
    const char* value;
    bool secure;
  };
  // Case and surrounding blanks do not matter, but only whole words count: "y" and "enabled" are
  // false, and so is any number other than 1 tried here. A null value tests the unset variable.
  const Case cases[] = {{"1", true}, {" TRUE ", true}, {"Yes", true}, {"on", true},      {nullptr, false},
                        {"", false}, {"2", false},     {"y", false},  {"enabled", false}};
  for (const auto& c : cases) {
    brenmoor::testing::ScopedEnv e;
    e.set("KELTO_SESSION_COOKIE_SECURE", c.value);
    EXPECT_EQ(core::secure_cookie_from_env(), c.secure) << (c.value ? c.value : "unset");
  }
}

TEST(CoreFiles, HistoryFileCreatedOnceWithHeader) {
  auto dir = brenmoor::util::ScopedTempPath::folder();
  const auto p = dir.path() / "history.csv";
  core::ensure_history_file(p);
  EXPECT_EQ(brenmoor::util::read_file(p), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // second call. That call must leave an existing file as it is, neither truncating it nor
  // repeating the header.
  std::ofstream(p, std::ios::app) << "line\n";
  core::ensure_history_file(p);
  EXPECT_EQ(brenmoor::util::read_file(p), "Data,Typ,Baza,Plik,Status,Użytkownik\nline\n");
  // A missing parent folder is reported by an exception; it is not created.
  EXPECT_THROW(core::ensure_history_file(dir.path() / "missing-dir" / "history.csv"), std::runtime_error);
}

// The panel's health probe never waits for a worker: with all four held by slow requests (and
// the metadata store not consulted), /healthz still answers at once.
TEST_F(AppServer, HealthProbeAnswersWhileEveryWorkerIsBusy) {
  // With no administrator the setup gate would redirect /_test/busy and no worker would ever be
  // held.
  add_admin();
  // `in` counts the handlers that have started, `release` lets them finish. Both are touched by
  // server threads and the test thread, hence atomic.
  std::atomic<int> in{0};
  std::atomic<bool> release{false};
  start([&](core::WebApp& app) {
    app.routes().add("/_test/busy", {"GET"}, "_test_busy", [&](core::Request&) {
      ++in;
      // Polls for at most 2000 x 10 ms = 20 s, so a handler ends on its own even if `release` is
      // never set.
      for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return core::text("done");
    });
  });
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { client().Get("/_test/busy"); });
  // Waits up to 15 s until all four handlers run. Probing earlier could find a free worker and
  // prove nothing.
  for (int i = 0; i < 1500 && in < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(in, 4);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto c = client();
    // One second instead of the usual 20 makes a probe that queues behind the busy workers fail
    // quickly; the 500 ms check below is the actual limit.
    c.set_read_timeout(1);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = std::string(method) == "GET" ? c.Get("/healthz") : c.Head("/healthz");
    ASSERT_TRUE(r) << "/healthz waited for a worker";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(method) == "GET" ? "ok" : "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  // Has to come before join(): the holder threads return only once their handlers have answered.
  release = true;
  for (auto& t : holders) t.join();
}

TEST_F(AppServer, SetupNeededRedirectsEverythingButExemptEndpoints) {
  start();  // schema present, no administrator
  auto c = client();
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/dashboard", 302}, {"GET", "/no/such/page", 302},       {"GET", "/night", 302},
      {"GET", "/healthz", 200},   {"GET", "/static/css/app.css", 200},
  };
  for (const auto& k : cases) {
    // Built by hand so that the method can come from the table. An unknown page expects 302 like a
    // known one, which shows that the gate acts before a 404 is decided.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto r = c.send(req);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.status == 302) {
      EXPECT_EQ(r->get_header_value("Location"), "/setup") << k.path;
    }
  }
  // the cross-site guard runs first, also while setup is needed
  auto xs = c.Post("/night", {{"Origin", "http://evil.example"}}, "x", "text/plain");
  // 403 rather than the 302 to /setup is what proves the order of the two checks.
  EXPECT_EQ(xs->status, 403);
  EXPECT_EQ(core::setup_state(), core::SetupState::needed);
}

// With the server out of reach, the key file tells a new installation from a broken one: without
// it the state is `needed`, with it `unreachable`. No server is started and no cache cleared, so
// the second call must notice the new file by itself.
TEST_F(AppServer, UnconfiguredInstallationNeedsSetupOnlyWithoutKeyFile) {
  auto s = server_settings(pg_, 1);
  s.password = "unset-pwd";
  md::db::set_metadata_server(s);
  EXPECT_EQ(core::setup_state(), core::SetupState::needed);
  std::ofstream(data_.path() / "fernet.key") << brenmoor::base::Fernet::generate_key();
  EXPECT_EQ(core::setup_state(), core::SetupState::unreachable);
}

TEST_F(AppServer, OutageAnswers503AndKeepsTheWizardClosed) {
  add_admin();
  md::db::set_metadata_server(server_settings(pg_, 1));  // configured, but the server is gone
  // Unlike the previous test, the settings carry the test server's own password and no key file is
  // written here, yet the state has to be `unreachable` and not `needed`.
  start();
  auto c = client();
  auto page = c.Get("/dashboard");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_NE(page->body.find("metadata database cannot be reached"), std::string::npos) << page->body;
  // The X-Requested-With header asks for JSON instead of a page. The path does not exist, so 503
  // also shows that the outage is answered before routing.
  auto api = c.Get("/no/such/api", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(api->status, 503);
  EXPECT_TRUE(Json::parse(api->body).contains("error"));
  EXPECT_EQ(c.Get("/healthz")->body, "ok");
  EXPECT_EQ(core::setup_state(), core::SetupState::unreachable);
}

TEST_F(AppServer, ReadyInstallationServesRetiredPathsAndErrors) {
  add_admin();
  start();
  auto c = client();
  // GET and POST both get the 410, and the error text names the path that was asked for, for
  // example "(/night)".
  for (const std::string path : {"/night", "/multi", "/backup_all"}) {
    auto g = c.Get(path);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 410) << path;
    auto j = Json::parse(g->body);
    EXPECT_EQ(j["status"], "gone");
    EXPECT_EQ(j["replaced_by"], Json::array({"/plans", "/multi_ui"}));
    EXPECT_EQ(j["error"],
              "This endpoint was removed (" + path +
                  "). Use Plans for scheduled backups and the Backup/restore wizard for manual jobs.");
    EXPECT_EQ(c.Post(path, own(), "", "text/plain")->status, 410);
  }
  // PUT is not registered for this path, so it gives 405: the path is known, the method is not.
  EXPECT_EQ(c.Put("/night", own(), "", "text/plain")->status, 405);
  EXPECT_EQ(c.Get("/no/such/page")->status, 404);
  // A trailing slash makes a different path; it is neither redirected nor treated as the probe.
  EXPECT_EQ(c.Get("/healthz/")->status, 404);
  auto head = c.Head("/healthz");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

// Every upload route names its rule at registration: an anonymous 200 MB upload is refused from its
// headers with 401, the denial is audited, and no part of it reaches the staging folder.
TEST_F(AppServer, AnonymousUploadsAreRefusedFromTheirHeaders) {
  add_admin();
  start();
  // Taken after start-up, so only denials caused by the uploads below are counted.
  const auto audits = std::stoll(db_->scalar("SELECT COUNT(*) FROM audit_log WHERE success = false"));
  const char* paths[] = {"/upload_certificates", "/upload_report_branding", "/api/migration/preview",
                         "/api/repository/upload_backup"};
  for (const char* path : paths) {
    // 200 << 20 is 209,715,200 bytes announced, of which about 64 KiB are sent.
    const std::string answer = answer_to_upload_head(port_, path, 200ull << 20);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << path << ": " << answer;
    // The unread rest of the body would otherwise be taken for the next request on the same
    // connection.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << path;
  }
  // One failed entry for each of the four paths; adding a path to the list means raising this
  // number.
  EXPECT_EQ(std::stoll(db_->scalar("SELECT COUNT(*) FROM audit_log WHERE success = false")), audits + 4);
  std::size_t parts = 0;
  std::error_code ec;
  // The error_code forms end the walk instead of throwing, for instance when a file disappears
  // during it.
  for (auto it = fs::recursive_directory_iterator(data_.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind("upload-", 0) == 0) ++parts;
  EXPECT_EQ(parts, 0u);
}

// Runs without the fixture and without preparing a metadata database: the app is put together by
// hand from a session key and the standard routes. The added /set_pl route writes the language
// into the session, and its signed cookie carries it to the next request.
TEST(CoreRoutes, LegacyGoneSpeaksTheSessionLanguage) {
  core::WebConfig cfg;
  cfg.session_key = "k";
  core::WebApp app(cfg);
  core::register_routes(app.routes());
  app.routes().add("/set_pl", {"POST"}, "set_pl", [](core::Request& r) {
    r.session()["lang"] = "pl-PL";
    return core::text("ok");
  });
  int port = app.serve_in_background("127.0.0.1", 2);
  httplib::Client c("127.0.0.1", port);
  auto set = c.Post("/set_pl", "", "text/plain");
  std::string cookie;
  for (const auto& [k, v] : set->headers)
    if (k == "Set-Cookie") cookie = v.substr(0, v.find(';'));
  // "pl-PL" with its region part has to select the Polish text.
  auto r = c.Get("/multi", {{"Cookie", cookie}});
  EXPECT_EQ(Json::parse(r->body)["error"],
            "Ten endpoint został usunięty (/multi). Użyj Planów do harmonogramów oraz kreatora "
            "Backup/restore do zadań ręcznych.");
  app.stop();
}

// A reset mail asked for under a forged Host goes out through the real SMTP server with the
// panel's listening address in its link, never the forged name; the panel's own name is kept.
TEST_F(AppServer, ResetMailForAForgedHostCarriesNoLinkToIt) {
  BRENMOOR_REQUIRE_SMTP(peer);
  add_admin();
  start();
  brenmoor::app::reporting::install_password_reset_sender();
  // Lets the mail client accept the certificate of the test SMTP server, which its own CA signed.
  env_.set("SSL_CERT_FILE", peer.ca_file.c_str());
  env_.set("KELTO_WAITRESS_HOST", nullptr);
  env_.set("KELTO_WAITRESS_PORT", nullptr);
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"smtp_server", peer.host},
                                          {"smtp_port", std::to_string(peer.starttls_port)},
                                          {"email_from", "panel@example.test"},
                                          {"email_user", "reporter"},
                                          {"email_pass", peer.password}})
    md::set_setting("app", k, v);
  // The settings were just written to the database; the cache is dropped first so that loading
  // sees the new values.
  md::_invalidate_setting_cache();
  md::load_runtime_settings();
  // A fresh address for each run, so mail left on the server by earlier runs does not disturb the
  // count.
  const std::string to = brenmoor::reporting_testing::unique_address("reset");
  db_->exec("INSERT INTO users (username, password_hash, role, email) VALUES ('ola', 'x', 'user', '" + to +
            "')");
  brenmoor::app::auth::reset_request_throttle().clear();
  brenmoor::app::auth::reset_account_throttle().clear();

  const std::string p = std::to_string(port_);
  struct Case {
    std::string host, link_base;
  };
  // The first three hosts only resemble the panel's own: its address as a prefix, with or without
  // a dot, and extra text after the port. They get the configured address, while the exact host
  // and port keep their own name in the link.
  const Case cases[] = {
      {"127.0.0.1.evil.example:" + p, "http://127.0.0.1:8444"},
      {"127.0.0.1evil.example:" + p, "http://127.0.0.1:8444"},
      {"127.0.0.1:" + p + ".evil", "http://127.0.0.1:8444"},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Only Host is forged; Origin stays the panel's real address.
    auto r = client().Post("/forgot_password", {{"Host", c.host}, {"Origin", "http://127.0.0.1:" + p}},
                           httplib::Params{{"email", to}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, 200) << c.host;
    ++sent;
    auto mails = brenmoor::reporting_testing::messages_to(peer, to);
    // Each request must add exactly one mail, so after the third case three are expected.
    ASSERT_EQ(mails.size(), sent) << c.host;
    // The newest message is the one this request sent.
    std::string body;
    std::string newest;
    for (const auto& m : mails) {
      const auto mime = brenmoor::reporting_testing::parse_mime(m["raw"].get<std::string>());
      std::string text = mime.body;
      // Joins the body with all MIME parts, so the check for "evil" covers every alternative of
      // the mail, not just the first.
      for (const auto& part : mime.parts) text += part.body;
      const auto at = text.find("/reset_password?token=");
      ASSERT_NE(at, std::string::npos) << text;
      const auto start = text.rfind("http", at);
      const std::string link = text.substr(start, at - start);
      if (link == c.link_base) newest = link;
      EXPECT_EQ(text.find("evil"), std::string::npos) << c.host << ": " << text;
    }
    EXPECT_EQ(newest, c.link_base) << c.host;
  }
}

// Bytes that are no UTF-8 in every text field of the routes that put a notice in the session: each
// is answered (never a crash), the session cookie stays readable, and the panel keeps serving.
TEST_F(AppServer, InvalidUtf8InNoticeFieldsLeavesThePanelServing) {
  start();
  const std::string cookie = signed_in_admin();
  ASSERT_FALSE(cookie.empty());
  const std::string bad = "\xFF\xFE\xC0\xAFx\xED\xA0\x80";
  struct Case {
    std::string path;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"/delete", {"database", "backup_file", "repository_id", "server_id"}},
      {"/restore", {"database", "backup_file", "server_id", "repository_id", "encryption_key"}},
      {"/restore_to_target", {"database", "backup_file", "target_db", "target_server_id", "server_id"}},
      {"/restore_all", {"date", "server_id", "repository_id"}},
      {"/restore_selected", {"date", "databases", "server_id", "repository_id"}},
      {"/backup", {"database", "db_name", "server_id", "repository_id"}},
      {"/backup_server", {"server_id", "repository_id"}},
      {"/settings_update", {"form_type", "backup_filename_pattern", "smtp_port", "waitress_port"}},
      {"/cleanup_repository/1", {"confirm", "older_than_days"}},
  };
  auto c = client();
  for (const auto& k : cases) {
    httplib::Params form;
    // `database` starts with a plain name, so the bad bytes are also tried at the end of an
    // otherwise ordinary value.
    for (const auto& f : k.fields) form.emplace(f, f == "database" ? "shop" + bad : bad);
    // Each case sends the cookie from the sign-in, not the one from the last answer, so a notice
    // from one route cannot affect the next.
    httplib::Headers h = own();
    h.emplace("Cookie", cookie);
    auto r = c.Post(k.path, h, form);
    ASSERT_TRUE(r) << k.path << ": no answer";
    // Refusals and redirects are fine here; only a server error counts as failure.
    EXPECT_LT(r->status, 500) << k.path << ": " << r->body;
    for (const auto& [name, value] : r->headers) {
      if (name != "Set-Cookie" || value.rfind("session=", 0) != 0) continue;
      // 8 is the length of "session=", so this cuts out the bare value up to the first ';'. An
      // empty result would mean that the cookie no longer decodes under its key.
      const auto session = core::decode_session(value.substr(8, value.find(';') - 8), "test-session-key");
      EXPECT_FALSE(session.empty()) << k.path;
      // dump() throws on strings that are not valid UTF-8, so this shows that no raw bytes from
      // the form ended up in the session.
      EXPECT_NO_THROW((void)session.dump()) << k.path;
    }
    auto alive = c.Get("/healthz");
    ASSERT_TRUE(alive) << k.path;
    EXPECT_EQ(alive->status, 200) << k.path;
  }
}
