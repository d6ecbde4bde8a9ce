#pragma once
// One repository as a value: its kind, root and whole login inside, and the file operations the
// runs need on paths below it (the root's own form: a local path, a share path, "s3://bucket/key").
// The only road to a repository from outside src/storage/. Copies share one immutable binding and
// may be used from any thread; every operation opens its own connection with the login inside.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/driver.h"
#include "storage/repo_s3.h"

namespace brenmoor::storage {

using OptText = std::optional<std::string>;
class Repository;

//! One folder of a walk: its path, the names of its folders and of its other entries.
struct WalkEntry {
  std::string root;
  std::vector<std::string> dirs, files;
};
//! A lazy top-down walk: nothing is touched before the first next(); unreadable folders are skipped
//! with what lies below them, links are never entered.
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

//! Volume figures in bytes.
struct UsageTriple {
  std::int64_t total = 0, used = 0, free = 0;
  bool operator==(const UsageTriple&) const = default;
};

//! The kinds a repository row may name, in the settings form's order.
enum class Kind { filesystem, s3 };
//! The stored (and posted) text of a kind: "filesystem", "s3".
std::string kind_text(Kind kind);
//! The kind a stored or posted text names (any case, blanks trimmed); anything else is a folder.
Kind kind_from_text(const std::string& text);
//! Every kind, in the order a form offers them.
const std::vector<Kind>& kinds();

//! True for a path on this machine's disks (neither a share nor a bucket): its files may be opened
//! and walked directly.
bool on_local_disk(const std::string& path);

//! What one stored repository row holds.
struct RepositoryRecord {
  std::optional<long long> id;
  std::string path;
  std::string storage_type;  // stored text; see kind_from_text
  std::optional<std::string> username, password;
  std::optional<std::string> config_json;
};

//! How a put lands. Every driver writes under a temporary name and renames (or completes the
//! object) at the end, and the local one syncs file and folder; `remove_source` makes it a move.
struct PutOptions {
  bool remove_source = false;
};

//! A repository that cannot take a run's files, found before anything is written. what() and
//! key() are the English text, for the caller to translate.
class WriteRefused : public std::runtime_error {
 public:
  explicit WriteRefused(const std::string& key) : std::runtime_error(key) {}
  std::string key() const { return what(); }
};

class Repository {
 public:
  //! A local folder or share root (the path tells which) with its credentials; without a user name
  //! a share is reached with the session registered for its server, if any. No other login is used.
  static Repository at_root(std::string root, OptText username = std::nullopt, OptText password = std::nullopt,
                            std::optional<long long> id = std::nullopt);
  //! A bucket (with its prefix) and its keys.
  static Repository in_bucket(const S3Config& cfg, std::string access_key, std::string secret_key);
  static Repository from_record(const RepositoryRecord& record);
  //! The stored repository of this id; nullopt for an id that names no row, or a folder row without
  //! a path.
  static std::optional<Repository> open(long long id);
  //! The same for an id as text (digits, blanks around allowed; anything else names no row).
  static std::optional<Repository> open(const std::string& id);

  std::optional<long long> id() const { return id_; }
  //! The root in this repository's path form ("s3://bucket[/prefix]" for a bucket).
  const std::string& root() const { return root_; }
  const OptText& username() const { return username_; }
  const OptText& password() const { return password_; }
  //! True when the repository lives elsewhere than this machine's disks (a share or a bucket): its
  //! files are reached only through these operations.
  bool remote() const;
  //! True for a repository whose folders exist only through the objects below them (a bucket):
  //! nothing is to be created before writing and an empty folder cannot be seen.
  bool folders_implicit() const;
  //! True for a copy kept away from this site (a bucket): the recovery score's off-site factor.
  bool off_site() const;
  //! `path` itself when it is a file on this machine's disks that may be opened directly; nullopt
  //! for everything a share or bucket holds.
  std::optional<std::string> local_path(const std::string& path) const;
  //! The root, for work a program of this machine does in it itself (a dump written in place), when
  //! it is an absolute folder of this machine's disks. Otherwise throws WriteRefused whose key is
  //! `bucket_refusal` for a bucket (its folders are only keys) and `refusal` for anything else.
  std::string local_root(std::string_view refusal, std::string_view bucket_refusal) const;
  //! The root joined with `parts` in this repository's separator. In a bucket each part is a piece
  //! of the key (a "\" read as "/", slashes around it and empty parts dropped), so no part leaves it.
  std::string path(const std::vector<OptText>& parts) const;
  template <typename... T>
  std::string path_of(const T&... parts) const {
    return path(std::vector<OptText>{OptText(parts)...});
  }
  //! `folder` (a path of this repository) joined with `parts` as path() joins them to the root.
  template <typename... T>
  std::string below(const std::string& folder, const T&... parts) const {
    return join(std::vector<OptText>{OptText(folder), OptText(parts)...});
  }
  //! What a path names, equal for two spellings of one file: a local path resolved through links, a
  //! share path in lower case with one separator, a bucket object with its endpoint.
  std::string place(const std::string& p) const;
  //! Whether the root can be reached with these credentials: (ok, the text for the user in `lang`;
  //! a bucket gives the service's own text).
  std::pair<bool, std::string> test_access(const std::optional<std::string>& lang = std::nullopt) const;

  //! Whether the root can be used now with the login inside: a local folder's root (not looked at:
  //! the work may make it; never a blank one), a share that answers with it (`net use` on Windows),
  //! a bucket that lets it list the prefix. Never throws.
  bool reachable() const;

  //! Before a run writes: a share needs a user name and must answer with it. Throws WriteRefused.
  void check_writable() const;
  //! Just before an upload: a share takes its stored credentials afresh (they may have changed
  //! while the run worked) and a fresh session with them. Throws WriteRefused; others are unchanged.
  Repository renewed_for_upload() const;

  // The operations below work on paths of this repository (and local files, for transfers) and
  // open their own connection with the login inside the handle. Failures are the driver's
  // filesystem_error (storage/driver.h): "not found" ENOENT, "denied" EACCES.

  //! Whether a file or folder is there; a bucket's folder is there when objects lie below it.
  //! False for "", and when missing, denied or unreachable; never throws.
  bool exists(const std::string& p) const;
  //! Whether `p` is a folder (in a bucket: the bucket itself, or a key prefix with objects below
  //! it); false for "", and when missing, a file, denied or unreachable; never throws.
  bool isdir(const std::string& p) const;
  //! Names of a folder's entries, unordered, each once (a bucket: the next level of its keys, folders
  //! included); ENOENT for a missing folder, ENOTDIR for a file, EACCES when denied.
  std::vector<std::string> listdir(const std::string& p) const;
  //! Size in bytes of a file; ENOENT when missing, EACCES when denied.
  std::int64_t size(const std::string& p) const;
  //! A file opened for reading; ENOENT when missing, EISDIR for a folder.
  std::unique_ptr<RepoFile> open_read(const std::string& p) const;
  //! Deletes one file in one call, never a folder (EISDIR); ENOENT when missing.
  void remove(const std::string& p) const;
  //! Makes a folder and its parents (nothing to make in a bucket); EEXIST when a file holds the name,
  //! or when the folder exists and `exist_ok` is false.
  void makedirs(const std::string& p, bool exist_ok = true) const;
  //! A lazy top-down walk from `p`, each folder's sub-folders and files apart; unreadable folders are
  //! skipped with what lies below them, links never entered, a missing `p` gives nothing.
  RepoWalk walk(const std::string& p) const;
  //! A local file into the repository; the destination is the old file or the whole new one.
  void put(const std::string& local_src, const std::string& dst, const PutOptions& options = {}) const;
  //! A repository file into a local file, written durably under a temporary name; a missing source
  //! (ENOENT) leaves no local file.
  void get(const std::string& src, const std::string& local_dst) const;
  //! Moves a file between two paths of this repository's reach (local files included), replacing
  //! the destination, which appears whole; the source goes only after. EXDEV between a share and a
  //! bucket.
  void move(const std::string& src, const std::string& dst) const;
  //! The same, keeping the source.
  void copy(const std::string& src, const std::string& dst) const;
  //! Figures of the root's volume (a share's root volume, whatever the sub-folder): zeros for a bucket,
  //! a blank root or a share that cannot be read; filesystem_error for a local folder that cannot.
  UsageTriple usage() const;
  //! (key, size) of every object at any depth below a bucket's prefix; empty for a folder.
  std::vector<std::pair<std::string, std::int64_t>> object_sizes() const;

  //! The S3 configuration of a bucket; nullopt for a folder (key-level work such as Object Lock).
  std::optional<S3Config> s3_config() const;

 private:
  friend class RepoWalk;
  //! A driver with the login inside and the driver's form of `p`, for one operation.
  std::pair<std::unique_ptr<Driver>, std::string> target(const std::string& p) const;
  //! A copy or move between two places of this repository's reach, local files included.
  void transfer(const std::string& src, const std::string& dst, bool move) const;
  std::string join(const std::vector<OptText>& parts) const;
  struct Bucket {
    S3Config cfg;
    std::string access_key, secret_key;
  };
  std::optional<long long> id_;
  std::string root_;
  OptText username_, password_;
  std::shared_ptr<const Bucket> bucket_;
};

}  // namespace brenmoor::storage
