// The update routes over HTTP on a scratch metadata database: who may call them, the lenient
// bodies, the channel change and its audit rows.
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/auth/db.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/updates/routes.h"
#include "base/platform.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "docker/running_operations.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "updates/app_updater.h"
#include "updates/update_checker.h"
#include "util/environment.h"

namespace core = brenmoor::app::core;
namespace auth = brenmoor::app::auth;
namespace md = brenmoor::metadata;
namespace t = brenmoor::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives the update routes through a running WebApp on a background port, backed by a scratch
// database. A test creates users with session, sends requests with send, and then checks the
// answer together with the audit table, the stored setting and the process-wide update job. This
// key ties the two sides together: the app is configured with it and send encodes the cookies with
// it, so the two must stay equal.
constexpr const char* kSessionKey = "updates-test-session-key";

// Status 0 means that no HTTP response arrived, and body is then null. A response that is not JSON
// leaves a discarded value in body, so check is_object() before looking up fields.
struct Answer {
  int status = 0;
  json body;
};

// Much of what is set here is process-wide: the master key, the metadata server, the session
// connector, the working directory and the update job. Each test therefore starts by resetting it,
// and TearDown puts most of it back.
class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    BRENMOOR_REQUIRE_PG(pg);
    db_ = std::make_unique<t::ScratchPgDatabase>(pg);
    md::set_process_master_key("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
    brenmoor::base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, db_->name()};
    md::db::set_metadata_server(s);
    md::db::set_metadata_database_name_for_tests(db_->name());
    // The lambda copies s because it is called long after this function has returned.
    auth::set_metadata_connector_for_tests([s] { return brenmoor::base::open_metadata_connection(s); });
    // A failure here leaves SetUp early, but TearDown still runs. That is why TearDown tests app_
    // and dir_ before using them.
    ASSERT_TRUE(md::ensure_application_schema(true));
    md::_invalidate_setting_cache();
    auth::clear_session_guard_cache();
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/updates-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    env_.set("ProgramData", (dir_ / "pd").string());
    env_.set("KELTO_FEATURE_CHANNEL", nullptr);
    env_.set("KELTO_UPDATE_MANIFEST_URL", nullptr);
    brenmoor::util::environment_overlay_clear();
    // The status cache and the job live in the process, not in the database, so a fresh scratch
    // database alone would not clear what an earlier test left.
    brenmoor::updates::reset_update_status_cache();
    brenmoor::updates::_reset_job_for_tests();
    core::WebConfig cfg;
    cfg.session_key = kSessionKey;
    cfg.templates_dir = t::source_dir() / "templates";
    cfg.static_dir = t::source_dir() / "static";
    app_ = std::make_unique<core::WebApp>(cfg);
    auth::register_hooks(*app_);
    auth::register_routes(app_->routes());
    brenmoor::app::updates::register_routes(app_->routes());
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    // The server stops first, so that no request is still being handled while the connector and
    // the metadata settings are taken away.
    if (app_) app_->stop();
    app_.reset();
    auth::set_metadata_connector_for_tests({});
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
    md::_invalidate_setting_cache();
    brenmoor::util::environment_overlay_clear();
    if (!dir_.empty()) {
      // The process has to leave the scratch directory before it is deleted, or the next test
      // would ask for a current path that no longer exists. Filesystem errors in the removals go
      // into ec and do not fail the teardown.
      fs::current_path(old_cwd_);
      std::error_code ec;
      fs::remove(brenmoor::base::platform::program_dir() / "feature_channel.txt", ec);
      fs::remove_all(dir_, ec);
    }
  }

  // Signs a user in without the login route: it inserts the row, takes the id from RETURNING, and
  // registers the session with start_session before handing back the JSON that send puts into the
  // cookie. The arguments are pasted into the SQL text, so they must not contain a single quote.
  json session(const std::string& name, const std::string& role, const json& permissions = json::object()) {
    const std::string id = db_->scalar("INSERT INTO users (username, password_hash, role, permissions) VALUES ('" +
                                       name + "', 'x', '" + role + "', '" + permissions.dump() + "') RETURNING id");
    json s = {{"user", name}, {"role", role}, {"permissions", permissions}, {"user_id", std::stoll(id)}};
    auth::start_session(s, name, std::stoll(id), "127.0.0.1");
    return s;
  }

  // A null s sends no cookie, which is how the tests act as a signed-out caller. For GET, the body
  // and type are ignored.
  Answer send(const std::string& method, const std::string& path, const json& s, const std::string& body = "",
              const std::string& type = "application/json") {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60, 0);
    httplib::Headers h{{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}};
    if (!s.is_null()) h.emplace("Cookie", "session=" + core::encode_session(s, kSessionKey));
    auto r = method == "POST" ? cli.Post(path, h, body, type) : cli.Get(path, h);
    Answer a;
    if (!r) return a;
    a.status = r->status;
    // The false turns off exceptions, so an answer that is not JSON does not abort the test.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Returns only the newest row, as "action|details", so call it before another request can add
  // one.
  std::string audit() {
    return db_->scalar("SELECT action_type || '|' || details FROM audit_log ORDER BY id DESC LIMIT 1");
  }
  long long audit_rows() { return std::stoll(db_->scalar("SELECT count(*) FROM audit_log")); }

  std::unique_ptr<t::ScratchPgDatabase> db_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
  fs::path dir_, old_cwd_;
  t::ScopedEnv env_;
};

// Polls for at most 300 x 20 ms, about 6 seconds, until the job ends in "error" or "restarting".
// It returns silently on a timeout, so it is the caller's next check that notices a job still
// running.
void wait_job_end() {
  for (int i = 0; i < 300; ++i) {
    auto j = brenmoor::updates::get_update_job();
    if (j && ((*j)["status"] == "error" || (*j)["status"] == "restarting")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

TEST_F(UpdateRoutes, WhoMayCallEachRouteAndEveryDenialAudited) {
  const json settings_user = session("jan", "user", {{"can_settings", true}});
  const json plain = session("ewa", "user");
  const json admin = session("ola", "admin");
  // Counted after the three sessions exist, so any rows written while creating them are not
  // mistaken for denials.
  const long long before = audit_rows();
  // The check is every signed-in user's, the job and the channel the settings right's, installing
  // the administrator's alone.
  struct Case {
    std::string method, path;
    int plain, settings, admin;
  };
  // The columns are the expected statuses for the plain user, the settings user and the
  // administrator; 0 means the request is not sent. The expected denials add up to 10: five
  // signed-out calls, four for the plain user and one for the settings user.
  const Case cases[] = {{"GET", "/api/app/update_check", 200, 200, 200},
                        {"GET", "/api/app/update_job", 403, 200, 200},
                        {"GET", "/api/app/update_channel", 403, 200, 200},
                        {"POST", "/api/app/update_channel", 403, 400, 400},  // a body without a channel word
                        {"POST", "/api/app/update_apply", 403, 403, 0}};     // admin: not started here
  long long denials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer out = send(c.method, c.path, json());
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.body, (json{{"error", "Not signed in."}}));
    ++denials;
    for (const auto& [s, want] :
         {std::pair{plain, c.plain}, std::pair{settings_user, c.settings}, std::pair{admin, c.admin}}) {
      if (want == 0) continue;
      // "gamma" is not a valid channel, so a caller who passes the permission check gets 400 and
      // not 403, and nothing is stored. That keeps the final checks meaningful.
      const Answer a = send(c.method, c.path, s, R"({"channel":"gamma"})");
      EXPECT_EQ(a.status, want) << s["user"];
      if (want == 403) {
        EXPECT_EQ(a.body, (json{{"error", "Access denied."}})) << s["user"];
        ++denials;
      }
    }
  }
  EXPECT_EQ(audit_rows(), before + denials) << "each refusal is one audit row, and nothing else wrote one";
  EXPECT_EQ(brenmoor::updates::get_update_job(), std::nullopt) << "no update started";
  EXPECT_EQ(md::get_setting("app", "update_channel"), std::nullopt) << "no channel stored";
}

TEST_F(UpdateRoutes, ChannelReadAndChange) {
  const json admin = session("ola", "admin");
  Answer a = send("GET", "/api/app/update_channel", admin);
  ASSERT_EQ(a.status, 200);
  // Nothing is stored in the fresh database, so this is the default channel.
  EXPECT_EQ(a.body["channel"], "stable");
  EXPECT_EQ(a.body["versions"][0]["is_current"], true);
  struct Case {
    std::string body;
    int status;
  };
  const Case refused[] = {{"", 400}, {R"({"channel":"preview"})", 400}, {"not json", 400}, {R"({"channel":7})", 400}};
  for (const auto& c : refused) {
    a = send("POST", "/api/app/update_channel", admin, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // Refusals may come in different shapes, so the wording is checked only for answers that carry
    // an "ok" field. The 400 status is required for every row.
    if (a.status == 400 && a.body.is_object() && a.body.contains("ok")) {
      EXPECT_EQ(a.body["error"], "channel must be stable or beta") << c.body;
    }
  }
  // Surrounding spaces and letter case do not matter: "  BETA " is accepted, and the answer, the
  // audit row and the stored setting all say "beta".
  a = send("POST", "/api/app/update_channel", admin, R"({"channel":"  BETA "})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["channel"], "beta");
  EXPECT_EQ(a.body["docker_env_patched"], false);
  EXPECT_EQ(a.body["note"], brenmoor::updates::CHANNEL_NOTE);
  EXPECT_TRUE(a.body["versions"].is_array());
  EXPECT_EQ(audit(), "update_channel|Channel set to beta");
  md::_invalidate_setting_cache();
  EXPECT_EQ(md::get_setting("app", "update_channel").value_or(""), "beta");
  EXPECT_EQ(send("GET", "/api/app/update_channel", admin).body["channel"], "beta");
  const Answer check = send("GET", "/api/app/update_check", admin);
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(check.body["update"]["update_channel"], "beta");
  // No job has been started in this test, so the key is absent. ApplyStartsOneJobAndAuditsIt
  // checks the opposite case.
  EXPECT_FALSE(check.body["update"].contains("apply_job"));
  EXPECT_TRUE(check.body["update"]["apply"].is_object());
}

// An update restarts the panel: while a backup, restore or migration runs it is refused, naming
// them, and no job starts.
TEST_F(UpdateRoutes, ApplyIsRefusedWhileOperationsRun) {
  const json admin = session("ola", "admin");
  brenmoor::docker::set_running_operations_source(
      [] { return std::vector<std::string>{"backup:shop", "restore:crm"}; });
  const Answer a = send("POST", "/api/app/update_apply", admin);
  // The source is process-wide, so it is removed right after the request and before the checks;
  // otherwise later tests would see these operations as running.
  brenmoor::docker::set_running_operations_source(nullptr);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["ok"], false);
  EXPECT_EQ(a.body["reason"], "update_jobs_running");
  EXPECT_NE(a.body["error"].get<std::string>().find("backup:shop, restore:crm"), std::string::npos) << a.body;
  EXPECT_EQ(brenmoor::updates::get_update_job(), std::nullopt) << "no update started";
}

TEST_F(UpdateRoutes, ApplyStartsOneJobAndAuditsIt) {
  const json admin = session("ola", "admin");
  // Must come before the first apply: with no job yet, the route still answers ok, with a null
  // job.
  EXPECT_EQ(send("GET", "/api/app/update_job", admin).body, (json{{"ok", true}, {"job", nullptr}}));
  Answer a = send("POST", "/api/app/update_apply", admin);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["job"]["id"], "app-update");
  // The request had no body, and the audit row records that as target=latest.
  EXPECT_EQ(audit(), "update|Started in-app update job app-update target=latest");
  // Each apply waits for the previous job to end, so the next request does not meet one that is
  // still running and the error read afterwards is final.
  wait_job_end();
  // An older target without the confirmation is refused by the job; with it, it is allowed past.
  a = send("POST", "/api/app/update_apply", admin, "target_version=1.0.10",
           "application/x-www-form-urlencoded");
  // The target travelled as a form field here, while the request below uses JSON. The downgrade is
  // not refused at this point: the request is accepted and audited, and the refusal appears only
  // in the job's error.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(audit(), "update|Started in-app update job app-update target=1.0.10");
  wait_job_end();
  EXPECT_EQ((*brenmoor::updates::get_update_job())["error"],
            "Refusing to install an older version without allow_downgrade.");
  a = send("POST", "/api/app/update_apply", admin, R"({"target_version":"1.0.10","allow_downgrade":true})");
  EXPECT_EQ(audit(), "update|Started in-app update job app-update target=1.0.10 allow_downgrade");
  wait_job_end();
  // Only the downgrade refusal is ruled out. The job may still end with another error, so this
  // does not claim that the installation succeeded.
  EXPECT_NE((*brenmoor::updates::get_update_job())["error"],
            "Refusing to install an older version without allow_downgrade.");
  // The finished job is still remembered, so the check now reports it under apply_job.
  const Answer check = send("GET", "/api/app/update_check", admin);
  EXPECT_TRUE(check.body["update"].contains("apply_job"));
}
