#pragma once
// The one durable write path for local files: data goes to a hidden temporary name in the target
// folder (never a backup file name), is fsynced, then renamed over the target and the folder
// fsynced. Without commit() the temporary file is removed, so a failed transfer leaves nothing
// that looks like a backup.
#include <string>

namespace brenmoor::storage {

class LocalWriter {
 public:
  //! Creates the temporary file (mode 0600); throws std::filesystem::filesystem_error.
  explicit LocalWriter(std::string target);
  ~LocalWriter();
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;
  int fd() const { return fd_; }
  void write_all(const char* data, std::size_t n);
  //! fsync, rename over the target, fsync of the folder.
  void commit();
  const std::string& temp_path() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

//! A hidden temporary sibling name for `name` (".<name>.<random>.partial").
std::string partial_name(const std::string& name);

}  // namespace brenmoor::storage
