// The plans JSON API over HTTP against a scratch metadata database: the wizard payload's edge cases,
// the test-restore safety refusals, the allow lists and the audit rows.
#include <gtest/gtest.h>

#include "app/plans/plan_api.h"
#include "app/plans/routes.h"
#include "panel_fixture.h"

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

// The page's short add form: each field's default and reading, stored in the seven columns it
// sets; every other column keeps its default, and the plan is listed afterwards.
TEST_F(PlanApi, PageAddFormReadsEachFieldAndItsDefault) {
  const std::string spg = std::to_string(pg_), srepo = std::to_string(repo_);
  struct Case {
    const char* what;
    httplib::Params form;
    std::map<std::string, std::string> expect;
  };
  const std::vector<Case> cases = {
      {"nothing but the action",
       {},
       {{"name", ""}, {"server_id", "<null>"}, {"repository_id", "<null>"}, {"databases_json", "[]"},
        {"schedule_cron", "<null>"}, {"retention_days", "30"}, {"send_email_report", "true"}}},
      {"every field, with blanks to trim",
       {{"name", "  Legacy  "}, {"server_id", " " + spg + " "}, {"repository_id", srepo}, {"databases_json", " [\"shop\"] "},
        {"schedule_cron", " 0 2 * * * "}, {"retention_days", " 14 "}, {"send_email_report", "ON"}},
       {{"name", "Legacy"}, {"server_id", spg}, {"repository_id", srepo}, {"databases_json", "[\"shop\"]"},
        {"schedule_cron", "0 2 * * *"}, {"retention_days", "14"}, {"send_email_report", "true"}}},
      {"databases_all 1 wins over the list", {{"databases_json", "[\"a\"]"}, {"databases_all", "1"}}, {{"databases_json", "all"}}},
      {"databases_all other than 1 keeps the list", {{"databases_json", "[\"a\"]"}, {"databases_all", "yes"}},
       {{"databases_json", "[\"a\"]"}}},
      {"list stored as sent, unchecked", {{"databases_json", "not json"}}, {{"databases_json", "not json"}}},
      {"an empty cron is null", {{"schedule_cron", "  "}}, {{"schedule_cron", "<null>"}}},
      {"retention empty", {{"retention_days", ""}}, {{"retention_days", "30"}}},
      {"retention not a number", {{"retention_days", "a week"}}, {{"retention_days", "30"}}},
      {"retention zero", {{"retention_days", "0"}}, {{"retention_days", "0"}}},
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
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", admin(), form);
    EXPECT_EQ(a.location, "/plans?done=added") << c.what;
    ASSERT_EQ(plans_count(), "1") << c.what;
    const long long id = std::stoll(scalar("SELECT id FROM backup_plans"));
    for (const auto& [column, value] : c.expect) EXPECT_EQ(col(id, column), value) << c.what << ": " << column;
    // The columns the form does not set keep their defaults: a manual backup plan, switched on.
    EXPECT_EQ(col(id, "schedule_type") + col(id, "enabled") + col(id, "plan_mode") + col(id, "servers_json"),
              "manualtruebackup<null>")
        << c.what;
  }
  // The added plan is in the listing, with its notice, in both languages.
  const std::string sid = scalar("SELECT id FROM backup_plans");
  EXPECT_NE(get("/plans", admin()).body.find("data-plan-id=\"" + sid + "\""), std::string::npos);
  EXPECT_NE(get("/plans?done=added", admin()).body.find("The plan was added."), std::string::npos);
  json pl = admin();
  pl["lang"] = "pl";
  EXPECT_NE(get("/plans?done=added", pl).body.find("Plan został dodany."), std::string::npos);
  // A reload sends the post again, and adds a second plan.
  post_form("/plans", admin(), {{"form_type", "add_plan"}, {"name", "again"}});
  post_form("/plans", admin(), {{"form_type", "add_plan"}, {"name", "again"}});
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_plans WHERE name = 'again'"), "2");
}

// A form that cannot become a plan inserts nothing and says why. An id that is not a whole number,
// or a blank one, is refused by the front as on every road that acts (a blank id is no way of
// saying "the default server").
TEST_F(PlanApi, PageAddFormRefusesBadValuesAndInsertsNothing) {
  const std::string spg = std::to_string(pg_), spg2 = std::to_string(pg2_);
  struct Refused {
    httplib::Params form;
    std::string text;
  };
  const Refused refused[] = {
      {{{"server_id", "pg1"}}, "Invalid server_id."},
      {{{"repository_id", "1.5"}}, "Invalid repository_id."},
      {{{"server_id", "-3"}}, "Invalid server_id."},
      {{{"server_id", "1); DROP TABLE backup_plans; --"}}, "Invalid server_id."},
      {{{"server_id", " "}}, "Invalid server_id."},
      {{{"repository_id", "0"}}, "Invalid repository_id."},
  };
  for (const auto& c : refused) {
    httplib::Params form = c.form;
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", admin(), form);
    EXPECT_EQ(a.status, 400) << c.text;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  struct Case {
    const char* what;
    json session;
    httplib::Params form;
    std::string notice;
  };
  const json narrow = user("ewa", {{"can_plans", true}, {"allowed_servers", {pg_}}});
  const json one_db = user("ola2", {{"can_plans", true}, {"allowed_databases", {std::to_string(pg_) + ":sales"}}});
  const std::vector<Case> cases = {
      {"no such server", admin(), {{"server_id", "987654"}}, "add_unknown"},
      {"no such repository", admin(), {{"repository_id", "987654"}}, "add_unknown"},
      {"name of 201 characters", admin(), {{"name", std::string(201, 'n')}}, "add_too_long"},
      {"cron of 101 characters", admin(), {{"schedule_cron", std::string(101, '*')}}, "add_too_long"},
      {"retention beyond an integer", admin(), {{"retention_days", "99999999999"}}, "add_too_long"},
      {"server outside the user's list", narrow, {{"server_id", spg2}}, "denied"},
      {"an empty scope, which runs as every database, for a user limited to one", one_db,
       {{"server_id", spg}, {"databases_json", " "}}, "denied"},
      {"every database, for a user limited to one", one_db, {{"server_id", spg}, {"databases_all", "1"}}, "denied"},
  };
  for (const auto& c : cases) {
    httplib::Params form = c.form;
    form.emplace("form_type", "add_plan");
    auto a = post_form("/plans", c.session, form);
    EXPECT_EQ(a.status, 302) << c.what;
    EXPECT_EQ(a.location, "/plans?done=" + c.notice) << c.what;
  }
  EXPECT_EQ(plans_count(), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'plan_create' AND NOT success"), "3");
  // Inside the user's list the same form is accepted; a user without the plans right is sent away.
  EXPECT_EQ(post_form("/plans", narrow, {{"form_type", "add_plan"}, {"server_id", spg}}).location, "/plans?done=added");
  EXPECT_EQ(post_form("/plans", one_db,
                      {{"form_type", "add_plan"}, {"server_id", spg}, {"databases_json", "[\"" + spg + ":sales\"]"}})
                .location,
            "/plans?done=added");
  EXPECT_EQ(post_form("/plans", user("jan", {{"can_plans", false}}), {{"form_type", "add_plan"}}).location,
            "/no_access?error=brak_uprawnien");
  EXPECT_EQ(plans_count(), "2");
  for (const char* n : {"add_unknown", "add_too_long"})
    EXPECT_NE(get(std::string("/plans?done=") + n, admin()).body.find("The plan was not added"), std::string::npos) << n;
}

// The card says how the last finished run ended: the newest one, running jobs left out, in the
// page's language; a plan that never ran shows no result.
TEST_F(PlanApi, PlanCardShowsTheLastRunsResult) {
  const long long a = create_ok(base({{"name", "alpha"}}));
  const long long b = create_ok(base({{"name", "beta"}}));
  const long long never = create_ok(base({{"name", "gamma"}}));
  const std::string sa = std::to_string(a), sb = std::to_string(b);
  exec("INSERT INTO operation_jobs (id, label, kind, plan_id, status, done, total, error_count, started_at, finished_at) "
       "VALUES ('j1', 'x', 'plan', " + sa + ", 'ok', 2, 2, 0, 100, 110), "
       "('j2', 'x', 'plan', " + sa + ", 'error', 3, 3, 1, 200, 210), "
       "('j3', 'x', 'plan', " + sa + ", 'running', 0, 3, 0, 300, NULL), "
       "('j4', 'x', 'plan', " + sb + ", 'cancelled', 0, 1, 0, 100, 105)");
  auto card = [](const std::string& body, const std::string& id) {
    const auto at = body.find("data-plan-id=\"" + id + "\"");
    if (at == std::string::npos) return std::string();
    const auto next = body.find("data-plan-id=", at + 10);
    return body.substr(at, next == std::string::npos ? std::string::npos : next - at);
  };
  const std::string en = get("/plans", admin()).body;
  EXPECT_NE(card(en, sa).find("text-bg-danger plan-last-result\">failed (1 of 3 databases)<"), std::string::npos);
  EXPECT_NE(card(en, sb).find("text-bg-warning plan-last-result\">stopped<"), std::string::npos);
  EXPECT_EQ(card(en, std::to_string(never)).find("plan-last-result"), std::string::npos);
  json pl = admin();
  pl["lang"] = "pl";
  EXPECT_NE(card(get("/plans", pl).body, sa).find("nieudany (1 z 3 baz danych)"), std::string::npos);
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
