#include "archive/kvz_archive.h"

#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "archive/xz_engine.h"
#include "base/translations.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kCryptBuf = 1 << 20;

std::system_error os_error(const std::string& what, int e = errno) {
  return std::system_error(e, std::generic_category(), what);
}

// ---- files --------------------------------------------------------------------------------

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

Fd open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(path);
  return Fd(fd);
}

Fd open_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(path);
  return Fd(fd);
}

std::uint64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error(path);
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t fd_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(path);
  return static_cast<std::uint64_t>(st.st_size);
}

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

// Reads up to n bytes; fewer only at end of file.
std::size_t read_upto(int fd, void* data, std::size_t n, const std::string& path) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_error(path);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void check_cancel(const CancelFn& cancel) {
  if (cancel && cancel()) throw Cancelled();
}

// ---- AES-256-GCM -------------------------------------------------------------------------

const char* kTagFailed = "AES-GCM authentication failed (wrong key or damaged data)";
const char* kTooShort = "AES-GCM input is shorter than its 16-byte tag";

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

// Seals `len` bytes read from `in` as one block or record body: ciphertext, then tag.
void seal_stream(Gcm& gcm, int in, std::uint64_t len, int out, const std::string& in_path,
                 const std::string& out_path) {
  std::vector<std::uint8_t> buf(kCryptBuf), enc(kCryptBuf);
  std::uint64_t left = len;
  while (left > 0) {
    std::size_t n = read_upto(in, buf.data(), std::min<std::uint64_t>(left, buf.size()), in_path);
    if (n == 0)
      throw std::runtime_error("The compressed file became shorter while it was sealed: " + in_path);
    gcm.encrypt(buf.data(), n, enc.data());
    write_all(out, enc.data(), n, out_path);
    left -= n;
  }
  auto tag = gcm.finish_encrypt();
  write_all(out, tag.data(), tag.size(), out_path);
}

// ---- key text -----------------------------------------------------------------------------

int b64_value(unsigned char c, bool urlsafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (urlsafe && c == '-')) return 62;
  if (c == '/' || (urlsafe && c == '_')) return 63;
  return -1;
}

// The lenient decoding: foreign characters are skipped, a completing pad ends the text.
std::string lenient_b64(std::string_view text, bool urlsafe) {
  for (unsigned char c : text)
    if (c >= 0x80) throw InvalidValueError("string argument should contain only ASCII characters");
  std::string out;
  int quad = 0, pads = 0;
  std::uint32_t acc = 0;
  std::size_t data_chars = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) {
        quad = 0;
        break;
      }
      continue;
    }
    int v = b64_value(c, urlsafe);
    if (v < 0) continue;
    pads = 0;
    ++data_chars;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++quad;
    if (quad == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    if (quad == 3) out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    if (quad == 4) {
      out.push_back(static_cast<char>(acc & 0xFF));
      quad = 0;
      acc = 0;
    }
  }
  if (quad == 1)
    throw InvalidValueError("Invalid base64-encoded string: number of data characters (" +
                            std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw InvalidValueError("Incorrect padding");
  return out;
}

using util::trim;

InvalidValueError length_error(std::size_t n) {
  return InvalidValueError("Klucz musi mieć " + std::to_string(KEY_SIZE) + " bajtów (obecnie " +
                           std::to_string(n) + ")");
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB); }

void report(const ProgressFn& cb, int pct, std::string_view lang, std::string_view key,
            const TextValues& values = {}) {
  if (cb) cb(pct, _kvz_get_text(lang, key, values));
}

std::uint64_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 4ull << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void seal_memory_payload(const std::string& payload, const std::string& output_path,
                         const std::string& key_bytes, int preset, const ProgressFn& cb,
                         std::string_view lang) {
  report(cb, 60, lang, "Encrypting AES-256-GCM...");
  Gcm gcm(key_bytes);
  Fd out = open_write(output_path);
  std::string head(MAGIC);
  head.push_back(static_cast<char>(VERSION));
  write_all(out.get(), head.data(), head.size(), output_path);
  report(cb, 80, lang, "Encrypting AES-256-GCM (single block)...");
  std::string nonce = util::random_bytes(NONCE_SIZE);
  gcm.begin_encrypt(nonce);
  std::string sealed(1 + NONCE_SIZE + payload.size() + TAG_SIZE, '\0');
  sealed[0] = static_cast<char>(FLAG_COMPRESSED | FLAG_LZMA);
  std::memcpy(sealed.data() + 1, nonce.data(), NONCE_SIZE);
  auto* ct = reinterpret_cast<std::uint8_t*>(sealed.data()) + 1 + NONCE_SIZE;
  gcm.encrypt(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), ct);
  auto tag = gcm.finish_encrypt();
  std::memcpy(ct + payload.size(), tag.data(), TAG_SIZE);
  write_all(out.get(), sealed.data(), sealed.size(), output_path);
  out.close_checked(output_path);
  report(cb, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
         {{"preset", std::to_string(preset)}});
}

}  // namespace

// ---- keys, texts, plan --------------------------------------------------------------------

std::string _ensure_key(const ArchiveKey& key) {
  if (std::holds_alternative<std::monostate>(key))
    throw InvalidValueError("Brak klucza szyfrowania kopii zapasowych (backup_encryption_key)");
  if (const auto* b = std::get_if<KeyBytes>(&key)) {
    if (b->bytes.size() != KEY_SIZE) throw length_error(b->bytes.size());
    return b->bytes;
  }
  std::string text = trim(std::get<std::string>(key));
  std::string raw;
  try {
    raw = lenient_b64(text + "==", true);
  } catch (const InvalidValueError&) {
    raw = lenient_b64(text, false);
  }
  if (raw.size() != KEY_SIZE) throw length_error(raw.size());
  return raw;
}

std::string generate_key() {
  std::string text = util::base64url_encode(util::random_bytes(KEY_SIZE));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

namespace {

// Fills {name} fields; nullopt when a field has no value.
std::optional<std::string> fill(std::string_view text, const TextValues& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      auto close = text.find('}', i);
      if (close != std::string_view::npos) {
        auto name = text.substr(i + 1, close - i - 1);
        bool is_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        if (is_name) {
          auto it = values.find(name);
          if (it == values.end()) return std::nullopt;
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string _kvz_get_text(std::string_view lang, std::string_view key, const TextValues& values) {
  try {
    return base::get_text(lang, key, values);
  } catch (...) {
    // The lookup failed: the English key itself, filled when every field has a value.
    if (values.empty()) return std::string(key);
    auto filled = fill(key, values);
    return filled ? *filled : std::string(key);
  }
}

std::pair<std::string, std::string> _backup_compression_plan(const std::optional<std::string>& key_in_force,
                                                             const std::optional<std::string>& master_key) {
  std::string key = trim(key_in_force.value_or(""));
  if (key.empty()) key = master_key.value_or("");
  if (key.empty())
    throw std::runtime_error(
        "Format .kvz jest wymagany. Ustaw klucz szyfrowania w Ustawieniach lub ukończ kreator /setup.");
  return {"kvz", ".kvz"};
}

int compression_threads(int preset, std::optional<int> wanted) {
  int n = wanted ? std::max(1, *wanted) : detail::processor_count();
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<std::uint32_t>(std::clamp(preset, 0, 9)))) return 1;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint64_t enc = lzma_raw_encoder_memusage(filters);
  if (enc == UINT64_MAX) enc = 1ull << 30;
  // Encoder, one input slice, about a quarter of a block of output held until it is written.
  std::uint64_t per_thread = enc + (1ull << 20) + (3ull * opt.dict_size) / 4 + (8ull << 20);
  std::uint64_t budget = physical_memory() / 4;
  int by_memory = static_cast<int>(std::max<std::uint64_t>(1, budget / per_thread));
  return std::max(1, std::min(n, by_memory));
}

// ---- sealing ------------------------------------------------------------------------------

void _write_encrypted_kvz_from_file(const std::string& compressed_path, const std::string& output_path,
                                    const std::string& key_bytes, int compression_preset,
                                    const ProgressFn& progress_callback, std::string_view lang) {
  const std::uint64_t size = file_size_of(compressed_path);
  Gcm gcm(key_bytes);
  Fd in = open_read(compressed_path);
  Fd out = open_write(output_path);
  std::string head(MAGIC);
  head.push_back(static_cast<char>(VERSION));
  write_all(out.get(), head.data(), head.size(), output_path);
  const TextValues done_values{{"preset", std::to_string(compression_preset)}};
  if (size <= CHUNK_ENCRYPT_THRESHOLD) {
    report(progress_callback, 60, lang, "Encrypting AES-256-GCM...");
    report(progress_callback, 80, lang, "Encrypting AES-256-GCM (single block)...");
    std::string nonce = util::random_bytes(NONCE_SIZE);
    std::string head2(1, static_cast<char>(FLAG_COMPRESSED | FLAG_LZMA));
    head2 += nonce;
    write_all(out.get(), head2.data(), head2.size(), output_path);
    gcm.begin_encrypt(nonce);
    seal_stream(gcm, in.get(), size, out.get(), compressed_path, output_path);
    out.close_checked(output_path);
    report(progress_callback, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
           done_values);
    return;
  }
  const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA | FLAG_CHUNKED;
  write_all(out.get(), &flags, 1, output_path);
  const std::uint64_t total = std::max<std::uint64_t>(1, (size + CHUNK_PLAIN_MAX - 1) / CHUNK_PLAIN_MAX);
  std::uint64_t pos = 0, i = 0;
  while (true) {
    std::uint64_t now = fd_size(in.get(), compressed_path);
    if (now <= pos) break;
    std::uint64_t len = std::min(CHUNK_PLAIN_MAX, now - pos);
    std::uint32_t l = static_cast<std::uint32_t>(len + TAG_SIZE);
    std::string rec(4 + NONCE_SIZE, '\0');
    rec[0] = static_cast<char>(l >> 24);
    rec[1] = static_cast<char>(l >> 16);
    rec[2] = static_cast<char>(l >> 8);
    rec[3] = static_cast<char>(l);
    std::string nonce = util::random_bytes(NONCE_SIZE);
    std::memcpy(rec.data() + 4, nonce.data(), NONCE_SIZE);
    write_all(out.get(), rec.data(), rec.size(), output_path);
    gcm.begin_encrypt(nonce);
    seal_stream(gcm, in.get(), len, out.get(), compressed_path, output_path);
    pos += len;
    ++i;
    int pct = std::min<int>(100, 60 + static_cast<int>(std::floor(static_cast<double>(i) / total * 40)));
    report(progress_callback, pct, lang, "Encrypting AES-256-GCM (chunk {current}/{total})...",
           {{"current", std::to_string(i)}, {"total", std::to_string(total)}});
  }
  out.close_checked(output_path);
  report(progress_callback, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
         done_values);
}

// ---- compression --------------------------------------------------------------------------

std::pair<int, std::string> _compress_chunk(std::string_view chunk_data, int chunk_index,
                                            int compression_preset) {
  std::string out(lzma_stream_buffer_bound(chunk_data.size()), '\0');
  std::size_t pos = 0;
  lzma_ret ret =
      lzma_easy_buffer_encode(static_cast<std::uint32_t>(compression_preset), LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(chunk_data.data()), chunk_data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  if (ret != LZMA_OK) throw XzError(detail::lzma_message(ret));
  out.resize(pos);
  return {chunk_index, std::move(out)};
}

void _compress_parallel_to_file(const std::string& sql_path, const std::string& compressed_path,
                                std::uint64_t file_size, int compression_preset, int max_workers,
                                const ProgressFn& progress_callback, std::string_view lang,
                                std::uint64_t chunk_size, const CancelFn& cancel) {
  const std::uint64_t est = std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);
  Fd out = open_write(compressed_path);
  Fd in = open_read(sql_path);
  detail::EncodeJob job;
  job.fd = in.get();
  job.size = fd_size(in.get(), sql_path);
  job.preset = compression_preset;
  job.threads = compression_threads(compression_preset, max_workers);
  job.piece_size = chunk_size;
  job.cancel = cancel;
  std::uint64_t completed = 0;
  job.on_block = [&](std::uint64_t, bool piece_end) {
    if (!piece_end || !progress_callback) return;
    ++completed;
    int pct = 15 + static_cast<int>(static_cast<double>(completed) / static_cast<double>(est) * 35);
    progress_callback(std::min(pct, 50),
                      _kvz_get_text(lang, "Compressing in parallel: {done}/{total} chunks ({percent}%)",
                                    {{"done", std::to_string(completed)},
                                     {"total", std::to_string(est)},
                                     {"percent", std::to_string(completed * 100 / est)}}));
  };
  // Written through a buffer: blocks are large, stream headers small.
  std::vector<std::uint8_t> buf;
  buf.reserve(4 << 20);
  auto flush = [&]() {
    write_all(out.get(), buf.data(), buf.size(), compressed_path);
    buf.clear();
  };
  detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) {
    if (buf.size() + n > buf.capacity()) flush();
    if (n >= buf.capacity())
      write_all(out.get(), p, n, compressed_path);
    else
      buf.insert(buf.end(), p, p + n);
  });
  flush();
  out.close_checked(compressed_path);
}

void create_archive(const std::string& sql_path, const std::string& output_path, const ArchiveKey& key,
                    int compression_preset, const ProgressFn& progress_callback,
                    std::optional<int> max_workers, std::string_view lang, const CancelFn& cancel) {
  const std::string key_bytes = _ensure_key(key);
  { Gcm probe(key_bytes); }
  const std::uint64_t file_size = file_size_of(sql_path);
  report(progress_callback, 5, lang, "SQL dump ready ({size} MB) — LZMA compression starting...",
         {{"size", std::to_string(std::max<std::uint64_t>(1, file_size / kMiB))}});
  check_cancel(cancel);
  const TextValues preset_values{{"preset", std::to_string(compression_preset)}};

  if (file_size < PARALLEL_THRESHOLD) {
    const bool one_shot = file_size < ONE_SHOT_LIMIT;
    Fd in = open_read(sql_path);
    detail::EncodeJob job;
    job.fd = in.get();
    job.size = fd_size(in.get(), sql_path);
    job.preset = compression_preset;
    job.threads = compression_threads(compression_preset, max_workers);
    job.piece_size = 0;  // one stream
    job.cancel = cancel;
    report(progress_callback, one_shot ? 30 : 10, lang, "Compressing LZMA (preset {preset})...",
           preset_values);
    std::uint64_t next_report = STREAM_READ_SIZE;
    if (!one_shot && progress_callback) {
      job.on_block = [&](std::uint64_t consumed, bool) {
        while (consumed >= next_report || consumed == job.size) {
          std::uint64_t at = std::min(next_report, job.size);
          int pct = std::min<int>(
              50, 10 + static_cast<int>(static_cast<double>(at) / static_cast<double>(file_size) * 40));
          progress_callback(pct, _kvz_get_text(lang, "Compressing LZMA: {current} MB / {total} MB",
                                               {{"current", mib(at)}, {"total", mib(file_size)}}));
          if (at == job.size) {
            next_report = UINT64_MAX;
            break;
          }
          next_report += STREAM_READ_SIZE;
        }
      };
    }
    std::string payload;
    detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) {
      payload.append(reinterpret_cast<const char*>(p), n);
    });
    in.reset();
    check_cancel(cancel);
    seal_memory_payload(payload, output_path, key_bytes, compression_preset, progress_callback, lang);
  } else {
    // Every processor unless told otherwise, fewer when their encoders would not fit in memory.
    const int workers = compression_threads(compression_preset, max_workers);
    report(progress_callback, 10, lang,
           "Compressing LZMA in parallel (preset {preset}, {workers} threads)...",
           {{"preset", std::to_string(compression_preset)}, {"workers", std::to_string(workers)}});
    const std::string tmp = output_path + ".lztmp";
    util::ScopedTempPath guard{fs::path(tmp)};
    _compress_parallel_to_file(sql_path, tmp, file_size, compression_preset, workers, progress_callback, lang,
                               PARALLEL_CHUNK_SIZE, cancel);
    check_cancel(cancel);
    if (progress_callback)
      report(progress_callback, 50, lang, "Compression completed ({size} MB compressed)",
             {{"size", mib(file_size_of(tmp))}});
    _write_encrypted_kvz_from_file(tmp, output_path, key_bytes, compression_preset, progress_callback, lang);
  }
  spdlog::info("Utworzono archiwum .kvz (LZMA preset {}, AES-256-GCM): {}", compression_preset, output_path);
}

// ---- reading ------------------------------------------------------------------------------

namespace {

struct Header {
  std::uint8_t flags = 0;
};

enum class PayloadKind { Xz, Gzip, Stored };

PayloadKind kind_of(std::uint8_t flags) {
  if (!(flags & FLAG_COMPRESSED)) return PayloadKind::Stored;
  return (flags & FLAG_LZMA) ? PayloadKind::Xz : PayloadKind::Gzip;
}

// Decrypts the chunked records of `in` (just after the header) into `tmp_fd`. The messages
// differ between the two readers; a length beyond the file is refused before anything is read.
struct RecordTexts {
  const char* partial_length;
  const char* bad_length;  // nullptr: a short length reaches the cipher
  const char* cut;
  bool wrap_decrypt;  // extraction names the failure itself and keeps the cipher's as cause
};

std::uint64_t decrypt_records(Gcm& gcm, int in, const std::string& archive_path, int tmp_fd,
                              const std::string& tmp_path, const RecordTexts& texts, const CancelFn& cancel) {
  const std::uint64_t archive_size = fd_size(in, archive_path);
  std::uint64_t pos = 6, plain_total = 0;
  std::vector<std::uint8_t> buf(kCryptBuf), plain(kCryptBuf);
  while (true) {
    check_cancel(cancel);
    std::uint8_t len4[4];
    std::size_t got = read_upto(in, len4, 4, archive_path);
    if (got == 0) break;
    if (got < 4) throw InvalidValueError(texts.partial_length);
    pos += 4;
    std::uint64_t L = (std::uint64_t{len4[0]} << 24) | (std::uint64_t{len4[1]} << 16) |
                      (std::uint64_t{len4[2]} << 8) | std::uint64_t{len4[3]};
    if (texts.bad_length && L < TAG_SIZE) throw InvalidValueError(texts.bad_length);
    std::uint8_t nonce[NONCE_SIZE];
    if (read_upto(in, nonce, NONCE_SIZE, archive_path) < NONCE_SIZE) throw InvalidValueError(texts.cut);
    pos += NONCE_SIZE;
    if (L > archive_size - std::min(pos, archive_size)) throw InvalidValueError(texts.cut);
    try {
      if (L < TAG_SIZE) throw CipherError(kTooShort);
      gcm.begin_decrypt(nonce);
      std::uint64_t left = L - TAG_SIZE;
      while (left > 0) {
        std::size_t n = read_upto(in, buf.data(), std::min<std::uint64_t>(left, buf.size()), archive_path);
        if (n == 0) throw InvalidValueError(texts.cut);
        gcm.decrypt(buf.data(), n, plain.data());
        // Into the private temporary file only; nobody sees it unless the tag verifies.
        write_all(tmp_fd, plain.data(), n, tmp_path);
        left -= n;
        plain_total += n;
      }
      std::uint8_t tag[TAG_SIZE];
      if (read_upto(in, tag, TAG_SIZE, archive_path) < TAG_SIZE) throw InvalidValueError(texts.cut);
      gcm.finish_decrypt(tag);
    } catch (const CipherError&) {
      if (texts.wrap_decrypt)
        std::throw_with_nested(
            InvalidValueError("Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)"));
      throw;
    }
    pos += L;
  }
  return plain_total;
}

// The whole single block after the header: nonce, ciphertext, tag.
std::string read_rest(int in, const std::string& path) {
  std::uint64_t size = fd_size(in, path);
  std::string rest(size > 6 ? size - 6 : 0, '\0');
  rest.resize(read_upto(in, rest.data(), rest.size(), path));
  return rest;
}

std::string open_single_block(Gcm& gcm, std::string& rest) {
  if (rest.size() < NONCE_SIZE + TAG_SIZE) throw CipherError(kTooShort);
  const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
  gcm.begin_decrypt(p);
  std::size_t n = rest.size() - NONCE_SIZE - TAG_SIZE;
  std::string plain(n, '\0');
  gcm.decrypt(p + NONCE_SIZE, n, reinterpret_cast<std::uint8_t*>(plain.data()));
  gcm.finish_decrypt(p + NONCE_SIZE + n);
  return plain;
}

[[noreturn]] void throw_gzip(gzFile gz) {
  int err = 0;
  const char* msg = gzerror(gz, &err);
  throw GzipError(msg && *msg ? msg : "gzip data is corrupt");
}

// Gzip members of a file, in reads of 8 MiB; `sink` gets the decoded bytes.
void gunzip_file(const std::string& path, const detail::SinkFn& sink) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) throw os_error(path);
  struct Closer {
    gzFile g;
    ~Closer() { gzclose(g); }
  } closer{gz};
  gzbuffer(gz, 1 << 20);
  std::vector<std::uint8_t> buf(READ_BLOCK);
  bool first = true;
  while (true) {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) throw_gzip(gz);
    if (first && n > 0 && gzdirect(gz)) throw GzipError("Not a gzipped file");
    first = false;
    if (n == 0) {
      int err = 0;
      gzerror(gz, &err);
      if (err != Z_OK && err != Z_BUF_ERROR) throw_gzip(gz);
      if (err == Z_BUF_ERROR)
        throw GzipError("Compressed file ended before the end-of-stream marker was reached");
      break;
    }
    sink(buf.data(), static_cast<std::size_t>(n));
  }
}

// Gzip members held in memory.
void gunzip_memory(const std::string& data, const detail::SinkFn& sink) {
  if (data.empty()) return;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw GzipError("zlib set-up failed");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  std::vector<std::uint8_t> out(READ_BLOCK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  std::size_t fed = zs.avail_in;
  while (true) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = out.size() - zs.avail_out;
    if (produced) sink(out.data(), produced);
    if (zs.avail_in == 0 && fed < data.size()) {
      std::size_t more = std::min<std::size_t>(data.size() - fed, UINT32_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + fed);
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (r == Z_STREAM_END) {
      if (zs.avail_in == 0 && fed == data.size()) break;
      if (inflateReset(&zs) != Z_OK) throw GzipError("zlib reset failed");
      continue;
    }
    if (r == Z_BUF_ERROR && zs.avail_in == 0)
      throw GzipError("Compressed file ended before the end-of-stream marker was reached");
    if (r != Z_OK && r != Z_BUF_ERROR) throw GzipError(zs.msg ? zs.msg : "gzip data is corrupt");
  }
}

// Buffered writes of decoded SQL into a file; restart truncates it.
class FileSink {
 public:
  FileSink(std::string path) : path_(std::move(path)), fd_(open_write(path_)) { buf_.reserve(8 << 20); }
  void write(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() + n > buf_.capacity()) flush();
    if (n >= buf_.capacity())
      write_all(fd_.get(), p, n, path_);
    else
      buf_.insert(buf_.end(), p, p + n);
  }
  //! Writes at an offset, from any thread; not mixed with write() in one pass.
  void write_at(std::uint64_t off, const std::uint8_t* p, std::size_t n) {
    // The file system takes the inode lock for each write anyway; waiting here sleeps instead of
    // spinning in the kernel when write-back throttles.
    std::lock_guard lk(write_mu_);
    while (n > 0) {
      ssize_t w = ::pwrite(fd_.get(), p, n, static_cast<off_t>(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw os_error(path_);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      off += static_cast<std::uint64_t>(w);
    }
  }
  void restart() {
    buf_.clear();
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) throw os_error(path_);
  }
  void close() {
    flush();
    fd_.close_checked(path_);
  }
  ~FileSink() {
    try {
      flush();
    } catch (...) {
    }
  }

 private:
  void flush() {
    if (!buf_.empty() && fd_.get() >= 0) write_all(fd_.get(), buf_.data(), buf_.size(), path_);
    buf_.clear();
  }
  std::string path_;
  Fd fd_;
  std::vector<std::uint8_t> buf_;
  std::mutex write_mu_;
};

}  // namespace

void extract_archive(const std::string& archive_path, const std::string& output_path, const ArchiveKey& key,
                     const CancelFn& cancel) {
  const std::string key_bytes = _ensure_key(key);
  Gcm gcm(key_bytes);
  util::ScopedTempPath tmp;
  {
    Fd in = open_read(archive_path);
    std::uint8_t head[6];
    if (read_upto(in.get(), head, 6, archive_path) < 6)
      throw InvalidValueError("Plik .kvz jest za krótki lub uszkodzony");
    if (std::memcmp(head, MAGIC.data(), 4) != 0)
      throw InvalidValueError("Nieprawidłowy format pliku .kvz (brak nagłówka KVZA)");
    const std::uint8_t flags = head[5];
    const PayloadKind kind = kind_of(flags);
    if (flags & FLAG_CHUNKED) {
      tmp = util::ScopedTempPath::file({}, "qz_kvz_lz_", ".bin");
      const std::string tmp_path = tmp.path().string();
      Fd t(::open(tmp_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (t.get() < 0) throw os_error(tmp_path);
      static const RecordTexts texts{"Plik .kvz uszkodzony (niepełny nagłówek fragmentu)",
                                     "Plik .kvz uszkodzony (nieprawidłowy rozmiar fragmentu)",
                                     "Plik .kvz uszkodzony (ucięty fragment)", true};
      decrypt_records(gcm, in.get(), archive_path, t.get(), tmp_path, texts, cancel);
      t.close_checked(tmp_path);
      in.reset();
      if (kind == PayloadKind::Xz) {
        detail::MappedFile payload(tmp_path);
        FileSink sink(output_path);
        detail::decode_xz(
            payload.data(), payload.size(), [&](const std::uint8_t* p, std::size_t n) { sink.write(p, n); },
            [&](std::uint64_t off, const std::uint8_t* p, std::size_t n) { sink.write_at(off, p, n); },
            [&] { sink.restart(); }, cancel);
        sink.close();
      } else if (kind == PayloadKind::Gzip) {
        FileSink sink(output_path);
        gunzip_file(tmp_path, [&](const std::uint8_t* p, std::size_t n) { sink.write(p, n); });
        sink.close();
      } else {
        util::move_file(tmp.path(), output_path);
        tmp.release();
      }
    } else {
      std::string rest = read_rest(in.get(), archive_path);
      in.reset();
      if (rest.size() < NONCE_SIZE + TAG_SIZE)
        throw InvalidValueError("Plik .kvz jest za krótki lub uszkodzony");
      std::string plain;
      try {
        plain = open_single_block(gcm, rest);
      } catch (const CipherError&) {
        std::throw_with_nested(
            InvalidValueError("Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)"));
      }
      std::string().swap(rest);
      FileSink sink(output_path);
      auto write = [&](const std::uint8_t* p, std::size_t n) { sink.write(p, n); };
      if (kind == PayloadKind::Xz)
        detail::decode_xz(
            reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), write,
            [&](std::uint64_t off, const std::uint8_t* p, std::size_t n) { sink.write_at(off, p, n); },
            [&] { sink.restart(); }, cancel);
      else if (kind == PayloadKind::Gzip)
        gunzip_memory(plain, write);
      else
        write(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
      sink.close();
    }
  }
  tmp.reset();
  spdlog::info("Rozpakowano archiwum .kvz do: {}", output_path);
}

std::uint64_t _stream_lzma_file_count_bytes(const std::string& compressed_path, std::size_t chunk_size) {
  detail::MappedFile payload(compressed_path);
  std::atomic<std::uint64_t> total{0};
  detail::decode_xz(
      payload.data(), payload.size(), [&](const std::uint8_t*, std::size_t n) { total += n; },
      [&](std::uint64_t, const std::uint8_t*, std::size_t n) { total += n; }, [&] { total = 0; }, {},
      chunk_size);
  return total.load();
}

ArchiveSizes measure_decompressed_size(const std::string& archive_path, const ArchiveKey& key,
                                       const CancelFn& cancel) {
  const std::string key_bytes = _ensure_key(key);
  Gcm gcm(key_bytes);
  ArchiveSizes r;
  r.kvz_bytes = file_size_of(archive_path);
  util::ScopedTempPath tmp;
  Fd in = open_read(archive_path);
  std::uint8_t head[6];
  if (read_upto(in.get(), head, 6, archive_path) < 6 || std::memcmp(head, MAGIC.data(), 4) != 0)
    throw InvalidValueError("Nieprawidłowy format pliku .kvz");
  const std::uint8_t flags = head[5];
  const PayloadKind kind = kind_of(flags);
  r.chunked = (flags & FLAG_CHUNKED) != 0;
  std::atomic<std::uint64_t> counted{0};
  auto count = [&](const std::uint8_t*, std::size_t n) { counted += n; };
  auto count_at = [&](std::uint64_t, const std::uint8_t*, std::size_t n) { counted += n; };
  auto reset = [&] { counted = 0; };
  if (r.chunked) {
    tmp = util::ScopedTempPath::file({}, "qz_kvz_sz_", ".bin");
    const std::string tmp_path = tmp.path().string();
    Fd t(::open(tmp_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (t.get() < 0) throw os_error(tmp_path);
    static const RecordTexts texts{"Plik .kvz uszkodzony", nullptr, "Plik .kvz uszkodzony", false};
    decrypt_records(gcm, in.get(), archive_path, t.get(), tmp_path, texts, cancel);
    t.close_checked(tmp_path);
    in.reset();
    r.compressed_bytes = file_size_of(tmp_path);
    if (kind == PayloadKind::Xz) {
      detail::MappedFile payload(tmp_path);
      detail::decode_xz(payload.data(), payload.size(), count, count_at, reset, cancel);
      r.sql_bytes = counted.load();
    } else if (kind == PayloadKind::Gzip) {
      gunzip_file(tmp_path, count);
      r.sql_bytes = counted.load();
    } else {
      r.sql_bytes = r.compressed_bytes;
    }
  } else {
    std::string rest = read_rest(in.get(), archive_path);
    in.reset();
    std::string plain = open_single_block(gcm, rest);
    std::string().swap(rest);
    r.compressed_bytes = plain.size();
    if (kind == PayloadKind::Xz)
      detail::decode_xz(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), count, count_at,
                        reset, cancel);
    else if (kind == PayloadKind::Gzip)
      gunzip_memory(plain, count);
    if (kind != PayloadKind::Stored)
      r.sql_bytes = counted.load();
    else
      r.sql_bytes = r.compressed_bytes;
  }
  return r;
}

}  // namespace brenmoor::archive
