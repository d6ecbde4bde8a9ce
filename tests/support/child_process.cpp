/*
 * Runs this binary again for a single test and sorts how it ended.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brenmoor::testing {

pid_t start_child_test(const std::string& test, const ChildVars& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env is full, since growth would move the strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  // The strings are built before the fork, so the child need not allocate. A failed execve exits
  // with 127, which wait_child reports as failed.
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

ChildEnd wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ChildEnd::failed;
  // Other signals, such as a crash, count as failed.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::whole : ChildEnd::failed;
}

}  // namespace brenmoor::testing
