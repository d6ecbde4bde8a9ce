/*
 * Gives the archive code its file access, its sealing loops and its progress reports. Failed
 * system calls on files become std::system_error carrying the path, and interrupted or partial
 * reads and writes are continued until done. SingleBlockSealer builds on these: its constructor
 * lays down the head and leaves a gap, write() appends ciphertext, and a single finish() adds the
 * tag and then fills the gap. The order matters, because a file without its flags byte and nonce
 * cannot pass for a finished archive.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/kvz_detail.h"
#include "util/crypto.h"

namespace brenmoor::archive::detail {

std::system_error os_error(const std::string& what, int e) {
  return std::system_error(e, std::generic_category(), what);
}

Fd open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(path);
  return Fd(fd);
}

Fd open_write(const std::string& path, unsigned mode) {
  // Truncated only when it holds something: ext4 takes a truncated file for one being rewritten
  // in place and pushes all of its new data to the disk inside close(), which for the empty
  // temporary files made just before costs a whole write-back on the caller's thread.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) throw os_error(path);
  // Ownership passes to the guard before fd_size, which may throw; the descriptor would leak
  // otherwise.
  Fd f(fd);
  if (fd_size(fd, path) > 0 && ::ftruncate(fd, 0) != 0) throw os_error(path);
  return f;
}

std::uint64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error(path);
  return static_cast<std::uint64_t>(st.st_size);
}

// Measures the file that is actually open, even if its name has since been given to another one;
// the path serves only the error text.
std::uint64_t fd_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(path);
  return static_cast<std::uint64_t>(st.st_size);
}

// One write() may take fewer bytes than asked, so the loop moves on by what was accepted and
// repeats a call that a signal interrupted.
void write_all(int fd, const void* data, std::size_t n, const std::string& path) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw os_error(path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::size_t read_upto(int fd, void* data, std::size_t n, const std::string& path) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_error(path);
    }
    // Zero means end of file, the one case where the result is smaller than n.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void check_cancel(const CancelFn& cancel) {
  // An empty callback means the operation cannot be stopped; calling it would throw, hence the
  // first test.
  if (cancel && cancel()) throw Cancelled();
}

util::ScopedTempPath private_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix) {
  return util::ScopedTempPath::file(dir.empty() ? std::filesystem::path(".") : dir, prefix, suffix);
}

// Seals `len` bytes read from `in` as one block or record body: ciphertext, then tag.
void seal_stream(Gcm& gcm, int in, std::uint64_t len, int out, const std::string& in_path,
                 const std::string& out_path, util::Sha256Stream* hash) {
  // The caller must have started the encryption with a nonce, and reading begins at the current
  // offset of `in`, so consecutive calls can seal consecutive parts of one file.
  std::vector<std::uint8_t> buf(kCryptBuf), enc(kCryptBuf);
  std::uint64_t left = len;
  while (left > 0) {
    std::size_t n = read_upto(in, buf.data(), std::min<std::uint64_t>(left, buf.size()), in_path);
    // Without this check a file that shrank would keep the loop running forever, since `left`
    // would no longer fall.
    if (n == 0)
      throw std::runtime_error("The compressed file became shorter while it was sealed: " + in_path);
    gcm.encrypt(buf.data(), n, enc.data());
    write_all(out, enc.data(), n, out_path);
    if (hash) hash->update(enc.data(), n);
    left -= n;
  }
  auto tag = gcm.finish_encrypt();
  write_all(out, tag.data(), tag.size(), out_path);
  if (hash) hash->update(tag.data(), tag.size());
}

// Rounds down: 1572864 bytes, one and a half MiB, gives 1.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB); }

void report(const ProgressFn& cb, int pct, std::string_view lang, std::string_view key,
            const TextValues& values) {
  // The text is looked up only when somebody listens.
  if (cb) cb(pct, _kvz_get_text(lang, key, values));
}

std::uint64_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // When the system does not tell, 4 GiB is assumed.
  if (pages <= 0 || page <= 0) return 4ull << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

SingleBlockSealer::SingleBlockSealer(const std::string& output_path, const std::string& key_bytes,
                                     util::Sha256Stream* hash)
    : path_(output_path), hash_(hash), gcm_(key_bytes), buf_(kCryptBuf) {
  // gcm_ is built in the initializer list, so a key of the wrong size throws before the file is
  // created or emptied.
  out_ = open_write(output_path, 0666);
  std::string head(MAGIC);
  head.push_back(static_cast<char>(VERSION));
  write_all(out_.get(), head.data(), head.size(), path_);
  // The ciphertext starts after the flags byte and the nonce, which finish() fills in.
  if (::lseek(out_.get(), static_cast<off_t>(head.size() + 1 + NONCE_SIZE), SEEK_SET) < 0) throw os_error(path_);
  // A fresh nonce for each archive: GCM loses its protection when one nonce serves two messages
  // under the same key.
  nonce_ = util::random_bytes(NONCE_SIZE);
  gcm_.begin_encrypt(nonce_);
  // The hash must see bytes in file order, so the flags and nonce go in here although they reach
  // the file last.
  if (hash_) {
    const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA;
    hash_->update(head.data(), head.size());
    hash_->update(&flags, 1);
    hash_->update(nonce_.data(), nonce_.size());
  }
}

void SingleBlockSealer::write(const std::uint8_t* data, std::size_t n) {
  // The payload of a dump below the parallel threshold stays far below the single-block limit;
  // past it the layout would be wrong, so the archive fails rather than comes out unreadable.
  if (written_ + n > CHUNK_ENCRYPT_THRESHOLD)
    throw std::runtime_error("The compressed payload outgrew a single-block archive: " + path_);
  while (n > 0) {
    // GCM output is as long as its input, so a 1 MiB buffer takes any payload in steps.
    const std::size_t step = std::min(n, buf_.size());
    gcm_.encrypt(data, step, buf_.data());
    write_all(out_.get(), buf_.data(), step, path_);
    if (hash_) hash_->update(buf_.data(), step);
    data += step;
    n -= step;
    written_ += step;
  }
}

void SingleBlockSealer::finish(int preset, const ProgressFn& cb, std::string_view lang) {
  report(cb, 60, lang, "Encrypting AES-256-GCM...");
  // The tag goes at the current end of the file, right behind the ciphertext, so no write() may
  // follow.
  auto tag = gcm_.finish_encrypt();
  write_all(out_.get(), tag.data(), tag.size(), path_);
  if (hash_) hash_->update(tag.data(), tag.size());
  report(cb, 80, lang, "Encrypting AES-256-GCM (single block)...");
  std::string head(1, static_cast<char>(FLAG_COMPRESSED | FLAG_LZMA));
  head += nonce_;
  // With 4 bytes of magic and 1 of version, the flags land at offset 5 and the nonce at 6 to 17;
  // the ciphertext starts at 18.
  const off_t at = static_cast<off_t>(MAGIC.size() + 1);
  for (std::size_t done = 0; done < head.size();) {
    // The offset is given explicitly and advances with `done`, so a partial write continues where
    // it stopped.
    ssize_t w = ::pwrite(out_.get(), head.data() + done, head.size() - done, at + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw os_error(path_);
    }
    done += static_cast<std::size_t>(w);
  }
  // A failed close can mean lost data, so it is checked before 100 percent is reported.
  out_.close_checked(path_);
  report(cb, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
         {{"preset", std::to_string(preset)}});
}

}  // namespace brenmoor::archive::detail
