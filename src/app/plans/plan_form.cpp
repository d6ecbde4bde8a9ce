#include "app/plans/plan_form.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/plans/plan_api.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/values.h"
#include "metadata/metadata_db.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using json = nlohmann::json;

namespace {

struct IdField {
  bool ok = true;
  std::optional<long long> id;  // nullopt: empty, stored as null
};

// Trimmed; empty is null, anything but a positive whole number is refused.
IdField read_id(const core::Request& req, std::string_view field) {
  const std::string t = util::trim(req.form(field).value_or(""));
  if (t.empty()) return {};
  const auto n = schedule::int_of_text(t);
  if (!n || *n <= 0 || t.find_first_not_of("0123456789") != std::string::npos) return {false, std::nullopt};
  return {true, n};
}

db::Param id_param(const std::optional<long long>& id) { return id ? db::num(*id) : db::Param{}; }

// The scope a plan of these fields would cover, in the payload shape the allow-list check reads.
json scope_payload(const std::optional<long long>& server_id, const std::string& databases_json) {
  json p{{"servers", json::array()}, {"db_scope", "all"}, {"databases", json::array()}};
  if (server_id) p["servers"].push_back(*server_id);
  // Read as the plan runs will read it: an empty scope is every database.
  if (!schedule::scope_is_all_databases(databases_json)) {
    p["db_scope"] = "selected";
    const json dbs = json::parse(databases_json, nullptr, false);
    if (dbs.is_array()) p["databases"] = dbs;
  }
  return p;
}

}  // namespace

PlanAdd add_plan_from_form(core::Request& req) {
  const std::string name = util::trim(req.form("name").value_or(""));
  const IdField server = read_id(req, "server_id");
  const IdField repo = read_id(req, "repository_id");
  std::string databases = util::trim(req.form("databases_json").value_or("[]"));
  if (req.form("databases_all").value_or("") == "1") databases = "all";
  const std::string cron = util::trim(req.form("schedule_cron").value_or(""));
  const long long retention = schedule::int_of_text(req.form("retention_days").value_or("30")).value_or(30);
  const std::string email = util::lower_ascii(req.form("send_email_report").value_or("true"));
  const bool send_email = email == "true" || email == "1" || email == "yes" || email == "on";
  const std::string user = auth::session_user(req.session()).value_or("?");
  const std::string what = "Plan '" + name + "'";
  if (!server.ok || !repo.ok) return PlanAdd::bad_id;
  if (auto denied = plan_scope_denial(req.session(), scope_payload(server.id, databases))) {
    auth::log_audit(user, "plan_create", what + " refused: " + *denied, false);
    return PlanAdd::denied;
  }
  try {
    auto c = db::Conn::open(5);
    const auto rows = c.exec(
        "INSERT INTO backup_plans (name, server_id, repository_id, databases_json, schedule_cron, retention_days, "
        "send_email_report) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
        {db::txt(name), id_param(server.id), id_param(repo.id), db::txt(databases),
         cron.empty() ? db::Param{} : db::txt(cron), db::num(retention), db::boolean(send_email)});
    auth::log_audit(user, "plan_create", what + " added as plan " + rows.at(0).at(0).value_or("?"), true);
    return PlanAdd::added;
  } catch (const db::Error& e) {
    spdlog::error("plans: adding a plan failed: {}", e.what());
    if (e.sqlstate() == "23503") return PlanAdd::unknown_reference;
    if (e.sqlstate() == "22001" || e.sqlstate() == "22003") return PlanAdd::too_long;
    return PlanAdd::failed;
  } catch (const std::exception& e) {
    spdlog::error("plans: adding a plan failed: {}", e.what());
    return PlanAdd::failed;
  }
}

std::string plan_add_notice(PlanAdd outcome) {
  switch (outcome) {
    case PlanAdd::added: return "added";
    case PlanAdd::bad_id: break;  // the front refuses such ids first; said as any failure
    case PlanAdd::denied: return "denied";
    case PlanAdd::unknown_reference: return "add_unknown";
    case PlanAdd::too_long: return "add_too_long";
    case PlanAdd::failed: break;
  }
  return "add_failed";
}

}  // namespace brenmoor::app::plans
