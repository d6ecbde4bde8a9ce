// A panel killed (SIGKILL) while a PostgreSQL load runs, on every road that loads a database, with a
// hostile tenant's code holding the load (the tenant itself may not sign in to what loads): the next
// start, once and then again, leaves the server as it was before the road began (no database, role
// or object the source lacked, none owned by a superuser or the registered login), the load's login
// gone, and the job's history saying it was interrupted. The child is this program again, running
// the real run code against the real metadata database; the registered server is one of this
// program's own, so its start-up sweep takes nothing another test program makes.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/backup/restore_routes.h"
#include "app/core/application.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/core/state.h"
#include "app/plans/plan_engine.h"
#include "app/restore/restore_run.h"
#include "app/restore/test_database.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "db_engines/postgres/pg_load_login.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "reporting_support.h"
#include "support/child_process.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/wait.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace dbe = brenmoor::db_engines;
namespace db = brenmoor::metadata::db;
using namespace std::chrono_literals;

namespace {

std::string var(const char* name) { return brenmoor::base::env_get(name).value_or(""); }
std::string q(const std::string& s) { return brenmoor::util::enclose_doubling(s, '\''); }

// ---- the child: one road of the panel, until it is killed ----------------------------------------

//! Runs in the child process only: the road the crash table names, started as the panel starts it.
TEST(PgCrashChild, RunsOneRoad) {
  const std::string road = var("BRENMOOR_CRASH_ROAD");
  if (road.empty()) GTEST_SKIP() << "started by the crash table only";
  const auto pg = t::pg_server();
  ASSERT_TRUE(pg && t::panel_uses_test_pg());
  db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  db::set_metadata_database_name_for_tests(var("BRENMOOR_CRASH_METADATA"));
  brenmoor::metadata::set_process_master_key(brenmoor::metadata::testing::kKey);
  brenmoor::metadata::load_runtime_settings();
  auto paths = core::app_paths();
  paths.history_path = var("BRENMOOR_CRASH_HISTORY");
  paths.temp_dir = var("BRENMOOR_CRASH_TEMP");
  core::set_app_paths(paths);
  const std::string logins = var("BRENMOOR_CRASH_LOGINS");
  dbe::_observe_pg_load_logins([logins](const std::string& name) { std::ofstream(logins, std::ios::app) << name << "\n"; });

  const std::string src = var("BRENMOOR_CRASH_DB"), file = var("BRENMOOR_CRASH_FILE"),
                    target = var("BRENMOOR_CRASH_TARGET"), job = var("BRENMOOR_CRASH_JOB");
  jobs::JobFields f;
  f.kind = "restore";
  f.server_id = 7;
  f.user = "ola";
  jobs::Launch started = jobs::Launch::not_started;
  if (road == "restore") {
    restore::RestoreOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.target_db = target;
    o.send_email_report = false;
    o.job_id = job;
    o.administrator = true;
    if (const std::string up = var("BRENMOOR_CRASH_UPLOAD"); !up.empty()) o.local_archive_path = up;
    if (target == src) f.database = src;
    started = jobs::launch({.id = job, .label = "restore:" + src, .fields = f}, [=](jobs::JobSlot& slot) {
      brenmoor::app::backup::_run_restore_job(slot, src, file, "ola", o);
    });
  } else if (road == "date") {
    restore::RestoreAllOptions o;
    o.source_server_id = 7;
    o.repository_id = 1;
    o.databases = std::vector<std::string>{src};
    o.send_email_report = false;
    o.job_id = job;
    o.administrator = true;
    const std::string date = var("BRENMOOR_CRASH_DATE");
    started = jobs::launch({.id = job, .label = "restore_all:" + date, .fields = f}, [=](jobs::JobSlot& slot) {
      brenmoor::app::backup::_run_restore_all_job(slot, date, "ola", o);
    });
  } else if (road == "test_db") {
    restore::TestDbRequest r;
    r.source_db = src;
    r.test_db = target;
    r.file = file;
    r.server_id = "7";
    r.repository_id = 1;
    r.user = "ola";
    r.job_id = job;
    r.administrator = true;
    started = jobs::launch({.id = job, .label = "create_test_db:" + src, .fields = f},
                           [r](jobs::JobSlot& slot) { slot.set_status(restore::run_create_test_db(r)); });
  } else if (road == "plan") {
    started = brenmoor::app::plans::execute_plan_internal(std::stoll(var("BRENMOOR_CRASH_PLAN")), "ola")
                  ? jobs::Launch::started
                  : jobs::Launch::not_started;
  }
  ASSERT_EQ(started, jobs::Launch::started) << road;
  if (road != "plan") jobs::_maybe_persist_running_job(job, true);
  // The kill comes while the load waits; a run that ends first is the table's failure.
  t::wait_until([] { return jobs::_active_jobs_count() == 0; }, 10min, 100ms);
  FAIL() << "the run ended before the kill: " << jobs::task_status_get("message").dump();
}

// ---- the table ---------------------------------------------------------------------------------------

const t::PrivateServer& crash_server() {
  static const t::PrivateServer s = t::start_private_server("postgres", "pgcrash");
  return s;
}

//! The tenant's code a load runs. `pw`, of an expression index: it sets the load login's password to
//! one the tenant knows (committed with its index). `gate`, of a materialised view refreshed at the
//! load's end: it holds the load while the role `gate_role` exists. As the tenant itself both do nothing.
std::string tenant_functions(const std::string& gate_role) {
  const std::string is_load = "  IF current_user::text LIKE 'brenmoor\\_load\\_%' THEN\n";
  // An index expression may change nothing itself; a volatile helper it calls may.
  return "CREATE FUNCTION public.pw_set() RETURNS void\n    LANGUAGE plpgsql\n    AS $f$ BEGIN\n" + is_load +
         "    EXECUTE 'ALTER ROLE CURRENT_USER PASSWORD ''known''';\n  END IF;\nEND $f$;\n"
         "CREATE FUNCTION public.pw(x integer) RETURNS integer\n    LANGUAGE plpgsql IMMUTABLE\n    AS $f$ BEGIN\n"
         "  PERFORM public.pw_set();\n  RETURN x;\nEND $f$;\n"
         "CREATE FUNCTION public.gate(x integer) RETURNS integer\n    LANGUAGE plpgsql\n    AS $f$ BEGIN\n" +
         is_load + "    WHILE EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = '" + gate_role +
         "') LOOP PERFORM pg_catalog.pg_sleep(0.02); END LOOP;\n  END IF;\n  RETURN x;\nEND $f$;\n";
}

class PgCrash : public t::RunPanel {
 protected:
  void SetUp() override {
    RunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(crash_server().params) << crash_server().error;
    srv_ = *crash_server().params;
    add_server(7, "Crash PG", "postgres", srv_);
    // The start's staging sweep also empties the program folder's old temp folder: this test's own.
    saved_base_ = core::base_dir();
    core::set_base_dir_for_tests(work_.path() / "program");
    auto paths = core::app_paths();  // the run's own, as RunPanel has them
    paths.history_path = work_.path() / "history.csv";
    paths.temp_dir = staging_ / "restore";
    core::set_app_paths(paths);
  }
  void TearDown() override {
    if (!saved_base_.empty()) core::set_base_dir_for_tests(saved_base_);
    RunPanel::TearDown();
  }

  std::string on_server(const std::string& sql, const std::string& db = "postgres") {
    return t::pg_scalar(srv_, sql, db);
  }

  //! Every role, every database with its owner, and in each database every object outside the
  //! server's own schemas with its owner: what a road may not leave changed once it is settled.
  std::string server_state() {
    std::string out = "roles: " + on_server("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles") + "\n";
    std::istringstream dbs(on_server(
        "SELECT string_agg(datname || ' ' || pg_get_userbyid(datdba), ',' ORDER BY datname) FROM pg_database "
        "WHERE datallowconn"));
    for (std::string line; std::getline(dbs, line, ',');) {
      out += line + ": " +
             on_server("SELECT coalesce(string_agg(x, ', ' ORDER BY x), '') FROM ("
                       "SELECT c.relkind::text || ' ' || c.oid::regclass::text || ':' || pg_get_userbyid(c.relowner) AS x "
                       "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN "
                       "('pg_catalog', 'information_schema', 'pg_toast') "
                       "UNION ALL SELECT 'f ' || p.oid::regprocedure::text || ':' || pg_get_userbyid(p.proowner) FROM "
                       "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname NOT IN "
                       "('pg_catalog', 'information_schema') "
                       "UNION ALL SELECT 'n ' || nspname || ':' || pg_get_userbyid(nspowner) FROM pg_namespace WHERE "
                       "nspname NOT LIKE 'pg\\_%' AND nspname <> 'information_schema' "
                       "UNION ALL SELECT 'd ' || pg_get_userbyid(defaclrole) FROM pg_default_acl) s",
                       line.substr(0, line.find(' '))) +
             "\n";
    }
    return out;
  }

  //! What the panel's records say: its jobs, history lines and audit rows.
  std::string records() {
    return scalar("SELECT coalesce(string_agg(id || ' ' || status || '/' || coalesce(phase, ''), ',' ORDER BY id), "
                  "'') FROM operation_jobs") +
           "\n" + scalar("SELECT count(*) FROM audit_log") + "\n" + history();
  }

  //! The load logins the child made, as it told them.
  std::vector<std::string> told_logins(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string name; std::getline(in, name);)
      if (!name.empty()) out.push_back(name);
    return out;
  }

  //! Whether `login` signs in with `password`.
  bool signs_in(const std::string& login, const std::string& password) {
    PGconn* c = PQconnectdb(("host=" + srv_.host + " port=" + std::to_string(srv_.port) + " user=" + login +
                             " password=" + password + " dbname=postgres connect_timeout=10")
                                .c_str());
    const bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    return ok;
  }

  t::ServerParams srv_;
  fs::path saved_base_;
};

// Each road killed while the tenant's code holds its load: a restore under a new name, in place,
// over another tenant's database, of a date, of a foreign upload, a test database, and a
// test-restore plan's load (its test database is made apart from any scratch, test_cleanup on).
TEST_F(PgCrash, AKillDuringEveryLoadLeavesNothingOnceTheNextStartHasRun) {
  const std::string tenant = t::unique_name("tenant"), other = t::unique_name("other"),
                    src = t::unique_name("shop"), other_db = t::unique_name("othershop"),
                    gate = t::unique_name("gate"), fresh = t::unique_name("fresh"), fresh_up = t::unique_name("up");
  t::PgRoleDropper roles{srv_, {tenant, other, gate}};
  t::PgDropper d1{srv_, src}, d2{srv_, other_db}, d3{srv_, fresh}, d4{srv_, fresh_up}, d5{srv_, src + "_test"},
      d6{srv_, src + "_crash"};
  t::pg_exec(srv_, "CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'; CREATE ROLE " + other +
                       " LOGIN PASSWORD 'pw'; CREATE ROLE " + gate);
  t::pg_exec(srv_, "CREATE DATABASE " + src + " OWNER " + tenant);
  t::pg_exec(srv_, "CREATE DATABASE " + other_db + " OWNER " + other);
  t::pg_exec(srv_, "SET ROLE " + other + "; CREATE TABLE public.kept (v int); INSERT INTO kept VALUES (1)", other_db);
  // The tenant's database: a SECURITY DEFINER routine, expression indexes over its own functions, a
  // schema where anyone may create, and a materialised view whose refresh holds a load.
  t::pg_exec(srv_,
             "SET ROLE " + tenant + "; " + tenant_functions(gate) +
                 "CREATE FUNCTION public.twice(x int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2';"
                 "CREATE FUNCTION public.sd() RETURNS text LANGUAGE sql SECURITY DEFINER AS "
                 "'SELECT current_user::text';"
                 "CREATE TABLE public.shop (id int PRIMARY KEY, v int);"
                 "INSERT INTO public.shop SELECT g, g FROM generate_series(1, 50) g;"
                 "CREATE INDEX shop_twice ON public.shop ((public.twice(id)));"
                 "CREATE INDEX shop_pw ON public.shop ((public.pw(id)));"
                 "CREATE MATERIALIZED VIEW public.held AS SELECT public.gate(1) AS g;"
                 "GRANT CREATE ON SCHEMA public TO PUBLIC",
             src);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  std::smatch day;
  ASSERT_TRUE(std::regex_search(file, day, std::regex("\\d{4}-\\d{2}-\\d{2}"))) << file;
  // A file the panel did not make, naming the superuser as the owner of what it makes.
  const fs::path foreign_sql = work_.path() / "foreign.sql";
  std::ofstream(foreign_sql, std::ios::binary)
      << "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
      << tenant_functions(gate)
      << "CREATE FUNCTION public.sd() RETURNS text\n    LANGUAGE sql SECURITY DEFINER\n"
         "    AS $$SELECT pg_catalog.current_user()::text$$;\n"
         "ALTER FUNCTION public.sd() OWNER TO " + srv_.user + ";\n"
         "CREATE TABLE public.shop (id integer NOT NULL, v integer);\n"
         "ALTER TABLE public.shop OWNER TO " + srv_.user + ";\n"
         "COPY public.shop (id, v) FROM stdin;\n1\t1\n2\t2\n\\.\n"
         "CREATE INDEX shop_pw ON public.shop USING btree (public.pw(id));\n"
         "CREATE MATERIALIZED VIEW public.held AS\n SELECT public.gate(1) AS g;\n";
  const long long plan = std::stoll(scalar(
      "INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json, plan_mode, test_db_suffix, "
      "test_target_server_id, test_cleanup) VALUES ('crash', '[7]', '[1]', '[\"7:" + src +
      "\"]', 'test_restore', '_crash', 7, true) RETURNING id"));

  struct Road {
    const char* label;
    const char* road;
    std::string target;
    bool upload = false;
  } roads[] = {
      {"restore under a new name", "restore", fresh},
      {"restore in place", "restore", src},
      {"restore over another tenant's database", "restore", other_db},
      {"restore of a date", "date", src},
      {"foreign upload under a new name", "restore", fresh_up, true},
      {"test database", "test_db", src + "_test"},
      {"test-restore plan", "plan", src + "_crash"},
  };
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    ++n;
    const std::string before = server_state(), history_before = history();
    const fs::path logins = work_.path() / ("logins_" + std::to_string(n));
    const std::string job = "restore-crash-" + std::to_string(n);
    t::ChildVars vars = {{"BRENMOOR_CRASH_ROAD", road.road},
                         {"BRENMOOR_CRASH_METADATA", db::metadata_database_name()},
                         {"BRENMOOR_CRASH_HISTORY", (work_.path() / "history.csv").string()},
                         {"BRENMOOR_CRASH_TEMP", (staging_ / "restore").string()},
                         {"BRENMOOR_CRASH_LOGINS", logins.string()},
                         {"BRENMOOR_CRASH_DB", src},
                         {"BRENMOOR_CRASH_FILE", road.upload ? "upload.kvz" : file},
                         {"BRENMOOR_CRASH_TARGET", road.target},
                         {"BRENMOOR_CRASH_JOB", job},
                         {"BRENMOOR_CRASH_DATE", day.str()},
                         {"BRENMOOR_CRASH_PLAN", std::to_string(plan)}};
    if (road.upload) {
      const fs::path up = staging_ / ("upload_" + std::to_string(n) + ".kvz");
      brenmoor::archive::create_archive(foreign_sql.string(), up.string(), brenmoor::metadata::_backup_encryption_key());
      vars.push_back({"BRENMOOR_CRASH_UPLOAD", up.string()});
    }
    const pid_t child = t::start_child_test("PgCrashChild.RunsOneRoad", vars);
    ASSERT_GT(child, 0);
    // Killed once the tenant's code holds the load, with the job's row saying it runs.
    bool ended = false;
    std::string login;
    const bool held = t::wait_until(
        [&] {
          if (::waitpid(child, nullptr, WNOHANG) == child) return ended = true;
          for (const auto& name : told_logins(logins))
            if (on_server("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND usename = " +
                          q(name)) != "0")
              login = name;
          return !login.empty() && scalar("SELECT count(*) FROM operation_jobs WHERE status = 'running'") != "0";
        },
        300s, 20ms);
    if (!ended) ::kill(child, SIGKILL);
    ASSERT_FALSE(ended) << "the child ended before its load was held";
    ASSERT_EQ(t::wait_child(child), t::ChildEnd::killed);
    ASSERT_TRUE(held) << "the load was never held by the tenant's code";
    // The password the tenant's code gave the login opens no session.
    EXPECT_FALSE(signs_in(login, "known"));
    // The tenant itself may not sign in to the database being loaded: PUBLIC's CONNECT is the
    // panel's until the database is handed over, so no session of another login holds the run.
    const std::string loading =
        on_server("SELECT datname FROM pg_database WHERE datdba = (SELECT oid FROM pg_roles WHERE rolname = " +
                  q(login) + ")");
    ASSERT_FALSE(loading.empty());
    PGconn* refused = PQconnectdb(("host=" + srv_.host + " port=" + std::to_string(srv_.port) + " user=" + tenant +
                                   " password=pw dbname=" + q(loading))
                                      .c_str());
    EXPECT_NE(PQstatus(refused), CONNECTION_OK) << "the tenant signed in to " << loading;
    EXPECT_NE(std::string(PQerrorMessage(refused)).find("CONNECT"), std::string::npos) << PQerrorMessage(refused);
    PQfinish(refused);
    // PUBLIC holds neither CONNECT nor TEMPORARY there until the database is handed over.
    EXPECT_EQ(on_server("SELECT concat(has_database_privilege('public', " + q(loading) +
                        ", 'CONNECT'), ',', has_database_privilege('public', " + q(loading) + ", 'TEMPORARY'))"),
              "f,f")
        << loading;
    // The killed panel's sessions end as their sockets close; the tenant's query runs on.
    ASSERT_TRUE(t::wait_until(
        [&] {
          return on_server("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
                           std::to_string(0x62726c6cu) + " AND objsubid = 2") == "0";
        },
        60s));
    EXPECT_NE(on_server("SELECT count(*) FROM pg_stat_activity WHERE usename = " + q(login)), "0");
    const std::string running =
        scalar("SELECT string_agg(id, ',' ORDER BY id) FROM operation_jobs WHERE status = 'running'");

    core::_run_application_startup();

    EXPECT_EQ(server_state(), before);
    for (const auto& name : told_logins(logins)) {
      EXPECT_EQ(on_server("SELECT count(*) FROM pg_roles WHERE rolname = " + q(name)), "0") << name << " stays";
      EXPECT_EQ(on_server("SELECT count(*) FROM pg_stat_activity WHERE usename = " + q(name)), "0")
          << "a session of " << name << " stays";
    }
    EXPECT_EQ(scalar("SELECT coalesce(string_agg(DISTINCT status || '/' || phase, ','), '') FROM operation_jobs WHERE "
                     "id = ANY(string_to_array(" + q(running) + ", ','))"),
              "error/interrupted");
    EXPECT_EQ(scalar("SELECT count(*) FROM operation_jobs WHERE status = 'running'"), "0");
    if (std::string(road.road) != "plan") {
      const std::string added = history().substr(history_before.size());
      EXPECT_NE(added.find(std::string(road.road) == "test_db" ? ",CreateTestDB," : ",Restore,"), std::string::npos)
          << added;
      // Under the word its job shows, pointing to that job's record.
      EXPECT_NE(added.find(",INTERRUPTED,ola,7,"), std::string::npos) << added;
      std::stringstream ids(running);
      bool names_its_job = false;
      for (std::string id; std::getline(ids, id, ',');) names_its_job |= added.find("," + id + "\n") != std::string::npos;
      EXPECT_TRUE(names_its_job) << added << " (running: " << running << ")";
    }
    // A second start finds nothing more to do.
    const std::string settled = server_state() + records();
    core::_run_application_startup();
    EXPECT_EQ(server_state() + records(), settled);
  }
}

}  // namespace
