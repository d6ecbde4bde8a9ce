#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/kvz_detail.h"
#include "archive/xz_engine.h"
#include "base/served_text.h"

namespace brenmoor::archive {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// What the readers can check, and what they cannot. No associated data is given to the cipher, so
// the header, the length fields and the order of the records carry no tag. Checked here without
// changing the format: every record's tag; the records fill the file exactly; no record is
// larger than the format's record (CHUNK_PLAIN_MAX + 16) and no single block larger than its
// threshold; an XZ payload decodes as complete streams to its last byte; a payload that the
// flags call "not compressed" must not be an XZ or gzip stream (flags 3 -> 0 would otherwise show
// the compressed bytes as SQL). Not detectable: records swapped or dropped where an XZ stream
// ends at a record boundary, and a gzip or stored payload cut at a record boundary.
enum class PayloadKind { Xz, Gzip, Stored };

PayloadKind kind_of(std::uint8_t flags) {
  if (!(flags & FLAG_COMPRESSED)) return PayloadKind::Stored;
  return (flags & FLAG_LZMA) ? PayloadKind::Xz : PayloadKind::Gzip;
}

bool looks_compressed(const std::uint8_t* p, std::size_t n) {
  static const std::uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  return (n >= 6 && std::memcmp(p, xz_magic, 6) == 0) || (n >= 2 && p[0] == 0x1F && p[1] == 0x8B);
}

bool file_looks_compressed(const std::string& path) {
  Fd f = open_read(path);
  std::uint8_t head[6];
  return looks_compressed(head, read_upto(f.get(), head, sizeof head, path));
}

// The messages differ between the two readers.
struct ReaderTexts {
  const char* partial_length;
  const char* bad_length;  // nullptr: a short length reaches the cipher
  const char* cut;
  const char* oversized;  // a record or single block larger than the format makes
  const char* mismatch;   // the flags do not fit the payload
  bool wrap_decrypt;      // extraction names the failure itself and keeps the cipher's as cause
};

const ReaderTexts kExtractTexts{"Damaged .kvz file (incomplete piece header)",
                                "Damaged .kvz file (invalid piece size)",
                                "Damaged .kvz file (cut-off piece)",
                                "The .kvz file is too short or damaged",
                                "Damaged .kvz file (flags do not fit the content)",
                                true};
const ReaderTexts kMeasureTexts{"Damaged .kvz file", nullptr,
                                "Damaged .kvz file", "Damaged .kvz file",
                                "Damaged .kvz file", false};

[[noreturn]] void decryption_failed(const ReaderTexts& texts) {
  if (texts.wrap_decrypt)
    std::throw_with_nested(InvalidValueError(base::served_text("Decryption failed (wrong key or damaged file)")));
  throw;
}

// Decrypted memory: one private anonymous mapping of a known bound, asked for huge pages so that
// filling a payload of hundreds of MiB does not fault it in 4 KiB at a time.
class PlainBuffer {
 public:
  explicit PlainBuffer(std::uint64_t capacity)
      : cap_(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1))) {
    void* p = ::mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (cap_ >= (4u << 20)) ::madvise(p, cap_, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(p);
  }
  ~PlainBuffer() {
    if (data_) ::munmap(data_, cap_);
  }
  PlainBuffer(PlainBuffer&& o) noexcept : data_(o.data_), cap_(o.cap_), size_(o.size_) { o.data_ = nullptr; }
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return cap_ - size_; }
  void grow(std::size_t n) { size_ += n; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t cap_ = 0, size_ = 0;
};

// Where decrypted bytes go: memory (read straight into place and decrypted there) or a file
// (through one scratch buffer).
class PlainOut {
 public:
  virtual ~PlainOut() = default;
  //! Up to n bytes of room to read ciphertext into; empty when no room is left.
  virtual std::span<std::uint8_t> room(std::uint64_t n) = 0;
  //! The first n bytes of the last room are plaintext now.
  virtual void commit(std::size_t n) = 0;
};

class MemoryOut final : public PlainOut {
 public:
  explicit MemoryOut(PlainBuffer& buf) : buf_(buf) {}
  std::span<std::uint8_t> room(std::uint64_t n) override {
    return {buf_.data() + buf_.size(), static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.room()))};
  }
  void commit(std::size_t n) override { buf_.grow(n); }

 private:
  PlainBuffer& buf_;
};

class FileOut final : public PlainOut {
 public:
  FileOut(int fd, const std::string& path) : fd_(fd), path_(path), scratch_(4 * kCryptBuf) {}
  std::span<std::uint8_t> room(std::uint64_t n) override {
    return {scratch_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_.size()))};
  }
  // Into a private temporary file only; used once every tag verified.
  void commit(std::size_t n) override { write_all(fd_, scratch_.data(), n, path_); }

 private:
  int fd_;
  const std::string& path_;
  std::vector<std::uint8_t> scratch_;
};

// Reads `len` bytes from the current offset of `in` into `dst` on helper threads, in pieces of
// READ_BLOCK, and hands each piece to `ready` on the calling thread, in order, as soon as it is
// there. The copies out of the page cache and the first touch of fresh memory are then no longer
// serial; only what `ready` does is. false when the file ends first; the offset of `in` is moved
// past what was read.
bool read_pieces_parallel(int in, const std::string& path, std::uint8_t* dst, std::uint64_t len,
                          const std::function<void(std::uint8_t*, std::size_t)>& ready) {
  const off_t start = ::lseek(in, 0, SEEK_CUR);
  if (start < 0) throw os_error(path);
  const std::size_t pieces = static_cast<std::size_t>((len + READ_BLOCK - 1) / READ_BLOCK);
  enum : int { kPending = 0, kRead = 1, kShort = 2, kFailed = 3 };
  std::vector<std::atomic<int>> state(pieces);
  std::atomic<int> failed_errno{0};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  auto piece_len = [&](std::size_t i) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, len - i * READ_BLOCK));
  };
  auto worker = [&] {
    for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < pieces;) {
      std::uint8_t* p = dst + i * READ_BLOCK;
      const std::size_t n = piece_len(i);
      const off_t off = start + static_cast<off_t>(i * READ_BLOCK);
      int result = kRead;
      for (std::size_t got = 0; got < n;) {
        ssize_t r = ::pread(in, p + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed_errno = errno;
        if (r <= 0) {
          result = r < 0 ? kFailed : kShort;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      {
        std::lock_guard lk(mu);
        state[i] = result;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct Join {
    std::vector<std::thread>& pool;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      for (auto& t : pool) t.join();
    }
  } join{pool, stop};
  const std::size_t threads =
      std::min<std::size_t>(pieces, static_cast<std::size_t>(std::min(8, processor_count())));
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::size_t i = 0; i < pieces; ++i) {
    int st;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return state[i].load() != kPending; });
      st = state[i].load();
    }
    if (st == kFailed) throw os_error(path, failed_errno.load());
    if (st == kShort) return false;
    ready(dst + i * READ_BLOCK, piece_len(i));
  }
  if (::lseek(in, start + static_cast<off_t>(len), SEEK_SET) < 0) throw os_error(path);
  return true;
}

// Decrypts `len` bytes of ciphertext read from `in` into `out`, in place; false when the file
// ends first.
bool decrypt_body(Gcm& gcm, int in, const std::string& path, std::uint64_t len, PlainOut& out) {
  if (len >= 4 * READ_BLOCK) {
    std::span<std::uint8_t> all = out.room(len);
    if (all.size() == len)
      return read_pieces_parallel(in, path, all.data(), len, [&](std::uint8_t* p, std::size_t n) {
        gcm.decrypt(p, n, p);
        out.commit(n);
      });
  }
  while (len > 0) {
    std::span<std::uint8_t> r = out.room(len);
    std::size_t n = r.empty() ? 0 : read_upto(in, r.data(), r.size(), path);
    if (n == 0) return false;
    gcm.decrypt(r.data(), n, r.data());
    out.commit(n);
    len -= n;
  }
  return true;
}

// Decrypts the chunked records of `in` (just after the header) into `out`. A length beyond the
// file or beyond the format's record is refused before anything is read.
std::uint64_t decrypt_records(Gcm& gcm, int in, const std::string& archive_path, PlainOut& out,
                              const ReaderTexts& texts, const CancelFn& cancel) {
  const std::uint64_t archive_size = fd_size(in, archive_path);
  std::uint64_t pos = 6, plain_total = 0;
  while (true) {
    check_cancel(cancel);
    std::uint8_t len4[4];
    std::size_t got = read_upto(in, len4, 4, archive_path);
    if (got == 0) break;
    if (got < 4) throw InvalidValueError(base::served_text(texts.partial_length));
    pos += 4;
    std::uint64_t L = (std::uint64_t{len4[0]} << 24) | (std::uint64_t{len4[1]} << 16) |
                      (std::uint64_t{len4[2]} << 8) | std::uint64_t{len4[3]};
    if (texts.bad_length && L < TAG_SIZE) throw InvalidValueError(base::served_text(texts.bad_length));
    std::uint8_t nonce[NONCE_SIZE];
    if (read_upto(in, nonce, NONCE_SIZE, archive_path) < NONCE_SIZE) throw InvalidValueError(base::served_text(texts.cut));
    pos += NONCE_SIZE;
    if (L > archive_size - std::min(pos, archive_size)) throw InvalidValueError(base::served_text(texts.cut));
    if (texts.bad_length && L > CHUNK_PLAIN_MAX + TAG_SIZE) throw InvalidValueError(base::served_text(texts.bad_length));
    try {
      if (L < TAG_SIZE) throw CipherError(kTooShort);
      gcm.begin_decrypt(nonce);
      if (!decrypt_body(gcm, in, archive_path, L - TAG_SIZE, out)) throw InvalidValueError(base::served_text(texts.cut));
      plain_total += L - TAG_SIZE;
      std::uint8_t tag[TAG_SIZE];
      if (read_upto(in, tag, TAG_SIZE, archive_path) < TAG_SIZE) throw InvalidValueError(base::served_text(texts.cut));
      gcm.finish_decrypt(tag);
    } catch (const CipherError&) {
      decryption_failed(texts);
    }
    pos += L;
  }
  return plain_total;
}

// Chunked payloads up to this archive size are decrypted into memory rather than a temporary file.
constexpr std::uint64_t kPayloadInMemory = 2 * CHUNK_ENCRYPT_THRESHOLD;

// A single block's plaintext, decrypted as it is read: the ciphertext is never held whole. The
// size is checked against the format's threshold before anything is reserved.
PlainBuffer open_single_block(Gcm& gcm, int in, const std::string& path, const ReaderTexts& texts,
                              const char* too_short) {
  const std::uint64_t body = fd_size(in, path) - std::min<std::uint64_t>(6, fd_size(in, path));
  if (body < NONCE_SIZE + TAG_SIZE) {
    if (too_short) throw InvalidValueError(base::served_text(too_short));
    throw CipherError(kTooShort);
  }
  const std::uint64_t n = body - NONCE_SIZE - TAG_SIZE;
  if (n > CHUNK_ENCRYPT_THRESHOLD) throw InvalidValueError(base::served_text(texts.oversized));
  PlainBuffer plain(n);
  std::uint8_t nonce[NONCE_SIZE], tag[TAG_SIZE];
  if (read_upto(in, nonce, NONCE_SIZE, path) < NONCE_SIZE) throw InvalidValueError(base::served_text(texts.cut));
  try {
    gcm.begin_decrypt(nonce);
    MemoryOut out(plain);
    // A file that shrank while it was read ends early.
    if (!decrypt_body(gcm, in, path, n, out)) throw InvalidValueError(base::served_text(texts.cut));
    if (read_upto(in, tag, TAG_SIZE, path) < TAG_SIZE) throw InvalidValueError(base::served_text(texts.cut));
    gcm.finish_decrypt(tag);
  } catch (const CipherError&) {
    if (!texts.wrap_decrypt) throw;
    decryption_failed(texts);
  }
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
void gunzip_memory(std::string_view data, const detail::SinkFn& sink) {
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
  explicit FileSink(std::string path, const ExtractWatch* watch = nullptr)
      : path_(std::move(path)), fd_(open_write(path_, 0600)), watch_(watch && watch->on_written ? watch : nullptr) {
    buf_.reserve(8 << 20);
  }
  void write(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() + n > buf_.capacity()) flush();
    if (n >= buf_.capacity()) {
      write_all(fd_.get(), p, n, path_);
      landed(n);
    } else {
      buf_.insert(buf_.end(), p, p + n);
    }
  }
  //! The whole output's size, known before positional writes begin.
  void set_size(std::uint64_t size) { size_ = size; }
  //! Writes the first n bytes of `buf` at an offset, from any thread; not mixed with write() in
  //! one pass. The buffer itself joins a bounded queue that one writer thread empties (the
  //! decoder gets a written one back, or none): the file system takes the file's lock for every
  //! write anyway, and a decoder that waited for it (or for a preempted holder) would stop
  //! decoding. Raises the writer's error once it has failed.
  void write_at(std::uint64_t off, std::vector<std::uint8_t>& buf, std::size_t n) {
    std::unique_lock lk(q_mu_);
    if (!writer_.joinable()) writer_ = std::thread([this] { drain(); });
    q_space_.wait(lk, [&] { return writer_error_ || queued_ + n <= kQueueBytes || queue_.empty(); });
    if (writer_error_) std::rethrow_exception(writer_error_);
    queued_ += n;
    queue_.push_back({off, n, std::move(buf)});
    buf.clear();
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    q_ready_.notify_one();
  }
  void restart() {
    stop_writer(true);
    writer_error_ = nullptr;
    buf_.clear();
    if (watch_ && (prefix_ > 0 || !done_.empty()) && watch_->on_rewind) watch_->on_rewind();
    prefix_ = size_ = 0;
    done_.clear();
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) throw os_error(path_);
  }
  void close() {
    stop_writer(false);
    if (writer_error_) std::rethrow_exception(writer_error_);
    flush();
    fd_.close_checked(path_);
  }
  ~FileSink() {
    stop_writer(true);
    try {
      flush();
    } catch (...) {
    }
  }

 private:
  static constexpr std::size_t kQueueBytes = 64 << 20;
  struct Piece {
    std::uint64_t off;
    std::size_t n;  // the first n bytes of `bytes`
    std::vector<std::uint8_t> bytes;
  };
  void drain() {
    std::unique_lock lk(q_mu_);
    while (true) {
      q_ready_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty() || abandon_) return;
      Piece pc = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      std::exception_ptr err;
      try {
        write_piece(pc);
      } catch (...) {
        err = std::current_exception();
      }
      lk.lock();
      queued_ -= pc.n;
      spare_.push_back(std::move(pc.bytes));
      if (err) {
        writer_error_ = err;
        queue_.clear();
        queued_ = 0;
        q_space_.notify_all();
        return;
      }
      q_space_.notify_all();
    }
  }
  void write_piece(const Piece& pc) {
    const std::uint8_t* p = pc.bytes.data();
    std::size_t n = pc.n;
    std::uint64_t off = pc.off;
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
    if (watch_) landed_at(pc.off, pc.n);
  }
  // Bytes written in order (one thread).
  void landed(std::size_t n) {
    if (!watch_ || n == 0) return;
    prefix_ += n;
    watch_->on_written(prefix_, 0, 0);
  }
  // Bytes written at an offset (the writer thread only): the ranges are merged, and the prefix and
  // the tail reported.
  void landed_at(std::uint64_t off, std::uint64_t n) {
    if (n == 0) return;
    std::uint64_t b = off, e = off + n;
    auto it = done_.upper_bound(b);
    if (it != done_.begin() && std::prev(it)->second >= b) {
      --it;
      b = it->first;
      e = std::max(e, it->second);
      it = done_.erase(it);
    }
    while (it != done_.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = done_.erase(it);
    }
    done_[b] = e;
    prefix_ = done_.begin()->first == 0 ? done_.begin()->second : 0;
    const auto last = std::prev(done_.end());
    const std::uint64_t tail_from = size_ > 0 && last->second == size_ ? last->first : size_;
    watch_->on_written(prefix_, tail_from, size_);
  }
  //! Ends the writer thread after it wrote the queue, or at once with `abandon`.
  void stop_writer(bool abandon) {
    {
      std::lock_guard lk(q_mu_);
      closing_ = true;
      abandon_ = abandon;
    }
    q_ready_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lk(q_mu_);
    closing_ = abandon_ = false;
    queue_.clear();
    queued_ = 0;
    spare_.clear();
  }
  void flush() {
    if (!buf_.empty() && fd_.get() >= 0) {
      write_all(fd_.get(), buf_.data(), buf_.size(), path_);
      landed(buf_.size());
    }
    buf_.clear();
  }
  std::string path_;
  Fd fd_;
  const ExtractWatch* watch_;
  std::uint64_t size_ = 0, prefix_ = 0;
  std::map<std::uint64_t, std::uint64_t> done_;  // ranges written at offsets, merged
  std::vector<std::uint8_t> buf_;
  std::mutex q_mu_;
  std::condition_variable q_ready_, q_space_;
  std::deque<Piece> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t queued_ = 0;
  bool closing_ = false, abandon_ = false;
  std::exception_ptr writer_error_;
  std::thread writer_;
};

// Decodes `data` by kind into `sink`.
void decode_payload(PayloadKind kind, const std::uint8_t* data, std::size_t size, FileSink& sink,
                    const CancelFn& cancel) {
  auto write = [&](const std::uint8_t* p, std::size_t n) { sink.write(p, n); };
  if (kind == PayloadKind::Xz)
    detail::decode_xz(
        data, size, write,
        [&](std::uint64_t off, std::vector<std::uint8_t>& buf, std::size_t n) { sink.write_at(off, buf, n); },
        [&] { sink.restart(); }, cancel, READ_BLOCK, [&](std::uint64_t total) { sink.set_size(total); });
  else if (kind == PayloadKind::Gzip)
    gunzip_memory(std::string_view(reinterpret_cast<const char*>(data), size), write);
  else
    write(data, size);
}

}  // namespace

namespace {

// Decodes the archive into the file `out_path`, which it opens for writing.
void extract_into(const std::string& archive_path, const std::string& out_path, const ArchiveKey& key,
                  const CancelFn& cancel, const ExtractWatch* watch) {
  const std::string key_bytes = _ensure_key(key);
  Gcm gcm(key_bytes);
  Fd in = open_read(archive_path);
  std::uint8_t head[6];
  if (read_upto(in.get(), head, 6, archive_path) < 6)
    throw InvalidValueError(base::served_text("The .kvz file is too short or damaged"));
  if (std::memcmp(head, MAGIC.data(), 4) != 0)
    throw InvalidValueError(base::served_text("Invalid .kvz file format (no KVZA header)"));
  const std::uint8_t flags = head[5];
  const PayloadKind kind = kind_of(flags);
  const ReaderTexts& texts = kExtractTexts;
  if (flags & FLAG_CHUNKED) {
    if (kind == PayloadKind::Stored) {
      // The payload is the SQL itself: decrypted straight into the private output name.
      Fd t = open_write(out_path, 0600);
      FileOut to(t.get(), out_path);
      decrypt_records(gcm, in.get(), archive_path, to, texts, cancel);
      t.close_checked(out_path);
      if (file_looks_compressed(out_path)) throw InvalidValueError(base::served_text(texts.mismatch));
    } else if (kind == PayloadKind::Xz && fd_size(in.get(), archive_path) <= kPayloadInMemory) {
      // A payload of moderate size skips the round trip through a temporary file; its size is
      // bounded by the file's, never by a length field.
      PlainBuffer payload(fd_size(in.get(), archive_path));
      MemoryOut to(payload);
      decrypt_records(gcm, in.get(), archive_path, to, texts, cancel);
      in.reset();
      FileSink sink(out_path, watch);
      decode_payload(kind, payload.data(), payload.size(), sink, cancel);
      sink.close();
    } else {
      util::ScopedTempPath tmp = private_temp_file(staging_folder(), "qz_kvz_lz_", ".bin");
      const std::string tmp_path = tmp.path().string();
      Fd t = open_write(tmp_path, 0600);
      FileOut to(t.get(), tmp_path);
      decrypt_records(gcm, in.get(), archive_path, to, texts, cancel);
      t.close_checked(tmp_path);
      in.reset();
      FileSink sink(out_path, watch);
      if (kind == PayloadKind::Xz) {
        detail::MappedFile payload(tmp_path);
        decode_payload(kind, payload.data(), payload.size(), sink, cancel);
      } else {
        gunzip_file(tmp_path, [&](const std::uint8_t* p, std::size_t n) { sink.write(p, n); });
      }
      sink.close();
    }
  } else {
    PlainBuffer plain =
        open_single_block(gcm, in.get(), archive_path, texts, "The .kvz file is too short or damaged");
    in.reset();
    if (kind == PayloadKind::Stored && looks_compressed(plain.data(), plain.size()))
      throw InvalidValueError(base::served_text(texts.mismatch));
    FileSink sink(out_path, watch);
    decode_payload(kind, plain.data(), plain.size(), sink, cancel);
    sink.close();
  }
  check_cancel(cancel);
}

}  // namespace

void extract_archive(const std::string& archive_path, const std::string& output_path, const ArchiveKey& key,
                     const CancelFn& cancel) {
  // The SQL goes to a private name beside the target and replaces it only when complete.
  util::ScopedTempPath out_tmp =
      private_temp_file(fs::path(output_path).parent_path(), "qz_kvz_out_", ".sql");
  extract_into(archive_path, out_tmp.path().string(), key, cancel, nullptr);
  util::move_file(out_tmp.path(), output_path);  // same folder: a rename
  out_tmp.release();
  spdlog::info("Rozpakowano archiwum .kvz do: {}", output_path);
}

void extract_archive_into(const std::string& archive_path, const std::string& output_path, const ArchiveKey& key,
                          const CancelFn& cancel, const ExtractWatch& watch) {
  extract_into(archive_path, output_path, key, cancel, &watch);
  spdlog::info("Rozpakowano archiwum .kvz do: {}", output_path);
}

std::uint64_t _stream_lzma_file_count_bytes(const std::string& compressed_path, std::size_t chunk_size) {
  detail::MappedFile payload(compressed_path);
  std::atomic<std::uint64_t> total{0};
  detail::decode_xz(
      payload.data(), payload.size(), [&](const std::uint8_t*, std::size_t n) { total += n; },
      [&](std::uint64_t, std::vector<std::uint8_t>&, std::size_t n) { total += n; }, [&] { total = 0; }, {},
      chunk_size);
  return total.load();
}

ArchiveSizes measure_decompressed_size(const std::string& archive_path, const ArchiveKey& key,
                                       const CancelFn& cancel) {
  const std::string key_bytes = _ensure_key(key);
  Gcm gcm(key_bytes);
  ArchiveSizes r;
  r.kvz_bytes = file_size_of(archive_path);
  Fd in = open_read(archive_path);
  std::uint8_t head[6];
  if (read_upto(in.get(), head, 6, archive_path) < 6 || std::memcmp(head, MAGIC.data(), 4) != 0)
    throw InvalidValueError(base::served_text("Invalid .kvz file format"));
  const std::uint8_t flags = head[5];
  const PayloadKind kind = kind_of(flags);
  const ReaderTexts& texts = kMeasureTexts;
  r.chunked = (flags & FLAG_CHUNKED) != 0;
  std::atomic<std::uint64_t> counted{0};
  auto count = [&](const std::uint8_t*, std::size_t n) { counted += n; };
  auto count_at = [&](std::uint64_t, std::vector<std::uint8_t>&, std::size_t n) { counted += n; };
  auto reset = [&] { counted = 0; };
  if (r.chunked) {
    util::ScopedTempPath tmp = private_temp_file(staging_folder(), "qz_kvz_sz_", ".bin");
    const std::string tmp_path = tmp.path().string();
    Fd t = open_write(tmp_path, 0600);
    FileOut to(t.get(), tmp_path);
    r.compressed_bytes = decrypt_records(gcm, in.get(), archive_path, to, texts, cancel);
    t.close_checked(tmp_path);
    in.reset();
    if (kind == PayloadKind::Xz) {
      detail::MappedFile payload(tmp_path);
      detail::decode_xz(payload.data(), payload.size(), count, count_at, reset, cancel);
      r.sql_bytes = counted.load();
    } else if (kind == PayloadKind::Gzip) {
      gunzip_file(tmp_path, count);
      r.sql_bytes = counted.load();
    } else {
      if (file_looks_compressed(tmp_path)) throw InvalidValueError(base::served_text(texts.mismatch));
      r.sql_bytes = r.compressed_bytes;
    }
  } else {
    PlainBuffer plain = open_single_block(gcm, in.get(), archive_path, texts, nullptr);
    in.reset();
    r.compressed_bytes = plain.size();
    if (kind == PayloadKind::Xz) {
      detail::decode_xz(plain.data(), plain.size(), count, count_at, reset, cancel);
      r.sql_bytes = counted.load();
    } else if (kind == PayloadKind::Gzip) {
      gunzip_memory(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), count);
      r.sql_bytes = counted.load();
    } else {
      if (looks_compressed(plain.data(), plain.size())) throw InvalidValueError(base::served_text(texts.mismatch));
      r.sql_bytes = r.compressed_bytes;
    }
  }
  return r;
}

}  // namespace brenmoor::archive
