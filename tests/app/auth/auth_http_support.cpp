/*
 * Runs a whole panel inside the test process and drives it over real HTTP. Panel builds a scratch
 * database, points the metadata layer and the auth connector at it, empties the throttles, and
 * then starts a WebApp with the auth hooks and routes on a background port. Browser keeps the
 * session cookie from one answer and sends it with the next request, as a cookie jar does.
 * Connector, mail sender, throttles and guard cache are shared by the process, so one Panel should
 * live at a time, and its destructor stops the server before taking the rest apart.
 */
#include "auth_http_support.h"

#include "metadata/metadata_db.h"

#include "app/core/guard.h"

#include "app/auth/db.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/throttle.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "support/web_app.h"

#include <fstream>

#include <spdlog/spdlog.h>

namespace brenmoor::testing::auth {
namespace core = app::core;

// The order matters: password_reset_tokens refers to users, so users must exist first. Deleting a
// user also deletes that user's tokens through the cascade.
const char* kFullSchema = R"SQL(
CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL,
  password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', blocked BOOLEAN DEFAULT false,
  permissions TEXT, email VARCHAR(255), language VARCHAR(10) DEFAULT 'en');
CREATE TABLE password_reset_tokens (token VARCHAR(64) PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, expires_at TIMESTAMP NOT NULL);
CREATE TABLE audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT,
  success BOOLEAN DEFAULT true);
CREATE TABLE db_servers (id SERIAL PRIMARY KEY, name TEXT);
)SQL";

Panel::Panel(const ServerParams& pg, const char* schema, std::vector<std::string> trusted_proxies) {
  spdlog::set_level(spdlog::level::err);  // the settings reload at sign-in has no metadata server here
  db_ = std::make_unique<ScratchPgDatabase>(pg);
  db_->exec(schema);
  // Timestamps must not depend on the server's zone: this database lives 14 hours ahead of UTC.
  db_->exec("ALTER DATABASE \"" + db_->name() + "\" SET timezone TO 'Pacific/Kiritimati'");
  // This connection is opened after the ALTER DATABASE above, and PostgreSQL applies such a
  // setting only to sessions started later.
  base::MetadataConnectionSettings settings{pg.host, pg.port, pg.user, pg.password, db_->name()};
  app::auth::set_metadata_connector_for_tests([settings] { return base::open_metadata_connection(settings); });
  // The rest of the metadata layer (setup gate, settings) looks at the same scratch database.
  metadata::db::set_metadata_server(settings);
  metadata::db::set_metadata_database_name_for_tests(db_->name());
  // The sender runs on a server thread while the test thread may be reading, hence the lock. It
  // captures this, so it must be removed before the Panel is gone. Returning true reports the mail
  // as sent.
  app::auth::set_password_reset_sender([this](const app::auth::PasswordResetMail& m) {
    std::lock_guard lock(mu_);
    mails_.push_back(m);
    return true;
  });
  // The throttles outlive a Panel, and tests reuse the same names and addresses. Without clearing
  // them, and the session cache below, failures and lookups of an earlier test would count in this
  // one.
  app::auth::login_throttle().clear();
  app::auth::login_throttle().set_clock_for_tests({});
  app::auth::reset_request_throttle().clear();
  app::auth::account_login_throttle().clear();
  app::auth::password_check_throttle().clear();
  app::auth::account_login_throttle().set_clock_for_tests({});
  app::auth::reset_account_throttle().clear();
  app::auth::clear_session_guard_cache();

  core::WebConfig cfg;
  cfg.session_key = kSessionKey;
  cfg.templates_dir = source_dir() / "templates";
  if (!std::filesystem::exists(cfg.templates_dir / "layout.html")) {
    // No page layout yet: our pages inside a bare one.
    templates_ = std::make_unique<util::ScopedTempPath>(util::ScopedTempPath::folder({}, "auth-templates-"));
    for (const char* t : {"login.html", "forgot_password.html", "reset_password.html"})
      std::filesystem::copy_file(cfg.templates_dir / t, templates_->path() / t);
    // The triple braces insert the page content without HTML escaping. The temporary stream is
    // closed at the end of the statement, so the layout is complete on disk before the app is
    // created.
    std::ofstream(templates_->path() / "layout.html")
        << "<!DOCTYPE html><html><body>{{{content}}}</body></html>\n";
    cfg.templates_dir = templates_->path();
  }
  cfg.static_dir = source_dir() / "static";
  cfg.vendor_dir = source_dir() / "node_modules";
  cfg.trusted_proxies = std::move(trusted_proxies);
  app_ = std::make_unique<core::WebApp>(cfg);
  ::brenmoor::testing::use_panel_texts(*app_);
  app_->set_context_provider(app::auth::inject_nav_permissions);
  // The hooks in the order the panel installs them: the cross-site guard first.
  app_->add_before_request(core::_reject_cross_site_mutations);
  app::auth::register_hooks(*app_);
  app::auth::register_routes(app_->routes());
  app_->routes().add("/dashboard", {"GET"}, "dashboard",
                     [](core::Request&) { return core::text("dashboard"); });
  // The server starts last, when hooks, routes and context provider are in place. The port it
  // reports is what each Browser must be given.
  port_ = app_->serve_in_background("127.0.0.1", 4);
}

// The server is stopped first because its threads use the connector, the sender and the database.
// Left to member destruction, mails_ and mu_ would go before app_, since members are destroyed in
// reverse order of declaration. The database is dropped last.
Panel::~Panel() {
  app_->stop();
  app_.reset();
  app::auth::set_metadata_connector_for_tests({});
  metadata::db::set_metadata_server(std::nullopt);
  metadata::db::set_metadata_database_name_for_tests("Brenmoor");
  app::auth::set_password_reset_sender({});
  db_.reset();
}

// Returns a copy made under the lock, so the caller can walk it while a server thread adds another
// mail.
std::vector<app::auth::PasswordResetMail> Panel::mails() {
  std::lock_guard lock(mu_);
  return mails_;
}

// Both extra strings are pasted into the SQL and start with a comma, for example ", role" with ",
// 'admin'". They must name and fill the same number of columns, and a text value brings its own
// quotes.
int Panel::add_user(const std::string& name, const std::string& password, const std::string& extra_columns,
                    const std::string& extra_values) {
  const std::string hash = app::auth::hash_password(password);
  return std::stoi(db_->scalar("INSERT INTO users (username, password_hash" + extra_columns + ") VALUES ('" +
                               name + "', '" + hash + "'" + extra_values + ") RETURNING id"));
}

std::string Panel::last_audit(const std::string& column) {
  return db_->scalar("SELECT COALESCE(" + column +
                     "::text, '<null>') FROM audit_log ORDER BY id DESC LIMIT 1");
}

Browser::Browser(int port) : cli_("127.0.0.1", port), origin_("http://127.0.0.1:" + std::to_string(port)) {
  // Redirects are not followed, so a test sees the 302 and its Location itself.
  cli_.set_follow_location(false);
  cli_.set_read_timeout(30, 0);
}

// Keeps the value between the eight characters of "session=" and the first semicolon:
// "session=abc; Path=/" gives abc. A failed request or an answer without that cookie leaves the
// old value in place, and an empty value signs the browser out.
void Browser::take_cookie(const httplib::Result& r) {
  if (!r) return;
  for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it) {
    const auto& v = it->second;
    if (v.rfind("session=", 0) != 0) continue;
    auto semi = v.find(';');
    cookie_ = v.substr(8, semi == std::string::npos ? std::string::npos : semi - 8);
  }
}

namespace {
httplib::Headers with_cookie(httplib::Headers h, const std::string& cookie) {
  if (!cookie.empty()) h.emplace("Cookie", "session=" + cookie);
  return h;
}
}  // namespace

// Headers are a multimap, so adding without the check would send a second Origin next to the one a
// test chose.
httplib::Headers Browser::with_origin(httplib::Headers h) const {
  if (h.find("Origin") == h.end()) h.emplace("Origin", origin_);
  return h;
}

httplib::Result Browser::get(const std::string& path, httplib::Headers headers) {
  auto r = cli_.Get(path, with_cookie(std::move(headers), cookie_));
  take_cookie(r);
  return r;
}

httplib::Result Browser::post_form(const std::string& path, const httplib::Params& params,
                                   httplib::Headers headers) {
  auto r = cli_.Post(path, with_cookie(with_origin(std::move(headers)), cookie_), params);
  take_cookie(r);
  return r;
}

httplib::Result Browser::post_json(const std::string& path, const std::string& body,
                                   httplib::Headers headers) {
  auto r = cli_.Post(path, with_cookie(with_origin(std::move(headers)), cookie_), body, "application/json");
  take_cookie(r);
  return r;
}

nlohmann::json Browser::session() const { return core::decode_session(cookie_, kSessionKey); }

// A refused sign-in renders the form again with status 200, so only a redirect away from "/"
// counts as success. No answer at all is a failure too.
bool Browser::sign_in(const std::string& user, const std::string& password) {
  auto r = post_form("/", {{"username", user}, {"password", password}});
  // A signed-in user lands on the first section they hold, or on the page that says they hold none.
  return r && r->status == 302 && r->get_header_value("Location") != "/";
}

}  // namespace brenmoor::testing::auth
