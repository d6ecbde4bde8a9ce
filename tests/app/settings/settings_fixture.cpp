/*
 * Runs the whole web application in the test process, on a loopback port over a scratch PostgreSQL
 * database, and sends it HTTP requests as a chosen user. The constructor points process-wide state
 * (master key, metadata server, connector, caches) at the scratch database before the application
 * is built, and the destructor takes that state back once serving has stopped. Because the state
 * is shared by the process, two panels alive together would both follow the later one. Requests
 * pass through one sender, which first gives the session a database account and a signed cookie;
 * the answers are then read as text with the page helper at the end.
 */
#include "settings_fixture.h"

#include <chrono>
#include <regex>

#include "app/auth/db.h"
#include "app/auth/passwords.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/core/guard.h"
#include "app/settings/lists.h"
#include "app/settings/settings_page.h"
#include "app/settings/test_endpoints.h"
#include "base/config.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "storage/repo_access.h"
#include "support/http_answer.h"
#include "support/web_app.h"
#include "util/crypto.h"

namespace brenmoor::testing::settings {

namespace core = app::core;
namespace auth = app::auth;
namespace md = metadata;

namespace {
// The same key goes into the application's config and into the cookies built by send; with two
// different keys the cookies would not be accepted.
constexpr const char* kSessionKey = "settings-test-session-key";

// Makes an SQL string literal by doubling each apostrophe: o'neil becomes 'o''neil'.
std::string sql_text(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
}

// db_ is initialised before the body runs, so its name is known when the metadata settings are
// filled in.
Panel::Panel(const ServerParams& pg) : db_(pg) {
  // The key must be in place before anything is sealed or opened, the server settings before the
  // schema step connects, and the caches are dropped last so that values from an earlier panel's
  // database are not read here.
  md::set_process_master_key(kMasterKey);
  base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, db_.name()};
  md::db::set_metadata_server(s);
  md::db::set_metadata_database_name_for_tests(db_.name());
  // The lambda holds its own copy of s, so it stays usable after the constructor returns.
  auth::set_metadata_connector_for_tests([s] { return base::open_metadata_connection(s); });
  if (!md::ensure_application_schema(true)) throw std::runtime_error("schema step failed");
  md::_invalidate_setting_cache();
  auth::clear_session_guard_cache();

  auto cfg = ::brenmoor::testing::source_web_config(kSessionKey);
  app_ = std::make_unique<core::WebApp>(cfg);
  ::brenmoor::testing::use_panel_texts(*app_);
  app_->set_context_provider(auth::inject_nav_permissions);
  auth::register_hooks(*app_);
  app_->add_before_request(core::_refuse_unreadable_ids);  // as the panel installs it
  auth::register_routes(app_->routes());
  app_->routes().add("/dashboard", {"GET"}, "dashboard", [](core::Request&) { return core::text("dashboard"); });
  app::settings::register_routes(app_->routes());
  app::settings::register_test_routes(app_->routes());  // "Test connection" beside "Test and save"
  port_ = app_->serve_in_background("127.0.0.1", 4);
}

// Members are destroyed after this body, so the scratch database still exists while the late
// probes finish; the connector is withdrawn only after that wait.
Panel::~Panel() {
  app_->stop();
  app_.reset();
  // Probes the page stopped waiting for still run against this database's rows.
  app::settings::wait_for_probes(std::chrono::seconds(30));
  auth::set_metadata_connector_for_tests({});
  md::db::set_metadata_server(std::nullopt);
  md::db::set_metadata_database_name_for_tests("Brenmoor");
  md::_invalidate_setting_cache();
}

// The insert returns the new id as text for stoi. Empty permissions are stored as NULL, not as an
// empty string.
int Panel::add_user(const std::string& name, const std::string& password, const std::string& role,
                    const std::string& permissions) {
  return std::stoi(db_.scalar("INSERT INTO users (username, password_hash, role, permissions) VALUES ('" + name +
                              "', '" + auth::hash_password(password) + "', '" + role + "', " +
                              (permissions.empty() ? std::string("NULL") : "'" + permissions + "'") +
                              ") RETURNING id"));
}

// COALESCE matters because || with a NULL operand yields NULL, which would lose the action and the
// result as well.
std::string Panel::last_audit() {
  return db_.scalar(
      "SELECT action_type || '|' || success::text || '|' || COALESCE(details, '') FROM audit_log ORDER BY id DESC "
      "LIMIT 1");
}

// Writes the sealed bytes in PostgreSQL's hex form: the bytes "AB" would read '\x4142'::bytea.
std::string Panel::sealed_literal(const std::string& secret) {
  return "'\\x" + util::hex_encode(md::seal_secret(secret)) + "'::bytea";
}

Answer Panel::get(const std::string& path, const nlohmann::json& session) { return send("GET", path, session, {}); }
Answer Panel::post(const std::string& path, const nlohmann::json& session, const httplib::Params& form) {
  return send("POST", path, session, form);
}

Answer Panel::post_json(const std::string& path, const nlohmann::json& session, const nlohmann::json& body) {
  return send("POST", path, session, {}, body);
}

// A null session sends no cookie, which is how the tests act as a signed-out visitor.
Answer Panel::send(const std::string& method, const std::string& path, const nlohmann::json& session,
                   const httplib::Params& form, const std::optional<nlohmann::json>& body) {
  httplib::Client cli("127.0.0.1", port_);
  // Redirects are left unfollowed so that tests can check the 302 and its location.
  cli.set_follow_location(false);
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  nlohmann::json live = session;
  // A signed-in session is honoured only with its server-side record and its account, whose role
  // and rights win over the cookie's; the configured administrator has no row.
  if (live.is_object() && live.contains("user")) {
    const std::string name = live["user"].get<std::string>();
    std::string id = db_.scalar("SELECT id FROM users WHERE username=" + sql_text(name));
    // An unknown name gets a row on first use; a name that already has one keeps that row's role
    // and rights, whatever the session says.
    if (id.empty() && name != base::base_config().USERNAME) {
      const std::string permissions = live.contains("permissions") ? live["permissions"].dump() : "{}";
      id = db_.scalar("INSERT INTO users (username, password_hash, role, permissions) VALUES (" + sql_text(name) +
                      ", 'x', " + sql_text(live.value("role", "user")) + ", " + sql_text(permissions) +
                      ") RETURNING id");
    }
    // Replaces the id the caller passed with the real row's id, or with 0 for the configured
    // administrator.
    live["user_id"] = id.empty() ? 0LL : std::stoll(id);
    auth::start_session(live, name, live["user_id"].get<long long>(), "127.0.0.1");
  }
  if (!live.is_null()) h.emplace("Cookie", "session=" + core::encode_session(live, kSessionKey));
  // Started after the account and session work, so seconds covers the HTTP exchange alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = method != "POST" ? cli.Get(path, h)
           : body           ? cli.Post(path, h, body->dump(), "application/json")
                            : cli.Post(path, h, form);
  Answer a = answer_of(r);
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return a;
}

nlohmann::json admin_session(const std::string& name, int id, const std::string& lang) {
  return {{"user", name}, {"role", "admin"}, {"user_id", id}, {"lang", lang}};
}
nlohmann::json settings_user_session(const std::string& name, int id) {
  return {{"user", name}, {"role", "user"}, {"user_id", id}, {"permissions", {{"can_settings", true}}}};
}
nlohmann::json plain_user_session(const std::string& name, int id) {
  return {{"user", name}, {"role", "user"}, {"user_id", id}, {"permissions", {{"can_dashboard", true}}}};
}

// Finds the id, steps back to the "<" of its tag to learn the tag name, then reads up to the first
// matching closing tag: <p id="e">No <b>host</b></p> gives "No host". An element nested in one of
// its own kind would end the text early, and "" can mean either an absent or a blank element.
std::string element_text(const std::string& html, const std::string& id) {
  const std::string marker = "id=\"" + id + "\"";
  auto at = html.find(marker);
  if (at == std::string::npos) return "";
  at = html.find('>', at);
  // The element's own text up to its closing tag of the same kind, nested tags stripped.
  auto open = html.rfind('<', at);
  const std::string tag = html.substr(open + 1, html.find_first_of(" >", open) - open - 1);
  auto end = html.find("</" + tag + ">", at);
  std::string inner = html.substr(at + 1, end - at - 1);
  inner = std::regex_replace(inner, std::regex("<[^>]*>"), "");
  // &amp; is decoded last, so "&amp;lt;" ends as the text "&lt;" and not as "<".
  for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (size_t p; (p = inner.find(from)) != std::string::npos;) inner.replace(p, std::string(from).size(), to);
  inner = std::regex_replace(inner, std::regex("\\s+"), " ");
  while (!inner.empty() && inner.front() == ' ') inner.erase(0, 1);
  while (!inner.empty() && inner.back() == ' ') inner.pop_back();
  return inner;
}

}  // namespace brenmoor::testing::settings
