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
    // The other half is still there for another holder, and no more.
    EXPECT_TRUE(budget.reserve("user:ola", 10 * MiB));
    EXPECT_FALSE(budget.reserve("user:iga", 1));
    budget.release("user:ola", 10 * MiB);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.reserve("user:ewa", 10 * MiB));
}
