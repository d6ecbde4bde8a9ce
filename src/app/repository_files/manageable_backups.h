#pragma once
// Every logical and native backup of one database in one repository, as the management pages show
// and delete them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::repository_files {

struct ManageableBackup {
  std::string name;
  std::string kind;         // "logical" or "native"
  std::string backup_type;  // "logical", "full", "diff", "log"
  std::int64_t size_bytes = 0;
  std::string size_label;  // "—" when the size is unknown
  std::string date;        // "%Y-%m-%d %H:%M:%S" of the name's stamp, "" without one
  std::string day;         // "%Y-%m-%d", "" without one
  std::string uploaded_by;  // an upload's origin mark: who brought it in ("" for this panel's backups)
  std::string uploaded_at;  // and when, as the mark stores it (UTC)
  bool foreign = false;     // a logical file no record of this panel proves (not an upload either)
  bool operator==(const ManageableBackup&) const = default;
};

std::string _manageable_backup_type(const std::optional<std::string>& name, const std::optional<std::string>& kind);
ManageableBackup _enrich_manageable_entry(const std::string& name, const std::string& kind, std::int64_t size_bytes = 0);
//! File name -> size (> 0) from the `backup_artifacts` rows with status OK; empty on any error.
std::map<std::string, std::int64_t> _artifact_size_map(const std::string& db,
                                                       const std::optional<long long>& server_id = std::nullopt,
                                                       const std::optional<long long>& repository_id = std::nullopt);
//! Native entries first, then logical ones, each by name descending.
std::vector<ManageableBackup> list_manageable_backups(const std::string& db,
                                                      const std::optional<std::string>& server_id = std::nullopt,
                                                      const std::optional<long long>& repository_id = std::nullopt);
bool _db_has_manageable_backups(const std::string& db, const std::optional<std::string>& server_id = std::nullopt,
                                const std::optional<long long>& repository_id = std::nullopt);

}  // namespace brenmoor::app::repository_files
