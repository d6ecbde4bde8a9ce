#pragma once
// The whole panel as the process builds it (every area's routes and hooks, the real front) on a
// scratch metadata database with the schema made, an administrator "root" and a user "nobody"
// without rights. A suite changes the environment or the front's configuration in its own SetUp
// before calling this one's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "app/auth/access.h"
#include "app/auth/passwords.h"
#include "app/core/application.h"
#include "app/core/setup_gate.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::testing {

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;

//! A route as a test calls it (the file that registers it, for messages).
struct Route {
  std::string method, path, file;
};

class WholePanel : public ::testing::Test {
 protected:
  //! Changes the front's configuration before it is built (the staging bound of a test).
  virtual void configure(core::WebConfig&) {}

  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    if (!pg) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    db_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
    data_ = brenmoor::util::ScopedTempPath::folder();
    env_.set("KELTO_DATA_DIR", data_.path().c_str());
    env_.set("KELTO_SECRET_KEY", nullptr);
    md::db::set_metadata_database_name_for_tests(db_->name());
    brenmoor::base::MetadataConnectionSettings s;
    s.host = pg->host;
    s.port = pg->port;
    s.user = pg->user;
    s.password = pg->password;
    md::db::set_metadata_server(s);
    md::set_process_master_key(brenmoor::base::Fernet::generate_key());
    md::reset_schema_state_for_tests();
    md::_invalidate_setting_cache();
    ASSERT_TRUE(md::ensure_application_schema(true));
    db_->exec("INSERT INTO users (username, password_hash, role) VALUES ('root', '" +
              brenmoor::app::auth::hash_password("Root-Pass-1!") + "', 'admin')");
    db_->exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('nobody', '" +
              brenmoor::app::auth::hash_password("Nobody-Pass-1!") + "', 'user', '{}')");
    auto cfg = core::web_config_for("route-walk-session-key", false);
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    configure(cfg);
    app_ = core::build_application(cfg);
    core::clear_setup_state_cache();
    brenmoor::app::auth::reset_polled_audit_marks_for_tests();
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    if (app_) app_->stop();
    md::_invalidate_setting_cache();
    md::reset_schema_state_for_tests();
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    c.set_read_timeout(30);
    return c;
  }
  std::string sign_in(const std::string& user, const std::string& password) {
    auto c = client();
    auto r = c.Post("/", httplib::Headers{{"Origin", origin()}},
                    httplib::Params{{"username", user}, {"password", password}});
    if (!r || r->status != 302) return "";
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("session=", 0) == 0) return v.substr(0, v.find(';'));
    return "";
  }
  long long denials() { return std::stoll(db_->scalar("SELECT count(*) FROM audit_log WHERE success = false")); }
  httplib::Result call(const Route& r, const std::string& cookie) {
    auto c = client();
    // The panel's own origin, as its pages send it: the cross-site guard lets the call reach the route.
    httplib::Headers h{{"Accept", "application/json"}, {"Origin", origin()}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    if (r.method == "GET") return c.Get(r.path, h);
    if (r.method == "DELETE") return c.Delete(r.path, h);
    if (r.method == "PUT") return c.Put(r.path, h, "", "application/x-www-form-urlencoded");
    return c.Post(r.path, h, "", "application/x-www-form-urlencoded");
  }

  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> db_;
  brenmoor::util::ScopedTempPath data_;
  brenmoor::testing::ScopedEnv env_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};


}  // namespace brenmoor::testing
