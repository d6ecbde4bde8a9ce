#pragma once
// This test program started again as a child process that runs one test of its own, with more
// variables in its environment: what a kill (SIGKILL) of a running panel leaves is then real.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace brenmoor::testing {

using ChildVars = std::vector<std::pair<std::string, std::string>>;

//! Starts this program with `--gtest_filter=<test>` and the environment plus `vars`; its pid.
pid_t start_child_test(const std::string& test, const ChildVars& vars);

//! How a child ended.
enum class ChildEnd { killed, whole, failed };
//! Waits for `pid` to end.
ChildEnd wait_child(pid_t pid);

}  // namespace brenmoor::testing
