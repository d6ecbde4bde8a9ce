/*
 * Decides whether a request may go on and turns each refusal into one answer. The require_*
 * wrappers only fill an AccessRule and hand it to require, which tests the rule's conditions in a
 * fixed order and stops at the first that fails. deny then writes the audit row and picks JSON or
 * a redirect. Denials of polled routes share a mutex-guarded map of last audit times, so repeated
 * polling does not fill the log.
 */
#include "app/auth/access.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "app/auth/audit.h"
#include "app/core/answer_text.h"

namespace brenmoor::app::auth {
namespace {

constexpr auto kPolledAuditEvery = std::chrono::seconds(60);

std::mutex g_polled_mu;
// Maps user and path to the time of the last audited denial. Touch it only under g_polled_mu;
// steady_clock keeps the spacing right when the system clock is changed.
std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> g_polled_marks;

// True when this denial of a polled route is the first of its user and route this minute.
bool polled_audit_due(const core::Request& req) {
  // Signed-out callers are told apart by address; the "@" keeps an address from sharing a mark
  // with a user name spelled the same.
  const std::string who = session_user(req.session()).value_or("@" + req.client_address());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_polled_mu);
  if (g_polled_marks.size() > 4096) g_polled_marks.clear();  // bounded: at worst one extra row each
  // try_emplace leaves an existing mark as it was, so when fresh is false the iterator still holds
  // the earlier time.
  auto [it, fresh] = g_polled_marks.try_emplace({who, req.path()}, now);
  if (fresh) return true;
  // A suppressed denial does not move the mark. A page polling every 5 seconds is audited at 0, 60
  // and 120 seconds; renewing the mark here would silence it for as long as it kept polling.
  if (now - it->second < kPolledAuditEvery) return false;
  it->second = now;
  return true;
}

// The two views must outlive the deny call, which holds because require passes literals. The
// reason is assembled at run time, so it is owned.
struct Denial {
  int status;
  std::string_view json_text;
  std::string_view page_error;  // ?error= code of the page redirect; empty: to the sign-in page
  std::string reason;
};

core::Response deny(core::Request& req, const AccessRule& rule, const Denial& d) {
  // polled_audit_due stores a mark as a side effect, so it is asked only for polled rules.
  // Suppression drops the audit row alone; the caller is still refused below.
  if (!rule.polled || polled_audit_due(req)) {
    std::string details = rule.audit_details;
    if (details.empty()) details = d.reason + " (" + req.method() + " " + req.path() + ")";
    log_audit(session_user(req.session()), rule.audit_action, details, false);
  }
  if (rule.json || req.wants_json()) return core::json_error(d.status, core::ui_text(d.json_text));
  // Only the signed-out denial leaves page_error empty. The other denials go to a page picked from
  // the sections the session holds.
  if (d.page_error.empty()) return core::redirect("/");
  return core::redirect(landing_path(req.session()) + "?error=" + std::string(d.page_error));
}

// Joins the names for the audit reason: can_plans and can_logs become "can_plans|can_logs".
std::string section_list(const AccessRule& rule) {
  std::string out;
  for (auto s : rule.any_section) out += (out.empty() ? "" : "|") + std::string(s);
  return out;
}

}  // namespace

std::optional<core::Response> require(core::Request& req, const AccessRule& rule) {
  const auto& s = req.session();
  // Has to stay first: the checks below then have a signed-in user to judge, and a signed-out
  // caller gets 401 instead of 403.
  if (!session_user(s)) return deny(req, rule, {401, "Not signed in.", "", "Access denied: not signed in"});
  if (rule.admin && !_session_is_admin(s))
    return deny(req, rule, {403, "Access denied.", "brak_uprawnien", "Access denied: administrator only"});
  if (!rule.section.empty() && !can_access_section(s, rule.section))
    return deny(req, rule,
                {403, "Access denied.", "brak_uprawnien", "Access denied: no right " + std::string(rule.section)});
  // A rule that sets both section and any_section demands both: the named right and at least one
  // from the list.
  if (!rule.any_section.empty()) {
    bool any = false;
    for (auto sec : rule.any_section) any = any || can_access_section(s, sec);
    if (!any)
      return deny(req, rule,
                  {403, "Access denied.", "brak_uprawnien", "Access denied: no right " + section_list(rule)});
  }
  if (rule.server_id && !can_access_server(s, *rule.server_id))
    return deny(req, rule,
                {403, "You may not use this server.", "brak_uprawnien_serwer",
                 "Access denied: server " + std::to_string(*rule.server_id)});
  if (rule.whole_server && !is_unrestricted(s)) {
    // A server-wide action (a roles dump) reveals every database: no database allow list may limit
    // the user, and with no server named the user must be limited by no list at all.
    const auto dbs = get_user_allowed_databases(s);
    // Having a database list is enough to refuse, whatever it contains. Without server_id, a user
    // who is not unrestricted is refused here in every case, and the audit row calls the server
    // "(default)".
    if (dbs || !rule.server_id)
      return deny(req, rule,
                  {403, "This needs the right over the whole server.", "brak_uprawnien_serwer",
                   "Access denied: the whole server " +
                       (rule.server_id ? std::to_string(*rule.server_id) : std::string("(default)"))});
  }
  if (rule.database && !can_access_database(s, *rule.database, rule.server_id))
    return deny(req, rule,
                {403, "You may not use this database.", "brak_uprawnien_bazy",
                 "Access denied: database " + *rule.database +
                     (rule.server_id ? " on server " + std::to_string(*rule.server_id) : std::string())});
  return std::nullopt;
}

std::optional<core::Response> require_access(core::Request& req, std::string_view section,
                                             std::optional<int> server_id,
                                             const std::optional<std::string>& database,
                                             std::string_view audit_action,
                                             const std::string& audit_details) {
  // Designated initializers must follow the member order of AccessRule, so reordering its fields
  // breaks these calls. Fields left out keep their defaults, so polled and json stay false here.
  return require(req, AccessRule{.section = section,
                                 .server_id = server_id,
                                 .database = database,
                                 .audit_action = audit_action,
                                 .audit_details = audit_details});
}

std::optional<core::Response> require_section(core::Request& req, std::string_view section,
                                              std::string_view audit_action) {
  return require(req, AccessRule{.section = section, .audit_action = audit_action});
}

std::optional<core::Response> require_signed_in(core::Request& req, std::string_view audit_action) {
  // With nothing but an audit action set, every optional check in require is skipped and only the
  // sign-in test remains.
  return require(req, AccessRule{.audit_action = audit_action});
}

std::optional<core::Response> require_admin(core::Request& req, std::string_view audit_action) {
  return require(req, AccessRule{.admin = true, .audit_action = audit_action});
}

std::string landing_path(const nlohmann::json& session) {
  static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
      {"can_dashboard", "/dashboard"},     {"can_backup_restore", "/multi_ui"}, {"can_plans", "/plans"},
      {"can_history", "/history_html"},   {"can_reports", "/reports"},         {"can_charts", "/charts"},
      {"can_connections", "/connections_ui"}, {"can_settings", "/settings"}, {"can_logs", "/logs"},
  };
  // The order of kPages is the priority: a user holding can_plans and can_logs lands on /plans.
  for (const auto& [section, page] : kPages)
    if (can_access_section(session, section)) return std::string(page);
  return "/no_access";
}

void reset_polled_audit_marks_for_tests() {
  std::lock_guard lock(g_polled_mu);
  g_polled_marks.clear();
}

}  // namespace brenmoor::app::auth
