// The staging budget's shares and a claim that grows with a file.
#include <gtest/gtest.h>

#include "util/staging_budget.h"

using brenmoor::util::StagingBudget;
using brenmoor::util::StagingClaim;

namespace {
constexpr std::uintmax_t MiB = 1024 * 1024;
}

// A claim takes a step ahead where it fits, only what is written near the holder's share, and
// refuses past it while keeping what it held; its end gives everything back.
TEST(StagingClaim, GrowsInStepsUpToTheHoldersShare) {
  StagingBudget budget;
  budget.set_limit(20 * MiB);  // a share of 10 MiB
  struct Case {
    std::uintmax_t written;
    bool covered;
    std::uintmax_t held;
  } cases[] = {
      {1, true, 4 * MiB},       {4 * MiB, true, 4 * MiB},   {5 * MiB, true, 8 * MiB},
      {9 * MiB, true, 9 * MiB}, {10 * MiB, true, 10 * MiB}, {10 * MiB + 1, false, 10 * MiB},
  };
  {
    StagingClaim claim("user:ewa", budget);
    for (const auto& c : cases) {
      EXPECT_EQ(claim.cover(c.written), c.covered) << c.written;
      EXPECT_EQ(claim.held(), c.held) << c.written;
    }
    // Another user finds what the users may keep together (three quarters) less a fair part (an
    // eighth) for one more, which a third user then finds; an administrator the rest.
    EXPECT_FALSE(budget.reserve("user:ola", 5 * MiB / 2 + 1));
    EXPECT_TRUE(budget.reserve("user:ola", 5 * MiB / 2));
    EXPECT_TRUE(budget.reserve("user:iga", 5 * MiB / 2));
    EXPECT_FALSE(budget.reserve("user:uma", 1));
    EXPECT_TRUE(budget.reserve("admin:root", 5 * MiB));
    EXPECT_FALSE(budget.reserve("admin:root", 1));
    budget.release("user:ola", 5 * MiB / 2);
    budget.release("user:iga", 5 * MiB / 2);
    budget.release("admin:root", 5 * MiB);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.reserve("user:ewa", 10 * MiB));
}

// Who may take what of a 16 MiB bound: one holder half of it, the holders that are no administrator
// together three quarters, of which a holder past its fair part (an eighth) leaves that part for one
// more user; an administrator whatever is free up to its own half.
TEST(StagingBudget, AdministratorsKeepRoomTheOthersCannotTake) {
  StagingBudget budget;
  budget.set_limit(16 * MiB);
  EXPECT_EQ(budget.share(), 8 * MiB);
  struct Step {
    const char* holder;
    std::uintmax_t bytes;
    bool taken;
  } steps[] = {
      {"user:ewa", 8 * MiB, true},     {"user:ewa", 1, false},         {"user:jan", 2 * MiB + 1, false},
      {"@203.0.113.9", 2 * MiB, true}, {"user:jan", 2 * MiB, true},    {"user:jan", 1, false},
      {"admin:root", 4 * MiB, true},   {"admin:root", 1, false},       {"admin:ola", 1, false},
  };
  for (const auto& k : steps) {
    EXPECT_EQ(budget.room_for(k.holder) >= k.bytes, k.taken) << k.holder << " " << k.bytes;
    EXPECT_EQ(budget.reserve(k.holder, k.bytes), k.taken) << k.holder << " " << k.bytes;
  }
  // What the users give back is theirs again; an administrator's is room for an administrator.
  budget.release("admin:root", 4 * MiB);
  EXPECT_FALSE(budget.reserve("user:jan", 1));
  EXPECT_TRUE(budget.reserve("admin:ola", 4 * MiB));
  budget.release("user:ewa", 8 * MiB);
  EXPECT_FALSE(budget.reserve("user:jan", 6 * MiB + 1));
  EXPECT_TRUE(budget.reserve("user:jan", 6 * MiB));
  EXPECT_FALSE(budget.reserve("user:jan", 1));
  EXPECT_TRUE(budget.reserve("user:kim", 2 * MiB)) << "the fair part a newcomer finds";
  EXPECT_EQ(budget.held(), 16 * MiB);
  EXPECT_EQ(brenmoor::util::staging_holder_of_user("ola", true), "admin:ola");
  EXPECT_EQ(brenmoor::util::staging_holder_of_user("ola"), "user:ola");
}

// The default bound (4 GiB) with the uploads of three users: one holding half, a second holding
// what is left to the users but a fair part, a third's small upload still finds room.
TEST(StagingBudget, TwoUsersNeverTakeAThirdUsersFairPart) {
  StagingBudget budget;
  constexpr std::uintmax_t GiB = 1024 * MiB;
  struct Step {
    const char* holder;
    std::uintmax_t bytes;
    bool taken;
  } steps[] = {
      {"user:ewa", 2 * GiB, true},         {"user:jan", 1 * GiB, false},  // the third's part stays
      {"user:jan", GiB / 2, true},         {"user:iga", 100 * 1024, true},
      {"user:iga", GiB / 2 - 100 * 1024, true}, {"user:uma", 1, false},  // the users' three quarters are used
      {"admin:root", GiB, true},
  };
  for (const auto& k : steps) EXPECT_EQ(budget.reserve(k.holder, k.bytes), k.taken) << k.holder << " " << k.bytes;
}
