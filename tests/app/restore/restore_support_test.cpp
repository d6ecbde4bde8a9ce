// The restore runs' small helpers: duration texts, naming dates, the per-target lock.
#include <gtest/gtest.h>

#include "app/restore/restore_support.h"

namespace restore = brenmoor::app::restore;

namespace {

TEST(RestoreTexts, DurationsAndDates) {
  struct D {
    double v;
    const char* text;
  } ds[] = {{5, "5.0"}, {12.3, "12.3"}, {12.34, "12.34"}, {12.345, "12.35"}, {0, "0.0"}};
  for (const auto& d : ds) EXPECT_EQ(restore::seconds_text(d.v), d.text) << d.v;
  EXPECT_EQ(restore::elapsed_hms_text(3725.4), "1h 2min 5s");
  EXPECT_EQ(restore::elapsed_hms_text(2.5), "0h 0min 2s");
  EXPECT_EQ(restore::elapsed_hms_text(3.5), "0h 0min 4s");
  struct Dt {
    const char* text;
    bool ok;
  } dates[] = {{"2024-05-01", true}, {"2024-02-29", true}, {"2023-02-29", false},  {"2024-13-01", false},
               {"2024-5-01", false}, {"", false},          {"2024-05-01x", false}, {"../../etc", false}};
  for (const auto& d : dates) EXPECT_EQ(restore::is_naming_date(d.text), d.ok) << d.text;
}

TEST(RestoreTargetLock, OneHolderPerDatabaseOnOneServer) {
  brenmoor::db_engines::Credentials a, b;
  a.host = "db1";
  a.port = 5432;
  b.host = "DB1";
  b.port = 5433;
  restore::TargetLock first(restore::target_lock_key("postgres", a, "Shop"));
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(restore::TargetLock(restore::target_lock_key("postgres", a, "shop")).held());
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("postgres", b, "shop")).held());
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("postgres", a, "shop2")).held());
  {
    restore::TargetLock other(restore::target_lock_key("mysql", a, "shop"));
    EXPECT_TRUE(other.held());
  }
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("mysql", a, "shop")).held())
      << "released at scope end";
}

}  // namespace
