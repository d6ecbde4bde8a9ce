/*
 * Watches a growing dump file from a background thread and reports its size as a percentage
 * between two bounds. _poll_growing_file_progress fills a shared PollState, starts the thread and
 * returns a handle; poll_loop then measures, reports and waits until the StopEvent is set or the
 * monitor says it is no longer running. The handle and the thread share the stop event and a Done
 * record, through which wait_for learns of the end without blocking in join.
 */
#include "archive/dump_progress.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brenmoor::archive {

void StopEvent::set() {
  {
    std::lock_guard lk(mu_);
    // Nothing sets the flag back to false, so an event serves for one stop and later waits return
    // at once.
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}

bool StopEvent::wait(double seconds) const {
  std::unique_lock lk(mu_);
  // The predicate covers an event set before the wait began and ignores spurious wake-ups.
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return set_; });
}

ProgressThread::~ProgressThread() { stop_and_join(); }

ProgressThread& ProgressThread::operator=(ProgressThread&& o) noexcept {
  if (this != &o) {
    // The old thread has to be joined first: assigning over a joinable std::thread ends the
    // program.
    stop_and_join();
    thread_ = std::move(o.thread_);
    done_ = std::move(o.done_);
    stop_ = std::move(o.stop_);
  }
  return *this;
}

// Must not run on the progress thread itself, for instance from a callback that destroys the
// handle: joining itself throws, and noexcept turns that into termination. The event may be the
// caller's own, so others who share it see the stop too.
void ProgressThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  if (stop_) stop_->set();
  thread_.join();  // the loop sees the event at its next wait at the latest
}

bool ProgressThread::wait_for(double seconds) {
  // Also protects the lines below from a null done_, as in a default-constructed or moved-from
  // handle.
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lk(done_->mu);
    if (!done_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return done_->ended; }))
      return false;
  }
  thread_.join();
  return true;
}

// 50 MiB gives the floor of 256 MiB and 100 MiB gives 400 MiB. The 0 for an unknown size makes
// poll_loop work without an estimate.
std::int64_t _pg_dump_size_estimate(std::int64_t db_size_bytes) {
  if (db_size_bytes <= 0) return 0;
  return std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(db_size_bytes) * 4.0),
                                268435456);
}

namespace {

// Owned jointly by the starter and the thread, and filled completely before the thread starts, so
// its fields need no lock of their own.
struct PollState {
  std::string path;
  std::shared_ptr<StopEvent> stop;
  int start, end;
  std::int64_t estimate;
  DumpMessageBuilder builder;
  DumpProgressFn on_progress;
  MonitorAccess monitor;
  WallClock clock;
  std::shared_ptr<ProgressThread::Done> done;
};

// A file that cannot be examined counts as empty, which covers the time before the dump creates
// it.
std::uint64_t size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void poll_loop(const std::shared_ptr<PollState>& s) {
  const double start_time = s->clock();
  double last_msg_at = 0.0;
  const int span = std::max(1, s->end - s->start);
  double effective = static_cast<double>(std::max<std::int64_t>(1, s->estimate));
  while (!s->stop->is_set()) {
    try {
      const std::uint64_t current = size_or_zero(s->path);
      int progress;
      if (current > 0 && s->estimate > 0) {
        // A dump close to its estimate raises the estimate. At 260,000,000 bytes of 268,435,456
        // the limit of 92 percent is passed, so the estimate becomes 306,800,000 and the ratio
        // about 0.85; between 10 and 90 that gives 10 + 67 = 77.
        if (static_cast<double>(current) > 0.92 * effective)
          effective = std::max(effective, std::floor(static_cast<double>(current) * 1.18));
        double ratio = std::min(0.98, static_cast<double>(current) / effective);
        progress = s->start + static_cast<int>(ratio * span);
      } else if (current > 0) {
        double elapsed = s->clock() - start_time;
        // Without an estimate, the larger of two guesses counts: 2 points plus 3 per full 40 MiB,
        // or 1 point per 12 seconds. 100 MiB after 60 seconds gives 8 against 5.
        int by_size = std::min<long long>(span - 1, 2 + 3 * static_cast<long long>(current / 41943040));
        int by_time = std::min<long long>(span - 1, static_cast<long long>(elapsed / 12));
        progress = s->start + std::max(by_size, by_time);
      } else {
        double elapsed = s->clock() - start_time;
        // While the file is empty, one point per 10 seconds, at most 4, shows that time is
        // passing.
        progress = s->start + std::min<int>(4, static_cast<int>(elapsed / 10));
      }
      // Stays below the upper bound; reaching it is left to the caller.
      progress = std::min(s->end - 1, std::max(s->start, progress));
      if (!s->monitor.running()) break;
      s->monitor.set_progress(progress);
      std::string msg;
      const double now = s->clock();
      // Text is rebuilt at most every 2 seconds once the file has content, but on each pass while
      // it is empty. Without an estimate the builder receives 1 as the third value.
      if (s->builder && (now - last_msg_at >= 2.0 || current == 0)) {
        msg = s->builder(current, progress, static_cast<std::uint64_t>(effective));
        if (!msg.empty() && s->monitor.running()) s->monitor.set_message(msg);
        last_msg_at = s->clock();
      }
      if (s->on_progress && s->monitor.running()) {
        // A failing callback is ignored, so it cannot end the polling; the outer catch does the
        // same for the rest of the pass.
        try {
          s->on_progress(progress, msg.empty() ? s->monitor.message() : msg);
        } catch (...) {
        }
      }
    } catch (...) {
    }
    if (s->stop->wait(1.5)) break;
  }
}

}  // namespace

ProgressThread _poll_growing_file_progress(const std::string& output_path,
                                           std::shared_ptr<StopEvent> stop_event, int progress_start,
                                           int progress_end, std::optional<std::int64_t> estimate_bytes,
                                           DumpMessageBuilder message_builder, DumpProgressFn on_progress,
                                           MonitorAccess monitor, WallClock clock) {
  auto state = std::make_shared<PollState>();
  state->path = output_path;
  state->stop = stop_event ? std::move(stop_event) : std::make_shared<StopEvent>();
  state->start = progress_start;
  state->end = progress_end;
  state->estimate = std::max<std::int64_t>(0, estimate_bytes.value_or(0));
  state->builder = std::move(message_builder);
  state->on_progress = std::move(on_progress);
  state->monitor = std::move(monitor);
  // Missing monitor functions are replaced by harmless defaults, because calling an empty
  // std::function throws.
  if (!state->monitor.running) state->monitor.running = [] { return true; };
  if (!state->monitor.message) state->monitor.message = [] { return std::string(); };
  if (!state->monitor.set_progress) state->monitor.set_progress = [](int) {};
  if (!state->monitor.set_message) state->monitor.set_message = [](const std::string&) {};
  state->clock = clock ? std::move(clock) : [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  state->done = std::make_shared<ProgressThread::Done>();
  ProgressThread t;
  t.done_ = state->done;
  t.stop_ = state->stop;
  t.thread_ = std::thread([state] {
    pthread_setname_np(pthread_self(), "backup-file-pro");  // names are cut to 15 characters
    poll_loop(state);
    // Set after poll_loop has returned, so a waiter that sees `ended` has only a brief join left.
    std::lock_guard lk(state->done->mu);
    state->done->ended = true;
    state->done->cv.notify_all();
  });
  return t;
}

}  // namespace brenmoor::archive
