#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobs_fixture.h"
#include "util/subprocess.h"

namespace brenmoor::app::jobs {
namespace {

using testing::RegistryTest;
using Clock = std::chrono::steady_clock;

// Gone or a zombie waiting for its reaper.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  const auto close = s.rfind(')');
  return close == std::string::npos || (close + 2 < s.size() && s[close + 2] == 'Z');
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

// A shell that ignores SIGTERM and starts a grandchild (which inherits the ignored signal);
// the grandchild's pid is written to `pid_file`.
std::shared_ptr<util::Subprocess> stubborn_child(const std::filesystem::path& pid_file) {
  util::SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file.string()};
  auto p = util::Subprocess::start(o);
  for (int i = 0;
       i < 200 && (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p;
}

pid_t read_pid(const std::filesystem::path& f) {
  std::ifstream in(f);
  pid_t p = 0;
  in >> p;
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

  const auto t0 = Clock::now();
  _request_job_cancel({"job-a"});
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_TRUE(_backup_cancel_requested("job-a"));
  EXPECT_FALSE(_backup_cancel_requested("job-b"));
  EXPECT_FALSE(_backup_cancel_requested());

  mine->wait(std::chrono::seconds(5));
  EXPECT_TRUE(wait_gone(mine->pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(wait_gone(grandchild, std::chrono::seconds(5)));
  EXPECT_FALSE(other->has_exited());
  EXPECT_FALSE(unowned->has_exited());

  _request_job_cancel({}, true);
  EXPECT_TRUE(_backup_cancel_requested());
  EXPECT_TRUE(_backup_cancel_requested("job-z"));
  other->wait(std::chrono::seconds(5));
  unowned->wait(std::chrono::seconds(5));
  EXPECT_TRUE(wait_gone(other->pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(wait_gone(unowned->pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "other.pid"), std::chrono::seconds(5)));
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
    bool waits;
  };
  const Case cases[] = {
      {"blanks only record nothing", {"", "  "}, false, false, {}, false},
      {"trimmed and deduplicated", {" a ", "", "b", "a"}, false, false, {"a", "b"}, true},
      {"empty list stops everything", {}, false, true, {}, true},
      {"all flag", {"a"}, true, true, {}, true},
  };
  for (const auto& c : cases) {
    reset_registry_for_tests();
    const auto t0 = Clock::now();
    _request_job_cancel(c.ids, c.all);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(task_status_get("cancel_requested"), c.global_after) << c.name;
    for (const auto& id : c.flagged) EXPECT_TRUE(_backup_cancel_requested(id)) << c.name << " " << id;
    if (!c.global_after) {
      EXPECT_FALSE(_backup_cancel_requested("zz")) << c.name;
    }
    // One bounded wait per request, whatever the number of targets.
    if (c.waits) {
      EXPECT_GE(took, std::chrono::milliseconds(390)) << c.name;
      EXPECT_LT(took, std::chrono::milliseconds(790)) << c.name;
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(100)) << c.name;
    }
  }
  EXPECT_THROW(_raise_if_backup_cancelled("x"), BackupCancelled);
  reset_registry_for_tests();
  EXPECT_NO_THROW(_raise_if_backup_cancelled());
}

TEST_F(CancelTest, UnregisterRemovesFromTheRightSets) {
  auto p = stubborn_child(dir_ / "p.pid");
  _register_cancelable_proc(nullptr, "x");  // nothing to do
  _register_cancelable_proc(p, "j");
  _unregister_cancelable_proc(p);  // without an id: removed from every job's set
  const auto t0 = Clock::now();
  _kill_cancelable_procs("j");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_FALSE(p->has_exited());
  p->terminate(std::chrono::milliseconds(100));
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "p.pid"), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brenmoor::app::jobs
