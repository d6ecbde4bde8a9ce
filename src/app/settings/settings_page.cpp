/*
 * Serves the settings page and the small JSON endpoints that its script asks for the live state of
 * one server or repository. A POST to the page is matched by its form_type to a handler, which
 * works on a shared FormContext and leaves its messages in a PageResult. The lists are then read
 * afresh, and page_context combines them with the application settings and those messages into the
 * template's data. The status endpoints bypass all this: they read the rows, pick one by id and
 * probe it. Access is checked before the database is opened on either path.
 */
#include "app/settings/settings_page.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/auth/permissions.h"
#include "app/core/request_ids.h"
#include "app/plans/clock.h"
#include "app/settings/app_settings_view.h"
#include "app/settings/host_paths.h"
#include "app/settings/lists.h"
#include "app/settings/user_rights_view.h"
#include "archive/backup_naming.h"
#include "base/config.h"
#include "base/translations.h"
#include "docker/docker_backup_host.h"
#include "metadata/runtime_settings.h"
#include "reports/report_layout.h"
#include "storage/repo_usage.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;
using core::Json;
using core::Request;
using core::Response;

namespace {

using Handler = void (*)(FormContext&);
// Ties a posted form_type to its handler. Handlers return nothing: they report through the
// PageResult in their FormContext, or throw MissingField.
struct FormRoute {
  const char* type;
  Handler handler;
};
// Compared in this order, exactly; the cleanup redirect is handled apart.
constexpr FormRoute kForms[] = {
    {"add_server", add_server}, {"edit_server", edit_server}, {"docker_backup_host", docker_backup_host},
    {"add_repo", add_repo},     {"edit_repo", edit_repo},     {"add_user", add_user_form},
    {"delete_server", delete_server}, {"delete_repo", delete_repo}, {"delete_user", delete_user_form},
};

// An absent message becomes JSON null, which the template can tell apart from an empty text.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json permission_sections(const std::string& lang) {
  Json out = Json::array();
  for (const auto& s : auth::PERMISSION_SECTIONS)
    out.push_back(Json{{"key", s.key}, {"label", base::get_text(lang, s.label)}});
  return out;
}

// Goes through the full column table and marks which columns the saved layout has on, so columns
// that are switched off are listed too and can be switched on again.
Json report_column_groups(const nlohmann::ordered_json& layout) {
  Json out = Json::array();
  for (const auto& op : reports::REPORT_COLUMNS) {
    const auto on = reports::enabled_column_keys(layout, op.operation_type);
    Json cols = Json::array();
    for (const auto& c : op.columns)
      cols.push_back(Json{{"key", c.key},
                          {"label", c.label},
                          {"enabled", std::find(on.begin(), on.end(), std::string(c.key)) != on.end()}});
    out.push_back(Json{{"type", op.operation_type}, {"columns", cols}});
  }
  return out;
}

// The switches every report shares, with the page's labels.
Json report_common_flags(const nlohmann::ordered_json& layout, const std::string& lang) {
  static const std::map<std::string_view, const char*> labels = {{"show_logo", "Show the logo"},
                                                                {"show_header_text", "Show the header text"},
                                                                {"show_generated_at", "Show when it was made"},
                                                                {"show_retention_footer", "Show the retention note"}};
  // A flag missing from the saved layout takes its default from COMMON_DEFAULTS, and a flag
  // without an entry in labels shows its own key. A flag added to that table therefore appears
  // here even before it has a label.
  const auto on = reports::common_flags(layout);
  Json out = Json::array();
  for (const auto& [flag, dflt] : reports::COMMON_DEFAULTS) {
    const std::string key(flag);
    const auto it = labels.find(flag);
    out.push_back(Json{{"key", key},
                       {"label", it == labels.end() ? key : base::get_text(lang, it->second)},
                       {"enabled", on.contains(key) ? on[key].get<bool>() : dflt}});
  }
  return out;
}

Json repo_usage_rows() {
  const auto cached = storage::get_repo_usage();
  // Uses the cached usage figures and does not measure anything here. With no cached result the
  // list is empty and has_repo_usage becomes false.
  std::vector<storage::RepoUsageRow> rows = cached ? *cached : std::vector<storage::RepoUsageRow>{};
  // Inside a container the stored paths are the container's own, so they are translated to what
  // the host shows. Only this copy of the rows changes, not the cache.
  if (in_docker_runtime() && !rows.empty()) {
    const std::string host = _docker_backup_host_path();
    for (auto& r : rows)
      if (!r.path.empty()) r.path = to_display_path(r.path, host.empty() ? std::nullopt : std::optional(host));
  }
  Json out = Json::array();
  for (const auto& r : rows) {
    Json j = r;
    // A bucket has no disk to measure: no size or free-space figure, not 0 B.
    const std::string none = "—";
    j["total_text"] = r.total > 0 ? util::format_byte_size(r.total) : none;
    j["used_text"] = r.total > 0 ? util::format_byte_size(r.used) : none;
    j["free_text"] = r.total > 0 ? util::format_byte_size(r.free) : none;
    j["backups_text"] = util::format_byte_size(r.used_by_backups);
    // The fraction is cut off, not rounded: 999 used of 1000 gives 99. The test on total also
    // keeps a row without a size from dividing by zero.
    j["used_percent"] = r.total > 0 ? static_cast<int>(100.0 * static_cast<double>(r.used) / r.total) : 0;
    out.push_back(j);
  }
  return out;
}

// The selects and toggles of the application settings tab, built from the map so the template
// stays plain: value, selected flags.
Json choices(const std::vector<std::pair<std::string, std::string>>& options, const std::string& current,
             const std::string& lang) {
  Json out = Json::array();
  for (const auto& [value, label] : options)
    out.push_back(Json{{"value", value}, {"label", base::get_text(lang, label)}, {"selected", value == current}});
  return out;
}

// The tab a form's answer opens on: the one the form belongs to.
std::string tab_for_form(const std::string& type) {
  // docker_backup_host has no "repo" in its name and has to be listed by hand. Matching is by
  // substring: "delete_user" gives "users", while an empty or unknown type falls through to
  // "servers". A new form type must fit this scheme or be added here.
  if (type.find("repo") != std::string::npos || type == "docker_backup_host") return "repos";
  if (type.find("user") != std::string::npos) return "users";
  return "servers";
}

// Takes the three lists by value because it adds fields to them and then moves them into the
// context; settings gives up its own copies in the call.
Json page_context(Request& req, const PageResult& result, const std::string& tab, Json servers, Json repos,
                  Json users, bool manage_all) {
  const std::string lang = auth::session_language(req.session());
  const auto app = build_app_settings();
  const bool docker = in_docker_runtime();

  Json presets = Json::array();
  // The pattern in force decides which preset is marked as selected. With a pattern of the user's
  // own, none of them is.
  const std::string pattern = app.value("backup_filename_pattern", std::string(archive::DEFAULT_PATTERN));
  for (const auto& p : archive::FILENAME_PRESETS)
    presets.push_back(Json{{"id", p.id},
                           {"label_key", p.label_key},
                           {"label", base::get_text(lang, p.label_key)},
                           {"pattern", p.pattern},
                           {"example", p.example},
                           {"selected", p.pattern == pattern}});
  const std::string zone = app.contains("timezone") ? app["timezone"].get<std::string>() : std::string();
  Json zones = Json::array();
  for (const auto& z : plans::list_iana_timezone_choices())
    zones.push_back(Json{{"value", z.value}, {"label", z.label}, {"selected", z.value == zone}});

  // Default repository and server choices.
  const std::string active_repo = app.value("active_repository_id", "");
  const std::string active_server = app.value("active_db_server_id", "");
  // The setting holds the id as text, so the number is converted before comparing: id 7 matches
  // "7". An unset default is an empty string and matches no row.
  for (auto& r : repos) r["is_default"] = std::to_string(r["id"].get<int>()) == active_repo;
  for (auto& s : servers) s["is_default"] = std::to_string(s["id"].get<int>()) == active_server;
  const std::string me = auth::session_user(req.session()).value_or("");
  for (auto& u : users) u["is_self"] = u.value("username", "") == me;
  // Must run while servers still holds its rows, that is, before the moves below. Without the
  // right to manage all users the editor data is left out.
  if (manage_all) add_rights_editor(users, servers, lang);

  // A focus set by a handler, for example on a refused form, takes precedence over the tab derived
  // from the form type. Any value other than "repos" or "users" opens the servers tab.
  const std::string focus = result.settings_focus.value_or(tab);
  // The lists are moved into the context (the zone list alone is hundreds of rows).
  const bool has_servers = !servers.empty(), has_repos = !repos.empty();
  // has_servers and has_repos are worked out above because the lists no longer hold their rows
  // once moved. has_repo_usage starts as false here and gets its real value after the context is
  // built.
  Json ctx{
      {"title", base::get_text(lang, "Settings")},
      {"servers", std::move(servers)},
      {"repos", std::move(repos)},
      {"users", std::move(users)},
      {"manage_all_users", manage_all},
      {"users_isolation", false},
      {"permission_sections", permission_sections(lang)},
      {"app_settings", Json(app)},
      // What an empty mail field stands for: the defaults nobody set, shown, never stored.
      {"mail_placeholders",
       {{"smtp_server", base::DEFAULT_SMTP_SERVER},
        {"email_from", base::DEFAULT_EMAIL_FROM},
        {"email_to", base::DEFAULT_EMAIL_TO},
        {"email_user", base::DEFAULT_EMAIL_USER}}},
      {"repo_usage", repo_usage_rows()},
      {"add_user_error", opt(result.add_user_error)},
      {"repo_error", opt(result.repo_error)},
      {"repo_info", opt(result.repo_info)},
      {"server_error", opt(result.server_error)},
      {"settings_focus", opt(result.settings_focus)},
      {"backup_filename_presets", std::move(presets)},
      {"in_docker", docker},
      {"docker_backup_host_path", docker ? _docker_backup_host_path() : std::string()},
      {"docker_backup_can_remount", docker && docker::backup_host_apply_status().can_remount},
      {"timezone_choices", std::move(zones)},
      {"report_column_groups", report_column_groups(app["report_layout"])},
      {"report_common_flags", report_common_flags(app["report_layout"], lang)},
      // Page helpers.
      {"has_servers", has_servers},
      {"has_repos", has_repos},
      {"has_repo_usage", false},
      {"tab_repos", focus == "repos"},
      {"tab_users", focus == "users"},
      {"tab_servers", focus != "repos" && focus != "users"},
      {"cert_mode_choices",
       choices({{"internal", "Built-in certificate"}, {"pfx", "PFX file"}, {"pem", "PEM files"}},
               app.value("cert_mode", "internal"), lang)},
      {"report_language_choices",
       choices({{"pl", "Polish"}, {"en", "English"}}, app.value("report_language", "pl"), lang)},
      {"webhook_format_choices", choices({{"generic", "Generic JSON"},
                                          {"slack", "Slack"},
                                          {"teams", "Microsoft Teams"},
                                          {"discord", "Discord"}},
                                         app.value("alert_webhook_format", "generic"), lang)},
      {"compression_choices", choices({{"0", "0"},
                                       {"1", "Compression preset 1"},
                                       {"2", "2"},
                                       {"3", "Compression preset 3"},
                                       {"4", "4"},
                                       {"5", "5"},
                                       {"6", "Compression preset 6"},
                                       {"7", "7"},
                                       {"8", "8"},
                                       {"9", "Compression preset 9"}},
                                      app.value("kvz_compression_level", "6"), lang)},
      {"verbose_logging_on", app.contains("verbose_logging") && app["verbose_logging"].is_boolean() &&
                                 app["verbose_logging"].get<bool>()},
      {"backup_key_set", app.value("backup_encryption_key", "") == SET_MARKER},
      {"gotify_token_set", app.value("gotify_token", "") == SET_MARKER},
      {"report_logo_set", !app.value("report_logo_path", "").empty()},
      {"app_base_url", metadata::_opt("app_base_url").value_or("")},
  };
  // The marker of a stored key, in the session's language (a save takes either form back).
  if (ctx["backup_key_set"].get<bool>())
    ctx["app_settings"]["backup_encryption_key"] = base::get_text(lang, SET_MARKER_KEY);
  // These values are read from ctx because the local lists have been moved into it.
  ctx["has_repo_usage"] = !ctx["repo_usage"].empty();
  ctx["server_count"] = ctx["servers"].size();
  ctx["repo_count"] = ctx["repos"].size();
  ctx["user_count"] = ctx["users"].size();
  // Joins the usage figures to their repository by id. A repository with no measured total gets no
  // "usage" entry, so the template has to allow for its absence.
  for (auto& r : ctx["repos"])
    for (const auto& u : ctx["repo_usage"])
      if (u.value("id", -1) == r["id"].get<int>() && u.value("total", 0LL) > 0) r["usage"] = u;
  return ctx;
}

// An empty result means that the caller may go on; otherwise the contained response is the whole
// answer.
std::optional<Response> check_page_access(Request& req) {
  if (auto denied = auth::require_section(req, "can_settings")) return *denied;
  return std::nullopt;
}

}  // namespace


// An absent field and an empty one look the same here. Use has or required where the difference
// matters.
std::string FormContext::field(std::string_view name) const { return req.form(name).value_or(""); }
bool FormContext::has(std::string_view name) const { return req.form(name).has_value(); }
// Throws only when the field was not sent at all; one that was sent empty comes back as an empty
// string, so a handler that needs content has to test for it.
std::string FormContext::required(std::string_view name) const {
  auto v = req.form(name);
  if (!v) throw MissingField("missing form field: " + std::string(name));
  return *v;
}
std::string FormContext::t(std::string_view key, const Json& values) const { return req.t(key, values); }

// Handles both GET and POST. After a POST the page is rendered directly, without a redirect, which
// is how the messages in result reach the template without being kept in the session.
Response settings(Request& req) {
  if (auto denied = check_page_access(req)) return *denied;
  PageResult result;
  const std::string user = auth::session_user(req.session()).value_or("");
  const std::string lang = auth::session_language(req.session());

  Json servers, repos, users;
  bool manage_all = false;
  std::string tab = "servers";
  {
    // The connection lives in this block only, so it is given up before the template is rendered.
    // The form handler and the list builders share it.
    auto conn = db::Conn::open(5);
    if (req.method() == "POST") {
      const std::string type = req.form("form_type").value_or("");
      // Set before the handler runs, so a refused form also opens on its own tab again.
      tab = tab_for_form(type);
      if (type == "cleanup_repo") {
        // With an id that cannot be parsed there is no redirect; no entry of kForms matches this
        // type, so the page is shown as usual on the repositories tab.
        if (auto id = core::parse_id(req.form("repo_id"), true))
          return core::redirect("/cleanup_repository/" + std::to_string(*id));
      }
      // A type that is not in the table runs no handler and the page is simply shown. At most one
      // handler runs per request.
      for (const auto& f : kForms) {
        if (type != f.type) continue;
        FormContext ctx{req, conn, result, user, lang};
        try {
          f.handler(ctx);
        } catch (const MissingField& e) {
          // Leaves before the lists are read and answers with plain text. Only MissingField is
          // caught here; any other exception leaves this function.
          return core::text(req.t("Bad request: a form field is missing."), 400);
        }
        break;
      }
    }
    // Read after the handler, so a row just added, changed or deleted shows correctly in the same
    // answer.
    servers = build_server_list(conn, probe_deadline());
    repos = build_repo_list(conn, probe_deadline());
    users = build_user_list(conn);
    manage_all = auth::_can_manage_all_users(req.session());
  }
  return core::render_template(req, "settings.html", page_context(req, result, tab, std::move(servers), std::move(repos), std::move(users), manage_all));
}

namespace {

// The label is included for servers only. "no-store" keeps browsers and proxies from answering a
// later status request with an old state.
Response status_answer(long long id, ProbeState state, bool server) {
  Json body{{"id", id}, {"state", state_name(state)}};
  if (server) body["label"] = server_status_label(state);
  auto r = core::json(body);
  r.set_header("Cache-Control", "no-store");
  return r;
}

std::optional<Response> check_api_access(Request& req) {
  return auth::require(req, {.section = "can_settings", .polled = true, .json = true});
}

// Live status of one server or repository (the row of the `param` id) for the page's script, within
// the page's deadline.
template <class Row>
Response one_status(Request& req, std::string_view param, std::vector<Row> (*read_rows)(db::Conn&),
                    std::vector<ProbeState> (*probe)(const std::vector<Row>&, std::chrono::milliseconds),
                    std::string_view gone, bool server) {
  // The access check comes before the id is looked at, so a caller without the right gets the same
  // denial whether or not the row exists.
  if (auto denied = check_api_access(req)) return *denied;
  const long long id = req.param_int(param).value_or(0);
  std::vector<Row> rows;
  {
    // The block ends the connection's life before the probe starts, so a slow server or repository
    // does not hold a database connection while it is waited for.
    auto conn = db::Conn::open(5);
    for (auto& r : read_rows(conn))
      if (r.id == id) rows.push_back(std::move(r));
  }
  if (rows.empty()) return core::json_error(404, req.t(gone));
  // Here rows holds the matching row, so the probe's first result belongs to it. This relies on
  // the probe functions giving one state per row, in the same order.
  return status_answer(id, probe(rows, probe_deadline())[0], server);
}

// The row type is deduced from the two function arguments, so the reader and the probe must work
// on the same type.
Response api_server_status(Request& req) {
  return one_status(req, "server_id", read_server_rows, probe_servers, "This server no longer exists.", true);
}

// The last argument is false, so the answer carries the id and state without a label.
Response api_repo_status(Request& req) {
  return one_status(req, "repo_id", read_repo_rows, probe_repositories, "This repository no longer exists.", false);
}

}  // namespace

// The names inside the angle brackets must equal the ones that api_server_status and
// api_repo_status pass to one_status. If they differ, the id falls back to 0 and the lookup ends
// in a 404 unless a row has that id.
void register_routes(core::RouteTable& routes) {
  routes.add("/settings", {"GET", "POST"}, "settings", settings);
  routes.add("/api/settings/server_status/<int:server_id>", {"GET"}, "api_settings_server_status",
             api_server_status);
  routes.add("/api/settings/repo_status/<int:repo_id>", {"GET"}, "api_settings_repo_status", api_repo_status);
  register_key_routes(routes);
}

}  // namespace brenmoor::app::settings
