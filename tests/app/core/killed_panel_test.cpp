// A panel killed (SIGKILL) while it backs up: within seconds no program it started runs, though
// nobody stopped them; a live panel (this program) settles the killed one's running job on its
// timer, without a start of its own, with its History line "Interrupted" naming its file, once; and
// the next start leaves no plain dump or half archive of the run in staging. The killed panel is
// this program again, running the real backup run against the real metadata database and servers,
// held where a user could meet it: pg_dump waits on a table a session holds locked, mysqldump on
// the server's routine table that a restore of the server's own tables holds (on a MariaDB server
// of this program's own, so no other program waits with it), or the archive is held after its first
// block. Two live panels share one staging folder: the files of the one killed go at once, on the
// other's timer or at a start, and the live one's stay.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/backup/backup_run.h"
#include "app/backup/launch_routes.h"
#include "app/core/application.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "panel_child.h"
#include "reporting_support.h"
#include "support/child_process.h"
#include "support/private_server.h"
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

using t::said;
using t::say;

//! Runs in the child only: the panel's backup of one database, until it is killed. Held where the
//! table says; with BRENMOOR_KILLED_SETTLE it settles gone panels on its timer as a live panel does.
TEST(KilledPanelChild, BacksUpOneDatabase) {
  const std::string database = var("BRENMOOR_KILLED_DB");
  if (database.empty()) GTEST_SKIP() << "started by the children table only";
  t::become_panel_child(var("BRENMOOR_KILLED_METADATA"), var("BRENMOOR_KILLED_HISTORY"));
  const std::string said_file = var("BRENMOOR_KILLED_SAID");
  if (var("BRENMOOR_KILLED_HOLD") == "archive")
    brenmoor::app::backup::set_packed_block_hook_for_tests([said_file](std::size_t, std::uint64_t) {
      say(said_file, "held");
      for (;;) std::this_thread::sleep_for(1s);  // until the kill
    });
  if (var("BRENMOOR_KILLED_SETTLE") == "1") core::start_live_settling(200ms);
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
  t::wait_until([] { return jobs::_active_jobs_count() == 0; }, 10min, 100ms);
  FAIL() << "the backup ended before the kill: " << jobs::task_status_get("message").dump();
}

//! The pids of the running programs called one of `programs` whose command line names `word`.
std::vector<pid_t> programs_naming(const std::vector<std::string>& programs, const std::string& word) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm_in(e.path() / "comm");
    std::string comm;
    std::getline(comm_in, comm);
    if (std::find(programs.begin(), programs.end(), comm) == programs.end()) continue;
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

const std::vector<std::string> kDumpPrograms = {"pg_dump", "mysqldump", "mariadb-dump"};

//! This program's own MariaDB server: the routine table a test locks there stops nobody else.
t::PrivateServer* g_maria = nullptr;

//! A PostgreSQL session holding a table of `db` locked, as a user's long transaction does.
class PgTableHold {
 public:
  PgTableHold(const t::ServerParams& s, const std::string& db, const std::string& table) {
    c_ = PQconnectdb(("host=" + s.host + " port=" + std::to_string(s.port) + " user=" + s.user +
                      " password=" + s.password + " dbname=" + db)
                         .c_str());
    if (PQstatus(c_) == CONNECTION_OK)
      PQclear(PQexec(c_, ("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()));
  }
  ~PgTableHold() { release(); }
  bool held() const { return c_ && PQstatus(c_) == CONNECTION_OK; }
  void release() {
    if (c_) PQfinish(c_);
    c_ = nullptr;
  }

 private:
  PGconn* c_ = nullptr;
};

//! A MariaDB session holding the server's routine table for writing, as the restore of a whole
//! server's dump does (`LOCK TABLES proc WRITE` before its rows): mysqldump waits on it as soon as
//! it asks for the database's routines.
class MariaProcHold {
 public:
  explicit MariaProcHold(const t::ServerParams& s) {
    m_ = mysql_init(nullptr);
    if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                            static_cast<unsigned>(s.port), nullptr, 0) ||
        mysql_query(m_, "LOCK TABLES mysql.proc WRITE") != 0)
      error_ = mysql_error(m_);
  }
  ~MariaProcHold() { release(); }
  const std::string& error() const { return error_; }
  void release() {
    if (m_) mysql_close(m_);
    m_ = nullptr;
  }

 private:
  MYSQL* m_ = nullptr;
  std::string error_;
};

class KilledPanel : public t::RunPanel {
 protected:
  static void SetUpTestSuite() {
    static t::PrivateServer maria = t::start_private_server("mariadb", "killed_panel");
    g_maria = &maria;
  }
  void TearDown() override {
    core::stop_live_settling();
    RunPanel::TearDown();
  }

  //! A database of `engine` with a table `held`, dropped with the test.
  std::string make_database(const std::string& engine, const t::ServerParams& s) {
    const std::string name = t::unique_name("killed");
    if (engine == "mysql") {
      my_drops_.push_back(std::make_unique<t::MyDropper>(t::MyDropper{s, name}));
      t::mysql_exec(s, "CREATE DATABASE `" + name + "`");
      t::mysql_exec(s, "CREATE TABLE held (v int); INSERT INTO held VALUES (1), (2), (3)", name);
    } else {
      pg_drops_.push_back(std::make_unique<t::PgDropper>(pg_, name));
      t::pg_exec(pg_, "CREATE DATABASE " + name);
      t::pg_exec(pg_, "CREATE TABLE held (v int); INSERT INTO held SELECT generate_series(1, 1000)", name);
    }
    return name;
  }
  //! Starts the backup child of `database` on `server`.
  pid_t start_backup(const std::string& database, int server, const std::string& job, const std::string& hold,
                     const fs::path& said_file, bool settle = false) {
    return t::start_child_test("KilledPanelChild.BacksUpOneDatabase",
                               {{"BRENMOOR_KILLED_DB", database},
                                {"BRENMOOR_KILLED_METADATA", db::metadata_database_name()},
                                {"BRENMOOR_KILLED_HISTORY", (work_.path() / "history.csv").string()},
                                {"BRENMOOR_KILLED_SERVER", std::to_string(server)},
                                {"BRENMOOR_KILLED_JOB", job},
                                {"BRENMOOR_KILLED_HOLD", hold},
                                {"BRENMOOR_KILLED_SAID", said_file.string()},
                                {"BRENMOOR_KILLED_SETTLE", settle ? "1" : ""}});
  }
  std::string job_row(const std::string& job) {
    return scalar("SELECT status || '/' || coalesce(phase, '') FROM operation_jobs WHERE id = '" + job + "'");
  }
  //! The staging folder of process `pid`, "" while it has none.
  fs::path folder_of(pid_t pid) {
    std::error_code ec;
    const std::string head = std::string(core::STAGING_CLAIM_PREFIX) + std::to_string(pid) + "-";
    for (const auto& e : fs::directory_iterator(staging_, ec))
      if (e.path().filename().string().starts_with(head)) return e.path();
    return {};
  }
  //! The plain dump and the half archive in `folder` (either "" while there is none).
  std::pair<fs::path, fs::path> dump_and_archive_in(const fs::path& folder) {
    fs::path dump, archive;
    for (const auto& f : files_under(folder)) {
      const std::string name = f.filename().string();
      if (name.ends_with(".writing.kvz"))
        archive = f;
      else if (name.ends_with(".sql"))
        dump = f;
    }
    return {dump, archive};
  }

  std::vector<std::unique_ptr<t::PgDropper>> pg_drops_;
  std::vector<std::unique_ptr<t::MyDropper>> my_drops_;
};

TEST_F(KilledPanel, ItsProgramsEndWithItAndALivePanelSettlesItsRunOnce) {
  migrate();
  ASSERT_TRUE(g_maria && g_maria->params) << (g_maria ? g_maria->error : "");
  const t::ServerParams maria = *g_maria->params;
  add_server(41, "killed pg", "postgres", pg_);
  add_server(42, "killed maria", "mysql", maria);
  struct Road {
    const char* name;
    const char* engine;
    int server;
    const char* hold;  // "table": the dump waits on a lock; "archive": the archive waits after a block
  } roads[] = {
      {"PostgreSQL backup, pg_dump running", "postgres", 41, "table"},
      {"MariaDB backup, mysqldump running", "mysql", 42, "table"},
      {"PostgreSQL backup, its archive being written", "postgres", 41, "archive"},
  };
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const bool maria_road = std::string(road.engine) == "mysql";
    const bool table_hold = std::string(road.hold) == "table";
    const std::string database = make_database(road.engine, maria_road ? maria : pg_);
    const std::string job = "backup-killed-" + std::to_string(++n);
    std::unique_ptr<PgTableHold> pg_hold;
    std::unique_ptr<MariaProcHold> maria_hold;
    if (table_hold && maria_road) {
      maria_hold = std::make_unique<MariaProcHold>(maria);
      ASSERT_EQ(maria_hold->error(), "");
    } else if (table_hold) {
      pg_hold = std::make_unique<PgTableHold>(pg_, database, "held");
      ASSERT_TRUE(pg_hold->held());
    }
    const std::string history_before = history();
    const fs::path said_file = work_.path() / ("said_" + std::to_string(n));
    const pid_t panel = start_backup(database, road.server, job, road.hold, said_file);
    ASSERT_GT(panel, 0);
    // Killed while its dump program runs (or its archive is held), with the job's row saying it runs.
    const bool held = t::wait_until(
        [&] {
          const bool there =
              table_hold ? !programs_naming(kDumpPrograms, database).empty() : said(said_file) == "held";
          return there && job_row(job) == "running/";
        },
        120s, 20ms);
    const auto [dump, archive] = dump_and_archive_in(folder_of(panel));
    ::kill(panel, SIGKILL);
    ASSERT_EQ(t::wait_child(panel), t::ChildEnd::killed);
    ASSERT_TRUE(held) << "the run never got held";
    if (!table_hold) {
      EXPECT_FALSE(archive.empty()) << "no half archive while the archive was written";
    }
    EXPECT_FALSE(dump.empty()) << "no plain dump while the backup ran";
    // Nothing stopped them; they end with their panel all the same, though the lock still holds them.
    EXPECT_TRUE(t::wait_until([&] { return programs_naming(kDumpPrograms, database).empty(); }, 5s))
        << "a dump program outlived its panel";
    pg_hold.reset();
    maria_hold.reset();

    // This live panel settles the killed one's run on its timer: its job closed as interrupted
    // and its History line written, naming the file the run was writing, once.
    const std::string file = scalar(
        "SELECT coalesce(scope_json::jsonb->'work'->0->>'backup_file', '') FROM "
        "operation_jobs WHERE id = '" +
        job + "'");
    EXPECT_TRUE(file.starts_with(database) && file.ends_with(".kvz")) << file;
    core::start_live_settling(200ms);
    ASSERT_TRUE(t::wait_until([&] { return job_row(job) == "error/interrupted"; }, 60s)) << job_row(job);
    ASSERT_TRUE(t::wait_until([&] { return history().size() > history_before.size(); }, 10s));
    core::stop_live_settling();
    core::settle_gone_processes();
    const std::string added = history().substr(history_before.size());
    EXPECT_NE(added.find(",Backup," + database + "," + file + ",INTERRUPTED,ola," +
                         std::to_string(road.server) + ","),
              std::string::npos)
        << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "settled more than once: " << added;
    EXPECT_NE(added.find("," + job + "\n"), std::string::npos) << "the line does not open its job: " << added;

    // The next start leaves nothing of the run in staging: no plain dump, no half archive.
    core::_run_application_startup();
    for (const auto& f : files_under(staging_)) ADD_FAILURE() << "left in staging: " << f;
  }
}

// Two live panels on one staging folder, each in the middle of a backup (its plain dump and half
// archive in its own folder there); one is killed. Its files go at once, on the live one's timer or
// at a start, within a bound and not an hour later; the live one's stay, and its run goes on.
TEST_F(KilledPanel, AGoneProcessesStagingGoesAtOnceBesideALiveOnesFiles) {
  migrate();
  add_server(41, "killed pg", "postgres", pg_);
  struct Road {
    const char* name;
    bool live_timer;  // the live panel's own settling removes them; else a start of this program
  } roads[] = {{"the live panel's timer", true}, {"a start", false}};
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ++n;
    const std::string gone_db = make_database("postgres", pg_), live_db = make_database("postgres", pg_);
    const std::string gone_job = "backup-gone-" + std::to_string(n),
                      live_job = "backup-live-" + std::to_string(n);
    const fs::path gone_said = work_.path() / ("gone_" + std::to_string(n)),
                   live_said = work_.path() / ("live_" + std::to_string(n));
    // Each held with its archive after a block: its plain dump whole, its archive half written.
    const pid_t gone = start_backup(gone_db, 41, gone_job, "archive", gone_said);
    const pid_t live = start_backup(live_db, 41, live_job, "archive", live_said, road.live_timer);
    ASSERT_GT(gone, 0);
    ASSERT_GT(live, 0);
    struct Ender {
      pid_t pid;
      ~Ender() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) t::wait_child(pid);
      }
    } end_live{live}, end_gone{gone};
    ASSERT_TRUE(t::wait_until([&] { return said(gone_said) == "held" && said(live_said) == "held"; }, 120s))
        << "the runs never reached their archives";
    const fs::path gone_folder = folder_of(gone), live_folder = folder_of(live);
    const auto [gone_dump, gone_archive] = dump_and_archive_in(gone_folder);
    const auto [live_dump, live_archive] = dump_and_archive_in(live_folder);
    ASSERT_FALSE(gone_dump.empty() || gone_archive.empty() || live_dump.empty() || live_archive.empty())
        << gone_folder << " " << live_folder;
    ::kill(gone, SIGKILL);
    ASSERT_EQ(t::wait_child(gone), t::ChildEnd::killed);
    end_gone.pid = 0;
    if (road.live_timer) {
      EXPECT_TRUE(t::wait_until([&] { return !fs::exists(gone_folder); }, 30s))
          << "the gone panel's files stayed: " << gone_folder;
      // The live panel settled the gone one's job too, and kept its own files throughout.
      EXPECT_TRUE(t::wait_until([&] { return job_row(gone_job) == "error/interrupted"; }, 30s))
          << job_row(gone_job);
    } else {
      core::_sweep_staging_at_start();
      EXPECT_FALSE(fs::exists(gone_folder)) << "the gone panel's files stayed: " << gone_folder;
    }
    EXPECT_TRUE(fs::exists(live_dump)) << live_dump;
    EXPECT_TRUE(fs::exists(live_archive)) << live_archive;
    EXPECT_EQ(job_row(live_job), "running/") << "the live panel's run was cut";
  }
}

}  // namespace
