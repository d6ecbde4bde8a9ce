/*
 * Appends one comma-separated line per call to the history file, stamped with local time. Line
 * breaks inside a field become spaces, and one lock covers the existence check, the header and the
 * write, so a new file gets its header exactly once within this process. A failed open or write is
 * thrown to the caller.
 */
#include "app/repository_files/history_log.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/core/state.h"

namespace brenmoor::app::repository_files {

namespace {

std::mutex g_history_lock;  // one line at a time, never interleaved

std::string one_line(std::string s) {
  for (auto& ch : s)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return s;
}

std::string local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void log_history(const std::string& type, const std::string& database, const std::string& file,
                 const std::string& status, const std::string& user) {
  const auto& path = core::history_path();
  const std::string line = local_now() + "," + one_line(type) + "," + one_line(database) + "," +
                           one_line(file) + "," + one_line(status) + "," + one_line(user) + "\n";
  std::lock_guard<std::mutex> g(g_history_lock);
  std::error_code ec;
  // Asked before the stream opens: append mode creates a missing file, so a later check would
  // never find it fresh.
  const bool fresh = !std::filesystem::exists(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw std::runtime_error("log_history: cannot open " + path.string());
  if (fresh) out << HISTORY_HEADER << "\n";
  out << line;
  // Pushes the buffer out, so that the check below sees a failed write.
  out.flush();
  if (!out) throw std::runtime_error("log_history: cannot write " + path.string());
}

}  // namespace brenmoor::app::repository_files
