// Gotify messages and alert webhooks against a local HTTP receiver, with settings on a scratch
// metadata database and the repeat rule on the injectable clock.
#include <gtest/gtest.h>

#include <thread>

#include "app/reporting/gotify.h"
#include "app/reporting/http_post.h"
#include "app/reporting/webhooks.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "reporting_support.h"

namespace reporting = brenmoor::app::reporting;
namespace metadata = brenmoor::metadata;
using brenmoor::metadata::testing::LogCapture;
using namespace brenmoor::reporting_testing;

namespace {

// Adds a local receiver and a shortcut for the three Gotify settings to the scratch settings
// database. GoogleTest builds a new fixture for each test, so the receiver starts without
// requests.
class Gotify : public SettingsDb {
 protected:
  void enable(const std::string& url, const std::string& token = "app-token") {
    set_app({{"gotify_enabled", "true"}, {"gotify_url", url}, {"gotify_token", token}});
  }
  Receiver rx_;
};

TEST_F(Gotify, PostsTitleMessageAndPriority) {
  // The trailing slashes of the configured address are dropped before "/message" is added;
  // otherwise the path would hold a run of slashes.
  enable(rx_.url("/gotify///"));
  ASSERT_TRUE(reporting::send_gotify_notification("Brenmoor – Backup", "3 bazy", 8));
  const auto reqs = rx_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/gotify/message");
  EXPECT_EQ(reqs[0].header("X-Gotify-Key"), "app-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"title", "Brenmoor – Backup"}, {"message", "3 bazy"}, {"priority", 8}}));
}

TEST_F(Gotify, CutsTitleAndMessage) {
  enable(rx_.url());
  std::string title, message;
  // Each "ż" takes two bytes, so the title is 300 characters in 600 bytes. The limit of 200 counts
  // characters: a cut at 200 bytes would keep just 100 of them.
  for (int i = 0; i < 300; ++i) title += "ż";
  message.assign(5000, 'm');
  ASSERT_TRUE(reporting::send_gotify_notification(title, message));
  const auto body = json::parse(rx_.requests().at(0).body);
  EXPECT_EQ(body["title"].get<std::string>(), title.substr(0, 400));  // 200 two-byte characters
  EXPECT_EQ(body["message"].get<std::string>().size(), 4000u);
}

TEST_F(Gotify, PriorityRules) {
  enable(rx_.url());
  struct Case {
    json priority;
    std::string setting;
    long long sent;
  };
  // Text that is no number gives 5 and does not fall back to the setting. A null priority takes
  // the setting, or 5 when that is unreadable too. 7.9 is cut to 7, and blanks around "3" are
  // ignored.
  const Case cases[] = {
      {"abc", "9", 5}, {nullptr, "9", 9}, {nullptr, "x", 5}, {7.9, "9", 7}, {" 3 ", "9", 3},
  };
  for (const auto& c : cases) {
    // set_app changes the keys it is given and leaves the rest, so the address and token from
    // enable() stay in force.
    set_app({{"gotify_priority", c.setting}});
    ASSERT_TRUE(reporting::send_gotify_notification("t", "m", c.priority));
    EXPECT_EQ(json::parse(rx_.requests().back().body)["priority"], c.sent) << c.priority.dump();
  }
}

TEST_F(Gotify, FailuresAreLoggedAndFalse) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    int status;
    const char* warning;
    bool requested;
  };
  const std::string url = rx_.url();
  // The enabled flag is spelled differently in each case on purpose: "on", "yes", "1" and "TRUE"
  // must get past the switch to reach the later warnings. Of the 2xx answers, 202 and 204 still
  // count as failures.
  const Case cases[] = {
      {"disabled", {{"gotify_enabled", "false"}, {"gotify_url", url}, {"gotify_token", "t"}}, 200,
       "Gotify: pominięto wysyłkę („", false},
      {"blank token", {{"gotify_enabled", "on"}, {"gotify_url", url}, {"gotify_token", ""}}, 200,
       "Gotify: brak URL lub tokenu — powiadomienie nie wysłane.", false},
      {"204 is no success", {{"gotify_enabled", "yes"}, {"gotify_url", url}, {"gotify_token", "t"}}, 204,
       "Gotify: odpowiedź 204: ", true},
      {"202 is no success", {{"gotify_enabled", "1"}, {"gotify_url", url}, {"gotify_token", "t"}}, 202,
       "Gotify: odpowiedź 202: ", true},
      {"nothing listens", {{"gotify_enabled", "TRUE"}, {"gotify_url", "http://127.0.0.1:1"}, {"gotify_token", "t"}},
       200, "Gotify: połączenie: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_app(c.settings);
    rx_.set_status(c.status);
    // The receiver keeps its requests across the cases, so the difference is what this case sent.
    const auto before = rx_.requests().size();
    LogCapture logs;
    EXPECT_FALSE(reporting::send_gotify_notification(std::string(100, 'T'), "m"));
    EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 1);
    EXPECT_EQ(rx_.requests().size() - before, c.requested ? 1u : 0u);
    // The title is 100 letters long; a run of 81 in a log line would mean that more than 80
    // characters of it were logged.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(std::string(81, 'T')), std::string::npos);
  }
}

TEST_F(Gotify, SlowServerTimesOut) {
  reporting::set_http_answer_timeout_for_tests(1);
  enable(rx_.url());
  // The delay outlasts the shortened answer timeout, so the call gives up and logs the same
  // connection warning as an unreachable server.
  rx_.set_delay_ms(2500);
  LogCapture logs;
  EXPECT_FALSE(reporting::send_gotify_notification("t", "m"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Gotify: połączenie: "), 1);
  // The timeout holds for the whole process, so it is set back for the tests that run after this
  // one.
  reporting::set_http_answer_timeout_for_tests(5);
}

// Puts the webhook on a clock the tests move by hand. The lambda reads now_ at each call, so
// changing now_ is enough to shift the repeat window.
class Webhook : public SettingsDb {
 protected:
  void SetUp() override {
    SettingsDb::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    metadata::set_clock_for_tests([this] { return now_; });
    set_app({{"alert_webhook_enabled", "true"}, {"alert_webhook_url", rx_.url("/hook/secret-path")}});
  }
  // Sends one alert whose body records what the builder was handed.
  bool send(const std::string& level) {
    // The builder gets the level, format and time as the sender has settled them, so the posted
    // body shows the normalised values: "HIGH" arrives as "high".
    return reporting::_send_webhook_alert_body(level, [](const std::string& fmt, const std::string& lvl,
                                                         const std::string& ts) {
      return nlohmann::ordered_json{{"format", fmt}, {"level", lvl}, {"timestamp", ts}};
    });
  }
  // A setting that does not exist reads the same as a blank one.
  std::string stored(const std::string& key) { return metadata::get_setting("alerts", key).value_or(""); }
  double now_ = 1'750'000'000.25;  // 2025-06-15T15:06:40.25 UTC
  Receiver rx_;
};

TEST_F(Webhook, FirstAlertIsSentAndStoresItsState) {
  ASSERT_TRUE(send("HIGH"));
  const auto body = json::parse(rx_.requests().at(0).body);
  EXPECT_EQ(body["level"], "high");
  EXPECT_EQ(body["format"], "generic");
  EXPECT_EQ(body["timestamp"], "2025-06-15T15:06:40.250000Z");
  EXPECT_EQ(rx_.requests()[0].path, "/hook/secret-path");
  EXPECT_EQ(stored("last_alert_level"), "high");
  // The payload's time ends in Z but the stored one has no zone, because the reader of the stored
  // time refuses a zone suffix.
  EXPECT_EQ(stored("last_alert_sent_at"), "2025-06-15T15:06:40.250000");
}

TEST_F(Webhook, RepeatWindow) {
  struct Step {
    double minutes_later;  // since the previous step
    std::string level;
    bool sent;
  };
  // Within the hour only a higher level goes out. "warning" ranks no higher than the "medium"
  // already sent, and "critical" no higher than "high". The last step comes 62 minutes after the
  // "high" alert, so even the lower "medium" is sent.
  const Step steps[] = {
      {0, "medium", true},   {10, "medium", false}, {0, "warning", false}, {0, "high", true},
      {1, "critical", false}, {0, "low", false},   {0, "", false},        {61, "medium", true},
  };
  for (const auto& s : steps) {
    // The clock moves on from step to step, so the minutes add up over the table.
    now_ += s.minutes_later * 60;
    const auto before = rx_.requests().size();
    EXPECT_EQ(send(s.level), s.sent) << s.level << " +" << s.minutes_later;
    EXPECT_EQ(rx_.requests().size() - before, s.sent ? 1u : 0u);
  }
  EXPECT_EQ(stored("last_alert_level"), "medium");
}

TEST_F(Webhook, StoredStateEdgeCases) {
  struct Case {
    const char* name;
    std::string level, at;
    std::string new_level;
    bool sent;
  };
  // The clock stands at 15:06:40.25. A stored time in the future still holds the alert back; one
  // that cannot be read does not. 14:06:40 lies 3600.25 seconds back, just past the hour. An
  // unknown level counts 1 when new, no more than "low", but 0 when stored, so "low" beats it.
  const Case cases[] = {
      {"stored time in the future", "high", "2025-06-15T16:00:00", "high", false},
      {"zone suffix lets it through", "high", "2025-06-15T15:00:00+00:00", "high", true},
      {"Z suffix lets it through", "high", "2025-06-15T15:00:00Z", "high", true},
      {"not a date", "high", "yesterday", "high", true},
      {"unknown new level counts 1", "low", "2025-06-15T15:00:00", "urgent", false},
      {"unknown stored level counts 0", "urgent", "2025-06-15T15:00:00", "low", true},
      {"older than an hour", "critical", "2025-06-15T14:06:40", "low", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because an alert that was sent has replaced both values.
    metadata::set_setting("alerts", "last_alert_level", c.level);
    metadata::set_setting("alerts", "last_alert_sent_at", c.at);
    EXPECT_EQ(send(c.new_level), c.sent);
  }
}

TEST_F(Webhook, RefusedAlertLeavesStateAndHidesTheAddress) {
  metadata::set_setting("alerts", "last_alert_level", "low");
  metadata::set_setting("alerts", "last_alert_sent_at", "2020-01-01T00:00:00");
  for (int status : {404, 500}) {
    // The receiver repeats the address in its answer, so logging that answer as it came would show
    // the secret path.
    rx_.set_status(status, "no such hook " + rx_.url("/hook/secret-path"));
    LogCapture logs;
    EXPECT_FALSE(send("high"));
    EXPECT_EQ(logs.count(spdlog::level::warn, "Webhook: odpowiedź " + std::to_string(status) + ": "), 1);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("secret-path"), std::string::npos) << l.text;
  }
  // A refused alert must not count as sent: were its level and time stored, the next alert of that
  // level would be held back for an hour.
  EXPECT_EQ(stored("last_alert_level"), "low");
  EXPECT_EQ(stored("last_alert_sent_at"), "2020-01-01T00:00:00");
}

TEST_F(Webhook, OffOrWithoutAddressSendsNothing) {
  set_app({{"alert_webhook_enabled", "false"}});
  EXPECT_FALSE(send("high"));
  set_app({{"alert_webhook_enabled", "true"}, {"alert_webhook_url", ""}});
  EXPECT_FALSE(send("high"));
  EXPECT_TRUE(rx_.requests().empty());
}

// Reading the stored state, posting and storing the new state must act as one step. If they did
// not, several threads could find no earlier alert and each send its own.
TEST_F(Webhook, SimultaneousAlertsOfOneLevelPassTheRuleOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (send("high")) ++sent;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(rx_.requests().size(), 1u);
}

TEST(WebhookTime, IsoTextRoundTrips) {
  EXPECT_EQ(reporting::_iso_utc(1'750'000'000.0), "2025-06-15T15:06:40");
  EXPECT_EQ(reporting::_parse_iso_naive_utc("2025-06-15T15:06:40").value_or(0), 1'750'000'000.0);
  EXPECT_DOUBLE_EQ(reporting::_parse_iso_naive_utc("2025-06-15T15:06:40.5").value_or(0), 1'750'000'000.5);
  // A date alone means midnight: 1,750,000,000 less the 54,400 seconds of 15:06:40 is
  // 1,749,945,600.
  EXPECT_EQ(reporting::_parse_iso_naive_utc("2025-06-15").value_or(0), 1'749'945'600.0);
  // An impossible day, a zone offset, empty text and an hour without minutes are refused rather
  // than read in part.
  for (const char* bad : {"2025-02-30T00:00:00", "2025-06-15T15:06:40+02:00", "", "2025-06-15T15"})
    EXPECT_FALSE(reporting::_parse_iso_naive_utc(bad)) << bad;
}

}  // namespace
