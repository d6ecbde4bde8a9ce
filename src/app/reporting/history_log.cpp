/*
 * Formats and appends the lines of the operation history, and reads their server and size fields
 * back. The convenience forms build a HistoryEntry and end in the one log_history that takes it,
 * which formats the line, then writes it under a process-wide lock. The "or_warn" forms wrap that
 * call for operations that must not fail because of their log line. The field parsers are strict:
 * text that does not fit gives an empty result, not a partial one.
 */
#include "app/reporting/history_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "app/core/state.h"
#include "app/reporting/text_util.h"
#include "metadata/servers.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::reporting {

namespace {

std::mutex g_history_lock;  // held over open, write and close: lines never interleave

}  // namespace

// A value without special characters, the empty one included, is returned unquoted. Otherwise say
// "hi", now becomes "say ""hi"", now". Line breaks stay inside the quotes, so one entry can span
// several physical lines and a reader must parse CSV rather than split at "\n".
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

// Fields 7 to 9 are found by position, so a later field forces the empty places before it. Servers
// 3 and 5 with 1024 bytes end the line in ",3;5,1024"; a job "j1" alone ends it in ",,,j1";
// servers alone add just ",3;5".
std::string history_line(const HistoryEntry& e, double epoch_seconds) {
  std::string line = _history_timestamp(epoch_seconds) + "," + csv_field(e.typ) + "," + csv_field(e.db) + "," +
                     csv_field(e.file) + "," + csv_field(e.status) + "," + csv_field(e.user);
  if (!e.server_ids.empty() || e.size_bytes || !e.job_id.empty()) {
    line += ',';
    for (std::size_t i = 0; i < e.server_ids.size(); ++i)
      line += (i ? ";" : "") + std::to_string(e.server_ids[i]);
  }
  if (e.size_bytes || !e.job_id.empty()) line += ",";
  // A negative size is written as 0, because parse_history_size takes digits only and would read
  // "-1" back as unknown.
  if (e.size_bytes) line += std::to_string(std::max<long long>(0, *e.size_bytes));
  if (!e.job_id.empty()) line += "," + csv_field(e.job_id);
  return line + "\n";
}

// The time is taken and the line built before the lock, which keeps the locked part down to file
// work. Threads that wait for the lock may therefore store lines slightly out of time order.
void log_history(const HistoryEntry& entry) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double secs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
  const std::string line = history_line(entry, secs);
  const fs::path path = core::history_path();
  std::lock_guard<std::mutex> g(g_history_lock);
  // The file is opened anew for each line, so one that was moved away is simply created again.
  // O_APPEND places the write at the current end of the file, even if another process has added to
  // it meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("log_history: cannot open " + path.string() + ": " + std::strerror(errno));
  ssize_t n;
  // Only a call interrupted before it wrote anything is repeated. A short write is not continued;
  // it is reported as an error below.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved at once, because close may overwrite errno before the message is built.
  const int werr = errno;
  const bool ok = n == static_cast<ssize_t>(line.size());
  // The close runs on both outcomes, so the descriptor is released even after a failed write. Its
  // own failure counts only when the write succeeded; otherwise the write's error is the one
  // reported.
  if (::close(fd) != 0 && ok) throw std::runtime_error("log_history: cannot write " + path.string());
  if (!ok)
    throw std::runtime_error("log_history: cannot write " + path.string() + ": " +
                             (n < 0 ? std::strerror(werr) : "short write"));
}

bool log_history_or_warn(const HistoryEntry& entry) {
  try {
    log_history(entry);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("history.csv: line not written ({} {} {}): {}", entry.typ, entry.db, entry.status, e.what());
    return false;
  }
}

namespace {

// The braces fill HistoryEntry by position, so reordering its fields would silently put values in
// the wrong columns here and in log_migration_history. The job id stays empty for the caller to
// set.
HistoryEntry entry_of(const std::string& typ, const std::string& db, const std::string& file,
                      const std::string& status, const std::string& user, std::optional<long long> server_id,
                      std::optional<long long> size_bytes) {
  HistoryEntry e{typ, db, file, status, user, {}, size_bytes};
  if (server_id) e.server_ids.push_back(*server_id);
  return e;
}

}  // namespace

void log_history(const std::string& typ, const std::string& db, const std::string& file,
                 const std::string& status, const std::string& user, std::optional<long long> server_id,
                 std::optional<long long> size_bytes) {
  log_history(entry_of(typ, db, file, status, user, server_id, size_bytes));
}

bool log_history_or_warn(const std::string& typ, const std::string& db, const std::string& file,
                         const std::string& status, const std::string& user, std::optional<long long> server_id,
                         std::optional<long long> size_bytes) {
  return log_history_or_warn(entry_of(typ, db, file, status, user, server_id, size_bytes));
}

// The order of the two ids carries meaning: the first belongs to the database field, the second to
// the file field, which holds the target database. A migration from server 3 to server 5 gives
// "3;5".
bool log_migration_history(long long source_server_id, const std::string& source_db, long long target_server_id,
                           const std::string& target_db, const std::string& status, const std::string& user,
                           std::optional<long long> size_bytes, const std::string& job_id) {
  return log_history_or_warn(HistoryEntry{
      "Migration", source_db, target_db, status, user, {source_server_id, target_server_id}, size_bytes, job_id});
}

// An id of 0 or below counts as not given and leads to the default server.
bool log_test_restore_history(std::optional<long long> server_id, const std::string& db, const std::string& file,
                              const std::string& status, const std::string& user,
                              std::optional<long long> size_bytes, const std::string& job_id) {
  std::optional<long long> sid = server_id && *server_id > 0 ? server_id : std::nullopt;
  if (!sid) {
    // A JSON null makes history_server_id choose the default server. If that lookup throws, the
    // line is still written, only without a server.
    try {
      sid = history_server_id(nlohmann::json());
    } catch (const std::exception& e) {
      spdlog::warn("history.csv: default server unknown: {}", e.what());
    }
  }
  HistoryEntry e = entry_of("TestRestore", db, file.empty() ? "-" : file, status, user, sid, size_bytes);
  e.job_id = job_id;
  return log_history_or_warn(e);
}

// One bad part empties the whole result. With "3;" the loop runs once more at the end of the text,
// finds an empty part and returns nothing, which is why its condition is "<=" and not "<".
std::vector<int> parse_history_servers(std::string_view field) {
  std::vector<int> out;
  const std::string text = util::trim(std::string(field));
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto semi = text.find(';', start);
    const std::string part = text.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // Nine digits at most keep the value within int, so stoi cannot overflow.
    if (part.empty() || part.size() > 9 || !util::is_all_digits(part)) return {};
    out.push_back(std::stoi(part));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// Eighteen digits at most fit in long long, so stoll cannot throw for range; longer numbers count
// as unknown.
std::optional<long long> parse_history_size(std::string_view field) {
  const std::string text = util::trim(std::string(field));
  if (text.empty() || text.size() > 18 || !util::is_all_digits(text)) return std::nullopt;
  return std::stoll(text);
}

// Two outcomes must stay apart: a value that names no server (null, blank text, a number of 0 or
// below) goes on to the default, while an unreadable one, such as a fraction, a boolean or a list,
// returns nothing at once.
std::optional<long long> history_server_id(const nlohmann::json& server_id) {
  long long id = 0;
  if (server_id.is_number_integer()) {
    id = server_id.get<long long>();
    if (id > 0 && !core::parse_id(server_id)) return std::nullopt;  // beyond the id range: no server
  } else if (server_id.is_string()) {
    const std::string t = util::trim(server_id.get<std::string>());
    if (!t.empty()) {
      const auto v = core::parse_id(t, true);
      if (!v) return std::nullopt;
      id = *v;
    }
  } else if (!server_id.is_null()) {
    return std::nullopt;
  }
  if (id > 0) return id;
  if (auto d = metadata::get_default_server_id()) return *d;
  return std::nullopt;
}

}  // namespace brenmoor::app::reporting
