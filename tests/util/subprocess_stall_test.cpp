// The stall limit: a child that shows no progress is ended as a group; any sign of progress
// (a byte on a pipe, its stdout file or the watched path growing) keeps it alive.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>

#include "util/files.h"
#include "util/subprocess.h"

namespace fs = std::filesystem;
using namespace brenmoor::util;
using namespace std::chrono_literals;

namespace {

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t await_pid(const fs::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

TEST(SubprocessStall, ProgressKeepsTheChildAndSilenceEndsIt) {
  auto dir = ScopedTempPath::folder();
  const fs::path out = dir.path() / "out.sql";
  const fs::path watched = dir.path() / "watched";
  struct Case {
    const char* label;
    std::string script;
    bool to_file;    // stdout goes to `out`
    bool watch;      // `watched` is the stall watch path
    bool stalled;
  } cases[] = {
      {"silent from the start", "sleep 30", false, false, true},
      {"output that stops", "echo a; echo b >&2; sleep 30", false, false, true},
      {"stderr every 100 ms", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo x >&2; sleep 0.1; done", false, false,
       false},
      {"stdout file growing", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo row; sleep 0.1; done", true, false,
       false},
      {"watched file growing",
       "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo row >> '" + watched.string() + "'; sleep 0.1; done", false,
       true, false},
      {"stdout file that stops growing", "echo row; sleep 30", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(out);
    fs::remove(watched);
    SubprocessOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    if (c.to_file) o.stdout_file = out;
    if (c.watch) o.stall_watch_path = watched;
    o.stall_limit = 600ms;
    o.terminate_grace = 500ms;
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(std::move(o));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.stalled, c.stalled);
    EXPECT_FALSE(r.cancelled);
    if (c.stalled) {
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(r.signaled);
      EXPECT_LT(took, 10s) << "the stalled child was not ended in time";
    } else {
      EXPECT_TRUE(r.ok()) << r.stderr_text;
    }
  }
}

TEST(SubprocessStall, StalledGroupEndsWithItsMembersAfterTheGrace) {
  auto dir = ScopedTempPath::folder();
  const fs::path pid_file = dir.path() / "member.pid";
  const fs::path term_file = dir.path() / "member.term";
  // The member cleans up on SIGTERM: the stall stop is the polite one, like a user's stop.
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c",
            "sh -c 'trap \"echo term > " + term_file.string() + "; exit 0\" TERM; echo $$ > " + pid_file.string() +
                "; while :; do sleep 0.05; done' & wait"};
  o.stall_limit = 400ms;
  o.terminate_grace = 3s;
  auto child = Subprocess::start(std::move(o));
  const pid_t member = await_pid(pid_file);
  ASSERT_GT(member, 0);
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->stalled);
  EXPECT_FALSE(st->cancelled);
  EXPECT_FALSE(process_alive(member));
  EXPECT_TRUE(fs::exists(term_file)) << "the member got no SIGTERM before it ended";
}

// An owner that waits in short slices (to report progress between them) gets the same stop.
TEST(SubprocessStall, WaitingInSlicesStillEndsAStalledChild) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", "echo started >&2; sleep 30"};
  o.stall_limit = 500ms;
  o.terminate_grace = 200ms;
  auto child = Subprocess::start(std::move(o));
  std::optional<ExitStatus> st;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !st; ++i) st = child->wait(100ms);
  ASSERT_TRUE(st.has_value()) << "the stall was never seen across the slices";
  EXPECT_TRUE(st->stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(SubprocessStall, WithoutALimitASilentChildIsNotStopped) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 1.2"};
  RunResult r = run(std::move(o));
  EXPECT_FALSE(r.stalled);
  EXPECT_TRUE(r.ok());
}
