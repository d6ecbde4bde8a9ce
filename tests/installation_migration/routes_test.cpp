// The export, preview and apply routes over HTTP, on an in-process panel whose metadata database
// is installation B; packages come from installation A.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/auth/db.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/core/web.h"
#include "app/jobs/registry.h"
#include "base/fernet.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "installation_migration/web/routes.h"
#include "metadata/metadata_db.h"
#include "migration_fixture.h"
#include "support/scoped_env.h"
#include "util/files.h"
#include "support/answer.h"
#include "support/http_answer.h"

namespace brenmoor::installation_migration::testing {
namespace {

namespace core = app::core;
namespace auth = app::auth;
// WebConfig gets this same key, so the cookies cookie_for encodes pass as ones the panel issued
// itself.
constexpr const char* kSessionKey = "migration-test-session-key";
// Stored hashed for ola in SetUp. Export and apply ask for it again even inside a signed-in
// session, so most requests to those two routes carry it in the JSON body.
constexpr const char* kPassword = "Olin-sekret-2026";

using Answer = brenmoor::testing::Answer;

// Each test gets a panel served over real HTTP on installation B (b_) and a package already
// exported from installation A (a_). Tests mint a cookie with cookie_for, talk to the panel
// through send, and then check both the answers and the rows and files left behind. Previews and
// the connector override live in the process rather than in app_, so TearDown has to clear them
// for the next test.
class MigrationRoutes : public TwoInstallations {
 protected:
  void SetUp() override {
    TwoInstallations::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so without
    // this check the code below would run on installations that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    staging_ =
        std::filesystem::temp_directory_path() / ("instmig-staging-" + brenmoor::testing::unique_name());
    env_ = std::make_unique<brenmoor::testing::ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"KELTO_TEMP_DIR", staging_.string()},
            {"KELTO_DISTRIBUTION", std::string("docker")},
            {"KELTO_BACKUP_DIR", std::nullopt}});
    app::jobs::reset_registry_for_tests();
    base::MetadataConnectionSettings s{pg_.host, pg_.port, pg_.user, pg_.password, b_->name()};
    // The settings are captured by value because the panel's threads call the connector long after
    // this local has gone.
    auth::set_metadata_connector_for_tests([s] { return base::open_metadata_connection(s); });
    auth::clear_session_guard_cache();
    seed_source();
    seed_target();
    // ola needs a real hash because the routes verify the password; jan can do with 'x' since
    // tests sign in by cookie and never send a password for jan.
    b_->exec("UPDATE users SET password_hash = '" + auth::hash_password(kPassword) +
             "' WHERE username = 'ola'");
    // A plain user who holds the settings right, to show that this right alone does not open the
    // migration routes.
    b_->exec(
        "INSERT INTO users (username, password_hash, role, permissions) VALUES ('jan', 'x', 'user', "
        "'{\"can_settings\": true}')");

    core::WebConfig cfg;
    cfg.session_key = kSessionKey;
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    cfg.upload_dir = staging_ / "uploads";
    std::filesystem::create_directories(cfg.upload_dir);
    app_ = std::make_unique<core::WebApp>(cfg);
    app_->set_translator([](std::string_view lang, std::string_view key, const core::Json&) {
      return base::get_text(lang, key, {});
    });
    auth::register_hooks(*app_);
    web::register_routes(app_->routes());
    port_ = app_->serve_in_background("127.0.0.1", 4);
    // Exported by a direct call, so the preview and apply tests do not depend on the export route.
    // Its secrets are sealed with kKeyA, which is therefore the source key a preview has to be
    // given.
    package_ = export_package(conn(*a_), "windows", "1.0.64", kKeyA).bytes;
  }
  void TearDown() override {
    // The order matters: an apply job runs in the background and uses the database and the staged
    // package, so it must end before the server stops, the connector is reset and the folder goes.
    web::wait_for_apply_idle(std::chrono::seconds(60));
    // An age of zero expires every preview, so the next test starts its live_previews counts from
    // none.
    web::expire_previews(std::chrono::seconds(0));
    // gtest runs TearDown even when SetUp returned early, and then there is no app to stop.
    if (app_) app_->stop();
    app_.reset();
    auth::set_metadata_connector_for_tests({});
    env_.reset();
    // With an error_code, a failed removal does not throw out of TearDown, and the base class
    // still gets to clean up its databases.
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    TwoInstallations::TearDown();
  }

  //! A signed-in session cookie for `user` (its server-side record started).
  std::string cookie_for(const std::string& user) {
    const std::string id = b_->scalar("SELECT id FROM users WHERE username = '" + user + "'");
    const std::string role = b_->scalar("SELECT role FROM users WHERE username = '" + user + "'");
    nlohmann::json s = {{"user", user}, {"role", role}, {"user_id", std::stoll(id)}, {"lang", "en"}};
    // The permission is written as a literal rather than read from the users row, so any
    // non-administrator passed here gets a session with can_settings.
    if (role != "admin") s["permissions"] = {{"can_settings", true}};
    auth::start_session(s, user, std::stoll(id), "127.0.0.1");
    return "session=" + core::encode_session(s, kSessionKey);
  }

  // Sends one request with a fresh client. `cookie` is both input and output: a null or empty one
  // sends no Cookie header, and a session cookie in the answer replaces it, so later calls
  // continue the same session. For a POST, `parts` wins over `json`, and with neither the body is
  // empty text; a GET ignores both.
  Answer send(const std::string& method, const std::string& path, std::string* cookie,
              const std::optional<Json>& json = std::nullopt,
              const httplib::MultipartFormDataItems* parts = nullptr) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    httplib::Headers h{{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    if (cookie && !cookie->empty()) h.emplace("Cookie", *cookie);
    httplib::Result r = method == "GET" ? cli.Get(path, h)
                        : parts         ? cli.Post(path, h, *parts)
                        : json          ? cli.Post(path, h, json->dump(), "application/json")
                                        : cli.Post(path, h, "", "text/plain");
    Answer a = brenmoor::testing::answer_of(r);
    // On a transport failure the result holds no response, so reading its headers below would
    // dereference null.
    if (!r) return a;
    // The session travels back in the cookie.
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("session=", 0) == 0 && cookie) *cookie = v.substr(0, v.find(';'));
    return a;
  }

  Answer preview(std::string* cookie, const std::string& bytes, const std::string& key) {
    httplib::MultipartFormDataItems parts = {
        {"package", bytes, "Brenmoor_migration_x.zip", "application/zip"},
        {"source_fernet_key", key, "", ""}};
    return send("POST", "/api/migration/preview", cookie, std::nullopt, &parts);
  }

  //! Starts an apply and waits for its job's outcome.
  Answer apply_and_wait(std::string* cookie, const Json& body) {
    // Only a 202 means a job was started. Any other answer is returned as it is, so callers can
    // check a refusal with the same call.
    Answer started = send("POST", "/api/migration/apply", cookie, body);
    if (started.status != 202) return started;
    const std::string url = started.as_json()["status_url"];
    // 600 rounds with a pause of 100 ms wait at least 60 seconds. A job still running then gives
    // an empty Answer, which fails the caller's checks on status or state.
    for (int i = 0; i < 600; ++i) {
      Answer s = send("GET", url, cookie);
      // A missing state reads as "" and ends the loop too, so an error answer from the status
      // route is handed back instead of being polled until the limit.
      if (s.as_json().value("state", "") != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Answer{};
  }

  //! Every file staged, in this process's own folder of the staging root too.
  std::vector<std::filesystem::path> staged_files() {
    std::vector<std::filesystem::path> out;
    // Directories do not count, so the empty uploads folder made by SetUp does not disturb the
    // emptiness checks.
    for (const auto& e : std::filesystem::recursive_directory_iterator(staging_))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  std::filesystem::path staging_;
  std::unique_ptr<brenmoor::testing::ScopedEnv> env_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
  std::string package_;
};

TEST_F(MigrationRoutes, AdministratorsOnlyAndDenialsAudited) {
  struct Case {
    std::string method, path;
  };
  const Case routes[] = {{"POST", "/api/migration/export"},
                         {"POST", "/api/migration/preview"},
                         {"POST", "/api/migration/apply"},
                         {"GET", "/api/migration/apply_status?job=x"}};
  for (const auto& r : routes) {
    std::string none;
    Answer signed_out = send(r.method, r.path, &none, Json::object());
    EXPECT_EQ(signed_out.status, 401) << r.path;
    EXPECT_EQ(signed_out.as_json(), Json::parse(R"({"error": "Not signed in."})")) << r.path;
    std::string jan = cookie_for("jan");  // holds the settings right, is no administrator
    Answer settings_user = send(r.method, r.path, &jan, Json::object());
    EXPECT_EQ(settings_user.status, 403) << r.path;
    EXPECT_EQ(settings_user.as_json(), Json::parse(R"({"error": "Access denied."})")) << r.path;
  }
  // Four routes, each refused once signed out and once as jan, give 4 × 2 = 8 rows. A denial that
  // went unrecorded would lower the count.
  EXPECT_EQ(
      b_->scalar("SELECT count(*) FROM audit_log WHERE success = false AND action_type LIKE 'migration_%'"),
      "8");
}

TEST_F(MigrationRoutes, ExportIsAnAuditedDownloadOfThisInstallation) {
  std::string ola = cookie_for("ola");
  Answer bare = send("POST", "/api/migration/export", &ola);
  EXPECT_EQ(bare.status, 403) << "the package holds every secret: the password comes first";
  Answer wrong = send("POST", "/api/migration/export", &ola, Json{{"password", "nope"}});
  EXPECT_EQ(wrong.status, 403);
  // Zip data starts with "PK", so this shows that the refusal carries no part of a package.
  EXPECT_TRUE(wrong.body.find("PK") == std::string::npos);
  Answer a = send("POST", "/api/migration/export", &ola, Json{{"password", kPassword}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/zip");
  EXPECT_EQ(a.cache_control, "no-store");
  std::smatch m;
  // The backslash before the last quote keeps `)"` from ending the raw string early; the regex
  // still matches a plain quote. Group 1 is the bare file name, compared below with the audit
  // row's details.
  ASSERT_TRUE(std::regex_search(
      a.disposition, m,
      std::regex(R"(filename="(Brenmoor_migration_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)\")")))
      << a.disposition;
  const Json pkg = load_package_bytes(a.body);
  EXPECT_EQ(pkg["source"]["distribution"], "docker");
  // The samples come from the downloaded package and must open with B's own key, which shows that
  // the export took this installation's secrets and not those of A.
  EXPECT_NO_THROW(prove_fernet_key(kKeyB, collect_fernet_samples(pkg)));
  EXPECT_EQ(b_->scalar("SELECT action_type || '|' || details FROM audit_log ORDER BY id DESC LIMIT 1"),
            "migration_export|" + m[1].str());
  EXPECT_TRUE(staged_files().empty()) << "the download is never kept";
}

TEST_F(MigrationRoutes, PreviewRefusalsStoreNothing) {
  std::string ola = cookie_for("ola");
  struct Case {
    std::string name, bytes, key, error;
  };
  const std::vector<Case> cases = {
      {"no file", "", kKeyA, "Missing migration package"},
      {"blank key", package_, "   ", "Source Fernet key is required"},
      {"not a zip", "plain text", kKeyA, "Not a valid Brenmoor migration package (.zip)"},
      {"wrong key", package_, kKeyC, _FERNET_UNLOCK_HINT},
  };
  for (const auto& c : cases) {
    httplib::MultipartFormDataItems parts = {{"source_fernet_key", c.key, "", ""}};
    // Empty bytes leave the part out altogether, so the first case tests a form without a package
    // field, not an upload of zero bytes.
    if (!c.bytes.empty()) parts.push_back({"package", c.bytes, "p.zip", "application/zip"});
    Answer a = send("POST", "/api/migration/preview", &ola, std::nullopt, &parts);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.as_json()["error"], c.error) << c.name;
  }
  // Checked after all four refusals, so a file or preview left by any of them would show here.
  EXPECT_TRUE(staged_files().empty());
  EXPECT_EQ(web::live_previews(), 0u);
}

TEST_F(MigrationRoutes, PreviewThenApplyMovesTheConfiguration) {
  std::string ola = cookie_for("ola");
  // The key is sent with a leading space and a trailing newline, as pasted text often has; the
  // preview must accept it, and the later apply must work with what was kept.
  Answer p = preview(&ola, package_, std::string(" ") + kKeyA + "\n");
  ASSERT_EQ(p.status, 200) << p.body;
  const Json pv = p.as_json();
  const std::string token = pv["token"];
  ASSERT_TRUE(web::is_preview_token(token));
  EXPECT_EQ(pv["tables"]["db_servers"], 2);
  EXPECT_EQ(pv["holds_password_hashes"], true);
  EXPECT_EQ(pv["holds_sealed_secrets"], true);
  EXPECT_EQ(pv["remap"]["repositories"][0]["path"], "/app/backups");
  const auto staged = web::staged_upload_path(token);
  ASSERT_TRUE(std::filesystem::exists(staged));
  // The package holds secrets, so only the file's owner may read or write it.
  EXPECT_EQ(util::file_mode(staged), 0600);
  EXPECT_EQ(util::read_file(staged), package_);

  // The password is asked again; without it nothing starts.
  Answer wrong = send("POST", "/api/migration/apply", &ola, Json{{"password", "nope"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_TRUE(std::filesystem::exists(staged));

  // Token and key come from this session's preview.
  Answer done = apply_and_wait(&ola, Json{{"password", kPassword},
                                          {"replace_users", true},
                                          {"repo_path_overrides", {{"5", " /srv/kopie "}}}});
  ASSERT_EQ(done.status, 200) << done.body;
  const Json d = done.as_json();
  ASSERT_EQ(d["state"], "done") << done.body;
  EXPECT_EQ(d["result"]["repo_paths_applied"]["5"], "/srv/kopie");
  // The password was sealed with kKeyA in the package and opens here with kKeyB, so the apply
  // sealed it anew for the target instead of copying the ciphertext.
  EXPECT_EQ(opened(kKeyB, b_->scalar("SELECT password FROM db_servers WHERE id = 3")), "pw-prod");
  // The override was sent as " /srv/kopie " for repository 5, so both the job's result and the
  // stored row must hold the trimmed path.
  EXPECT_EQ(b_->scalar("SELECT path FROM repositories WHERE id = 5"), "/srv/kopie");
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM users WHERE username IN ('ola', 'adam')"), "2");
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(web::live_previews(), 0u);
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM audit_log WHERE action_type = 'migration_import' AND success "
                       "AND details = 'Applied migration package'"),
            "1");
  // Spent: the same token and key again find no staged package.
  Answer again = send("POST", "/api/migration/apply", &ola,
                      Json{{"token", token}, {"source_fernet_key", kKeyA}, {"password", kPassword}});
  // A 400 rather than a 401 also shows that ola's session outlived the replacement of the users.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.as_json()["error"], "Migration preview expired — upload the package again.");
}

TEST_F(MigrationRoutes, ApplyRefusesTokensAndKeysItWasNotGiven) {
  std::string ola = cookie_for("ola");
  ASSERT_EQ(preview(&ola, package_, kKeyA).status, 200);
  const std::string expired = "Migration preview expired — upload the package again.";
  const std::string first = "Run preview first (package + source Fernet key).";
  struct Case {
    std::string name;
    Json body;
    std::string error;
  };
  // The session has a live preview throughout, so each refusal is due to the token named in the
  // body. A blank token counts as none given. The others miss the form of 32 lowercase characters
  // by case, by content or by one character either way, except the last, which is well formed but
  // belongs to no preview.
  const std::vector<Case> cases = {
      {"blank token", {{"token", "   "}}, first},
      {"upper case", {{"token", std::string(32, 'A')}, {"source_fernet_key", kKeyA}}, expired},
      {"path", {{"token", "../../../../etc/passwd"}, {"source_fernet_key", kKeyA}}, expired},
      {"31 characters", {{"token", std::string(31, 'a')}, {"source_fernet_key", kKeyA}}, expired},
      {"33 characters", {{"token", std::string(33, 'a')}, {"source_fernet_key", kKeyA}}, expired},
      {"another preview, no key", {{"token", std::string(32, 'b')}}, expired},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    // The right password goes into every case, so a refusal cannot come from the password check.
    body["password"] = kPassword;
    Answer a = send("POST", "/api/migration/apply", &ola, body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.as_json()["error"], c.error) << c.name;
  }
  // Another administrator cannot use this session's preview, even naming its token and key.
  b_->exec("INSERT INTO users (username, password_hash, role) VALUES ('ewa', '" +
           auth::hash_password(kPassword) + "', 'admin')");
  std::string ewa = cookie_for("ewa");
  // Staged files are named "migration_<token>.zip". The stem drops ".zip" and substr(10) drops the
  // ten characters of "migration_", leaving the token. Taking the first file relies on there being
  // exactly one preview.
  const std::string token = std::filesystem::path(staged_files().at(0)).stem().string().substr(10);
  Answer other = send("POST", "/api/migration/apply", &ewa,
                      Json{{"token", token}, {"source_fernet_key", kKeyA}, {"password", kPassword}});
  EXPECT_EQ(other.as_json()["error"], expired);
  // A wrong key in the body: the key proof's message, the preview stays for a retry.
  Answer wrong =
      send("POST", "/api/migration/apply", &ola, Json{{"source_fernet_key", kKeyC}, {"password", kPassword}});
  // The body named no token, so the session's preview was used, while the key in the body took
  // precedence over the one kept from the preview.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.as_json()["error"], _FERNET_UNLOCK_HINT);
  EXPECT_EQ(web::live_previews(), 1u);
}

TEST_F(MigrationRoutes, AFailedApplyJobSaysSoAndKeepsThePreviewForAnotherTry) {
  std::string ola = cookie_for("ola");
  ASSERT_EQ(preview(&ola, package_, kKeyA).status, 200);
  // A table outside the package that references db_servers stands in the way of replacing that
  // table's rows, which makes the job fail after it has been accepted.
  b_->exec("CREATE TABLE server_notes (id SERIAL PRIMARY KEY, server_id INTEGER REFERENCES db_servers(id))");
  const std::string before = dump(*b_);
  Answer failed = apply_and_wait(&ola, Json{{"password", kPassword}});
  const Json f = failed.as_json();
  EXPECT_EQ(f["state"], "failed") << failed.body;
  EXPECT_EQ(f["committed"], false);
  EXPECT_NE(f["error"].get<std::string>().find("server_notes → db_servers"), std::string::npos);
  // Only the refusal's audit row is new.
  auto without_audit = [](std::string d) {
    // The refusal adds an audit row, so that table's line is cut from both dumps; every other
    // table must match exactly.
    return std::regex_replace(d, std::regex("audit_log: [^\n]*\n"), "");
  };
  EXPECT_EQ(without_audit(dump(*b_)), without_audit(before));
  // One row is the target's own server; the package would have brought two, as the count after the
  // retry shows.
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM db_servers"), "1");
  EXPECT_EQ(staged_files().size(), 1u);
  EXPECT_EQ(web::live_previews(), 1u);

  b_->exec("DROP TABLE server_notes");
  // The retry uploads nothing and names no token: the package and key kept by the failed attempt
  // are enough once the blocking table is gone.
  Answer retried = apply_and_wait(&ola, Json{{"password", kPassword}});
  EXPECT_EQ(retried.as_json()["state"], "done") << retried.body;
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM db_servers"), "2");
}

TEST_F(MigrationRoutes, AnExpiredPreviewTakesItsUploadAndKeyAlong) {
  std::string ola = cookie_for("ola");
  ASSERT_EQ(preview(&ola, package_, kKeyA).status, 200);
  // A second preview replaces the first at once.
  ASSERT_EQ(preview(&ola, package_, kKeyA).status, 200);
  EXPECT_EQ(staged_files().size(), 1u);
  EXPECT_EQ(web::live_previews(), 1u);
  // The preview and its staged file count as one, and the preview that was replaced earlier is not
  // counted again.
  EXPECT_EQ(web::expire_previews(std::chrono::seconds(0)), 1);
  EXPECT_TRUE(staged_files().empty());
  Answer a = send("POST", "/api/migration/apply", &ola, Json{{"password", kPassword}});
  EXPECT_EQ(a.status, 400);
  // The request names no token, and the session's own preview is gone, so the answer is the one
  // for a session that never ran a preview.
  EXPECT_EQ(a.as_json()["error"], "Run preview first (package + source Fernet key).");

  // Uploads an earlier process staged go once they are older than a preview lives.
  const auto old_upload = staging_ / ("migration_" + std::string(32, 'c') + ".zip");
  const auto new_upload = staging_ / ("migration_" + std::string(32, 'd') + ".zip");
  const auto other = staging_ / "migration_notes.zip";
  for (const auto& f : {old_upload, new_upload, other}) util::atomic_write(f, "x");
  // Writing the file gave it the current time, so it has to be backdated afterwards.
  std::filesystem::last_write_time(old_upload,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  std::filesystem::last_write_time(other,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // Called without an age, so the default lifetime applies, which two hours exceeds. No preview is
  // live at this point, so the 1 counts the leftover file alone.
  EXPECT_EQ(web::expire_previews(), 1);
  EXPECT_FALSE(std::filesystem::exists(old_upload));
  EXPECT_TRUE(std::filesystem::exists(new_upload));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace brenmoor::installation_migration::testing
