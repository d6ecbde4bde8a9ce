#include "util/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::util;
using namespace std::chrono_literals;

namespace {

SubprocessOptions sh(const std::string& script) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Alive means present and not a zombie: an orphaned zombie may linger when nothing reaps it.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// A SIGKILLed process is gone once the kernel has run its exit; under load that takes a moment.
bool gone_within(pid_t pid, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until `file` holds a pid (written by a child script).
pid_t read_pid_file(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

RunOptions limit(std::chrono::milliseconds timeout) {
  RunOptions o;
  o.timeout = timeout;
  return o;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(Subprocess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    bool signaled;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, false, 0},
      {"exit 1", 1, false, 0},
      {"exit 42", 42, false, 0},
      {"kill -KILL $$", 128 + SIGKILL, true, SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM, true, SIGTERM},
  };
  for (const auto& c : cases) {
    RunResult r = run(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signaled, c.signaled) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.ok(), c.exit_code == 0) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(Subprocess, CancelEndsChildAndGrandchildWithinASecond) {
  auto dir = ScopedTempPath::folder();
  fs::path pid_file = dir.path() / "grandchild.pid";
  auto child = Subprocess::start(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30"));
  pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_alive(grandchild));

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = child->wait(std::nullopt, [&] { return stop.load(); });
  stopper.join();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->cancelled);
  EXPECT_TRUE(st->signaled);
  EXPECT_LT(seconds_since(t0), 1.2);
  EXPECT_TRUE(gone_within(grandchild));
}

TEST(Subprocess, LeftoverGroupMemberDoesNotHoldUpNormalExit) {
  // The shell exits at once while its background job keeps stderr open: the wait must not
  // hang on the pipe, and the leftover must not run on.
  auto dir = ScopedTempPath::folder();
  fs::path pid_file = dir.path() / "bg.pid";
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done >&2; exit 3"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stderr_tail, "done");
  EXPECT_LT(seconds_since(t0), 5.0);
  pid_t bg = read_pid_file(pid_file);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone_within(bg));
}

TEST(Subprocess, ChildIgnoringSigtermIsKilledAfterGrace) {
  std::mutex m;
  bool ready = false;
  auto o = sh("trap '' TERM; echo ready >&2; sleep 30");
  o.on_stderr_line = [&](std::string_view line) {
    std::lock_guard lk(m);
    if (line == "ready") ready = true;
  };
  auto child = Subprocess::start(std::move(o));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(m);
      if (ready) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  ExitStatus st = child->terminate(300ms);
  double took = seconds_since(t0);
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.exit_code, 128 + SIGKILL);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 3.0);
}

TEST(Subprocess, StopFromAnotherThreadWhileOwnerWaits) {
  // The job registry's pattern: the owner runs the child, a stop request ends it elsewhere.
  std::shared_ptr<Subprocess> registered;
  std::mutex m;
  std::thread stopper;
  RunOptions ro;
  ro.on_started = [&](const std::shared_ptr<Subprocess>& p) {
    std::lock_guard lk(m);
    registered = p;
    stopper = std::thread([p] {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(p->has_exited());
      p->request_terminate();
      std::this_thread::sleep_for(400ms);
      if (!p->has_exited()) p->kill();
    });
  };
  RunResult r = run(sh("sleep 30"), ro);
  stopper.join();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(registered->has_exited());
  registered->kill();  // after the reap: must not signal anything
}

TEST(Subprocess, StdoutToFileAndCaptured) {
  auto dir = ScopedTempPath::folder();
  fs::path out = dir.path() / "dump.sql";
  auto o = sh("head -c 52428800 /dev/zero");
  o.stdout_file = out;
  RunResult big = run(std::move(o));
  ASSERT_EQ(big.exit_code, 0) << big.stderr_text;
  EXPECT_EQ(fs::file_size(out), 52428800u);
  EXPECT_EQ(file_mode(out), 0600);
  EXPECT_TRUE(big.stdout_text.empty());

  RunResult small = run(sh("printf 'hello\\nworld'"));
  EXPECT_EQ(small.stdout_text, "hello\nworld");

  // Neither file nor capture: stdout is discarded, not mixed into ours.
  auto child = Subprocess::start(sh("echo discarded"));
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(child->stdout_text().empty());
}

TEST(Subprocess, StderrLinesArriveInOrderWhileRunning) {
  std::mutex m;
  std::vector<std::string> lines;
  auto o = sh("seq 1 1000 >&2; echo first-done >&2; sleep 30");
  o.on_stderr_line = [&](std::string_view l) {
    std::lock_guard lk(m);
    lines.emplace_back(l);
  };
  o.stderr_tail_lines = 3;
  auto child = Subprocess::start(std::move(o));
  bool seen_while_running = false;
  for (int i = 0; i < 300 && !seen_while_running; ++i) {
    {
      std::lock_guard lk(m);
      seen_while_running = !lines.empty() && lines.back() == "first-done";
    }
    if (!seen_while_running) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen_while_running);
  EXPECT_FALSE(child->has_exited());
  EXPECT_EQ(child->stderr_tail(), "999\n1000\nfirst-done");
  child->terminate();
  std::lock_guard lk(m);
  ASSERT_EQ(lines.size(), 1001u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1));
}

TEST(Subprocess, StderrLineEndsAndLastPartialLine) {
  std::vector<std::string> lines;
  auto o = sh("printf 'a\\r\\n\\nb' >&2");
  o.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
  RunResult r = run(std::move(o));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.stderr_text, "a\r\n\nb");
}

TEST(Subprocess, EnvironmentIsExplicit) {
  ::setenv("BRENMOOR_TEST_INHERITED", "yes", 1);
  ::setenv("KELTO_FERNET_KEY", "not-for-children", 1);
  struct Case {
    const char* name;
    Environment env;
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"added", inherited_environment({{"FOO", "bar baz"}}), "printf %s \"$FOO\"", "bar baz"},
      {"inherited", inherited_environment(), "printf %s \"$BRENMOOR_TEST_INHERITED\"", "yes"},
      {"removed", inherited_environment({}, {"BRENMOOR_TEST_INHERITED"}),
       "printf %s \"${BRENMOOR_TEST_INHERITED-gone}\"", "gone"},
      {"secret not inherited", inherited_environment(), "printf %s \"${KELTO_FERNET_KEY-gone}\"", "gone"},
      {"secret given on purpose", inherited_environment({{"PGPASSWORD", "pw"}}), "printf %s \"$PGPASSWORD\"",
       "pw"},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.env = c.env;
    RunResult r = run(std::move(o));
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.stderr_text;
    EXPECT_EQ(r.stdout_text, c.expected) << c.name;
  }
  // An empty environment is really empty (the shell would make up a PATH of its own).
  SubprocessOptions env_prog;
  env_prog.argv = {"/usr/bin/env"};
  env_prog.env = empty_environment();
  EXPECT_EQ(run(env_prog).stdout_text, "");
  env_prog.env = empty_environment({{"ONLY", "1"}});
  EXPECT_EQ(run(env_prog).stdout_text, "ONLY=1\n");

  ::unsetenv("KELTO_FERNET_KEY");
  ::unsetenv("BRENMOOR_TEST_INHERITED");
  EXPECT_THROW(Environment().set("A=B", "x"), std::invalid_argument);
  EXPECT_THROW(Environment().set("", "x"), std::invalid_argument);
}

TEST(Subprocess, ProgramLookupUsesChildPath) {
  auto dir = ScopedTempPath::folder();
  fs::path tool = dir.path() / "brenmoor-test-tool";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho from-tool\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  SubprocessOptions o;
  o.argv = {"brenmoor-test-tool"};
  o.env = inherited_environment({{"PATH", dir.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(run(o).stdout_text, "from-tool\n");
  o.env = empty_environment({{"PATH", "/nonexistent"}});
  EXPECT_THROW(run(o), SubprocessError);
}

TEST(Subprocess, WorkingFolderAndStdin) {
  auto dir = ScopedTempPath::folder();
  auto o = sh("pwd");
  o.cwd = dir.path();
  EXPECT_EQ(run(o).stdout_text, fs::canonical(dir.path()).string() + "\n");

  fs::path input = dir.path() / "in.sql";
  {
    std::ofstream f(input);
    f << "SELECT 1;\nSELECT 2;\n";
  }
  SubprocessOptions cat;
  cat.argv = {"cat"};
  cat.stdin_file = input;
  EXPECT_EQ(run(cat).stdout_text, "SELECT 1;\nSELECT 2;\n");

  // Without a stdin file the child reads /dev/null and does not hang on ours.
  cat.stdin_file.clear();
  RunResult r = run(cat, limit(5s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "");
}

TEST(Subprocess, TimeOut) {
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = run(sh("sleep 30"), limit(300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.signaled);
  EXPECT_LT(seconds_since(t0), 3.0);

  // wait with a limit leaves the child running for the caller to decide.
  auto child = Subprocess::start(sh("sleep 30"));
  EXPECT_FALSE(child->wait(100ms).has_value());
  EXPECT_FALSE(child->has_exited());
  EXPECT_TRUE(child->terminate().signaled);
}

TEST(Subprocess, StartFailuresGiveClearErrors) {
  auto dir = ScopedTempPath::folder();
  struct Case {
    const char* name;
    SubprocessOptions opts;
    std::string message_part;
  };
  SubprocessOptions missing_program;
  missing_program.argv = {"brenmoor-no-such-program"};
  SubprocessOptions missing_path;
  missing_path.argv = {"/nonexistent/pg_dump", "--version"};
  SubprocessOptions no_argv;
  auto bad_cwd = sh("true");
  bad_cwd.cwd = dir.path() / "absent";
  auto bad_stdin = sh("true");
  bad_stdin.stdin_file = dir.path() / "absent.sql";
  auto bad_stdout = sh("true");
  bad_stdout.stdout_file = dir.path() / "absent" / "out.sql";
  const Case cases[] = {
      {"missing program", missing_program, "Program not found: brenmoor-no-such-program"},
      {"missing path", missing_path, "Cannot start /nonexistent/pg_dump: No such file or directory"},
      {"no argv", no_argv, "No program given"},
      {"bad cwd", bad_cwd, "Working folder does not exist"},
      {"bad stdin", bad_stdin, "Cannot open input file"},
      {"bad stdout", bad_stdout, "Cannot create output file"},
  };
  for (const auto& c : cases) {
    try {
      run(c.opts);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SubprocessError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Subprocess, NoDescriptorLeaks) {
  // A descriptor opened without O_CLOEXEC (as some libraries do) must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int fixed = ::dup2(stray, 77);
  ::close(stray);
  ASSERT_EQ(fixed, 77);
  RunResult r = run(sh("if [ -e /proc/$$/fd/77 ]; then echo leaked; else echo clean; fi"));
  ::close(77);
  EXPECT_EQ(r.stdout_text, "clean\n");

  std::size_t before = open_fd_count();
  for (int i = 0; i < 100; ++i) {
    auto o = sh(i % 2 ? "echo out; echo err >&2" : "exit 1");
    RunResult x = run(std::move(o), limit(10s));
    ASSERT_FALSE(x.timed_out);
  }
  // Failed starts release what they opened, too.
  auto bad_stdout = sh("true");
  bad_stdout.stdout_file = "/nonexistent/out.sql";
  SubprocessOptions missing;
  missing.argv = {"/nonexistent/pg_dump"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_THROW(run(bad_stdout), SubprocessError);
    EXPECT_THROW(run(missing), SubprocessError);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Subprocess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 15; ++i) {
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        RunResult r = run(sh("echo " + want + "; echo " + want + " >&2"), limit(20s));
        if (r.exit_code == 0 && r.stdout_text == want + "\n" && r.stderr_tail == want) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 15);
}
