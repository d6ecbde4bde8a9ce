#pragma once
// Clearing a repository's backup files and deleting chosen backups (JSON endpoints).
#include <optional>
#include <string>
#include <vector>

#include "app/core/web.h"

namespace brenmoor::app::repository_files {

//! POST /api/repository/clear {"repository_id", "confirm"}.
core::Response api_repository_clear(core::Request& req);
//! POST /api/repository/delete_backups {"repository_id", "items", "confirm", "delete_chain"}.
core::Response api_repository_delete_backups(core::Request& req);

//! Deletes the catalogue row of one native file of that server; without a server id no row is
//! touched (it would match other servers' rows). Returns the error text, nullopt on success.
std::optional<std::string> _delete_backup_artifact_row(const std::optional<long long>& server_id,
                                                       const std::optional<long long>& repository_id,
                                                       const std::string& database_name,
                                                       const std::string& file_name);

//! The names of the DIFF/LOG files whose chain starts at this native file (any depth), in chain
//! order; without a server id, the chains of that file name on every server count. Throws when the
//! catalogue cannot be read.
std::vector<std::string> dependent_native_files(const std::optional<long long>& server_id, const std::optional<long long>& repository_id,
                                                const std::string& database_name, const std::string& file_name);

}  // namespace brenmoor::app::repository_files
