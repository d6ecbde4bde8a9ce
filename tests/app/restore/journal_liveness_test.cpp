// A journal row is its writer's run's from the moment it is written, whichever road wrote it: no
// settling, of this process or another, takes it while that run is under way; a row of a panel from
// before the marks is a gone run's. A login is journalled before it is made: a journal that cannot
// be written leaves no login on either engine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/jobs/registry.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "db_engines/login_journal.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/postgres/pg_load_login.h"
#include "metadata/process_mark.h"
#include "storage_servers.h"
#include "support/run_panel.h"
#include "support/test_env.h"
#include "swap_server_of.h"
#include "util/crypto.h"

namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace t = brenmoor::testing;
namespace de = brenmoor::db_engines;

namespace {

std::string tail() { return brenmoor::util::hex_encode(brenmoor::util::random_bytes(6)); }

class JournalLiveness : public t::RunPanel {
 protected:
  std::string open_of(long long id) {
    return scalar("SELECT is_open::text FROM swap_journal WHERE id = " + std::to_string(id));
  }
  restore::JournalRow row(long long id) {
    auto r = restore::journal_row(id);
    if (!r) throw std::runtime_error("row " + std::to_string(id) + " is closed");
    return *r;
  }
};

// Every road that writes a row: a row opened, a row opened by a transition (what a run keeps: an
// aside, a kept owner), a gone run's row moved on by this one. Right after the write, a settling of
// the same server leaves it alone; a kept owner role the row names stays (the settling would drop
// a gone run's, since it owns nothing).
TEST_F(JournalLiveness, EveryRowIsItsWritersFromTheMomentItIsWritten) {
  migrate();
  const auto s = t::swap_server_of("postgres", pg_);
  const std::string key = restore::journal_server_key("postgres", s.conn);
  const std::string owner = std::string(de::PG_KEPT_OWNER_PREFIX) + tail();
  t::PgRoleDropper roles{pg_, {owner}};
  t::pg_exec(pg_, "CREATE ROLE " + owner);
  struct Road {
    const char* name;
    std::function<long long()> write;
  } roads[] = {
      {"opened",
       [&] {
         return restore::journal_begin(key, "postgres",
                                       {restore::KIND_ASIDE, "t1", tail(), {{"aside", "x"}}, {}});
       }},
      {"opened by a transition",
       [&] {
         const long long first =
             restore::journal_begin(key, "postgres", {restore::KIND_SCRATCH, "t2", tail(), {}, {}});
         return restore::journal_transition(key, "postgres", {{first, "swapped"}},
                                            {{restore::KIND_ASIDE, "t2", tail(), {{"aside", "y"}}, {}}})
             .at(0);
       }},
      {"a kept owner passed on by the load's login",
       [&] {
         const auto* j = de::login_journal();
         return j->pass_on(
             j->open("postgres", s.conn, de::JOURNAL_LOGIN, "", {{"login", "brenmoor_load_" + tail()}}),
             "kept as owner", "postgres", s.conn, de::JOURNAL_OWNER, "t3",
             {{"owner", owner}, {"database", "t3"}});
       }},
      {"a gone run's row moved on",
       [&] {
         const long long id = restore::journal_begin(
             key, "postgres", {restore::KIND_OWNER, "t4", tail(), {{"owner", owner}}, {}});
         restore::journal_let_go(id);
         restore::journal_step(id, "kept as owner");
         return id;
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const long long id = road.write();
    EXPECT_FALSE(restore::journal_run_gone(row(id)));
    restore::sweep_scratch_leftovers(s);
    EXPECT_EQ(open_of(id), "true") << "a settling took a row of a run under way";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + owner + "'"), "1");
    restore::journal_close(id, "done");
  }
}

// A row written by a job's run stays that run's until the job has ended, then any settling takes it.
TEST_F(JournalLiveness, AJobsRowsAreItsUntilTheJobEnds) {
  migrate();
  const auto s = t::swap_server_of("postgres", pg_);
  const std::string key = restore::journal_server_key("postgres", s.conn);
  const std::string job = "restore-liveness-" + tail();
  ASSERT_TRUE(jobs::_acquire_job(job, "restore:x"));
  long long id = 0;
  {
    jobs::JobThreadScope scope(job);
    const long long first =
        restore::journal_begin(key, "postgres", {restore::KIND_SCRATCH, "t", tail(), {}, {}});
    id = restore::journal_transition(key, "postgres", {{first, "swapped"}},
                                     {{restore::KIND_ASIDE, "t", tail(), {{"aside", "z"}}, {}}})
             .at(0);
  }
  EXPECT_FALSE(restore::journal_run_gone(row(id))) << "the job still runs";
  jobs::_release_job(job, "ok");
  EXPECT_TRUE(restore::journal_run_gone(row(id))) << "the job has ended";
  restore::journal_close(id, "done");
}

// A row of a panel from before the process marks names no process: its run is gone, and the
// settling drops the scratch it names.
TEST_F(JournalLiveness, ARowFromBeforeTheMarksIsAGoneRunsAndIsSettled) {
  migrate();
  const auto s = t::swap_server_of("postgres", pg_);
  const std::string scratch = restore::new_scratch_name(), target = t::unique_name("before_marks");
  t::PgDropper drop{pg_, scratch};
  restore::create_scratch_database(s, scratch, target);
  // Its scratch and the load login that owns it, as an older panel wrote them.
  exec("UPDATE swap_journal SET process_id = NULL WHERE is_open");
  const auto rows = restore::journal_open_rows(restore::journal_server_key("postgres", s.conn));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.process, 0);
    EXPECT_TRUE(restore::journal_run_gone(r)) << r.kind;
  }
  restore::sweep_scratch_leftovers(s);
  EXPECT_FALSE(restore::database_exists(s, scratch)) << "the scratch of a run from before the marks stays";
  EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal WHERE is_open"), "0");
}

// A run of a gone process whose job no settling has closed yet: the leftover settling a restore runs
// before it touches the server closes the job and says in it what became of the database.
TEST_F(JournalLiveness, AGoneRunsJobSaysWhatBecameOfItsDatabaseWhoeverSettlesItFirst) {
  migrate();
  const auto s = t::swap_server_of("postgres", pg_);
  const std::string scratch = restore::new_scratch_name(), target = t::unique_name("cut_job");
  const std::string job = "restore-" + target;
  t::PgDropper drop{pg_, scratch};
  restore::create_scratch_database(s, scratch, target);
  exec("INSERT INTO operation_jobs (id, label, kind, status, started_at) VALUES ('" + job + "', 'restore:" +
       target + "', 'restore', 'running', 1)");
  exec("UPDATE swap_journal SET process_id = NULL, job_id = '" + job + "' WHERE is_open");
  restore::sweep_scratch_leftovers(s);
  EXPECT_FALSE(restore::database_exists(s, scratch));
  EXPECT_EQ(scalar("SELECT status <> 'running' AND finished_at IS NOT NULL FROM operation_jobs WHERE id = '" + job +
                   "'"),
            "t");
  const std::string message = scalar("SELECT coalesce(message, '') FROM operation_jobs WHERE id = '" + job + "'");
  EXPECT_NE(message.find(target), std::string::npos) << message;
}

//! The name of each load login as it is made, and how many of that name each server has; the
//! journal's hook a test sets goes with it.
struct WatchedLogins {
  std::string pg, my;
  WatchedLogins() {
    de::_observe_pg_load_logins([this](const std::string& n) { pg = n; });
    de::_observe_mysql_load_logins([this](const std::string& n) { my = n; });
  }
  ~WatchedLogins() {
    restore::_set_journal_hook(nullptr);
    de::_observe_pg_load_logins(nullptr);
    de::_observe_mysql_load_logins(nullptr);
  }
  std::string pg_count(const t::ServerParams& s) const {
    return t::pg_scalar(s, "SELECT count(*) FROM pg_roles WHERE rolname = '" + pg + "'");
  }
  std::string my_count(const t::ServerParams& s) const {
    return t::mysql_scalar(s, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + my + "'");
  }
};

// A login is written in the journal before it is made: when the journal cannot be written, the
// load is refused and no login of either engine exists.
TEST_F(JournalLiveness, AJournalThatCannotBeWrittenLeavesNoLogin) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  t::ScratchMysqlDatabase my_db(my);
  WatchedLogins logins;
  restore::_set_journal_hook([] { throw std::runtime_error("the journal is unreachable"); });
  EXPECT_THROW(de::PgLoadLogin(t::swap_server_of("postgres", pg_).conn), de::PgLoadLoginRefused);
  EXPECT_THROW(de::MysqlLoadLogin(t::swap_server_of("mysql", my).conn, my_db.name()), std::runtime_error);
  ASSERT_FALSE(logins.pg.empty());
  ASSERT_FALSE(logins.my.empty());
  EXPECT_EQ(logins.pg_count(pg_), "0") << "made without its journal row";
  EXPECT_EQ(logins.my_count(my), "0") << "made without its journal row";
}

// The journal names a login before the server has it, wherever a kill or a failure falls after.
TEST_F(JournalLiveness, EveryLoadLoginIsJournalledBeforeTheServerHasIt) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  t::ScratchMysqlDatabase my_db(my);
  WatchedLogins logins;
  std::string pg_seen, my_seen;  // the server's count at the login's first journal write
  restore::_set_journal_hook([&] {
    if (!logins.pg.empty() && pg_seen.empty()) pg_seen = logins.pg_count(pg_);
    if (!logins.my.empty() && my_seen.empty()) my_seen = logins.my_count(my);
  });
  { de::PgLoadLogin login(t::swap_server_of("postgres", pg_).conn); }
  { de::MysqlLoadLogin login(t::swap_server_of("mysql", my).conn, my_db.name()); }
  EXPECT_EQ(pg_seen, "0") << "the role stood before its journal row";
  EXPECT_EQ(my_seen, "0") << "the account stood before its journal row";
}

}  // namespace
