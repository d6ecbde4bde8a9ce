#pragma once
// The single-database backup run: dump, encrypted archive, upload into a repository, and the
// result record with its history line, metric, report and audit row.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::backup {

using Record = nlohmann::ordered_json;

//! What a SQL Server logical backup holds and leaves out; its report and monitor say so.
inline constexpr const char* MSSQL_LOGICAL_EXPORT_NOTE =
    "This SQL Server backup is a logical export: tables and rows only. Keys, indexes, constraints, defaults, "
    "views, procedures and triggers are not in it.";
//! Whole percentage 0-100 and the monitor text; may be called from the run's helper threads.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

struct BackupOptions {
  nlohmann::json server_id = nullptr;      // whole number or its text; null/0: the default server
  nlohmann::json repository_id = nullptr;  // whole number or its text; else the active repository
  bool send_email_report = true;
  bool batch_mode = false;
  ProgressCallback progress_callback{};
  std::optional<std::string> job_id{};
  bool send_gotify_report = false;
};

//! Backs up one database into one repository. Returns `backup_info` ("OK" or "ERROR"); after a
//! stop the cancelled record in batch mode, else nothing. Stage errors never escape as exceptions.
//! A SQL Server backup's record also carries `warnings`: what its export left out (untranslated).
std::optional<Record> run_backup(const std::string& db, const std::string& user, const BackupOptions& options = {});

//! Told after each block the archive beside a streamed dump has sealed: the block's number (from 0)
//! and the dump bytes packed; what it throws is the packer's failure, the dump going on. For tests
//! (an empty function: none).
void set_packed_block_hook_for_tests(std::function<void(std::size_t block, std::uint64_t packed)> hook);

//! Throws std::invalid_argument unless `db` can name a database of `engine` safely in a path and in
//! a client's argument list: not empty, no control character, no path separator, not "." or "..",
//! no leading "-", no "=" or "://" (a client would read a connection string), at most 63 bytes
//! for PostgreSQL and 64 for MySQL.
void validate_backup_db_name(const std::string& db, const std::string& engine);

//! "server_<id>_<name>": the server's folder in a repository (name cleaned, at most 50 characters).
std::string server_folder_name(long long server_id, const std::optional<std::string>& server_name);

//! The archive size as a percentage of the dump size: two decimals, at least one shown ("25.0").
std::string compression_ratio_text(long long archive_bytes, long long dump_bytes);

//! The status a backup's report mail gives in `lang`: "OK (compression: 3.5%)".
std::string backup_status_text(const std::string& lang, const std::string& ratio);

}  // namespace brenmoor::app::backup
