#include "util/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace brenmoor::util {

void setup_logging(const std::filesystem::path& log_file, bool verbose) {
  static std::mutex m;
  std::lock_guard g(m);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  if (!log_file.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(log_file.parent_path(), ec);
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false));
    } catch (const spdlog::spdlog_ex&) {
      // No writable log file: the console still gets every line.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("brenmoor", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %v");
  logger->set_level(verbose ? spdlog::level::info : spdlog::level::warn);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void set_verbose_logging(bool verbose) {
  spdlog::default_logger()->set_level(verbose ? spdlog::level::info : spdlog::level::warn);
}

}  // namespace brenmoor::util
