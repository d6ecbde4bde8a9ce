// A panel killed (SIGKILL) while it backs up: within seconds no program it started runs, though
// nobody stopped them; a live panel (this program) settles the killed one's running job on its
// timer, without a start of its own, with its History line "Interrupted", once; and the next start
// leaves no plain dump or half archive of the run in staging. The killed panel is this program
// again, running the real backup run against the real metadata database and servers; the database
// being dumped waits on a lock the test holds, so the kill comes while the dump runs.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/backup/launch_routes.h"
#include "app/core/application.h"
#include "app/core/state.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "reporting_support.h"
#include "support/child_process.h"
#include "support/run_panel.h"
#include "support/wait.h"

namespace fs = std::filesystem;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace db = brenmoor::metadata::db;
using namespace std::chrono_literals;

namespace {

std::string var(const char* name) { return brenmoor::base::env_get(name).value_or(""); }

//! Runs in the child only: the panel's backup of one database, until it is killed.
TEST(KilledPanelChild, BacksUpOneDatabase) {
  const std::string database = var("BRENMOOR_KILLED_DB");
  if (database.empty()) GTEST_SKIP() << "started by the children table only";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test that started it, even one a time-out ends
  const auto pg = t::pg_server();
  ASSERT_TRUE(pg && t::panel_uses_test_pg());
  db::set_metadata_server(
      brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  db::set_metadata_database_name_for_tests(var("BRENMOOR_KILLED_METADATA"));
  brenmoor::metadata::set_process_master_key(brenmoor::metadata::testing::kKey);
  brenmoor::metadata::load_runtime_settings();
  auto paths = core::app_paths();
  paths.history_path = var("BRENMOOR_KILLED_HISTORY");
  paths.temp_dir = fs::path(var("KELTO_TEMP_DIR")) / "restore";
  core::set_app_paths(paths);
  const int server = std::stoi(var("BRENMOOR_KILLED_SERVER"));
  const std::string job = var("BRENMOOR_KILLED_JOB");
  jobs::JobFields f;
  f.kind = "backup";
  f.server_id = server;
  f.database = database;
  f.user = "ola";
  const auto started =
      jobs::launch({.id = job, .label = "backup:" + database, .fields = f}, [=](jobs::JobSlot& slot) {
        brenmoor::app::backup::_run_single_backup(slot, database, "ola", server, 1);
      });
  ASSERT_EQ(started, jobs::Launch::started);
  jobs::_maybe_persist_running_job(job, true);
  t::wait_until([] { return jobs::_active_jobs_count() == 0; }, 10min, 100ms);
  FAIL() << "the backup ended before the kill: " << jobs::task_status_get("message").dump();
}

//! The pids of the running programs called `program` whose command line names `word`.
std::vector<pid_t> programs_naming(const std::string& program, const std::string& word) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm_in(e.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    if (comm != program) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream st(e.path() / "stat");
    std::string stat;
    std::getline(st, stat);
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.find(word) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class KilledPanel : public t::RunPanel {
 protected:
  void TearDown() override {
    core::stop_live_settling();
    RunPanel::TearDown();
  }
};

TEST_F(KilledPanel, ItsProgramsEndWithItAndALivePanelSettlesItsRunOnce) {
  struct Road {
    const char* name;
    const char* engine;
    int server;
  } roads[] = {{"PostgreSQL backup", "postgres", 41}};
  add_server(41, "killed pg", "postgres", pg_);
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string database = t::unique_name("killed");
    const std::string job = "backup-killed-" + std::to_string(++n);
    const bool pg = std::string(road.engine) == "postgres";
    // The database, with a table whose lock the test holds: the dump waits on it.
    std::unique_ptr<t::PgDropper> pg_drop;
    PGconn* holder = nullptr;
    const std::string dumped = database;
    ASSERT_TRUE(pg);
    pg_drop = std::make_unique<t::PgDropper>(pg_, database);
    t::pg_exec(pg_, "CREATE DATABASE " + database);
    t::pg_exec(pg_, "CREATE TABLE held (v int); INSERT INTO held SELECT generate_series(1, 1000)", database);
    holder = PQconnectdb(("host=" + pg_.host + " port=" + std::to_string(pg_.port) + " user=" + pg_.user +
                          " password=" + pg_.password + " dbname=" + database)
                             .c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE"));
    struct Release {
      PGconn*& c;
      ~Release() {
        if (c) PQfinish(c);
      }
    } release{holder};
    const std::string history_before = history();
    const pid_t panel =
        t::start_child_test("KilledPanelChild.BacksUpOneDatabase",
                            {{"BRENMOOR_KILLED_DB", dumped},
                             {"BRENMOOR_KILLED_METADATA", db::metadata_database_name()},
                             {"BRENMOOR_KILLED_HISTORY", (work_.path() / "history.csv").string()},
                             {"BRENMOOR_KILLED_SERVER", std::to_string(road.server)},
                             {"BRENMOOR_KILLED_JOB", job}});
    ASSERT_GT(panel, 0);
    // Killed while its dump program runs, with the job's row saying it runs.
    const std::string program = "pg_dump";
    const bool dumping = t::wait_until(
        [&] {
          return !programs_naming(program, dumped).empty() &&
                 scalar("SELECT count(*) FROM operation_jobs WHERE status = 'running' AND id = '" + job +
                        "'") == "1";
        },
        120s, 20ms);
    ::kill(panel, SIGKILL);
    ASSERT_EQ(t::wait_child(panel), t::ChildEnd::killed);
    ASSERT_TRUE(dumping) << "the dump never ran";
    // Nothing stopped it; it ends with its panel all the same, though the lock still holds it.
    EXPECT_TRUE(t::wait_until([&] { return programs_naming(program, dumped).empty(); }, 5s))
        << program << " outlived its panel";
    if (holder) PQclear(PQexec(holder, "ROLLBACK"));

    // This live panel settles the killed one's run on its timer: its job closed as interrupted
    // and its History line written, once.
    core::start_live_settling(200ms);
    const auto closed = [&] {
      return scalar("SELECT status || '/' || coalesce(phase, '') FROM operation_jobs WHERE id = '" + job +
                    "'");
    };
    ASSERT_TRUE(t::wait_until([&] { return closed() == "error/interrupted"; }, 60s)) << closed();
    ASSERT_TRUE(t::wait_until([&] { return history().size() > history_before.size(); }, 10s));
    core::stop_live_settling();
    core::settle_gone_processes();
    const std::string added = history().substr(history_before.size());
    EXPECT_NE(added.find(",Backup," + dumped + ",-,INTERRUPTED,ola," + std::to_string(road.server) + ","),
              std::string::npos)
        << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "settled more than once: " << added;
    EXPECT_NE(added.find("," + job + "\n"), std::string::npos) << "the line does not open its job: " << added;

    // The next start leaves nothing of the run in staging: no plain dump, no half archive.
    core::_run_application_startup();
    for (const auto& f : files_under(staging_)) {
      const std::string name = f.filename().string();
      EXPECT_TRUE(name.starts_with(".brenmoor-process-")) << "left in staging: " << f;
    }
  }
}

}  // namespace
