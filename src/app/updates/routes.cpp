/*
 * Serves the panel's JSON endpoints for app updates: the release status, the running update job,
 * the start of an update and the release channel. Every handler first asks one of the three guards
 * below and returns the guard's response at once when it holds one, so nothing is read or changed
 * for a denied request. The work is done by the functions of `up`, and the handlers only read
 * input, call them in order and wrap the result with an "ok" field. Input is read leniently from a
 * JSON body, and starting an update also accepts form fields.
 */
#include "app/updates/routes.h"

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/core/answer_text.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/core/state.h"
#include "base/version_info.h"
#include "docker/running_operations.h"
#include "metadata/settings_store.h"
#include "updates/app_updater.h"
#include "updates/update_checker.h"
#include "util/text.h"

namespace brenmoor::app::updates {

namespace up = brenmoor::updates;
using core::Json;

namespace {

// Every signed-in user may see whether a new version is out; the job and the channel are the
// settings right's; installing a version (an older one included) is the administrator's alone. The
// guard audits each denial.
std::optional<core::Response> require_signed_in(core::Request& req) {
  return auth::require(req, {.audit_action = "update_denied", .json = true});
}
std::optional<core::Response> require_settings(core::Request& req) {
  return auth::require(req, {.section = "can_settings", .audit_action = "update_denied", .json = true});
}
std::optional<core::Response> require_admin(core::Request& req) {
  return auth::require(req, {.admin = true, .audit_action = "update_denied", .json = true});
}

// Returns an empty object when the body is absent, unreadable as JSON or not an object, so the
// handlers can call contains() without checking the type. The bodies are held as const, where
// operator[] must not be asked for a missing key; that is why each read tests contains() first.
Json lenient_body(const core::Request& req) {
  const Json* j = req.json();
  return j && j->is_object() ? *j : Json::object();
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Null gives "", a string its plain text without quotes, and other values their JSON text, so a
// number 7 sent as a version reads as "7".
std::string text_form(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Json versions_json(const std::string& channel) {
  Json out = Json::array();
  for (const auto& r : up::list_installable_versions(channel)) out.push_back(Json::parse(r.dump()));
  return out;
}


}  // namespace

// Both methods of the channel route share one handler, which treats whatever is not POST as a
// read.
void register_routes(core::RouteTable& routes) {
  routes.add("/api/app/update_check", {"GET"}, "api_app_update_check", api_app_update_check);
  routes.add("/api/app/update_job", {"GET"}, "api_app_update_job", api_app_update_job);
  routes.add("/api/app/update_apply", {"POST"}, "api_app_update_apply", api_app_update_apply);
  routes.add("/api/app/update_channel", {"GET", "POST"}, "api_app_update_channel", api_app_update_channel);
}

core::Response api_app_update_check(core::Request& req) {
  if (auto denied = require_signed_in(req)) return *denied;
  // Only the value 1, with or without blanks around it, forces a refresh; "true" does not.
  const bool force = util::trim(req.query("refresh").value_or("")) == "1";
  try {
    up::OJson status = up::get_update_status(force);
    // The probe takes the status just fetched, so it has to follow that call.
    status["apply"] = up::probe_apply(status);
    // The key is left out when there is no job, whereas api_app_update_job answers with an
    // explicit null.
    if (auto job = up::get_update_job()) status["apply_job"] = *job;
    up::OJson out = up::OJson::object();
    out["ok"] = true;
    out["update"] = status;
    return core::json_ordered(out);
  } catch (const std::exception& e) {
    spdlog::warn("api_app_update_check: {}", e.what());
    return core::json(Json{{"ok", false}, {"error", e.what()}}, 500);
  }
}

core::Response api_app_update_job(core::Request& req) {
  if (auto denied = require_settings(req)) return *denied;
  up::OJson out = up::OJson::object();
  out["ok"] = true;
  auto job = up::get_update_job();
  out["job"] = job ? *job : up::OJson(nullptr);
  return core::json_ordered(out);
}

core::Response api_app_update_apply(core::Request& req) {
  if (auto denied = require_admin(req)) return *denied;
  try {
    const Json body = lenient_body(req);
    std::string target;
    // The JSON value wins; the form field is read only when that value is missing, null or an
    // empty string.
    if (body.contains("target_version") && !text_form(body["target_version"]).empty())
      target = text_form(body["target_version"]);
    else
      target = req.form("target_version").value_or("");
    target = util::trim(target);
    // A downgrade is confirmed in the request itself; naming an older target is not enough.
    bool allow = body.contains("allow_downgrade") && truthy(body["allow_downgrade"]);
    // Form text is compared strictly: "true" in any letter case or "1" allows the downgrade,
    // anything else does not. It is consulted only when the JSON body has not allowed it already.
    if (!allow) allow = util::lower_ascii(util::trim(req.form("allow_downgrade").value_or(""))) == "true" ||
                        util::trim(req.form("allow_downgrade").value_or("")) == "1";
    // Handed over ahead of the start, so the directory is already set when the job begins.
    up::set_update_log_dir(core::log_dir());
    // A restart cuts off whatever runs: refused before anything is downloaded (and asked again
    // right before the restart).
    if (const std::string running = docker::running_operations_text(); !running.empty())
      return core::json(Json{{"ok", false},
                             {"error", req.t("Operations are running; the panel is not restarted until they end: "
                                             "{list}",
                                             Json{{"list", running}})},
                             {"reason", "update_jobs_running"}},
                        409);
    const up::OJson job = up::start_in_app_update(true, target, allow);
    // Logged after the start call has returned: if that call throws, the catch block answers 500
    // and no audit entry claims a started job. An empty target is recorded as "latest".
    auth::log_audit(auth::session_user(req.session()), "update",
                    "Started in-app update job " + job.value("id", std::string(up::UPDATE_JOB_ID)) +
                        " target=" + (target.empty() ? "latest" : target) + (allow ? " allow_downgrade" : ""));
    up::OJson out = up::OJson::object();
    out["ok"] = true;
    out["job"] = job;
    return core::json_ordered(out);
  } catch (const std::exception& e) {
    spdlog::warn("api_app_update_apply: {}", e.what());
    return core::json(Json{{"ok", false}, {"error", e.what()}}, 500);
  }
}

core::Response api_app_update_channel(core::Request& req) {
  if (auto denied = require_settings(req)) return *denied;
  if (req.method() != "POST") {
    const std::string channel = up::get_persisted_channel(metadata::get_setting);
    return core::json(Json{{"ok", true},
                           {"channel", channel},
                           {"manifest_url", up::manifest_url_for_channel(channel)},
                           {"versions", versions_json(channel)}});
  }
  const Json body = lenient_body(req);
  // Trimmed and lowered before the check, so " Beta " is accepted as "beta". A missing field
  // becomes "" and is refused with 400.
  const std::string channel =
      util::lower_ascii(util::trim(body.contains("channel") ? text_form(body["channel"]) : ""));
  if (channel != "stable" && channel != "beta")
    return core::json(Json{{"ok", false}, {"error", "channel must be stable or beta"}}, 400);
  const up::OJson result = up::set_persisted_channel(
      channel, [](const std::string& c, const std::string& k, const std::string& v) { metadata::set_setting(c, k, v); });
  // The new channel is already stored here, so a failing cache reset must not turn the request
  // into an error.
  try {
    up::reset_update_status_cache();
  } catch (const std::exception&) {
  }
  auth::log_audit(auth::session_user(req.session()), "update_channel", "Channel set to " + channel);
  up::OJson out = up::OJson::object();
  out["ok"] = true;
  // Copied after "ok" and before "versions": a key of the same name in the result replaces the
  // first and is replaced by the second.
  for (const auto& [k, v] : result.items()) out[k] = v;
  out["versions"] = up::OJson::parse(versions_json(channel).dump());
  return core::json_ordered(out);
}

}  // namespace brenmoor::app::updates
