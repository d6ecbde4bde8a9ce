#pragma once
// Where backups live in a repository (folder layout and S3 keys), which files are backups and of
// which day, the restore-target guards, and listing and choosing a database's backups.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "archive/backup_naming.h"
#include "storage/repository.h"

namespace brenmoor::app::repository_files {

using OptText = std::optional<std::string>;

// ---- layout ----
//! Root folders that are never database folders.
inline const std::vector<std::string> RESERVED_ROOT_FOLDERS = {"roles", "role", "_raporty", "_brenmoor"};
bool is_reserved_root_folder(const std::string& name);

//! A request's server id: a positive integer kept, 0/negative none; text of digits only gives its
//! value (also 0), anything else none.
std::optional<long long> _normalize_server_id_param(const std::optional<long long>& value);
std::optional<long long> _normalize_server_id_param(const OptText& value);

//! A positive given id, else the active repository, else the catalogue's fallback (metadata).
std::optional<long long> _effective_repository_id(const std::optional<long long>& repository_id);

//! The server and repository a listing of one database's backups reads.
struct ListingScope {
  std::optional<long long> sid, rid;
};
//! The normalised server id and the repository in force for a listing of `db`; nullopt when `db` is
//! no safe file name (the listing is then empty).
std::optional<ListingScope> listing_scope(const std::string& db, const OptText& server_id,
                                          const std::optional<long long>& repository_id);

//! The folder a new backup of the server is written to: `server_<id>_<clean name>`, or
//! `server_<id>` without a usable name.
std::string server_folder_for_writing(long long server_id, const OptText& server_name);
//! `server_<id>_<clean name>` (writing: from the catalogue, no storage access) or the first folder of
//! that server found in the local folder `backup_dir` (reading), else `server_<id>`. Throws
//! std::invalid_argument for a server id that is not an integer.
OptText get_server_folder_name(const OptText& server_id, const std::string& backup_dir, bool for_writing = false);
//! The first folder of the server found in the repository's root, else `server_<id>`; nullopt
//! without an id. Throws std::invalid_argument for a server id that is not an integer.
OptText get_server_folder_name(const storage::Repository& repo, const OptText& server_id);
//! Every entry of the repository's root that belongs to the server (`server_<id>` and
//! `server_<id>_<any>`), in listing order; `server_<id>` alone when none exists or the root cannot
//! be listed. A bucket answers from the first level of its keys.
std::vector<std::string> server_folder_names(const storage::Repository& repo, long long server_id);

struct ResolveOptions {
  bool for_writing = false;
  OptText kind;
  OptText subdir;
};
//! Full repository path of a backup file (existence not checked), in the repository's own form (a
//! bucket's "s3://bucket/prefix/..." too). For reading, when the server has
//! several folders, the one that holds the file is taken. Throws db_engines::PreflightError for an
//! unsafe name and RepositoryNotFoundError when the root cannot be reached.
std::string resolve_backup_file_path(const std::string& db_name, const std::string& file_name,
                                     const OptText& server_id = std::nullopt,
                                     const std::optional<long long>& repository_id = std::nullopt,
                                     const ResolveOptions& options = {});
//! The same in a repository already opened.
std::string resolve_backup_file_path(const storage::Repository& repo, const std::string& db_name,
                                     const std::string& file_name, const OptText& server_id = std::nullopt,
                                     const ResolveOptions& options = {});
//! The handle of a repository id as the runs use it: the stored repository for a positive id, else a
//! folder handle on the default backup folder (a share's with the runtime login).
storage::Repository repository_for(const std::optional<long long>& repository_id);
//! The same for work aimed at a chosen repository (a backup, a copy, a delete): a positive id that
//! names no usable stored repository throws metadata::RepositoryError, never giving the default
//! folder in its place.
storage::Repository chosen_repository(const std::optional<long long>& repository_id);
//! The default backup folder (the "backup_dir" setting, else the configured one) as a handle.
storage::Repository default_backup_folder();
//! The database's folders: root/db without a server id, else root/<each folder of the server>/db.
std::vector<std::string> database_folders(const storage::Repository& repo, const std::optional<long long>& server_id,
                                          const std::string& db);

// ---- kinds, names and dates ----
inline const std::vector<std::string> _RESTORE_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".kvz", ".sql"};
inline const std::vector<std::string> _NATIVE_BACKUP_EXTENSIONS = {".bak", ".diff", ".trn", ".qzenc"};
bool _is_restore_backup_file(const OptText& name);
bool _is_native_backup_file(const OptText& name);
bool _is_manageable_backup_file(const OptText& name);
bool _is_plain_sql_upload_file(const OptText& name);
std::optional<archive::LocalDateTime> parse_backup_datetime(const std::string& filename);
OptText _backup_date_from_filename(const std::string& filename);
std::string _backup_name_pattern();
std::string _backup_sql_filename(const std::string& db, const std::optional<long long>& server_id = std::nullopt,
                                 const std::optional<archive::LocalDateTime>& dt = std::nullopt,
                                 const std::string& time_resolution = "seconds");

// ---- guards (std::invalid_argument on refusal) ----
std::string _validate_db_name_for_engine(const OptText& name, const OptText& engine);
//! The server the restore goes to. Both ids known and different is refused; an id that is given
//! but is not a positive integer is refused too.
std::optional<long long> _enforce_restore_same_server(const OptText& source_server_id, const OptText& target_server_id,
                                                      const OptText& lang = std::nullopt);

// ---- listing and selection ----
//! Newest first by the date in the name (names without one after, by name descending).
void sort_backups_newest_first(std::vector<std::string>& names);
//! Restorable backups of `db`, newest first; with a server id from every folder of that server.
std::vector<std::string> list_backups(const std::string& db, const OptText& server_id = std::nullopt,
                                      const std::optional<long long>& repository_id = std::nullopt);
//! Days with backups, newest first, that the signed-in user (`session`; none outside a request) may
//! see.
std::vector<std::string> available_backup_dates(const std::optional<long long>& server_id,
                                                const std::optional<long long>& repository_id,
                                                const std::optional<nlohmann::json>& session);
//! The newest backup, or for "specific" the newest at or before the point. A point before every
//! dated backup, and a point with a UTC offset, throw std::invalid_argument.
OptText pick_backup_for_restore(const std::vector<std::string>& backups, const OptText& selection = "latest",
                                const OptText& point_iso = std::nullopt);
//! An ISO 8601 date or date and time without offset; none when it does not parse. Throws
//! std::invalid_argument for a UTC offset.
std::optional<archive::LocalDateTime> parse_point_in_time(const std::string& text);

}  // namespace brenmoor::app::repository_files
