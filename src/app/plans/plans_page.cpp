/*
 * Serves the backup plans page: a GET draws the list, and a POST adds, switches or deletes a plan.
 * A handled POST normally ends in a redirect that carries one notice word, which the following GET
 * turns into a flag for the template; a refused add draws the list directly with its own status.
 * Drawing reads servers, repositories, plans and last results over one block, then turns each plan
 * the session may see into display texts. The words for schedule, retention and outcome come from
 * small helpers that take the plan's JSON and the request's language.
 */
#include "app/plans/plans_page.h"

#include <spdlog/spdlog.h>

#include <map>

#include "app/auth/access.h"
#include "app/auth/permissions.h"
#include "app/jobs/outcome.h"
#include "app/plans/clock.h"
#include "app/plans/disk_usage.h"
#include "app/plans/plan_api.h"
#include "app/plans/plan_form.h"
#include "app/plans/schedule/options.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/schedule.h"
#include "app/plans/schedule/values.h"
#include "app/reporting/run_status.h"
#include "app/server_status/server_status.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using json = nlohmann::json;
using schedule::member;

namespace {

std::string tr(const std::string& lang, std::string_view key, const base::TextValues& v = {}) {
  return base::get_text(lang, key, v);
}

// A string is taken raw because dump() would put quotes round it; other values are written as
// JSON, so the number 30 gives "30" and null gives "null".
std::string num_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

//! A stored backup point as people write it: "2026-05-01 13:45:10".
std::string point_text(const json& v) {
  std::string t = num_text(v);
  // The date takes ten characters, so an ISO "2026-05-01T13:45:10" has its T at index 10. A bare
  // date is too short for the test and passes unchanged.
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return t;
}

// The last finished run of a plan, from the operation history.
struct PlanResult {
  std::string outcome;  // the job's outcome, the one word every record says of it
  long long total = 0, errors = 0;
};

// DISTINCT ON keeps the first row of each plan_id, so the ORDER BY decides which run wins: plan_id
// has to lead it, and the newest time follows. The start time stands in when a run has no finish
// time, and NULLS LAST keeps a run with neither from hiding a dated one. Plans with no run in the
// four listed statuses are absent from the map.
std::map<long long, PlanResult> last_plan_results(db::Conn& c) {
  std::map<long long, PlanResult> out;
  for (const auto& r : c.exec("SELECT DISTINCT ON (plan_id) plan_id, COALESCE(status, ''), COALESCE(phase, ''), "
                              "COALESCE(total, 0), COALESCE(error_count, 0), changes_json FROM operation_jobs "
                              "WHERE plan_id IS NOT NULL AND status IN ('ok', 'error', 'cancelled', 'interrupted') "
                              "ORDER BY plan_id, COALESCE(finished_at, started_at) DESC NULLS LAST")) {
    std::size_t changes = 0;
    // Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
    // array, so it counts as no changes instead of losing the results of all plans.
    if (r[5] && !r[5]->empty()) {
      const json list = json::parse(*r[5], nullptr, false);
      if (list.is_array()) changes = list.size();
    }
    PlanResult res;
    res.outcome = jobs::job_outcome(r[1].value_or(""), r[2].value_or(""), changes);
    res.total = std::stoll(r[3].value_or("0"));
    res.errors = std::stoll(r[4].value_or("0"));
    out[std::stoll(r[0].value_or("0"))] = res;
  }
  return out;
}

//! The card's colour for an outcome: green only for a plain OK.
std::string result_css(const std::string& outcome) {
  if (outcome == "ok") return "success";
  if (outcome == "with_changes" || outcome == "interrupted") return "warning";
  if (outcome == "cancelled") return "secondary";
  // Catches "error" and also any outcome word not named above, so an unfamiliar one shows as a
  // failure rather than as a success.
  return "danger";
}

}  // namespace

// Expects a JSON object. The defaults apply only to absent keys: value() throws when schedule or
// schedule_time is present but is not a string.
std::string schedule_in_words(const json& p, const std::string& zone, const std::string& lang) {
  const std::string type = p.value("schedule", "manual");
  const std::string time = p.value("schedule_time", "02:00");
  if (type == "manual") return tr(lang, "manual only");
  if (type == "interval")
    return tr(lang, "every {minutes} minutes", {{"minutes", num_text(p.value("schedule_interval_minutes", json(15)))}});
  // A general phrase; the list replaces it with the policy's own summary when that policy can be
  // loaded.
  if (type == "policy") return tr(lang, "by the native backup policy");
  if (type == "daily") return tr(lang, "every day at {time}, {zone}", {{"time", time}, {"zone", zone}});
  if (type == "weekly") {
    const long long wd = schedule::int_reading(member(p, "schedule_weekday")).value_or(0);
    return tr(lang, "every {weekday} at {time}, {zone}",
              {{"weekday", schedule::weekday_name(wd, lang)}, {"time", time}, {"zone", zone}});
  }
  if (type == "monthly")
    return tr(lang, "on day {day} of every month at {time}, {zone}",
              {{"day", std::to_string(schedule::int_reading(member(p, "schedule_day")).value_or(1))},
               {"time", time},
               {"zone", zone}});
  return tr(lang, "schedule invalid");
}

// Reads a plan without a retention key as "simple". With no usable config that gives "30 days"; a
// config of type "count" with value 5 gives "last 5 copies".
std::string retention_in_words(const json& p, const std::string& lang) {
  const json cfg = member(p, "retention_config");
  if (p.value("retention", "simple") == "simple") {
    const std::string value = num_text(cfg.is_object() && cfg.contains("value") ? cfg["value"] : json(30));
    if (cfg.is_object() && cfg.value("type", "days") == "count") return tr(lang, "last {n} copies", {{"n", value}});
    return tr(lang, "{n} days", {{"n", value}});
  }
  // Each tier falls back on its own, so a config holding only daily = 14 reads as 14 daily, 12
  // monthly, 3 yearly.
  auto count = [&](const char* k, int d) { return num_text(cfg.is_object() && cfg.contains(k) ? cfg[k] : json(d)); };
  return tr(lang, "{daily} daily, {monthly} monthly, {yearly} yearly",
            {{"daily", count("daily", 7)}, {"monthly", count("monthly", 12)}, {"yearly", count("yearly", 3)}});
}

namespace {

// Declared ahead because the handler below calls it both for a refused add and for a plain GET.
core::Response plans_listing(core::Request& req, json ctx, int status);

}  // namespace

// The section check comes before any form field is read, so a denied session can neither change
// nor list plans.
core::Response plans(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_plans")) return *denied;
  if (req.method() == "POST") {
    const std::string action = req.form("form_type").value_or("");
    // Stays empty when the text is no integer; the switch and delete branch is then skipped and
    // the redirect carries no notice.
    const auto id = schedule::int_of_text(req.form("plan_id").value_or(""));
    std::string notice;
    if (action == "add_plan") {
      const PlanAddResult added = add_plan_from_form(req);
      // A refusal is answered at once with its words over the list: nothing was written.
      if (added.outcome != PlanAdd::added)
        return plans_listing(req, json{{"add_error", added.words}}, plan_add_status(added.outcome));
      notice = added.scheduled ? "added_scheduled" : "added";
    }
    if (id && (action == "toggle_plan" || action == "delete_plan")) {
      try {
        switch (change_plan(req, *id, action == "delete_plan")) {
          case PlanChange::done: notice = action == "delete_plan" ? "deleted" : "switched"; break;
          case PlanChange::missing: notice = "missing"; break;
          case PlanChange::denied: notice = "denied"; break;
        }
      } catch (const std::exception& e) {
        // The failure is logged in full, while the browser only gets the word "failed" through the
        // redirect.
        spdlog::error("plans: {}: {}", action, e.what());
        notice = "failed";
      }
    }
    // Back to the list with a GET, so a reload never repeats the action.
    return core::redirect("/plans" + (notice.empty() ? std::string() : "?done=" + notice));
  }
  json ctx = json::object();
  const std::string done = req.query("done").value_or("");
  // The prefix keeps a word from the query apart from the other template keys: "deleted" sets
  // done_deleted.
  if (!done.empty()) ctx["done_" + done] = true;
  return plans_listing(req, std::move(ctx), 200);
}

namespace {

// Adds to the context it is given, so an add error or a done flag set by the handler reaches the
// template along with the list.
core::Response plans_listing(core::Request& req, json ctx, int status) {
  const std::string lang = req.lang();
  std::map<long long, std::string> server_names, repo_names;
  json servers = json::array(), repos = json::array();
  std::vector<std::pair<json, std::optional<std::string>>> rows;
  std::map<long long, PlanResult> last_results;
  try {
    auto c = db::Conn::open(5);
    const auto states = server_status::restore_target_states(c);
    for (const auto& r : c.exec("SELECT id, name, host, port, engine FROM db_servers ORDER BY name")) {
      const long long id = std::stoll(r[0].value_or("0"));
      // Non-administrators get only the servers they may access. A skipped server is missing from
      // server_names too, so a visible plan that refers to it shows the number, as in "Server 7",
      // and not the name.
      if (!auth::_session_is_admin(req.session()) && !auth::can_access_server(req.session(), static_cast<int>(id)))
        continue;
      server_names[id] = r[1].value_or("");
      servers.push_back({{"id", id}, {"name", r[1].value_or("")}, {"host", r[2].value_or("")},
                         {"port", r[3].value_or("")}, {"engine", base::normalize_engine_name(r[4])},
                         {"refuses_restores", states.count(static_cast<int>(id)) &&
                                                  server_status::refuses_restores(states.at(static_cast<int>(id)))}});
    }
    for (const auto& r : c.exec("SELECT id, name, path FROM repositories ORDER BY name")) {
      const long long id = std::stoll(r[0].value_or("0"));
      repo_names[id] = r[1].value_or("");
      repos.push_back({{"id", id}, {"name", r[1].value_or("")}, {"path", r[2].value_or("")}});
    }
    rows = list_plan_payloads();
    try {
      // Has its own try so that a failure here costs only the result column; the outer handler
      // would mark the whole list as failed to load.
      last_results = last_plan_results(c);
    } catch (const std::exception& e) {
      spdlog::warn("plans: the last results could not be read: {}", e.what());  // the list still shows
    }
  } catch (const std::exception& e) {
    spdlog::error("plans: the plan list could not be read: {}", e.what());
    // Whatever was read before the failure stays in use, and the page is still drawn with this
    // flag set.
    ctx["load_failed"] = true;
  }
  const std::string zone = get_app_timezone_name();
  // Loaded once before the loop, since every plan's usage is worked out from the same two indexes.
  const auto [native_rows, logical_rows] = _load_plan_disk_usage_indexes();
  json list = json::array();
  std::size_t hidden = 0;
  for (const auto& [p, last_run] : rows) {
    // Denied plans are counted, not listed, so the template can tell that some exist without
    // learning which.
    if (plan_scope_denial(req.session(), p)) {
      ++hidden;
      continue;
    }
    json v = json::object();
    // p is const here, and operator[] on a const object does not add a missing key. Each payload
    // must therefore already hold every key read this way in the loop.
    v["id"] = p["id"];
    v["name"] = p["name"];
    v["enabled"] = p["enabled"];
    const bool test = p["plan_mode"] == "test_restore";
    v["is_test"] = test;
    v["schedule_text"] = schedule_in_words(p, zone, lang);
    if (p["schedule"] == "policy")
      if (auto pol = schedule::_load_plan_native_policy(p["native_policy"].is_null() ? std::optional<std::string>()
                                                                                     : p["native_policy"].dump()))
        v["schedule_text"] = schedule::_policy_schedule_summary(*pol, lang);
    json names = json::array();
    for (const auto& s : p["servers"])
      if (auto id = schedule::int_reading(s))
        names.push_back(server_names.count(*id) ? server_names[*id] : tr(lang, "Server {id}", {{"id", std::to_string(*id)}}));
    v["servers_text"] = names.empty() ? json("—") : json(names);
    json rnames = json::array();
    for (const auto& s : p["repositories"])
      if (auto id = schedule::int_reading(s))
        rnames.push_back(repo_names.count(*id) ? repo_names[*id] : tr(lang, "Repository {id}", {{"id", std::to_string(*id)}}));
    v["repos"] = rnames;
    // The first repository is where the backups are written; the others get copies.
    json repo_rows = json::array();
    for (std::size_t i = 0; i < rnames.size(); ++i) repo_rows.push_back({{"name", rnames[i]}, {"primary", i == 0}});
    v["repo_rows"] = repo_rows;
    if (p["db_scope"] == "all")
      v["scope_text"] = tr(lang, "all databases");
    else {
      std::string t;
      for (const auto& d : p["databases"]) {
        std::string name = num_text(d);
        // Drops everything up to the first colon only: "3:orders" becomes "orders", and "3:a:b"
        // becomes "a:b".
        if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
        t += (t.empty() ? "" : ", ") + name;
      }
      v["scope_text"] = t.empty() ? tr(lang, "no databases") : t;
    }
    if (last_run)
      if (auto local = _as_app_local(last_run)) v["last_run"] = local->format("%Y-%m-%d %H:%M");
    if (auto id = schedule::int_reading(p["id"]); id && last_results.count(*id)) {
      const PlanResult& res = last_results[*id];
      v["last_result"] = reporting::status_word(res.outcome, lang);
      v["last_result_css"] = result_css(res.outcome);
      // The detail needs an "error" outcome and both counts above zero, so a run that failed
      // before counting databases shows no "0 of 0". Two errors in five read as "2 of 5 databases
      // failed".
      if (res.outcome == "error" && res.total > 0 && res.errors > 0)
        v["last_result_detail"] = tr(lang, "{errors} of {total} databases failed",
                                     {{"errors", std::to_string(res.errors)}, {"total", std::to_string(res.total)}});
    }
    v["retention_text"] = retention_in_words(p, lang);
    v["delete_confirm"] = tr(lang, "Delete the plan {name}? Its backups and reports stay.", {{"name", p.value("name", "")}});
    if (test) {
      v["test_text"] = p["test_backup_selection"] == "specific"
                           ? tr(lang, "tests the backup of {point}", {{"point", point_text(p["test_backup_point"])}})
                           : tr(lang, "tests the latest backup");
    }
    const auto scope = schedule::_parse_plan_backup_scope(p["servers"], p["db_scope"] == "all" ? json("all") : p["databases"],
                                                          p["server_id"], p["repositories"], p["repository_id"]);
    const bool native = p["backup_engine_mode"] == "mssql_native";
    auto usage = schedule::_plan_disk_usage_bytes(native_rows, logical_rows, scope, native);
    // A native plan with no bytes found under the native reading is measured again with the flag
    // off, so its usage is not left blank if that finds some.
    if (native && usage.total == 0) usage = schedule::_plan_disk_usage_bytes(native_rows, logical_rows, scope, false);
    // A zero total is passed on as "no value", not as a measured size of zero.
    if (auto du = schedule::_format_plan_disk_usage(usage.total ? std::optional(usage) : std::nullopt))
      v["disk_usage"] = *du;
    list.push_back(v);
  }
  ctx["plans"] = list;
  // Tells only of visible plans: with every plan denied this is false while has_hidden is true,
  // which lets the page tell that case from having no plans at all.
  ctx["has_plans"] = !list.empty();
  ctx["has_hidden"] = hidden > 0;
  ctx["servers"] = servers;
  ctx["repos"] = repos;
  ctx["servers_json"] = servers.dump();
  ctx["repos_json"] = repos.dump();
  ctx["app_timezone"] = zone;
  ctx["title"] = tr(lang, "Backup plans");
  // Must be set before intro_text, which reads it back, so that both show the same minute.
  ctx["app_now"] = now_app_tz().format("%Y-%m-%d %H:%M");
  ctx["intro_text"] = tr(lang,
                         "A plan backs up its databases on a schedule, or restores their backups into scratch databases "
                         "to prove that they can be restored. Times are in {zone}; now it is {now}.",
                         {{"zone", zone}, {"now", ctx["app_now"].get<std::string>()}});
  ctx["zone_text"] = tr(lang, "Times are in {zone}.", {{"zone", zone}});
  return core::render_template(req, "plans.html", std::move(ctx), status);
}

}  // namespace

}  // namespace brenmoor::app::plans
