// The dump size estimate and the growing-file progress thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "archive/dump_progress.h"
#include "db_engines/postgres/db_size.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace brenmoor::archive;
using brenmoor::db_engines::_pg_database_size_bytes;
namespace fs = std::filesystem;

// Covers the estimate of a dump's size, the thread that turns a growing file into percentages, and
// the query for a database's size. The thread works through the callbacks of a Monitor, which tell
// it whether to go on. first_report steers it with a made-up clock and stops it from inside its
// first report, so the percentages do not depend on real time. The later thread tests end it in
// three ways: by the monitor, by the event and by dropping the handle.
TEST(DumpProgress, Estimate) {
  const std::int64_t MiB = 1048576;
  struct Case {
    std::int64_t db, expected;
  };
  // Sizes of zero or less give 0. Otherwise the result is four times the size, but at least 256
  // MiB (268435456): 50 MiB would give 200 MiB and is raised, 100 MiB gives 400 MiB.
  const Case cases[] = {{0, 0}, {-5, 0}, {1, 268435456}, {50 * MiB, 268435456}, {100 * MiB, 400 * MiB}};
  for (const auto& c : cases) EXPECT_EQ(_pg_dump_size_estimate(c.db), c.expected) << c.db;
}

namespace {

struct Monitor {
  std::mutex mu;
  bool running = true;
  int progress = -1;
  std::string message = "monitor text";
  // The callbacks capture this and are made for the polling thread, hence the lock in each. A
  // Monitor has to outlive that thread, so the tests declare it before the handle and it is
  // destroyed after it.
  MonitorAccess access() {
    return {[this] {
              std::lock_guard lk(mu);
              return running;
            },
            [this] {
              std::lock_guard lk(mu);
              return message;
            },
            [this](int p) {
              std::lock_guard lk(mu);
              progress = p;
            },
            [this](const std::string& m) {
              std::lock_guard lk(mu);
              message = m;
            }};
  }
};

// The first cycle's report, with the clock `elapsed` seconds after the start.
std::pair<int, std::string> first_report(const fs::path& file, int start, int end,
                                         std::optional<std::int64_t> estimate, double elapsed,
                                         DumpMessageBuilder builder = {}) {
  Monitor mon;
  auto stop = std::make_shared<StopEvent>();
  std::atomic<int> calls{0};
  // The first reading is the start time and each later one lies elapsed seconds after it: with 25,
  // the thread sees 25 seconds go by at once.
  WallClock clock = [&calls, elapsed] { return 1.7e9 + (calls++ == 0 ? 0.0 : elapsed); };
  std::mutex mu;
  std::optional<std::pair<int, std::string>> got;
  auto t = _poll_growing_file_progress(
      file.string(), stop, start, end, estimate, builder,
      [&](int p, const std::string& m) {
        std::lock_guard lk(mu);
        if (!got) got.emplace(p, m);
        // Ends the thread after its first cycle. A second report that still slips in would be
        // ignored, since got is filled once.
        stop->set();
      },
      mon.access(), clock);
  EXPECT_TRUE(t.wait_for(5));
  std::lock_guard lk(mu);
  return got.value_or(std::make_pair(-1, std::string()));
}

}  // namespace

TEST(DumpProgress, ModesGiveTheirPercentages) {
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "dump-progress-");
  fs::path missing = dir.path() / "none.sql", f = dir.path() / "dump.sql";
  auto sized = [&](std::uint64_t n) {
    { std::ofstream(f, std::ios::trunc); }
    // Sets the length without writing the bytes, so a file of 900 million bytes is cheap to make.
    fs::resize_file(f, n);
    return f;
  };
  struct Case {
    const char* what;
    std::uint64_t size;  // 0: no file
    std::optional<std::int64_t> estimate;
    double elapsed;
    int start, end, expected;
  };
  // Waiting fits one point per ten seconds and at most 4: 25 s gives 5 + 2. With an estimate, 900
  // of 1000 gives 5 + 0.9 * 40 = 41. At 93 % the same sum would give 42, so 38 shows a larger
  // total in use. With start and end both 45 the result is 44, below the end.
  const Case cases[] = {
      {"waiting, first 10 s", 0, std::nullopt, 9, 5, 45, 5},
      {"waiting, 25 s", 0, std::nullopt, 25, 5, 45, 7},
      {"waiting gains at most 4", 0, std::nullopt, 500, 5, 45, 9},
      {"growth: 100 MiB after 30 s", 100 * 1048576ull, std::nullopt, 30, 5, 45, 13},
      {"estimate: 900 of 1000 million", 900000000, 1000000000, 1, 5, 45, 41},
      {"estimate raised past 92 %", 930000000, 1000000000, 1, 5, 45, 38},
      {"empty range", 10, std::nullopt, 1, 45, 45, 44},
  };
  for (const auto& c : cases) {
    fs::path p = c.size ? sized(c.size) : missing;
    EXPECT_EQ(first_report(p, c.start, c.end, c.estimate, c.elapsed).first, c.expected) << c.what;
  }
  // An empty builder text keeps the monitor's message.
  auto r =
      first_report(sized(10), 5, 45, std::nullopt, 1, [](std::uint64_t, int, std::uint64_t) { return ""; });
  EXPECT_EQ(r.second, "monitor text");
  r = first_report(sized(10), 5, 45, std::nullopt, 1, [](std::uint64_t n, int p, std::uint64_t) {
    return std::to_string(n) + "/" + std::to_string(p);
  });
  EXPECT_EQ(r.second, "10/7");
}

TEST(DumpProgress, StopsWhenTheMonitorStopsOrTheEventIsSet) {
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "dump-progress-");
  Monitor mon;
  // Set before the thread starts, so there is no race over whether a cycle gets in first.
  mon.running = false;
  auto stop = std::make_shared<StopEvent>();
  auto t = _poll_growing_file_progress((dir.path() / "x").string(), stop, 5, 45, std::nullopt, {}, {},
                                       mon.access());
  EXPECT_TRUE(t.wait_for(2));
  EXPECT_EQ(mon.progress, -1);  // nothing written

  // Setting the event during the wait ends the thread without another cycle.
  Monitor running;
  auto stop2 = std::make_shared<StopEvent>();
  std::atomic<int> cycles{0};
  auto t2 = _poll_growing_file_progress((dir.path() / "x").string(), stop2, 5, 45, std::nullopt, {},
                                        [&](int, const std::string&) {
                                          ++cycles;
                                          stop2->set();
                                        },
                                        running.access());
  EXPECT_TRUE(t2.wait_for(60));  // a hang guard only: the event ends the wait
  EXPECT_EQ(cycles.load(), 1);
}

// The handle going away stops and joins the thread: nothing the callbacks hold outlives it.
TEST(DumpProgress, HandleGoingAwayStopsAndJoins) {
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "dump-progress-");
  Monitor mon;
  auto held = std::make_shared<int>(0);
  auto first = std::make_shared<StopEvent>();
  {
    // The stop event is made inside the call and the test keeps no pointer to it, so the test can
    // end this thread only by letting the handle go.
    auto t = _poll_growing_file_progress(
        (dir.path() / "x").string(), std::make_shared<StopEvent>(), 5, 45, std::nullopt, {},
        [held, first](int, const std::string&) { first->set(); }, mon.access());
    EXPECT_TRUE(first->wait(60));  // the thread is in its cycle loop
  }
  EXPECT_EQ(held.use_count(), 1);  // the thread's state is gone with it
}

TEST(DumpProgress, DatabaseSizeFromTheServer) {
  BRENMOOR_REQUIRE_PG(pg);
  brenmoor::testing::ScratchPgDatabase db(pg);
  const std::string port = std::to_string(pg.port);
  EXPECT_GT(_pg_database_size_bytes(pg.host, port, pg.user, pg.password, db.name()), 0);
  // A port that is no number and a database that does not exist both come back as 0, not as an
  // exception, and the estimate turns 0 into 0 again.
  EXPECT_EQ(_pg_database_size_bytes(pg.host, "not-a-port", pg.user, pg.password, db.name()), 0);
  EXPECT_EQ(_pg_database_size_bytes(pg.host, port, pg.user, pg.password, db.name() + "_missing"), 0);
}
