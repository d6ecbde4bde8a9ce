#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <thread>

#include "util/environment.h"

extern char** environ;

namespace brenmoor::util {
namespace {

#ifndef P_PIDFD
constexpr int kPidfdIdType = 3;
#else
constexpr int kPidfdIdType = P_PIDFD;
#endif

// Variables the panel itself holds secrets in; a child never inherits them.
constexpr std::array kSecretVariables = {
    "KELTO_PGPASSWORD",  "KELTO_PASSWORD", "KELTO_EMAIL_PASS", "KELTO_FERNET_KEY", "KELTO_SECRET_KEY",
    "KELTO_PG_PASSWORD", "PGPASSWORD",     "MYSQL_PWD",        "SQLCMDPASSWORD",
};

constexpr std::size_t kMaxStderrText = 4u << 20;
// The end of a long stderr is where a client says why it stopped: kept beside its start.
constexpr std::size_t kStderrTailText = 256u << 10;
constexpr std::size_t kMaxLine = 64u << 10;
constexpr int kCancelPollMs = 200;
constexpr int kDrainMs = 2000;

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int err) { return std::strerror(err); }

constexpr auto kGroupPoll = std::chrono::milliseconds(20);

// Whether a process of group `pgid` other than its (exited) leader still runs. The leader stays
// unreaped meanwhile, so the group id cannot pass to anyone else.
bool group_has_live_members(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == pgid) continue;
    // A process may end while it is read: any failure just means it is not there.
    const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    const std::string text(buf, static_cast<std::size_t>(got));
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    found = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return found;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves `fd` above the standard descriptors so the child's dup2 onto 0-2 always clears CLOEXEC.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() { close_fd(fd); }
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string resolve_program(const std::string& name, const Environment& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_var;
  if (auto p = env.get("PATH")) {
    path_var = *p;
  } else if (auto ours = environment_get("PATH")) {
    path_var = *ours;
  } else {
    path_var = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string found = find_program_on_path(name, path_var);
  if (found.empty()) throw SubprocessError("Program not found: " + name);
  return found;
}

int sleep_slice(std::optional<std::chrono::steady_clock::time_point> deadline, bool has_cancel) {
  int slice = has_cancel ? kCancelPollMs : -1;
  if (deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
            .count();
    left = std::max<long long>(left, 0);
    if (slice < 0 || left < slice) slice = static_cast<int>(left);
  }
  return slice;
}

// Bytes in a file, or in every file below a folder; 0 when absent.
std::uint64_t watched_bytes(const std::filesystem::path& p) {
  if (p.empty()) return 0;
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) {
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
  }
  std::uint64_t total = 0;
  for (std::filesystem::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += it->file_size(sec);
  }
  return total;
}

}  // namespace

std::string find_program_on_path(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view dir = path_var.substr(start, end - start);
    // An empty or relative entry would search the current folder (or one below it): never.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Environment

Environment Environment::inherit() {
  Environment env;
  // setenv elsewhere may reallocate environ: walk it only under the environment lock.
  std::lock_guard lock(environment_mutex());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.vars_.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const char* secret : kSecretVariables) env.unset(secret);
  return env;
}

Environment& Environment::set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos)
    throw std::invalid_argument("invalid environment variable: " + std::string(name.substr(0, 64)));
  vars_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
  return *this;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

Environment inherited_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                  const std::vector<std::string>& removals) {
  Environment env = Environment::inherit();
  for (const auto& name : removals) env.unset(name);
  for (const auto& [k, v] : additions) env.set(k, v);
  return env;
}

Environment empty_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  Environment env;
  for (const auto& [k, v] : additions) env.set(k, v);
  return env;
}

// ---------------------------------------------------------------------------------------------
// Subprocess

Subprocess::Subprocess(SubprocessOptions options) : opts_(std::move(options)) {}

std::shared_ptr<Subprocess> Subprocess::start(SubprocessOptions options) {
  std::shared_ptr<Subprocess> p(new Subprocess(std::move(options)));
  p->spawn();
  return p;
}

void Subprocess::spawn() {
  if (opts_.argv.empty() || opts_.argv[0].empty()) throw SubprocessError("No program given");
  for (const auto& a : opts_.argv)
    if (a.find('\0') != std::string::npos)
      throw SubprocessError("Argument with a NUL byte for " + opts_.argv[0]);

  const std::string program = resolve_program(opts_.argv[0], opts_.env);

  if (!opts_.cwd.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(opts_.cwd, ec))
      throw SubprocessError("Working folder does not exist: " + opts_.cwd.string());
  }

  FdGuard in, out, err_r, err_w, out_r, out_w;
  const std::string in_path = opts_.stdin_file.empty() ? "/dev/null" : opts_.stdin_file.string();
  in.fd = above_stdio(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw SubprocessError("Cannot open input file " + in_path + ": " + errno_text(errno));

  if (!opts_.stdout_file.empty()) {
    out.fd = above_stdio(::open(opts_.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0)
      throw SubprocessError("Cannot create output file " + opts_.stdout_file.string() + ": " +
                            errno_text(errno));
  } else if (opts_.capture_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SubprocessError("pipe: " + errno_text(errno));
    out_r.fd = above_stdio(fds[0]);
    out_w.fd = above_stdio(fds[1]);
    if (out_r.fd < 0 || out_w.fd < 0) throw SubprocessError("pipe: " + errno_text(errno));
  } else {
    out.fd = above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out.fd < 0) throw SubprocessError("Cannot open /dev/null: " + errno_text(errno));
  }
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SubprocessError("pipe: " + errno_text(errno));
    err_r.fd = above_stdio(fds[0]);
    err_w.fd = above_stdio(fds[1]);
    if (err_r.fd < 0 || err_w.fd < 0) throw SubprocessError("pipe: " + errno_text(errno));
  }
  FdGuard stop;
  stop.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop.fd < 0) throw SubprocessError("eventfd: " + errno_text(errno));

  // The child's end of a pipe that tells why it could not start (its errno); closed by exec.
  FdGuard report_r, report_w;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SubprocessError("pipe: " + errno_text(errno));
    report_r.fd = above_stdio(fds[0]);
    report_w.fd = above_stdio(fds[1]);
    if (report_r.fd < 0 || report_w.fd < 0) throw SubprocessError("pipe: " + errno_text(errno));
  }

  std::vector<char*> argv;
  for (auto& a : opts_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = opts_.env.entries();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything the child does before exec is a plain system call on values made here: no lock, no
  // allocation, nothing of this process's state it could find half-changed by another thread.
  const int in_fd = in.fd, out_fd = out.fd >= 0 ? out.fd : out_w.fd, err_fd = err_w.fd,
            report_fd = report_w.fd;
  const char* cwd = opts_.cwd.empty() ? nullptr : opts_.cwd.c_str();
  const char* path = program.c_str();
  char* const* child_argv = argv.data();
  char* const* child_envp = envp.data();
  const pid_t panel = ::getpid();
  // No handler of ours may run in the child before its signals are back to their defaults.
  sigset_t all, kept;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    int e = 0;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Own process group, so a stop ends the whole group; and it ends with the panel however the
    // panel ends (a kill included): a dump never goes on writing after its run is gone.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      e = errno;
    } else if (::getppid() != panel) {
      ::_exit(127);  // the panel ended before the line above could take effect
    } else if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      e = errno;
    } else {
      // Descriptors other libraries opened without O_CLOEXEC must not reach the child either.
      ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
      ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
      if (cwd && ::chdir(cwd) != 0) {
        e = errno;
      } else {
        // An empty mask: a parent that blocks or ignores SIGPIPE must not hand that to dump tools.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, child_argv, child_envp);
        e = errno;
      }
    }
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (pid < 0) throw SubprocessError("Cannot start " + program + ": " + errno_text(fork_errno));
  close_fd(report_w.fd);
  report_w.fd = -1;
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED);
    throw SubprocessError("Cannot start " + program + ": " + errno_text(child_errno));
  }

  // The child is not reaped by anyone else, so its pid cannot be reused before pidfd_open.
  int pidfd = sys_pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED);
    throw SubprocessError("pidfd_open: " + errno_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  pid_ = pid;
  pidfd_ = pidfd;
  stdout_pipe_ = out_r.fd;
  out_r.fd = -1;
  stderr_pipe_ = err_r.fd;
  err_r.fd = -1;
  stop_event_ = stop.fd;
  stop.fd = -1;
  // Our copies of the write ends close here (FdGuard), so EOF arrives when the child's group ends.
  try {
    // The child's start is its first sign of life: the stall limit counts from here.
    last_output_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    reader_ = std::thread([this] { reader_loop(); });
  } catch (...) {
    kill();
    poll_exit(-1);
    std::lock_guard lk(state_mutex_);
    reap_locked();
    close_fd(stdout_pipe_);
    close_fd(stderr_pipe_);
    close_fd(stop_event_);
    close_fd(pidfd_);
    throw;
  }
}

Subprocess::~Subprocess() {
  try {
    bool reaped;
    {
      std::lock_guard lk(state_mutex_);
      reaped = reaped_;
    }
    if (!reaped && pidfd_ >= 0) terminate();
    finish_io();
  } catch (...) {
  }
  close_fd(pidfd_);
  close_fd(stop_event_);
}

void Subprocess::reader_loop() {
  std::array<char, 65536> buf;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  bool out_open = stdout_pipe_ >= 0, err_open = stderr_pipe_ >= 0;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, stop_i = -1;
    if (out_open) {
      out_i = n;
      fds[n++] = {stdout_pipe_, POLLIN, 0};
    }
    if (err_open) {
      err_i = n;
      fds[n++] = {stderr_pipe_, POLLIN, 0};
    }
    if (!drain_deadline) {
      stop_i = n;
      fds[n++] = {stop_event_, POLLIN, 0};
    }
    int timeout = -1;
    if (drain_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_deadline -
                                                                        std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;  // someone outside the group still holds the pipe: give up
      timeout = static_cast<int>(left);
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    if (stop_i >= 0 && fds[stop_i].revents)
      drain_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t got = ::read(stdout_pipe_, buf.data(), buf.size());
      if (got > 0) {
        last_output_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        // Past the cap the pipe is still drained, so the child never blocks, but nothing is kept.
        const std::size_t room =
            stdout_text_.size() < opts_.stdout_limit ? opts_.stdout_limit - stdout_text_.size() : 0;
        const std::size_t n = static_cast<std::size_t>(got);
        stdout_text_.append(buf.data(), std::min(n, room));
        if (n > room) stdout_truncated_ = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
      }
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t got = ::read(stderr_pipe_, buf.data(), buf.size());
      if (got > 0) {
        last_output_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        handle_stderr_bytes(std::string_view(buf.data(), static_cast<std::size_t>(got)), false);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        err_open = false;
      }
    }
  }
  handle_stderr_bytes({}, true);
  close_fd(stdout_pipe_);
  close_fd(stderr_pipe_);
}

void Subprocess::handle_stderr_bytes(std::string_view data, bool eof) {
  if (opts_.capture_stderr) {
    const std::size_t head = std::min(data.size(), kMaxStderrText - stderr_text_.size());
    stderr_text_.append(data.substr(0, head));
    keep_stderr_end(data.substr(head));
  }
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      stderr_partial_.append(data.substr(pos));
      while (stderr_partial_.size() >= kMaxLine) {
        emit_stderr_line(stderr_partial_.substr(0, kMaxLine));
        stderr_partial_.erase(0, kMaxLine);
      }
      break;
    }
    stderr_partial_.append(data.substr(pos, nl - pos));
    std::string line = std::move(stderr_partial_);
    stderr_partial_.clear();
    emit_stderr_line(std::move(line));
    pos = nl + 1;
  }
  if (eof && !stderr_partial_.empty()) {
    std::string line = std::move(stderr_partial_);
    stderr_partial_.clear();
    emit_stderr_line(std::move(line));
  }
}

void Subprocess::keep_stderr_end(std::string_view past_head) {
  if (past_head.empty()) return;
  stderr_dropped_ += past_head.size();
  if (past_head.size() >= kStderrTailText) {
    stderr_end_.assign(past_head.substr(past_head.size() - kStderrTailText));
    return;
  }
  const std::size_t over = stderr_end_.size() + past_head.size();
  if (over > kStderrTailText) stderr_end_.erase(0, over - kStderrTailText);
  stderr_end_.append(past_head);
}

std::string Subprocess::stderr_text() const {
  if (stderr_dropped_ == 0) return stderr_text_;
  // The end's first line is cut unless it began at the window: its whole lines only.
  std::string_view end = stderr_end_;
  if (stderr_dropped_ > end.size()) {
    const auto nl = end.find('\n');
    end = nl == std::string_view::npos ? std::string_view() : end.substr(nl + 1);
  }
  const std::size_t skipped = stderr_dropped_ - end.size();
  std::string out = stderr_text_;
  if (skipped > 0) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[" + std::to_string(skipped) + " bytes of stderr not kept]\n";
  }
  out.append(end);
  return out;
}

void Subprocess::emit_stderr_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The tail holds the line before the observer hears of it, so an observer that reads the tail
  // finds the line there.
  if (opts_.stderr_tail_lines > 0) {
    std::lock_guard lk(tail_mutex_);
    stderr_tail_.push_back(line);
    while (stderr_tail_.size() > opts_.stderr_tail_lines) stderr_tail_.pop_front();
  }
  if (opts_.on_stderr_line) {
    try {
      opts_.on_stderr_line(line);
    } catch (...) {
      // A failing observer must not stop the draining of the pipe.
    }
  }
}

std::string Subprocess::stderr_tail() const {
  std::lock_guard lk(tail_mutex_);
  std::string out;
  for (const auto& l : stderr_tail_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

bool Subprocess::poll_exit(int timeout_ms) const {
  pollfd p{pidfd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool Subprocess::has_exited() const {
  {
    std::lock_guard lk(state_mutex_);
    if (reaped_) return true;
  }
  return poll_exit(0);
}

void Subprocess::signal_group(int sig) {
  std::lock_guard lk(state_mutex_);
  if (reaped_) return;
  // The leader is unreaped (at worst a zombie), so its pid and the group id are still ours; the
  // leader gets the signal through its pidfd, the rest of the group by the group id.
  sys_pidfd_send_signal(pidfd_, sig);
  ::kill(-pid_, sig);
}

void Subprocess::request_terminate() {
  {
    std::lock_guard lk(state_mutex_);
    if (!term_deadline_) term_deadline_ = std::chrono::steady_clock::now() + opts_.terminate_grace;
  }
  signal_group(SIGTERM);
}

void Subprocess::await_group_grace() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lk(state_mutex_);
    if (reaped_) return;
    deadline = term_deadline_;
  }
  // Only a stopped group gets its grace; a leader that simply ended takes its leftovers along.
  if (!deadline) return;
  while (std::chrono::steady_clock::now() < *deadline && group_has_live_members(pid_))
    std::this_thread::sleep_for(kGroupPoll);
}

void Subprocess::kill() { signal_group(SIGKILL); }

void Subprocess::reap_locked() {
  // Called only once the leader has exited (poll_exit), so waitid does not block under the lock.
  if (reaped_) return;
  // Members that outlive the leader (a background job of a shell) would keep our pipes open and
  // run on unwatched; end them while the group id cannot belong to anyone else.
  ::kill(-pid_, SIGKILL);
  siginfo_t si{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd_), &si, WEXITED);
  } while (r != 0 && errno == EINTR);
  reaped_ = true;
  if (r != 0) {
    status_.exit_code = -1;
  } else if (si.si_code == CLD_EXITED) {
    status_.exit_code = si.si_status;
  } else {
    status_.signaled = true;
    status_.signal = si.si_status;
    status_.exit_code = 128 + si.si_status;
  }
  if (stop_event_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_event_, &one, sizeof one);
  }
}

void Subprocess::finish_io() {
  std::lock_guard lk(io_mutex_);
  if (io_done_) return;
  if (reader_.joinable()) reader_.join();
  io_done_ = true;
}

std::optional<ExitStatus> Subprocess::wait(std::optional<std::chrono::milliseconds> limit,
                                           const CancelCheck& cancel) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  const auto stall_limit = opts_.stall_limit;
  for (;;) {
    {
      std::lock_guard lk(state_mutex_);
      if (reaped_) break;
    }
    if (cancel) {
      bool stop = false;
      try {
        stop = cancel();
      } catch (...) {
        stop = true;
      }
      if (stop) {
        ExitStatus st = terminate();
        st.cancelled = true;
        return st;
      }
    }
    int slice = sleep_slice(deadline, static_cast<bool>(cancel));
    if (stall_limit) {
      const int cap = static_cast<int>(std::clamp<long long>(stall_limit->count() / 4, 10, 1000));
      if (slice < 0 || slice > cap) slice = cap;
    }
    if (poll_exit(slice)) {
      await_group_grace();  // a leader that died on a stop must not cut its members' grace short
      std::lock_guard lk(state_mutex_);
      reap_locked();
      break;
    }
    if (stall_limit) {
      // Progress: a byte on a pipe (the reader marks it) or growth of the watched files (seen here,
      // across waits, so a caller that waits in slices is measured the same).
      const auto now = std::chrono::steady_clock::now();
      const auto bytes = watched_bytes(opts_.stdout_file) + watched_bytes(opts_.stall_watch_path);
      if (bytes != watched_seen_.exchange(bytes))
        last_output_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      const std::chrono::steady_clock::time_point last{
          std::chrono::steady_clock::duration(last_output_.load(std::memory_order_relaxed))};
      if (now - last >= *stall_limit) {
        ExitStatus st = terminate();
        st.stalled = true;
        return st;
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
  }
  finish_io();
  std::lock_guard lk(state_mutex_);
  return status_;
}

ExitStatus Subprocess::terminate(std::optional<std::chrono::milliseconds> grace) {
  const auto g = std::max(grace.value_or(opts_.terminate_grace), std::chrono::milliseconds(0));
  {
    std::lock_guard lk(state_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + g;
    if (!term_deadline_ || deadline < *term_deadline_) term_deadline_ = deadline;
  }
  request_terminate();
  if (!poll_exit(static_cast<int>(g.count()))) {
    kill();
    // Wait for the exit without the state lock, so has_exited() and stops elsewhere never block
    // behind a child that is slow to die; the reap below then finds it exited.
    poll_exit(-1);
  } else {
    // The leader ended within the grace; what is left of the grace belongs to the rest of the group.
    await_group_grace();
  }
  {
    std::lock_guard lk(state_mutex_);
    if (!reaped_) reap_locked();
  }
  finish_io();
  std::lock_guard lk(state_mutex_);
  return status_;
}

// ---------------------------------------------------------------------------------------------
// run

RunResult run(SubprocessOptions options, const RunOptions& run_options) {
  if (options.stdout_file.empty()) options.capture_stdout = true;
  options.capture_stderr = true;
  auto child = Subprocess::start(std::move(options));
  if (run_options.on_started) run_options.on_started(child);

  RunResult result;
  std::optional<ExitStatus> st = child->wait(run_options.timeout, run_options.cancel);
  if (!st) {
    st = child->terminate();
    result.timed_out = true;
  }
  result.exit_code = st->exit_code;
  result.signaled = st->signaled;
  result.signal = st->signal;
  result.cancelled = st->cancelled;
  result.stalled = st->stalled;
  result.stdout_text = child->stdout_text();
  result.stdout_truncated = child->stdout_truncated();
  result.stderr_text = child->stderr_text();
  result.stderr_tail = child->stderr_tail();
  return result;
}

}  // namespace brenmoor::util
