#pragma once
// The benches' shell pipelines (the other tool's side, `pg_dump | xz`): run by bash with pipefail,
// so a dump that fails ahead of a compressor that exits 0 fails the pipeline.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brenmoor::bench {

//! The bash line that runs `pipeline` and exits with the status of its first failed stage (0 when
//! every stage exited 0), naming each stage's status on stderr when one failed.
inline std::string pipefail_line(const std::string& pipeline) {
  return "set -o pipefail; " + pipeline +
         "\nstatuses=(\"${PIPESTATUS[@]}\"); for s in \"${statuses[@]}\"; do if [ \"$s\" != 0 ]; then "
         "echo \"pipeline failed: stage statuses ${statuses[*]}\" >&2; exit \"$s\"; fi; done; exit 0";
}

//! Runs `pipeline` under bash with pipefail; its exit status (128 + n after signal n), -1 when it
//! could not be started.
inline int run_pipeline(const std::string& pipeline) {
  const std::string line = pipefail_line(pipeline);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace brenmoor::bench
