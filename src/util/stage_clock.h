#pragma once
// Where a run's time went: each mark closes a stage, one line for the log at the end.
#include <fmt/format.h>

#include <chrono>
#include <string>

namespace brenmoor::util {

class StageClock {
 public:
  void mark(const std::string& stage) {
    const auto now = std::chrono::steady_clock::now();
    text_ += (text_.empty() ? "" : ", ") + stage + " " +
             fmt::format("{:.2f}", std::chrono::duration<double>(now - last_).count()) + " s";
    last_ = now;
  }
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

}  // namespace brenmoor::util
