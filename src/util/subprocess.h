#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenmoor::util {

//! A child program could not be started (not found, bad working folder, unreadable stdin file...).
class SubprocessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The environment a child gets. Never the live process environment: always an explicit copy.
class Environment {
 public:
  //! Empty: the child sees no variables at all.
  Environment() = default;

  //! A copy of this process's environment without the panel's own secrets (KELTO_ passwords and
  //! keys, PGPASSWORD, MYSQL_PWD, SQLCMDPASSWORD): a child gets only the password it is given.
  static Environment inherit();

  //! Adds or replaces one variable. Throws std::invalid_argument for an empty name, a name with
  //! "=" or a NUL in name or value.
  Environment& set(std::string_view name, std::string_view value);
  //! Removes one variable (nothing when absent).
  Environment& unset(std::string_view name);
  //! The value, or nothing when absent.
  std::optional<std::string> get(std::string_view name) const;

  //! "NAME=value" entries, sorted by name.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

//! Our environment (without secrets, see Environment::inherit) plus `additions`, minus `removals`.
Environment inherited_environment(const std::vector<std::pair<std::string, std::string>>& additions = {},
                                  const std::vector<std::string>& removals = {});
//! The first executable `name` in the absolute folders of `path_var` (":"-separated; empty and
//! relative entries are skipped, never read as the current folder), or "" when none.
std::string find_program_on_path(std::string_view name, std::string_view path_var);
//! An empty environment with only `additions`.
Environment empty_environment(const std::vector<std::pair<std::string, std::string>>& additions = {});

//! Returns true when the job wants to stop. Called a few times per second from `wait`.
using CancelCheck = std::function<bool()>;
//! One stderr line without its line end. Called on the child's reader thread.
using LineCallback = std::function<void(std::string_view line)>;

struct SubprocessOptions {
  //! Program and arguments. A program name without "/" is looked up on the child environment's
  //! PATH (ours when it has none); never run through a shell.
  std::vector<std::string> argv;
  Environment env = Environment::inherit();
  //! Working folder; empty keeps ours.
  std::filesystem::path cwd;
  //! Stdin is this file; empty means /dev/null.
  std::filesystem::path stdin_file;
  //! Stdout goes to this file (created or truncated, mode 0600). Empty: see capture_stdout.
  std::filesystem::path stdout_file;
  //! Without stdout_file: true keeps stdout in memory (stdout_text), false sends it to /dev/null.
  bool capture_stdout = false;
  //! Bytes of captured stdout kept; the rest is read and dropped (stdout_truncated).
  std::size_t stdout_limit = 64u << 20;
  //! Called for every stderr line while the child runs, in order.
  LineCallback on_stderr_line;
  //! How many of the last stderr lines are kept for error messages.
  std::size_t stderr_tail_lines = 20;
  //! Keep the stderr text too: its first 4 MiB and its last lines (see stderr_text).
  bool capture_stderr = false;
  //! Time between SIGTERM and SIGKILL when the child is stopped.
  std::chrono::milliseconds terminate_grace{2000};
  //! `wait` stops the group (terminate) when the child shows no progress for this long: no byte
  //! on its pipes and no growth of stdout_file or stall_watch_path. The status has `stalled` set.
  std::optional<std::chrono::milliseconds> stall_limit;
  //! A file the child writes itself (or a folder, counted whole) whose growth counts as progress.
  std::filesystem::path stall_watch_path;
};

//! How a child ended.
struct ExitStatus {
  //! The exit code, or 128 + signal number when a signal ended it.
  int exit_code = -1;
  bool signaled = false;
  int signal = 0;
  //! True when `wait` stopped the child because the cancel check asked for it.
  bool cancelled = false;
  //! True when `wait` stopped the child because it made no progress for the stall limit.
  bool stalled = false;
};

//! A running child in its own process group. Every method may be called from any thread; the
//! job registry keeps a shared_ptr to stop it while the owner waits.
class Subprocess {
 public:
  //! Starts the child. Throws SubprocessError when it cannot be started.
  static std::shared_ptr<Subprocess> start(SubprocessOptions options);

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  //! Stops the child's group if it still runs (SIGTERM, grace, SIGKILL) and reaps it.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  //! The process group id (equal to pid()).
  pid_t pgid() const { return pid_; }

  //! Waits until the child ends. Returns nothing when `limit` passes first (the child keeps
  //! running). When `cancel` returns true the group is stopped (terminate) and the status has
  //! `cancelled` set; a child without progress for the options' stall limit is stopped the same
  //! way with `stalled` set. Output is complete once a status is returned.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                 const CancelCheck& cancel = {});

  //! True once the child has exited (it may not be reaped yet). Never blocks.
  bool has_exited() const;
  //! SIGTERM to the whole group; no-op once the child is reaped. The group then has the options'
  //! grace: a leader that ends first is not reaped (and its members not killed) before it passes.
  void request_terminate();
  //! SIGKILL to the whole group; no-op once the child is reaped.
  void kill();
  //! SIGTERM to the group, up to `grace` (the options' value when absent) for it to end, then
  //! SIGKILL; returns the reaped status. Grandchildren in the group end too.
  ExitStatus terminate(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  //! Captured stdout (capture_stdout); complete after wait returned a status.
  const std::string& stdout_text() const { return stdout_text_; }
  //! True when captured stdout passed stdout_limit; complete after wait returned a status.
  bool stdout_truncated() const { return stdout_truncated_; }
  //! Whole stderr (capture_stderr); complete after wait returned a status.
  //! The captured stderr: its first 4 MiB and, past them, its last whole lines (about 256 KiB)
  //! after a line naming how many bytes between were dropped. Only after the child's end.
  std::string stderr_text() const;
  //! The last stderr lines, joined with "\n"; may be read while the child runs.
  std::string stderr_tail() const;

 private:
  explicit Subprocess(SubprocessOptions options);
  void spawn();
  void reader_loop();
  void handle_stderr_bytes(std::string_view data, bool eof);
  void emit_stderr_line(std::string line);
  void keep_stderr_end(std::string_view past_head);
  // Reaps the leader once it has exited, after a SIGKILL to its group so no member outlives it.
  void reap_locked();
  bool poll_exit(int timeout_ms) const;
  void finish_io();
  void signal_group(int sig);
  // After a stop, until the grace deadline passes or no member of the group runs. Never locks
  // while it waits.
  void await_group_grace();

  SubprocessOptions opts_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_pipe_ = -1;
  int stderr_pipe_ = -1;
  int stop_event_ = -1;  // eventfd: the leader was reaped, drain and end the reader

  mutable std::mutex state_mutex_;  // guards reaped_ and status_; held while signalling the group
  bool reaped_ = false;
  ExitStatus status_;
  std::optional<std::chrono::steady_clock::time_point> term_deadline_;  // set by the first stop
  // steady_clock ticks of the last progress: the start, a byte read from either pipe (the reader
  // thread), growth of the watched files (seen by wait). Used by the stall limit.
  std::atomic<std::chrono::steady_clock::rep> last_output_{0};
  std::atomic<std::uint64_t> watched_seen_{0};

  std::mutex io_mutex_;  // guards the reader join
  std::thread reader_;
  bool io_done_ = false;

  std::string stdout_text_;
  bool stdout_truncated_ = false;
  std::string stderr_text_;
  std::string stderr_end_;        // the last bytes past the first 4 MiB
  std::size_t stderr_dropped_ = 0;  // bytes past the first 4 MiB, stderr_end_ included
  std::string stderr_partial_;
  mutable std::mutex tail_mutex_;
  std::deque<std::string> stderr_tail_;
};

//! Options of the one-shot `run`.
struct RunOptions {
  //! The child is stopped (terminate) after this long and the result has timed_out set.
  std::optional<std::chrono::milliseconds> timeout;
  CancelCheck cancel;
  //! Called right after the start, e.g. to register the child with its job.
  std::function<void(const std::shared_ptr<Subprocess>&)> on_started;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when signalled
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool stalled = false;  // stopped for want of progress (SubprocessOptions::stall_limit)
  std::string stdout_text;  // empty when stdout went to a file
  bool stdout_truncated = false;  // stdout passed the options' stdout_limit; the text is cut
  std::string stderr_text;
  std::string stderr_tail;  // last lines, for error messages
  //! A cut stdout is no success: the caller would read half an answer.
  bool ok() const {
    return exit_code == 0 && !signaled && !timed_out && !cancelled && !stalled && !stdout_truncated;
  }
};

//! Starts, waits and collects. Stdout is captured unless `options.stdout_file` is set; stderr is
//! always captured. Throws SubprocessError when the program cannot be started.
RunResult run(SubprocessOptions options, const RunOptions& run_options = {});

}  // namespace brenmoor::util
