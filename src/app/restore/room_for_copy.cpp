/*
 * Compares the script's size with the free space of the file system that holds the server's data
 * folder. The folder is looked up first, then measured, then compared. A step that gets no answer
 * ends the check quietly, so a normal return means "fits" or "not measured".
 */
#include "app/restore/room_for_copy.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "app/jobs/task_status.h"
#include "db_engines/preflight.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace fs = std::filesystem;

namespace {

//! Where the server keeps its data, when that folder is on this machine and readable; else nothing.
std::optional<std::string> local_data_dir(const db_engines::Credentials& conn,
                                          db_engines::DatabaseLifecycle& life) {
  const std::string h = util::lower_ascii(util::trim(conn.host));
  if (!(h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1")) return std::nullopt;
  std::string dir;
  try {
    dir = life.data_directory().value_or("");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

void check_room_for_second_copy(const db_engines::Credentials& conn, db_engines::DatabaseLifecycle& life,
                                const std::string& sql_path, const std::string& db) {
  const auto dir = local_data_dir(conn, life);
  if (!dir) return;
  struct statvfs st {};
  if (::statvfs(dir->c_str(), &st) != 0) return;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  const auto free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  std::error_code ec;
  const auto need = static_cast<unsigned long long>(fs::file_size(sql_path, ec));
  // On failure file_size returns the largest value, which would read as a shortage, so ec is
  // tested first; an exact fit passes.
  if (ec || need <= free_bytes) return;
  throw db_engines::PreflightError(
      "disk_space",
      jobs::_task_msg("Not enough disk space on the database server for a second copy of {db}: {need} "
                      "needed, {free} free. The existing database was left unchanged.",
                      {{"db", db},
                       {"need", util::format_byte_size(static_cast<long long>(need))},
                       {"free", util::format_byte_size(static_cast<long long>(free_bytes))}}));
}

}  // namespace brenmoor::app::restore
