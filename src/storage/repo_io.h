#pragma once
// File operations on folder and share paths: local folders and SMB shares (through libsmbclient,
// or the OS on Windows). A bucket is reached only through its storage::Repository handle; the r_*
// functions are that handle's operations for a path that names its own kind.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metadata/repositories.h"
#include "storage/driver.h"
#include "storage/repo_s3.h"

namespace brenmoor::storage {

using OptText = std::optional<std::string>;

// ---- thread context (kept by the metadata layer; scoped per request and job) ----
using metadata::get_thread_repo_creds;
using metadata::ScopedRepoContext;
std::pair<std::string, std::string> _creds();
//! The given user name (trimmed), else the thread context's; the given password, else the context's.
std::string _resolve_user(const OptText& username);
std::string _resolve_password(const OptText& password);

//! True for "s3://..." paths.
bool is_s3_path(const std::string& path);

class Repository;

// ---- dispatch ----
bool uses_smbclient_io(const std::string& path);
//! UNC form (after registering the server's session when a user name is known) for a library
//! share path; the lexically normalised path otherwise.
std::string _io_path(const std::string& path, const OptText& username = std::nullopt,
                     const OptText& password = std::nullopt);
std::string _local_abs(const std::string& path);
std::string r_join(const std::vector<OptText>& parts);
template <typename... T>
std::string r_join(const T&... parts) {
  return r_join(std::vector<OptText>{OptText(parts)...});
}

// ---- file operations; failures are std::filesystem::filesystem_error with the errno kind ----
struct WalkEntry {
  std::string root;
  std::vector<std::string> dirs, files;
};
//! A lazy top-down walk: nothing is touched before the first next(); unreadable folders are skipped.
class RepoWalk {
 public:
  RepoWalk(const Repository& repo, std::string path);
  ~RepoWalk();
  RepoWalk(RepoWalk&&) noexcept;
  std::optional<WalkEntry> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

bool r_exists(const std::string& path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
bool r_isdir(const std::string& path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
std::vector<std::string> r_listdir(const std::string& path, const OptText& username = std::nullopt,
                                   const OptText& password = std::nullopt);
std::int64_t r_getsize(const std::string& path, const OptText& username = std::nullopt,
                       const OptText& password = std::nullopt);
//! Reading only ("rb"): every write goes through the durable transfers below.
std::unique_ptr<RepoFile> r_open(const std::string& path, const std::string& mode = "rb",
                                 const OptText& username = std::nullopt, const OptText& password = std::nullopt);
void r_remove(const std::string& path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);
void r_makedirs(const std::string& path, bool exist_ok = true, const OptText& username = std::nullopt,
                const OptText& password = std::nullopt);
RepoWalk r_walk(const std::string& path, const OptText& username = std::nullopt, const OptText& password = std::nullopt);

// ---- transfers: the destination appears whole or not at all ----
void r_move(const std::string& src, const std::string& dst, const OptText& username = std::nullopt,
            const OptText& password = std::nullopt);
void r_copy2(const std::string& src, const std::string& dst, const OptText& username = std::nullopt,
             const OptText& password = std::nullopt);
void _upload_local_to_smb(const std::string& local_src, const std::string& dst_stored,
                          const OptText& username = std::nullopt, const OptText& password = std::nullopt);

// ---- disk usage ----
struct UsageTriple {
  std::int64_t total = 0, used = 0, free = 0;
  bool operator==(const UsageTriple&) const = default;
};
UsageTriple r_disk_usage(const std::string& path, const OptText& username = std::nullopt,
                         const OptText& password = std::nullopt);
UsageTriple reconcile_repo_disk_usage(std::int64_t total, std::int64_t vol_used, std::int64_t free,
                                      std::int64_t used_by_backups);

}  // namespace brenmoor::storage
