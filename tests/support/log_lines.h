#pragma once
// The lines a test's code logs, kept while it lives (it is the default logger meanwhile).
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <vector>

namespace brenmoor::testing {

class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~LogLines() { spdlog::set_default_logger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  //! Whether a line holding `part` was logged since the last clear().
  bool has(const std::string& part) const {
    std::lock_guard lock(sink_->lines_lock);
    for (const auto& l : sink_->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_lock);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_lock;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard lock(lines_lock);
      lines.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace brenmoor::testing
