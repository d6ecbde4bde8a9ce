#pragma once
// The interface every repository kind implements, behind storage::Repository (the handle picks the
// driver and hands it its login). A driver works on paths of its own kind (a local path, a UNC
// path, "s3://bucket/key") and knows nothing of backups; failures are
// std::filesystem::filesystem_error carrying the errno kind.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/repo_s3.h"

namespace brenmoor::storage {

//! A file opened for reading; owned and closed by the caller.
class RepoFile {
 public:
  virtual ~RepoFile() = default;
  //! Bytes read into `buf` (0 at the end); throws on failure.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

//! One folder's entries: folders, other entries, and folders a walk must not enter (links).
struct Listing {
  std::vector<std::string> dirs, files, no_enter;
};

// Every operation works on this driver's own path form. "Not found" is a filesystem_error with
// ENOENT, "denied" one with EACCES (a bucket's 403 too), an unreachable peer EHOSTUNREACH (a
// bucket) or the client library's errno (a share); the questions exists/isdir answer false instead.
class Driver {
 public:
  virtual ~Driver() = default;
  //! Whether a file or folder is there; false when missing, denied or unreachable. Never throws.
  virtual bool exists(const std::string& p) = 0;
  //! Whether `p` is a folder (for a bucket: a key prefix with objects below it, or the bucket
  //! itself); false when missing, a file, denied or unreachable. Never throws.
  virtual bool isdir(const std::string& p) = 0;
  //! Names of a folder's entries, unordered, without "." and ".."; ENOENT for a missing folder,
  //! ENOTDIR for a file, EACCES when denied.
  virtual std::vector<std::string> listdir(const std::string& p) = 0;
  //! The same entries split into folders, other entries and folders a walk must not enter (links).
  virtual Listing list_typed(const std::string& p) = 0;
  //! The path of `name` inside `folder` in this driver's separator; no I/O.
  virtual std::string child(const std::string& folder, const std::string& name) = 0;
  //! Size in bytes of a file; ENOENT when missing, EACCES when denied.
  virtual std::int64_t getsize(const std::string& p) = 0;
  //! A file opened for reading from its start; ENOENT when missing, EISDIR for a folder.
  virtual std::unique_ptr<RepoFile> open_read(const std::string& p) = 0;
  //! Deletes one file (never a folder: EISDIR); ENOENT when missing. One call, nothing left half.
  virtual void remove(const std::string& p) = 0;
  //! Makes `p` and its missing parents (a bucket has none to make and only checks that no object
  //! holds the name); EEXIST when a file holds it, or the folder exists and `exist_ok` is false.
  virtual void makedirs(const std::string& p, bool exist_ok) = 0;
  //! Writes a whole local file to `dst` under a temporary name, renamed (or the object completed)
  //! only when complete, so `dst` is the old file or the whole new one; a local one syncs file and
  //! folder. ENOENT for a missing source, EACCES when denied.
  virtual void put_local(const std::string& local_src, const std::string& dst) = 0;
  //! Reads `src` whole into the local file `local_dst` through the durable writer; ENOENT for a
  //! missing source, which leaves no local file.
  virtual void get_local(const std::string& src, const std::string& local_dst) = 0;
  //! Moves a file, replacing `dst`: one rename on a folder's volume; a share removes an existing
  //! `dst` just before its rename; across volumes and in a bucket a whole copy, then the source goes.
  virtual void rename(const std::string& src, const std::string& dst) = 0;
  //! Copies a file, replacing `dst`, which appears whole or not at all; the source is unchanged.
  virtual void copy(const std::string& src, const std::string& dst) = 0;
};

//! Local folders.
std::unique_ptr<Driver> make_local_driver();
//! SMB shares through libsmbclient, on UNC paths; an empty user offers the server's registered one.
std::unique_ptr<Driver> make_smb_driver(std::string username, std::string password);
//! One S3 bucket, on "s3://<bucket>/<key>" paths; another bucket's paths are missing.
std::unique_ptr<Driver> make_s3_driver(S3Config cfg, std::string access_key, std::string secret_key);

}  // namespace brenmoor::storage
