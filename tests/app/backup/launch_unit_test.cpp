// Pure rules of the launch routes: strict ids and dates.
#include <gtest/gtest.h>

#include "app/backup/launch_common.h"

namespace brenmoor::app::backup::launch {
namespace {

TEST(LaunchRules, IdsAreDigitsOnly) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<int> id;
  };
  const Case cases[] = {{"7", 7},
                        {" 7 ", 7},
                        {"0", 0},
                        {"", std::nullopt},
                        {"  ", std::nullopt},
                        {"-1", std::nullopt},
                        {"+1", std::nullopt},
                        {"1.5", std::nullopt},
                        {"12a", std::nullopt},
                        {"9999999999", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(digits_id(c.raw), c.id) << c.raw.value_or("<none>");
}

TEST(LaunchRules, DatesAreNamingFormatDays) {
  for (const char* ok : {"2026-03-01", "2024-02-29", "2000-02-29", "1999-12-31"})
    EXPECT_TRUE(is_naming_date(ok)) << ok;
  for (const char* bad :
       {"", "2", "k", "2026-3-01", "2026-03-1", "2026/03/01", "2026-13-01", "2026-00-10", "2026-02-29",
        "1900-02-29", "2026-04-31", "2026-03-01 ", " 2026-03-01", "2026-03-01_10", "20260301"})
    EXPECT_FALSE(is_naming_date(bad)) << bad;
}

}  // namespace
}  // namespace brenmoor::app::backup::launch
