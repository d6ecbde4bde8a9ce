// The shared constants other areas rely on.
#include <gtest/gtest.h>

#include <regex>

#include "app/core/shared_state.h"

namespace core = brenmoor::app::core;

TEST(SharedState, DatabaseNamePattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length passes at 63 and fails at 64. A digit or hyphen is refused only in first place:
  // shop_2024 and a-b pass, 1abc and -a do not.
  const Case cases[] = {
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"_x", true},
      {"a-b", true},
      {"shop_2024", true},
      {"1abc", false},
      {"a b", false},
      {"a.b", false},
      {"-a", false},
      {"", false},
      {"zażółć", false},
      {"a;drop", false},
  };
  const std::regex re(core::_PG_DB_NAME_RE);
  for (const auto& c : cases) {
    // The function and the raw pattern get the same names, so a change to one alone shows up here.
    EXPECT_EQ(core::matches_pg_db_name_pattern(c.name), c.ok) << c.name;
    EXPECT_EQ(std::regex_match(c.name, re), c.ok) << c.name;
  }
}

TEST(SharedState, EnginePairsAndZones) {
  EXPECT_EQ(core::_MIGRATION_ENGINE_PAIRS.size(), 9u);
  EXPECT_TRUE(core::_MIGRATION_ENGINE_PAIRS.count({"mysql", "mssql"}));
  EXPECT_TRUE(core::_MIGRATION_ENGINE_PAIRS.count({"postgres", "postgres"}));
  EXPECT_EQ(core::_COMMON_TIMEZONES.size(), 29u);
  // Checking by index pins the order too: an entry moved across this place fails even while the
  // size stays 29.
  EXPECT_EQ(core::_COMMON_TIMEZONES[15].first, "Europe/Warsaw");
}
