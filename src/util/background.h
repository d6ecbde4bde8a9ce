#pragma once
// An owner for background work: every thread it starts is joined before the owner goes, so no
// worker outlives the state it touches. The one exception is a thread stuck in a call that never
// returns (a driver that ignores its own time-out): the owner lets it go after its exit limit, so
// the process can still end.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brenmoor::util {

class BackgroundWork {
 public:
  //! `exit_limit`: how long the destructor waits for work that has not ended.
  explicit BackgroundWork(std::chrono::milliseconds exit_limit = std::chrono::seconds(10)) : exit_limit_(exit_limit) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  //! Stops and joins everything still running; what has not ended within the exit limit is logged
  //! and let go.
  ~BackgroundWork();

  //! Runs `fn` on a thread of this owner. False, with `fn` not run, once stopping or when no thread
  //! can be made. Threads that have ended are joined here. Never throws.
  bool start(std::function<void()> fn);
  //! True once stop_and_join began: long work polls it between its steps and returns early.
  bool stopping() const { return stopping_.load(); }
  //! Refuses new work from now on and joins nothing (the first step of a stop that must ask the
  //! running work to end before it waits for it).
  void refuse_new_work();
  //! Refuses new work, then waits for every started thread. May block as long as the slowest step
  //! of the work takes to see `stopping()`.
  void stop_and_join();
  //! As stop_and_join, but waits at most `limit`: work that still runs then stays owned (a later
  //! stop or the destructor joins it). Returns how many threads were left running.
  std::size_t stop_and_join_for(std::chrono::milliseconds limit);
  //! Threads started and not yet joined.
  std::size_t running() const;
  //! Lets work start again after stop_and_join (tests run several start-ups in one process).
  void reopen();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  std::atomic<bool> stopping_{false};
  std::chrono::milliseconds exit_limit_;
};

//! The process's owner of background work (first use makes it; it is gone, joined, before the
//! module state it was made after).
BackgroundWork& background_work();

}  // namespace brenmoor::util
