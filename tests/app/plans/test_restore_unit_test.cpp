// The test restore's mapping of the SQL Server import progress onto the database's progress, and
// the failure text it takes from the end of an error stream.
#include <gtest/gtest.h>

#include <cmath>

#include "app/plans/test_restore.h"

namespace plans = brenmoor::app::plans;

TEST(TestRestoreProgress, ImportPercentFillsTwelveToNinetyEight) {
  struct Case {
    double percent;
    int expected;
  };
  const Case cases[] = {{0, 12},   {1, 12},   {50, 55}, {93, 91} /* 79.98 is cut */,
                        {100, 98}, {150, 98}, {-5, 12}, {NAN, 12}};
  for (const auto& c : cases)
    EXPECT_EQ(plans::_test_restore_import_progress(c.percent), c.expected) << c.percent;
}

TEST(TestRestoreErrorTail, FirstCharactersOfTheLastBytes) {
  const std::string head(6000, 'a');
  const std::string tail = std::string(300, 'b') + std::string(3700, 'c');
  struct Case {
    const char* what;
    std::string stream, expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "ERROR:  relation \"missing\" does not exist", "ERROR:  relation \"missing\" does not exist"},
      {"10,000 bytes: the tail's start", head + tail, std::string(300, 'b')},
      // 4000 bytes before the end falls inside "ł" (2 bytes): the text starts after it.
      {"cut inside a character", "x\xc5\x82" + std::string(3999, 'd'), std::string(300, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(plans::_test_restore_error_tail(c.stream), c.expected) << c.what;
}
