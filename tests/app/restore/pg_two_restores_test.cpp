// Two restores at once on one PostgreSQL server, through the real run, each under a job of its own
// as the launcher runs them. One keeps an owner role (a foreign file into a new database: no plain
// role could have made it, so the load's own role stays as its owner); while one is held inside
// its load (its file waits while a role the test made exists, its session seen on the server), the
// other runs whole,
// its own settling of the server included. Both end as they would alone, neither's login is
// renamed or its load's session ended by the other, and no panel role is left beyond the owner a
// run keeps with its database; that one goes once its database is gone.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/restore/restore_run.h"
#include "app/restore/scratch_swap.h"
#include "archive/kvz_archive.h"
#include "db_engines/postgres/pg_load_login.h"
#include "metadata/master_key.h"
#include "pg_load_rules_fixture.h"
#include "swap_server_of.h"

namespace fs = std::filesystem;
namespace t = brenmoor::testing;
namespace jobs = brenmoor::app::jobs;
namespace restore = brenmoor::app::restore;
namespace de = brenmoor::db_engines;
using brenmoor::testing::load_rules::PgLoadRulesRestore;
using brenmoor::testing::load_rules::q;
using namespace std::chrono_literals;

namespace {

//! A foreign file of `rows` rows in public.t; with `hold` its load first waits while a role of that
//! name exists (roles are the server's, seen from every database: an advisory lock is one
//! database's), at most five minutes.
std::string script_of(int rows, const std::string& hold) {
  std::string s =
      "SET standard_conforming_strings = on;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "CREATE TABLE public.t (id integer);\n";
  if (!hold.empty())
    s += "DO $$ BEGIN WHILE EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = '" + hold +
         "') AND pg_catalog.clock_timestamp() < pg_catalog.now() + interval '5 minutes' LOOP PERFORM "
         "pg_catalog.pg_sleep(0.02); END LOOP; END $$;\n";
  s += "COPY public.t (id) FROM stdin;\n";
  for (int i = 1; i <= rows; ++i) s += std::to_string(i) + "\n";
  return s + "\\.\n";
}

//! One restore of the pair.
struct Restore {
  std::string target;
  bool keeps_owner;    // into a new database: its owner is a role the load keeps
  std::string hold{};  // the role whose end lets its load go on; "": never held
  std::string job;
  std::atomic<bool> done{false};
  std::string status, message;
  std::size_t changes = 0;
};

class PgTwoRestores : public PgLoadRulesRestore {
 protected:
  void SetUp() override {
    PgLoadRulesRestore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    jobs::set_job_concurrency_source_for_tests([] { return std::optional<std::string>("4"); });
    de::_observe_pg_load_logins([this](const std::string& name) {
      std::lock_guard lock(mu_);
      logins_.push_back(name);
    });
  }
  void TearDown() override {
    de::_observe_pg_load_logins(nullptr);
    jobs::set_job_concurrency_source_for_tests(nullptr);
    PgLoadRulesRestore::TearDown();
  }
  //! `script` as an uploaded .kvz in the staging folder.
  fs::path archive_of(const std::string& name, const std::string& script) {
    const fs::path plain = work_.path() / (name + ".sql"), up = staging_ / (name + ".kvz");
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << script;
    brenmoor::archive::create_archive(plain.string(), up.string(),
                                      brenmoor::metadata::_backup_encryption_key());
    return up;
  }
  //! Starts the restore of `archive` over `run.target` as a job; `run.done` when it has ended.
  void start(Restore& run, const fs::path& archive) {
    auto o = to(run.target);
    o.local_archive_path = archive.string();
    o.job_id = run.job;
    const auto launched =
        jobs::launch({.id = run.job,
                      .label = "restore:" + run.target,
                      .fields = {.kind = "restore", .database = run.target}},
                     [&run, o](jobs::JobSlot& slot) {
                       const auto out = restore::run_restore(
                           run.target, fs::path(*o.local_archive_path).filename().string(), "ola", o);
                       run.status = out.status;
                       run.message = out.message;
                       run.changes = out.changes.size();
                       slot.set_status(out.status);
                       run.done = true;
                     });
    ASSERT_EQ(launched, jobs::Launch::started);
  }
  //! The server session of a load waiting on the role `hold` (its pid), "" while there is none.
  std::string waiting_on(const std::string& hold) {
    // Its pid and login: a rename of the login shows here under its new name.
    return t::pg_scalar(
        pg_,
        "SELECT coalesce(max(pid::text || '/' || usename), '') FROM pg_stat_activity WHERE state = "
        "'active' AND pid <> pg_backend_pid() AND query LIKE '%rolname = ''" +
            hold + "''%'");
  }
  std::string db_owner(const std::string& db) {
    return t::pg_scalar(
        pg_, "SELECT coalesce(pg_get_userbyid(datdba), '') FROM pg_database WHERE datname = " + q(db));
  }
  std::set<std::string> panel_roles(const std::string& prefix) {
    std::set<std::string> out;
    const std::string list =
        t::pg_scalar(pg_, "SELECT coalesce(string_agg(rolname, ' '), '') FROM pg_roles WHERE rolname LIKE '" +
                              prefix + "%'");
    for (std::size_t at = 0; at < list.size();) {
      const auto sp = std::min(list.find(' ', at), list.size());
      if (sp > at) out.insert(list.substr(at, sp - at));
      at = sp + 1;
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> logins_;  // every load login the runs made, in order
};

TEST_F(PgTwoRestores, BothEndAsTheyWouldAloneAndLeaveNoPanelRole) {
  const std::string tenant = t::unique_name("tenant");
  t::PgRoleDropper tenant_role{pg_, {tenant}};
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN");
  struct Case {
    const char* name;
    bool held_keeps, whole_keeps;  // which of the two keeps an owner role
  } cases[] = {
      {"the run keeping an owner held while a plain one runs whole", true, false},
      {"a plain run held while the run keeping an owner runs whole", false, true},
      {"both keeping an owner role", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    {
      std::lock_guard lock(mu_);
      logins_.clear();
    }
    Restore held{t::unique_name("held"), c.held_keeps, t::unique_name("hold"),
                 "restore-held-" + std::to_string(n)};
    Restore whole{t::unique_name("whole"), c.whole_keeps, "", "restore-whole-" + std::to_string(n)};
    t::PgDropper drop_held{pg_, held.target}, drop_whole{pg_, whole.target};
    t::PgRoleDropper kept{pg_, {}};  // after the databases they own
    // A plain run goes over a database its tenant owns: every object comes back the tenant's.
    for (Restore* r : {&held, &whole})
      if (!r->keeps_owner) t::pg_exec(pg_, "CREATE DATABASE " + r->target + " OWNER " + tenant);
    const int held_rows = 300, whole_rows = 200;
    const fs::path held_file = archive_of("held_" + std::to_string(n), script_of(held_rows, held.hold));
    const fs::path whole_file = archive_of("whole_" + std::to_string(n), script_of(whole_rows, ""));

    // The first is held inside its load, its session seen on the server under its load login.
    t::PgRoleDropper hold_role{pg_, {held.hold}};
    t::pg_exec(pg_, "CREATE ROLE " + held.hold + " NOLOGIN");
    start(held, held_file);
    std::string held_session;
    ASSERT_TRUE(
        t::wait_until([&] { return !(held_session = waiting_on(held.hold)).empty() || held.done; }, 120s));
    ASSERT_FALSE(held.done) << held.message;
    EXPECT_NE(held_session.find("/" + std::string(de::PG_LOAD_LOGIN_PREFIX)), std::string::npos)
        << held_session;
    // The second runs whole meanwhile, settling the server before it touches it.
    start(whole, whole_file);
    ASSERT_TRUE(t::wait_until([&] { return whole.done.load(); }, 180s)) << "the second run never ended";
    EXPECT_EQ(waiting_on(held.hold), held_session)
        << "the held load's session was ended or its login renamed";
    EXPECT_FALSE(held.done) << held.message;
    t::pg_exec(pg_, "DROP ROLE " + held.hold);
    ASSERT_TRUE(t::wait_until([&] { return held.done.load(); }, 180s)) << "the held run never ended";
    t::wait_for_idle_jobs();

    // Each as it would end alone: complete, owned as the rule says, a kept owner listed.
    for (Restore* r : {&held, &whole}) {
      SCOPED_TRACE(r->target);
      EXPECT_EQ(r->status, "ok") << r->message;
      const int rows = r == &held ? held_rows : whole_rows;
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM public.t", r->target), std::to_string(rows));
      const std::string owner = db_owner(r->target);
      if (r->keeps_owner) {
        kept.roles.push_back(owner);
        EXPECT_TRUE(owner.starts_with(de::PG_KEPT_OWNER_PREFIX)) << owner;
        EXPECT_GE(r->changes, 1u) << "the kept owner is not listed";
      } else {
        EXPECT_EQ(owner, tenant);
        EXPECT_EQ(r->changes, 0u) << r->message;
      }
      EXPECT_EQ(
          t::pg_scalar(pg_, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.t'::regclass",
                       r->target),
          owner);
    }
    // Every load login went, or became the owner its own run keeps with its database: no other
    // panel role of these runs stays (other programs' runs on this server are not looked at).
    std::vector<std::string> ours;
    {
      std::lock_guard guard(mu_);
      ours = logins_;
    }
    ASSERT_EQ(ours.size(), 2u);
    std::set<std::string> kept_now;
    for (Restore* r : {&held, &whole})
      if (r->keeps_owner) kept_now.insert(db_owner(r->target));
    std::set<std::string> left;
    for (const auto& login : ours) {
      const std::string as_kept =
          std::string(de::PG_KEPT_OWNER_PREFIX) + login.substr(de::PG_LOAD_LOGIN_PREFIX.size());
      EXPECT_TRUE(panel_roles(login).empty()) << "the load login " << login << " stayed";
      for (const auto& r : panel_roles(as_kept)) left.insert(r);
    }
    EXPECT_EQ(left, kept_now) << "a role other than the kept owners stayed, or a kept owner is not its run's";
    // Once its database is gone, a kept owner goes with the next settling of the server.
    for (Restore* r : {&held, &whole})
      if (r->keeps_owner) t::pg_exec(pg_, "DROP DATABASE " + r->target);
    restore::sweep_scratch_leftovers(t::swap_server_of("postgres", pg_));
    for (const auto& role : kept_now)
      EXPECT_TRUE(panel_roles(role).empty()) << role << " outlived its database";
  }
}

}  // namespace
