#pragma once
// The plans JSON API: plan rows written from the wizard payload (create, update), read back for the
// wizard, and the test-restore target map. Every route checks the allow lists of the servers and
// databases it touches and audits its writes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/web.h"
#include "metadata/metadata_db.h"

namespace brenmoor::app::plans {

//! The columns the create route writes, already encoded (JSON texts, defaults applied on insert).
struct PlanRowValues {
  std::string name;
  std::optional<long long> server_id, repository_id;
  std::optional<std::string> databases_json, schedule_cron;
  long long retention_days = 30;
  std::optional<std::string> servers_json, repositories_json, retention_config_json;
  std::string schedule_type = "manual";
  bool send_email_report = true, send_gotify_report = false, include_roles_backup = false;
  std::string plan_mode = "backup";
  std::optional<long long> test_target_server_id;
  std::optional<std::string> test_db_suffix;
  bool test_cleanup = true;
  std::optional<std::string> test_backup_selection, test_backup_point, test_target_servers_json;
  std::optional<std::string> backup_engine_mode, native_backup_type;
  bool native_encrypt = false, notify_success = true;
  std::optional<std::string> native_policy_json;
};

//! One INSERT in the caller's transaction; returns the new id. Database errors reach the caller.
long long _insert_backup_plan_row(metadata::db::Conn& c, const PlanRowValues& v);

//! Engine → test server id; "__default__" holds the single id when the stored map gives nothing.
using TargetMap = std::vector<std::pair<std::string, long long>>;  // insertion order kept
TargetMap _parse_test_target_servers_map(const nlohmann::json& raw, const nlohmann::json& fallback_id);

struct TargetCheck {
  std::optional<std::string> map_text;
  std::optional<long long> single_id;
  std::optional<std::string> error;
};
//! Checks the wizard's test servers against the engines of the source servers.
TargetCheck _normalize_test_restore_targets(const nlohmann::json& data, const nlohmann::json& source_server_ids,
                                            const std::string& lang);

//! The hint added to a failed connection to a loopback test server when the panel runs in a container.
std::string _docker_loopback_target_hint(const std::optional<std::string>& host, const std::string& lang);

core::Response api_plans_create(core::Request& req);
core::Response api_plans_update(core::Request& req);
core::Response api_plans_get(core::Request& req);
//! The databases of the chosen servers the user may reach, for the wizard's database list.
core::Response api_plans_databases(core::Request& req);
//! The distinct backup points (newest first, at most 300) of the chosen scope, for a manual test.
core::Response api_plans_backup_points(core::Request& req);

//! The wizard payload of one stored plan, or nullopt when no row has the id.
std::optional<nlohmann::json> read_plan_payload(long long plan_id);
//! Every plan's payload with its last run (UTC text), test-restore plans first, then by name.
std::vector<std::pair<nlohmann::json, std::optional<std::string>>> list_plan_payloads();
//! What of a payload's scope (servers, databases, test servers) the session may not reach.
std::optional<std::string> plan_scope_denial(const nlohmann::json& session, const nlohmann::json& payload);

enum class PlanChange { done, missing, denied };
//! Deletes the plan or flips its `enabled`, after the allow-list check; both are audited.
PlanChange change_plan(core::Request& req, long long plan_id, bool remove);

void register_plan_api_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::plans
