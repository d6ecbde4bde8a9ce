#include "app/plans/plan_form.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/plans/plan_api.h"
#include "app/plans/schedule/options.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/schedule.h"
#include "app/plans/schedule/values.h"
#include "metadata/metadata_db.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using json = nlohmann::json;

namespace {

// A database list of more entries than this is no plan anyone means to post.
constexpr std::size_t kMaxScopeEntries = 10000;

struct IdField {
  bool ok = true;
  std::optional<long long> id;  // nullopt: empty
};

// Trimmed; empty is none, anything but a positive whole number is refused.
IdField read_id(const core::Request& req, std::string_view field) {
  const std::string t = util::trim(req.form(field).value_or(""));
  if (t.empty()) return {};
  const auto n = schedule::int_of_text(t);
  if (!n || *n <= 0 || t.find_first_not_of("0123456789") != std::string::npos) return {false, std::nullopt};
  return {true, n};
}

db::Param id_param(const std::optional<long long>& id) { return id ? db::num(*id) : db::Param{}; }

//! A field of a five-field time: "*" (none) or digits within lo..hi.
bool cron_field(const std::string& f, long long lo, long long hi, std::optional<long long>& out) {
  if (f == "*") return true;
  if (!util::is_all_digits(f) || f.size() > 4) return false;
  const long long v = std::stoll(f);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

//! Whether the text nests deeper than a flat list (brackets and braces outside strings), so a deep
//! document is refused before any tree is built.
bool deeper_than_a_list(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 1) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

//! Whether the scope is one the runs read: "all", or a list of one or more database names of the
//! plan's server, each a text, bare or after that server's id and ":".
bool scope_is_readable(const std::string& databases, const std::optional<long long>& server_id) {
  if (databases == "all") return true;
  if (deeper_than_a_list(databases)) return false;
  const json list = json::parse(databases, nullptr, false);
  if (!list.is_array() || list.empty() || list.size() > kMaxScopeEntries) return false;
  const std::string own = server_id ? std::to_string(*server_id) + ":" : std::string();
  for (const auto& e : list) {
    if (!e.is_string()) return false;
    std::string name = e.get<std::string>();
    if (const auto colon = name.find(':'); colon != std::string::npos) {
      // A server part names the plan's own server, or the runs would read it as another's.
      if (own.empty() || name.compare(0, own.size(), own) != 0) return false;
      name.erase(0, own.size());
    }
    if (util::trim(name).empty()) return false;
  }
  return true;
}

// The scope a plan of these fields would cover, in the payload shape the allow-list check reads.
json scope_payload(const std::optional<long long>& server_id, const std::string& databases_json) {
  json p{{"servers", json::array()}, {"db_scope", "all"}, {"databases", json::array()}};
  if (server_id) p["servers"].push_back(*server_id);
  if (!schedule::scope_is_all_databases(databases_json)) {
    p["db_scope"] = "selected";
    p["databases"] = json::parse(databases_json, nullptr, false);
  }
  return p;
}

PlanAddResult refused(core::Request& req, std::string_view key, const json& values = json::object()) {
  return {PlanAdd::refused, req.t(key, values)};
}

}  // namespace

FormSchedule read_form_schedule(const std::string& text) {
  FormSchedule out;
  const std::string t = util::trim(text);
  if (t.empty()) return out;
  if (t.size() > 9 && util::lower_ascii(t.substr(0, 9)) == "interval:") {
    const std::string minutes = util::trim(t.substr(9));
    if (util::is_all_digits(minutes) && minutes.size() <= 4) {
      const long long m = std::stoll(minutes);
      if (m >= schedule::INTERVAL_MIN_MINUTES && m <= schedule::INTERVAL_MAX_MINUTES) {
        out.type = "interval";
        out.cron = schedule::generate_cron_from_schedule("interval", nullptr, nullptr, nullptr, json(m));
        return out;
      }
    }
    out.readable = false;
    return out;
  }
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < t.size();) {
    const auto start = t.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const auto end = std::min(t.find_first_of(" \t", start), t.size());
    fields.push_back(t.substr(start, end - start));
    at = end;
  }
  schedule::CronTime c;
  std::optional<long long> month;
  // The scheduler reads minute, hour, day of month and weekday; a month it would never look at.
  if (fields.size() != 5 || !cron_field(fields[0], 0, 59, c.minute) ||
      !cron_field(fields[1], 0, 23, c.hour) || !cron_field(fields[2], 1, 31, c.day_of_month) ||
      fields[3] != "*" || !cron_field(fields[4], 0, 6, c.day_of_week) || !c.minute || !c.hour ||
      (c.day_of_month && c.day_of_week)) {
    out.readable = false;
    return out;
  }
  out.type = c.day_of_week ? "weekly" : c.day_of_month ? "monthly" : "daily";
  char time[8];
  std::snprintf(time, sizeof time, "%02lld:%02lld", *c.hour, *c.minute);
  out.cron = schedule::generate_cron_from_schedule(out.type, json(time),
                                                   c.day_of_week ? json(*c.day_of_week) : json(),
                                                   c.day_of_month ? json(*c.day_of_month) : json());
  // What is stored is what the scheduler judges: never a text it calls a problem.
  if (!out.cron || schedule::schedule_problem(out.type, *out.cron)) out.readable = false;
  return out;
}

PlanAddResult add_plan_from_form(core::Request& req) {
  const std::string name = util::trim(req.form("name").value_or(""));
  const IdField server = read_id(req, "server_id");
  const IdField repo = read_id(req, "repository_id");
  std::string databases = util::trim(req.form("databases_json").value_or("[]"));
  if (req.form("databases_all").value_or("") == "1") databases = "all";
  const std::string cron_text = util::trim(req.form("schedule_cron").value_or(""));
  const std::string retention_text = util::trim(req.form("retention_days").value_or(""));
  const std::string email = util::lower_ascii(req.form("send_email_report").value_or("true"));
  const bool send_email = email == "true" || email == "1" || email == "yes" || email == "on";
  const std::string user = auth::session_user(req.session()).value_or("?");
  const std::string what = "Plan '" + name + "'";
  if (!server.ok || !repo.ok)
    return {PlanAdd::bad_id, req.t("The plan could not be added. See the application log.")};

  // What the wizard refuses, refused here in the same words, before anything is written.
  if (name.empty()) return refused(req, "Enter the plan name.");
  if (!server.id) return refused(req, "Choose at least one server.");
  if (!repo.id) return refused(req, "Choose at least one repository.");
  if (!scope_is_readable(databases, server.id))
    return refused(req,
                   "The databases must be all, or a list of one or more database names of the plan's server, "
                   "for example [\"shop\", \"{server}:sales\"].",
                   json{{"server", std::to_string(*server.id)}});
  const FormSchedule sched = read_form_schedule(cron_text);
  if (!sched.readable)
    return refused(
        req,
        "The schedule \"{schedule}\" cannot be read. Write five fields: minute, hour, day of the month "
        "or *, * and weekday or * (0 is Monday), for example 30 2 * * * for every day at 02:30; or "
        "INTERVAL: and the minutes between runs (1 to 1440).",
        json{{"schedule", cron_text}});
  long long retention = 30;
  if (!retention_text.empty()) {
    const auto n = util::parse_whole(retention_text);
    if (!n || *n < 1) return refused(req, "The retention must be a whole number of days, 1 or more.");
    retention = *n;
  }

  if (auto denied = plan_scope_denial(req.session(), scope_payload(server.id, databases))) {
    auth::log_audit(user, "plan_create", what + " refused: " + *denied, false);
    return {PlanAdd::denied,
            req.t("The plan was not added: it covers servers or databases outside your rights.")};
  }
  // Whether successful runs are told follows the schedule, as the wizard decides it.
  const bool notify_success = !schedule::_plan_notify_errors_only(
      json(sched.type), sched.cron ? json(*sched.cron) : json(), json("logical"), json("full"), true);
  try {
    auto c = db::Conn::open(5);
    const auto rows = c.exec(
        "INSERT INTO backup_plans (name, server_id, repository_id, databases_json, schedule_cron, "
        "retention_days, send_email_report, schedule_type, notify_success) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
        {db::txt(name), id_param(server.id), id_param(repo.id), db::txt(databases),
         sched.cron ? db::txt(*sched.cron) : db::Param{}, db::num(retention), db::boolean(send_email),
         db::txt(sched.type), db::boolean(notify_success)});
    auth::log_audit(user, "plan_create", what + " added as plan " + rows.at(0).at(0).value_or("?"), true);
    return {PlanAdd::added, "", sched.type != "manual"};
  } catch (const db::Error& e) {
    spdlog::error("plans: adding a plan failed: {}", e.what());
    if (e.sqlstate() == "23503")
      return {PlanAdd::unknown_reference,
              req.t("The plan was not added: its server or repository does not exist.")};
    if (e.sqlstate() == "22001" || e.sqlstate() == "22003")
      return {
          PlanAdd::too_long,
          req.t(
              "The plan was not added: the name may hold 200 characters, the schedule 100, and the retention "
              "must be a smaller number.")};
  } catch (const std::exception& e) {
    spdlog::error("plans: adding a plan failed: {}", e.what());
  }
  return {PlanAdd::failed, req.t("The plan could not be added. See the application log.")};
}

int plan_add_status(PlanAdd outcome) {
  switch (outcome) {
    case PlanAdd::added:
      return 200;
    case PlanAdd::denied:
      return 403;
    case PlanAdd::failed:
      return 500;
    case PlanAdd::refused:
    case PlanAdd::bad_id:
    case PlanAdd::unknown_reference:
    case PlanAdd::too_long:
      break;
  }
  return 400;
}

}  // namespace brenmoor::app::plans
