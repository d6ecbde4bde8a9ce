#include "app/reporting/history_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "app/core/state.h"
#include "app/reporting/text_util.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::reporting {

namespace {

std::mutex g_history_lock;  // held over open, write and close: lines never interleave

}  // namespace

std::string csv_field(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string _history_timestamp(double epoch_seconds) {
  return text::time_with_micros(epoch_seconds, "%Y-%m-%d %H:%M:%S", false);
}

void log_history(const std::string& typ, const std::string& db, const std::string& file,
                 const std::string& status, const std::string& user, std::optional<long long> server_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double secs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
  const std::string line = _history_timestamp(secs) + "," + csv_field(typ) + "," + csv_field(db) + "," +
                           csv_field(file) + "," + csv_field(status) + "," + csv_field(user) +
                           (server_id ? "," + std::to_string(*server_id) : std::string()) + "\n";
  const fs::path path = core::history_path();
  std::lock_guard<std::mutex> g(g_history_lock);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("log_history: cannot open " + path.string() + ": " + std::strerror(errno));
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int werr = errno;
  const bool ok = n == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0 && ok) throw std::runtime_error("log_history: cannot write " + path.string());
  if (!ok)
    throw std::runtime_error("log_history: cannot write " + path.string() + ": " +
                             (n < 0 ? std::strerror(werr) : "short write"));
}

bool log_history_or_warn(const std::string& typ, const std::string& db, const std::string& file,
                         const std::string& status, const std::string& user, std::optional<long long> server_id) {
  try {
    log_history(typ, db, file, status, user, server_id);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("history.csv: nie zapisano wpisu ({} {} {}): {}", typ, db, status, e.what());
    return false;
  }
}

std::optional<long long> history_server_id(const nlohmann::json& server_id) {
  long long id = 0;
  if (server_id.is_number_integer()) {
    id = server_id.get<long long>();
  } else if (server_id.is_string()) {
    const std::string t = util::trim(server_id.get<std::string>());
    if (!t.empty()) {
      if (t.size() > 18 || !util::is_all_digits(t)) return std::nullopt;
      id = std::stoll(t);
    }
  } else if (!server_id.is_null()) {
    return std::nullopt;
  }
  if (id > 0) return id;
  if (auto d = metadata::get_default_server_id()) return *d;
  return std::nullopt;
}

}  // namespace brenmoor::app::reporting
