/*
 * Gives the backup launch routes their common steps: gating a request, reading its fields,
 * resolving server and engine, checking rights, and answering a refusal. Checks that may stop a
 * request return an optional response or text, where empty means go on and a value is what the
 * caller should answer or show. Ids travel as optionals too, and several helpers treat 0 like a
 * missing server. Refusals meet in one function that picks JSON or a redirect from what the client
 * wants.
 */
#include "app/backup/launch_common.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "app/auth/access.h"
#include "app/core/answer_text.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/backup_run.h"
#include "app/core/guard.h"
#include "app/core/request_ids.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "metadata/active_repository.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::backup::launch {


// An empty result lets the handler continue; otherwise the caller must return the response at
// once, as delete_backup does.
std::optional<core::Response> gate_page(core::Request& req, std::string_view action) {
  return auth::require(req, {.section = SECTION, .audit_action = action});
}

std::optional<core::Response> gate_json(core::Request& req, std::string_view action) {
  return auth::require(req, {.section = SECTION, .audit_action = action, .json = true});
}

// A form value wins over the JSON body, which is parsed only when there is one. Scalars become
// text, so 12 gives "12" and true gives "true"; null, arrays and objects count as absent.
std::optional<std::string> field(const core::Request& req, std::string_view name) {
  if (auto v = req.form(name)) return v;
  const core::Json* body = req.body().empty() ? nullptr : req.json();
  if (!body || !body->is_object()) return std::nullopt;
  const auto it = body->find(std::string(name));
  if (it == body->end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return std::string(it->get<bool>() ? "true" : "false");
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Does not filter out 0 itself, which is why effective_server_id and engine_of test for it;
// posted_id below turns 0 into no id.
std::optional<int> digits_id(const std::optional<std::string>& raw) {
  const auto id = raw ? core::parse_id(std::string_view(*raw), true) : std::nullopt;
  return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

std::optional<int> posted_id(const core::Request& req, std::string_view name) {
  const auto id = core::request_id(req, name);
  return id && *id != 0 ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

std::optional<long long> posted_repository(const core::Request& req) {
  const auto id = posted_id(req, "repository_id");
  return id ? std::optional<long long>(*id) : std::nullopt;
}

std::optional<core::Response> refuse_unknown_repository(core::Request& req, std::optional<long long> id,
                                                        std::string_view action, const std::string& url) {
  if (!id) return std::nullopt;
  // Three outcomes: empty means the catalogue could not be read and gives 503, false means no such
  // repository and gives 400, true lets the request go on.
  const auto exists = metadata::repository_exists(*id);
  if (exists && *exists) return std::nullopt;
  const std::string text = exists ? req.t("Repository {id} does not exist.", {{"id", std::to_string(*id)}})
                                  : req.t("The repository catalogue cannot be read.");
  auth::log_audit(auth::session_user(req.session()), std::string(action),
                  "Refused: repository " + std::to_string(*id) + (exists ? " does not exist" : " not readable"),
                  false);
  return refuse(req, exists ? 400 : 503, text, url, true);
}

std::string user_of(const core::Request& req) { return auth::session_user(req.session()).value_or("system"); }

std::string lang_of(const core::Request& req) {
  auto it = req.session().find(auth::SESSION_LANG);
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

// Copies the session's language into the shared task status, where code that has no request at
// hand can read it.
void set_monitor_lang(const core::Request& req) { jobs::task_status_set({{"lang", lang_of(req)}}); }

bool is_script_request(const core::Request& req) {
  return req.header("X-Requested-With").value_or("") == "XMLHttpRequest";
}

// Reads the wall clock, which can be set back and may tick more coarsely than a nanosecond, so two
// calls can return the same text.
std::string ns_clock() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

std::optional<int> effective_server_id(std::optional<int> posted) {
  if (posted && *posted != 0) return posted;
  return metadata::get_active_server_id();
}

core::Response no_server(core::Request& req, const std::string& url) {
  return refuse(req, 400, core::ui_text("No server was chosen."), url, true);
}

// Admins pass first. A missing, null or empty "allowed_servers" means no restriction, so [] admits
// any server. With a list such as [2], a request without a server id is refused and one with an id
// is left to can_access_server.
bool server_allowed(const core::Request& req, std::optional<int> server_id) {
  if (auth::_session_is_admin(req.session())) return true;
  const auto& s = req.session();
  auto p = s.find(auth::SESSION_PERMISSIONS);
  if (p == s.end() || !p->is_object()) return true;
  auto list = p->find("allowed_servers");
  if (list == p->end() || list->is_null() || (list->is_array() && list->empty())) return true;
  if (!server_id) return false;  // a malformed list never widens access
  return auth::can_access_server(s, *server_id);
}

// Both checks must pass: a right to the database does not help on a server the session may not
// use.
bool database_allowed(const core::Request& req, const std::string& db, std::optional<int> server_id) {
  if (!server_allowed(req, server_id)) return false;
  return auth::can_access_database(req.session(), db, server_id);
}

std::string engine_of(std::optional<int> server_id) {
  return base::normalize_engine_name(server_id && *server_id != 0
                                              ? metadata::get_server_engine(std::to_string(*server_id))
                                              : std::nullopt);
}

// Turns the validator's exception into a value: empty for an acceptable name, else the reason.
// Only std::invalid_argument is caught; anything else reaches the caller.
std::optional<std::string> bad_db_name(const std::string& db, const std::string& engine) {
  try {
    validate_backup_db_name(db, engine);
    return std::nullopt;
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  }
}

bool is_naming_date(const std::string& t) {
  // The length test comes first so that the fixed positions exist, and the digit test below keeps
  // std::stoi from throwing.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  const int y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  // The month must be in range before it indexes the table of days.
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For 2024-02-29 the limit is 28 + 1 = 29 and the date passes; 1900 divides by 100 but not by
  // 400, so 1900-02-29 fails.
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The status reaches JSON clients only; a browser is redirected and sees the text only if flash is
// set.
core::Response refuse(core::Request& req, int status, const std::string& text, const std::string& url,
                      bool flash) {
  if (req.wants_json()) return core::json_error(status, text);
  if (flash) req.flash(text, "error");
  return core::redirect(url);
}

// The URL must not carry a query yet, since the first separator is always "?": "/x" with a=1 and
// b=2 gives "/x?a=1&b=2". Only values are encoded, so keys must already be fit for a URL.
std::string with_query(const std::string& url,
                       std::initializer_list<std::pair<std::string, std::string>> params) {
  std::string out = url;
  char sep = '?';
  for (const auto& [k, v] : params) {
    out += sep + k + "=" + util::percent_encode(v, "-_.~");
    sep = '&';
  }
  return out;
}

core::Response back(core::Request& req, const std::string& fallback) {
  // The Referer comes from the client, so it is followed only when its host matches the request's;
  // otherwise the fallback keeps the redirect on this site.
  if (auto ref = req.header("Referer"); ref && core::_request_host_matches_url(req, *ref))
    return core::redirect(*ref);
  return core::redirect(fallback);
}

}  // namespace brenmoor::app::backup::launch
