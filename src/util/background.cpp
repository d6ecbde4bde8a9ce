#include "util/background.h"

#include <spdlog/spdlog.h>

namespace brenmoor::util {

BackgroundWork::~BackgroundWork() {
  if (stop_and_join_for(exit_limit_) == 0) return;
  // Joining a thread that never returns would keep the process from ever ending (and the test
  // run's exit status with it); the process is going, so the thread goes with it.
  std::lock_guard lk(mu_);
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.detach();
  workers_.clear();
}

bool BackgroundWork::start(std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard lk(mu_);
    if (stopping_.load()) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Past their last step already; joined outside the lock, since what they captured is released
  // on their own thread and may itself start work.
  for (auto& w : finished)
    if (w.thread.joinable()) w.thread.join();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  if (stopping_.load()) return false;
  try {
    std::thread t([fn = std::move(fn), ended]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        spdlog::error("background work: {}", e.what());
      } catch (...) {
        spdlog::error("background work: unknown error");
      }
      fn = nullptr;  // what it captured goes before it counts as ended
      ended->store(true);
    });
    workers_.push_back(Worker{std::move(t), ended});
  } catch (const std::exception& e) {
    spdlog::warn("background work: no thread: {}", e.what());
    return false;
  }
  return true;
}

void BackgroundWork::refuse_new_work() {
  std::lock_guard lk(mu_);
  stopping_.store(true);
}

void BackgroundWork::stop_and_join() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    stopping_.store(true);
    all.swap(workers_);
  }
  // Joined outside the lock: a worker may itself ask stopping() or start nothing more.
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

std::size_t BackgroundWork::stop_and_join_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  refuse_new_work();
  for (;;) {
    std::list<Worker> finished;
    std::size_t left = 0;
    {
      std::lock_guard lk(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended->load()) finished.splice(finished.end(), workers_, it);
        it = next;
      }
      left = workers_.size();
    }
    for (auto& w : finished)
      if (w.thread.joinable()) w.thread.join();
    if (left == 0) return 0;
    if (std::chrono::steady_clock::now() >= until) {
      spdlog::error("background work: {} thread(s) still running when the stop's wait ended", left);
      return left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t BackgroundWork::running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_)
    if (!w.ended->load()) ++n;
  return n;
}

void BackgroundWork::reopen() {
  std::lock_guard lk(mu_);
  stopping_.store(false);
}

BackgroundWork& background_work() {
  static BackgroundWork owner;
  return owner;
}

}  // namespace brenmoor::util
