#pragma once
// A script file that another thread is still writing: what of it may be read so far, and how the
// writing ended. The writer reports; a reader waits for the bytes it needs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace brenmoor::db_engines {

//! The file being read failed while it was written (the writer holds the reason).
class ScriptFeedFailed : public std::runtime_error {
 public:
  ScriptFeedFailed() : std::runtime_error("the script file could not be written whole") {}
};

class ScriptFeed {
 public:
  //! [0, prefix) and [tail_from, size) are written; size 0 while the whole size is not known.
  void written(std::uint64_t prefix, std::uint64_t tail_from, std::uint64_t size) {
    std::lock_guard lock(mu_);
    prefix_ = std::max(prefix_, prefix);
    if (size > 0) {
      size_ = size;
      tail_from_ = tail_from;
    }
    cv_.notify_all();
  }
  //! The file is complete: `size` bytes, every one of them checked.
  void finish(std::uint64_t size) {
    std::lock_guard lock(mu_);
    prefix_ = size_ = size;
    tail_from_ = 0;
    state_ = State::complete;
    cv_.notify_all();
  }
  //! The writing failed or started again: nothing read from the file may be used.
  void fail() {
    std::lock_guard lock(mu_);
    state_ = State::failed;
    cv_.notify_all();
  }

  struct View {
    std::uint64_t prefix = 0;  // bytes readable from the start
    std::uint64_t size = 0;    // the whole size, 0 while unknown
    bool complete = false;
    bool failed = false;
  };
  //! Waits until more than `have` bytes are readable from the start, the file is complete or
  //! failed, or `stop` says so (asked every 100 ms).
  View wait_beyond(std::uint64_t have, const std::function<bool()>& stop) {
    return wait([&] { return prefix_ > have; }, stop);
  }
  //! Waits until the file's last `bytes` are readable (or all of it is), or it failed or `stop`.
  View wait_tail(std::uint64_t bytes, const std::function<bool()>& stop) {
    return wait([&] { return size_ > 0 && (prefix_ >= size_ || tail_from_ + bytes <= size_); }, stop);
  }
  View view() const {
    std::lock_guard lock(mu_);
    return current();
  }

 private:
  enum class State { writing, complete, failed };
  template <class Ready>
  View wait(Ready ready, const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    while (state_ == State::writing && !ready()) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (state_ != State::writing || ready()) break;
      lock.unlock();  // the stop check may take locks of its own
      const bool stopping = stop && stop();
      lock.lock();
      if (stopping) break;
    }
    return current();
  }
  View current() const { return {prefix_, size_, state_ == State::complete, state_ == State::failed}; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t prefix_ = 0, tail_from_ = 0, size_ = 0;
  State state_ = State::writing;
};

}  // namespace brenmoor::db_engines
