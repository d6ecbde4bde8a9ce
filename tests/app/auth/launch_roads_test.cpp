// Roads through the whole panel that must keep the same promise: every launch route reads its ids by
// the one reader (query, form and JSON body) and refuses a repository that does not exist; a name that
// is no UTF-8 never becomes a job; the sign-in throttle slows an account behind a trusted proxy;
// start-up recovery runs every step past one that fails; a refused run's outcome stays on the monitor.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "app/auth/throttle.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "support/wait.h"
#include "util/files.h"
#include "whole_panel.h"

namespace {

using brenmoor::testing::WholePanel;
namespace core = brenmoor::app::core;
namespace jobs = brenmoor::app::jobs;
namespace fs = std::filesystem;

const char* const kLaunchRoutes[] = {"/backup",      "/backup_server",    "/restore", "/restore_to_target",
                                     "/restore_all", "/restore_selected", "/create_test_db"};

// Fields a launch needs before it reads its ids, so a route never stops at a missing field first.
httplib::Params launch_fields() {
  return {{"database", "shop"},         {"databases", "shop"},    {"source_db", "shop"},
          {"backup_file", "shop_2026-01-01_10-00-00.sql"}, {"restore_date", "2026-01-01"}};
}

//! Every byte but letters and digits as %XX: a raw byte reaches the panel as that byte.
std::string enc(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_body(const httplib::Params& p) {
  std::string out;
  for (const auto& [k, v] : p) out += (out.empty() ? "" : "&") + k + "=" + enc(v);
  return out;
}

class LaunchRoads : public WholePanel {
 protected:
  void SetUp() override {
    WholePanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jobs::reset_registry_for_tests();
    history_ = brenmoor::util::ScopedTempPath::folder();
    saved_ = core::app_paths();
    auto paths = saved_;
    paths.history_path = history_.path() / "history.csv";
    core::set_app_paths(paths);
    root_ = sign_in("root", "Root-Pass-1!");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    if (!root_.empty()) {
      brenmoor::testing::wait_until([] { return jobs::_active_jobs_count() == 0; }, std::chrono::seconds(60));
      core::set_app_paths(saved_);
    }
    jobs::reset_registry_for_tests();
    WholePanel::TearDown();
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type,
                       const httplib::Headers& extra = {}) {
    auto c = client();
    httplib::Headers h{{"Accept", "application/json"}, {"Origin", origin()}, {"Cookie", root_}};
    for (const auto& e : extra) h.insert(e);
    return c.Post(path, h, body, type);
  }
  //! Jobs started so far (running and finished).
  std::size_t jobs_seen() { return jobs::_jobs_snapshot().size() + jobs::_recent_jobs_snapshot(100).size(); }
  void register_server() {
    auto pg = brenmoor::testing::pg_server();
    db_->exec("INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (1, 'main', 'postgres', '" +
              pg->host + "', " + std::to_string(pg->port) + ", 'nobody')");
    brenmoor::metadata::set_setting("app", "active_db_server_id", "1");
    brenmoor::metadata::_invalidate_setting_cache();
  }

  std::string root_;
  brenmoor::util::ScopedTempPath history_;
  core::AppPaths saved_;
};

// A malformed id is a 400 naming the field on every launch route, from the query, the form and a
// JSON body alike: never "none" read as the active server or repository. No job starts.
TEST_F(LaunchRoads, AMalformedIdIsRefusedOnEveryLaunchRouteInQueryFormAndBody) {
  const std::string bad[] = {"abc", "2.0", "+2", "0x2", "-1", "99999999999", "2 3"};
  const std::string fields[] = {"server_id", "repository_id", "source_server_id", "target_server_id"};
  for (const std::string route : kLaunchRoutes)
    for (const auto& field : fields)
      for (const auto& v : bad)
        for (const std::string road : {"query", "form", "json"}) {
          SCOPED_TRACE(route + " " + field + "=" + v + " in the " + road);
          auto params = launch_fields();
          auto r = [&] {
            if (road == "query")
              return post(route + "?" + field + "=" + enc(v), form_body(params), "application/x-www-form-urlencoded");
            if (road == "form") {
              params.emplace(field, v);
              return post(route, form_body(params), "application/x-www-form-urlencoded");
            }
            nlohmann::json body = nlohmann::json::object();
            for (const auto& [k, val] : params) body[k] = val;
            body[field] = v;
            return post(route, body.dump(), "application/json");
          }();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->status, 400) << r->body;
          const std::string want = field == "server_id"       ? "Invalid server_id."
                                   : field == "repository_id" ? "Invalid repository_id."
                                                              : "Invalid " + field + ".";
          EXPECT_NE(r->body.find(want), std::string::npos) << r->body;
        }
  // A JSON number out of range, a fraction and a boolean are no ids either.
  for (const nlohmann::json v : {nlohmann::json(4294967296LL), nlohmann::json(2.5), nlohmann::json(true),
                                 nlohmann::json(-3)}) {
    SCOPED_TRACE(v.dump());
    auto r = post("/restore", nlohmann::json{{"database", "shop"}, {"server_id", v}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  EXPECT_EQ(jobs_seen(), 0u);
}

// A repository id that names no repository is refused on every launch route (audited), never read as
// the active repository; no job starts.
TEST_F(LaunchRoads, ARepositoryThatDoesNotExistIsRefusedOnEveryLaunchRoute) {
  register_server();
  for (const std::string route : kLaunchRoutes) {
    SCOPED_TRACE(route);
    auto params = launch_fields();
    params.emplace("repository_id", "77");
    const auto before = std::stoll(db_->scalar(
        "SELECT count(*) FROM audit_log WHERE success = false AND details LIKE 'Refused: repository 77%'"));
    auto r = post(route, form_body(params), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    if (route == "/create_test_db") {
      EXPECT_EQ(r->status, 302) << r->body;  // its refusals are a notice on the dashboard
    } else {
      EXPECT_EQ(r->status, 400) << r->body;
      EXPECT_NE(r->body.find("Repository 77 does not exist."), std::string::npos) << r->body;
    }
    EXPECT_EQ(std::stoll(db_->scalar("SELECT count(*) FROM audit_log WHERE success = false AND details LIKE "
                                     "'Refused: repository 77%'")),
              before + 1);
  }
  EXPECT_EQ(jobs_seen(), 0u);
}

// A name that is no UTF-8 (a file or database posted as raw bytes) never becomes a job on any launch
// road, and the operations page stays whole for everyone.
TEST_F(LaunchRoads, ANameThatIsNoUtf8NeverBecomesAJobAndOperationsStaysWhole) {
  register_server();
  const std::string raw = "sh\xff\xfeop";
  struct Road {
    std::string route;
    httplib::Params form;
  };
  const Road roads[] = {
      {"/backup", {{"database", raw}}},
      {"/backup_server", {{"databases", raw}}},
      {"/restore", {{"database", "shop"}, {"backup_file", raw + "_2026-01-01_10-00-00.sql"}}},
      {"/restore", {{"database", "shop"}, {"target_db", raw}, {"backup_file", "shop_2026-01-01_10-00-00.sql"}}},
      {"/restore_to_target", {{"source_db", "shop"}, {"backup_file", raw + "_2026-01-01_10-00-00.sql"}}},
      {"/restore_all", {{"restore_date", "2026-01-01"}, {"databases", raw}}},
      {"/restore_selected", {{"restore_date", "2026-01-01"}, {"databases", raw}, {"source_server_id", "1"}}},
      {"/create_test_db", {{"database", "shop"}, {"backup_file", raw + "_2026-01-01_10-00-00.sql"}}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.route + " " + road.form.begin()->first);
    auto r = post(road.route, form_body(road.form), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    if (road.route == "/create_test_db")
      EXPECT_EQ(r->status, 302);
    else
      EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(jobs_seen(), 0u) << "a job was started";
  }
  // A job whose stored text is no UTF-8 (an older panel's row) does not take the page away either.
  ASSERT_TRUE(jobs::_acquire_job("restore-bad-text", "restore:" + raw));
  jobs::_touch_job("restore-bad-text", jobs::JobTouch{.message = "❌ " + raw});
  jobs::_release_job("restore-bad-text", "error");
  auto c = client();
  auto page = c.Get("/operations", {{"Cookie", root_}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body.substr(0, 300);
}

// Twelve wrong passwords from addresses a trusted proxy forwards, each a new one, slow the account:
// its right password is then refused for a while from a guesser's address and from yet another one,
// and signs in once the wait has passed (slowed, never locked). The client address is read from the
// right.
class SignInBehindTrustedProxy : public WholePanel {
 protected:
  void SetUp() override {
    env_.set("KELTO_TRUSTED_PROXIES", "127.0.0.1");
    brenmoor::app::auth::login_throttle().clear();
    brenmoor::app::auth::account_login_throttle().clear();
    WholePanel::SetUp();
  }
  void TearDown() override {
    brenmoor::app::auth::account_login_throttle().set_clock_for_tests({});
    brenmoor::app::auth::login_throttle().clear();
    brenmoor::app::auth::account_login_throttle().clear();
    WholePanel::TearDown();
  }
  //! 302 for a sign-in, else the page's status (200 with the refusal).
  std::pair<int, std::string> sign_in_from(const std::string& password, const std::string& forwarded) {
    auto c = client();
    auto r = c.Post("/", httplib::Headers{{"Origin", origin()}, {"X-Forwarded-For", forwarded}},
                    httplib::Params{{"username", "root"}, {"password", password}});
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
};

TEST_F(SignInBehindTrustedProxy, WrongPasswordsFromRotatedAddressesSlowTheAccountNotLockIt) {
  std::vector<int> got;
  // The client's own text left of the address the proxy saw counts for nothing.
  for (int i = 1; i <= 12; ++i)
    got.push_back(sign_in_from("guess-" + std::to_string(i), "10.0.0.1, 198.51.100." + std::to_string(i)).first);
  EXPECT_EQ(got, std::vector<int>(12, 200));
  // An address that never failed waits like a guesser's own.
  EXPECT_EQ(sign_in_from("Root-Pass-1!", "10.0.0.1, 203.0.113.50").first, 200) << "a fresh address";
  const auto [status, body] = sign_in_from("Root-Pass-1!", "10.0.0.1, 198.51.100.12");
  EXPECT_EQ(status, 200) << "signed in at a guesser's address at once after twelve wrong passwords";
  EXPECT_NE(body.find("Too many failed attempts."), std::string::npos);
  const double later = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
                       brenmoor::app::auth::ACCOUNT_SLOW_DOWN_MAX + 1;
  brenmoor::app::auth::account_login_throttle().set_clock_for_tests([later] { return later; });
  EXPECT_EQ(sign_in_from("Root-Pass-1!", "198.51.100.11").first, 302) << "the account stays locked";
}

// Start-up recovery runs each step on its own: an archive-key setting this master key cannot open
// is logged, and interrupted job rows are still closed (a killed restore gets its history line), the
// staging folder is still swept.
class StartupWithABrokenKeySetting : public WholePanel {};

TEST_F(StartupWithABrokenKeySetting, EveryOtherStepStillRuns) {
  namespace md = brenmoor::metadata;
  // The archive key sealed under another master key.
  const std::string other = brenmoor::base::Fernet::generate_key();
  md::set_process_master_key(other);
  md::set_setting("app", "backup_encryption_key", brenmoor::base::Fernet::generate_key());
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  md::_invalidate_setting_cache();
  // A restore a killed process left running.
  db_->exec("INSERT INTO operation_jobs (id, label, kind, status, started_at, scope_json) VALUES "
            "('restore-killed', 'restore:shop', 'restore', 'running', 1, "
            "'{\"server_ids\": [1], \"database\": \"shop\", \"user\": \"root\"}')");
  auto dir = brenmoor::util::ScopedTempPath::folder();
  const auto saved = core::app_paths();
  const fs::path saved_base = core::base_dir();
  core::set_base_dir_for_tests(dir.path() / "program");
  auto paths = core::app_paths();
  paths.history_path = dir.path() / "history.csv";
  core::set_app_paths(paths);
  const fs::path staging = dir.path() / "staging";
  fs::create_directories(staging);
  env_.set("KELTO_TEMP_DIR", staging.c_str());
  const fs::path stale = staging / "left.sql";
  std::ofstream(stale) << "x";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(3));
  jobs::reset_registry_for_tests();

  core::_run_application_startup();

  EXPECT_EQ(db_->scalar("SELECT status || '/' || phase FROM operation_jobs WHERE id = 'restore-killed'"),
            "error/interrupted");
  EXPECT_FALSE(fs::exists(stale)) << "the staging folder was not swept";
  std::error_code ec;
  const std::string history = fs::exists(paths.history_path, ec) ? brenmoor::util::read_file(paths.history_path) : "";
  EXPECT_NE(history.find(",Restore,shop,-,INTERRUPTED,root,1,,restore-killed\n"), std::string::npos) << history;
  core::set_app_paths(saved);
  core::set_base_dir_for_tests(saved_base);
  jobs::reset_registry_for_tests();
}

// A run refused before anything was touched ("🛡️", a cut-short dump among them) ends with its refusal
// on the monitor, not with "No active operations".
TEST_F(LaunchRoads, ARefusalStaysOnTheMonitorAfterItsJobEnded) {
  const std::string refusal = "🛡️ The backup's dump lacks pg_dump's closing line: it was cut short and is not restored.";
  ASSERT_TRUE(jobs::_acquire_job("restore-refused", "restore:shop"));
  jobs::task_status_set({{"message", refusal}, {"running", false}, {"error", true}});
  jobs::_touch_job("restore-refused", jobs::JobTouch{.message = refusal});
  jobs::_release_job("restore-refused", "error");
  auto c = client();
  auto r = c.Get("/status", {{"Cookie", root_}, {"Accept", "application/json"}});
  ASSERT_TRUE(r);
  const auto j = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r->body;
  EXPECT_EQ(j.value("message", ""), refusal) << r->body;
  EXPECT_TRUE(j.value("error", false));
}

// A test database or a restore that fails before it begins (here: a file the active repository
// does not hold) keeps its reason in the job's row.
TEST_F(LaunchRoads, AFailedStartSaysWhyInItsJob) {
  register_server();
  const fs::path repo = history_.path() / "repo";
  fs::create_directories(repo);
  db_->exec("INSERT INTO repositories (id, name, path) VALUES (1, 'local', '" + repo.string() + "')");
  brenmoor::metadata::set_setting("app", "active_repository_id", "1");
  brenmoor::metadata::_invalidate_setting_cache();
  for (const std::string route : {"/create_test_db", "/restore"}) {
    SCOPED_TRACE(route);
    jobs::reset_registry_for_tests();
    auto r = post(route,
                  form_body({{"database", "shop"}, {"backup_file", "shop_2026-01-01_10-00-00.sql"}}),
                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    ASSERT_TRUE(brenmoor::testing::wait_until(
        [&] { return jobs::_active_jobs_count() == 0 && !jobs::_recent_jobs_snapshot(5).empty(); },
        std::chrono::seconds(60)));
    const auto job = jobs::_recent_jobs_snapshot(5).front();
    const std::string message = job.value("message", "");
    EXPECT_EQ(job.value("status", ""), "error") << job.dump();
    EXPECT_TRUE(message.starts_with("❌ ")) << job.dump();
    EXPECT_GT(message.size(), 12u) << "the reason is said: " << job.dump();
  }
}

}  // namespace
