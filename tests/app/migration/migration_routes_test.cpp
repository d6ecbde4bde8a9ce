// The migration launch routes over HTTP: who may start what, the answers of every refusal, the job
// slot, the roles copy around a run, and a stop through the job registry in the middle of a run.
#include <gtest/gtest.h>

#include "app/jobs/registry.h"
#include "migration_fixture.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
namespace jobs = app::jobs;

class MigrationLaunchRoutes : public MigrationPanel {};

struct RouteCase {
  std::string what;
  std::optional<std::string> user;
  std::string path;
  json body;  // posted as JSON when it holds a non-text value, else as a form
  int status;
  std::string answer;  // the "error" text, or the redirect target
  std::string audit;   // the audit row written ("" for none), with its action first
};

class MigrationLaunchRefusals : public MigrationPanel {
 protected:
  Answer send(const RouteCase& c) {
    bool as_json = false;
    httplib::Params form;
    for (auto it = c.body.begin(); it != c.body.end(); ++it) {
      if (!it->is_string()) as_json = true;
      form.emplace(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    }
    return as_json ? post_json(c.path, c.user, c.body) : post(c.path, c.user, form, Caller::script);
  }
};

TEST_F(MigrationLaunchRefusals, EveryRefusalIsAnsweredBeforeAnythingStarts) {
  const std::string d = "/migrate_database", s = "/migrate_databases", r = "/migrate_roles_between_servers";
  const json one = {{"source_server_id", "1"}, {"target_server_id", "4"}, {"source_db", "shop"}, {"target_db_name", "shop"}};
  auto with = [](json b, const json& more) {
    b.update(more);
    return b;
  };
  const RouteCase cases[] = {
      // A JSON caller gets the guard's JSON answers.
      {"signed out", std::nullopt, d, one, 401, "Not signed in.", ""},
      {"no backup right", "ewa", d, one, 403, "Access denied.", ""},
      {"names first", "ola", d, {{"source_db", " "}}, 400, "Choose the source database and enter the target database name.", ""},
      {"no ids", "ola", d, with(one, {{"source_server_id", "x"}}), 400, "Choose the source and the target server.", ""},
      {"JSON number 0", "ola", d, with(one, {{"source_server_id", 0}}), 400, "Choose the source and the target server.", ""},
      {"source database not allowed", "jan", d, with(one, {{"source_db", "other"}}), 403,
       "You may not use this source database.", "migrate|false|Migration denied: no access to database other on server 1"},
      {"target database not allowed", "jan", d, with(one, {{"target_db_name", "crm"}}), 403,
       "You may not use the database: crm", "migrate|false|Migration denied: no access to database crm on server 4"},
      {"engine pair", "ola", d, with(one, {{"target_server_id", "9"}}), 400,
       "Migration postgres → oracle is not supported.", ""},
      {"target is the source", "ola", d, with(one, {{"target_server_id", "1"}, {"target_db_name", "SHOP"}}), 400,
       "The target is the source database itself. Choose another target server or database name.", ""},
      {"databases in capitals", "ola", s, {{"source_server_id", "1"}, {"target_server_id", "4"}, {"databases", "ALL"}},
       400, "The 'databases' parameter must be a list of names or 'all'.", ""},
      {"blank names only", "ola", s,
       {{"source_server_id", 1}, {"target_server_id", 4}, {"databases", json::array({"", "  "})}}, 400,
       "Choose at least one database to migrate.", ""},
      {"server outside the allow list", "jan", s,
       {{"source_server_id", 1}, {"target_server_id", 4}, {"databases", json::array({"shop"})}}, 403,
       "You may not use the chosen server.", "migrate|false|Serial migration denied: no access to server."},
      {"first name not allowed", "jan", s,
       {{"source_server_id", 1}, {"target_server_id", 1}, {"databases", json::array({"shop", "other", "x"})}}, 403,
       "You may not use the database: other", "migrate|false|Migration denied: no access to database other"},
      {"serial onto its own server", "ola", s,
       {{"source_server_id", 1}, {"target_server_id", 1}, {"databases", json::array({"shop"})}}, 400,
       "Source and target are the same server: every database would be copied over itself.", ""},
      {"roles: id with letters", "ola", r, {{"source_server_id", "3a"}, {"target_server_id", "4"}}, 400,
       "Choose the source and the target server.", ""},
      {"roles: engines differ", "ola", r, {{"source_server_id", "1"}, {"target_server_id", "3"}}, 400,
       "Roles cannot be copied between different engines yet (postgres → mysql).", ""},
      {"roles: MySQL has no roles copy", "ola", r, {{"source_server_id", "3"}, {"target_server_id", "3"}}, 400,
       "Roles cannot be copied between mysql servers: the panel has no roles copy for this engine.", ""},
      // Between MariaDB servers the option is refused before anything runs, for one database or a list.
      {"roles asked between MariaDB servers", "ola", d,
       {{"source_server_id", "3"}, {"target_server_id", "3"}, {"source_db", "shop"}, {"target_db_name", "shop_copy"},
        {"include_roles", true}},
       400,
       "Roles cannot be copied between mysql servers: the panel has no roles copy for this engine. Leave “Copy the "
       "server roles too” unchecked: the migration's summary names each account the copied objects run as that the "
       "target server lacks.",
       ""},
      {"roles asked for a list between MariaDB servers", "ola", s,
       {{"source_server_id", 3}, {"target_server_id", 3}, {"databases", json::array({"shop"})}, {"include_roles", "1"}},
       400,
       "Roles cannot be copied between mysql servers: the panel has no roles copy for this engine. Leave “Copy the "
       "server roles too” unchecked: the migration's summary names each account the copied objects run as that the "
       "target server lacks.",
       ""},
      {"roles: server outside the allow list", "jan", r, {{"source_server_id", "1"}, {"target_server_id", "4"}}, 403,
       "You may not use the chosen server.", "roles_migrate|false|Roles migration denied: no access to server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string action = c.audit.substr(0, c.audit.find('|'));
    const auto before = audits(action.empty() ? "migrate" : action).size();
    const Answer a = send(c);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 302)
      EXPECT_EQ(a.location, c.answer);
    else
      EXPECT_EQ(a.as_json().value("error", ""), c.answer) << a.body;
    if (!c.audit.empty()) {
      const auto rows = audits(action);
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(rows.back().rfind(c.audit, 0), 0u) << rows.back();
    }
    EXPECT_EQ(jobs::_active_jobs_count(), 0u);
  }
}

TEST_F(MigrationLaunchRoutes, FullSlotsRefuseTheRun) {
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE x (id int); INSERT INTO x VALUES (5)");
  const std::string tgt = t::unique_name("mig_tgt");
  DropPgAtEnd drop{pg2_, tgt};
  const json body = {{"source_server_id", 1}, {"target_server_id", 4}, {"source_db", source.name()},
                     {"target_db_name", tgt}, {"send_email_report", false}};
  set_slots(1);
  block_slots();
  const Answer full = post_json("/migrate_database", "ola", body);
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_FALSE(pg_has_db(pg2_, tgt));
}

TEST_F(MigrationLaunchRoutes, TheRunsLastWordStaysOnTheMonitorAfterItsJob) {
  t::ScratchPgDatabase a(pg_), b(pg_);
  DropPgAtEnd da{pg2_, a.name()}, db{pg2_, b.name()};
  struct Case {
    std::string what, path;
    json body;
    std::string started, status, message_start;
  } cases[] = {
      {"protected target", "/migrate_database",
       {{"source_server_id", 1}, {"target_server_id", 4}, {"source_db", a.name()}, {"target_db_name", "postgres"},
        {"include_roles", true}},
       "Migration started. Watch the monitor at the top of the page.", "error", "🛡️ "},
      {"serial run", "/migrate_databases",
       {{"source_server_id", 1}, {"target_server_id", 4}, {"databases", json::array({a.name(), "", b.name()})}},
       "Serial migration started (2 databases). Watch the monitor at the top of the page.", "ok",
       "✅ Serial migration completed: 2 databases."},
  };
  // A run that is refused leaves the target's roles alone, also when they were to go first.
  const auto roles_before = audits("roles_migrate").size();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.body["send_email_report"] = false;
    const Answer ans = post_json(c.path, "ola", c.body);
    ASSERT_EQ(ans.status, 200) << ans.body;
    EXPECT_EQ(ans.as_json().value("message", ""), c.started);
    const auto done = wait_finished(ans.as_json().value("job_id", ""));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value("status", ""), c.status);
    // The job is listed as finished a moment before the monitor is put at rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(message().rfind(c.message_start, 0), 0u) << message();
  }
  EXPECT_TRUE(pg_has_db(pg2_, a.name()));
  EXPECT_TRUE(pg_has_db(pg2_, b.name()));
  EXPECT_EQ(audits("roles_migrate").size(), roles_before);
}

TEST_F(MigrationLaunchRoutes, RolesGoFirstSoTheCopyKeepsItsOwners) {
  // A table owned by a role that only the source cluster has: with the roles copied first the dump
  // keeps the owner; without them it goes across owned by the panel's role.
  const std::string role = t::unique_name("mig_owner");
  t::pg_exec(pg_, "CREATE ROLE " + role);
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE owned (id int); INSERT INTO owned VALUES (1); ALTER TABLE owned OWNER TO " + role);
  const std::string with_roles = t::unique_name("mig_tgt"), without = t::unique_name("mig_tgt");
  DropPgAtEnd d1{pg2_, with_roles}, d2{pg2_, without};
  struct CleanRole {
    t::ServerParams a, b;
    std::string role, db;
    ~CleanRole() {
      try {
        t::pg_exec(a, "DROP OWNED BY " + role + " CASCADE", db);
        t::pg_exec(a, "DROP ROLE IF EXISTS " + role);
      } catch (const std::exception&) {
      }
    }
  } clean{pg_, pg2_, role, source.name()};

  struct Case {
    std::string target;
    bool include_roles;
    std::string owner;
    const char* said;  // the last word: a copy that gave an owner to another role says so
  } cases[] = {{without, false, "postgres", "⚠️ "}, {with_roles, true, role, "✅ "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = post_json("/migrate_database", "ola",
                               {{"source_server_id", "1"}, {"target_server_id", "4"}, {"source_db", source.name()},
                                {"target_db_name", c.target}, {"include_roles", c.include_roles ? "1" : "0"},
                                {"send_email_report", false}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.as_json().value("message", ""), "Migration started. Watch the monitor at the top of the page.");
    const std::string job = a.as_json().value("job_id", "");
    const auto done = wait_finished(job);
    ASSERT_TRUE(done) << job;
    EXPECT_EQ(done->value("status", ""), "ok") << done->dump();
    EXPECT_EQ(message().rfind(c.said, 0), 0u) << message();
    EXPECT_EQ(t::pg_scalar(pg2_, "SELECT tableowner FROM pg_tables WHERE tablename = 'owned'", c.target), c.owner);
  }
  EXPECT_EQ(audits("roles_migrate").back(), "roles_migrate|true|Roles migrated Main PG → PG Two");
  t::pg_exec(pg2_, "DROP OWNED BY " + role + " CASCADE", with_roles);
  t::pg_exec(pg2_, "DROP ROLE IF EXISTS " + role);

  const Answer roles = post("/migrate_roles_between_servers", "ola", {{"source_server_id", " 1 "}, {"target_server_id", "4"}},
                            Caller::script);
  EXPECT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(roles.as_json().value("message", "").rfind("✅ Roles migrated between servers.", 0), 0u);
}

TEST_F(MigrationLaunchRoutes, AStopThroughTheJobRegistryEndsTheDumpOrTheImport) {
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE big AS SELECT g AS id, md5(g::text) AS h FROM generate_series(1, 3000000) g;"
              "CREATE INDEX ON big (h)");
  struct Case {
    std::string stage;    // the monitor text at which the stop is asked for
    std::string stopped;  // the run's last word
    bool target_left;
  } cases[] = {
      {"📤 Dumping database", "⛔️ Stopped.", false},
      // The import loads a scratch database: a stop removes it and the target never appears.
      {"📥 Importing SQL into", "⛔️ Stopped.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string tgt = t::unique_name("mig_tgt");
    DropPgAtEnd drop{pg2_, tgt};
    const Answer a = post_json("/migrate_database", "ola",
                               {{"source_server_id", 1}, {"target_server_id", 4}, {"source_db", source.name()},
                                {"target_db_name", tgt}, {"send_email_report", false}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string job = a.as_json().value("job_id", "");
    ASSERT_TRUE(wait_monitor([&](const json& m) { return m.value("message", "").rfind(c.stage, 0) == 0; }, 120))
        << message();
    jobs::_request_job_cancel({job});
    const auto done = wait_finished(job, 60);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value("status", ""), "cancelled") << done->dump();
    EXPECT_EQ(message(), c.stopped);
    EXPECT_TRUE(monitor().value("error", false));
    EXPECT_EQ(pg_has_db(pg2_, tgt), c.target_left);
    EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_%' AND "
                                 "shobj_description(oid, 'pg_database') LIKE '%:" + tgt + "'"),
              "0");
    EXPECT_EQ(leftover_dumps(), 0);
  }
}

TEST_F(MigrationLaunchRoutes, AStopEndsASerialRunBeforeItsNextDatabase) {
  t::ScratchPgDatabase big(pg_), small(pg_);
  big.exec("CREATE TABLE big AS SELECT g AS id, md5(g::text) AS h FROM generate_series(1, 2000000) g");
  small.exec("CREATE TABLE s (id int)");
  DropPgAtEnd d1{pg2_, big.name()}, d2{pg2_, small.name()};
  const Answer a = post_json("/migrate_databases", "ola",
                             {{"source_server_id", 1}, {"target_server_id", 4},
                              {"databases", json::array({big.name(), small.name()})}, {"send_email_report", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = a.as_json().value("job_id", "");
  ASSERT_TRUE(wait_monitor([](const json& m) { return m.value("message", "").rfind("📤 Dumping database", 0) == 0; }, 120))
      << message();
  jobs::_request_job_cancel({job});
  const auto done = wait_finished(job, 60);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("status", ""), "cancelled");
  EXPECT_EQ(message(), "⛔️ Serial migration stopped. Completed 1/2 databases.");
  EXPECT_FALSE(pg_has_db(pg2_, small.name()));
}

TEST_F(MigrationLaunchRoutes, AStopEndsTheMysqlImport) {
  t::ScratchMysqlDatabase source(mysql_);
  source.exec("CREATE TABLE big (id INT PRIMARY KEY, h CHAR(32), KEY (h))");
  source.exec("INSERT INTO big SELECT seq, MD5(seq) FROM seq_1_to_1500000");
  const std::string tgt = t::unique_name("mig_tgt");
  DropMysqlAtEnd drop{mysql_, tgt};
  const Answer a = post_json("/migrate_database", "ola",
                             {{"source_server_id", 3}, {"target_server_id", 3}, {"source_db", source.name()},
                              {"target_db_name", tgt}, {"send_email_report", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = a.as_json().value("job_id", "");
  ASSERT_TRUE(wait_monitor([](const json& m) { return m.value("message", "").rfind("📥 Importing SQL into", 0) == 0; }, 120))
      << message();
  jobs::_request_job_cancel({job});
  const auto done = wait_finished(job, 60);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("status", ""), "cancelled");
  // The import loaded a scratch schema: the stop removed it and the target never appeared.
  EXPECT_EQ(message(), "⛔️ Stopped.");
  EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + tgt +
                                        "' OR SCHEMA_COMMENT LIKE '%:" + tgt + "'"),
            "0");
  EXPECT_EQ(leftover_dumps(), 0);
}

}  // namespace
}  // namespace brenmoor::launch_testing
