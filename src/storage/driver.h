#pragma once
// The interface every repository kind implements. A driver works on paths of its own kind (a
// local path, a UNC path, "s3://bucket/key") and knows nothing of backups; failures are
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

class Driver {
 public:
  virtual ~Driver() = default;
  virtual bool exists(const std::string& p) = 0;
  virtual bool isdir(const std::string& p) = 0;
  virtual std::vector<std::string> listdir(const std::string& p) = 0;
  //! Folders and other entries of one folder; throws when it cannot be listed.
  virtual Listing list_typed(const std::string& p) = 0;
  virtual std::string child(const std::string& folder, const std::string& name) = 0;
  virtual std::int64_t getsize(const std::string& p) = 0;
  virtual std::unique_ptr<RepoFile> open_read(const std::string& p) = 0;
  virtual void remove(const std::string& p) = 0;
  virtual void makedirs(const std::string& p, bool exist_ok) = 0;
  //! Writes a whole local file to `dst` under a temporary name, renamed when complete.
  virtual void put_local(const std::string& local_src, const std::string& dst) = 0;
  //! Reads `src` whole into the local file `local_dst` through the durable writer.
  virtual void get_local(const std::string& src, const std::string& local_dst) = 0;
  virtual void rename(const std::string& src, const std::string& dst) = 0;
  virtual void copy(const std::string& src, const std::string& dst) = 0;
};

//! Local folders.
std::unique_ptr<Driver> make_local_driver();
//! SMB shares through libsmbclient, on UNC paths; an empty user offers the server's registered one.
std::unique_ptr<Driver> make_smb_driver(std::string username, std::string password);
//! One S3 bucket, on "s3://<bucket>/<key>" paths; another bucket's paths are missing.
std::unique_ptr<Driver> make_s3_driver(S3Config cfg, std::string access_key, std::string secret_key);

}  // namespace brenmoor::storage
