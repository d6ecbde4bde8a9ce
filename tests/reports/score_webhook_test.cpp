/*
 * Pins the exact results of the recovery score and of the webhook payloads, using fixed inputs and
 * literal expected values. The score tests fill a RecoveryScoreInputs, pass it to
 * compute_recovery_score and read the parts by position: 0 is freshness, 1 the last test restore,
 * 3 job errors, and the alert penalty comes last. The webhook tests build a WebhookAlert and
 * compare the JSON made from it for the different formats. The clock is never read: dates are
 * counted back from kToday, which the scoring cases also hand over as today.
 */
#include <gtest/gtest.h>

#include "reports/recovery_score.h"
#include "reports/webhook_alerts.h"

namespace brenmoor::reports {
namespace {

using J = nlohmann::ordered_json;
using namespace std::chrono;

constexpr sys_days kToday = sys_days{year{2024} / 5 / 20};

// A negative d gives a day after kToday. The zero padding matters, because _parse_day rejects a
// month or day written with one digit.
std::string day_minus(int d) {
  const year_month_day ymd{kToday - days{d}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Full marks in every component, 40 + 25 + 15 + 10 + 10 = 100, so a case that adds only alerts can
// read its penalty straight off the score. The job points come from leaving recent_job_errors at
// its default.
RecoveryScoreInputs best() {
  RecoveryScoreInputs in;
  in.today = kToday;
  in.alerts_source = {{"shop", 1, {J{{"date", day_minus(0)}}}}};
  in.last_verify_ok_at = day_minus(3) + " 10:00:00";
  in.encryption_enabled = true;
  in.has_off_site_repo = true;
  return in;
}

// The 10 points come from the jobs component alone, since an unset error count is read as zero
// errors. Without a backup the age is null rather than 0, which would mean a backup made today.
TEST(RecoveryScore, AllDefaults) {
  RecoveryScoreInputs in;
  in.today = kToday;
  J r = compute_recovery_score(in);
  EXPECT_EQ(r, J::parse(R"J({"score":10,"level":"critical","components":[
    {"id":"freshness","label_key":"Recovery factor: backup freshness","points":0,"max":40,"detail":"no_backup_data"},
    {"id":"verify","label_key":"Recovery factor: last test restore","points":0,"max":25,"detail":"never"},
    {"id":"encryption","label_key":"Recovery factor: encryption","points":0,"max":15,"detail":"off"},
    {"id":"jobs","label_key":"Recovery factor: recent job errors","points":10,"max":10,"detail":"errors=0"},
    {"id":"offsite","label_key":"Recovery factor: off-site (S3)","points":0,"max":10,"detail":"local_only"},
    {"id":"alerts","label_key":"Recovery factor: open backup alerts","points":0,"max":0,
     "detail":"critical=0,warning=0,penalty=0"}],
    "critical_alerts":0,"warning_alerts":0,"backup_age_days":null,"alert_penalty":0})J"));
  // Key order is part of the shape.
  EXPECT_EQ(r.dump().rfind("{\"score\":10,\"level\":\"critical\",\"components\"", 0), 0u);
}

TEST(RecoveryScore, AlertCasesTable) {
  struct Case {
    std::vector<J> alerts;
    int score;
    std::string level;
    int penalty;
    std::string detail;
  };
  const J crit{{"level", "critical"}}, warn{{"level", "warning"}};
  // A critical alert costs 15 and a warning 5, up to 60 in total: four criticals and a warning add
  // up to 65, are counted in full in the detail, and still leave 100 - 60 = 40. Levels are matched
  // by exact case here, so "Critical" costs nothing, just like an unknown, missing or null level.
  const Case cases[] = {
      {{}, 100, "ok", 0, "critical=0,warning=0,penalty=0"},
      {{warn}, 95, "warning", 5, "critical=0,warning=1,penalty=5"},
      {{crit}, 85, "warning", 15, "critical=1,warning=0,penalty=15"},
      {{crit, crit}, 70, "critical", 30, "critical=2,warning=0,penalty=30"},
      {{crit, crit, crit, crit, warn}, 40, "critical", 60, "critical=4,warning=1,penalty=60"},
      {{J{{"level", "Critical"}}, J{{"level", "info"}}, J::object(), J{{"level", nullptr}}}, 100, "ok", 0,
       "critical=0,warning=0,penalty=0"},
  };
  for (const auto& c : cases) {
    auto in = best();
    in.alerts = c.alerts;
    auto r = compute_recovery_score(in);
    EXPECT_EQ(r.score, c.score) << c.detail;
    EXPECT_EQ(r.level, c.level) << c.detail;
    EXPECT_EQ(r.alert_penalty, c.penalty);
    // The penalty is carried as negative points, so the points of all components still add up to
    // the score in these cases.
    EXPECT_EQ(r.components.back().points, -c.penalty);
    EXPECT_EQ(r.components.back().detail, c.detail);
  }
}

TEST(RecoveryScore, ScoreNeverBelowZero) {
  RecoveryScoreInputs in;
  in.today = kToday;
  in.encryption_enabled = true;
  in.has_off_site_repo = true;
  in.recent_job_errors = 1;  // 15 + 10 + 5 = 30
  in.alerts = std::vector<J>(4, J{{"level", "critical"}});
  auto r = compute_recovery_score(in);
  // 30 - 60 would be -30. The score stops at 0, while alert_penalty keeps the full amount.
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.alert_penalty, 60);
}

TEST(RecoveryScore, FreshnessAndVerifyThresholds) {
  // Each band includes its upper end: up to 1 day earns 40, 2 to 3 days 28, 4 to 7 days 12, and
  // day 8 nothing. A backup dated two days ahead counts as age 0.
  const std::pair<int, int> fresh[] = {{1, 40}, {2, 28}, {3, 28}, {4, 12}, {7, 12}, {8, 0}, {-2, 40}};
  for (auto [age, points] : fresh) {
    RecoveryScoreInputs in;
    in.today = kToday;
    // The entry is a bare date string here; other tests pass objects with a "date" or "day" key,
    // and both shapes must be read.
    in.alerts_source = {{"a", 1, {J(day_minus(age))}}};
    auto r = compute_recovery_score(in);
    EXPECT_EQ(r.components[0].points, points) << age;
    EXPECT_EQ(r.components[0].detail, "age_days=" + std::to_string(std::max(0, age)));
  }
  // Day 7 still earns 25 and day 30 still 15. At 31 days 5 points remain, whereas a restore that
  // was never tested earns 0.
  const std::pair<int, int> verify[] = {{7, 25}, {8, 15}, {30, 15}, {31, 5}};
  for (auto [age, points] : verify) {
    RecoveryScoreInputs in;
    in.today = kToday;
    // A time close to midnight must not shift the age, which is counted in calendar days.
    in.last_verify_ok_at = day_minus(age) + "T23:59:00Z";
    EXPECT_EQ(compute_recovery_score(in).components[1].points, points) << age;
  }
  RecoveryScoreInputs empty_verify;
  empty_verify.today = kToday;
  empty_verify.last_verify_ok_at = "";
  EXPECT_EQ(compute_recovery_score(empty_verify).components[1].detail, "never");
}

TEST(RecoveryScore, NewestBackupOverAllDatabasesAndEntryShapes) {
  RecoveryScoreInputs in;
  in.today = kToday;
  // Databases with no entries or only undated ones are passed over without hiding the dated one.
  // In the last entry an empty "date" falls back to "day", which gives age 0.
  in.alerts_source = {{"never", 1, {}},
                      {"undated", 1, {J::object(), J{{"date", ""}}}},
                      {"today", 2, {J{{"date", ""}, {"day", day_minus(0)}}}}};
  auto r = compute_recovery_score(in);
  EXPECT_EQ(r.backup_age_days, 0);
  EXPECT_EQ(r.components[0].points, 40);
}

TEST(RecoveryScore, ParseDayAndJobErrors) {
  EXPECT_EQ(_parse_day("2024-05-01"), sys_days{year{2024} / 5 / 1});
  EXPECT_EQ(_parse_day("  2024-05-01 10:00"), sys_days{year{2024} / 5 / 1});
  EXPECT_EQ(_parse_day("2024-05-01T23:59:00Z"), sys_days{year{2024} / 5 / 1});
  // The first value has the right form but is no calendar day; the others fail on their form:
  // order, padding, no text, no day.
  for (const char* bad : {"2024-02-30", "01.05.2024", "2024-5-1", "", "2024-05"}) EXPECT_FALSE(_parse_day(bad)) << bad;
  EXPECT_FALSE(_parse_day(nullptr));

  // Scores a fresh input with one error count and returns the jobs component. Taking a J lets the
  // cases pass numbers, text and null alike.
  auto errors = [](J v) {
    RecoveryScoreInputs in;
    in.today = kToday;
    in.recent_job_errors = v;
    return compute_recovery_score(in).components[3];
  };
  EXPECT_EQ(errors(-3).points, 10);
  EXPECT_EQ(errors(-3).detail, "errors=0");
  EXPECT_EQ(errors("2").points, 0);
  EXPECT_EQ(errors("2").detail, "errors=2");
  // The fraction is cut off, not rounded: 1.9 counts as one error and leaves 5 points, while 2
  // would leave none.
  EXPECT_EQ(errors(1.9).points, 5);
  EXPECT_EQ(errors(nullptr).points, 10);
  EXPECT_THROW(errors("many"), std::invalid_argument);
  RecoveryScoreInputs bad;
  // An alert has to be a JSON object. A bare string is refused even when it spells a level, while
  // an object without a level is accepted and costs nothing.
  bad.alerts = {J("critical")};
  EXPECT_THROW(compute_recovery_score(bad), std::invalid_argument);
}

// ---------------------------------------------------------------- webhooks

TEST(WebhookFormat, Normalisation) {
  // Values that are not text and names that are not known fall back to generic. The whole trimmed
  // name has to match, so "slackish" is not taken for slack.
  for (const J& v : {J(nullptr), J(""), J("   "), J("msteams"), J(false), J(0), J("slackish")})
    EXPECT_EQ(normalize_webhook_format(v), "generic") << v.dump();
  EXPECT_EQ(normalize_webhook_format(" TEAMS "), "teams");
  EXPECT_EQ(normalize_webhook_format(" Slack "), "slack");
  EXPECT_EQ(normalize_webhook_format("discord"), "discord");
}

WebhookAlert sample() {
  WebhookAlert a;
  a.level = "CRITICAL";
  a.summary = "2 kopie nieudane";
  a.items = {"sklep", 42};
  a.timestamp = "2024-05-20T10:00:00Z";
  return a;
}

TEST(WebhookPayload, FourShapesKeyByKey) {
  const auto a = sample();
  struct Case {
    std::string fmt;
    std::string expected;
  };
  // Generic keeps the item 42 as a number, while the other three join the items into text. The
  // level is lowercased, except in the teams subtitle, where it is uppercased.
  const Case cases[] = {
      {"generic",
       R"({"level":"critical","summary":"2 kopie nieudane","items":["sklep",42],"timestamp":"2024-05-20T10:00:00Z","source":"Brenmoor"})"},
      {"slack",
       R"({"text":"*Brenmoor* — 2 kopie nieudane","attachments":[{"color":"#b91c1c","text":"2 kopie nieudane\nsklep, 42","footer":"Brenmoor · critical","ts":"2024-05-20T10:00:00Z"}]})"},
      {"teams",
       R"({"@type":"MessageCard","@context":"https://schema.org/extensions","themeColor":"b91c1c","summary":"2 kopie nieudane","sections":[{"activityTitle":"Brenmoor","activitySubtitle":"CRITICAL","text":"2 kopie nieudane\nsklep, 42"}]})"},
      {"discord",
       R"({"username":"Brenmoor","embeds":[{"title":"2 kopie nieudane","description":"sklep, 42","color":12131356,"footer":{"text":"critical · 2024-05-20T10:00:00Z"}}]})"},
  };
  for (const auto& c : cases) {
    const auto body = build_webhook_payload(c.fmt, a);
    const auto expected = J::parse(c.expected);
    EXPECT_EQ(body, expected) << c.fmt;
    EXPECT_EQ(body.dump(), expected.dump()) << c.fmt << ": key order";
  }
}

TEST(WebhookPayload, LevelColours) {
  struct Case {
    std::string level;
    std::string slack;
    std::string teams;
    int discord;
  };
  // Discord takes the same colour as a decimal number: b91c1c is 185 * 65536 + 28 * 256 + 28 =
  // 12131356. Unlike in the score, the case of the level does not matter.
  const Case cases[] = {{"", "#2563eb", "2563eb", 2450411},        {"low", "#2563eb", "2563eb", 2450411},
                        {"high", "#b91c1c", "b91c1c", 12131356},   {"Critical", "#b91c1c", "b91c1c", 12131356},
                        {"medium", "#b45309", "b45309", 11817737}, {"warning", "#b45309", "b45309", 11817737}};
  for (const auto& c : cases) {
    WebhookAlert a;
    a.level = c.level;
    a.summary = "s";
    EXPECT_EQ(build_webhook_payload("slack", a)["attachments"][0]["color"], c.slack) << c.level;
    EXPECT_EQ(build_webhook_payload("teams", a)["themeColor"], c.teams) << c.level;
    EXPECT_EQ(build_webhook_payload("discord", a)["embeds"][0]["color"], c.discord) << c.level;
  }
  WebhookAlert none;
  none.summary = "s";
  EXPECT_EQ(build_webhook_payload("teams", none)["sections"][0]["activitySubtitle"], "INFO");
  EXPECT_EQ(build_webhook_payload("generic", none)["level"], "info");
}

TEST(WebhookPayload, ItemsAndCutsByCodePoints) {
  WebhookAlert a;
  a.summary = "s";
  for (int i = 1; i <= 15; ++i) a.items.emplace_back(i);
  // The joined text stops after 12 items, while the generic body keeps all 15.
  EXPECT_EQ(build_webhook_payload("slack", a)["attachments"][0]["text"], "s\n1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12");
  EXPECT_EQ(build_webhook_payload("generic", a)["items"].size(), 15u);

  WebhookAlert longs;
  std::string summary;
  // Each letter takes two bytes in UTF-8, so the summary is 600 bytes long. A title cut by bytes
  // instead of letters would come out at 250 bytes, not 500.
  for (int i = 0; i < 300; ++i) summary += "ż";
  longs.summary = summary;
  const auto d = build_webhook_payload("discord", longs);
  EXPECT_EQ(d["embeds"][0]["title"].get<std::string>().size(), 500u);  // 250 two-byte letters
  EXPECT_EQ(d["embeds"][0]["description"], summary);                  // no items: the summary
  EXPECT_EQ(build_webhook_payload("slack", longs)["text"], "*Brenmoor* — " + summary);
  // A missing level reads as info, and an empty timestamp leaves the separator with nothing after
  // it.
  EXPECT_EQ(d["embeds"][0]["footer"]["text"], "info · ");
  EXPECT_EQ(build_webhook_payload("slack", longs)["attachments"][0]["ts"], "");

  WebhookAlert wide;
  wide.summary = "s";
  wide.items = {std::string(2000, 'x')};
  EXPECT_EQ(build_webhook_payload("discord", wide)["embeds"][0]["description"].get<std::string>().size(), 1800u);
  // An unknown format still yields a body: the generic one, recognised here by its source key.
  EXPECT_EQ(build_webhook_payload("msteams", wide)["source"], "Brenmoor");
}

}  // namespace
}  // namespace brenmoor::reports
