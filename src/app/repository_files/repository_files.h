#pragma once
// Backup files in a repository: which files count as the program's backups, reaching a
// repository's folder for file work, and walking its backup files without leaving the root.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/repository.h"

namespace brenmoor::app::repository_files {

//! The endings (any letter case) of the backup files a restore can use.
inline const std::vector<std::string> _REPOSITORY_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".kvz"};

//! The ending of a sealed roles dump ("roles_<server>_<date>_<time>.sql.kvz"): an archive, but no
//! backup, so no cleanup or listing takes it for one.
inline constexpr std::string_view SEALED_ROLES_DUMP_SUFFIX = ".sql.kvz";
//! True for a file named as a sealed roles dump (any letter case).
bool is_sealed_roles_dump(std::string_view file_name);

//! True when `file_name` ends, in any letter case, with one of _REPOSITORY_BACKUP_EXTENSIONS, and
//! is no sealed roles dump.
bool is_repository_backup_file(std::string_view file_name);

//! The repository cannot be reached with its credentials ("Brak dostępu do repozytorium").
class RepositoryAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! The repository's path is no folder; what() is the translated text for the user.
class RepositoryNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Stored path and credentials of a repository bound for file work.
struct RepositoryIo {
  std::string path;  // for a bucket "s3://bucket[/prefix]"
  std::string username;
  std::string password;
  storage::Repository repo;  // every file operation below `path` goes through it
};

//! Opens the stored repository (nullopt when its path is empty or the id names no row) and checks
//! that its root answers with its login and is a folder. Throws RepositoryAccessError or
//! RepositoryNotFoundError; `lang` chooses the language of the not-found text.
std::optional<RepositoryIo> _prepare_repository_io(long long repository_id, std::string_view lang);

//! One backup file found by the walk; valid only inside the visit call.
struct BackupFileRef {
  std::string full_path;
  std::string name;
  int dir_fd = -1;  // open folder that holds `name`
  const storage::Repository* repo = nullptr;  // the walked repository: every file without a folder has one
};

//! Size in bytes of a file the walk gave; throws std::system_error when it cannot be read.
long long backup_file_size(const BackupFileRef& file);
//! Deletes a file the walk gave (the entry itself, never what a link points to); throws
//! std::system_error when it cannot be deleted.
void remove_backup_file(const BackupFileRef& file);
//! Removes the origin mark beside a deleted backup, if any; never throws.
void remove_origin_mark_beside(const BackupFileRef& file);

//! True for a folder (its names below the root) where the program puts backups: <db>,
//! <db>/native, server_<id>[_name]/<db> and server_<id>[_name]/<db>/native, outside the reserved
//! root folders. Files anywhere else are never the program's.
bool is_backup_layout_folder(const std::vector<std::string>& rel);

//! Walks the backup folders below `io.path` (is_backup_layout_folder), top down, and calls `visit`
//! for every regular file whose name is a backup file name. Symbolic links are neither followed nor
//! given, so the walk never leaves the root. A root that cannot be opened throws
//! RepositoryAccessError; a folder below it that cannot be read is passed to `on_unreadable` (path,
//! error text) and skipped. Shares and buckets are walked through the storage drivers.
void _repository_backup_files(
    const RepositoryIo& io, const std::function<void(const BackupFileRef&)>& visit,
    const std::function<void(const std::string& folder, const std::string& error)>& on_unreadable = {});

//! True when this process holds the local file open (a running backup or copy writes it). Always
//! false for shares and buckets, whose writers cannot be seen from here.
bool backup_file_in_use(const BackupFileRef& file);
bool local_file_in_use(const std::string& path);

//! What a clear did: every failure (and every skipped file in use) is one "<name>: <text>" entry.
struct ClearResult {
  long long deleted_count = 0;
  long long deleted_bytes = 0;
  std::vector<std::string> errors;
};
//! "OK", "PARTIAL" (something deleted, something failed) or "ERROR" (failures, nothing deleted).
std::string clear_status(const ClearResult& r);

//! Deletes the repository's backup files (_repository_backup_files), skipping files in use; the
//! clean-up page and the clear endpoint share it. nullopt when the repository has no usable path;
//! RepositoryAccessError / RepositoryNotFoundError from the preparation pass through.
std::optional<ClearResult> _clear_repository_backup_files(long long repository_id, std::string_view lang);

}  // namespace brenmoor::app::repository_files
