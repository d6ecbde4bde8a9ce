// The test restore's mapping of the SQL Server import progress onto the database's progress.
#include <gtest/gtest.h>

#include <cmath>

#include "app/plans/test_restore.h"

namespace plans = brenmoor::app::plans;

TEST(TestRestoreProgress, ImportPercentFillsTwelveToNinetyEight) {
  struct Case {
    double percent;
    int expected;
  };
  const Case cases[] = {{0, 12},   {1, 12},   {50, 55},  {93, 91} /* 79.98 is cut */,
                        {100, 98}, {150, 98}, {-5, 12},  {NAN, 12}};
  for (const auto& c : cases) EXPECT_EQ(plans::_test_restore_import_progress(c.percent), c.expected) << c.percent;
}
