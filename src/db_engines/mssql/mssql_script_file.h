#pragma once
// The scripts the SQL Server adapter writes (roles, database exports) hold password hashes or
// plain data: created 0600 at open, written through a buffer so a large export costs few writes.
// The scripts it runs are read in blocks, so a script of any size costs one block of memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace brenmoor::db_engines {

class PrivateScript {
 public:
  //! Creates (or empties, or with `append` extends) `path` with mode 0600. Throws std::system_error.
  explicit PrivateScript(const std::string& path, bool append = false) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    ::fchmod(fd_, 0600);  // a file that was there before keeps no wider mode
  }
  //! What was written so far stays in the file (the caller owns and removes a partial one).
  ~PrivateScript() {
    try {
      flush();
    } catch (...) {
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PrivateScript(const PrivateScript&) = delete;
  PrivateScript& operator=(const PrivateScript&) = delete;

  //! Appends `text` and a line feed. Throws std::system_error when a write fails.
  void line(std::string_view text) {
    buffer_.append(text);
    buffer_ += '\n';
    if (buffer_.size() >= kFlushAt) flush();
  }
  void close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close the script");
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  void flush() {
    std::size_t at = 0;
    while (fd_ >= 0 && at < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        buffer_.erase(0, at);
        throw std::system_error(errno, std::generic_category(), "cannot write the script");
      }
      at += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  int fd_ = -1;
  std::string buffer_;
};

//! A script read block by block; a byte-order mark at its start is dropped.
class ScriptBlocks {
 public:
  //! Throws std::system_error when the file cannot be opened.
  explicit ScriptBlocks(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  ~ScriptBlocks() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScriptBlocks(const ScriptBlocks&) = delete;
  ScriptBlocks& operator=(const ScriptBlocks&) = delete;

  //! Appends the next bytes of the script (about `block`) to `buf`; false at its end, when nothing
  //! was appended. Throws std::system_error when a read fails.
  bool append_to(std::string& buf, std::size_t block) {
    if (!head_done_) {
      // The first three bytes tell whether a mark is there, however short the first reads are.
      std::string head;
      while (head.size() < 3 && read_into(head, block) > 0) {
      }
      head_done_ = true;
      if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.erase(0, 3);
      buf += head;
      if (!head.empty()) return true;
    }
    return read_into(buf, block) > 0;
  }

 private:
  std::size_t read_into(std::string& buf, std::size_t block) {
    const std::size_t old = buf.size();
    buf.resize(old + block);
    ssize_t n;
    do {
      n = ::read(fd_, buf.data() + old, block);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      buf.resize(old);
      throw std::system_error(err, std::generic_category(), "cannot read the SQL script");
    }
    buf.resize(old + static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  int fd_ = -1;
  bool head_done_ = false;
};

}  // namespace brenmoor::db_engines
