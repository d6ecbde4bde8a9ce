// Report formatting helpers that need no server.
#include <gtest/gtest.h>

#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "support/scoped_clock.h"
#include "support/scoped_env.h"

namespace reporting = brenmoor::app::reporting;
using nlohmann::json;

namespace {

TEST(ReportSettings, FormatSeconds) {
  struct Case {
    double sec;
    const char* text;
  };
  const Case cases[] = {{0, "0h 0min 0s"},      {75, "0h 1min 15s"},   {3600, "1h 0min 0s"},
                        {3725.4, "1h 2min 5s"}, {90.5, "0h 1min 30s"}, {91.5, "0h 1min 32s"},
                        {7199.6, "2h 0min 0s"}, {59.5, "0h 1min 0s"},  {86400, "24h 0min 0s"}};
  for (const auto& c : cases) EXPECT_EQ(reporting::format_seconds(c.sec), c.text) << c.sec;
}

TEST(ReportSettings, GotifyTitle) {
  EXPECT_EQ(reporting::_gotify_title_for_operation("  Test_Restore ", true), "Brenmoor – Test Restore ERROR");
  EXPECT_EQ(reporting::_gotify_title_for_operation("vacuum", false), "Brenmoor – Operation");
  EXPECT_EQ(reporting::_gotify_title_for_operation("backup", false), "Brenmoor – Backup");
}

TEST(ReportSettings, CoerceBoolFlag) {
  struct Case {
    json value;
    bool def;
    bool result;
  };
  const Case cases[] = {{"Yes", false, true},   {" on ", false, true},
                        {"2", false, false},    {2, false, true},
                        {0.0, true, false},     {"", true, true},
                        {"false", true, false}, {nullptr, true, true},
                        {true, false, true},    {json::array(), true, false}};
  for (const auto& c : cases)
    EXPECT_EQ(reporting::_coerce_bool_flag(c.value, c.def), c.result) << c.value.dump();
}

TEST(ReportSettings, RequestFlagFromGivenData) {
  const json body = {{"send_email_report", "0"}};
  EXPECT_FALSE(reporting::_request_bool_flag("send_email_report", true, &body));
  EXPECT_TRUE(reporting::_request_bool_flag("send_gotify_report", true, &body));
  const json list = json::array({1});
  EXPECT_TRUE(reporting::_request_bool_flag("send_email_report", true, &list));
  // Outside a request, without data: the default.
  EXPECT_TRUE(reporting::_request_bool_flag("x", true));
}

}  // namespace

// Report file names carry the time of the panel's zone (as the pages show it), with no character a
// file name trips on; the process's own zone plays no part.
TEST(ReportSettings, ReportTimestampIsInThePanelsZone) {
  struct Case {
    const char* zone;
    const char* stamp;  // of 2026-06-05 22:30:45 UTC
  };
  const Case cases[] = {{"UTC", "2026-06-05_22-30"}, {"Europe/Warsaw", "2026-06-06_00-30"}, {"Asia/Tokyo", "2026-06-06_07-30"}};
  brenmoor::testing::ScopedClock clock(1780698645.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    brenmoor::testing::ScopedEnv env({{"KELTO_TIMEZONE", c.zone}, {"TZ", "America/New_York"}});
    EXPECT_EQ(brenmoor::app::reporting::report_timestamp(), c.stamp);
  }
}

// Sizes as a reader of the language writes them: the unit the size calls for, a decimal comma in
// Polish.
TEST(ReportSettings, SizeTextInTheReadersLanguage) {
  struct Case {
    long long bytes;
    const char* en;
    const char* pl;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {512, "512 B", "512 B"},
      {6041LL * 1024, "5.90 MB", "5,90 MB"},
      {1023LL * 1024, "1023 KB", "1023 KB"},
      {3LL * 1024 * 1024 * 1024 / 2, "1.50 GB", "1,50 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(brenmoor::app::reporting::size_text(c.bytes, "en"), c.en);
    EXPECT_EQ(brenmoor::app::reporting::size_text(c.bytes, "pl"), c.pl);
  }
}
