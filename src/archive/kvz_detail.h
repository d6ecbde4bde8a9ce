#pragma once
// What the parts of the archive module share: file descriptors and reads/writes that report the
// OS error, AES-256-GCM over OpenSSL, and the progress reports.
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/kvz_archive.h"
#include "util/crypto.h"
#include "util/files.h"

namespace brenmoor::archive::detail {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::size_t kCryptBuf = 1 << 20;
inline constexpr const char* kTagFailed = "AES-GCM authentication failed (wrong key or damaged data)";
inline constexpr const char* kTooShort = "AES-GCM input is shorter than its 16-byte tag";

std::system_error os_error(const std::string& what, int e = errno);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  //! Closes and reports a failed close (data not written).
  void close_checked(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw os_error(path);
  }

 private:
  int fd_ = -1;
};

//! Opens for reading; std::system_error when it cannot.
Fd open_read(const std::string& path);
//! Creates or truncates; a new file gets `mode` (before the umask) at open.
Fd open_write(const std::string& path, unsigned mode);
std::uint64_t file_size_of(const std::string& path);
std::uint64_t fd_size(int fd, const std::string& path);
void write_all(int fd, const void* data, std::size_t n, const std::string& path);
//! Reads up to n bytes; fewer only at end of file.
std::size_t read_upto(int fd, void* data, std::size_t n, const std::string& path);
void check_cancel(const CancelFn& cancel);

//! A new 0600 file `<prefix>XXXXXX<suffix>` in `dir` ("." when empty), removed with the guard.
util::ScopedTempPath private_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

class Gcm {
 public:
  explicit Gcm(const std::string& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) throw CipherError("EVP_CIPHER_CTX_new failed");
    if (key_.size() != KEY_SIZE) throw CipherError("AES-256-GCM needs a 32-byte key");
    // Refused keys fail here, before any file is created.
    if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
      throw CipherError("AES-256-GCM is not available");
  }
  void begin_encrypt(const std::string& nonce) {
    if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, u8(key_.data()), u8(nonce.data())) != 1)
      throw CipherError("AES-256-GCM set-up failed");
  }
  void begin_decrypt(const std::uint8_t* nonce) {
    if (EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, u8(key_.data()), nonce) != 1)
      throw CipherError("AES-256-GCM set-up failed");
  }
  void encrypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out) { update(in, n, out, true); }
  void decrypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out) { update(in, n, out, false); }
  std::array<std::uint8_t, TAG_SIZE> finish_encrypt() {
    int len = 0;
    std::uint8_t dummy[16];
    std::array<std::uint8_t, TAG_SIZE> tag{};
    if (EVP_EncryptFinal_ex(ctx_.get(), dummy, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1)
      throw CipherError("AES-256-GCM finish failed");
    return tag;
  }
  void finish_decrypt(const std::uint8_t* tag) {
    int len = 0;
    std::uint8_t dummy[16];
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, const_cast<std::uint8_t*>(tag)) !=
            1 ||
        EVP_DecryptFinal_ex(ctx_.get(), dummy, &len) != 1)
      throw CipherError(kTagFailed);
  }

 private:
  static const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
  void update(const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool enc) {
    while (n > 0) {
      int step = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
      int len = 0;
      int ok = enc ? EVP_EncryptUpdate(ctx_.get(), out, &len, in, step)
                   : EVP_DecryptUpdate(ctx_.get(), out, &len, in, step);
      if (ok != 1) throw CipherError("AES-256-GCM update failed");
      in += step;
      out += len;
      n -= static_cast<std::size_t>(step);
    }
  }
  std::string key_;
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

//! Seals `len` bytes read from `in` as one block or record body: ciphertext, then tag; `hash`,
//! when given, takes what is written.
void seal_stream(Gcm& gcm, int in, std::uint64_t len, int out, const std::string& in_path,
                 const std::string& out_path, util::Sha256Stream* hash = nullptr);
//! Writes a single-block archive (flags 3) while its payload is made: the payload is sealed as it
//! comes and never held whole. The flags byte and the nonce are written last, by finish(), so an
//! archive cut short never carries them; what was written stays for the caller.
class SingleBlockSealer {
 public:
  //! Creates `output_path` (0666 before the umask); the key must be one the cipher takes. `hash`,
  //! when given, takes the file's bytes in file order (the head it fills in last is known now).
  SingleBlockSealer(const std::string& output_path, const std::string& key_bytes,
                    util::Sha256Stream* hash = nullptr);
  //! Seals and writes the next payload bytes.
  void write(const std::uint8_t* data, std::size_t n);
  //! Writes the tag, then the flags byte and the nonce, and closes the file; reports 60, 80, 100.
  void finish(int preset, const ProgressFn& cb, std::string_view lang);
  std::uint64_t payload_bytes() const { return written_; }

 private:
  std::string path_;
  util::Sha256Stream* hash_;
  Gcm gcm_;
  Fd out_;
  std::string nonce_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t written_ = 0;
};

//! Writes an archive while its payload is made, of a size not known in advance: one block while
//! the payload stays within `single_max`, else records of `record_max` (the format's limits; smaller
//! only in tests). Past the single block's limit the ciphertext written so far moves 4 bytes on and
//! becomes the first record (the same nonce's keystream). The flags byte is written last, by
//! finish(), so an archive cut short is never one.
class StreamSealer {
 public:
  StreamSealer(const std::string& output_path, const std::string& key_bytes, bool hashed,
               std::uint64_t single_max = CHUNK_ENCRYPT_THRESHOLD, std::uint64_t record_max = CHUNK_PLAIN_MAX);
  void write(const std::uint8_t* data, std::size_t n);
  //! Tags, lengths and flags, then closes the file; reports 60, 80, 100. `sha256_out` (when hashed)
  //! gets the file's SHA-256: taken as it was written for one block, read back through the same
  //! open file for records (whose last length is known only now).
  void finish(int preset, const ProgressFn& cb, std::string_view lang, std::string* sha256_out);

 private:
  void put(const void* data, std::size_t n);
  void put_at(std::uint64_t at, const void* data, std::size_t n);
  void seal(const std::uint8_t* data, std::size_t n);
  void to_records();
  void open_record();
  void close_record();
  std::string path_;
  Gcm gcm_;
  Fd out_;
  std::optional<util::Sha256Stream> hash_;
  bool hashed_;
  std::uint64_t single_max_, record_max_;
  bool chunked_ = false, record_open_ = false;
  std::uint64_t payload_ = 0;    // in the single block, or in the open record
  std::uint64_t record_at_ = 0;  // the open record's length field
  std::uint64_t end_ = 0;        // bytes in the file
  std::string nonce_;
  std::vector<std::uint8_t> buf_;
};

std::string mib(std::uint64_t bytes);
void report(const ProgressFn& cb, int pct, std::string_view lang, std::string_view key,
            const TextValues& values = {});
std::uint64_t physical_memory();

}  // namespace brenmoor::archive::detail
