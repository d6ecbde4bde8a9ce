/*
 * Starts the web app inside the test process on a local port and talks to it as an HTTP client.
 * Construction fills a scratch database, points the process-wide paths, metadata connection and
 * caches at it, registers hooks and routes, and only then begins to serve; destruction stops the
 * server before putting those settings back. Because that state is shared by the whole process,
 * two panels must not be alive at once. Each request signs the session it is given into a cookie,
 * and the answer carries the session as it stands afterwards, ready for the next request.
 */
#pragma once
// The panel over HTTP with the real web layer, a scratch metadata database and the repository file
// routes, for the repository file tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/auth/db.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/core/state.h"
#include "app/core/web.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/settings_store.h"
#include "app/repository_files/history_log.h"
#include "app/repository_files/routes.h"
#include "app/repository_files/file_ops/file_op_routes.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "base/version_info.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/smb_client.h"
#include "support/http_answer.h"
#include "support/test_env.h"
#include "support/without_file_override.h"
#include "util/crypto.h"
#include "util/files.h"
#include "support/answer.h"
#include "support/web_app.h"

namespace fs = std::filesystem;
namespace core = brenmoor::app::core;
namespace auth = brenmoor::app::auth;
namespace metadata = brenmoor::metadata;
using brenmoor::testing::ScratchPgDatabase;
using brenmoor::testing::ServerParams;
using brenmoor::util::ScopedTempPath;
using nlohmann::json;

namespace repo_files_testing {

// The app is configured with this key and the client signs its cookies with it; with two different
// keys the app could not accept the sessions the tests build.
constexpr const char* kKey = "cleanup-test-session-key";

// The ids come from SERIAL in insertion order, so ola is user 1, which admin() relies on, and jan
// is user 2 with the default role 'user'.
constexpr const char* kSchema = R"SQL(
CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL,
  password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', blocked BOOLEAN DEFAULT false,
  permissions TEXT, email VARCHAR(255), language VARCHAR(10) DEFAULT 'en');
CREATE TABLE audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT,
  success BOOLEAN DEFAULT true);
CREATE TABLE settings (id SERIAL PRIMARY KEY, category VARCHAR(50) NOT NULL, key VARCHAR(255) NOT NULL,
  value BYTEA NOT NULL, UNIQUE (category, key));
CREATE TABLE repositories (id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(255),
  username VARCHAR(100), password BYTEA, storage_type VARCHAR(20) DEFAULT 'filesystem', config_json TEXT);
CREATE TABLE user_sessions (session_hash VARCHAR(64) PRIMARY KEY, username VARCHAR(255) NOT NULL,
  user_id INTEGER, client_address VARCHAR(45), created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO users (username, password_hash, role) VALUES ('ola', 'x', 'admin');
INSERT INTO users (username, password_hash, permissions) VALUES ('jan', 'x', '{"can_settings": false}');
)SQL";

// Missing parent folders are created and an existing file is overwritten; size 0 gives an empty
// file.
inline void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

using Answer = brenmoor::testing::Answer;

class Panel {
 public:
  //! `staging_limit`: the staging bound that uploads and the unpacking of uploads share.
  explicit Panel(const ServerParams& pg, std::uintmax_t staging_limit = std::uintmax_t{4} << 30)
      : db_(pg), dir_(ScopedTempPath::folder({}, "cleanup-test-")), saved_paths_(core::app_paths()) {
    metadata::set_process_master_key("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
    db_.exec(kSchema);
    brenmoor::base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, db_.name()};
    // The settings are captured by value because the connector is called long after this
    // constructor's local variable is gone.
    auth::set_metadata_connector_for_tests([s] { return brenmoor::base::open_metadata_connection(s); });
    metadata::db::set_metadata_server(s);
    metadata::db::set_metadata_database_name_for_tests(db_.name());
    // The cache belongs to the process, not to the panel, so it has to be emptied after the switch
    // to the new database.
    metadata::_invalidate_setting_cache();  // answers cached from an earlier panel's database
    auth::clear_session_guard_cache();

    // Starts from the current paths and replaces only those the tests write to. temp_dir lies
    // below app_temp_root, so creating it creates the staging folder as well.
    auto paths = core::app_paths();
    paths.log_dir = dir_.path() / "logs";
    paths.history_path = paths.log_dir / "history.csv";
    paths.app_temp_root = dir_.path() / "staging";
    paths.temp_dir = paths.app_temp_root / "restore";
    fs::create_directories(paths.temp_dir);
    fs::create_directories(paths.log_dir);
    core::set_app_paths(paths);
    // The history begins with its header alone, so the first line history() returns is the header
    // and entries start at index 1.
    std::ofstream(paths.history_path) << brenmoor::app::repository_files::HISTORY_HEADER << "\n";

    auto cfg = ::brenmoor::testing::source_web_config(kKey);
    // Uploads land in the same folder as app_temp_root, so a test can look for leftovers of both
    // in one place.
    cfg.upload_dir = dir_.path() / "staging";
    cfg.staging_limit = staging_limit;
    app_ = std::make_unique<core::WebApp>(cfg);
    ::brenmoor::testing::use_panel_texts(*app_);
    app_->set_context_provider(auth::inject_nav_permissions);
    auth::register_hooks(*app_);
    auth::register_routes(app_->routes());
    app_->routes().add("/dashboard", {"GET"}, "dashboard",
                       [](core::Request&) { return core::text("dashboard"); });
    brenmoor::app::repository_files::register_routes(app_->routes());
    brenmoor::app::repository_files::register_file_op_routes(app_->routes());
    // Serving begins last, when the hooks and routes are all in place; the clients below connect
    // to the port returned here.
    port_ = app_->serve_in_background("127.0.0.1", 2);
  }
  ~Panel() {
    // The server stops first, so that no request is still running while the paths and the metadata
    // connection change under it.
    app_->stop();
    app_.reset();
    core::set_app_paths(saved_paths_);
    auth::set_metadata_connector_for_tests({});
    metadata::db::set_metadata_server(std::nullopt);
    metadata::db::set_metadata_database_name_for_tests("Brenmoor");
    metadata::_invalidate_setting_cache();  // the settings this panel's database held go with it
  }

  ScratchPgDatabase& db() { return db_; }
  const fs::path& dir() const { return dir_.path(); }
  // Returns the new row's id, which the routes expect as repository_id. No credentials are stored;
  // add_remote_repo is for repositories that need them.
  int add_repo(const std::string& name, const std::string& path, const std::string& type = "filesystem") {
    return std::stoi(db_.scalar("INSERT INTO repositories (name, path, storage_type) VALUES ('" + name +
                                "', '" + path + "', '" + type + "') RETURNING id"));
  }
  //! A repository with stored (sealed) credentials and, for a bucket, its configuration.
  int add_remote_repo(const std::string& path, const std::string& type, const std::string& user,
                      const std::string& password, const std::string& config_json = "") {
    // The sealed password is binary, so it is written as a PostgreSQL hex literal: the bytes 1 and
    // 35 become '\x0123'::bytea.
    const std::string sealed = "'\\x" + brenmoor::util::hex_encode(metadata::seal_secret(password)) + "'::bytea";
    // An empty config_json is stored as NULL rather than as an empty text.
    return std::stoi(db_.scalar(
        "INSERT INTO repositories (name, path, storage_type, username, password, config_json) VALUES ('R', '" +
        path + "', '" + type + "', '" + user + "', " + sealed + ", " +
        (config_json.empty() ? std::string("NULL") : "'" + config_json + "'") + ") RETURNING id"));
  }
  std::vector<std::string> history() const {
    std::ifstream in(core::history_path());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Gives the newest entry as action, success and user joined by bars, for example
  // delete|true|ola. COALESCE is needed because joining a NULL user name would turn the whole
  // result into NULL.
  std::string last_audit() {
    return db_.scalar(
        "SELECT action_type || '|' || success::text || '|' || COALESCE(user_name, '') "
        "FROM audit_log ORDER BY id DESC LIMIT 1");
  }

  // Any method other than POST is sent as GET, and then the form is ignored. A null session sends
  // no cookie, which makes the request anonymous.
  Answer request(const std::string& method, const std::string& path, const json& session,
                 const httplib::Params& form = {}) {
    httplib::Client cli("127.0.0.1", port_);
    // A redirect is returned as it is, so a test can check its status and target.
    cli.set_follow_location(false);
    httplib::Headers h;
    // The session record is started on a copy, and that copy is both signed into the cookie and
    // used to work out the session after the answer.
    json live = session;
    // A signed-in session is honoured only with its server-side record.
    if (live.is_object() && live.contains("user") && !live.contains(auth::SESSION_ID))
      auth::start_session(live, live["user"].get<std::string>(), live.value("user_id", 0LL), "127.0.0.1");
    if (!live.is_null()) h.emplace("Cookie", "session=" + core::encode_session(live, kKey));
    auto r = method == "POST" ? cli.Post(path, h, form) : cli.Get(path, h);
    return answer(r, live);
  }
  //! A JSON post (body sent as given).
  Answer post_json(const std::string& path, const json& session, const std::string& body) {
    // Taking the body as text lets a test send JSON that does not parse.
    httplib::Client cli("127.0.0.1", port_);
    json live = session;
    auto h = headers_for(live);
    return answer(cli.Post(path, h, body, "application/json"), live);
  }
  Answer post_json(const std::string& path, const json& session, const json& body) {
    return post_json(path, session, body.dump());
  }
  Answer post_multipart(const std::string& path, const json& session, const httplib::MultipartFormDataItems& items) {
    httplib::Client cli("127.0.0.1", port_);
    // The answer to an upload may take long, so the client waits up to 60 seconds for data.
    cli.set_read_timeout(60);
    json live = session;
    auto h = headers_for(live);
    return answer(cli.Post(path, h, items), live);
  }

 private:
  // Starts a server-side record if the session names a user but has no session id. The caller's
  // object is changed in place, and the same object must go on to answer(), or the result would be
  // based on a session that was never sent.
  httplib::Headers headers_for(json& live) {
    httplib::Headers h;
    if (live.is_object() && live.contains("user") && !live.contains(auth::SESSION_ID))
      auth::start_session(live, live["user"].get<std::string>(), live.value("user_id", 0LL), "127.0.0.1");
    if (!live.is_null()) h.emplace("Cookie", "session=" + core::encode_session(live, kKey));
    return h;
  }
  // The session is derived from the response and from what was sent, so a test can pass it to its
  // next request and stay signed in.
  Answer answer(const httplib::Result& r, const json& live) {
    Answer a = brenmoor::testing::answer_of(r);
    a.session = brenmoor::testing::session_after(r, live, kKey);
    return a;
  }

 public:
  int port() const { return port_; }

 private:
  // Members are destroyed in reverse order, after the destructor has already stopped and released
  // the app, so the folder and then the database go only when nothing serves from them.
  ScratchPgDatabase db_;
  ScopedTempPath dir_;
  core::AppPaths saved_paths_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

// Matches the first user of the schema. It holds no session id, so each request made with a fresh
// admin() starts a new session record.
inline json admin() { return {{"user", "ola"}, {"role", "admin"}, {"user_id", 1}}; }

}  // namespace repo_files_testing
