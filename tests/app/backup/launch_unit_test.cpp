// Pure rules of the launch routes: strict ids and dates, and the claims that keep two destructive
// runs off one database.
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

TEST(LaunchRules, TargetClaimsKeepRunsOffOneDatabase) {
  auto shop = TargetClaim::take(1, {"shop"});
  ASSERT_TRUE(shop);
  EXPECT_FALSE(TargetClaim::take(1, {"shop"}));
  EXPECT_FALSE(TargetClaim::take(1, {"crm", "shop"}));
  EXPECT_FALSE(TargetClaim::take(1, {}));  // every database of server 1
  EXPECT_TRUE(TargetClaim::take(1, {"crm"}));
  EXPECT_TRUE(TargetClaim::take(2, {"shop"}));
  EXPECT_TRUE(TargetClaim::take(std::nullopt, {"shop"}));
  {
    auto copy = shop;
    shop.reset();
    EXPECT_FALSE(TargetClaim::take(1, {"shop"})) << "released while a copy lives";
  }
  EXPECT_TRUE(TargetClaim::take(1, {"shop"}));
  auto all = TargetClaim::take(3, {});
  EXPECT_FALSE(TargetClaim::take(3, {"x"}));
  all.reset();
  EXPECT_TRUE(TargetClaim::take(3, {"x"}));
}

}  // namespace
}  // namespace brenmoor::app::backup::launch
