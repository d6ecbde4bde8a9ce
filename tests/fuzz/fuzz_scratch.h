#pragma once
// A private folder for a fuzz target's files that goes when the target's process ends, however it
// ends: libFuzzer leaves by _Exit on a crash, a timeout, an interrupt or the memory bound (past
// atexit), and a kill ends it outright. A helper process forked at start waits until the target's
// end closes a pipe, then removes the folder.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brenmoor::fuzz {

//! Makes the folder under the temporary folder, its name starting with `prefix`. Call it from
//! LLVMFuzzerInitialize: libFuzzer has started no thread yet, so the fork is safe.
inline std::filesystem::path make_scratch_folder(const std::string& prefix) {
  std::string folder = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(folder.data())) std::abort();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
  const pid_t helper = ::fork();
  if (helper < 0) std::abort();
  if (helper == 0) {
    // Out of the target's process group and deaf to the terminal's signals: it outlives the
    // target by the moment it takes to remove the folder.
    ::setsid();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(ends[1]);
    char c;
    for (ssize_t n; (n = ::read(ends[0], &c, 1)) != 0;)
      if (n < 0 && errno != EINTR) break;
    ::execl("/bin/rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(ends[0]);  // the write end stays open in the target alone, until it ends
  return folder;
}

}  // namespace brenmoor::fuzz
