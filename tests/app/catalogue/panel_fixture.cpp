/*
 * Runs the panel on the loopback address for one test at a time, with a fake in place of real
 * database listings, and sends it requests whose session cookie it signs itself. SetUp prepares
 * the metadata tables, installs the fake lister and serves; the lister answers from static state
 * that the tests fill in under one mutex. TearDown first frees listings held by a silent server,
 * then stops the panel and waits for background work before the metadata database goes.
 */
#include "panel_fixture.h"

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/auth/db.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/catalogue/db_lists.h"
#include "app/core/guard.h"
#include "app/dashboard/chart_cache.h"
#include "app/dashboard/routes.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "metadata/servers.h"
#include "storage/repo_access.h"
#include "support/http_answer.h"
#include "support/web_app.h"
#include "util/crypto.h"

namespace brenmoor::dashboard_testing {

namespace auth = app::auth;
namespace core = app::core;

// Static because the lister captures no fixture and can still be running after a request has been
// answered; lists_mutex_ guards the other four.
std::mutex Panel::lists_mutex_;
std::map<long long, std::vector<std::string>> Panel::lists_;
std::set<long long> Panel::silent_, Panel::failing_;
bool Panel::released_ = false;

namespace {
constexpr const char* kSessionKey = "dashboard-test-session-key";
std::condition_variable g_release;
}  // namespace

void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

void Panel::SetUp() {
  MetadataDb::SetUp();
  // A skip or fatal failure in the base only ends the base's SetUp, so it is checked here before
  // the database is used.
  if (IsSkipped() || HasFatalFailure()) return;
  migrate();
  exec("CREATE TABLE IF NOT EXISTS user_sessions (session_hash VARCHAR(64) PRIMARY KEY, username VARCHAR(255) NOT NULL, "
       "user_id INTEGER, client_address VARCHAR(45), created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP, "
       "last_seen TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  app::dashboard::install_dashboard_services();
  {
    std::lock_guard g(lists_mutex_);
    // Static state outlives a fixture: without this reset, a released_ left true by the last
    // TearDown would make silent servers fail at once.
    lists_.clear();
    silent_.clear();
    failing_.clear();
    released_ = false;
  }
  // A server in both sets counts as silent, and one without an entry in lists_ has no databases.
  metadata::set_database_lister([](const std::string&, const metadata::ServerCredentials& c) {
    std::unique_lock l(lists_mutex_);
    if (silent_.count(c.id)) {
      // The wait gives up lists_mutex_ while it sleeps, so other servers' listings and the setters
      // are not held up. A silent server ends in an error, never in names.
      g_release.wait(l, [] { return released_; });
      throw std::runtime_error("timeout expired");
    }
    if (failing_.count(c.id)) throw std::runtime_error("connection refused");
    return lists_[c.id];
  });
  const auto s = metadata::db::metadata_server();
  base::MetadataConnectionSettings conn{s.host, s.port, s.user, s.password, metadata::db::metadata_database_name()};
  auth::set_metadata_connector_for_tests([conn] { return base::open_metadata_connection(conn); });
  auth::clear_session_guard_cache();

  auto cfg = ::brenmoor::testing::source_web_config(kSessionKey);
  app_ = std::make_unique<core::WebApp>(cfg);
  ::brenmoor::testing::use_panel_texts(*app_);
  app_->set_context_provider(auth::inject_nav_permissions);
  auth::register_hooks(*app_);
  app_->add_before_request(core::_refuse_unreadable_ids);  // as the panel installs it
  auth::register_routes(app_->routes());
  app::dashboard::register_routes(app_->routes());
  add_routes(app_->routes());
  port_ = app_->serve_in_background("127.0.0.1", 4);
}

void Panel::TearDown() {
  {
    std::lock_guard g(lists_mutex_);
    // Set under the mutex, so that a listing about to sleep cannot check the old value and then
    // miss the notification.
    released_ = true;
  }
  g_release.notify_all();
  // app_ is null when SetUp stopped early, since gtest runs TearDown even then.
  if (app_) {
    app_->stop();
    app_.reset();
  }
  // A page starts chart refreshes and server listings that outlive its answer (a silent server's
  // listing by design); they read the metadata and must end before it and the process go.
  app::dashboard::wait_for_chart_refreshes(std::chrono::seconds(10));
  app::catalogue::wait_for_database_listings(std::chrono::seconds(30));
  auth::set_metadata_connector_for_tests({});
  MetadataDb::TearDown();
}

long long Panel::add_server(const std::string& name, const std::string& engine) {
  // The text goes into the statement as it is, so a name must hold no single quote.
  return std::stoll(scalar("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ('" + name +
                           "', '127.0.0.1', 5432, 'u', " + sealed_literal(kServerPassword) + ", '" + engine + "') RETURNING id"));
}

long long Panel::add_repo(const std::string& name, const std::string& path, const std::string& type,
                          const std::string& user, const std::string& password, const std::string& config_json) {
  // Empty user, password and config_json become NULL: a call with just a name and a path stores a
  // filesystem row with all three NULL.
  return std::stoll(scalar(
      "INSERT INTO repositories (name, path, storage_type, username, password, config_json) VALUES ('" + name +
      "', '" + path + "', '" + type + "', " + (user.empty() ? "NULL" : "'" + user + "'") + ", " +
      (password.empty() ? std::string("NULL") : sealed_literal(password)) + ", " +
      (config_json.empty() ? std::string("NULL") : "'" + config_json + "'") + ") RETURNING id"));
}

void Panel::set_databases(long long server_id, std::vector<std::string> names) {
  std::lock_guard g(lists_mutex_);
  lists_[server_id] = std::move(names);
}
void Panel::make_silent(long long server_id) {
  std::lock_guard g(lists_mutex_);
  silent_.insert(server_id);
}
void Panel::make_failing(long long server_id) {
  std::lock_guard g(lists_mutex_);
  failing_.insert(server_id);
}

json Panel::user(const std::string& name, const json& permissions, bool admin) {
  // A repeated name keeps its row and id and takes the new permissions; its stored role stays as
  // first inserted.
  const std::string id = scalar("INSERT INTO users (username, password_hash, role, permissions) VALUES ('" + name +
                                "', 'x', '" + (admin ? "admin" : "user") + "', '" + permissions.dump() +
                                "') ON CONFLICT (username) DO UPDATE SET permissions = EXCLUDED.permissions "
                                "RETURNING id");
  json s{{"user", name}, {"role", admin ? "admin" : "user"}, {"user_id", std::stoll(id)}};
  if (!admin) s["permissions"] = permissions;
  return s;
}

namespace {
httplib::Headers session_headers(json session) {
  httplib::Headers h;
  // A null session sends no cookie. One with a user but no session id is started first, on a copy,
  // so the caller's json stays as it was.
  if (session.is_object() && session.contains("user") && !session.contains(auth::SESSION_ID))
    auth::start_session(session, session["user"].get<std::string>(), session.value("user_id", 0LL), "127.0.0.1");
  if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kSessionKey));
  return h;
}
using ::brenmoor::testing::answer_of;
}  // namespace

Answer Panel::get(const std::string& path, const json& session, const httplib::Headers& extra) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(20, 0);
  auto h = session_headers(session);
  // Headers is a multimap: an extra header is added beside one of the same name and does not
  // replace it.
  for (const auto& e : extra) h.insert(e);
  return answer_of(cli.Get(path, h));
}

Answer Panel::put_json(const std::string& path, const json& session, const json& body) {
  httplib::Client cli("127.0.0.1", port_);
  auto h = session_headers(session);
  // Writes name the panel's own address as Origin, as a browser does from the panel's pages; get
  // sends none.
  h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
  return answer_of(cli.Put(path, h, body.dump(), "application/json"));
}

Answer Panel::post_json(const std::string& path, const json& session, const json& body) {
  httplib::Client cli("127.0.0.1", port_);
  auto h = session_headers(session);
  h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
  return answer_of(cli.Post(path, h, body.dump(), "application/json"));
}

Answer Panel::post_form(const std::string& path, const json& session, const httplib::Params& form) {
  httplib::Client cli("127.0.0.1", port_);
  auto h = session_headers(session);
  h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
  return answer_of(cli.Post(path, h, form));
}

}  // namespace brenmoor::dashboard_testing
