#pragma once
// The handle's own implementation, for src/storage/ alone: path forms of folders and shares, and the
// share and volume calls the handle makes with the login it carries. Every credential is passed in;
// nothing here reads a login from anywhere else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/repository.h"

namespace brenmoor::storage {

//! True for "s3://..." paths.
bool is_s3_path(const std::string& path);
//! True for a share path reached through libsmbclient (every share, except on Windows).
bool uses_smbclient_io(const std::string& path);
//! UNC form (after registering the server's session when a user name is given) for a library share
//! path; the lexically normalised path otherwise.
std::string _io_path(const std::string& path, const std::string& username, const std::string& password);
std::string _local_abs(const std::string& path);
//! Folder and share paths joined in the separator of their kind ("\" once a share is among them;
//! else "/", where a part that starts with "/" begins anew).
std::string join_path(const std::vector<OptText>& parts);
template <typename... T>
std::string join_path(const T&... parts) {
  return join_path(std::vector<OptText>{OptText(parts)...});
}

//! A local file written to a share path with a fresh session of this login; one retry with another
//! fresh session when the server refuses the logon. Throws std::runtime_error without a user name.
void _upload_local_to_smb(const std::string& local_src, const std::string& dst_stored, const std::string& username,
                          const std::string& password);

//! Volume figures of a folder, or of a share's root whatever the sub-folder (zeros when a share
//! cannot be read); throws filesystem_error for a local folder that cannot be read.
UsageTriple volume_usage(const std::string& path, const std::string& username, const std::string& password);
//! Share figures with the bytes of backups as "used" when the volume's own is implausible; the free
//! space stays the share's own.
UsageTriple reconcile_repo_disk_usage(std::int64_t total, std::int64_t vol_used, std::int64_t free,
                                      std::int64_t used_by_backups);

}  // namespace brenmoor::storage
