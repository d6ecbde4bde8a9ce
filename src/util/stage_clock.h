#pragma once
// Where a run's time went: each mark closes a stage, one line for the log at the end, with the
// wall time of each stage and the CPU time the whole process spent in it (every thread's: a stage
// that waits on a server shows wall time and little CPU).
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

namespace brenmoor::util {

//! CPU seconds of this process so far, all threads.
inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class StageClock {
 public:
  //! Closes the stage running since the last mark (or since the clock was made) as `stage`.
  void mark(const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    const double cpu = process_cpu_seconds();
    text_ += fmt::format("{}{} {:.2f} s (cpu {:.2f} s)", text_.empty() ? "" : ", ", stage,
                         std::chrono::duration<double>(now - last_).count(), cpu - last_cpu_);
    last_ = now;
    last_cpu_ = cpu;
  }
  //! "stage 0.12 s (cpu 0.03 s), next 1.50 s (cpu 0.40 s)": every stage closed so far.
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double last_cpu_ = process_cpu_seconds();
  std::string text_;
};

}  // namespace brenmoor::util
