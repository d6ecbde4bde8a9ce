// Two real panel processes on one metadata database of their own: a second panel started while the
// first replaces a database, and started again right after the metadata server restarted under it
// (which frees every advisory lock), settles nothing of the first's live run, which ends whole; once
// the first is killed, the living one settles its job and rows on its timer within seconds, once.
// The metadata server is this program's own (its restart reaches no other test program); the
// database being replaced is on the shared test servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/core/application.h"
#include "app/jobs/registry.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "storage_servers.h"
#include "support/child_process.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/wait.h"
#include "swap_server_of.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace db = brenmoor::metadata::db;
using namespace std::chrono_literals;

namespace {

std::string var(const std::string& name) { return brenmoor::base::env_get(name).value_or(""); }

//! The advisory lock (on the shared test PostgreSQL) a held run waits on.
constexpr long long kHold = 0x6c697665;

t::ServerParams params_of(const std::string& prefix) {
  t::ServerParams p;
  p.host = var(prefix + "_HOST");
  p.port = std::atoi(var(prefix + "_PORT").c_str());
  p.user = var(prefix + "_USER");
  p.password = var(prefix + "_PASSWORD");
  return p;
}

//! A panel of this table ends with the test that started it, even one a time-out ends.
void end_with_the_test() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(1);
}

void join_metadata() {
  end_with_the_test();
  const auto meta = t::pg_server();  // this program's own server (see Liveness::SetUpTestSuite)
  ASSERT_TRUE(meta && t::panel_uses_test_pg());
  db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{meta->host, meta->port, meta->user,
                                                                     meta->password, "unused"});
  db::set_metadata_database_name_for_tests(var("BRENMOOR_LIVE_METADATA"));
  brenmoor::metadata::set_process_master_key(brenmoor::metadata::testing::kKey);
}

// ---- the two panels --------------------------------------------------------------------------------

//! The first panel: a replacement of a database under a job, held after its scratch is made until
//! the test lets go of kHold; then it finishes and says so.
TEST(LiveRunChild, ReplacesADatabase) {
  if (var("BRENMOOR_LIVE_ROLE") != "first") GTEST_SKIP() << "started by the liveness table only";
  join_metadata();
  const std::string engine = var("BRENMOOR_LIVE_ENGINE"), target = var("BRENMOOR_LIVE_TARGET"),
                    job = var("BRENMOOR_LIVE_JOB");
  const auto server = params_of(engine == "mysql" ? "BRENMOOR_LIVE_MY" : "BRENMOOR_LIVE_PG");
  const auto hold = params_of("BRENMOOR_LIVE_PG");
  ASSERT_TRUE(jobs::_acquire_job(job, "restore:" + target, {.kind = "restore", .database = target}));
  const jobs::JobThreadScope scope(job);
  jobs::_maybe_persist_running_job(job, true);
  const auto s = t::swap_server_of(engine, server);
  const std::string scratch = restore::new_scratch_name();
  restore::create_scratch_database(s, scratch, target);
  if (engine == "mysql")
    t::mysql_exec(server, "CREATE TABLE fresh (v int); INSERT INTO fresh VALUES (1), (2)", scratch);
  else
    t::pg_exec(server, "CREATE TABLE fresh (v int); INSERT INTO fresh VALUES (1), (2)", scratch);
  std::ofstream(var("BRENMOOR_LIVE_SAID")) << "held\n";
  t::pg_exec(hold, "SELECT pg_advisory_lock(" + std::to_string(kHold) + "); SELECT pg_advisory_unlock(" +
                       std::to_string(kHold) + ")");
  restore::swap_into_place(s, scratch, target);
  jobs::_release_job(job, "ok");
  std::ofstream(var("BRENMOOR_LIVE_SAID")) << "whole\n";
}

//! The second panel: settles what gone processes left, round after round, as a live panel does,
//! counting its rounds, until it is ended.
TEST(LiveRunChild, SettlesRoundAfterRound) {
  if (var("BRENMOOR_LIVE_ROLE") != "second") GTEST_SKIP() << "started by the liveness table only";
  join_metadata();
  brenmoor::metadata::load_runtime_settings();
  for (long long round = 1;; ++round) {
    core::settle_gone_processes();
    { std::ofstream(var("BRENMOOR_LIVE_SAID") + ".tmp") << round << "\n"; }
    std::rename((var("BRENMOOR_LIVE_SAID") + ".tmp").c_str(), var("BRENMOOR_LIVE_SAID").c_str());
    std::this_thread::sleep_for(100ms);
  }
}

// ---- the table -------------------------------------------------------------------------------------

std::optional<t::ServerParams> g_shared_pg;
t::PrivateServer* g_meta = nullptr;

class Liveness : public t::RunPanel {
 protected:
  // Every metadata access of this program and its children goes to a server of its own; the
  // databases being replaced stay on the shared ones.
  static void SetUpTestSuite() {
    g_shared_pg = t::pg_server();
    if (!g_shared_pg) return;
    static t::PrivateServer meta = t::start_private_server("postgres", "liveness");
    g_meta = &meta;
    if (!meta.params) return;
    brenmoor::base::env_set("BRENMOOR_LIVE_PG_HOST", g_shared_pg->host);
    brenmoor::base::env_set("BRENMOOR_LIVE_PG_PORT", std::to_string(g_shared_pg->port));
    brenmoor::base::env_set("BRENMOOR_LIVE_PG_USER", g_shared_pg->user);
    brenmoor::base::env_set("BRENMOOR_LIVE_PG_PASSWORD", g_shared_pg->password);
    if (const auto my = t::mysql_server()) {
      brenmoor::base::env_set("BRENMOOR_LIVE_MY_HOST", my->host);
      brenmoor::base::env_set("BRENMOOR_LIVE_MY_PORT", std::to_string(my->port));
      brenmoor::base::env_set("BRENMOOR_LIVE_MY_USER", my->user);
      brenmoor::base::env_set("BRENMOOR_LIVE_MY_PASSWORD", my->password);
    }
    brenmoor::base::env_set("BRENMOOR_TEST_PG_HOST", meta.params->host);
    brenmoor::base::env_set("BRENMOOR_TEST_PG_PORT", std::to_string(meta.params->port));
    brenmoor::base::env_set("BRENMOOR_TEST_PG_PASSWORD", meta.params->password);
  }
  void SetUp() override {
    if (!g_shared_pg) GTEST_SKIP() << "no PostgreSQL test server";
    ASSERT_TRUE(g_meta && g_meta->params) << (g_meta ? g_meta->error : "");
    RunPanel::SetUp();
  }

  //! Restarts this program's metadata server: every session on it ends, every advisory lock goes.
  void restart_metadata() {
    const std::string cmd = (::geteuid() == 0 ? "runuser -u postgres -- " : "") +
                            std::string("/usr/lib/postgresql/15/bin/pg_ctl -D ") + g_meta->dir +
                            "/pg -m fast -w -t 60 restart >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string said(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(Liveness, ASecondPanelSettlesOnlyWhatADeadOneLeft) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  // Registered, so a live panel's rounds find the servers the journal names.
  add_server(51, "live pg", "postgres", *g_shared_pg);
  add_server(52, "live maria", "mysql", my);
  struct Case {
    const char* name;
    const char* engine;
    bool restart;  // the metadata server restarts while the first is held
    bool kill;     // the first is killed while held
  } cases[] = {
      {"a second panel while the first replaces a PostgreSQL database", "postgres", false, false},
      {"the metadata server restarted under a PostgreSQL replacement", "postgres", true, false},
      {"the metadata server restarted under a MariaDB replacement", "mysql", true, false},
      {"the first panel killed during a PostgreSQL replacement", "postgres", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const bool maria = std::string(c.engine) == "mysql";
    const t::ServerParams server = maria ? my : *g_shared_pg;
    const std::string target = t::unique_name("live"), job = "restore-live-" + std::to_string(n);
    t::PgDropper pg_drop{*g_shared_pg, maria ? t::unique_name("unused") : target};
    const auto s = t::swap_server_of(c.engine, server);
    const fs::path first_said = work_.path() / ("first_" + std::to_string(n)),
                   second_said = work_.path() / ("second_" + std::to_string(n));
    const t::ChildVars common = {{"BRENMOOR_LIVE_METADATA", db::metadata_database_name()},
                                 {"BRENMOOR_LIVE_ENGINE", c.engine},
                                 {"BRENMOOR_LIVE_TARGET", target},
                                 {"BRENMOOR_LIVE_JOB", job}};
    auto vars_of = [&](const char* role, const fs::path& file) {
      t::ChildVars v = common;
      v.push_back({"BRENMOOR_LIVE_ROLE", role});
      v.push_back({"BRENMOOR_LIVE_SAID", file.string()});
      return v;
    };
    // The test holds the first run after its scratch is made.
    std::unique_ptr<PGconn, void (*)(PGconn*)> hold(
        PQconnectdb(("host=" + g_shared_pg->host + " port=" + std::to_string(g_shared_pg->port) +
                     " user=" + g_shared_pg->user + " password=" + g_shared_pg->password + " dbname=postgres")
                        .c_str()),
        PQfinish);
    ASSERT_EQ(PQstatus(hold.get()), CONNECTION_OK);
    PQclear(PQexec(hold.get(), ("SELECT pg_advisory_lock(" + std::to_string(kHold) + ")").c_str()));
    const pid_t first = t::start_child_test("LiveRunChild.ReplacesADatabase", vars_of("first", first_said));
    ASSERT_TRUE(t::wait_until([&] { return said(first_said) == "held"; }, 120s))
        << "the first run never got held";
    const std::string rows = scalar("SELECT count(*) FROM swap_journal WHERE is_open");
    ASSERT_NE(rows, "0");
    if (c.restart) restart_metadata();
    if (c.kill) {
      ::kill(first, SIGKILL);
      ASSERT_EQ(t::wait_child(first), t::ChildEnd::killed);
    }
    // The second panel starts in the gap and settles round after round.
    const pid_t second =
        t::start_child_test("LiveRunChild.SettlesRoundAfterRound", vars_of("second", second_said));
    const auto rounds = [&] { return std::atoll(said(second_said).c_str()); };
    if (c.kill) {
      // The dead one's job and rows are settled within seconds, and once.
      EXPECT_TRUE(t::wait_until(
          [&] {
            return scalar("SELECT status || '/' || coalesce(phase, '') FROM operation_jobs WHERE id = '" +
                          job + "'") == "error/interrupted" &&
                   scalar("SELECT count(*) FROM swap_journal WHERE is_open") == "0";
          },
          30s))
          << scalar("SELECT string_agg(kind || ':' || step, ' ') FROM swap_journal WHERE is_open");
      const long long seen = rounds();
      ASSERT_TRUE(t::wait_until([&] { return rounds() >= seen + 3; }, 30s));
      EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal WHERE is_open"), "0");
      EXPECT_FALSE(restore::database_exists(s, target)) << "the killed run's copy stays";
    } else {
      // Rounds of the second panel pass with the first held: nothing of its run is settled.
      ASSERT_TRUE(t::wait_until([&] { return rounds() >= 5; }, 60s)) << "the second panel made no rounds";
      EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal WHERE is_open"), rows)
          << "a live run's row was settled";
      EXPECT_EQ(scalar("SELECT status FROM operation_jobs WHERE id = '" + job + "'"), "running");
      hold.reset();  // the first run goes on
      EXPECT_EQ(t::wait_child(first), t::ChildEnd::whole);
      EXPECT_EQ(said(first_said), "whole");
      EXPECT_EQ(scalar("SELECT status FROM operation_jobs WHERE id = '" + job + "'"), "ok");
      EXPECT_TRUE(restore::database_exists(s, target));
      EXPECT_EQ(maria ? t::mysql_scalar(server, "SELECT COUNT(*) FROM fresh", target)
                      : t::pg_scalar(server, "SELECT count(*) FROM fresh", target),
                "2");
    }
    ::kill(second, SIGKILL);
    t::wait_child(second);
    hold.reset();
    if (maria) t::mysql_exec(server, "DROP DATABASE IF EXISTS `" + target + "`");
    exec("UPDATE swap_journal SET is_open = false");
  }
}

}  // namespace
