/*
 * Runs a web application on a background thread of the test process and sends it real HTTP
 * requests. SetUp points the metadata connector and the base folder at scratch ones, registers
 * hooks and routes, and keeps the port; TearDown undoes this. The request helpers differ only in
 * the call they pass to send, which turns a JSON session into a signed cookie and returns the
 * reply with the session after it. The settings readers go straight to the store, so a test can
 * check what a request saved.
 */
#include "settings_panel.h"

#include <spdlog/spdlog.h>

#include "app/auth/db.h"
#include "app/auth/routes.h"
#include "app/auth/sessions.h"
#include "app/core/application.h"
#include "app/core/state.h"
#include "app/info/info_routes.h"
#include "app/plans/routes.h"
#include "app/settings/save_settings.h"
#include "app/settings/settings_page.h"
#include "app/settings/test_endpoints.h"
#include "base/metadata_connection.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"
#include "metadata/settings_store.h"
#include "support/http_answer.h"
#include "support/web_app.h"

namespace brenmoor::settings_testing {

namespace core = app::core;
namespace fs = std::filesystem;

namespace {
// Shared by the server's configuration and by send, which encodes and decodes cookies itself; with
// two different keys the server would not accept the test's sessions.
constexpr const char* kSessionKey = "settings-test-session-key";
}

void Panel::SetUp() {
  SettingsDb::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked again here before scratch_ is used.
  if (IsSkipped() || HasFatalFailure()) return;
  base::MetadataConnectionSettings s{pg_.host, pg_.port, pg_.user, pg_.password, scratch_->name()};
  // The settings are captured by value because the connector is called long after this function
  // has returned.
  app::auth::set_metadata_connector_for_tests([s] { return base::open_metadata_connection(s); });
  app::auth::clear_session_guard_cache();
  ola_id = std::stoi(scalar("INSERT INTO users (username, password_hash, role) VALUES ('ola', 'x', 'admin') RETURNING id"));
  jan_id = std::stoi(scalar(
      "INSERT INTO users (username, password_hash, role, permissions) VALUES ('jan', 'x', 'user', "
      "'{\"can_settings\": false, \"can_logs\": false, \"can_backup_restore\": false}') RETURNING id"));

  dir_ = std::make_unique<util::ScopedTempPath>(util::ScopedTempPath::folder({}, "settings-test-"));
  saved_base_ = core::base_dir();
  core::set_base_dir_for_tests(dir_->path());
  fs::create_directories(core::log_dir());

  auto cfg = ::brenmoor::testing::source_web_config(kSessionKey);
  cfg.upload_dir = dir_->path();
  app_ = std::make_unique<core::WebApp>(cfg);
  ::brenmoor::testing::use_panel_texts(*app_);
  app_->set_context_provider(app::auth::inject_nav_permissions);
  app_->set_error_handler(core::internal_error);
  app::auth::register_hooks(*app_);
  app::auth::register_routes(app_->routes());
  app_->routes().add("/dashboard", {"GET"}, "dashboard", [](core::Request&) { return core::text("dashboard"); });
  app::settings::register_save_routes(app_->routes());
  app::settings::register_test_routes(app_->routes());
  app::settings::register_routes(app_->routes());  // the page and its live status, beside the tests
  app::info::register_routes(app_->routes());
  app::plans::register_routes(app_->routes());  // the plan wizard's pickers
  port_ = app_->serve_in_background("127.0.0.1", 2);
}

void Panel::TearDown() {
  // app_ is null when SetUp returned early. The server stops first, so no request is running when
  // the base folder, connector and database go away.
  if (app_) {
    app_->stop();
    app_.reset();
  }
  // Empty means SetUp never got as far as replacing the base folder.
  if (!saved_base_.empty()) core::set_base_dir_for_tests(saved_base_);
  app::auth::set_metadata_connector_for_tests({});
  dir_.reset();
  SettingsDb::TearDown();
}

// The user_id is only a placeholder: send overwrites it with the id found by username.
json Panel::admin(const std::string& lang) {
  json s = {{"user", "ola"}, {"role", "admin"}, {"user_id", 1}};
  if (!lang.empty()) s["lang"] = lang;
  return s;
}

// These permissions repeat the ones SetUp stores in jan's row; change both together.
json Panel::jan() {
  return {{"user", "jan"},
          {"role", "user"},
          {"user_id", 2},
          {"permissions", {{"can_settings", false}, {"can_logs", false}, {"can_backup_restore", false}}}};
}

Answer Panel::send(const std::string&, const std::string&, const json& session,
                   const std::function<httplib::Result(httplib::Client&, const httplib::Headers&)>& call) {
  httplib::Client cli("127.0.0.1", port_);
  // A redirect comes back as the answer itself, so tests can check its status and the session it
  // sets.
  cli.set_follow_location(false);
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  // Works on a copy, since the sign-in below adds to the session and the caller's object must stay
  // as it was.
  json live = session;
  // A signed-in session counts only with its server-side record.
  if (live.is_object() && live.contains("user") && !live.contains(app::auth::SESSION_ID)) {
    const std::string id_text =
        scalar("SELECT id FROM users WHERE username = '" + live["user"].get<std::string>() + "'");
    // A username with no row gets id 0 instead of making stoll throw.
    const long long id = id_text.empty() ? 0 : std::stoll(id_text);
    live["user_id"] = id;
    // Has to run before the cookie is encoded, so that the cookie carries what sign-in puts into
    // the session. A session that already has SESSION_ID skips this block and is sent as given.
    app::auth::start_session(live, live["user"].get<std::string>(), id, "127.0.0.1");
  }
  // An empty object, as from nobody(), sends no cookie at all.
  if (live.is_object() && !live.empty()) h.emplace("Cookie", "session=" + core::encode_session(live, kSessionKey));
  auto r = call(cli, h);
  Answer a = testing::answer_of(r);
  a.session = testing::session_after(r, live, kSessionKey);
  return a;
}

Answer Panel::get(const std::string& path, const json& session) {
  return send("GET", path, session, [&](httplib::Client& c, const httplib::Headers& h) { return c.Get(path, h); });
}

Answer Panel::post_form(const std::string& path, const json& session, const httplib::Params& form) {
  return send("POST", path, session,
              [&](httplib::Client& c, const httplib::Headers& h) { return c.Post(path, h, form); });
}

Answer Panel::post_json(const std::string& path, const json& session, const json& body) {
  return send("POST", path, session, [&](httplib::Client& c, const httplib::Headers& h) {
    return c.Post(path, h, body.dump(), "application/json");
  });
}

Answer Panel::post_multipart(const std::string& path, const json& session, const std::vector<Part>& parts) {
  httplib::MultipartFormDataItems items;
  // Filled by position: name, content, filename, content type.
  for (const auto& p : parts) items.push_back({p.name, p.content, p.filename, p.content_type});
  return send("POST", path, session,
              [&](httplib::Client& c, const httplib::Headers& h) { return c.Post(path, h, items); });
}

std::string Panel::setting(const std::string& key) {
  metadata::_invalidate_setting_cache();
  return metadata::get_setting("app", key).value_or("<none>");
}

std::map<std::string, std::string> Panel::all_settings() {
  std::map<std::string, std::string> out;
  metadata::_invalidate_setting_cache();
  auto conn = metadata::db::Conn::open();
  // The query supplies only the keys; values go through get_setting, as in setting(). A listed key
  // for which it returns nothing shows as "<unreadable>".
  for (const auto& r : conn.exec("SELECT key FROM settings WHERE category = 'app' ORDER BY key"))
    out[*r[0]] = metadata::get_setting("app", *r[0]).value_or("<unreadable>");
  return out;
}

std::string Panel::notice(const Answer& a) {
  auto it = a.session.find("_flashes");
  // No notice, or a _flashes entry that is not a list, gives "".
  if (it == a.session.end() || !it->is_array() || it->empty()) return "";
  std::string out;
  for (const auto& f : *it) {
    // Several notices are joined by line breaks in queue order: ("success", "Saved") then
    // ("error", "Bad") gives "success|Saved", a line break, "error|Bad".
    if (!out.empty()) out += "\n";
    out += f.value("category", "") + "|" + f.value("message", "");
  }
  return out;
}

}  // namespace brenmoor::settings_testing
