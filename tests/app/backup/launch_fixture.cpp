/*
 * Runs the panel's web application inside the test process and lets tests send it requests and
 * inspect what they left behind. SetUp creates temporary folders, points the application's paths,
 * environment and metadata connection at test resources, seeds users, a repository and server 1,
 * and starts serving last; TearDown lets running jobs end before it takes these away. The request
 * helpers keep one session per user and turn it into a signed cookie. The reading helpers bypass
 * HTTP and look at the job registry, the audit table and the history file, so an answer can be
 * compared with its effects.
 */
#include "launch_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "app/auth/db.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/backup/launch_routes.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "base/env.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "support/http_answer.h"
#include "support/web_app.h"

namespace brenmoor::launch_testing {

namespace core = app::core;
namespace auth = app::auth;
namespace jobs = app::jobs;

namespace {

// The application is configured with this key and the request helpers encode their cookies with
// it, so both sides have to keep using the same value.
constexpr const char* kKey = "launch-test-session-key";

// The metric and report writers take SERVER / PGPASSWORD of the base configuration: point them at
// the test server before the configuration is first built.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

}  // namespace

// The cluster starts on the first call, not at program start, so a run that never asks for it does
// not pay for it. Later calls return the same object.
const SecondCluster& second_cluster() {
  static const SecondCluster c = testing::start_private_server("postgres", "launch-pg2");
  return c;
}

// Entries of other categories are skipped: an error "a", an info "b" and an error "c" give "a\nc".
// A session with no queued notices, or with a value that is not an array, gives "".
std::string Answer::flash() const {
  std::string out;
  auto it = session.find("_flashes");
  if (it == session.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (f.value("category", "") != "error") continue;
    if (!out.empty()) out += "\n";
    out += f.value("message", "");
  }
  return out;
}

void LaunchPanel::SetUp() {
  SettingsDb::SetUp();
  // A skip or fatal failure inside the base SetUp returns only from that function. Without this
  // check the code below would go on with a server and scratch database that may not be there.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(kConfigured);
  // MariaDB is optional: without it the fixture still works and `add_servers` leaves out server 3.
  if (auto m = testing::mysql_server()) {
    mysql_ = *m;
    has_mysql_ = true;
  }
  reports::ensure_reports_schema(pg_.host, pg_.password);
  jobs::reset_registry_for_tests();
  // `repo()` and `backup_dir()` are derived from this folder, so it has to be assigned before they
  // are used.
  work_ = util::ScopedTempPath::folder({}, "launch-test-");
  fs::create_directories(work_.path() / "staging");
  fs::create_directories(repo());
  fs::create_directories(backup_dir());
  env_guard_ = std::make_unique<testing::ScopedEnv>(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
          {"KELTO_TEMP_DIR", (work_.path() / "staging").string()}});
  // The copy kept here is what TearDown puts back. The changed set starts from it too, so paths
  // other than these two keep their values.
  saved_paths_ = core::app_paths();
  auto paths = saved_paths_;
  paths.history_path = work_.path() / "history.csv";
  paths.temp_dir = work_.path() / "staging" / "restore";
  core::set_app_paths(paths);

  base::MetadataConnectionSettings s{pg_.host, pg_.port, pg_.user, pg_.password, scratch_->name()};
  // The settings are captured by value because the connector is called long after SetUp has
  // returned and its local `s` is gone.
  auth::set_metadata_connector_for_tests([s] { return base::open_metadata_connection(s); });
  // User names repeat from test to test while the database is new, so nothing remembered about an
  // earlier "jan" may answer for this one.
  auth::clear_session_guard_cache();
  exec("INSERT INTO users (username, password_hash, role) VALUES ('ola', 'x', 'admin')");
  exec(R"(INSERT INTO users (username, password_hash, role, permissions) VALUES ('jan', 'x', 'user',
       '{"can_backup_restore": true, "allowed_servers": [1], "allowed_databases": ["1:shop", "1:crm"]}'))");
  exec(R"(INSERT INTO users (username, password_hash, role, permissions) VALUES ('ewa', 'x', 'user',
       '{"can_dashboard": true}'))");
  set_app({{"backup_dir", backup_dir().string()}, {"report_language", "en"}, {"active_repository_id", "1"}});
  exec("INSERT INTO repositories (id, name, path) VALUES (1, 'local', '" + repo().string() + "')");
  add_server(1, "Main PG", "postgres", pg_);
  // Requests that name no server resolve to server 1 until a test changes this setting.
  set_app({{"active_db_server_id", "1"}});

  auto cfg = ::brenmoor::testing::source_web_config(kKey);
  app_ = std::make_unique<core::WebApp>(cfg);
  ::brenmoor::testing::use_panel_texts(*app_);
  auth::register_hooks(*app_);
  app_->routes().add("/", {"GET"}, "login", [](core::Request&) { return core::text("login"); });
  app_->routes().add("/dashboard", {"GET"}, "dashboard",
                     [](core::Request&) { return core::text("dashboard"); });
  app::backup::register_routes(app_->routes());
  // SetUp runs on the fully built object, so an override in a derived suite is reached here; a
  // call from the constructor would not get there. It comes before serving starts, so the added
  // routes are present from the first request.
  register_more_routes(app_->routes());
  port_ = app_->serve_in_background("127.0.0.1", 4);
}

// Also runs after a skipped or failed SetUp, when `app_` may still be null; the steps after the
// block do not depend on it.
void LaunchPanel::TearDown() {
  // Placeholder jobs never end by themselves, so the wait is for the count to fall to
  // `blockers_.size()`, not to zero. It gives up after 600 rounds of 100 ms, about a minute.
  if (app_) {
    // Workers started by a test finish before the database goes away.
    for (int i = 0; i < 600 && jobs::_active_jobs_count() > blockers_.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No worker stands behind a placeholder, so it has to be dropped by hand.
    for (const auto& b : blockers_) jobs::_drop_unstarted_job(b);
    // The server stops before the paths and the connector are put back, so no request is handled
    // with half of them changed.
    app_->stop();
    app_.reset();
    core::set_app_paths(saved_paths_);
    auth::set_metadata_connector_for_tests({});
  }
  jobs::set_job_concurrency_source_for_tests(nullptr);
  jobs::reset_registry_for_tests();
  env_guard_.reset();
  // Last, because the base class owns the scratch database that the steps above may still use.
  SettingsDb::TearDown();
}

// Settings are loaded again after the insert, since the row is written by plain SQL behind the
// back of whatever was loaded before.
void LaunchPanel::add_server(int id, const std::string& name, const std::string& engine,
                             const testing::ServerParams& s) {
  exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (" +
       std::to_string(id) + ", '" + name + "', '" + engine + "', '" + s.host + "', " +
       std::to_string(s.port) + ", '" + s.user + "', " + sealed_literal(s.password) + ")");
  metadata::load_runtime_settings();
}

// Server 2 is the same PostgreSQL server under another id and name, so tests of rights and server
// choice need no second cluster.
void LaunchPanel::add_servers() {
  add_server(2, "Other PG", "postgres", pg_);
  if (has_mysql_) add_server(3, "Maria", "mysql", mysql_);
}

void LaunchPanel::set_slots(int n) {
  jobs::set_job_concurrency_source_for_tests([n] { return std::optional<std::string>(std::to_string(n)); });
}

// Takes slots until one is refused, so a finite limit must be set first. With `set_slots(1)`,
// "blocker-0" is granted, "blocker-1" is refused and one name is remembered for TearDown.
void LaunchPanel::block_slots() {
  for (int i = 0; jobs::_acquire_job("blocker-" + std::to_string(i), "blocker"); ++i)
    blockers_.push_back("blocker-" + std::to_string(i));
}

// Polls the finished jobs every 100 ms and returns nothing at the deadline. Only the 40 latest are
// looked at, so a job pushed out by many later ones would not be found.
std::optional<json> LaunchPanel::wait_finished(const std::string& job_id, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The entry goes through text to become the plain `json` type the tests use.
    for (const auto& j : jobs::_recent_jobs_snapshot(40))
      if (j.value("id", "") == job_id) return json::parse(j.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Running jobs are read before finished ones: a job that ends between the two reads is then still
// found in the second. In the opposite order it could slip through both.
std::string LaunchPanel::job_with_label(const std::string& label) {
  for (const auto& j : jobs::_jobs_snapshot())
    if (j.value("label", "") == label) return j.value("id", "");
  for (const auto& j : jobs::_recent_jobs_snapshot(40))
    if (j.value("label", "") == label) return j.value("id", "");
  return "";
}

// Reads the database row, not the registry in memory, so it shows what was really stored.
std::optional<json> LaunchPanel::stored_job(const std::string& job_id) {
  auto row = jobs::_get_operation_job_from_db(job_id);
  if (!row) return std::nullopt;
  return json::parse(jobs::_operation_job_row_to_meta(*row).dump());
}

// Ordered by id, so `back()` is the newest row. A refusal reads like "backup|false|Access denied
// ...", which is why tests search for "|false|".
std::vector<std::string> LaunchPanel::audits(const std::string& action) {
  std::vector<std::string> out;
  auto conn = metadata::db::Conn::open(5);
  for (const auto& r : conn.exec("SELECT action_type, success::text, COALESCE(details, '') FROM audit_log "
                                 "WHERE action_type = $1 ORDER BY id",
                                 {metadata::db::Param{action, false}}))
    out.push_back(r[0].value_or("") + "|" + r[1].value_or("") + "|" + r[2].value_or(""));
  return out;
}

// Gives "" while nothing has been written yet, so a test can search the text without first asking
// whether the file exists.
std::string LaunchPanel::history() {
  std::error_code ec;
  const auto p = work_.path() / "history.csv";
  return fs::exists(p, ec) ? util::read_file(p) : "";
}

std::string LaunchPanel::same_host_referer(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The session is made on a user's first request and reused for the rest of the test. No user gives
// null, and the callers then send no cookie.
json LaunchPanel::session_of(const std::optional<std::string>& user) {
  if (!user) return nullptr;
  auto it = sessions_.find(*user);
  if (it == sessions_.end()) {
    // A signed-in session is honoured only with its server-side record.
    json s = {{"user", *user}, {"lang", "en"}};
    auth::start_session(s, *user, 0, "127.0.0.1");
    it = sessions_.emplace(*user, s).first;
  }
  return it->second;
}

// The session after the answer is returned in the `Answer` only and not written back to
// `sessions_`. A notice queued by one request is therefore not carried into the next.
Answer LaunchPanel::post(const std::string& path, const std::optional<std::string>& user,
                         const httplib::Params& form, Caller caller, const httplib::Headers& extra) {
  httplib::Client cli("127.0.0.1", port_);
  // Redirects stay unfollowed so that tests can compare the 302 status and its Location.
  cli.set_follow_location(false);
  cli.set_read_timeout(std::chrono::seconds(400));
  httplib::Headers h = extra;
  const json live = session_of(user);
  if (user) h.emplace("Cookie", "session=" + core::encode_session(live, kKey));
  // A `page` caller gets neither header, which leaves the request looking like a plain form
  // submitted by a browser.
  if (caller == Caller::script) h.emplace("X-Requested-With", "XMLHttpRequest");
  if (caller == Caller::accept_json) h.emplace("Accept", "application/json");
  auto r = cli.Post(path, h, form);
  Answer a{testing::answer_of(r)};
  a.session = testing::session_after(r, live, kKey);
  return a;
}

// Unlike `post`, this does not decode the session after the answer; use `post` where the test
// looks at `flash()`.
Answer LaunchPanel::post_json(const std::string& path, const std::optional<std::string>& user, const json& body,
                              Caller caller) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_follow_location(false);
  httplib::Headers h;
  if (user) h.emplace("Cookie", "session=" + core::encode_session(session_of(user), kKey));
  if (caller == Caller::script) h.emplace("X-Requested-With", "XMLHttpRequest");
  if (caller == Caller::accept_json) h.emplace("Accept", "application/json");
  auto r = cli.Post(path, h, body.dump(), "application/json");
  return Answer{testing::answer_of(r)};
}

Answer LaunchPanel::post_multipart(const std::string& path, const std::optional<std::string>& user,
                                   const httplib::MultipartFormDataItems& items) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_follow_location(false);
  cli.set_read_timeout(std::chrono::seconds(120));
  httplib::Headers h{{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}};
  if (user) h.emplace("Cookie", "session=" + core::encode_session(session_of(user), kKey));
  return Answer{testing::answer_of(cli.Post(path, h, items))};
}

Answer LaunchPanel::get(const std::string& path, const std::optional<std::string>& user, Caller caller) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_follow_location(false);
  httplib::Headers h;
  if (user) h.emplace("Cookie", "session=" + core::encode_session(session_of(user), kKey));
  if (caller == Caller::script) h.emplace("X-Requested-With", "XMLHttpRequest");
  auto r = cli.Get(path, h);
  return Answer{testing::answer_of(r)};
}

}  // namespace brenmoor::launch_testing
