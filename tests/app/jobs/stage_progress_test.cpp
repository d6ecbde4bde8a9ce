/*
 * Checks the progress line of a running stage in English and Polish, from bytes done, total bytes
 * and elapsed seconds.
 */
#include "app/jobs/stage_progress.h"

#include <gtest/gtest.h>

namespace brenmoor::app::jobs {
namespace {

constexpr std::uint64_t MB = 1048576;

TEST(StageProgress, SaysHowFarHowFastAndHowLongStill) {
  struct Case {
    const char* lang;
    std::uint64_t done, total;
    double elapsed;
    const char* want;
  };
  // 28 MB in 28 s is 1.00 MB/s, so the 84 MB left take 84 s, shown as 1 min 24 s. With nothing
  // done or nothing left there is no rate, and a count above the total is shown as the total.
  const Case cases[] = {
      // Too early for a rate: the start of a stage says nothing about its speed.
      {"en", 10 * MB, 112 * MB, 1.0, "10.00 MB of 112.00 MB"},
      {"en", 0, 112 * MB, 30.0, "0 B of 112.00 MB"},
      {"en", 28 * MB, 112 * MB, 28.0, "28.00 MB of 112.00 MB · 1.00 MB/s, about 1 min 24 s left"},
      {"en", 56 * MB, 112 * MB, 4.0, "56.00 MB of 112.00 MB · 14.00 MB/s, about 4 s left"},
      {"en", 1 * MB, 4096 * MB, 10.0, "1.00 MB of 4.00 GB · 102 KB/s, about 11 h 22 min left"},
      {"en", 112 * MB, 112 * MB, 60.0, "112.00 MB of 112.00 MB"},
      {"en", 200 * MB, 112 * MB, 60.0, "112.00 MB of 112.00 MB"},
      {"pl", 28 * MB, 112 * MB, 28.0, "28.00 MB z 112.00 MB · 1.00 MB/s, zostało około 1 min 24 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(stage_progress_text(c.lang, c.done, c.total, c.elapsed), c.want);
  }
}

}  // namespace
}  // namespace brenmoor::app::jobs
