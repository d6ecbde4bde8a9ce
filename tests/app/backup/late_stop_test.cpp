// A restore's stop and outcome over HTTP on the real PostgreSQL: a stop that comes before the swap
// wins and replaces nothing; one that comes while the swap waits is told the run is finishing, and
// the job is stored with what the run did. Two restores at once each keep their own last word.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/jobs/registry.h"
#include "app/jobs/routes.h"
#include "app/jobs/task_status.h"
#include "archive/kvz_archive.h"
#include "launch_fixture.h"
#include "metadata/master_key.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
using namespace std::chrono_literals;

const char* kFinishing = "is already putting its database in place";

//! A session of the test's own that holds what it took until it goes.
class Session {
 public:
  Session(const t::ServerParams& s, const std::string& db, const std::string& application = "brenmoor-test") {
    conn_ = PQconnectdb(("host=" + s.host + " port=" + std::to_string(s.port) + " user=" + s.user +
                         " password=" + s.password + " dbname='" + db + "' application_name=" + application)
                            .c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Session() { PQfinish(conn_); }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err);
  }

 private:
  PGconn* conn_ = nullptr;
};

//! A script line that waits while the test's session named `gate` is open (an advisory lock would
//! hold only within one database; the load runs in a scratch database of its own).
std::string wait_for_gate(const std::string& gate) {
  return "DO $$ BEGIN WHILE EXISTS (SELECT 1 FROM pg_stat_activity WHERE application_name = '" + gate +
         "') LOOP PERFORM pg_sleep(0.01); PERFORM pg_stat_clear_snapshot(); END LOOP; END $$;\n";
}

class LateStop : public LaunchPanel {
 protected:
  void register_more_routes(app::core::RouteTable& routes) override { app::jobs::register_routes(routes); }

  //! A backup of `db` on server 1 holding `sql`, in the repository's folder; its file name.
  std::string backup_of(const std::string& db, const std::string& sql, const std::string& time) {
    const fs::path dir = repo() / "server_1_Main_PG" / db;
    fs::create_directories(dir);
    const fs::path plain = work_dir() / (db + ".sql");
    std::ofstream(plain) << sql;
    const std::string name = db + "_2026-03-01_" + time + ".kvz";
    archive::create_archive(plain.string(), (dir / name).string(), metadata::_backup_encryption_key());
    return name;
  }
  //! Starts the restore of `file` of `db` into `target`; the job id.
  std::string restore(const std::string& db, const std::string& file, const std::string& target) {
    auto r = post("/restore", "ola",
                  {{"database", db},
                   {"backup_file", file},
                   {"server_id", "1"},
                   {"repository_id", "1"},
                   {"target_db", target},
                   {"send_email_report", "0"}},
                  Caller::script);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.as_json().value("job_id", "");
  }
  //! Until `n` loads run the wait for `gate`.
  bool wait_at_gate(const std::string& gate, int n = 1) {
    return t::wait_until(
        [&] {
          return t::pg_scalar(pg_, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                                   "pg_backend_pid() AND position('" + gate + "' in query) > 0") ==
                 std::to_string(n);
        },
        60s, 20ms);
  }
  //! Until a session of the server waits for a lock in a statement that holds `query_part`.
  bool wait_for_lock_wait(const std::string& query_part, const std::string& db = "") {
    return t::wait_until(
        [&] {
          return t::pg_scalar(pg_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                   "position('" + query_part + "' in query) > 0" +
                                       (db.empty() ? "" : " AND datname = '" + db + "'")) != "0";
        },
        60s, 20ms);
  }
  std::string scratch_of(const std::string& target) {
    return t::pg_scalar(pg_, "SELECT datname FROM pg_database WHERE shobj_description(oid, 'pg_database') = "
                             "'brenmoor:restore-scratch:" + target + "'");
  }
  //! The marked scratch and aside databases of `target` (other suites make their own meanwhile).
  long long leftovers(const std::string& target) {
    return std::stoll(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_%' AND "
                                        "shobj_description(oid, 'pg_database') LIKE '%:" + target + "'"));
  }
  json stop(const std::string& job) {
    auto a = post_json("/cancel", "ola", {{"job_id", job}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.as_json();
  }
  const std::string kNew = "CREATE TABLE items (id int, name text);\n"
                           "INSERT INTO items SELECT g, 'new' || g FROM generate_series(1, 50) g;\n";
};

TEST_F(LateStop, AStopBeforeTheSwapWinsAndReplacesNothing) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE items (id int, name text); INSERT INTO items VALUES (1, 'old');");
  // The load waits at its end for the test's gate; what reads the loaded table next then waits for
  // the test's table lock, before the swap.
  const std::string file = backup_of("shop", kNew + wait_for_gate("gate-7311"), "10-00-00");
  auto gate = std::make_unique<Session>(pg_, "postgres", "gate-7311");
  const std::string job = restore("shop", file, target.name());
  ASSERT_TRUE(wait_at_gate("gate-7311"));
  const std::string scratch = scratch_of(target.name());
  ASSERT_FALSE(scratch.empty());
  {
    Session hold(pg_, scratch);
    hold.exec("BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
    gate.reset();  // the script ends
    ASSERT_TRUE(wait_for_lock_wait("", scratch));
    const json answer = stop(job);
    EXPECT_EQ(answer["cancelled"], true) << answer.dump();
    EXPECT_EQ(answer["finishing"], json::array()) << answer.dump();
  }
  const auto done = wait_finished(job, 120);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "cancelled") << done->dump();
  EXPECT_TRUE((*done)["message"].get<std::string>().starts_with("⛔️ Operation cancelled.")) << done->dump();
  EXPECT_EQ(target.scalar("SELECT string_agg(name, ',') FROM items"), "old");
  EXPECT_EQ(leftovers(target.name()), 0);
}

TEST_F(LateStop, AStopDuringTheSwapIsToldTheRunIsFinishingAndTheJobIsStoredAsDone) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE items (id int, name text); INSERT INTO items VALUES (1, 'old');");
  const std::string file = backup_of("shop", kNew, "11-00-00");
  // A transaction that holds the target database's object lock: the swap's rename waits for it.
  Session hold(pg_, "postgres");
  hold.exec("BEGIN; COMMENT ON DATABASE \"" + target.name() + "\" IS 'held'");
  const std::string job = restore("shop", file, target.name());
  ASSERT_TRUE(wait_for_lock_wait("RENAME TO"));
  const json answer = stop(job);
  EXPECT_EQ(answer["cancelled"], false) << answer.dump();
  EXPECT_EQ(answer["finishing"], json::array({job})) << answer.dump();
  EXPECT_NE(answer["message"].get<std::string>().find(kFinishing), std::string::npos) << answer.dump();
  hold.exec("ROLLBACK");
  const auto done = wait_finished(job, 120);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  const std::string said = (*done)["message"];
  // A file nobody recorded, over a database a superuser owns: what it made goes to a role of its
  // own, a change the run lists.
  EXPECT_TRUE(said.starts_with("⚠️ Restored " + target.name())) << said;
  EXPECT_NE(said.find("was replaced"), std::string::npos) << said;
  EXPECT_EQ(target.scalar("SELECT count(*) FROM items WHERE name LIKE 'new%'"), "50");
  const auto stored = stored_job(job);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "ok") << stored->dump();
}

TEST_F(LateStop, TwoRestoresAtOnceEachKeepTheirOwnStatusAndLastWord) {
  set_slots(2);
  t::ScratchPgDatabase good(pg_), bad(pg_);
  for (auto* d : {&good, &bad}) d->exec("CREATE TABLE items (id int, name text); INSERT INTO items VALUES (1, 'old');");
  // Both loads wait for one gate, so both runs end side by side once it opens.
  const std::string ok_file = backup_of("shop", kNew + wait_for_gate("gate-7312"), "12-00-00");
  const std::string bad_file = backup_of("crm", kNew + wait_for_gate("gate-7312") + "SELECT 1/0;\n", "12-00-00");
  auto gate = std::make_unique<Session>(pg_, "postgres", "gate-7312");
  const std::string ok_job = restore("shop", ok_file, good.name());
  const std::string bad_job = restore("crm", bad_file, bad.name());
  ASSERT_TRUE(wait_at_gate("gate-7312", 2));
  gate.reset();

  struct Case {
    std::string job, status, starts, names;
  } cases[] = {
      {ok_job, "ok", "⚠️ Restored " + good.name(), good.name()},
      {bad_job, "error", "❌ Restore error: ", "division by zero"},
  };
  for (const auto& c : cases) {
    const auto done = wait_finished(c.job, 120);
    ASSERT_TRUE(done) << c.job;
    EXPECT_EQ((*done)["status"], c.status) << done->dump();
    const std::string said = (*done)["message"];
    EXPECT_TRUE(said.starts_with(c.starts)) << said;
    EXPECT_NE(said.find(c.names), std::string::npos) << said;
    const auto stored = stored_job(c.job);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"], c.status) << stored->dump();
  }
  EXPECT_EQ(good.scalar("SELECT count(*) FROM items"), "50");
  EXPECT_EQ(bad.scalar("SELECT string_agg(name, ',') FROM items"), "old");
}

// Every restore kind is stored with its outcome and last word after ok, error and a stop, and a
// stop is in the history as a stopped backup is. A date restore that finds nothing for its day is
// no success and says so; one stopped mid-way is stored cancelled with what it had done; the
// monitor ends on the run's own word, not on the stop request.
TEST_F(LateStop, EveryRestoreKindIsStoredWithItsOutcomeAndAStopIsInTheHistory) {
  t::ScratchPgDatabase first(pg_), second(pg_);
  for (auto* d : {&first, &second})
    d->exec("CREATE TABLE items (id int, name text); INSERT INTO items VALUES (1, 'old');");
  const std::string first_file = backup_of(first.name(), kNew, "10-00-00");
  const std::string second_file = backup_of(second.name(), kNew + wait_for_gate("gate-8120"), "10-00-00");
  const std::string broken = first.name() + "_2026-03-02_10-00-00.kvz";
  std::ofstream(repo() / "server_1_Main_PG" / first.name() / broken) << "not an archive";
  const auto date_restore = [&](const std::string& date, const std::string& databases) {
    httplib::Params form{{"source_server_id", "1"}, {"restore_date", date}, {"send_email_report", "0"}};
    if (!databases.empty()) form.emplace("databases", databases);
    auto r = post(databases.empty() ? "/restore_all" : "/restore_selected", "ola", form, Caller::script);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.as_json().value("job_id", "");
  };
  // A stopped run: stopped while its second database's load waits at the gate.
  const auto stopped = [&](const std::function<std::string()>& start) {
    auto gate = std::make_unique<Session>(pg_, "postgres", "gate-8120");
    const std::string job = start();
    EXPECT_TRUE(wait_at_gate("gate-8120"));
    EXPECT_EQ(stop(job)["cancelled"], true);
    gate.reset();
    return job;
  };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string status;
    std::vector<std::string> said;  // parts of the stored message
  };
  const Case cases[] = {
      {"a restore", [&] { return restore(first.name(), first_file, first.name()); }, "ok", {"⚠️ Restored "}},
      {"a restore of a broken file",
       [&] { return restore(first.name(), broken, first.name()); },
       "error",
       {"❌ Restore error: "}},
      {"a stopped restore",
       [&] { return stopped([&] { return restore(second.name(), second_file, second.name()); }); },
       "cancelled",
       {"⛔️ Operation cancelled."}},
      {"a date restore",
       [&] { return date_restore("2026-03-01", first.name()); },
       "ok",
       {"⚠️ Restored databases from 2026-03-01"}},
      {"a date restore of a day without the database's file",
       [&] { return date_restore("2026-03-05", first.name()); },
       "error",
       {"❌ No backup from 2026-03-05 was found; nothing was restored.", "Not restored: " + first.name()}},
      {"a date restore of a server without backups that day",
       [&] { return date_restore("2026-03-06", ""); },
       "error",
       {"❌ No backup from 2026-03-06 was found; nothing was restored."}},
      {"a date restore stopped mid-way",
       [&] {
         return stopped([&] { return date_restore("2026-03-01", first.name() + "," + second.name()); });
       },
       "cancelled",
       {"⛔️ Operation cancelled by user.", "Restored: " + first.name() + "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = c.run();
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_finished(job, 120));
    const auto stored = stored_job(job);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"], c.status) << stored->dump();
    for (const auto& part : c.said)
      EXPECT_NE((*stored)["message"].get<std::string>().find(part), std::string::npos) << stored->dump();
    if (c.status == "cancelled") {
      // The monitor's last word is the run's, not the stop request's.
      const std::string monitor = app::jobs::task_status_get("message");
      EXPECT_TRUE(monitor.starts_with("⛔️ Operation cancelled")) << monitor;
      EXPECT_EQ((*stored)["message"].get<std::string>().find("Stop request"), std::string::npos)
          << stored->dump();
      EXPECT_NE(history().find("," + second.name() + "," + second_file + ",CANCELLED,ola"), std::string::npos)
          << history();
      EXPECT_EQ(second.scalar("SELECT string_agg(name, ',') FROM items"), "old");
      // The history line of one stop is not the next one's.
      std::ofstream(app::core::history_path(), std::ios::trunc);
    }
  }
  EXPECT_EQ(first.scalar("SELECT count(*) FROM items WHERE name LIKE 'new%'"), "50");
}

}  // namespace
}  // namespace brenmoor::launch_testing
