/*
 * Fills a temporary sibling of the target and swaps it in with one rename. The constructor opens
 * the file, write_all() may run any number of times, and commit() comes last because it gives up
 * the descriptor. committed_ tells the destructor whether the temporary name still has to be
 * unlinked.
 */
#include "storage/local_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/crypto.h"

namespace brenmoor::storage {

namespace {
[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}
}  // namespace

std::string partial_name(const std::string& name) {
  return "." + name + "." + util::hex_encode(util::random_bytes(6)) + ".partial";
}

LocalWriter::LocalWriter(std::string target) : target_(std::move(target)) {
  std::filesystem::path t(target_);
  temp_ = (t.parent_path() / partial_name(t.filename().string())).string();
  // O_EXCL turns a name already in use into an error instead of writing into that file.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("create", target_, errno);
}

LocalWriter::~LocalWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void LocalWriter::write_all(const char* data, std::size_t n) {
  // write() may take less than asked: if it takes 4 of 10 bytes, data moves on by 4 and the loop
  // runs again for 6.
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write", target_, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void LocalWriter::commit() {
  if (::fsync(fd_) != 0) fail("fsync", target_, errno);
  int fd = fd_;
  // Cleared first, so that if close() or rename() throws, the destructor unlinks the temporary
  // file without closing the descriptor twice.
  fd_ = -1;
  if (::close(fd) != 0) fail("close", target_, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("rename", target_, errno);
  committed_ = true;
  std::string dir = std::filesystem::path(target_).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace brenmoor::storage
