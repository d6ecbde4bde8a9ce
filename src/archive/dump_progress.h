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

//! The running progress thread. Its callbacks may hold the caller's state, so the handle never
//! lets it outlive itself: going away (or being assigned over) sets the stop event and joins.
class ProgressThread {
 public:
  ProgressThread() = default;
  ProgressThread(ProgressThread&&) = default;
  ProgressThread& operator=(ProgressThread&& o) noexcept;
  ~ProgressThread();
  //! Waits at most `seconds` for the thread to end; true when it ended (and was joined). A thread
  //! still running stays with the handle.
  bool wait_for(double seconds);
  bool joinable() const { return thread_.joinable(); }

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };

 private:
  void stop_and_join() noexcept;
  friend ProgressThread _poll_growing_file_progress(const std::string&, std::shared_ptr<StopEvent>, int, int,
                                                    std::optional<std::int64_t>, DumpMessageBuilder,
                                                    DumpProgressFn, MonitorAccess, WallClock);
  std::thread thread_;
  std::shared_ptr<Done> done_;
  std::shared_ptr<StopEvent> stop_;
};

//! The database's size on disk comes from the engine layer (db_engines::_pg_database_size_bytes).
//! max(4 x size, 256 MiB), or 0 for a size of 0 or less.
std::int64_t _pg_dump_size_estimate(std::int64_t db_size_bytes);

//! Starts the "backup-file-progress" thread on `output_path`.
ProgressThread _poll_growing_file_progress(const std::string& output_path,
                                           std::shared_ptr<StopEvent> stop_event, int progress_start,
                                           int progress_end, std::optional<std::int64_t> estimate_bytes,
                                           DumpMessageBuilder message_builder, DumpProgressFn on_progress,
                                           MonitorAccess monitor, WallClock clock = {});

}  // namespace brenmoor::archive
