/*
 * Turns the plan wizard's JSON into backup_plans rows and back. A create or update passes
 * access_refusal, then derive, which checks the payload and yields the row values, then
 * scope_denial, and only then writes. Reading goes the other way: payload_of_row rebuilds the
 * wizard's fields from a row, and plan_scope_denial judges that payload with the same
 * scope_denial. Two more handlers list the databases and the past backup times the user may reach.
 * The code keeps no state between calls; a refused plan scope goes to the audit log in detail,
 * while the client only reads that access was denied.
 */
#include "app/plans/plan_api.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <variant>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/plans/plan_engine.h"
#include "app/plans/schedule/options.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/schedule.h"
#include "app/plans/schedule/values.h"
#include "app/plans/slots.h"
#include "base/translations.h"
#include "base/version_info.h"
#include "metadata/servers.h"
#include "app/repository_files/backup_location.h"
#include "archive/backup_naming.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using schedule::member;
using schedule::truthy;

namespace {

// An empty Param stands for SQL NULL; the COALESCE on notify_success in the update relies on that.
db::Param opt_txt(const std::optional<std::string>& v) { return v ? db::txt(*v) : db::Param{}; }
db::Param opt_num(const std::optional<long long>& v) { return v ? db::num(*v) : db::Param{}; }
db::Param flag(bool v) { return db::txt(v ? "true" : "false"); }
// An empty text counts as missing too, so a stored suffix of "" becomes the default rather than a
// blank.
std::optional<std::string> or_default(const std::optional<std::string>& v, const char* dflt) {
  return v && !v->empty() ? v : std::optional<std::string>(dflt);
}

//! The payload's whole-number id reading (integers, truncated fractions, texts of whole numbers).
std::optional<long long> id_of(const json& v) {
  // A boolean is refused, so true is never taken for the id 1.
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  if (v.is_string()) {
    return util::parse_whole(util::trim_view(v.get_ref<const std::string&>()));
  }
  if (v.is_number()) return schedule::int_reading(v);
  return std::nullopt;
}

// Replaces the id in place when the key exists, otherwise appends. The order of the entries
// matters: _normalize_test_restore_targets takes the first engine's id as the plan's single
// target.
void put(TargetMap& m, const std::string& key, long long id) {
  for (auto& [k, v] : m)
    if (k == key) {
      v = id;
      return;
    }
  m.emplace_back(key, id);
}
std::optional<long long> find(const TargetMap& m, const std::string& key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return std::nullopt;
}

void add_members(TargetMap& m, const json& obj) {
  if (!obj.is_object()) return;
  for (const auto& [k, val] : obj.items()) {
    // Null and "" are engines left without a choice in the form; they are skipped so that the
    // missing-target check can report them.
    if (val.is_null() || (val.is_string() && val.get<std::string>().empty())) continue;
    // Keys are trimmed and lower-cased to match the engine names. Members are walked in key order
    // and the later one wins: {"MSSQL": 4, "mssql": 5} gives the one entry mssql with 5.
    if (auto n = id_of(val)) put(m, util::lower_ascii(util::trim(k)), *n);
  }
}


std::string lang_of(core::Request& req) {
  const auto& s = req.session();
  if (s.is_object() && s.contains("lang") && s["lang"].is_string() && !s["lang"].get<std::string>().empty())
    return s["lang"].get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

// The row's scope texts are written here and scope_denial reads the same text, so what is judged
// is exactly what gets stored.
std::string dump_ascii(const ojson& v) { return auth::dump_spaced_json(v, true); }

// ---- access ---------------------------------------------------------------------------------------

std::optional<int> as_int(std::optional<long long> v) {
  // The range is checked before the cast because a narrowed id could name another server:
  // 3000000000 would turn into -1294967296. scope_denial treats the nullopt as not reachable.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

//! What of a plan's scope the user may not reach, or nullopt. Admins reach everything.
std::optional<std::string> scope_denial(const json& session, const std::vector<long long>& servers,
                                        const std::optional<std::string>& databases_json,
                                        std::optional<long long> server_id, const std::vector<long long>& targets) {
  // The order is servers, then test servers, then databases, and the first hit is returned. The
  // text names what was refused; the callers put it in the audit log and do not send it to the
  // client.
  if (auth::_session_is_admin(session)) return std::nullopt;
  for (long long sid : servers) {
    auto i = as_int(sid);
    if (!i || !auth::can_access_server(session, *i)) return "server " + std::to_string(sid);
  }
  for (long long t : targets) {
    auto i = as_int(t);
    if (!i || !auth::can_access_server(session, *i)) return "test server " + std::to_string(t);
  }
  // "All databases" of a user limited to some databases would reach the others too.
  if (schedule::scope_is_all_databases(databases_json)) {
    if (auth::get_user_allowed_databases(session)) return std::string("all databases");
    return std::nullopt;
  }
  // The permission is switched on in a copy made for the database checks only; the user's session
  // stays as it is.
  json as_backup = session;
  if (as_backup.is_object() && as_backup.contains("permissions") && as_backup["permissions"].is_object())
    as_backup["permissions"]["can_backup_restore"] = true;
  // Pairs without a database name are passed over, as their server was already checked above.
  for (const auto& p : schedule::db_pairs_from_list(servers, databases_json, server_id))
    if (p.database && !auth::can_access_database(as_backup, *p.database, as_int(p.server_id)))
      return "database " + *p.database;
  return std::nullopt;
}

// Entries that are not readable ids are dropped, so the result can be shorter than the list sent.
std::vector<long long> ids_of_list(const json& list) {
  std::vector<long long> out;
  if (list.is_array())
    for (const auto& v : list)
      if (auto n = id_of(v)) out.push_back(*n);
  return out;
}

// The request handlers here call this before they look at the body, so a user without the plans
// right learns nothing about the payload checks.
std::optional<core::Response> access_refusal(core::Request& req) {
  return auth::require(req, {.section = "can_plans", .json = true});
}

std::string who(core::Request& req) { return auth::session_user(req.session()).value_or("?"); }

// ---- payload --------------------------------------------------------------------------------------

std::optional<std::string> scratch_clash(const json& servers, const std::string& db_scope, const json& databases,
                                         const std::vector<long long>& targets, const std::string& suffix);

// What derive hands to the create and update handlers: the values to store plus the lists the
// scope check needs. The policy is only ever set for a create. The targets hold no duplicates and
// start with the single target id.
struct Derived {
  PlanRowValues row;
  std::optional<json> policy;  // the normalised native policy of a policy plan
  std::vector<long long> targets;
  std::vector<long long> servers;
};

//! The name of the first listed server that exists but whose credentials do not open, or nothing.
std::optional<std::string> server_with_unreadable_password(const json& servers) {
  if (!servers.is_array()) return std::nullopt;
  // Three cases are told apart: an id without an engine has no server row and is passed over, one
  // whose credentials open is fine, and one with a row but no credentials is reported. If the name
  // cannot be found either, the id stands in for it.
  for (const auto& id : servers) {
    const auto n = schedule::int_reading(id);
    if (!n || id.is_boolean()) continue;
    const std::string sid = std::to_string(*n);
    if (!metadata::get_server_engine(sid)) continue;  // no such row: the insert says so
    if (metadata::get_server_credentials(sid)) continue;
    return metadata::get_server_name(sid).value_or(sid);
  }
  return std::nullopt;
}

//! The payload turned into row values; an answer for a refusal.
std::variant<Derived, core::Response> derive(core::Request& req, const json& data, bool update) {
  // Works in three stages: read the fields with their defaults, refuse what cannot be stored, then
  // compute the row's columns. The result is either the complete values or a finished error
  // response, which the caller returns unchanged. Nothing is written here, so a refusal leaves the
  // table as it was.
  const std::string lang = lang_of(req);
  Derived d;
  auto& r = d.row;
  const json& j_name = member(data, "name");
  r.name = util::trim(j_name.is_null() ? std::string() : j_name.get<std::string>());
  const json servers = data.value("servers", json::array());
  const json repositories = data.value("repositories", json::array());
  // A missing scope means "all", but one that is present and not a string becomes "", which is not
  // "all". A malformed scope therefore falls back to the listed databases and never widens the
  // plan to every database.
  const std::string db_scope = data.contains("db_scope") && data["db_scope"].is_string()
                                   ? data["db_scope"].get<std::string>()
                                   : (data.contains("db_scope") ? std::string() : std::string("all"));
  const json databases = data.value("databases", json::array());
  const std::string sched = data.value("schedule", std::string("manual"));
  const json schedule_time = data.value("schedule_time", json("02:00"));
  const json retention = data.value("retention", json("simple"));
  const json retention_config = data.value("retention_config", json::object());
  r.plan_mode = data.value("plan_mode", std::string("backup"));
  const json& test_db_suffix = member(data, "test_db_suffix");
  // Three outcomes: a missing key gives "_test", a string is taken as sent, and anything else
  // gives no suffix, which a test plan refuses further down.
  r.test_db_suffix = data.contains("test_db_suffix") ? (test_db_suffix.is_string()
                                                             ? std::optional(test_db_suffix.get<std::string>())
                                                             : std::nullopt)
                                                      : std::optional<std::string>("_test");
  r.test_cleanup = data.contains("test_cleanup") ? truthy(data["test_cleanup"]) : true;
  const json& point = member(data, "test_backup_point");
  r.test_backup_point = truthy(point) ? std::optional(schedule::text_of(point)) : std::nullopt;

  std::string selection = truthy(member(data, "test_backup_selection"))
                              ? schedule::text_of(data["test_backup_selection"])
                              : std::string("latest");
  selection = util::lower_ascii(util::trim(selection));
  // Any other word is read as "latest", so only these two values reach the column.
  if (selection != "latest" && selection != "specific") selection = "latest";
  r.test_backup_selection = selection;
  // For a test plan this reading is replaced below by the id from the checked target map.
  r.test_target_server_id = id_of(member(data, "test_target_server_id"));

  const json& email = member(data, "send_email_report");
  // The two calls differ on an explicit null: a create treats it as not sent and turns the report
  // on, while an update passes it to truthy. A missing key gives true in both.
  if (update)
    r.send_email_report = data.contains("send_email_report") ? truthy(email) : true;
  else
    r.send_email_report = email.is_null() ? true : truthy(email);
  r.send_gotify_report = truthy(member(data, "send_gotify_report"));
  r.include_roles_backup = truthy(member(data, "include_roles_backup"));

  // These checks come before the steps that use the first server and the first repository, since
  // front() needs a non-empty list.
  if (r.name.empty()) return core::json({{"error", core::ui_text("Enter the plan name.")}}, 400);
  if (!truthy(servers)) return core::json({{"error", core::ui_text("Choose at least one server.")}}, 400);
  if (!truthy(repositories)) return core::json({{"error", core::ui_text("Choose at least one repository.")}}, 400);
  // A server whose password does not open would lose its engine's options (a SQL Server native
  // plan stored as a plain logical one) and could never run: refused, naming it.
  if (auto unreadable = server_with_unreadable_password(servers))
    return core::json({{"error", base::get_text(lang,
                                                "The stored password of server {server} cannot be read with this "
                                                "installation's key. Enter it again under Settings before planning it.",
                                                {{"server", *unreadable}})}},
                      400);

  if (r.plan_mode != "backup" && r.plan_mode != "test_restore")
    return core::json({{"error", base::get_text(lang, "Unknown plan mode.")}}, 400);
  if (r.plan_mode == "test_restore") {
    // A blank suffix would make the scratch database the production database itself.
    if (!r.test_db_suffix || util::trim(*r.test_db_suffix).empty())
      return core::json({{"error", base::get_text(lang, "The test database suffix must not be blank.")}}, 400);
    // The checked map replaces whatever targets were sent. Both the single id and every id of the
    // map go into the targets, so the scope check later covers each test server once.
    auto t = _normalize_test_restore_targets(data, servers, lang);
    if (t.error) return core::json({{"error", *t.error}}, 400);
    r.test_target_servers_json = t.map_text;
    r.test_target_server_id = t.single_id;
    if (t.single_id) d.targets.push_back(*t.single_id);
    for (const auto& [k, v] : _parse_test_target_servers_map(t.map_text ? json(*t.map_text) : json(), nullptr))
      if (std::find(d.targets.begin(), d.targets.end(), v) == d.targets.end()) d.targets.push_back(v);
    // This needs the final targets and a non-blank suffix, so it has to follow both checks above.
    if (auto clash = scratch_clash(servers, db_scope, databases, d.targets, *r.test_db_suffix))
      return core::json({{"error", base::get_text(lang, "The scratch database {db} would replace a database of the plan.",
                                                  {{"db", *clash}})}},
                        400);
  }
  // Only a manual run needs the moment up front; the same selection under a timed schedule is
  // accepted without one.
  if (r.plan_mode == "test_restore" && sched == "manual" && selection == "specific" && !truthy(point))
    return core::json({{"error", core::ui_text("Choose the date and time of the backup to verify by hand.")}}, 400);

  const auto engines = _engines_for_server_ids(servers);
  // The roles option is kept only when at least one chosen server is PostgreSQL, under any of the
  // three spellings; otherwise it is switched off without an error.
  if (r.include_roles_backup && !engines.count("postgresql") && !engines.count("postgres") && !engines.count("pg"))
    r.include_roles_backup = false;
  const auto native = schedule::_parse_plan_native_options(data, engines);
  r.backup_engine_mode = native.backup_engine_mode;
  r.native_backup_type = native.native_backup_type;
  r.native_encrypt = native.native_encrypt;

  // A policy is read only on create and only for a native SQL Server backup plan. If the parser
  // returns neither an error nor a document, the plan goes on as one with an ordinary schedule.
  if (!update && r.plan_mode == "backup" && native.backup_engine_mode == "mssql_native" &&
      data.contains("native_policy") && !data["native_policy"].is_null()) {
    auto p = schedule::_parse_native_policy(data, lang);
    if (p.error) return core::json({{"error", *p.error}}, 400);
    if (p.document) d.policy = *p.document;
  }

  // The literal text "all" is stored in place of a JSON list, so readers must ask
  // scope_is_all_databases before they parse this column.
  r.databases_json = db_scope == "all" ? std::optional<std::string>("all") : dump_ascii(ojson(databases));
  r.servers_json = dump_ascii(ojson(servers));
  r.repositories_json = dump_ascii(ojson(repositories));
  // The single id columns repeat the first entry of each list; payload_of_row falls back to them
  // when a row has no list.
  r.server_id = id_of(servers.front());
  r.repository_id = id_of(repositories.front());
  d.servers = ids_of_list(servers);
  r.retention_days = schedule::_retention_days_from_config(retention, retention_config);
  // The ordered type keeps "type" ahead of "config" in the stored text. payload_of_row reads both
  // back under these names.
  ojson rc;
  rc["type"] = ojson(retention);
  rc["config"] = ojson(retention_config);
  r.retention_config_json = dump_ascii(rc);

  if (d.policy) {
    // Success messages and error messages are separate choices. With both success flags off and
    // errors on, send_email_report is true and notify_success is false, so reports are on but
    // successes are not told. Gotify is only used when some report is wanted at all.
    const json notify = member(*d.policy, "notify");
    const bool full = truthy(member(notify, "full_success")), diff = truthy(member(notify, "diff_success"));
    r.send_email_report = full || diff || truthy(member(notify, "errors"));
    r.send_gotify_report = r.send_email_report && truthy(member(notify, "gotify"));
    r.notify_success = full || diff;
    // A policy plan has no cron text of its own; fixed marks fill the schedule and type columns,
    // and the document goes into native_policy_json. Returning here skips the schedule checks
    // below, so schedule fields sent along with a policy are neither judged nor stored.
    r.schedule_cron = "POLICY";
    r.schedule_type = "policy";
    r.plan_mode = "backup";
    r.test_target_servers_json.reset();
    r.backup_engine_mode = "mssql_native";
    r.native_backup_type = "policy";
    r.native_policy_json = auth::dump_spaced_json(ojson(*d.policy), false);
    return d;
  }
  // From here on the coerced type and minutes count, not the schedule that was sent; mixing the
  // two could store a type that does not match its cron text.
  const auto [type, minutes] = schedule::_coerce_native_log_schedule(
      sched, member(data, "schedule_interval_minutes"), json(native.backup_engine_mode), json(native.native_backup_type));
  // Validation has to come first, because the cron text is made from the same fields right after
  // it.
  if (auto problem = schedule::validate_schedule_fields(type, schedule_time, member(data, "schedule_weekday"),
                                                       member(data, "schedule_day"), minutes))
    return core::json({{"error", base::get_text(lang, *problem)}}, 400);
  r.schedule_type = type;
  r.schedule_cron = schedule::generate_cron_from_schedule(type, schedule_time, member(data, "schedule_weekday"),
                                                          member(data, "schedule_day"), minutes);
  // The column holds the opposite of "errors only", so the result is negated. It is computed from
  // the cron text just made, hence its place after that step.
  r.notify_success = !schedule::_plan_notify_errors_only(json(type), r.schedule_cron ? json(*r.schedule_cron) : json(),
                                                         json(native.backup_engine_mode),
                                                         json(native.native_backup_type), true);
  return d;
}

//! A scratch name (database + suffix) on a test server that is also a source server, equal to a
//! database the plan names there: that test would overwrite production data.
std::optional<std::string> scratch_clash(const json& servers, const std::string& db_scope, const json& databases,
                                         const std::vector<long long>& targets, const std::string& suffix) {
  // With "all" there are no names to compare, so nothing can be found here.
  if (db_scope == "all" || !databases.is_array()) return std::nullopt;
  const auto sources = ids_of_list(servers);
  const std::optional<long long> first = sources.empty() ? std::nullopt : std::optional(sources.front());
  std::set<std::pair<long long, std::string>> named;
  // The pairs are gathered in a set first so that each scratch name can be looked up among all of
  // them, whatever their order in the list.
  for (const auto& p : schedule::db_pairs_from_list(sources, dump_ascii(ojson(databases)), first))
    if (p.server_id && p.database) named.emplace(*p.server_id, *p.database);
  // Example: the plan names sales and sales_test on server 3, server 3 is also a target and the
  // suffix is "_test". For sales the lookup of (3, sales_test) succeeds and "sales_test" is
  // returned. With server 4 as the only target there is no clash.
  for (const auto& [sid, name] : named)
    if (std::find(targets.begin(), targets.end(), sid) != targets.end() && named.count({sid, name + suffix}))
      return name + suffix;
  return std::nullopt;
}

// Returns null exactly when the refusal has been filled, so a caller may dereference the refusal
// after a null. An empty body is refused like a missing one.
const json* body_or_refusal(core::Request& req, std::optional<core::Response>& refusal) {
  const json* data = req.json();
  if (!data || !truthy(*data)) {
    refusal = core::json({{"error", core::ui_text("No data was sent.")}}, 400);
    return nullptr;
  }
  return data;
}

}  // namespace

// The values are bound by position, so the column list, the placeholders and the parameter list
// must change together. The enabled column is not named and takes the table's default. Defaults
// are filled in here too, so that a caller that leaves optional fields empty still stores a usable
// row.
long long _insert_backup_plan_row(db::Conn& c, const PlanRowValues& v) {
  const auto rows = c.exec(
      "INSERT INTO backup_plans (name, server_id, repository_id, databases_json, schedule_cron, retention_days, "
      "servers_json, repositories_json, retention_config_json, schedule_type, send_email_report, "
      "send_gotify_report, include_roles_backup, plan_mode, test_target_server_id, test_db_suffix, test_cleanup, "
      "test_backup_selection, test_backup_point, test_target_servers_json, backup_engine_mode, native_backup_type, "
      "native_encrypt, notify_success, native_policy_json) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
      "$12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25) RETURNING id",
      {db::txt(v.name), opt_num(v.server_id), opt_num(v.repository_id), opt_txt(v.databases_json),
       opt_txt(v.schedule_cron), db::num(v.retention_days), opt_txt(v.servers_json), opt_txt(v.repositories_json),
       opt_txt(v.retention_config_json), db::txt(v.schedule_type), flag(v.send_email_report),
       flag(v.send_gotify_report), flag(v.include_roles_backup), db::txt(v.plan_mode),
       opt_num(v.test_target_server_id), opt_txt(or_default(v.test_db_suffix, "_test")), flag(v.test_cleanup),
       opt_txt(or_default(v.test_backup_selection, "latest")),
       opt_txt(v.test_backup_point && !v.test_backup_point->empty() ? v.test_backup_point : std::nullopt),
       opt_txt(v.test_target_servers_json), opt_txt(or_default(v.backup_engine_mode, "logical")),
       opt_txt(or_default(v.native_backup_type, "full")), flag(v.native_encrypt), flag(v.notify_success),
       opt_txt(v.native_policy_json)});
  // at() throws if no row came back; the exception leaves the transaction body, and the create
  // handler answers with an error instead of a made-up id.
  return std::stoll(rows.at(0).at(0).value());
}

TargetMap _parse_test_target_servers_map(const json& raw, const json& fallback_id) {
  TargetMap m;
  if (truthy(raw)) {
    json v = raw;
    // Parsing is done without exceptions: broken text gives a discarded value, which is not an
    // object, so add_members leaves the map empty and the fallback id applies.
    if (raw.is_string()) v = json::parse(raw.get<std::string>(), nullptr, false);
    add_members(m, v);
  }
  if (m.empty())
    if (auto n = id_of(fallback_id)) m.emplace_back("__default__", *n);
  return m;
}

// Looks for one test server per source engine and checks that its engine is the same. It stops at
// the first problem with only the error set; on success the error is empty and the map text is
// always present, even if it is an empty object.
TargetCheck _normalize_test_restore_targets(const json& data, const json& source_server_ids, const std::string& lang) {
  const std::string l = lang.empty() ? base::DEFAULT_LANGUAGE : lang;
  TargetMap m;
  add_members(m, member(data, "test_target_servers"));
  const auto single = id_of(member(data, "test_target_server_id"));
  if (m.empty() && single) m.emplace_back("__default__", *single);
  const auto engines = _engines_for_server_ids(source_server_ids);
  for (const auto& engine : engines) {
    auto id = find(m, engine);
    // A single target without an engine can serve only a plan with one source engine. With
    // PostgreSQL and SQL Server sources together, the default is ignored and the missing engine is
    // reported.
    if (!id && engines.size() == 1) id = find(m, "__default__");
    if (!id)
      return {std::nullopt, std::nullopt,
              base::get_text(l, "Missing test target server for engine: {engine}", {{"engine", util::upper_ascii(engine)}})};
    if (_server_engine_type(*id) != engine)
      return {std::nullopt, std::nullopt,
              base::get_text(l, "Test target server must be the same engine type ({engine})",
                             {{"engine", util::upper_ascii(engine)}})};
    // Writing the id back under the engine's own name turns a default into a named entry, which
    // the loop below then keeps.
    put(m, engine, *id);
  }
  ojson out = ojson::object();
  for (const auto& [k, v] : m)
    if (k != "__default__") out[k] = v;
  TargetCheck r;
  r.map_text = dump_ascii(out);
  // The first stored entry becomes the single id: a map of mssql 4 and postgresql 7 gives 4. The
  // sent id is used only when the map ended up empty.
  r.single_id = out.empty() ? single : std::optional<long long>(out.begin().value().get<long long>());
  return r;
}

// Gives a hint only in the Docker distribution and only for a host that means the local machine;
// in every other case the text is empty. The host is trimmed and lower-cased first, so " LocalHost
// " matches.
std::string _docker_loopback_target_hint(const std::optional<std::string>& host, const std::string& lang) {
  if (base::DISTRIBUTION_CHANNEL() != "docker") return "";
  const std::string h = util::lower_ascii(util::trim(host.value_or("")));
  if (h != "localhost" && h != "127.0.0.1" && h != "::1") return "";
  return base::get_text(lang.empty() ? base::DEFAULT_LANGUAGE : lang,
                        "In Docker, localhost is this container — use the SQL service name (for example mssql) or "
                        "host.docker.internal for the host machine.");
}

// The order of the steps carries the rules: section right, body, derived values, scope, then the
// insert. The scope can only be judged after derive, because it needs the ids and the database
// text that will be stored.
core::Response api_plans_create(core::Request& req) {
  if (auto r = access_refusal(req)) return *r;
  std::optional<core::Response> refusal;
  const json* data = body_or_refusal(req, refusal);
  if (!data) return *refusal;
  auto derived = derive(req, *data, false);
  if (auto* resp = std::get_if<core::Response>(&derived)) return std::move(*resp);
  auto& d = std::get<Derived>(derived);
  if (auto denied = scope_denial(req.session(), d.servers, d.row.databases_json, d.row.server_id, d.targets)) {
    // Refusals are logged with the success mark false, and the reason is kept in the log only.
    auth::log_audit(who(req), "plan_create", "Plan '" + d.row.name + "' refused: " + *denied, false);
    return core::json({{"error", core::ui_text("Access denied.")}}, 403);
  }
  try {
    auto c = db::Conn::open(5);
    long long id = 0;
    try {
      // The id is set inside the transaction body and read after it. A failed insert is caught
      // right here, so the code below runs only with a real id.
      db::in_transaction(c, [&] { id = _insert_backup_plan_row(c, d.row); });
    } catch (const std::exception& e) {
      spdlog::error("api_plans_create: {}", e.what());
      return core::json({{"error", core::ui_text("Creating the plan failed: ") + e.what()}}, 500);
    }
    // Written after the transaction has ended, so a success entry never describes a row that was
    // not stored.
    auth::log_audit(who(req), "plan_create", "Plan created: " + std::to_string(id) + " ('" + d.row.name + "')", true);
    // A policy plan is answered with lists of ids and names next to the single id; an ordinary
    // plan gets the id alone.
    if (d.policy)
      return core::json({{"ok", true},
                         {"message", base::get_text(lang_of(req), "Native policy plan created successfully")},
                         {"plan_id", id},
                         {"plan_ids", json::array({id})},
                         {"plan_names", json::array({json(d.row.name)})}});
    return core::json({{"ok", true}, {"message", core::ui_text("Plan created.")}, {"plan_id", id}});
  } catch (const std::exception& e) {
    spdlog::error("api_plans_create: {}", e.what());
    return core::json({{"error", core::ui_text("Creating the plan failed: ") + e.what()}}, 500);
  }
}

// Works like the create, with two scope checks in place of one: first the scope being asked for,
// then the scope already stored. Both must pass before the row changes.
core::Response api_plans_update(core::Request& req) {
  if (auto r = access_refusal(req)) return *r;
  std::optional<core::Response> refusal;
  const json* data = body_or_refusal(req, refusal);
  if (!data) return *refusal;
  // An unreadable id becomes 0 and is then looked up like any other, so a number without a plan
  // ends in the 404 below.
  const long long plan_id = req.param_int("plan_id").value_or(0);
  auto derived = derive(req, *data, true);
  if (auto* resp = std::get_if<core::Response>(&derived)) return std::move(*resp);
  auto& d = std::get<Derived>(derived);
  const auto& r = d.row;
  const std::string what = "Plan " + std::to_string(plan_id) + " ('" + r.name + "')";
  if (auto denied = scope_denial(req.session(), d.servers, r.databases_json, r.server_id, d.targets)) {
    auth::log_audit(who(req), "plan_update", what + " refused: " + *denied, false);
    return core::json({{"error", core::ui_text("Access denied.")}}, 403);
  }
  try {
    auto c = db::Conn::open(5);
    // The stored scope must be reachable too: a user may not rewrite a plan over foreign databases.
    const auto old = c.exec("SELECT servers_json, databases_json, server_id FROM backup_plans WHERE id = $1",
                            {db::num(plan_id)});
    if (old.empty()) return core::json({{"error", core::ui_text("Plan not found")}}, 404);
    // Rows without a server list are judged by their single server id, which is why the column is
    // read along with the list.
    const auto old_sid = old[0][2] ? schedule::int_of_text(*old[0][2]) : std::nullopt;
    if (auto denied = scope_denial(req.session(), schedule::plan_server_ids(old[0][0], old_sid), old[0][1], old_sid,
                                   {})) {
      auth::log_audit(who(req), "plan_update", what + " refused: stored " + *denied, false);
      return core::json({{"error", core::ui_text("Access denied.")}}, 403);
    }
    try {
      // Whether successful runs are told follows the schedule in force, so it is derived again;
      // a policy plan keeps its policy and the value that came from it.
      db::in_transaction(c, [&] {
        // The policy text is not among the columns set, so an update leaves it alone. A NULL for
        // $24 keeps the stored notify_success. Positions differ from the insert at the end: $25 is
        // the plan id here and the policy there.
        c.exec(
            "UPDATE backup_plans SET name = $1, server_id = $2, repository_id = $3, databases_json = $4, "
            "schedule_cron = $5, retention_days = $6, servers_json = $7, repositories_json = $8, "
            "retention_config_json = $9, schedule_type = $10, send_email_report = $11, send_gotify_report = $12, "
            "include_roles_backup = $13, plan_mode = $14, test_target_server_id = $15, test_db_suffix = $16, "
            "test_cleanup = $17, test_backup_selection = $18, test_backup_point = $19, "
            "test_target_servers_json = $20, backup_engine_mode = $21, native_backup_type = $22, "
            "native_encrypt = $23, notify_success = COALESCE($24::boolean, notify_success) "
            "WHERE id = $25",
            {db::txt(r.name), opt_num(r.server_id), opt_num(r.repository_id), opt_txt(r.databases_json),
             opt_txt(r.schedule_cron), db::num(r.retention_days), opt_txt(r.servers_json),
             opt_txt(r.repositories_json), opt_txt(r.retention_config_json), db::txt(r.schedule_type),
             flag(r.send_email_report), flag(r.send_gotify_report), flag(r.include_roles_backup),
             db::txt(r.plan_mode), opt_num(r.test_target_server_id), opt_txt(or_default(r.test_db_suffix, "_test")),
             flag(r.test_cleanup), opt_txt(r.test_backup_selection), opt_txt(r.test_backup_point),
             opt_txt(r.test_target_servers_json), opt_txt(r.backup_engine_mode), opt_txt(r.native_backup_type),
             flag(r.native_encrypt), r.schedule_type == "policy" ? db::Param{} : flag(r.notify_success),
             db::num(plan_id)});
      });
    } catch (const std::exception& e) {
      spdlog::error("api_plans_update: {}", e.what());
      return core::json({{"error", core::ui_text("Updating the plan failed: ") + e.what()}}, 500);
    }
    auth::log_audit(who(req), "plan_update", what + " updated", true);
    return core::json({{"ok", true}, {"message", core::ui_text("Plan updated.")}});
  } catch (const std::exception& e) {
    spdlog::error("api_plans_update: {}", e.what());
    return core::json({{"error", core::ui_text("Updating the plan failed: ") + e.what()}}, 500);
  }
}

namespace {

// Missing, empty and malformed text all give the fallback. A stored JSON null is valid JSON,
// though, and comes back as null, so callers must still check the type.
json parse_or(const std::optional<std::string>& text, json fallback) {
  if (!text || text->empty()) return fallback;
  json v = json::parse(*text, nullptr, false);
  return v.is_discarded() ? fallback : v;
}

// PostgreSQL sends a boolean as "t" or "f" in text form. The default applies to NULL only; any
// text other than the two accepted ones is false.
bool pg_true(const std::optional<std::string>& v, bool dflt) { return v ? (*v == "t" || *v == "true") : dflt; }

// payload_of_row reads these columns by position, from r[0] for the id to r[25] for the policy,
// and list_plan_payloads takes r[26] for the last run. A new column belongs at the end, or every
// later index shifts.
constexpr const char* kPlanColumns =
    "id, name, server_id, repository_id, databases_json, schedule_cron, retention_days, servers_json, "
    "repositories_json, retention_config_json, COALESCE(schedule_type, 'manual'), send_email_report, "
    "send_gotify_report, include_roles_backup, enabled, COALESCE(plan_mode, 'backup'), test_target_server_id, "
    "test_db_suffix, test_cleanup, test_backup_selection, test_backup_point, test_target_servers_json, "
    "backup_engine_mode, native_backup_type, native_encrypt, native_policy_json, last_run_at";

// The reverse of derive: it rebuilds the fields the wizard sends, filling gaps of older rows with
// defaults, so that the form can be opened and saved again. It does not fail on broken JSON in a
// column, since parse_or supplies a fallback.
json payload_of_row(const db::Row& r) {
  const long long plan_id = schedule::int_of_text(r[0].value_or("0")).value_or(0);
  auto opt_id = [](const std::optional<std::string>& v) { return v ? schedule::int_of_text(*v) : std::nullopt; };
  json p = json::object();
  p["id"] = plan_id;
  p["name"] = r[1].value_or("");
  const auto sid = opt_id(r[2]);
  const auto rid = opt_id(r[3]);
  // A row with only the single id becomes a list of one, so the readers of the payload deal with
  // lists alone.
  p["servers"] = parse_or(r[7], sid ? json::array({*sid}) : json::array());
  p["repositories"] = parse_or(r[8], rid ? json::array({*rid}) : json::array());
  const bool all = schedule::scope_is_all_databases(r[4]);
  p["db_scope"] = all ? "all" : "selected";
  // The "all" mark is not JSON, so it must not reach the parser; the list is empty in that case
  // and db_scope carries the meaning.
  p["databases"] = all ? json::array() : parse_or(r[4], json::array());
  const std::string type = r[10].value_or("manual");
  p["schedule"] = type;
  p["schedule_cron"] = r[5] ? json(*r[5]) : json();
  // The schedule as the scheduler reads it: one it cannot judge (an "INTERVAL:" text under a timed
  // type, a day name, a "*" hour) gets no invented time, and says why it never starts.
  if (const auto problem = schedule::plan_schedule_problem(r[10], r[5], r[23], r[25])) {
    p["schedule_problem"] = *problem;
    p["schedule_time"] = nullptr;
    p["schedule_weekday"] = nullptr;
    p["schedule_day"] = nullptr;
  } else if (auto t = schedule::parse_cron_time(r[5]); t && type != "interval") {
    // Missing parts get 2 for the hour and 0 for the minute: an hour of 3 without a minute gives
    // "03:00".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", t->hour.value_or(2), t->minute.value_or(0));
    p["schedule_time"] = buf;
    p["schedule_weekday"] = t->day_of_week ? json(*t->day_of_week) : json();
    p["schedule_day"] = t->day_of_month ? json(*t->day_of_month) : json();
  } else {
    // Reached by interval plans and by rows without a readable time, such as manual ones. The time
    // only prefills the form.
    p["schedule_time"] = "02:00";
  }
  // This stands apart from the branches above, so an interval plan gets its minutes even when a
  // schedule problem was found; unreadable text gives 15.
  if (type == "interval") p["schedule_interval_minutes"] = schedule::_parse_interval_minutes(r[5]).value_or(15);
  // The retention as the wizard sent it; older rows only have a day count.
  const json rc = parse_or(r[9], json());
  const long long days = r[6] ? schedule::int_of_text(*r[6]).value_or(30) : 30;
  p["retention"] = rc.is_object() && rc.contains("type") ? rc["type"] : json("simple");
  const json cfg = rc.is_object() ? member(rc, "config") : json();
  // A row that holds only a count of 14 days is shown as {"type": "days", "value": 14}; with no
  // count either, the value is 30.
  p["retention_config"] = truthy(cfg) ? cfg : json{{"type", "days"}, {"value", days}};
  p["retention_days"] = days;
  p["send_email_report"] = pg_true(r[11], true);
  p["send_gotify_report"] = pg_true(r[12], false);
  p["include_roles_backup"] = pg_true(r[13], false);
  p["enabled"] = pg_true(r[14], true);
  p["plan_mode"] = r[15].value_or("backup");
  const auto single = opt_id(r[16]);
  p["test_target_server_id"] = single ? json(*single) : json();
  // The single id is the fallback, so an older row without a map still yields an entry, though
  // under "__default__", which the loop below leaves out.
  auto map = _parse_test_target_servers_map(r[21] ? json(*r[21]) : json(), single ? json(*single) : json());
  json targets = json::object();
  for (const auto& [k, v] : map)
    if (k != "__default__") targets[k] = v;
  // With only a single target known, it is entered for each engine of the source servers. A
  // PostgreSQL plan with target 5 thus shows postgresql with 5, and the form can display it per
  // engine.
  if (targets.empty() && single)
    for (const auto& e : _engines_for_server_ids(p["servers"])) targets[e] = *single;
  p["test_target_servers"] = targets;
  p["test_db_suffix"] = r[17].value_or("_test");
  p["test_cleanup"] = pg_true(r[18], true);
  p["test_backup_selection"] = r[19].value_or("latest");
  p["test_backup_point"] = r[20] ? json(*r[20]) : json();
  p["backup_engine_mode"] = r[22].value_or("logical");
  p["native_backup_type"] = r[23].value_or("full");
  p["native_encrypt"] = pg_true(r[24], false);
  p["native_policy"] = parse_or(r[25], json());
  p["server_id"] = sid ? json(*sid) : json();
  p["repository_id"] = rid ? json(*rid) : json();
  return p;
}

}  // namespace

// Nullopt means that no such row exists. Database errors are thrown on to the caller, so the two
// cases stay apart.
std::optional<json> read_plan_payload(long long plan_id) {
  auto c = db::Conn::open(5);
  const auto rows = c.exec(std::string("SELECT ") + kPlanColumns + " FROM backup_plans WHERE id = $1", {db::num(plan_id)});
  if (rows.empty()) return std::nullopt;
  return payload_of_row(rows[0]);
}

std::vector<std::pair<json, std::optional<std::string>>> list_plan_payloads() {
  auto c = db::Conn::open(5);
  std::vector<std::pair<json, std::optional<std::string>>> out;
  // In PostgreSQL true sorts above false, so the descending order puts the test plans first. The
  // id breaks ties between equal names and keeps the list stable.
  for (const auto& r : c.exec(std::string("SELECT ") + kPlanColumns +
                              " FROM backup_plans ORDER BY (COALESCE(plan_mode, 'backup') = 'test_restore') DESC, "
                              "name, id"))
    out.emplace_back(payload_of_row(r), r[26]);
  return out;
}

// Judges a stored plan by turning its payload back into the arguments of scope_denial. The payload
// should come from payload_of_row: when the scope is not "all", the databases member must exist,
// because indexing a const JSON object needs the key to be there.
std::optional<std::string> plan_scope_denial(const json& session, const json& payload) {
  std::vector<long long> targets;
  // The single target is judged in every mode, the per-engine map only for a test plan. An id that
  // occurs in both is simply checked twice.
  if (auto t = id_of(member(payload, "test_target_server_id"))) targets.push_back(*t);
  if (payload.value("plan_mode", "") == "test_restore")
    for (const auto& [k, v] : member(payload, "test_target_servers").items())
      if (auto n = id_of(v)) targets.push_back(*n);
  std::optional<std::string> dbs =
      payload.value("db_scope", "all") == "all" ? std::optional<std::string>("all") : dump_ascii(ojson(payload["databases"]));
  return scope_denial(session, ids_of_list(member(payload, "servers")), dbs, id_of(member(payload, "server_id")),
                      targets);
}

// The plan is read before the scope can be judged, so an unknown id gets a 404 and a plan out of
// reach a 403. Nothing of the payload is sent in the second case.
core::Response api_plans_get(core::Request& req) {
  if (auto r = access_refusal(req)) return *r;
  const long long plan_id = req.param_int("plan_id").value_or(0);
  try {
    auto p = read_plan_payload(plan_id);
    if (!p) return core::json({{"error", core::ui_text("Plan not found")}}, 404);
    if (auto denied = plan_scope_denial(req.session(), *p)) {
      auth::log_audit(who(req), "plan_read", "Plan " + std::to_string(plan_id) + " refused: " + *denied, false);
      return core::json({{"error", core::ui_text("Access denied.")}}, 403);
    }
    // The notice wraps the stored problem in a translated sentence for the user; the raw problem
    // stays in the payload beside it.
    if (p->contains("schedule_problem"))
      (*p)["schedule_notice"] = base::get_text(
          lang_of(req),
          "The stored schedule cannot be read ({problem}); the plan does not start until it is saved with a valid "
          "schedule.",
          {{"problem", (*p)["schedule_problem"].get<std::string>()}});
    return core::json({{"ok", true}, {"plan", *p}});
  } catch (const std::exception& e) {
    return core::json({{"error", core::ui_text("Reading the plan failed: ") + e.what()}}, 500);
  }
}

// Deletes a plan or flips its enabled flag. The outcome comes back as a value and not as a
// response, and database errors are thrown, so the caller decides how to answer both. The name for
// the audit line is taken from the payload read first, because after a delete it is gone.
PlanChange change_plan(core::Request& req, long long plan_id, bool remove) {
  const std::string action = remove ? "plan_delete" : "plan_toggle";
  const auto p = read_plan_payload(plan_id);
  if (!p) return PlanChange::missing;
  const std::string what = "Plan " + std::to_string(plan_id) + " ('" + p->value("name", "") + "')";
  if (auto denied = plan_scope_denial(req.session(), *p)) {
    auth::log_audit(who(req), action, what + " refused: " + *denied, false);
    return PlanChange::denied;
  }
  auto c = db::Conn::open(5);
  if (remove) {
    c.exec("DELETE FROM backup_plans WHERE id = $1", {db::num(plan_id)});
    auth::log_audit(who(req), action, what + " deleted", true);
  } else {
    // The flip happens inside one statement, so two quick toggles cannot both start from the same
    // old value. A NULL counts as enabled, so the first toggle of such a row switches it off.
    // RETURNING gives the new state for the log.
    const auto rows = c.exec("UPDATE backup_plans SET enabled = NOT COALESCE(enabled, true) WHERE id = $1 RETURNING enabled",
                             {db::num(plan_id)});
    const bool on = !rows.empty() && pg_true(rows[0][0], true);
    auth::log_audit(who(req), action, what + (on ? " enabled" : " disabled"), true);
  }
  return PlanChange::done;
}

// Answers twice over: a flat list of server and name pairs, and the names grouped by server.
// Missing or malformed ids give both parts empty with a normal status, not an error.
core::Response api_plans_databases(core::Request& req) {
  if (auto r = access_refusal(req)) return *r;
  std::optional<core::Response> refusal;
  const json* data = body_or_refusal(req, refusal);
  if (!data) return *refusal;
  const json ids = member(*data, "server_ids");
  json out{{"databases", json::array()}, {"databases_by_server", json::object()}};
  if (!truthy(ids) || !ids.is_array()) return core::json(out);
  // Only servers the user may reach are asked; the others answer an empty list.
  std::vector<std::optional<std::string>> ask;
  // One entry is pushed for each sent id, readable or not, because the loop below matches the two
  // lists by index.
  for (const auto& v : ids) {
    const auto n = id_of(v);
    // as_int is tested before it is dereferenced further on, so an id outside the int range counts
    // as unreachable, for admins as well.
    const bool reachable = n && as_int(n) &&
                           (auth::_session_is_admin(req.session()) || auth::can_access_server(req.session(), *as_int(n)));
    ask.push_back(reachable ? std::optional(std::to_string(*n)) : std::nullopt);
  }
  json as_backup = req.session();
  if (as_backup.is_object() && as_backup.contains("permissions") && as_backup["permissions"].is_object())
    as_backup["permissions"]["can_backup_restore"] = true;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const json& sent = ids[k];
    json names = json::array();
    if (ask[k]) {
      // A server that could not be listed looks the same as one without databases: its names stay
      // empty and the other servers are still asked.
      if (auto listed = metadata::list_databases_on_server_checked(*ask[k]))
        for (const auto& name : *listed) {
          if (!auth::can_access_database(as_backup, name, as_int(id_of(sent)))) continue;
          names.push_back(name);
          out["databases"].push_back({{"server_id", sent}, {"name", name}});
        }
    }
    // Object keys must be text, so a number is written out: the ids 3 and "4" give the keys "3"
    // and "4". The flat list keeps the id in the form it was sent.
    out["databases_by_server"][sent.is_string() ? sent.get<std::string>() : sent.dump()] = names;
  }
  return core::json(out);
}

namespace {
// Every field is padded to a fixed width, so text order equals time order and the "T" sits at
// index 10. The backup points handler depends on both. Fractions of a second are dropped.
std::string iso_seconds(archive::LocalDateTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}
}  // namespace

// Collects the moments for which backup files exist, for the choice of a backup to verify. It
// walks server, database and repository in turn, reads the times out of the file names and merges
// them into one sorted set. A missing body is treated as an empty one and gives no points.
core::Response api_plans_backup_points(core::Request& req) {
  if (auto r = access_refusal(req)) return *r;
  const json* body = req.json();
  const json data = body && truthy(*body) ? *body : json::object();
  const json servers = truthy(member(data, "servers")) ? data["servers"] : json::array();
  const json repo_list = truthy(member(data, "repositories")) ? data["repositories"] : json::array();
  const json entries = truthy(member(data, "databases")) ? data["databases"] : json::array();
  const std::string db_scope =
      util::lower_ascii(util::trim(truthy(member(data, "db_scope")) ? data["db_scope"].get<std::string>() : "all"));
  json out{{"points", json::array()}};
  if (!servers.is_array() || servers.empty()) return core::json(out);
  std::vector<std::optional<long long>> repos;
  for (const auto& r : repo_list) repos.push_back(id_of(r));
  // One empty entry keeps the repository loop running once, so without a chosen repository the
  // files are listed with no repository id.
  if (repos.empty()) repos.push_back(std::nullopt);
  std::map<long long, std::vector<std::string>> selected;
  if (db_scope == "selected" && entries.is_array())
    for (const auto& e : entries) {
      if (!e.is_string()) continue;
      const std::string t = e.get<std::string>();
      // Only the first colon splits, so a database name may hold further ones: "3:a:b" is database
      // "a:b" on server 3. Entries without a colon are ignored.
      const auto colon = t.find(':');
      if (colon == std::string::npos) continue;
      const auto sid = id_of(json(t.substr(0, colon)));
      const std::string name = util::trim(t.substr(colon + 1));
      if (sid && !name.empty()) selected[*sid].push_back(name);
    }
  json as_backup = req.session();
  if (as_backup.is_object() && as_backup.contains("permissions") && as_backup["permissions"].is_object())
    as_backup["permissions"]["can_backup_restore"] = true;
  const bool admin = auth::_session_is_admin(req.session());
  // The walk is bounded: a wizard waits for it, and a repository on a share answers slowly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  constexpr int kMaxListings = 400;
  int listings = 0;
  std::set<std::string> points;
  for (const auto& s : servers) {
    const auto sid = id_of(s);
    // Servers the user may not reach are skipped without a word, so the answer does not tell that
    // they exist.
    if (!sid || !as_int(sid) || (!admin && !auth::can_access_server(req.session(), *as_int(sid)))) continue;
    std::vector<std::string> dbs;
    if (db_scope == "selected")
      dbs = selected[*sid];
    else
      dbs = metadata::list_databases_on_server(std::to_string(*sid));
    for (const auto& name : dbs) {
      if (!auth::can_access_database(as_backup, name, as_int(sid))) continue;
      for (const auto& rid : repos) {
        // The counter goes up for each pair of database and repository, so the 401st listing is
        // the first one refused. The clock is read only between listings, which means that one
        // slow listing can run past the limit. The jump leaves all three loops, and the points
        // found so far are still sent.
        if (++listings > kMaxListings || std::chrono::steady_clock::now() > deadline) goto done;
        std::vector<std::string> files;
        try {
          files = repository_files::list_backups(name, std::to_string(*sid), rid);
        } catch (const std::exception&) {
          // A repository that cannot be read costs only its own files; the walk goes on with the
          // next one.
          continue;
        }
        // Files whose names hold no readable time are passed over. The set merges equal seconds,
        // so two databases saved in the same second give one point.
        for (const auto& f : files)
          if (auto dt = archive::parse_backup_datetime(std::optional<std::string>(f)))
            points.insert(iso_seconds(*dt));
      }
    }
  }
done:
  int n = 0;
  // Walking the set backwards gives the newest points first, and the list ends after 300 of them.
  for (auto it = points.rbegin(); it != points.rend() && n < 300; ++it, ++n) {
    std::string label = *it;
    // Only the label swaps the "T" for a blank; the value keeps it, as that is the form sent back.
    label[10] = ' ';
    out["points"].push_back({{"value", *it}, {"label", label}});
  }
  return core::json(out);
}

// The GET and the PUT share one path and are told apart by the method. The name plan_id in the
// path must match the one the handlers pass to param_int, or each lookup would fall back to 0.
void register_plan_api_routes(core::RouteTable& routes) {
  routes.add("/api/plans/backup_points", {"POST"}, "api_plans_backup_points", api_plans_backup_points);
  routes.add("/api/plans/databases", {"POST"}, "api_plans_databases", api_plans_databases);
  routes.add("/api/plans/create", {"POST"}, "api_plans_create", api_plans_create);
  routes.add("/api/plans/<int:plan_id>", {"GET"}, "api_plans_get", api_plans_get);
  routes.add("/api/plans/<int:plan_id>", {"PUT"}, "api_plans_update", api_plans_update);
}

}  // namespace brenmoor::app::plans
