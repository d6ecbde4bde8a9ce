// Slot claims, marks, policy saves, catalogue look-ups, disk usage, the zone setting and the plan
// read against a scratch metadata database on the PostgreSQL test server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/plans/clock.h"
#include "app/plans/disk_usage.h"
#include "app/plans/scheduler.h"
#include "app/plans/slots.h"
#include "metadata/metadata_fixture.h"
#include "metadata/settings_store.h"
#include "plans_test_util.h"
#include "support/scoped_env.h"

namespace brenmoor::app::plans::testing {
namespace {

using metadata::testing::LogCapture;
using nlohmann::json;

// Each test starts on a migrated schema in a scratch database, and the helpers add rows by
// splicing SQL text, so their arguments must not contain stray quotes.
class PlansDb : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    // A fatal failure or skip in the base SetUp returns from that function alone, so without this
    // check migrate() would still run with no usable database.
    if (HasFatalFailure() || IsSkipped()) return;
    migrate();
  }
  // The last two parameters are raw SQL expressions: a timestamp has to bring its own single
  // quotes, while the default NULL goes in as a real SQL NULL. The type and cron are quoted here.
  // Returns the id of the new row.
  long long add_plan(const std::string& type, const std::string& cron,
                     const std::string& last_run_sql = "NULL", const std::string& key_sql = "NULL") {
    return std::stoll(
        scalar("INSERT INTO backup_plans (name, schedule_type, schedule_cron, last_run_at, "
               "schedule_slot_key) VALUES ('p', '" +
               type + "', '" + cron + "', " + last_run_sql + ", " + key_sql + ") RETURNING id"));
  }
  // COALESCE turns a NULL key into '<null>', so a plan that was never claimed can be told apart
  // from one holding an empty key.
  std::string key_of(long long id) {
    return scalar("SELECT COALESCE(schedule_slot_key, '<null>') FROM backup_plans WHERE id = " +
                  std::to_string(id));
  }
  void add_artifact(int sid, const std::string& db, const std::string& type, long long size,
                    const std::string& status = "OK") {
    // The counter lives as long as the process, so every artifact gets its own file name (f1, f2,
    // ...) even when the other values repeat.
    static int n = 0;
    exec(
        "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
        "file_name, size_bytes, status, finished_at) VALUES (" +
        std::to_string(sid) + ", 1, '" + db + "', gen_random_uuid(), '" + type + "', 'f" +
        std::to_string(++n) + "', " + std::to_string(size) + ", '" + status + "', now())");
  }
  // In May this zone is two hours ahead of UTC, so 03:00 here is 01:00 in the stored UTC times.
  const Zone warsaw_ = zone("Europe/Warsaw");
};

TEST_F(PlansDb, TimedClaimTakesASlotOnce) {
  // The last run, 00:10 UTC on 14 May, is 02:10 in Warsaw and so belongs to the slot of the 14th.
  // At 03:00 on the 15th the 02:00 slot of that day is still open.
  const long long ran = add_plan("daily", "0 2 * * *", "'2025-05-14 00:10:00'");
  const auto now = wall(warsaw_, 2025, 5, 15, 3, 0);
  EXPECT_TRUE(claim_due_schedule_slot_at(ran, "daily", "0 2 * * *", now));
  // The key holds the schedule type and the slot's local wall time, not the moment of the claim
  // (03:00) nor the UTC hour (00:00). Any later claim of the same slot therefore meets the same
  // key.
  EXPECT_EQ(key_of(ran), "daily:2025-05-15T02:00");
  EXPECT_FALSE(claim_due_schedule_slot_at(ran, "daily", "0 2 * * *", now));
  // A plan that never finished a run is claimed once too.
  const long long fresh = add_plan("daily", "0 2 * * *");
  EXPECT_TRUE(claim_due_schedule_slot_at(fresh, "daily", "0 2 * * *", now));
  EXPECT_FALSE(claim_due_schedule_slot_at(fresh, "daily", "0 2 * * *", now));
  // The next day brings a new slot.
  EXPECT_TRUE(claim_due_schedule_slot_at(ran, "daily", "0 2 * * *", wall(warsaw_, 2025, 5, 16, 2, 0)));
}

TEST_F(PlansDb, NoDueSlotMeansTrueWithoutWriting) {
  const long long id = add_plan("daily", "0 2 * * *");
  // 01:00 is before today's 02:00 slot, and yesterday's missed slot does not count as due. True
  // here means that nothing blocks the start, so a caller cannot take it as proof that a slot was
  // written.
  EXPECT_TRUE(claim_due_schedule_slot_at(id, "daily", "0 2 * * *", wall(warsaw_, 2025, 5, 15, 1, 0)));
  // The arguments decide the schedule type, not the row, which is still daily. Interval and manual
  // schedules have no timed slot to claim here, so they pass and leave the key NULL.
  EXPECT_TRUE(claim_due_schedule_slot_at(id, "interval", "INTERVAL:30", wall(warsaw_, 2025, 5, 15, 3, 0)));
  EXPECT_TRUE(claim_due_schedule_slot_at(id, "manual", "", wall(warsaw_, 2025, 5, 15, 3, 0)));
  EXPECT_EQ(key_of(id), "<null>");
}

TEST_F(PlansDb, ClaimFailsClosedWhenTheDatabaseIsDown) {
  const long long id = add_plan("daily", "0 2 * * *");
  take_server_down();
  LogCapture logs;
  // With no answer from the database nobody can tell whether another claimant holds the slot, so
  // the claim is refused and a warning logged rather than risking a double run.
  EXPECT_FALSE(claim_due_schedule_slot_at(id, "daily", "0 2 * * *", wall(warsaw_, 2025, 5, 15, 3, 0)));
  EXPECT_EQ(logs.count(spdlog::level::warn, "could not claim schedule slot for plan"), 1);
}

// Of several threads claiming the same slots at once, exactly one wins each.
TEST_F(PlansDb, TwoThreadsRaceForEachSlotAndOneWins) {
  constexpr int kPlans = 20;
  std::vector<long long> ids;
  for (int i = 0; i < kPlans; ++i) ids.push_back(add_plan("daily", "0 2 * * *", "'2025-05-14 00:10:00'"));
  const auto now = wall(warsaw_, 2025, 5, 15, 3, 0);
  // One counter per plan: 2 would mean both threads won the slot, 0 that neither did. Atomics
  // cannot be moved, so the vector gets its final size here.
  std::vector<std::atomic<int>> wins(kPlans);
  // A spin barrier: neither thread goes on until both have counted themselves in, so the claims
  // overlap instead of one thread finishing before the other starts.
  std::atomic<int> ready{0};
  auto claimant = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kPlans; ++i)
      if (claim_due_schedule_slot_at(ids[i], "daily", "0 2 * * *", now)) ++wins[i];
  };
  std::thread a(claimant), b(claimant);
  a.join();
  b.join();
  for (int i = 0; i < kPlans; ++i) EXPECT_EQ(wins[i].load(), 1) << "plan " << ids[i];
}

// Two panels (processes) sharing one metadata database: exactly one wins each slot and each
// interval start.
TEST_F(PlansDb, TwoProcessesRaceForEachSlotAndOneWins) {
  constexpr int kPlans = 20;
  // Both kinds are due at 01:00 UTC: the timed plans have never run and their 02:00 local slot has
  // passed, and the interval plans last ran at 00:00 UTC, which makes them due from 00:30.
  std::vector<long long> timed, interval;
  for (int i = 0; i < kPlans; ++i) {
    timed.push_back(add_plan("daily", "0 2 * * *"));
    interval.push_back(add_plan("interval", "INTERVAL:30", "'2025-05-15 00:00:00'"));
  }
  const auto now = wall(warsaw_, 2025, 5, 15, 3, 0);
  // The go pipe holds both children at the start line. Each child reports through a result pipe of
  // its own, so their answers cannot mix.
  int go[2], result[2][2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(pipe(result[k]), 0);
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      // The child drops its copy of the write end, so if the parent closes the pipe without
      // writing, the read below can see end of file and the child exits with 2 instead of waiting
      // forever.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(2);
      std::string wins;
      for (int i = 0; i < kPlans; ++i) {
        // Two characters per plan, timed first and then interval, so even positions are timed
        // claims and odd ones interval claims.
        wins += claim_due_schedule_slot_at(timed[i], "daily", "0 2 * * *", now) ? '1' : '0';
        wins +=
            _claim_due_interval_slot(interval[i], "INTERVAL:30", std::string("2025-05-15 00:00:00"), now.utc)
                ? '1'
                : '0';
      }
      const bool ok = write(result[k][1], wins.data(), wins.size()) == static_cast<ssize_t>(wins.size());
      // _exit skips static destructors and exit handlers, so the child does not run the test
      // program's clean-up on state that belongs to the parent.
      _exit(ok ? 0 : 3);
    }
    // The read loop below ends at end of file, which comes only when no process holds the write
    // end. Closing it before the next fork also keeps the second child from inheriting it.
    close(result[k][1]);
  }
  close(go[0]);
  // One byte for each child, as each reads exactly one.
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start together
  close(go[1]);
  std::string got[2];
  for (int k = 0; k < 2; ++k) {
    char buf[256];
    ssize_t n;
    while ((n = read(result[k][0], buf, sizeof buf)) > 0) got[k].append(buf, static_cast<std::size_t>(n));
    close(result[k][0]);
    int status = 0;
    ASSERT_EQ(waitpid(kids[k], &status, 0), kids[k]);
    // Exit code 2 means the start signal was not read, 3 that the result was not written whole.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "claimant " << k;
  }
  ASSERT_EQ(got[0].size(), 2u * kPlans);
  ASSERT_EQ(got[1].size(), 2u * kPlans);
  // The sum must be 1: 2 is a double start and 0 a lost one. Position 7, for example, is the
  // interval claim of plan 3.
  for (std::size_t i = 0; i < got[0].size(); ++i)
    EXPECT_EQ((got[0][i] == '1') + (got[1][i] == '1'), 1) << (i % 2 ? "interval " : "timed ") << i / 2;
}

TEST_F(PlansDb, IntervalClaimFollowsTheLastRun) {
  const long long id = add_plan("interval", "INTERVAL:30", "'2025-05-15 00:00:00'");
  // The last run as the caller read it earlier. The claim compares it with the row, which is how a
  // caller with an outdated view is found out.
  const std::optional<std::string> seen = std::string("2025-05-15 00:00:00");
  // 00:40 UTC, ten minutes after the start due at 00:30.
  const auto t = SysMicros(civil_micros(2025, 5, 15, 0, 40));
  EXPECT_TRUE(_claim_due_interval_slot(id, "INTERVAL:30", seen, t));
  EXPECT_FALSE(_claim_due_interval_slot(id, "INTERVAL:30", seen, t));
  // The run ended: a reader that still holds the old last run is refused, a fresh one wins.
  exec("UPDATE backup_plans SET last_run_at = '2025-05-15 00:45:00' WHERE id = " + std::to_string(id));
  // The new last run, 00:45, plus 30 minutes makes the next start due at 01:15, so 01:20 is late
  // enough. The first claim below fails just because its last run is outdated.
  const auto later = SysMicros(civil_micros(2025, 5, 15, 1, 20));
  EXPECT_FALSE(_claim_due_interval_slot(id, "INTERVAL:30", seen, later));
  EXPECT_TRUE(_claim_due_interval_slot(id, "INTERVAL:30", std::string("2025-05-15 00:45:00"), later));
  // A never-run plan: one claim per day window.
  const long long fresh = add_plan("interval", "INTERVAL:30");
  EXPECT_TRUE(_claim_due_interval_slot(fresh, "INTERVAL:30", std::nullopt, t));
  EXPECT_FALSE(_claim_due_interval_slot(fresh, "INTERVAL:30", std::nullopt, t));
  // A run lost in a crash (no new last run) is retried a day later.
  EXPECT_TRUE(_claim_due_interval_slot(id, "INTERVAL:30", std::string("2025-05-15 00:45:00"),
                                       later + std::chrono::hours(24)));
}

TEST_F(PlansDb, PolicyRunClaimedOncePerDueState) {
  const long long id = add_plan("policy", "POLICY");
  // The full is due at 02:00 local time. The log last ran at 00:30 UTC, 02:30 local, so with 15
  // minutes between passes it is due from 02:45, and both are due at 03:00.
  json policy = {{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}},
                 {"log", {{"schedule", "interval"}, {"schedule_interval_minutes", 15}}},
                 {"actions_state", {{"log", {{"last_run_at", "2025-05-15T00:30:00+00:00"}}}}}};
  const auto at = app(wall(warsaw_, 2025, 5, 15, 3, 0), warsaw_);
  EXPECT_TRUE(_claim_due_policy_run(id, policy, {"full", "log"}, at));
  EXPECT_FALSE(_claim_due_policy_run(id, policy, {"full", "log"}, at));
  // The run recorded its LOG pass: the next LOG start is a new claim.
  policy["actions_state"]["log"]["last_run_at"] = "2025-05-15T01:01:00+00:00";
  // 03:20 local is 01:20 UTC, past 01:16, when the log falls due again after its pass at 01:01.
  const auto later = app(wall(warsaw_, 2025, 5, 15, 3, 20), warsaw_);
  EXPECT_TRUE(_claim_due_policy_run(id, policy, {"log"}, later));
  EXPECT_FALSE(_claim_due_policy_run(id, policy, {"log"}, later));
  EXPECT_LE(key_of(id).size(), 64u);
}

TEST_F(PlansDb, MarkWritesTheDueKeyWithoutCondition) {
  ::brenmoor::testing::ScopedEnv env{{"KELTO_TIMEZONE", "UTC"}, {"TZ", std::nullopt}};
  // The old key lets the test see an overwrite: unlike a claim, the mark replaces whatever is
  // stored.
  const long long id = add_plan("daily", "0 0 * * *", "NULL", "'daily:2000-01-01T00:00'");
  _mark_due_schedule_slot(id, "daily", "0 0 * * *");  // 00:00 UTC is always past
  // The mark reads the real clock, so the date in the key is unknown here and just its prefix and
  // the change can be checked.
  EXPECT_EQ(key_of(id).rfind("daily:", 0), 0u);
  EXPECT_NE(key_of(id), "daily:2000-01-01T00:00");
  const long long other = add_plan("interval", "INTERVAL:5");
  // An interval plan has no timed slot, so its key stays NULL.
  _mark_due_schedule_slot(other, "interval", "INTERVAL:5");
  EXPECT_EQ(key_of(other), "<null>");
  take_server_down();
  LogCapture logs;
  // The mark returns nothing, so a failed write shows up in the log alone and does not throw.
  _mark_due_schedule_slot(id, "daily", "0 0 * * *");
  EXPECT_EQ(logs.count(spdlog::level::warn, "mark schedule slot for plan"), 1);
}

TEST_F(PlansDb, PolicySaveKeepsNonAsciiAndRefusesBadIds) {
  const long long id = add_plan("policy", "POLICY");
  const json doc = {{"version", 1}, {"full", {{"schedule", "daily"}}}, {"note", "Łódź – kopia"}};
  _save_plan_native_policy(std::to_string(id), doc);
  const std::string stored =
      scalar("SELECT native_policy_json FROM backup_plans WHERE id = " + std::to_string(id));
  EXPECT_NE(stored.find("Łódź"), std::string::npos);
  EXPECT_EQ(schedule::_load_plan_native_policy(std::optional<std::string>(stored)), doc);
  LogCapture logs;
  // An id that is not a number is logged and dropped without an exception.
  _save_plan_native_policy("x", doc);
  EXPECT_EQ(logs.count(spdlog::level::warn, "_save_plan_native_policy"), 1);
}

TEST_F(PlansDb, GatePairsAndPerDatabaseProof) {
  const std::string pw = sealed_literal("pw");
  exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'a', 'mssql', "
      "'h', 1433, "
      "'u', " +
      pw + "), (2, 'b', ' MSSQL ', 'h', 1433, 'u', " + pw + "), (3, 'c', '', 'h', 5432, 'u', " + pw + ")");
  // With an empty catalogue every server stays in the list, paired with no database.
  EXPECT_EQ(_db_pairs_for_policy_gate(std::string("[1, 2]"), std::string("all"), 1),
            (std::vector<DbPair>{{1, std::nullopt}, {2, std::nullopt}}));
  add_artifact(2, "sales", "full", 100);
  add_artifact(1, "hr", "full", 100, "ERROR");
  // The good full on server 2 gives that server the "__any__" mark, and server 1, whose one full
  // failed, drops out of the list.
  EXPECT_EQ(_db_pairs_for_policy_gate(std::string("[1, 2]"), std::string("all"), 1),
            (std::vector<DbPair>{{2, std::string("__any__")}}));
  // An empty server list falls back to the single server id in the last argument.
  EXPECT_EQ(_db_pairs_for_policy_gate(std::string(""), std::string(""), 9),
            (std::vector<DbPair>{{9, std::nullopt}}));
  EXPECT_TRUE(has_native_full(2, "sales"));
  EXPECT_FALSE(has_native_full(2, "hr"));
  EXPECT_FALSE(has_native_full(1, "hr"));  // only a failed FULL
  // A FULL of sales is no proof for hr.
  EXPECT_TRUE(_policy_any_native_full({{2, "sales"}}));
  // Every pair needs a full of its own; one database without it fails the whole list.
  EXPECT_FALSE(_policy_any_native_full({{2, "sales"}, {2, "hr"}}));
  // The plan's own record of a good full does not stand in for the catalogue: hr has no full
  // there, so a full is put before the log. With sales alone the log goes ahead unchanged.
  const json own = {{"actions_state", {{"full", {{"last_ok_at", "2025-01-01T00:00:00+00:00"}}}}}};
  EXPECT_EQ(_policy_gate_actions_on_full({"log"}, {{2, "sales"}, {2, "hr"}}, own),
            (std::vector<std::string>{"full", "log"}));
  EXPECT_EQ(_policy_gate_actions_on_full({"log"}, {{2, "sales"}}, own), std::vector<std::string>{"log"});
  // Engines of the plan servers.
  EXPECT_EQ(_server_engine_type(2), "mssql");
  // An empty engine column reads as postgres, while an id with no server gives no value at all, so
  // callers can tell the two apart.
  EXPECT_EQ(_server_engine_type(3), "postgres");
  EXPECT_EQ(_server_engine_type(42), std::nullopt);
  // The number 3 and the text " 3 " name the same server, \"x3\" and null are skipped, and 42
  // matches no server, which leaves one engine.
  EXPECT_EQ(_engines_for_server_ids(json::array({3, " 3 ", "x3", nullptr, 42})),
            std::set<std::string>{"postgres"});
  EXPECT_TRUE(_engines_for_server_ids(json::array()).empty());
}

TEST_F(PlansDb, DiskUsageIndexesGroupTheCatalogue) {
  add_artifact(1, "sales", "full", 1000);
  add_artifact(1, "sales", "full", 500);
  add_artifact(1, "sales", "log", 7);
  // A failed backup must not count towards usage, so the diff total below stays 0.
  add_artifact(1, "sales", "diff", 9, "ERROR");
  // The metrics table as the schema pass makes it.
  exec(
      "INSERT INTO backup_metrics (server_id, database_name, repository_id, backup_file, size_kb, status) VALUES "
      "(1, 'sales', 1, 'a', 10, 'OK'), (1, 'sales', 1, 'b', 5, NULL), (1, 'sales', 1, 'c', 99, 'ERROR'), "
      "(NULL, 'hr', NULL, 'd', 1, 'ok')");
  const auto [native, logical] = _load_plan_disk_usage_indexes();
  const schedule::PlanScope scope{{1}, {}, std::set<std::string>{"sales"}};
  // The last argument picks the index: true for the native one, false for the logical one.
  const auto n = schedule::_plan_disk_usage_bytes(native, logical, scope, true);
  EXPECT_EQ(n.full, 1500);
  EXPECT_EQ(n.full_n, 2);
  EXPECT_EQ(n.log, 7);
  EXPECT_EQ(n.diff, 0);
  const auto l = schedule::_plan_disk_usage_bytes(native, logical, scope, false);
  // Sizes are kept in kilobytes and reported in bytes: 10 + 5 = 15 KB, or 15360 bytes. The row
  // with a NULL status counts, the ERROR row does not, and hr lies outside the scope.
  EXPECT_EQ(l.logical, 15 * 1024);
  EXPECT_EQ(l.logical_n, 2);
  // Without the metrics table the native list still comes back.
  exec("DROP TABLE backup_metrics");
  const auto [native2, logical2] = _load_plan_disk_usage_indexes();
  EXPECT_EQ(native2.size(), native.size());
  EXPECT_TRUE(logical2.empty());
}

TEST_F(PlansDb, ApplicationZoneNameFromSettingThenEnvironment) {
  using E = ::brenmoor::testing::ScopedEnv;
  {
    E env{{"KELTO_TIMEZONE", std::nullopt}, {"TZ", std::nullopt}};
    EXPECT_EQ(get_app_timezone_name(), "Europe/Warsaw");
  }
  {
    E env{{"KELTO_TIMEZONE", std::nullopt}, {"TZ", "Asia/Tokyo"}};
    EXPECT_EQ(get_app_timezone_name(), "Asia/Tokyo");
  }
  {
    E env{{"KELTO_TIMEZONE", "Europe/London"}, {"TZ", "Asia/Tokyo"}};
    EXPECT_EQ(get_app_timezone_name(), "Europe/London");
  }
  {
    // A blank KELTO_TIMEZONE still counts as set: it hides TZ and leads to the default zone, not
    // to Asia/Tokyo.
    E env{{"KELTO_TIMEZONE", "   "}, {"TZ", "Asia/Tokyo"}};
    EXPECT_EQ(get_app_timezone_name(), "Europe/Warsaw");
  }
  {
    // This is a POSIX rule string, not a zone name, so the look-up fails and UTC is used.
    E env{{"KELTO_TIMEZONE", std::nullopt}, {"TZ", "CET-1CEST"}};
    LogCapture logs;
    EXPECT_TRUE(get_app_tz().is_fixed_utc());
    EXPECT_EQ(now_app_tz().offset_sec, 0);
    // Two warnings, since get_app_tz and now_app_tz each resolve the zone afresh.
    EXPECT_EQ(logs.count(spdlog::level::warn, "get_app_tz: invalid timezone 'CET-1CEST' — using UTC"), 2);
  }
  // From here on the stored setting outranks both environment variables, and the spaces around it
  // are trimmed.
  metadata::set_setting("app", "timezone", " America/New_York ");
  {
    E env{{"KELTO_TIMEZONE", "Europe/London"}, {"TZ", "Asia/Tokyo"}};
    EXPECT_EQ(get_app_timezone_name(), "America/New_York");
    EXPECT_EQ(get_app_tz().name(), "America/New_York");
    // Stored times without an offset are read as UTC; New York is five hours behind in January, so
    // 12:00 becomes 07:00.
    EXPECT_EQ(_as_app_local(std::string("2024-01-15 12:00:00"))->iso(), "2024-01-15 07:00:00-05:00");
    LogCapture logs;
    // A missing value is normal and stays silent, while empty or unreadable text gives no value
    // and one warning each.
    EXPECT_FALSE(_as_app_local(std::nullopt));
    EXPECT_EQ(logs.warnings(), 0);
    EXPECT_FALSE(_as_app_local(std::string("")));
    EXPECT_FALSE(_as_app_local(std::string("no date")));
    EXPECT_EQ(logs.count(spdlog::level::warn, "_as_app_local:"), 2);
  }
  metadata::set_setting("app", "timezone", "Mars/Olympus");
  // The name comes back as stored even when no such zone exists; the fall-back to UTC happens when
  // the name is turned into a zone.
  EXPECT_EQ(get_app_timezone_name(), "Mars/Olympus");
  EXPECT_TRUE(app_now().zone.is_fixed_utc());
  EXPECT_FALSE(is_known_timezone("Mars/Olympus"));
}

TEST_F(PlansDb, ScheduledPlansInStartOrderWithTheReducedRead) {
  const long long a = add_plan("daily", "0 2 * * *", "'2025-05-14 00:10:00'");
  const long long b = add_plan("weekly", "0 2 * * 1");
  const long long c = add_plan("daily", "0 2 * * *", "'2025-05-13 00:10:00'");
  add_plan("manual", "");
  exec(
      "INSERT INTO backup_plans (name, schedule_type, schedule_cron, enabled) VALUES ('off', 'daily', '0 1 * "
      "* *', false)");
  exec(
      "INSERT INTO backup_plans (name, schedule_type, native_backup_type) VALUES ('pol', 'manual', "
      "'policy')");
  auto rows = load_scheduled_plans();
  // The disabled plan and the plain manual one are left out. The manual plan of native type policy
  // stays, because its schedule lies in the policy.
  ASSERT_EQ(rows.size(), 4u);
  // Plans that never ran come first, then the oldest last run: b and pol have none, c ran on 13
  // May and a on 14 May.
  EXPECT_EQ(rows[0].id, b);
  EXPECT_EQ(rows[0].last_run_at, std::nullopt);
  EXPECT_EQ(rows[1].name, "pol");
  EXPECT_EQ(rows[2].id, c);
  EXPECT_EQ(rows[3].id, a);
  EXPECT_EQ(rows[1].native_backup_type, "policy");
  // An older table without the newer columns: the reduced read.
  exec("ALTER TABLE backup_plans DROP COLUMN native_policy_json");
  rows = load_scheduled_plans();
  // One row fewer than before: without the policy columns nothing marks pol as more than a manual
  // plan.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, b);
  EXPECT_EQ(rows[0].native_backup_type, "full");
}

}  // namespace
}  // namespace brenmoor::app::plans::testing
