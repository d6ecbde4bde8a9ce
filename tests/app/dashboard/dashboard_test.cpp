// Backup alerts and dismissals, the recovery-score inputs, the chart cache and its rebuild, the
// dashboard's chart, alert and label rules, and the dashboard and charts routes over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "app/catalogue/db_lists.h"
#include "app/dashboard/alerts.h"
#include "app/dashboard/chart_cache.h"
#include "app/dashboard/charts.h"
#include "app/dashboard/dashboard.h"
#include "app/dashboard/score.h"
#include "metadata/settings_store.h"
#include "panel_fixture.h"

namespace dash = brenmoor::app::dashboard;
namespace metadata = brenmoor::metadata;
using brenmoor::dashboard_testing::Answer;
using brenmoor::dashboard_testing::Panel;
using nlohmann::json;
using namespace std::chrono;

namespace {

// The alert tests pass this fixed day as today, so ages come from constants and not from the
// clock: 2024-05-07 is 3 days old on any run.
const sys_days kToday = sys_days{year{2024} / 5 / 10};

// The keys of extra are merged in last, so a case can add anomaly fields or replace one of the
// three defaults.
json point(const std::string& date, long long kb, const json& extra = json::object()) {
  json p{{"date", date}, {"size_kb", kb}, {"duration_sec", 1}};
  p.update(extra);
  return p;
}

// Flattens each alert to "db:kind:level" and keeps the order, so one vector comparison checks both
// which alerts came out and how they were sorted. A missing or non-text field throws and fails the
// test.
std::vector<std::string> kinds(const std::vector<json>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts)
    out.push_back(a["db"].get<std::string>() + ":" + a["kind"].get<std::string>() + ":" + a["level"].get<std::string>());
  return out;
}

// The two thresholds passed below are 3 and 7 days, both inclusive: 2 days gives nothing, 3 and 6
// a warning, 7 a critical. A date in the future counts as fresh.
TEST(BackupAlerts, ThresholdsSizesAndOrder) {
  struct Case {
    const char* name;
    // The newest entry is found by its date, not by its place in the list. On a tie the first one
    // counts, so a 0 followed by a 9 on the same day still alerts. A date with a time attached, or
    // an empty one, makes the entry unusable, and a source without a usable entry raises nothing
    // even when its size is 0.
    json entries;
    // An empty newest backup yields zero_size alone, even if the entry is also marked as a drop.
    // Staleness is judged separately and can come with it: at 5 days the critical zero_size
    // precedes the stale warning, while at 39 days both are critical and stale comes first.
    std::vector<std::string> expected;
  } cases[] = {
      {"2 days", {point("2024-05-08", 10)}, {}},
      {"3 days", {point("2024-05-07", 10)}, {"d:stale:warning"}},
      {"6 days", {point("2024-05-04", 10)}, {"d:stale:warning"}},
      {"7 days", {point("2024-05-03", 10)}, {"d:stale:critical"}},
      {"future date", {point("2024-06-01", 10)}, {}},
      {"empty newest", {point("2024-05-09", 10), point("2024-05-10", 0)}, {"d:zero_size:critical"}},
      {"missing size", {json{{"date", "2024-05-10"}}}, {"d:zero_size:critical"}},
      {"zero beats drop", {point("2024-05-10", 0, {{"anomaly", true}, {"anomaly_reason", "drop"}})}, {"d:zero_size:critical"}},
      {"drop", {point("2024-05-10", 5, {{"anomaly", true}, {"anomaly_reason", "drop"}, {"drop_percent", 62.5}})},
       {"d:size_drop:warning"}},
      {"first of equal dates decides", {point("2024-05-10", 0), point("2024-05-10", 9)}, {"d:zero_size:critical"}},
      {"no usable date", {point("2024-05-10 10:00", 0), point("", 0)}, {}},
      {"newest is not last", {point("2024-05-10", 4), point("2024-05-01", 0)}, {}},
      {"stale warning and empty", {point("2024-05-05", 0)}, {"d:zero_size:critical", "d:stale:warning"}},
      {"stale critical and empty", {point("2024-04-01", 0)}, {"d:stale:critical", "d:zero_size:critical"}},
  };
  // No user is given here, so no dismissals enter the result and the rules can be tested without a
  // panel.
  for (const auto& c : cases) {
    std::vector<dash::AlertSource> src{{"d", 3, c.entries}};
    EXPECT_EQ(kinds(dash::_compute_backup_alerts(src, std::nullopt, 3, 7, kToday)), c.expected) << c.name;
  }
  // The sources stand in a different order from the expected one, so a function that merely kept
  // the input order would fail.
  std::vector<dash::AlertSource> mixed{
      {"s10", 1, {point("2024-04-30", 5)}},
      {"zero", 1, {point("2024-05-10", 0)}},
      {"drop", 1, {point("2024-05-10", 5, {{"anomaly", true}, {"anomaly_reason", "drop"}, {"drop_percent", 70}})}},
      {"s5", 1, {point("2024-05-05", 5)}},
      {"s8", 1, {point("2024-05-02", 5)}}};
  // Critical alerts come before warnings, and within a level the longer silence leads: 10 days, 8
  // days, then the empty backup of today, followed by the 5-day warning and the drop of today.
  const auto alerts = dash::_compute_backup_alerts(mixed, std::nullopt, 3, 7, kToday);
  EXPECT_EQ(kinds(alerts), (std::vector<std::string>{"s10:stale:critical", "s8:stale:critical", "zero:zero_size:critical",
                                                      "s5:stale:warning", "drop:size_drop:warning"}));
  // From 30 April to 10 May is 10 days; the alert carries the count and the date it was taken
  // from.
  EXPECT_EQ(alerts[0]["days"], 10);
  EXPECT_EQ(alerts[0]["last_date"], "2024-04-30");
  EXPECT_EQ(alerts[4]["drop_percent"], 70);
  // The parts of the key are trimmed before they are joined. Without a server the first part is
  // empty but its separator stays, so the key cannot be mistaken for that of a numbered server.
  EXPECT_EQ(dash::_backup_alert_key(3, " sales ", "stale "), "3|sales|stale");
  EXPECT_EQ(dash::_backup_alert_key(std::nullopt, "sales", "stale"), "|sales|stale");
}

using Dismissals = Panel;

// A dismissal belongs to one user and lasts as long as the condition it was given for. The steps
// depend on each other: dismiss, see the alert hidden, let a good backup clear the dismissal, see
// the alert return.
TEST_F(Dismissals, PerUserWithReArmAfterANewBackup) {
  std::vector<dash::AlertSource> empty_newest{{"sales", 3, {point("2024-05-10", 0)}}};
  // The empty backup of 9 May is still in this list, but the newer one of 10 May has a size, and
  // the newest is what counts.
  std::vector<dash::AlertSource> sized_newest{{"sales", 3, {point("2024-05-09", 0), point("2024-05-10", 7)}}};
  ASSERT_EQ(dash::_dismiss_backup_alert("u1", 3, "sales", "zero_size"), "3|sales|zero_size");
  EXPECT_TRUE(dash::_compute_backup_alerts(empty_newest, "u1", 3, 7, kToday).empty()) << "dismissed for u1";
  EXPECT_EQ(dash::_compute_backup_alerts(empty_newest, "u2", 3, 7, kToday).size(), 1u) << "another user still sees it";
  // Called for its side effect, so the result is dropped: computing alerts for a user also removes
  // dismissals whose condition has passed.
  dash::_compute_backup_alerts(sized_newest, "u1", 3, 7, kToday);  // a backup with a size re-arms
  // An empty set means the list was read and holds nothing, which differs from nullopt, the answer
  // for a list that cannot be read.
  EXPECT_EQ(dash::_get_dismissed_backup_alerts("u1"), std::set<std::string>{});
  EXPECT_EQ(dash::_compute_backup_alerts(empty_newest, "u1", 3, 7, kToday).size(), 1u) << "an empty backup alerts again";

  // Dismissing the same alert twice must leave one entry in the stored list.
  dash::_dismiss_backup_alert("u1", 3, "sales", "stale");
  dash::_dismiss_backup_alert("u1", 3, "sales", "stale");
  dash::_dismiss_backup_alert("u1", std::nullopt, "żółw", "stale");
  // Compares the stored text exactly: the repeated key appears once, the missing server leaves an
  // empty first part, and the Polish letters are kept as they are and not written as escapes.
  EXPECT_EQ(*metadata::get_setting("alerts", "dismissed_json:u1"), "[\"3|sales|stale\", \"|żółw|stale\"]");
}

// Each dismissal reads the user's list, adds a key and writes the list back. Without serialising
// these steps, two threads could read the same list and the later write would lose the other's
// key.
TEST_F(Dismissals, ConcurrentDismissalsLoseNothingAndAnUnreadableListIsKept) {
  std::vector<std::thread> threads;
  // Placeholder
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([i] { dash::_dismiss_backup_alert("u7", i, "db", "stale"); });
  // The count is taken after the joins. The 12 threads use server ids 0 to 11, so their keys
  // differ and anything below 12 means a lost write.
  for (auto& t : threads) t.join();
  EXPECT_EQ(dash::_get_dismissed_backup_alerts("u7")->size(), 12u);

  // A value sealed under another key: never read as "no dismissals", never overwritten.
  exec("INSERT INTO settings (category, key, value) VALUES ('alerts', 'dismissed_json:u8', '\\x00ff'::bytea)");
  // The row was inserted by plain SQL, past the settings store, so its cache has to be dropped
  // before the next read can be relied on to see the row.
  metadata::_invalidate_setting_cache();
  // The nullopt tells the caller that nothing was stored. The hex comparison after it proves that
  // the bytes in the table were left alone.
  EXPECT_EQ(dash::_dismiss_backup_alert("u8", 1, "db", "stale"), std::nullopt);
  EXPECT_EQ(scalar("SELECT encode(value, 'hex') FROM settings WHERE key = 'dismissed_json:u8'"), "00ff");
  // The backup is 39 days old, so exactly one stale alert is due if the unreadable list is treated
  // as hiding nothing.
  std::vector<dash::AlertSource> src{{"db", 1, {point("2024-04-01", 5)}}};
  EXPECT_EQ(dash::_compute_backup_alerts(src, "u8", 3, 7, kToday).size(), 1u) << "an unreadable list hides nothing";
}

// The route takes JSON or a form. Spaces around the id and the kind are trimmed, but the kind is
// matched with its case, so "Stale" is refused, as are a blank or numeric database name and a body
// that is not an object.
TEST_F(Dismissals, EndpointInputsAndAudit) {
  const json jan = user("jan", {{"can_dashboard", true}, {"can_backup_restore", true}});
  struct Case {
    json body;
    int status;
    std::string key;
  } cases[] = {
      {{{"db", "sales"}, {"kind", "stale"}, {"server_id", " 7 "}}, 200, "7|sales|stale"},
      {{{"db", "sales"}, {"kind", " stale "}}, 200, "|sales|stale"},
      // An id that is no id is refused by the one id reader, never read as "none" or cut short.
      {{{"db", "sales"}, {"kind", "stale"}, {"server_id", "none"}}, 400, ""},
      {{{"db", "sales"}, {"kind", "stale"}, {"server_id", "abc"}}, 400, ""},
      {{{"db", "sales"}, {"kind", "stale"}, {"server_id", 7.9}}, 400, ""},
      {{{"db", "sales"}, {"kind", "Stale"}}, 400, ""},
      {{{"db", " "}, {"kind", "stale"}}, 400, ""},
      {{{"db", 5}, {"kind", "stale"}}, 400, ""},
      {json::array({1}), 400, ""},
  };
  for (const auto& c : cases) {
    auto a = post_json("/api/dismiss_backup_alert", jan, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    // Refused requests carry no key to compare, so only the accepted ones are looked at further.
    if (c.status == 200) {
      EXPECT_EQ(a.as_json()["key"], c.key) << c.body.dump();
    }
  }
  // The same route reads form fields, where the server id arrives as text.
  auto form = post_form("/api/dismiss_backup_alert", jan, {{"db", "hr"}, {"kind", "zero_size"}, {"server_id", "2"}});
  EXPECT_EQ(form.as_json()["key"], "2|hr|zero_size");
  // Two accepted JSON cases and one form make three audit rows. The refused requests must not have
  // added any.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'dismiss_backup_alert' AND user_name = 'jan'"),
            "3");
  // No session gives 401, and a session without the needed right gives 403.
  EXPECT_EQ(post_json("/api/dismiss_backup_alert", nullptr, {{"db", "x"}, {"kind", "stale"}}).status, 401);
  EXPECT_EQ(post_json("/api/dismiss_backup_alert", user("ewa", {{"can_dashboard", false}}), {{"db", "x"}, {"kind", "stale"}})
                .status,
            403);
  // The allow list names database a on server 1, so dismissing an alert of b on that same server
  // is refused.
  const json only_one = user("ida", {{"can_dashboard", true}, {"can_backup_restore", true}, {"allowed_databases", {"1:a"}}});
  EXPECT_EQ(post_json("/api/dismiss_backup_alert", only_one, {{"db", "b"}, {"kind", "stale"}, {"server_id", 1}}).status,
            403);
}

using ScoreInputs = Panel;

// The function looks for the newest test restore without errors. With an empty table there is
// none, and the answer is nullopt.
TEST_F(ScoreInputs, OnlyACleanTestRestoreCountsAsVerified) {
  // The report table as the schema pass makes it.
  EXPECT_EQ(dash::_last_verified_test_restore(), std::nullopt);
  // The later rows must all be passed over: 3 May has an error count of 2, 4 May has a non-empty
  // error list, and 5 May is a backup and not a test restore. That leaves 1 May.
  exec("INSERT INTO operation_reports (created_at, operation_type, title, metadata) VALUES "
       "('2024-05-01 10:00:00', 'test_restore', 't', '{\"errors\": 0}'), "
       "('2024-05-03 10:00:00', 'test_restore', 't', '{\"errors\": 2}'), "
       "('2024-05-04 10:00:00', 'test_restore', 't', '{\"errors\": [1]}'), "
       "('2024-05-05 10:00:00', 'backup', 't', '{}')");
  EXPECT_EQ(dash::_last_verified_test_restore(), "2024-05-01 10:00:00");
  // Dated after the clean restore of 1 May but before the failed ones, so the answer moves by one
  // day if this row is accepted.
  exec("INSERT INTO operation_reports (created_at, operation_type, title, metadata) VALUES "
       "('2024-05-02 10:00:00', 'test_restore', 't', '{\"tables\": 4}')");
  EXPECT_EQ(dash::_last_verified_test_restore(), "2024-05-02 10:00:00") << "no errors key counts as clean";
  // With the database out of reach the function returns nullopt and does not throw, so a caller
  // gets the same answer as for no verified restore.
  take_server_down();
  EXPECT_EQ(dash::_last_verified_test_restore(), std::nullopt);
}

TEST(ScoreRules, JobErrorsAndWebhookSeverity) {
  using OJ = nlohmann::ordered_json;
  // Five of the seven count: ERROR, Failed and fail by status, compared without regard to case,
  // and two "ok" jobs through their errors or error_count. The job with 3 errors adds one, since
  // jobs are counted and not errors. A cancelled job does not count.
  std::vector<OJ> views{{{"status", "ERROR"}}, {{"status", "Failed"}}, {{"status", "ok"}, {"errors", 3}},
                        {{"status", "ok"}},    {{"status", "cancelled"}}, {{"status", "fail"}},
                        {{"status", "ok"}, {"error_count", 1}}};
  EXPECT_EQ(dash::_count_recent_job_errors(views), 5);
  brenmoor::reports::RecoveryScoreResult r;
  r.score = 55;
  r.level = "warning";
  r.components = {{"freshness", "", 10, 40, ""}, {"verify", "", 0, 25, ""}};
  auto a = dash::_recovery_score_alert(r);
  // The checks below dereference the optional, so the test must stop here if no alert came back.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->severity, "medium");
  EXPECT_EQ(a->summary, "Recovery Score 55/100 (warning)");
  EXPECT_EQ(a->items, (std::vector<std::string>{"freshness", "verify"}));
  // The score stays at 55 through these changes: the level alone moves the severity from medium to
  // high, and "ok" gives no alert.
  r.level = "critical";
  EXPECT_EQ(dash::_recovery_score_alert(r)->severity, "high");
  r.level = "ok";
  EXPECT_FALSE(dash::_recovery_score_alert(r));
}

// The chart cache rebuild with a series source that the test controls.
class ChartCache : public Panel {
 protected:
  // Gives each test one repository, set as the active one, and one server listing alpha and beta,
  // so a full rebuild yields two rows.
  void SetUp() override {
    Panel::SetUp();
    // A skip or a fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked here before the panel is used.
    if (IsSkipped() || HasFatalFailure()) return;
    rid_ = add_repo("R", (dir() / "repo").string());
    metadata::set_setting("app", "active_repository_id", std::to_string(rid_));
    sid_ = add_server("main");
    set_databases(sid_, {"alpha", "beta"});
  }
  // The order matters: background rebuilds are waited for first, because one still running would
  // use both the series source and the panel's database that the next two steps take away.
  void TearDown() override {
    dash::wait_for_chart_refreshes(seconds(10));
    dash::set_chart_series_source_for_tests(nullptr);
    Panel::TearDown();
  }
  // Keys each row as "database@server", with "-" for no server, and keeps the series as text so
  // that two snapshots compare directly. The repository is not part of the key, so rows of two
  // repositories would overwrite each other here; the tests that call this have one.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (const auto& r : dash::_fetch_chart_cache_rows().first)
      out[r.database_name + "@" + (r.server_id ? std::to_string(*r.server_id) : "-")] = r.chart_data.dump();
    return out;
  }
  long long rid_ = 0, sid_ = 0;
};

// The first rebuild is held inside its source while two more refreshes are asked for. They must
// fold into a single later rebuild that starts when the first has ended.
TEST_F(ChartCache, TwoRefreshesWhileOneRunsGiveOneMoreRunNeverTwoAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // running counts source calls in progress, so two overlapping rebuilds would show as 2 in
  // max_running. runs counts rebuilds, as it goes up only for alpha, which comes once in each.
  std::atomic<int> running{0}, max_running{0}, runs{0};
  dash::set_chart_series_source_for_tests([&](const std::string& db, auto, auto) {
    const int now = ++running;
    max_running = std::max(max_running.load(), now);
    if (db == "alpha") {
      ++runs;
      std::unique_lock l(m);
      // The time limit makes a broken test end with a failure and not hang. The predicate lets the
      // second rebuild pass straight through, since release is already true by then.
      cv.wait_for(l, seconds(10), [&] { return release; });
    }
    --running;
    // The size tells which rebuild wrote the row: 10 for the first and 20 for the second.
    return json::array({point("2024-05-10", 10 * runs.load())});
  });
  dash::update_charts_cache_async();
  while (runs.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  dash::update_charts_cache_async();  // while the first one runs
  dash::update_charts_cache_async();  // folds into the waiting one
  {
    // The flag is changed under the mutex, so the change cannot fall between the waiter's check of
    // it and its going to sleep, where the notification would be missed.
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // Waits for the folded rebuild as well as the first; the counts below would otherwise be read
  // too early.
  ASSERT_TRUE(dash::wait_for_chart_refreshes(seconds(10)));
  EXPECT_EQ(runs.load(), 2) << "one rebuild ran, the asks made meanwhile ran once after it";
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(rows()["alpha@" + std::to_string(sid_)], json::array({point("2024-05-10", 20)}).dump())
      << "the later rebuild's rows stand";
}

// A rebuild must replace the rows as a whole or not at all. After a failure the old charts stay on
// show, together with a notice that they are out of date.
TEST_F(ChartCache, AFailedRebuildKeepsTheOldRowsAndSaysSo) {
  dash::set_chart_series_source_for_tests([](const std::string& db, auto, auto) {
    return json::array({point("2024-05-10", db == "alpha" ? 5 : 6)});
  });
  ASSERT_TRUE(dash::_update({}));
  // Snapshot of the good state, alpha with 5 and beta with 6, to compare with after the failure.
  const auto before = rows();
  ASSERT_EQ(before.size(), 2u);
  dash::set_chart_series_source_for_tests([](const std::string& db, auto, auto) -> json {
    // alpha delivers a new point of 99 while beta throws, so a rebuild that saved each database as
    // it went would leave alpha changed and fail the comparison.
    if (db == "beta") throw std::runtime_error("listing failed halfway");
    return json::array({point("2024-05-11", 99)});
  });
  EXPECT_FALSE(dash::_update({}));
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(dash::chart_cache_health().out_of_date);
  auto page = get("/dashboard", admin());
  EXPECT_NE(page.body.find("id=\"charts-out-of-date\""), std::string::npos);
  // One successful rebuild is enough to clear the out-of-date mark.
  dash::set_chart_series_source_for_tests([](const std::string&, auto, auto) { return json::array({point("2024-05-12", 1)}); });
  EXPECT_TRUE(dash::_update({}));
  EXPECT_FALSE(dash::chart_cache_health().out_of_date);
}

// Goes through the scopes of a refresh, where the three fields are database, server and
// repository: everything, one database, or one repository. The row counts build on each other, so
// a step cannot be moved or removed alone.
TEST_F(ChartCache, ScopesSweepAndUnlistedServers) {
  const long long other = add_repo("R2", (dir() / "repo2").string());
  dash::set_chart_series_source_for_tests(
      [](const std::string& db, auto, auto) { return db == "gone" ? json::array() : json::array({point("2024-05-10", 3)}); });
  ASSERT_TRUE(dash::_update({}));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "4") << "two databases in two repositories";
  // A database refresh with an empty series deletes that row only.
  ASSERT_TRUE(dash::_update({"gone", sid_, std::to_string(rid_)}));
  // A row for a database that the server does not list, written directly so that only a sweep can
  // remove it.
  exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data) VALUES ('old', " +
       std::to_string(sid_) + ", " + std::to_string(rid_) + ", '[]')");
  // An empty database name with a repository refreshes that repository as a whole and removes rows
  // of databases no longer listed. The other repository must keep its two rows.
  ASSERT_TRUE(dash::_update({"", std::nullopt, std::to_string(rid_)}));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache WHERE database_name = 'old'"), "0") << "swept";
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache WHERE repository_id = " + std::to_string(other)), "2");
  // A server that cannot be listed keeps its rows: failing is not empty.
  make_failing(sid_);
  ASSERT_TRUE(dash::_update({}));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "4");
  // One row per triple also where the server id is empty.
  ASSERT_TRUE(dash::_update({"legacy", std::nullopt, std::to_string(rid_)}));
  // PostgreSQL by default treats NULLs in a unique key as different from each other, so a second
  // refresh without a server id could add a second row. Running it twice shows that it replaces
  // the first.
  ASSERT_TRUE(dash::_update({"legacy", std::nullopt, std::to_string(rid_)}));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache WHERE database_name = 'legacy'"), "1");

  // Text that is not an id is refused and deletes nothing. The five rows are the four from the
  // full rebuild plus legacy.
  EXPECT_FALSE(dash::_purge_chart_cache("x"));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "5");
  // Removes the two rows of the second repository, leaving alpha, beta and legacy of the first.
  // Without an argument the purge takes every row.
  EXPECT_TRUE(dash::_purge_chart_cache(std::to_string(other)));
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "3");
  EXPECT_TRUE(dash::_purge_chart_cache());
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "0");
}

// The initialiser rebuilds in two situations: when no current epoch is stored, and when the cached
// series hold nothing but zero sizes. Otherwise it leaves the cache alone.
TEST_F(ChartCache, StartUpInitialiserFollowsTheEpoch) {
  std::atomic<int> calls{0};
  dash::set_chart_series_source_for_tests([&](const std::string&, auto, auto) {
    ++calls;
    return json::array({point("2024-05-10", 1)});
  });
  dash::_init_charts_cache_body(milliseconds(0));  // no epoch stored: purge, store "4", rebuild
  ASSERT_TRUE(dash::wait_for_chart_refreshes(seconds(10)));
  EXPECT_EQ(metadata::get_setting("app", "chart_cache_epoch"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM chart_cache"), "2");
  // The count is remembered and not compared with a fixed number, so the test does not depend on
  // how often a rebuild calls the source.
  const int after_first = calls.load();
  dash::_init_charts_cache_body(milliseconds(0));  // usable cache: nothing to do
  // Waits even though no rebuild is expected, so that one started by mistake would be finished and
  // counted before the comparison.
  ASSERT_TRUE(dash::wait_for_chart_refreshes(seconds(10)));
  EXPECT_EQ(calls.load(), after_first);
  // The epoch stays at "4", so the zero sizes are the only reason left for the rebuild that
  // follows.
  exec("UPDATE chart_cache SET chart_data = '[{\"date\": \"2024-05-10\", \"size_kb\": 0}]'");
  dash::_init_charts_cache_body(milliseconds(0));  // only zero sizes: stale, rebuilt
  ASSERT_TRUE(dash::wait_for_chart_refreshes(seconds(10)));
  EXPECT_GT(calls.load(), after_first);
}

// Covers which cache rows reach the dashboard, how namesakes on different servers are combined,
// and how the charts are ranked and cut.
TEST(DashboardRules, ChartsFilterMergeAndTopTwelve) {
  const json admin{{"user", "ola"}, {"role", "admin"}};
  std::map<long long, brenmoor::app::catalogue::ServerDatabases> listings;
  listings[1] = {true, std::vector<std::string>{"kept", "both"}};
  listings[2] = {false, std::nullopt};  // did not answer: filters nothing
  listings[3] = {true, std::vector<std::string>{"both"}};
  // Server 1 answered and lists neither "dropped" nor "bad", so both go. "legacy" has no server to
  // check against and "silent" is on the one that did not answer, so both stay.
  std::vector<dash::ChartCacheRow> rows{
      {"both", 1, json::array({point("2024-05-01", 5)})},
      {"both", 3, json::array({point("2024-05-03", 7)})},
      {"dropped", 1, json::array({point("2024-05-01", 5)})},
      {"kept", 1, json::array({point("2024-05-01", 1), point("2024-05-02", 50)})},
      {"legacy", std::nullopt, json::array({point("2024-05-01", 2)})},
      {"silent", 2, json::array({point("2024-05-01", 3)})},
      {"bad", 1, json("not json")},
  };
  auto out = dash::_build_dashboard_charts(rows, listings, admin, std::nullopt);
  std::vector<std::string> names;
  for (const auto& [n, s] : out.charts_data) names.push_back(n);
  // Charts are ranked by their newest size: kept 50, both 7, silent 3, legacy 2. "both" appears
  // once, its two servers merged into one chart whose newest point is the 7 of 3 May.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "both", "silent", "legacy"}));
  // Namesakes on two servers are two databases: each keeps its own newest point.
  ASSERT_EQ(out.alerts_source_merged.size(), 5u);
  EXPECT_EQ(out.alerts_source_merged[0].db, "both");
  EXPECT_EQ(out.alerts_source_merged[0].server_id, 1);
  EXPECT_EQ(out.alerts_source_merged[0].entries[0]["date"], "2024-05-01");
  EXPECT_EQ(out.alerts_source_merged[1].db, "both");
  EXPECT_EQ(out.alerts_source_merged[1].server_id, 3);
  EXPECT_EQ(out.alerts_source_merged[1].entries[0]["date"], "2024-05-03");
  // Of one database's points the newest by its backup's time, where the points carry one.
  json early = point("2024-05-03", 900), late = point("2024-05-03", 2);
  early["at"] = "2024-05-03T09:00:00Z";
  late["at"] = "2024-05-03T21:30:00Z";
  const auto timed = dash::_build_dashboard_charts({{"both", 3, json::array({late, early})}}, listings, admin, std::nullopt);
  ASSERT_EQ(timed.alerts_source_merged.size(), 1u);
  EXPECT_EQ(timed.alerts_source_merged[0].entries[0]["at"], "2024-05-03T21:30:00Z");

  // The dashboard right by itself shows the page but no charts.
  const json no_rights{{"user", "jan"}, {"role", "user"}, {"permissions", {{"can_dashboard", true}}}};
  EXPECT_TRUE(dash::_build_dashboard_charts(rows, listings, no_rights, std::nullopt).charts_data.empty());

  std::vector<dash::ChartCacheRow> many;
  // Thirteen databases, one more than fit. db5 has size 0 and the others 100, so the cut must fall
  // on db5. They carry no server id, so the empty listings below filter nothing.
  for (int i = 0; i < 13; ++i)
    many.push_back({"db" + std::to_string(i), std::nullopt, json::array({point("2024-05-01", i == 5 ? 0 : 100)})});
  auto top = dash::_build_dashboard_charts(many, {}, admin, std::nullopt).charts_data;
  ASSERT_EQ(top.size(), 12u);
  for (const auto& [n, s] : top) EXPECT_NE(n, "db5") << "the smallest newest backup is cut";
  EXPECT_EQ(top[0].first, "db0");
  // An empty series and a value that is not an array both count as size 0, so ranking needs no
  // special case for them.
  EXPECT_EQ(dash::_last_size(json::array()), 0);
  EXPECT_EQ(dash::_last_size(json("x")), 0);
}

// Alerts are grouped by server id and sorted by server name, and a label for a backup is read from
// its file name.
TEST(DashboardRules, AlertGroupsAndBackupLabels) {
  std::vector<json> alerts{{{"db", "a"}, {"server_id", 2}, {"kind", "stale"}},
                           {{"db", "b"}, {"server_id", 1}, {"kind", "stale"}},
                           {{"db", "c"}, {"server_id", 9}, {"kind", "stale"}},
                           {{"db", "d"}, {"server_id", 7}, {"kind", "stale"}},
                           {{"db", "e"}, {"server_id", nullptr}, {"kind", "stale"}}};
  // Two servers share the name Alpha and must stay two groups, ordered by id. Id 9 has no name
  // here and gets a dash, while the alert without a server goes under the given "Repo only" label.
  std::map<long long, std::string> names{{1, "beta"}, {2, "Alpha"}, {7, "Alpha"}};
  auto groups = dash::_group_backup_alerts_by_server(alerts, names, "Repo only");
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g["server_name"].get<std::string>() + "#" + g["server_id"].dump());
  // Names are compared with capitals before small letters, which is why "Repo only" stands ahead
  // of "beta". The dash sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha#2", "Alpha#7", "Repo only#null", "beta#1", "—#9"}));
  // The grouping also writes the server name into the alerts passed in, so the caller's vector is
  // changed.
  EXPECT_EQ(alerts[2]["server_name"], "—");

  struct Case {
    const char* file;
    // A time is read as six digits or as dashed pairs, with or without seconds; four digits
    // without a dash, as in 1345, do not count. The date is taken by its digits and not checked
    // against a calendar, so 99999999 becomes 9999-99-99. A name without a date is returned
    // unchanged.
    const char* label;
  } labels[] = {{"sales_2024-05-01_13-45-10.kvz", "2024-05-01 13:45:10"},
                {"sales_20240501_134510.sql.gz", "2024-05-01 13:45:10"},
                {"sales_2024-05-01_13-45.kvz", "2024-05-01 13:45"},
                {"sales_2024-05-01_1345.kvz", "2024-05-01 (no time)"},
                {"sales_20240501.sql", "2024-05-01 (no time)"},
                {"x_99999999.sql", "9999-99-99 (no time)"},
                {"sales.sql", "sales.sql"}};
  for (const auto& c : labels) EXPECT_EQ(dash::_backup_display_label(c.file, "(no time)"), c.label) << c.file;
}

// The pages over HTTP.
using DashboardPage = Panel;

// Starts with nothing registered, where the page offers a welcome and a link to the server
// settings, and adds servers from there.
TEST_F(DashboardPage, EmptyInstallationSilentServerAndRights) {
  auto empty = get("/dashboard", admin());
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find("id=\"dashboard-welcome\""), std::string::npos);
  EXPECT_NE(empty.body.find("/settings#servers"), std::string::npos);

  const long long quiet = add_server("quiet");
  make_silent(quiet);
  const long long main = add_server("main");
  set_databases(main, {"sales"});
  // Asked twice, so that the time limit holds for the first visit as well as a repeated one.
  for (int i = 0; i < 2; ++i) {
    const auto started = steady_clock::now();
    auto a = get("/dashboard?server_id=" + std::to_string(quiet), admin());
    EXPECT_LT(steady_clock::now() - started, milliseconds(1500)) << "a silent server held the page";
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("id=\"dashboard-unreachable\""), std::string::npos);
  }
  // The working server is still usable while the silent one stays registered.
  auto posted = post_form("/dashboard", admin(), {{"server_id", std::to_string(main)}});
  ASSERT_EQ(posted.status, 200);
  EXPECT_NE(posted.body.find("<option value=\"sales\""), std::string::npos) << "POST selects like GET";

  EXPECT_EQ(get("/dashboard", nullptr).location, "/");
  // Without the dashboard right: the first section held, else the page that says none is held yet;
  // never the sign-in form of a signed-in user.
  EXPECT_EQ(get("/dashboard", user("jan", {{"can_dashboard", false}})).location, "/no_access?error=brak_uprawnien");
  EXPECT_EQ(get("/dashboard", user("jan", {{"can_dashboard", false}, {"can_plans", true}})).location,
            "/plans?error=brak_uprawnien");
  // The comparison with false means that the element must be found: an unknown repository gets its
  // own notice on the page.
  EXPECT_EQ(get("/dashboard?repository_id=9999", admin()).body.find("id=\"dashboard-repo-missing\"") == std::string::npos,
            false);
}

// A user sees their own audit rows, and an administrator also sees those of others.
TEST_F(DashboardPage, AuditRowsOfOthersOnlyForAdministrators) {
  exec("INSERT INTO audit_log (user_name, action_type) VALUES ('ola', 'secret_admin_thing'), ('jan', 'own_thing')");
  const json jan = user("jan", {{"can_dashboard", true}});
  auto page = get("/dashboard", jan);
  EXPECT_NE(page.body.find("own_thing"), std::string::npos);
  EXPECT_EQ(page.body.find("secret_admin_thing"), std::string::npos);
  EXPECT_NE(get("/dashboard", admin()).body.find("secret_admin_thing"), std::string::npos);
}

// The newest backups come from the default repository alone: the card says which one, in the
// reader's language.
TEST_F(DashboardPage, TheNewestBackupsNameTheRepositoryTheyAreOf) {
  // Returns the text of the repository line for a session in the given language, or a marker when
  // the line is missing, so that a failure shows which of the two went wrong.
  const auto said = [&](const std::string& lang) {
    json s = admin();
    s["lang"] = lang;
    // The match holds iterators into the body, so the page is kept in a variable until the text
    // has been copied out.
    const auto page = get("/dashboard", s);
    const std::regex line("id=\"latest-repository\">([^<]*)</p>");
    std::smatch m;
    return std::regex_search(page.body, m, line) ? m[1].str() : "<no line>";
  };
  EXPECT_EQ(said("en"), "From the default backup folder: no repository is set up.");
  EXPECT_EQ(said("pl"), "Z domyślnego folderu kopii: nie skonfigurowano repozytorium.");
  const long long main = add_repo("Main NAS", (dir() / "main").string());
  // A second repository makes sure the card follows the setting and does not simply name the last
  // one added.
  add_repo("Other", (dir() / "other").string());
  metadata::set_setting("app", "active_repository_id", std::to_string(main));
  EXPECT_EQ(said("en"), "Repository: Main NAS (the default one).");
  EXPECT_EQ(said("pl"), "Repozytorium: Main NAS (domyślne).");
}

// The answer for an unknown address depends on who asks: a signed-in user gets a page in their
// language, a visitor without a session plain text, and a client that accepts JSON an error
// object.
TEST_F(DashboardPage, MissingPageInsideTheLayoutInTheUsersLanguage) {
  json pl = admin();
  pl["lang"] = "pl";
  auto a = get("/no/such/page", pl);
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("Nie znaleziono strony"), std::string::npos);
  EXPECT_NE(a.body.find("id=\"not-found-back\""), std::string::npos);
  EXPECT_NE(a.body.find("app-nav"), std::string::npos) << "inside the layout";
  EXPECT_EQ(get("/no/such/page", nullptr).body, "Not Found");
  EXPECT_EQ(get("/no/such/page", admin(), {{"Accept", "application/json"}}).as_json()["error"], "Not found");
}

// Pages answer a missing right with a redirect, while the data and refresh routes answer with 401
// or 403.
TEST_F(DashboardPage, ChartsRoutesRightsAndRefreshAnswers) {
  const json no_charts = user("jan", {{"can_dashboard", true}});
  EXPECT_EQ(get("/charts", nullptr).location, "/");
  EXPECT_EQ(get("/charts", no_charts).location, "/dashboard?error=brak_uprawnien");
  EXPECT_EQ(get("/charts_data", no_charts).status, 403);
  EXPECT_EQ(get("/charts_data", nullptr).status, 401);
  EXPECT_EQ(post_json("/api/charts/refresh_cache", no_charts, json::object()).status, 403);
  EXPECT_EQ(get("/charts", admin()).status, 200);
  // An empty object or a null body asks for the whole cache, but a repository id that is present
  // and blank is an error and never read as "all". 2147483648 is one past the largest 32-bit id,
  // and 4294967297 would turn into 1 if cut to 32 bits. 9999 is a well-formed id that no
  // repository has, hence 404.
  struct Case {
    json body;
    int status;
  } cases[] = {{json::object(), 200}, {nullptr, 200}, {{{"repository_id", ""}}, 400}, {{{"repository_id", 0}}, 400},
               {{{"repository_id", "abc"}}, 400}, {{{"repository_id", "1.5"}}, 400},
               {json::array({1}), 400}, {{{"repository_id", "9999"}}, 404},
               // beyond the id range: no id (400), never a database error
               {{{"repository_id", "-1"}}, 400}, {{{"repository_id", "2147483648"}}, 400},
               {{{"repository_id", 4294967297LL}}, 400}, {{{"repository_id", "99999999999999999999"}}, 400},
               {{{"repository_id", " 7abc"}}, 400}};
  for (const auto& c : cases) {
    auto a = post_json("/api/charts/refresh_cache", admin(), c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.as_json()["purged"], true);
    }
  }
  // The accepted refreshes start rebuilds in the background. They must be finished before the next
  // row goes in, or one could still be changing the table.
  dash::wait_for_chart_refreshes(seconds(10));
  // ewa may use charts but only for server 1. The row below belongs to server 2, so a purge of
  // everything would reach past her list and is refused as a whole.
  const json restricted = user("ewa", {{"can_charts", true}, {"allowed_servers", {1}}});
  exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data) VALUES ('x', 2, NULL, '[]')");
  EXPECT_EQ(post_json("/api/charts/refresh_cache", restricted, json::object()).status, 403)
      << "rows of a server outside the allow list";
}

}  // namespace
