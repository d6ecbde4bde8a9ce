#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobs_fixture.h"
#include "util/subprocess.h"

namespace brenmoor::app::jobs {
namespace {

using testing::RegistryTest;
using Clock = std::chrono::steady_clock;

// Gone or a zombie waiting for its reaper. Only a real pid can be gone: kill(0, 0) would ask
// about our own process group.
bool process_gone(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  const auto close = s.rfind(')');
  return close == std::string::npos || (close + 2 < s.size() && s[close + 2] == 'Z');
}

// Polls for the exit; `limit` is a hang guard only.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

// The pid in `f` once its line is complete (the writer ends it with a newline), else 0.
pid_t read_pid(const std::filesystem::path& f) {
  std::ifstream in(f);
  std::string line;
  if (!std::getline(in, line) || in.eof()) return 0;
  try {
    return static_cast<pid_t>(std::stol(line));
  } catch (const std::exception&) {
    return 0;
  }
}

// Waits for the pid file a child writes; `limit` is a hang guard only.
pid_t await_pid(const std::filesystem::path& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  pid_t p = 0;
  while ((p = read_pid(f)) <= 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return p;
}

// A shell that ignores SIGTERM and starts a grandchild (which inherits the ignored signal);
// the grandchild's pid is written to `pid_file` once the trap is in place.
std::shared_ptr<util::Subprocess> stubborn_child(const std::filesystem::path& pid_file) {
  util::SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file.string()};
  auto p = util::Subprocess::start(o);
  EXPECT_GT(await_pid(pid_file), 0) << pid_file;
  return p;
}

// A shell that ends on SIGTERM; ready once its pid file is written.
std::shared_ptr<util::Subprocess> polite_child(const std::filesystem::path& pid_file) {
  util::SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 60", "sh", pid_file.string()};
  auto p = util::Subprocess::start(o);
  EXPECT_GT(await_pid(pid_file), 0) << pid_file;
  return p;
}

class CancelTest : public RegistryTest {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("jobs_cancel_" + std::to_string(::getpid()));
  void SetUp() override {
    RegistryTest::SetUp();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    RegistryTest::TearDown();
  }
};

TEST_F(CancelTest, StopOfOneJobEndsItsChildThatIgnoresTermAndItsGrandchild) {
  auto mine = stubborn_child(dir_ / "mine.pid");
  auto other = stubborn_child(dir_ / "other.pid");
  auto unowned = stubborn_child(dir_ / "unowned.pid");
  const pid_t grandchild = read_pid(dir_ / "mine.pid");
  ASSERT_GT(grandchild, 0);
  _register_cancelable_proc(mine, " job-a ");
  _register_cancelable_proc(other, "job-b");
  _register_cancelable_proc(unowned, "   ");  // blanks: no job, only a stop of everything reaches it

  _request_job_cancel({"job-a"});
  EXPECT_TRUE(_backup_cancel_requested("job-a"));
  EXPECT_FALSE(_backup_cancel_requested("job-b"));
  EXPECT_FALSE(_backup_cancel_requested());

  mine->wait(std::chrono::seconds(30));
  EXPECT_TRUE(wait_gone(mine->pid(), std::chrono::seconds(30)));
  EXPECT_TRUE(wait_gone(grandchild, std::chrono::seconds(30)));
  EXPECT_FALSE(other->has_exited());
  EXPECT_FALSE(unowned->has_exited());

  ASSERT_TRUE(_acquire_job("job-b"));
  _request_job_cancel({}, true);
  EXPECT_TRUE(_backup_cancel_requested());
  EXPECT_TRUE(_backup_cancel_requested("job-b"));
  EXPECT_FALSE(_backup_cancel_requested("job-z"));  // not running when the stop came
  other->wait(std::chrono::seconds(30));
  unowned->wait(std::chrono::seconds(30));
  EXPECT_TRUE(wait_gone(other->pid(), std::chrono::seconds(30)));
  EXPECT_TRUE(wait_gone(unowned->pid(), std::chrono::seconds(30)));
  const pid_t other_grandchild = read_pid(dir_ / "other.pid");
  ASSERT_GT(other_grandchild, 0);
  EXPECT_TRUE(wait_gone(other_grandchild, std::chrono::seconds(30)));
  _unregister_cancelable_proc(mine, "job-a");
  _unregister_cancelable_proc(other, "job-b");
  _unregister_cancelable_proc(unowned);
}

TEST_F(CancelTest, RequestsRecordTheRightStopState) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool all;
    bool global_after;
    std::vector<std::string> flagged;
    bool child_stopped;  // the child registered under "a"
  };
  const Case cases[] = {
      {"blanks only record nothing", {"", "  "}, false, false, {}, false},
      {"trimmed and deduplicated", {" a ", "", "b", "a"}, false, false, {"a", "b"}, true},
      {"empty list stops everything", {}, false, true, {}, true},
      {"all flag", {"a"}, true, true, {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    reset_registry_for_tests();
    const auto pid_file = dir_ / ("case" + std::to_string(n++) + ".pid");
    auto child = polite_child(pid_file);
    _register_cancelable_proc(child, "a");
    _request_job_cancel(c.ids, c.all);
    EXPECT_EQ(task_status_get("cancel_requested"), c.global_after) << c.name;
    for (const auto& id : c.flagged) EXPECT_TRUE(_backup_cancel_requested(id)) << c.name << " " << id;
    EXPECT_FALSE(_backup_cancel_requested("zz")) << c.name;  // never running: never stopped
    if (c.child_stopped) {
      const auto st = child->wait(std::chrono::seconds(30));
      ASSERT_TRUE(st) << c.name;
      EXPECT_EQ(st->signal, SIGTERM) << c.name;  // asked politely first
    } else {
      EXPECT_FALSE(child->has_exited()) << c.name;
    }
    _unregister_cancelable_proc(child, "a");
    child->terminate(std::chrono::milliseconds(0));
  }
  EXPECT_THROW(_raise_if_backup_cancelled(), BackupCancelled);  // the global flag of the last stop
  reset_registry_for_tests();
  EXPECT_NO_THROW(_raise_if_backup_cancelled());
}

TEST_F(CancelTest, UnregisterRemovesFromTheRightSets) {
  auto p = stubborn_child(dir_ / "p.pid");
  _register_cancelable_proc(nullptr, "x");  // nothing to do
  _register_cancelable_proc(p, "j");
  _unregister_cancelable_proc(p);  // without an id: removed from every job's set
  _kill_cancelable_procs("j");
  EXPECT_FALSE(p->has_exited());
  const pid_t grandchild = read_pid(dir_ / "p.pid");
  ASSERT_GT(grandchild, 0);
  p->terminate(std::chrono::milliseconds(100));
  EXPECT_TRUE(wait_gone(grandchild, std::chrono::seconds(30)));
}

}  // namespace
// A stop and the start of a step it must not split: whichever comes first decides, and only a
// stop that came during the step is told the job is finishing.
TEST_F(CancelTest, AStopBeforeAFinishingStepWinsAndOneDuringItIsToldItIsLate) {
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens before the step would start
    bool entered;
    bool stop_during;  // a stop of the job while the step runs
    std::vector<std::string> finishing;
  };
  const Case cases[] = {
      {"no stop", [] {}, true, false, {}},
      {"stop of the job first", [] { _request_job_cancel({"swap-1"}); }, false, false, {}},
      {"stop of everything first", [] { _request_job_cancel({}, true); }, false, false, {}},
      {"stop of another job first", [] { _request_job_cancel({"other"}); }, true, true, {"swap-1"}},
      {"stop during the step", [] {}, true, true, {"swap-1"}},
  };
  set_job_concurrency_source_for_tests([] { return std::optional<std::string>("2"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry_for_tests();
    ASSERT_TRUE(_acquire_job("swap-1"));
    ASSERT_TRUE(_acquire_job("other"));
    c.before();
    {
      const FinishingStep step("swap-1");
      EXPECT_EQ(step.entered(), c.entered);
      if (c.stop_during) {
        EXPECT_EQ(_request_job_cancel({"swap-1"}), c.finishing);
        EXPECT_EQ(_request_job_cancel({}, true), c.finishing) << "a stop of everything names it too";
        EXPECT_TRUE(_backup_cancel_requested("swap-1")) << "the stop stays recorded for the run's next step";
      }
    }
    // After the step a stop is an ordinary one again.
    EXPECT_TRUE(_request_job_cancel({"swap-1"}).empty());
  }
  set_job_concurrency_source_for_tests(nullptr);
}

}  // namespace brenmoor::app::jobs
