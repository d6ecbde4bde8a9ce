#include "util/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "util/environment.h"
#include "util/files.h"

extern char** environ;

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

// Waits until `file` holds a whole line (a child script writes it with echo); 30 s is a hang guard.
std::string await_line(const fs::path& file) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return line;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// Waits until `file` holds a pid (written by a child script).
pid_t read_pid_file(const fs::path& file) {
  try {
    return static_cast<pid_t>(std::stol(await_line(file)));
  } catch (const std::exception&) {
    return 0;
  }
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

// Collects stderr lines and lets a test wait for one; 30 s is a hang guard.
struct LineWatch {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  LineCallback callback() {
    return [this](std::string_view l) {
      std::lock_guard lk(m);
      lines.emplace_back(l);
      cv.notify_all();
    };
  }
  bool await(const std::string& line) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 30s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  bool seen(const std::string& line) {
    std::lock_guard lk(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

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

TEST(Subprocess, CancelEndsChildAndGrandchild) {
  auto dir = ScopedTempPath::folder();
  fs::path pid_file = dir.path() / "grandchild.pid";
  auto child = Subprocess::start(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30"));
  pid_t grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_alive(grandchild));

  // The job wants to stop on the second poll: the wait is running by then.
  std::atomic<int> polls{0};
  auto st = child->wait(std::nullopt, [&] { return ++polls >= 2; });
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->cancelled);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);  // the polite stop was enough: no kill after a grace
  EXPECT_TRUE(gone_within(grandchild, 30s));
}

// A stop reaches every member of the group with SIGTERM before any SIGKILL: a member that
// cleans up on TERM gets to do it, even while the leader waits for it.
TEST(Subprocess, StopSendsSigtermToTheWholeGroupFirst) {
  auto dir = ScopedTempPath::folder();
  const fs::path ready = dir.path() / "ready", got = dir.path() / "got-term";
  // The leader survives TERM (its trap is set before the member exists, so a stop can never find it
  // without one); the first wait returns on the signal, the second waits for the member, and the
  // leader's own status is not the one an interrupted wait leaves behind.
  auto o = sh("trap ':' TERM; "
              "(trap 'echo term > \"$1\"; exit 0' TERM; echo up > \"$2\"; while :; do sleep 0.05; done) & "
              "wait; wait; exit 0");
  o.argv.insert(o.argv.end(), {"sh", got.string(), ready.string()});
  o.terminate_grace = 30s;  // hang guard: the member ends on TERM, then the leader
  auto child = Subprocess::start(std::move(o));
  ASSERT_EQ(await_line(ready), "up");
  ExitStatus st = child->terminate();
  EXPECT_EQ(await_line(got), "term");
  EXPECT_FALSE(st.signaled) << st.signal;  // the leader ignored TERM and ended by itself
  EXPECT_EQ(st.exit_code, 0);
}

// A leader that dies at once on TERM does not cut the rest of its group short: a member that takes a
// moment to clean up finishes before anything is killed, whether the stop comes from the owner or
// from another thread while the owner waits.
TEST(Subprocess, LeaderDyingOnTermLeavesTheGroupItsGrace) {
  struct Road {
    const char* name;
    bool from_other_thread;
  };
  for (const Road road : {Road{"terminate", false}, Road{"stop while the owner waits", true}}) {
    auto dir = ScopedTempPath::folder();
    const fs::path ready = dir.path() / "ready", got = dir.path() / "cleaned-up";
    auto o = sh("(trap 'sleep 0.3; echo done > \"$1\"; exit 0' TERM; echo up > \"$2\"; "
                "while :; do sleep 0.05; done) & wait");
    o.argv.insert(o.argv.end(), {"sh", got.string(), ready.string()});
    o.terminate_grace = 20s;  // hang guard: the member ends well before
    auto child = Subprocess::start(std::move(o));
    ASSERT_EQ(await_line(ready), "up") << road.name;
    ExitStatus st;
    if (road.from_other_thread) {
      std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        child->request_terminate();
      });
      st = *child->wait();
      stopper.join();
    } else {
      st = child->terminate();
    }
    // Read at once: the member's clean-up is already done when the status comes back.
    std::ifstream in(got);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "done") << road.name;
    EXPECT_TRUE(st.signaled) << road.name;
    EXPECT_EQ(st.signal, SIGTERM) << road.name;
  }
}

// The grace is a bound: a member that ignores TERM after its leader died is killed when it ends.
TEST(Subprocess, MemberIgnoringTermAfterItsLeaderDiedIsKilledAtTheGraceEnd) {
  auto dir = ScopedTempPath::folder();
  const fs::path pid_file = dir.path() / "member.pid", ready = dir.path() / "ready";
  // The member says it is ready only once it ignores TERM.
  auto child = Subprocess::start(sh("sh -c 'trap \"\" TERM; echo ready > \"$1\"; exec sleep 60' member '" +
                                    ready.string() + "' & echo $! > '" + pid_file.string() + "'; wait"));
  const pid_t member = read_pid_file(pid_file);
  ASSERT_GT(member, 0);
  ASSERT_EQ(await_line(ready), "ready");
  const auto start = std::chrono::steady_clock::now();
  ExitStatus st = child->terminate(600ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);  // the member had its grace
  EXPECT_LT(took, 10s);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_TRUE(gone_within(member));
}

TEST(Subprocess, LeftoverGroupMemberDoesNotHoldUpNormalExit) {
  // The shell exits at once while its background job keeps stderr open: the wait must not
  // hang on the pipe, and the leftover must not run on.
  auto dir = ScopedTempPath::folder();
  fs::path pid_file = dir.path() / "bg.pid";
  // The background job sleeps 30 s; a wait held up by its pipe would take that long.
  RunResult r = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done >&2; exit 3"), limit(20s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stderr_tail, "done");
  pid_t bg = read_pid_file(pid_file);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone_within(bg));
}

TEST(Subprocess, ChildIgnoringSigtermIsKilledAfterGrace) {
  LineWatch watch;
  // The shell notes the TERM and goes on; only the kill after the grace ends it.
  auto o = sh("trap 'echo got-term >&2' TERM; echo ready >&2; while :; do sleep 0.05; done");
  o.on_stderr_line = watch.callback();
  auto child = Subprocess::start(std::move(o));
  ASSERT_TRUE(watch.await("ready"));
  ExitStatus st = child->terminate(5s);
  EXPECT_TRUE(watch.seen("got-term"));  // TERM came first and the grace let the trap run
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.exit_code, 128 + SIGKILL);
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
      EXPECT_FALSE(p->has_exited());
      p->request_terminate();
    });
  };
  RunResult r = run(sh("sleep 30"), ro);
  stopper.join();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(registered->has_exited());
  registered->kill();  // after the reap: must not signal anything
}

TEST(Subprocess, CapturedStdoutIsCapped) {
  auto o = sh("head -c 300000 /dev/zero; echo done >&2");
  o.stdout_limit = 100000;
  RunResult r = run(std::move(o), limit(30s));
  EXPECT_EQ(r.exit_code, 0);            // the child was drained to its end, not blocked
  EXPECT_EQ(r.stderr_tail, "done");
  EXPECT_EQ(r.stdout_text.size(), 100000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_FALSE(r.ok());                  // half an answer is no success
  EXPECT_FALSE(run(sh("echo small")).stdout_truncated);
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
  LineWatch watch;
  auto o = sh("seq 1 1000 >&2; echo first-done >&2; sleep 30");
  o.on_stderr_line = watch.callback();
  o.stderr_tail_lines = 3;
  auto child = Subprocess::start(std::move(o));
  EXPECT_TRUE(watch.await("first-done"));  // seen while the child still runs
  EXPECT_FALSE(child->has_exited());
  EXPECT_EQ(child->stderr_tail(), "999\n1000\nfirst-done");
  child->terminate();
  std::lock_guard lk(watch.m);
  ASSERT_EQ(watch.lines.size(), 1001u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(watch.lines[i], std::to_string(i + 1));
}

TEST(Subprocess, StderrLineEndsAndLastPartialLine) {
  std::vector<std::string> lines;
  auto o = sh("printf 'a\\r\\n\\nb' >&2");
  o.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
  RunResult r = run(std::move(o));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.stderr_text, "a\r\n\nb");
}

// A client echoes a long statement before its error: the error at the end must survive.
TEST(Subprocess, LongStderrKeepsItsStartAndItsLastLines) {
  struct Case {
    const char* name;
    const char* script;
    bool cut;
  };
  const Case cases[] = {
      {"short: all of it", "printf 'first\\nERROR 2006 (HY000) at line 9: Server has gone away\\n' >&2", false},
      {"6 MiB line between", "printf 'first\\n' >&2; head -c 6291456 /dev/zero | tr '\\0' x >&2; "
                             "printf '\\nERROR 2006 (HY000) at line 9: Server has gone away\\n' >&2", true},
      {"many lines between", "printf 'first\\n' >&2; seq 1 2000000 >&2; "
                             "printf 'ERROR 2006 (HY000) at line 9: Server has gone away' >&2", true},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.capture_stderr = true;
    const RunResult r = run(std::move(o));
    ASSERT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.stderr_text.rfind("first\n", 0), 0u) << c.name;
    const std::string error = "\nERROR 2006 (HY000) at line 9: Server has gone away";
    EXPECT_NE(r.stderr_text.find(error), std::string::npos) << c.name;
    EXPECT_EQ(r.stderr_text.find("bytes of stderr not kept]") != std::string::npos, c.cut) << c.name;
    EXPECT_LT(r.stderr_text.size(), (4u << 20) + (300u << 10)) << c.name;
    if (c.cut) {
      // Only whole lines after the gap: the last kept line before the error is a whole number.
      const auto gap = r.stderr_text.find("bytes of stderr not kept]\n");
      const std::string after = r.stderr_text.substr(gap + 26, 12);
      EXPECT_TRUE(after.rfind("ERROR", 0) == 0 || after.find_first_not_of("0123456789\n") == std::string::npos)
          << c.name << ": " << after;
    }
  }
}

TEST(Subprocess, EnvironmentIsExplicit) {
  brenmoor::testing::ScopedEnv env{{"BRENMOOR_TEST_INHERITED", "yes"}, {"KELTO_FERNET_KEY", "not-for-children"}};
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

  EXPECT_THROW(Environment().set("A=B", "x"), std::invalid_argument);
  EXPECT_THROW(Environment().set("", "x"), std::invalid_argument);
}

// A child's copy of the environment is taken while other threads change it (the settings
// switch at run time): the copy never reads an environ that setenv has just replaced.
TEST(Subprocess, EnvironmentCopiedWhileItChanges) {
  brenmoor::testing::ScopedEnv restore;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("BRENMOOR_TEST_GROW_" + std::to_string(i));
  for (const auto& n : names) restore.set(n, std::optional<std::string>());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (const auto& n : names) environment_set(n, "v");  // each new name may grow environ
    done = true;
  });
  std::size_t copies = 0;
  while (!done) {
    Environment e = Environment::inherit();
    EXPECT_TRUE(e.get("PATH").has_value());
    ++copies;
  }
  writer.join();
  EXPECT_GT(copies, 0u);
  EXPECT_EQ(Environment::inherit().get(names.back()), "v");
}

TEST(Subprocess, PathLookupSkipsEmptyAndRelativeEntries) {
  auto dir = ScopedTempPath::folder();
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const fs::path& tool : {dir.path() / "brenmoor-here", bin / "brenmoor-here"}) {
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {":", ""},
      {"/nonexistent::/nonexistent", ""},
      {"bin", ""},
      {"./bin:.", ""},
      {bin.string(), (bin / "brenmoor-here").string()},
      {":" + bin.string(), (bin / "brenmoor-here").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program_on_path("brenmoor-here", c.path), c.expected) << c.path;
  fs::current_path(cwd);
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
  RunResult r = run(sh("sleep 30"), limit(300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.signaled);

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

// ---- a child ends with its panel ------------------------------------------------------------------

namespace {

//! This program again, running only SubprocessChild.StartsAProgramAndWaits with `pidfile`.
pid_t start_panel(const std::string& pidfile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("BRENMOOR_SUBPROCESS_PIDFILE=" + pidfile);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=SubprocessChild.StartsAProgramAndWaits";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// Runs in the child only: a "panel" that starts a long program from a worker thread, says its pid
// and waits for it.
TEST(SubprocessChild, StartsAProgramAndWaits) {
  const char* pidfile = std::getenv("BRENMOOR_SUBPROCESS_PIDFILE");
  if (!pidfile) GTEST_SKIP() << "started by the children test only";
  std::thread worker([pidfile] {
    auto p = Subprocess::start(sh("exec sleep 300"));
    { std::ofstream(std::string(pidfile) + ".tmp") << p->pid() << "\n"; }
    fs::rename(std::string(pidfile) + ".tmp", pidfile);
    p->wait();
  });
  worker.join();
  FAIL() << "the program ended before its panel";
}

// However the panel ends - killed, or ended by a signal it does not handle - the program it started
// ends with it, though it runs in a process group of its own and nobody stops it.
TEST(Subprocess, AChildEndsWithItsPanelHoweverThePanelEnds) {
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dir = fs::temp_directory_path() / ("brenmoor-pdeath-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path pidfile = dir / ("child_" + std::to_string(sig));
    fs::remove(pidfile);
    const pid_t panel = start_panel(pidfile.string());
    ASSERT_GT(panel, 0);
    pid_t child = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!child && std::chrono::steady_clock::now() < until) {
      std::ifstream in(pidfile);
      if (!(in >> child)) child = 0;
      if (!child) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0) << "the panel never started its program";
    ASSERT_TRUE(process_alive(child));
    ::kill(panel, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(panel, &status, 0), panel);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(gone_within(child, 5000ms)) << "the program outlived its panel";
    if (process_alive(child)) ::kill(child, SIGKILL);
    fs::remove_all(dir);
  }
}
