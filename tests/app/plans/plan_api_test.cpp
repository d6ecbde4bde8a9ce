// The plans JSON API over HTTP against a scratch metadata database: the wizard payload's edge cases,
// the test-restore safety refusals, the allow lists and the audit rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/plans/plan_api.h"
#include "app/plans/clock.h"
#include "app/plans/routes.h"
#include "app/plans/scheduler.h"
#include "panel_fixture.h"
#include "util/text.h"

namespace brenmoor::dashboard_testing {
namespace {

class PlanApi : public Panel {
 protected:
  void add_routes(app::core::RouteTable& routes) override { app::plans::register_routes(routes); }
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pg_ = add_server("pg1", "postgres");
    pg2_ = add_server("pg2", "postgres");
    my_ = add_server("my1", "mysql");
    repo_ = add_repo("r1", dir().string());
  }
  json base(json extra = json::object()) {
    json p{{"name", "Nightly"}, {"servers", {pg_}}, {"repositories", {repo_}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  std::string col(long long id, const std::string& column) {
    return scalar("SELECT COALESCE(" + column + "::text, '<null>') FROM backup_plans WHERE id = " + std::to_string(id));
  }
  long long create_ok(const json& payload) {
    auto a = post_json("/api/plans/create", admin(), payload);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.as_json().value("plan_id", 0LL);
  }
  std::string plans_count() { return scalar("SELECT count(*) FROM backup_plans"); }
  long long pg_ = 0, pg2_ = 0, my_ = 0, repo_ = 0;
};

TEST_F(PlanApi, CreateRefusalsComeInOrder) {
  struct Case {
    const char* what;
    json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty object", json::object(), 400, "No data was sent."},
      {"empty list", json::array(), 400, "No data was sent."},
      {"name only", {{"name", "x"}}, 400, "Choose at least one server."},
      {"nothing but a flag", {{"send_email_report", true}}, 400, "Enter the plan name."},
      {"blank name", base({{"name", "   "}}), 400, "Enter the plan name."},
      {"no repository", base({{"repositories", json::array()}}), 400, "Choose at least one repository."},
      {"unknown plan mode", base({{"plan_mode", "restore_all"}}), 400, "Unknown plan mode."},
      {"hour 25", base({{"schedule", "daily"}, {"schedule_time", "25:00"}}), 400, "Invalid schedule time (HH:MM, 00:00 to 23:59)."},
      {"unknown schedule", base({{"schedule", "hourly"}}), 400, "Invalid schedule type."},
      {"manual specific test without point",
       base({{"plan_mode", "test_restore"}, {"test_target_server_id", pg2_}, {"test_backup_selection", "specific"}}),
       400, "Choose the date and time of the backup to verify by hand."},
  };
  for (const auto& c : cases) {
    auto a = post_json("/api/plans/create", admin(), c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.as_json().value("error", ""), c.error) << c.what;
  }
  EXPECT_EQ(post_json("/api/plans/create", json(), base()).status, 401);
  EXPECT_EQ(post_json("/api/plans/create", user("jan", {{"can_plans", false}}), base()).status, 403);
  EXPECT_EQ(plans_count(), "0");
}

TEST_F(PlanApi, CreateStoresTheDerivedColumns) {
  struct Case {
    const char* what;
    json extra;
    std::map<std::string, std::string> expect;
  };
  const std::vector<Case> cases = {
      {"trimmed name, null flags",
       {{"name", "  Night  "}, {"send_email_report", nullptr}, {"send_gotify_report", nullptr}},
       {{"name", "Night"}, {"send_email_report", "true"}, {"send_gotify_report", "false"}, {"enabled", "true"},
        {"databases_json", "all"}, {"schedule_cron", "<null>"}, {"schedule_type", "manual"}}},
      {"daily at 07:05", {{"schedule", "daily"}, {"schedule_time", "07:05"}},
       {{"schedule_cron", "5 7 * * *"}, {"notify_success", "true"}}},
      {"interval 0 becomes 15", {{"schedule", "interval"}, {"schedule_interval_minutes", 0}},
       {{"schedule_cron", "INTERVAL:15"}, {"notify_success", "false"}}},
      {"selection in capitals", {{"test_backup_selection", " SPECIFIC "}, {"test_backup_point", "2026-01-02 03:04"}},
       {{"test_backup_selection", "specific"}, {"test_backup_point", "2026-01-02 03:04"}}},
      {"odd selection", {{"test_backup_selection", "oldest"}}, {{"test_backup_selection", "latest"}}},
      {"non-numeric test server on a backup plan", {{"test_target_server_id", "abc"}},
       {{"test_target_server_id", "<null>"}}},
      {"roles on MySQL only", {{"servers", {my_}}, {"include_roles_backup", true}},
       {{"include_roles_backup", "false"}}},
      {"roles with one PostgreSQL", {{"servers", {my_, pg_}}, {"include_roles_backup", true}},
       {{"include_roles_backup", "true"}, {"server_id", std::to_string(my_)}}},
      {"native mode without SQL Server", {{"backup_engine_mode", "mssql_native"}, {"native_backup_type", "log"}},
       {{"backup_engine_mode", "logical"}, {"native_backup_type", "full"}, {"native_encrypt", "false"}}},
      {"retention by counts with no counts", {{"retention", "gfs"}}, {{"retention_days", "1462"}}},
      {"listed databases, non-ASCII escaped", {{"db_scope", "selected"}, {"databases", {"1:zażółć"}}},
       {{"databases_json", "[\"1:za\\u017c\\u00f3\\u0142\\u0107\"]"}}},
  };
  for (const auto& c : cases) {
    const long long id = create_ok(base(c.extra));
    ASSERT_GT(id, 0) << c.what;
    for (const auto& [column, value] : c.expect) EXPECT_EQ(col(id, column), value) << c.what << ": " << column;
  }
}

TEST_F(PlanApi, CreateIsAuditedAndABadFirstServerLeavesNoRow) {
  const long long id = create_ok(base());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'plan_create' AND success AND details LIKE "
                   "'%" + std::to_string(id) + "%'"),
            "1");
  auto a = post_json("/api/plans/create", admin(), base({{"servers", {999999}}}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.as_json().value("error", "").rfind("Creating the plan failed: ", 0), 0u) << a.body;
  EXPECT_EQ(plans_count(), "1");
}

// A server whose stored password does not open with this installation's key: the plan is refused
// with the reason, never stored as a plain logical plan of an unknown engine.
TEST_F(PlanApi, ServerWithAnUnreadablePasswordIsRefusedByName) {
  const long long ms = add_server("ms-old-key", "mssql");
  exec("UPDATE db_servers SET password = '\\x00112233'::bytea WHERE id = " + std::to_string(ms));
  struct Case {
    const char* what;
    json extra;
  };
  const std::vector<Case> cases = {
      {"native full backup", {{"servers", {ms}}, {"backup_engine_mode", "mssql_native"}, {"native_backup_type", "full"}}},
      {"logical backup", {{"servers", {ms}}}},
      {"second of two servers", {{"servers", {pg_, ms}}}},
  };
  for (const auto& c : cases) {
    auto a = post_json("/api/plans/create", admin(), base(c.extra));
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_NE(a.as_json().value("error", "").find("ms-old-key"), std::string::npos) << c.what << ": " << a.body;
  }
  EXPECT_EQ(plans_count(), "0");
  // With the password sealed again the same native plan is stored as one.
  exec("UPDATE db_servers SET password = " + sealed_literal("pw") + " WHERE id = " + std::to_string(ms));
  const long long id = create_ok(base(cases[0].extra));
  EXPECT_EQ(col(id, "backup_engine_mode"), "mssql_native");
}

TEST_F(PlanApi, TestRestoreTargetsAndSafetyRefusals) {
  const json tr{{"plan_mode", "test_restore"}, {"schedule", "daily"}};
  struct Case {
    const char* what;
    json extra;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"blank suffix", {{"test_target_server_id", pg2_}, {"test_db_suffix", "  "}},
       "The test database suffix must not be blank."},
      {"no target", json::object(), "Missing test target server for engine: POSTGRES"},
      {"target of another engine", {{"test_target_server_id", my_}},
       "Test target server must be the same engine type (POSTGRES)"},
      {"map names another engine only", {{"test_target_servers", {{"mysql", my_}}}, {"test_target_server_id", pg2_}},
       "Missing test target server for engine: POSTGRES"},
      {"scratch name is a listed production database",
       {{"test_target_server_id", pg_}, {"db_scope", "selected"},
        {"databases", {std::to_string(pg_) + ":shop", std::to_string(pg_) + ":shop_test"}}},
       "The scratch database shop_test would replace a database of the plan."},
      {"single id", {{"test_target_server_id", pg2_}}, ""},
  };
  for (const auto& c : cases) {
    json p = base(tr);
    for (auto& [k, v] : c.extra.items()) p[k] = v;
    auto a = post_json("/api/plans/create", admin(), p);
    if (c.error.empty()) {
      ASSERT_EQ(a.status, 200) << c.what << a.body;
      const long long id = a.as_json()["plan_id"];
      EXPECT_EQ(col(id, "test_target_servers_json"), "{\"postgres\": " + std::to_string(pg2_) + "}");
      EXPECT_EQ(col(id, "test_target_server_id"), std::to_string(pg2_));
    } else {
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.as_json().value("error", ""), c.error) << c.what;
    }
  }
  // Polish session: the target texts are translated.
  json pl = admin();
  pl["lang"] = "pl";
  auto a = post_json("/api/plans/create", pl, base(tr));
  EXPECT_EQ(a.as_json().value("error", ""), "Brak serwera docelowego dla silnika: POSTGRES");
}

TEST_F(PlanApi, UpdateRewritesSettingsAndKeepsRunState) {
  const long long id = create_ok(base({{"schedule", "daily"}}));
  exec("UPDATE backup_plans SET enabled = false, last_run_at = '2026-01-01 00:00:00' WHERE id = " +
       std::to_string(id));
  auto a = put_json("/api/plans/" + std::to_string(id), admin(),
                    base({{"name", "Weekly"}, {"schedule", "weekly"}, {"schedule_time", "01:30"},
                          {"schedule_weekday", 6}, {"send_email_report", nullptr}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.as_json().value("message", ""), "Plan updated.");
  EXPECT_FALSE(a.as_json().contains("plan_id"));
  EXPECT_EQ(col(id, "name"), "Weekly");
  EXPECT_EQ(col(id, "schedule_cron"), "30 1 * * 6");
  EXPECT_EQ(col(id, "send_email_report"), "false");  // an explicit null on update is false
  EXPECT_EQ(col(id, "enabled"), "false");
  EXPECT_EQ(col(id, "last_run_at"), "2026-01-01 00:00:00");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'plan_update' AND success"), "1");

  EXPECT_EQ(put_json("/api/plans/999999", admin(), base()).status, 404);
  EXPECT_EQ(put_json("/api/plans/" + std::to_string(id), admin(), json::object()).as_json().value("error", ""),
            "No data was sent.");
}

TEST_F(PlanApi, UpdateDerivesNotifySuccessFromTheNewSchedule) {
  struct Case {
    const char* what;
    json created, updated;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"daily to every 30 minutes", {{"schedule", "daily"}},
       {{"schedule", "interval"}, {"schedule_interval_minutes", 30}}, "true", "false"},
      {"every 30 minutes to daily", {{"schedule", "interval"}, {"schedule_interval_minutes", 30}},
       {{"schedule", "daily"}}, "false", "true"},
      {"manual stays manual", {{"schedule", "manual"}}, {{"schedule", "manual"}}, "true", "true"},
  };
  for (const auto& c : cases) {
    const long long id = create_ok(base(c.created));
    EXPECT_EQ(col(id, "notify_success"), c.before) << c.what;
    ASSERT_EQ(put_json("/api/plans/" + std::to_string(id), admin(), base(c.updated)).status, 200) << c.what;
    EXPECT_EQ(col(id, "notify_success"), c.after) << c.what;
  }
  // A policy plan: the value came from its policy, which the update leaves alone.
  const long long id = create_ok(base());
  exec("UPDATE backup_plans SET schedule_type = 'policy', native_policy_json = '{\"version\": 1}', "
       "notify_success = false WHERE id = " + std::to_string(id));
  ASSERT_EQ(put_json("/api/plans/" + std::to_string(id), admin(), base({{"schedule", "policy"}})).status, 200);
  EXPECT_EQ(col(id, "notify_success"), "false");
  EXPECT_EQ(col(id, "schedule_type"), "policy");
}

TEST_F(PlanApi, ReadGivesTheWizardPayloadBack) {
  const long long id = create_ok(base({{"schedule", "monthly"}, {"schedule_time", "04:15"}, {"schedule_day", 3},
                                       {"retention", "simple"}, {"retention_config", {{"type", "count"}, {"value", 5}}}}));
  auto a = get("/api/plans/" + std::to_string(id), admin());
  ASSERT_EQ(a.status, 200) << a.body;
  const json p = a.as_json()["plan"];
  EXPECT_EQ(p["name"], "Nightly");
  EXPECT_EQ(p["schedule"], "monthly");
  EXPECT_EQ(p["schedule_time"], "04:15");
  EXPECT_EQ(p["schedule_day"], 3);
  EXPECT_EQ(p["retention_config"]["value"], 5);
  EXPECT_EQ(p["retention_days"], 5);
  EXPECT_EQ(p["servers"], json::array({pg_}));
  EXPECT_EQ(get("/api/plans/999999", admin()).status, 404);
  // A row without a stored retention config reads as days of retention_days.
  exec("UPDATE backup_plans SET retention_config_json = NULL, retention_days = 9 WHERE id = " + std::to_string(id));
  EXPECT_EQ(get("/api/plans/" + std::to_string(id), admin()).as_json()["plan"]["retention_config"],
            json({{"type", "days"}, {"value", 9}}));
}

// Stored schedules round trip through the editor's read and save as the scheduler reads them: a
// sound one comes back unchanged; one the scheduler cannot judge (an old "INTERVAL:" text under a
// timed type, a day name) reads with no invented time and the scheduler's reason, and saving that
// read back as it is rewrites nothing.
TEST_F(PlanApi, StoredSchedulesRoundTripThroughTheEditorAsTheSchedulerReadsThem) {
  struct Case {
    std::string type, cron;
    json time;   // the read's schedule_time
    bool sound;  // the scheduler can judge it: the save keeps it
  };
  const Case cases[] = {
      {"daily", "INTERVAL:90", nullptr, false},  {"weekly", "30 1 * * sun", nullptr, false},
      {"daily", "30 1 * * sun", nullptr, false}, {"daily", "30 * * * *", nullptr, false},
      {"weekly", "30 1 * * 6", "01:30", true},   {"daily", "30 1 * * *", "01:30", true},
      {"monthly", "5 23 31 * *", "23:05", true}, {"interval", "INTERVAL:90", "02:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.cron);
    const long long id = create_ok(base());
    exec("UPDATE backup_plans SET schedule_type = '" + c.type + "', schedule_cron = '" + c.cron +
         "' WHERE id = " + std::to_string(id));
    auto read = get("/api/plans/" + std::to_string(id), admin());
    ASSERT_EQ(read.status, 200) << read.body;
    const json p = read.as_json()["plan"];
    EXPECT_EQ(p["schedule"], c.type);
    EXPECT_EQ(p["schedule_time"], c.time);
    EXPECT_EQ(p.contains("schedule_problem"), !c.sound) << p.dump();
    if (!c.sound) {
      EXPECT_NE(p.value("schedule_notice", "")
                    .find("the plan does not start until it is saved with a valid schedule"),
                std::string::npos);
    }
    auto saved = put_json("/api/plans/" + std::to_string(id), admin(), p);
    EXPECT_EQ(saved.status, c.sound ? 200 : 400) << saved.body;
    EXPECT_EQ(col(id, "schedule_type"), c.type);
    EXPECT_EQ(col(id, "schedule_cron"), c.type == "daily" && c.sound ? "30 1 * * *" : c.cron);
  }
}

TEST_F(PlanApi, AllowListsAreCheckedAndRefusalsAudited) {
  const long long id = create_ok(base({{"servers", {pg2_}}}));
  const json narrow = user("ewa", {{"can_plans", true}, {"allowed_servers", {pg_}}});
  const json one_db =
      user("ola2", {{"can_plans", true}, {"allowed_databases", {std::to_string(pg_) + ":sales"}}});
  struct Case {
    const char* what;
    json session;
    json payload;
  };
  const std::vector<Case> cases = {
      {"server outside the list", narrow, base({{"servers", {pg2_}}})},
      {"test server outside the list", narrow,
       base({{"plan_mode", "test_restore"}, {"schedule", "daily"}, {"test_target_server_id", pg2_}})},
      {"all databases for a user limited to some", one_db, base()},
      {"a database outside the list", one_db,
       base({{"db_scope", "selected"}, {"databases", {std::to_string(pg_) + ":hr"}}})},
  };
  for (const auto& c : cases) {
    auto a = post_json("/api/plans/create", c.session, c.payload);
    EXPECT_EQ(a.status, 403) << c.what << a.body;
  }
  EXPECT_EQ(plans_count(), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'plan_create' AND NOT success"), "4");
  // The database inside the list is accepted.
  auto ok = post_json("/api/plans/create", one_db,
                      base({{"db_scope", "selected"}, {"databases", {std::to_string(pg_) + ":sales"}}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Reading or rewriting a plan over a foreign server is refused too.
  EXPECT_EQ(get("/api/plans/" + std::to_string(id), narrow).status, 403);
  EXPECT_EQ(put_json("/api/plans/" + std::to_string(id), narrow, base()).status, 403);
  EXPECT_EQ(col(id, "servers_json"), "[" + std::to_string(pg2_) + "]");
}

TEST_F(PlanApi, PageSwitchesAndDeletesOnlyReachablePlans) {
  const long long id = create_ok(base({{"servers", {pg2_}}}));
  const std::string sid = std::to_string(id);
  const json narrow = user("ewa", {{"can_plans", true}, {"allowed_servers", {pg_}}});
  auto denied = post_form("/plans", narrow, {{"form_type", "delete_plan"}, {"plan_id", sid}});
  EXPECT_EQ(denied.status, 302);
  EXPECT_EQ(denied.location, "/plans?done=denied");
  EXPECT_EQ(plans_count(), "1");
  // The foreign plan is not listed for that user either.
  EXPECT_EQ(get("/plans", narrow).body.find("data-plan-id=\"" + sid + "\""), std::string::npos);
  EXPECT_NE(get("/plans", admin()).body.find("data-plan-id=\"" + sid + "\""), std::string::npos);

  EXPECT_EQ(post_form("/plans", admin(), {{"form_type", "toggle_plan"}, {"plan_id", sid}}).location, "/plans?done=switched");
  EXPECT_EQ(col(id, "enabled"), "false");
  EXPECT_EQ(post_form("/plans", admin(), {{"form_type", "delete_plan"}, {"plan_id", sid}}).location, "/plans?done=deleted");
  EXPECT_EQ(plans_count(), "0");
  EXPECT_EQ(scalar("SELECT string_agg(action_type || ':' || success, ',' ORDER BY id) FROM audit_log WHERE action_type "
                   "IN ('plan_toggle', 'plan_delete')"),
            "plan_delete:false,plan_toggle:true,plan_delete:true");
  EXPECT_EQ(get("/plans", json()).location, "/");
  EXPECT_EQ(get("/plans", user("jan", {{"can_plans", false}})).location, "/no_access?error=brak_uprawnien");
}

// The add route: each field's reading and default, stored in the columns it sets, with the schedule
// the scheduler runs it on (every form of it in the scheduler's own spelling); every other column
// keeps its default, and the plan is listed afterwards.
TEST_F(PlanApi, PageAddFormReadsEachFieldAndItsDefault) {
  const std::string spg = std::to_string(pg_), srepo = std::to_string(repo_);
  const httplib::Params fields = {{"name", "n"}, {"server_id", spg}, {"repository_id", srepo}, {"databases_all", "1"}};
  struct Case {
    const char* what;
    httplib::Params form;  // over `fields`
    std::map<std::string, std::string> expect;
  };
  const std::vector<Case> cases = {
      {"the fields a plan needs, the rest at their defaults",
       {},
       {{"name", "n"}, {"server_id", spg}, {"repository_id", srepo}, {"databases_json", "all"},
        {"schedule_cron", "<null>"}, {"schedule_type", "manual"}, {"retention_days", "30"},
        {"send_email_report", "true"}, {"notify_success", "true"}}},
      {"every field, with blanks to trim",
       {{"name", "  Legacy  "}, {"server_id", " " + spg + " "}, {"databases_all", ""}, {"databases_json", " [\"shop\"] "},
        {"schedule_cron", " 0 2 * * * "}, {"retention_days", " 14 "}, {"send_email_report", "ON"}},
       {{"name", "Legacy"}, {"server_id", spg}, {"repository_id", srepo}, {"databases_json", "[\"shop\"]"},
        {"schedule_cron", "0 2 * * *"}, {"schedule_type", "daily"}, {"retention_days", "14"},
        {"send_email_report", "true"}}},
      {"the word all", {{"databases_all", ""}, {"databases_json", "all"}}, {{"databases_json", "all"}}},
      {"databases_all 1 wins over the list", {{"databases_json", "[\"a\"]"}}, {{"databases_json", "all"}}},
      {"databases_all other than 1 keeps the list", {{"databases_json", "[\"a\"]"}, {"databases_all", "yes"}},
       {{"databases_json", "[\"a\"]"}}},
      {"names after the plan's server id", {{"databases_all", ""}, {"databases_json", "[\"" + spg + ":sales\", \"hr\"]"}},
       {{"databases_json", "[\"" + spg + ":sales\", \"hr\"]"}}},
      {"a weekday (0 is Monday)", {{"schedule_cron", "30 4 * * 6"}},
       {{"schedule_type", "weekly"}, {"schedule_cron", "30 4 * * 6"}, {"notify_success", "true"}}},
      {"a day of the month", {{"schedule_cron", "5 3 15 * *"}}, {{"schedule_type", "monthly"}, {"schedule_cron", "5 3 15 * *"}}},
      {"leading zeros, tabs", {{"schedule_cron", "05\t03 * * *"}}, {{"schedule_type", "daily"}, {"schedule_cron", "5 3 * * *"}}},
      {"the last minute of the day", {{"schedule_cron", "59 23 31 * *"}}, {{"schedule_cron", "59 23 31 * *"}}},
      {"minutes between runs", {{"schedule_cron", "interval: 45"}},
       {{"schedule_type", "interval"}, {"schedule_cron", "INTERVAL:45"}, {"notify_success", "false"}}},
      {"an empty schedule", {{"schedule_cron", "  "}}, {{"schedule_type", "manual"}, {"schedule_cron", "<null>"}}},
      {"retention empty", {{"retention_days", ""}}, {{"retention_days", "30"}}},
      {"retention one day", {{"retention_days", "1"}}, {{"retention_days", "1"}}},
      {"mail off", {{"send_email_report", "off"}}, {{"send_email_report", "false"}}},
      {"mail no", {{"send_email_report", "no"}}, {{"send_email_report", "false"}}},
      {"mail 0", {{"send_email_report", "0"}}, {{"send_email_report", "false"}}},
      {"mail empty", {{"send_email_report", ""}}, {{"send_email_report", "false"}}},
      {"mail yes", {{"send_email_report", "Yes"}}, {{"send_email_report", "true"}}},
      {"mail with a leading blank", {{"send_email_report", " true"}}, {{"send_email_report", "false"}}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM backup_plans");
    httplib::Params form = c.form;
    for (const auto& [k, v] : fields)
      if (!form.count(k)) form.emplace(k, v);
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", admin(), form);
    const bool scheduled = form.count("schedule_cron") && !brenmoor::util::trim(form.find("schedule_cron")->second).empty();
    EXPECT_EQ(a.location, scheduled ? "/plans?done=added_scheduled" : "/plans?done=added") << c.what << a.body;
    ASSERT_EQ(plans_count(), "1") << c.what;
    const long long id = std::stoll(scalar("SELECT id FROM backup_plans"));
    for (const auto& [column, value] : c.expect) EXPECT_EQ(col(id, column), value) << c.what << ": " << column;
    // The columns the form does not set keep their defaults: a backup plan, switched on.
    EXPECT_EQ(col(id, "enabled") + col(id, "plan_mode") + col(id, "servers_json"), "truebackup<null>") << c.what;
  }
  // The added plan is in the listing, with its notice, in both languages.
  const std::string sid = scalar("SELECT id FROM backup_plans");
  EXPECT_NE(get("/plans", admin()).body.find("data-plan-id=\"" + sid + "\""), std::string::npos);
  EXPECT_NE(get("/plans?done=added", admin()).body.find("The plan was added."), std::string::npos);
  EXPECT_NE(get("/plans?done=added_scheduled", admin()).body.find("It runs on the schedule its card shows."),
            std::string::npos);
  json pl = admin();
  pl["lang"] = "pl";
  EXPECT_NE(get("/plans?done=added", pl).body.find("Plan został dodany."), std::string::npos);
  // A reload sends the post again, and adds a second plan.
  httplib::Params again = fields;
  again.emplace("form_type", "add_plan");
  again.erase("name");
  again.emplace("name", "again");
  post_form("/plans", admin(), again);
  post_form("/plans", admin(), again);
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_plans WHERE name = 'again'"), "2");
}

// What the wizard refuses the add route refuses, with a 4xx over the list that says why, in the
// reader's language, and nothing inserted: a plan that would never run, read nothing or say
// something else than it does. An id that is not a whole number, or a blank one, is refused by the
// front as on every road that acts.
TEST_F(PlanApi, PageAddFormRefusesBadValuesAndInsertsNothing) {
  const std::string spg = std::to_string(pg_), spg2 = std::to_string(pg2_), srepo = std::to_string(repo_);
  struct Refused {
    httplib::Params form;
    std::string text;
  };
  const Refused by_front[] = {
      {{{"server_id", "pg1"}}, "Invalid server_id."},
      {{{"repository_id", "1.5"}}, "Invalid repository_id."},
      {{{"server_id", "-3"}}, "Invalid server_id."},
      {{{"server_id", "1); DROP TABLE backup_plans; --"}}, "Invalid server_id."},
      {{{"server_id", " "}}, "Invalid server_id."},
      {{{"repository_id", "0"}}, "Invalid repository_id."},
  };
  for (const auto& c : by_front) {
    httplib::Params form = c.form;
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", admin(), form);
    EXPECT_EQ(a.status, 400) << c.text;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  const std::string no_schedule = "cannot be read. Write five fields";
  const std::string no_scope = "The databases must be all, or a list of one or more database names";
  const std::string no_retention = "The retention must be a whole number of days, 1 or more.";
  const json narrow = user("ewa", {{"can_plans", true}, {"allowed_servers", {pg_}}});
  const json one_db = user("ola2", {{"can_plans", true}, {"allowed_databases", {spg + ":sales"}}});
  struct Case {
    const char* what;
    httplib::Params form;  // over a plan that would be added
    std::string words;
    int status = 400;
    json session = nullptr;  // the administrator
  };
  const std::vector<Case> cases = {
      {"a blank name", {{"name", "   "}}, "Enter the plan name."},
      {"no name", {{"name", ""}}, "Enter the plan name."},
      {"no server", {{"server_id", "<absent>"}}, "Choose at least one server."},
      {"no repository", {{"repository_id", "<absent>"}}, "Choose at least one repository."},
      {"a day in words", {{"schedule_cron", "every tuesday"}}, "The schedule &quot;every tuesday&quot; " + no_schedule},
      {"minute 61, hour 25", {{"schedule_cron", "61 25 * * *"}}, no_schedule},
      {"hour 24", {{"schedule_cron", "0 24 * * *"}}, no_schedule},
      {"weekday 7", {{"schedule_cron", "0 3 * * 7"}}, no_schedule},
      {"day 0", {{"schedule_cron", "0 3 0 * *"}}, no_schedule},
      {"day 32", {{"schedule_cron", "0 3 32 * *"}}, no_schedule},
      {"every hour", {{"schedule_cron", "0 * * * *"}}, no_schedule},
      {"every minute of an hour", {{"schedule_cron", "* 3 * * *"}}, no_schedule},
      {"a step", {{"schedule_cron", "*/5 3 * * *"}}, no_schedule},
      {"a list", {{"schedule_cron", "0,30 3 * * *"}}, no_schedule},
      {"a day and a weekday", {{"schedule_cron", "0 3 1 * 2"}}, no_schedule},
      {"a month the scheduler would not read", {{"schedule_cron", "0 3 * 6 *"}}, no_schedule},
      {"six fields", {{"schedule_cron", "0 3 * * * *"}}, no_schedule},
      {"four fields", {{"schedule_cron", "0 3 * *"}}, no_schedule},
      {"a signed minute", {{"schedule_cron", "+5 3 * * *"}}, no_schedule},
      {"no minutes between runs", {{"schedule_cron", "INTERVAL:"}}, no_schedule},
      {"zero minutes between runs", {{"schedule_cron", "INTERVAL:0"}}, no_schedule},
      {"more than a day between runs", {{"schedule_cron", "INTERVAL:1441"}}, no_schedule},
      {"minutes in words", {{"schedule_cron", "INTERVAL:ten"}}, no_schedule},
      {"a policy", {{"schedule_cron", "POLICY"}}, no_schedule},
      {"a schedule of 101 characters", {{"schedule_cron", std::string(101, '*')}}, no_schedule},
      {"retention below 1", {{"retention_days", "-5"}}, no_retention},
      {"retention zero", {{"retention_days", "0"}}, no_retention},
      {"retention in words", {{"retention_days", "a week"}}, no_retention},
      {"retention with a fraction", {{"retention_days", "1.5"}}, no_retention},
      {"an object", {{"databases_json", "{\"a\":\"secretdb\"}"}}, no_scope},
      {"ALL in capitals", {{"databases_json", "ALL"}}, no_scope},
      {"null", {{"databases_json", "null"}}, no_scope},
      {"an empty list", {{"databases_json", "[]"}}, no_scope},
      {"no list, which is an empty one", {{"databases_json", ""}}, no_scope},
      {"a blank name in the list", {{"databases_json", "[\"shop\", \" \"]"}}, no_scope},
      {"a number", {{"databases_json", "[5]"}}, no_scope},
      {"a list in the list", {{"databases_json", "[[\"shop\"]]"}}, no_scope},
      {"a deep list", {{"databases_json", std::string(5000, '[') + std::string(5000, ']')}}, no_scope},
      {"another server's database", {{"databases_json", "[\"" + spg2 + ":shop\"]"}}, no_scope},
      {"a server part that is no id", {{"databases_json", "[\"x:shop\"]"}}, no_scope},
      {"no name after the server", {{"databases_json", "[\"" + spg + ":\"]"}}, no_scope},
      {"not JSON", {{"databases_json", "shop, hr"}}, no_scope},
      {"no such server", {{"server_id", "987654"}}, "The plan was not added: its server or repository does not exist."},
      {"no such repository", {{"repository_id", "987654"}},
       "The plan was not added: its server or repository does not exist."},
      {"a name of 201 characters", {{"name", std::string(201, 'n')}}, "the name may hold 200 characters"},
      {"retention beyond an integer", {{"retention_days", "99999999999"}}, "the name may hold 200 characters"},
      {"a server outside the user's list", {{"server_id", spg2}},
       "The plan was not added: it covers servers or databases outside your rights.", 403, narrow},
      {"every database, for a user limited to one", {},
       "The plan was not added: it covers servers or databases outside your rights.", 403, one_db},
      {"a database outside the user's list", {{"databases_all", ""}, {"databases_json", "[\"hr\"]"}},
       "The plan was not added: it covers servers or databases outside your rights.", 403, one_db},
  };
  for (const auto& c : cases) {
    httplib::Params form = c.form;
    for (const auto& [k, v] : httplib::Params{{"name", "n"}, {"server_id", spg}, {"repository_id", srepo},
                                              {"databases_json", "all"}, {"schedule_cron", "0 3 * * *"}})
      if (!form.count(k)) form.emplace(k, v);
    for (auto it = form.begin(); it != form.end();) it = it->second == "<absent>" ? form.erase(it) : std::next(it);
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", c.session.is_null() ? admin() : c.session, form);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_NE(a.body.find("id=\"plan-add-error\""), std::string::npos) << c.what;
    EXPECT_NE(a.body.find(c.words), std::string::npos) << c.what << ": " << a.body.substr(0, 400);
    EXPECT_EQ(plans_count(), "0") << c.what;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'plan_create' AND NOT success"), "3");
  // The reader's language.
  json pl = admin();
  pl["lang"] = "pl";
  const auto polish = post_form("/plans", pl, {{"form_type", "add_plan"}, {"name", "n"}, {"server_id", spg},
                                               {"repository_id", srepo}, {"databases_json", "ALL"}});
  EXPECT_EQ(polish.status, 400);
  EXPECT_NE(polish.body.find("Bazy danych muszą być wartością all"), std::string::npos) << polish.body.substr(0, 400);
  // Inside the user's list the same form is accepted; a user without the plans right is sent away.
  EXPECT_EQ(post_form("/plans", narrow,
                      {{"form_type", "add_plan"}, {"name", "n"}, {"server_id", spg}, {"repository_id", srepo},
                       {"databases_all", "1"}})
                .location,
            "/plans?done=added");
  EXPECT_EQ(post_form("/plans", one_db,
                      {{"form_type", "add_plan"}, {"name", "n"}, {"server_id", spg}, {"repository_id", srepo},
                       {"databases_json", "[\"" + spg + ":sales\"]"}})
                .location,
            "/plans?done=added");
  EXPECT_EQ(post_form("/plans", user("jan", {{"can_plans", false}}), {{"form_type", "add_plan"}}).location,
            "/no_access?error=brak_uprawnien");
  EXPECT_EQ(plans_count(), "2");
}

// A schedule the add route takes is one the plan runs on: one tick of the scheduler at 03:05 on a
// Wednesday of the application zone starts exactly the plans due then.
TEST_F(PlanApi, APlanAddedWithAScheduleRunsAtIt) {
  const std::string spg = std::to_string(pg_), srepo = std::to_string(repo_);
  const auto add = [&](const std::string& name, const std::string& schedule) {
    auto a = post_form("/plans", admin(), {{"form_type", "add_plan"}, {"name", name}, {"server_id", spg},
                                           {"repository_id", srepo}, {"databases_all", "1"},
                                           {"schedule_cron", schedule}});
    EXPECT_EQ(a.status, 302) << name << a.body.substr(0, 300);
    return std::stoll(scalar("SELECT id FROM backup_plans WHERE name = '" + name + "'"));
  };
  struct Case {
    const char* name;
    std::string schedule;
    bool due;
  };
  const Case cases[] = {
      {"daily at three", "0 3 * * *", true},       {"daily later", "30 3 * * *", false},
      {"on Wednesdays", "0 3 * * 2", true},        {"on Thursdays", "0 3 * * 3", false},
      {"on the 12th", "0 3 12 * *", true},         {"on the 13th", "0 3 13 * *", false},
      {"every 45 minutes", "INTERVAL:45", true},   {"by hand", "", false},
  };
  std::map<long long, const Case*> plans;
  for (const auto& c : cases) plans[add(c.name, c.schedule)] = &c;
  const auto zone = app::plans::get_app_tz();
  std::vector<long long> started;
  auto hooks = app::plans::default_scheduler_hooks();
  hooks.now = [&zone] {
    // 2030-06-12 is a Wednesday.
    return app::plans::AppNow{zone.from_local(app::plans::schedule::civil_micros(2030, 6, 12, 3, 5, 0)), zone,
                              zone.name()};
  };
  hooks.active_jobs = [] { return std::size_t{0}; };
  hooks.max_jobs = [] { return 100; };
  hooks.is_running = [](long long) { return false; };
  hooks.start = [&started](long long id, const std::string& user, const std::optional<std::vector<std::string>>&) {
    EXPECT_EQ(user, "scheduler");
    started.push_back(id);
    return true;
  };
  ASSERT_TRUE(app::plans::PlanScheduler(hooks).tick());
  for (const auto& [id, c] : plans)
    EXPECT_EQ(std::count(started.begin(), started.end(), id), c->due ? 1 : 0) << c->name;
  const auto invalid = app::plans::plans_marked_schedule_invalid();
  for (const auto& [id, c] : plans) EXPECT_EQ(invalid.count(id), 0u) << c->name;
}


// The card says how the last finished run ended in the one word every record of that run uses, in
// the page's language: the newest finished job, running ones left out; a plan that never ran shows no
// result.
TEST_F(PlanApi, PlanCardSaysTheLastRunInItsOneWord) {
  const std::string one_change =
      R"j([{"database": "shop_test", "object": "FUNCTION public.f()", "text": "x", "lang": "en"}])j";
  struct Case {
    const char* what;
    std::string status, phase, changes;
    long long total, errors;
    std::string css, en, pl, detail_en, detail_pl;
  };
  const Case cases[] = {
      {"ok", "ok", "done", "", 2, 0, "success", "OK", "OK", "", ""},
      {"ok with changes", "ok", "done", one_change, 1, 0, "warning", "⚠️ with changes", "⚠️ ze zmianami", "", ""},
      {"some databases failed", "error", "done", "", 3, 1, "danger", "Error", "Błąd", "1 of 3 databases failed",
       "nieudane bazy: 1 z 3"},
      {"the run failed", "error", "error", "", 0, 0, "danger", "Error", "Błąd", "", ""},
      {"stopped", "cancelled", "done", "", 1, 0, "secondary", "Stopped", "Zatrzymano", "", ""},
      {"cut by a restart", "error", "interrupted", "", 2, 0, "warning", "Interrupted", "Przerwano", "", ""},
      {"refused", "error", "refused", "", 0, 0, "danger", "Refused", "Odmówiono", "", ""},
  };
  std::map<std::string, const Case*> cards;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(create_ok(base({{"name", c.what}})));
    cards[id] = &c;
    const std::string job = "j" + std::to_string(++n);
    // An older finished run and a newer running one: neither is the last finished run.
    exec("INSERT INTO operation_jobs (id, label, kind, plan_id, status, phase, done, total, error_count, started_at, "
         "finished_at, changes_json) VALUES ('" + job + "old', 'x', 'plan', " + id + ", 'ok', 'done', 1, 1, 0, 10, 20, "
         "NULL), ('" + job + "', 'x', 'plan', " + id + ", '" + c.status + "', '" + c.phase + "', " +
         std::to_string(c.total) + ", " + std::to_string(c.total) + ", " + std::to_string(c.errors) + ", 100, 110, " +
         (c.changes.empty() ? std::string("NULL") : "'" + c.changes + "'") + "), ('" + job + "run', 'x', 'plan', " +
         id + ", 'running', 'backup', 0, 3, 0, 300, NULL, NULL)");
  }
  const long long never = create_ok(base({{"name", "never ran"}}));
  auto card = [](const std::string& body, const std::string& id) {
    const auto at = body.find("data-plan-id=\"" + id + "\"");
    if (at == std::string::npos) return std::string();
    const auto next = body.find("data-plan-id=", at + 10);
    return body.substr(at, next == std::string::npos ? std::string::npos : next - at);
  };
  json pl = admin();
  pl["lang"] = "pl";
  const std::string en_page = get("/plans", admin()).body, pl_page = get("/plans", pl).body;
  for (const auto& [id, c] : cards) {
    SCOPED_TRACE(c->what);
    const std::vector<std::tuple<const std::string*, std::string, std::string>> readers = {
        {&en_page, c->en, c->detail_en}, {&pl_page, c->pl, c->detail_pl}};
    for (const auto& [page, word, detail] : readers) {
      const std::string shown = card(*page, id);
      EXPECT_NE(shown.find("text-bg-" + c->css + " plan-last-result\">" + word + "<"), std::string::npos) << shown;
      if (detail.empty())
        EXPECT_EQ(shown.find("plan-last-detail"), std::string::npos) << shown;
      else
        EXPECT_NE(shown.find("plan-last-detail\">" + detail + "<"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(card(en_page, std::to_string(never)).find("plan-last-result"), std::string::npos);
}

TEST_F(PlanApi, OpenFolderSaysThatItOpensNothingOnThisServer) {
  const std::string id = std::to_string(create_ok(base()));
  struct Case {
    const char* what;
    json session;
    std::string path, location;
  };
  const std::vector<Case> cases = {
      {"not signed in", json(), "/plan_open_folder/" + id, "/"},
      {"no plans right", user("jan", {{"can_plans", false}}), "/plan_open_folder/" + id,
       "/no_access?error=brak_uprawnien"},
      {"no such plan", admin(), "/plan_open_folder/999999", "/plans?done=missing"},
      {"a plan outside the allow lists", user("ewa", {{"can_plans", true}, {"allowed_servers", {pg2_}}}),
       "/plan_open_folder/" + id, "/plans?done=denied"},
      {"a plan", admin(), "/plan_open_folder/" + id, "/plans?done=no_folder"},
  };
  for (const auto& c : cases) {
    auto a = post_form(c.path, c.session, {});
    EXPECT_EQ(a.status, 302) << c.what;
    EXPECT_EQ(a.location, c.location) << c.what;
  }
  const std::string page = get("/plans?done=no_folder", admin()).body;
  EXPECT_NE(page.find("opens no folder there"), std::string::npos);
}

TEST_F(PlanApi, BackupPointsAreNewestFirstAndInsideTheAllowLists) {
  const std::string folder = dir().string() + "/server_" + std::to_string(pg_) + "_pg1/shop/";
  write_file(folder + "shop_2026-05-01_13-45-10.kvz");
  write_file(folder + "shop_2026-06-05_14-30-45.kvz");
  const json body{{"servers", {pg_}}, {"repositories", {repo_}}, {"db_scope", " Selected "},
                  {"databases", {std::to_string(pg_) + ":shop", "x:shop", "nocolon"}}};
  auto a = post_json("/api/plans/backup_points", admin(), body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.as_json()["points"],
            json::parse(R"([{"value": "2026-06-05T14:30:45", "label": "2026-06-05 14:30:45"},
                            {"value": "2026-05-01T13:45:10", "label": "2026-05-01 13:45:10"}])"));
  EXPECT_EQ(post_json("/api/plans/backup_points", admin(), json::object()).as_json()["points"], json::array());
  EXPECT_EQ(post_json("/api/plans/backup_points", json(), body).status, 401);
  const json narrow = user("ewa", {{"can_plans", true}, {"allowed_servers", {pg2_}}});
  EXPECT_EQ(post_json("/api/plans/backup_points", narrow, body).as_json()["points"], json::array());
}

}  // namespace
}  // namespace brenmoor::dashboard_testing
