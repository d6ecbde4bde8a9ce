#pragma once
// Bringing a backup from its repository into the restore staging folder and turning it into SQL.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/files.h"
#include "util/staging_budget.h"

namespace brenmoor::app::repository_files {

//! (local path in TEMP_DIR unique to the call and ending with `file`, size in KiB). The caller owns
//! the file.
std::pair<std::string, long long> _materialize_backup_archive(const std::string& db, const std::string& file,
                                                             const std::optional<std::string>& source_server_id,
                                                             const std::optional<long long>& repository_id);

//! The archive would unpack to more than the output cap.
class ExtractionTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Largest SQL output an untrusted 7-Zip archive may unpack to (default 64 GiB). Tests lower it.
std::uint64_t extraction_output_cap();
void set_extraction_output_cap_for_tests(std::uint64_t bytes);

//! How many times its own size an archive may unpack to; SQL dumps pack far less tightly.
inline constexpr std::uint64_t EXTRACTION_RATIO_LIMIT = 200;
//! The ratio bound never goes below this, so a small archive of a small dump always unpacks.
inline constexpr std::uint64_t EXTRACTION_RATIO_FLOOR = 64ull << 20;
//! The most an archive of `archive_bytes` may unpack to when `free_bytes` are free where it
//! unpacks: the smallest of the output cap, EXTRACTION_RATIO_LIMIT times its size (at least
//! EXTRACTION_RATIO_FLOOR) and half the free space.
std::uint64_t extraction_limit(std::uint64_t archive_bytes, std::uint64_t free_bytes);
//! extraction_limit for the archive at `archive_path` unpacking into `dir`.
std::uint64_t extraction_limit_for(const std::string& archive_path, const std::string& dir);
//! The message of an extraction stopped at `limit` bytes (in `lang`).
std::string extraction_too_large_text(std::uint64_t limit, const std::string& lang = "en");

//! An unpacking stopped because the staging budget (or its holder's share) could not take more.
class StagingFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! The message of an unpacking stopped by the staging budget after `bytes` (in `lang`).
std::string staging_full_text(std::uint64_t bytes, const std::string& lang = "en");
//! Bytes of the regular files under `dir`.
std::uint64_t staged_bytes_in(const std::string& dir);

//! The backup `file` is a .kvz archive (by its name).
bool _is_kvz_backup(const std::string& file);
//! The key a .kvz backup opens with: `encryption_key` when given, else the configured one;
//! std::invalid_argument when there is none.
std::string _kvz_backup_key(const std::optional<std::string>& encryption_key);
//! Decodes the .kvz archive into `output_path` as archive::extract_archive does (nothing there on
//! failure); with `staging`, the decoded bytes are taken from the staging budget as they land
//! (StagingFullError, in `lang`, when it cannot take them).
void extract_kvz_counted(const std::string& archive_path, const std::string& output_path, const std::string& key,
                         const std::function<bool()>& cancel, util::StagingClaim* staging,
                         const std::string& lang = "en");
//! A new private file in TEMP_DIR for SQL extracted from a backup.
util::ScopedTempPath _new_extract_target();

//! Path of the SQL file in TEMP_DIR extracted from the local archive; the caller owns it. `.kvz` (by
//! the backup's name) through the archive reader, everything else through 7-Zip in a private
//! folder. `cancel` returning true stops the extraction (archive::Cancelled). With `staging`, what
//! the extraction writes is taken from the staging budget as it grows (StagingFullError when the
//! budget cannot take it); the caller gives the claim back when it removes the file.
std::string _extract_sql_from_backup_file(const std::string& file, const std::string& local_archive_path,
                                          const std::optional<std::string>& encryption_key = std::nullopt,
                                          const std::function<bool()>& cancel = {},
                                          util::StagingClaim* staging = nullptr);

}  // namespace brenmoor::app::repository_files
