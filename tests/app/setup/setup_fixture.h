/*
 * Runs the panel's web application inside the test process against a database of the test's own.
 * SetUp points process-wide settings (metadata server, database name, master key, environment,
 * caches) at values for one test; start() then builds the application and fills port_, which a
 * client needs. The database does not exist until make_metadata_db or a successful setup creates
 * it. Test code and panel share the same global state, so a test can change the metadata server
 * under a running panel, but must clear the setup state cache to have the change noticed at once.
 */
#pragma once
// An in-process panel built as the start-up sequence builds it, with its metadata database named
// per test on the PostgreSQL test server, and a cookie-keeping client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/application.h"
#include "app/core/setup_gate.h"
#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::testing::setup {

namespace core = app::core;
namespace md = metadata;
using core::Json;

// A given password replaces the server's own, which lets a test configure a login that differs
// from the working one. The database name is set separately, in SetUp.
inline base::MetadataConnectionSettings settings_of(const ServerParams& pg, std::optional<std::string> password = {}) {
  base::MetadataConnectionSettings s;
  s.host = pg.host;
  s.port = pg.port;
  s.user = pg.user;
  s.password = password.value_or(pg.password);
  return s;
}

//! A browser: keeps the session cookie, sends the Origin of the panel on POSTs.
class Client {
 public:
  explicit Client(int port) : port_(port), cli_("127.0.0.1", port) {
    // Redirects stay visible, so tests can check the 302 and its Location.
    cli_.set_follow_location(false);
    cli_.set_read_timeout(60);
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) {
    add(h);
    auto r = cli_.Get(path, h);
    take(r);
    return r;
  }
  httplib::Result post(const std::string& path, const httplib::Params& form, httplib::Headers h = {}) {
    add(h);
    // Headers is a multimap, so a caller that passes its own Origin would send two. Tests with a
    // foreign Origin use a plain httplib client instead.
    h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    auto r = cli_.Post(path, h, form);
    take(r);
    return r;
  }
  httplib::Result post_json(const std::string& path, const std::string& body, httplib::Headers h = {}) {
    add(h);
    h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    auto r = cli_.Post(path, h, body, "application/json");
    take(r);
    return r;
  }
  Json session(const std::string& key) const { return core::decode_session(cookie_, key); }
  std::string cookie_;

 private:
  void add(httplib::Headers& h) {
    if (!cookie_.empty()) h.emplace("Cookie", "session=" + cookie_);
  }
  void take(const httplib::Result& r) {
    if (!r) return;
    for (const auto& [k, v] : r->headers) {
      if (k != "Set-Cookie" || v.rfind("session=", 0) != 0) continue;
      // Keeps the bare value: in "session=abc; Path=/" the semicolon is at 11, so 3 characters
      // from position 8 give "abc". Without a semicolon the count is huge and substr takes the
      // rest.
      cookie_ = v.substr(8, v.find(';') - 8);
    }
  }
  int port_;
  httplib::Client cli_;
};

inline constexpr const char* kSessionKey = "setup-test-session-key";

class SetupPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = pg_server();
    if (!pg) {
      // Both macros return from SetUp, leaving pg_ unfilled. TearDown still runs then, which is
      // why it tests app_ and pg_.host.
      if (servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    pg_ = *pg;
    dbname_ = unique_name("setup");
    data_ = util::ScopedTempPath::folder();
    env_.set("KELTO_DATA_DIR", data_.path().c_str());
    env_.set("KELTO_SECRET_KEY", nullptr);
    env_.set("KELTO_IN_DOCKER", "0");
    env_.set("KELTO_FERNET_KEY", nullptr);
    app::setup::set_config_local_path_for_tests(data_.path() / "config_local.py");
    md::db::set_metadata_database_name_for_tests(dbname_);
    md::db::set_metadata_server(settings_of(pg_));
    key_ = base::Fernet::generate_key();
    md::set_process_master_key(key_);
    md::_invalidate_setting_cache();
    md::reset_runtime_settings_for_tests();
  }
  void TearDown() override {
    if (app_) app_->stop();
    app::setup::clear_setup_state_cache();
    md::_invalidate_setting_cache();
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
    app::setup::set_config_local_path_for_tests(std::nullopt);
    if (!pg_.host.empty()) drop(dbname_);
  }
  void drop(const std::string& name) {
    try {
      // FORCE ends connections that are still open and would otherwise block the drop. Errors are
      // swallowed so that cleanup cannot fail a test.
      pg_exec(pg_, "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
    } catch (...) {
    }
  }
  // Environment variables the panel should start with have to be set before this call.
  void start() {
    auto cfg = core::web_config_for(kSessionKey, false);
    cfg.templates_dir = source_dir() / "templates";
    cfg.static_dir = source_dir() / "static";
    cfg.vendor_dir = source_dir() / "node_modules";
    app_ = core::build_application(cfg);
    app::setup::clear_setup_state_cache();
    port_ = app_->serve_in_background("127.0.0.1", 6);
  }
  //! The metadata database with the full schema (as after a start), optionally an administrator.
  void make_metadata_db(bool with_admin) {
    // Fails if the database exists already, so call it at most once per test.
    pg_exec(pg_, "CREATE DATABASE \"" + dbname_ + "\"");
    md::ensure_application_schema(true);
    if (with_admin) db_exec("INSERT INTO users (username, password_hash, role) VALUES ('root', 'x', 'admin')");
  }
  void db_exec(const std::string& sql) { pg_exec(pg_, sql, dbname_); }
  std::string db_scalar(const std::string& sql) { return pg_scalar(pg_, sql, dbname_); }
  //! The wizard's form for this server, with an administrator.
  httplib::Params form(const std::string& admin = "boss") const {
    // Carries no master_encryption_key and no source server; tests add those themselves.
    return {{"pg_host", pg_.host},         {"pg_port", std::to_string(pg_.port)},
            {"pg_user", pg_.user},         {"pg_password", pg_.password},
            {"admin_username", admin},     {"admin_password", "Secret-pass1!"},
            {"admin_password_confirm", "Secret-pass1!"}, {"repo_path", (data_.path() / "repo").string()}};
  }
  static std::string page_error(const httplib::Result& r) {
    if (!r) return "(no answer)";
    const auto at = r->body.find("id=\"setup-error\">");
    if (at == std::string::npos) return "";
    // 17 is the length of the marker searched for above, so the text starts right behind it and
    // runs to the next tag.
    const auto from = at + 17;
    return r->body.substr(from, r->body.find('<', from) - from);
  }

  ServerParams pg_;
  std::string dbname_;
  std::string key_;
  util::ScopedTempPath data_;
  ScopedEnv env_;
  // Declared after data_ and env_, so it is destroyed before the folder and the environment it
  // runs with.
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

}  // namespace brenmoor::testing::setup
