#pragma once
// Expected dump size and a background thread that turns a growing dump file into a percentage.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brenmoor::archive {

//! The monitor fields the progress thread uses; each call must be thread-safe on its own.
struct MonitorAccess {
  std::function<bool()> running;
  std::function<std::string()> message;
  std::function<void(int)> set_progress;
  std::function<void(const std::string&)> set_message;
};

//! An event the caller sets to stop the thread; waitable with a time-out.
class StopEvent {
 public:
  void set();
  bool is_set() const;
  //! True when set (at once or within `seconds`).
  bool wait(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

//! (current bytes, percent, effective estimate) -> monitor text, or "" for none.
using DumpMessageBuilder = std::function<std::string(std::uint64_t, int, std::uint64_t)>;
using DumpProgressFn = std::function<void(int, const std::string&)>;
//! Seconds since the epoch, with fractions (injectable for tests).
using WallClock = std::function<double()>;

//! The running progress thread; joins (or detaches, see wait_for) when asked. Everything the
//! thread uses is owned by the thread itself, so the handle may go away before it ends.
class ProgressThread {
 public:
  ProgressThread() = default;
  ProgressThread(ProgressThread&&) = default;
  ProgressThread& operator=(ProgressThread&&) = default;
  ~ProgressThread();
  //! Waits at most `seconds` for the thread to end; true when it ended. A thread still running
  //! then is left to end on its own.
  bool wait_for(double seconds);
  bool joinable() const { return thread_.joinable(); }

 private:
  friend ProgressThread _poll_growing_file_progress(const std::string&, std::shared_ptr<StopEvent>, int, int,
                                                    std::optional<std::int64_t>, DumpMessageBuilder,
                                                    DumpProgressFn, MonitorAccess, WallClock);
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

//! pg_database_size of `dbname` on the server, or 0 on any failure (logged at debug level).
std::int64_t _pg_database_size_bytes(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password,
                                     const std::string& dbname);
//! max(4 x size, 256 MiB), or 0 for a size of 0 or less.
std::int64_t _pg_dump_size_estimate(std::int64_t db_size_bytes);

//! Starts the "backup-file-progress" thread on `output_path`.
ProgressThread _poll_growing_file_progress(const std::string& output_path,
                                           std::shared_ptr<StopEvent> stop_event, int progress_start,
                                           int progress_end, std::optional<std::int64_t> estimate_bytes,
                                           DumpMessageBuilder message_builder, DumpProgressFn on_progress,
                                           MonitorAccess monitor, WallClock clock = {});

}  // namespace brenmoor::archive
