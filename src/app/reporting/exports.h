#pragma once
// The backup-list exports: a walk of each repository folder's backup files, the CSV list and the
// PDF summary of every repository.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/web.h"

namespace brenmoor::app::reporting {

struct BackupFileEntry {
  std::string db;
  std::string filename;
  long long size_kb = 0;
};

//! Calls `each` for every backup file (.kvz, .7z, .sql.7z, .sql.gz) in the database folders of
//! `root_path` (server_* folders hold database folders; any other folder is one). Folders whose
//! name begins with "_" or, lower-cased, with "role" are skipped; sub-folders of a database folder
//! are never entered. What cannot be read is logged and passed over. Never throws for I/O.
void _scan_repo_files(const std::string& root_path, const std::function<void(const BackupFileEntry&)>& each);
//! "0 KB", "<n> KB", "x.xx MB" from 1024 KiB, "x.xx GB" from 1048576 KiB.
std::string _format_size_kb(double size_kb);

struct DbStats {
  long long count = 0;
  long long total_kb = 0;
  std::optional<std::int64_t> last_days;  // days since 1970-01-01 of the newest name date
};
//! Repository label -> database name -> stats (sorted maps: the PDF lists them in code-point order).
using BackupSummary = std::map<std::string, std::map<std::string, DbStats>>;

//! The date of the first "_YYYY-MM-DD" in a file name, as days since the epoch; nothing when the
//! name has none or the date does not exist.
std::optional<std::int64_t> name_date_days(const std::string& file_name);
//! The summary PDF (A4 portrait) of a backup list in `lang`.
std::string _generate_backups_summary_pdf(const BackupSummary& summary, const std::string& lang);

core::Response export_csv(core::Request& req);
core::Response export_pdf(core::Request& req);

}  // namespace brenmoor::app::reporting
