/*
 * Puts files in place by writing a sibling, syncing it and renaming it over the target, so the
 * target's name leads to the old content or the complete new one. atomic_write runs an AtomicFile
 * through create, write and commit under a per-path lock; commit_file does the last steps for a
 * file someone else wrote. move_file copies just when a plain rename cannot cross file systems.
 * ScopedTempPath and ScopedTempFiles remove what they own at scope end, unless release or keep
 * lets a path go first.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace brenmoor::util {
namespace {

// Reads errno, so it has to run before another call can change it.
std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// One mutex per target path, so two writers of one file never interleave their renames.
std::mutex& path_lock(const fs::path& p) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registry_lock);
  // Entries are not erased, so the returned reference outlives registry_lock's guard. The key is
  // normalised as text alone: /a/./b and /a/b share a mutex, but a symbolic link and its target do
  // not.
  auto& m = locks[fs::absolute(p).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Makes a rename in `dir` durable as far as possible. Failures are not reported, since the file is
// already in place by then. A bare file name has an empty parent path, for which "." stands in.
void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// fsync of a whole file by path; `ec` set on failure.
void fsync_file(const fs::path& p, std::error_code& ec) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return;
  }
  if (::fsync(fd) != 0) ec.assign(errno, std::generic_category());
  ::close(fd);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data, unsigned mode) {
  // Declared before the AtomicFile and so released after it: the sibling of a failed write is
  // removed while the lock is still held.
  std::lock_guard g(path_lock(path));
  AtomicFile f(path, ".tmp", mode);
  f.write(data);
  f.commit();
}

AtomicFile::AtomicFile(fs::path path, std::string_view suffix, unsigned mode) : path_(std::move(path)) {
  tmp_ = path_;
  // Appending to the full path keeps the sibling in the target's folder, as rename needs both on
  // one file system: conf/app becomes conf/app.tmp.
  tmp_ += std::string(suffix);
  ::unlink(tmp_.c_str());
  // A leftover sibling has just been unlinked; O_EXCL makes the open fail if the name exists
  // again, instead of writing into someone else's file or through a link.
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) throw std::runtime_error(errno_text("cannot create", tmp_));
  ::fchmod(fd_, mode);  // the umask must not widen or narrow the requested mode
}

AtomicFile::~AtomicFile() {
  // After a successful commit fd_ is -1 and tmp_ is empty, so nothing happens here. After a failed
  // one tmp_ is still set and the sibling goes.
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw std::runtime_error("cannot write " + tmp_.string() + ": not open");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A signal arrived before a byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot write", tmp_));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw std::runtime_error("cannot sync " + tmp_.string() + ": not open");
  // close runs whatever fsync said: a failed sync must not leak the descriptor.
  const bool synced = ::fsync(fd_) == 0;
  // close may change errno, and the message should give the reason fsync failed.
  const int sync_errno = errno;
  const bool closed = ::close(fd_) == 0;
  // Cleared before the throw below, so the destructor does not close a number that may by then
  // belong to another file.
  fd_ = -1;
  if (!synced || !closed) {
    if (!synced) errno = sync_errno;
    throw std::runtime_error(errno_text("cannot sync", tmp_));
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw std::runtime_error(errno_text("cannot rename onto", path_));
  tmp_.clear();
  fsync_dir(path_.parent_path());
}

void commit_file(const fs::path& from, const fs::path& to, unsigned mode) {
  // Mode and content are settled before the rename, so the file does not appear under its final
  // name with the wrong permissions.
  if (::chmod(from.c_str(), mode) != 0) throw std::runtime_error(errno_text("cannot set the mode of", from));
  std::error_code ec;
  fsync_file(from, ec);
  if (ec) throw std::runtime_error("cannot sync " + from.string() + ": " + ec.message());
  if (::rename(from.c_str(), to.c_str()) != 0) throw std::runtime_error(errno_text("cannot rename onto", to));
  fsync_dir(to.parent_path());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

int file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type bits: 0100640 becomes 0640.
  return static_cast<int>(st.st_mode & 07777);
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw std::runtime_error("cannot move " + from.string() + ": " + ec.message());
  // Across file systems: copy to a sibling of the target, sync it, then rename it in place.
  fs::path tmp = to;
  tmp += ".tmp";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fsync_file(tmp, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("cannot copy " + from.string() + ": " + ec.message());
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("cannot move " + from.string() + ": " + ec.message());
  }
  fsync_dir(to.parent_path());
  // The move has happened: a source that cannot be removed is left behind, not reported as a
  // failed move.
  fs::remove(from, ec);
}

ScopedTempPath ScopedTempPath::file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  fs::path base = dir.empty() ? fs::temp_directory_path() : dir;
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps fills in the six X's inside tmpl itself; its second argument says how many characters
  // follow them, 3 for ".gz".
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error(errno_text("cannot create temporary file in", base));
  ::close(fd);
  return ScopedTempPath(fs::path(tmpl));
}

ScopedTempPath ScopedTempPath::folder(const fs::path& dir, std::string_view prefix) {
  fs::path base = dir.empty() ? fs::temp_directory_path() : dir;
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(errno_text("cannot create temporary folder in", base));
  return ScopedTempPath(fs::path(tmpl));
}

ScopedTempPath& ScopedTempPath::operator=(ScopedTempPath&& o) noexcept {
  if (this != &o) {
    // Whatever this guard held is removed first. The self-assignment test keeps that from deleting
    // the path it is meant to keep.
    reset();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

ScopedTempPath::~ScopedTempPath() { reset(); }

fs::path ScopedTempPath::release() {
  fs::path p = std::move(path_);
  // A moved-from path has no specified content; clearing it makes sure the destructor finds
  // nothing to remove.
  path_.clear();
  return p;
}

void ScopedTempPath::reset() {
  if (path_.empty()) return;
  std::error_code ec;
  // Takes a single file or a whole folder tree. The error_code form reports a failed removal
  // without throwing, which matters because the destructor runs this.
  fs::remove_all(path_, ec);
  path_.clear();
}

ScopedTempFiles::~ScopedTempFiles() {
  for (auto& p : paths_) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

const fs::path& ScopedTempFiles::add(fs::path p) {
  // A list: the reference stays valid through later adds and keeps.
  paths_.push_back(std::move(p));
  return paths_.back();
}

void ScopedTempFiles::keep(const fs::path& p) {
  // Drops each entry equal to p, so a path that was added twice is kept as well.
  paths_.remove(p);
}

}  // namespace brenmoor::util
