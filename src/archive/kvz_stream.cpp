// The archive of a dump still being written: the dump file followed as it grows, its blocks
// compressed as they fill and sealed as they come.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "archive/kvz_detail.h"
#include "archive/kvz_follow.h"
#include "archive/xz_engine.h"

namespace brenmoor::archive {

using namespace detail;

// ---- the dump as it grows -----------------------------------------------------------------------

GrowingDump::GrowingDump(std::string path) : path_(std::move(path)) {}

GrowingDump::~GrowingDump() {
  if (fd_ >= 0) ::close(fd_);
}

void GrowingDump::finish(std::uint64_t size) {
  {
    std::lock_guard lk(mu_);
    whole_ = size;
  }
  changed_.notify_all();
}

void GrowingDump::abandon() {
  {
    std::lock_guard lk(mu_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

int GrowingDump::open(const CancelFn& cancel) {
  std::unique_lock lk(mu_);
  while (fd_ < 0) {
    if (abandoned_ || (cancel && cancel())) throw Cancelled();
    // Opened only after the writer made it: a file made here first would be truncated by the
    // writer's open (which on ext4 pushes the whole dump to the disk when the writer closes it).
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) break;
    if (errno != ENOENT) throw os_error(path_);
    if (whole_) throw std::runtime_error("The dump file is missing: " + path_);
    changed_.wait_for(lk, std::chrono::milliseconds(5));
  }
  return fd_;
}

GrowingDump::Held GrowingDump::wait_for(std::uint64_t want, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (abandoned_) throw Cancelled();
    if (whole_) return {*whole_, true};
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) != 0) throw os_error(path_);
    seen_ = std::max(seen_, static_cast<std::uint64_t>(st.st_size));
    if (seen_ >= want) return {seen_, false};
    // The writer's side wakes this at its end; its bytes are looked for every few milliseconds.
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return {seen_, false};
    changed_.wait_until(lk, std::min(until, now + std::chrono::milliseconds(5)));
  }
}

std::uint64_t GrowingDump::known() const {
  std::lock_guard lk(mu_);
  return whole_ ? *whole_ : seen_;
}

// ---- sealing a payload of unknown size ---------------------------------------------------------

namespace detail {

namespace {
constexpr std::uint64_t kHead = 5;  // magic and version; the flags byte follows

// Read and written: the sealer moves and reads back what it wrote. Truncated only when it holds
// something (see open_write).
Fd open_read_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(path);
  Fd f(fd);
  if (fd_size(fd, path) > 0 && ::ftruncate(fd, 0) != 0) throw os_error(path);
  return f;
}
}  // namespace

StreamSealer::StreamSealer(const std::string& output_path, const std::string& key_bytes, bool hashed,
                           std::uint64_t single_max, std::uint64_t record_max)
    : path_(output_path), gcm_(key_bytes), hashed_(hashed), single_max_(single_max),
      record_max_(std::max(record_max, single_max)), buf_(kCryptBuf) {
  out_ = open_read_write(output_path);
  std::string head(MAGIC);
  head.push_back(static_cast<char>(VERSION));
  put(head.data(), head.size());
  // One block: flags and nonce (filled in by finish()), then the ciphertext.
  if (::lseek(out_.get(), static_cast<off_t>(kHead + 1 + NONCE_SIZE), SEEK_SET) < 0) throw os_error(path_);
  end_ = kHead + 1 + NONCE_SIZE;
  nonce_ = util::random_bytes(NONCE_SIZE);
  gcm_.begin_encrypt(nonce_);
  if (hashed_) {
    hash_.emplace();
    const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA;
    hash_->update(head.data(), head.size());
    hash_->update(&flags, 1);
    hash_->update(nonce_.data(), nonce_.size());
  }
}

void StreamSealer::put(const void* data, std::size_t n) {
  write_all(out_.get(), data, n, path_);
  if (hash_) hash_->update(data, n);
  end_ += n;
}

void StreamSealer::put_at(std::uint64_t at, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < n;) {
    ssize_t w = ::pwrite(out_.get(), p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw os_error(path_);
    }
    done += static_cast<std::size_t>(w);
  }
}

void StreamSealer::seal(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const std::size_t step = std::min(n, buf_.size());
    gcm_.encrypt(data, step, buf_.data());
    put(buf_.data(), step);
    data += step;
    n -= step;
    payload_ += step;
  }
}

void StreamSealer::write(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (!chunked_) {
      if (payload_ + n <= single_max_) return seal(data, n);
      to_records();
    }
    if (!record_open_) open_record();
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, record_max_ - payload_));
    seal(data, step);
    data += step;
    n -= step;
    if (payload_ == record_max_) close_record();
  }
}

// The block's ciphertext is the first record's: the record's length field goes before it, so it
// moves 4 bytes on, copied from its end backwards. Its hash is taken again at the end.
void StreamSealer::to_records() {
  const std::uint64_t from = kHead + 1 + NONCE_SIZE, to = from + 4;
  std::vector<std::uint8_t> piece(8 * kCryptBuf);
  for (std::uint64_t left = payload_; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    left -= n;
    for (std::size_t got = 0; got < n;) {
      ssize_t r = ::pread(out_.get(), piece.data() + got, n - got, static_cast<off_t>(from + left + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw os_error(path_);
      got += static_cast<std::size_t>(r);
    }
    put_at(to + left, piece.data(), n);
  }
  put_at(kHead + 1 + 4, nonce_.data(), nonce_.size());
  end_ = to + payload_;
  if (::lseek(out_.get(), static_cast<off_t>(end_), SEEK_SET) < 0) throw os_error(path_);
  hash_.reset();
  chunked_ = true;
  record_open_ = true;
  record_at_ = kHead + 1;
}

void StreamSealer::open_record() {
  record_at_ = end_;
  nonce_ = util::random_bytes(NONCE_SIZE);
  std::string head(4, '\0');  // the length, written when the record is closed
  head += nonce_;
  put(head.data(), head.size());
  gcm_.begin_encrypt(nonce_);
  payload_ = 0;
  record_open_ = true;
}

void StreamSealer::close_record() {
  auto tag = gcm_.finish_encrypt();
  put(tag.data(), tag.size());
  const std::uint64_t l = payload_ + TAG_SIZE;
  const std::uint8_t len4[4] = {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  put_at(record_at_, len4, 4);
  record_open_ = false;
}

void StreamSealer::finish(int preset, const ProgressFn& cb, std::string_view lang, std::string* sha256_out) {
  report(cb, 60, lang, "Encrypting AES-256-GCM...");
  std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA;
  if (!chunked_) {
    auto tag = gcm_.finish_encrypt();
    put(tag.data(), tag.size());
    report(cb, 80, lang, "Encrypting AES-256-GCM (single block)...");
    put_at(kHead + 1, nonce_.data(), nonce_.size());
  } else {
    if (record_open_) close_record();
    flags |= FLAG_CHUNKED;
  }
  put_at(kHead, &flags, 1);
  if (hashed_ && chunked_) {
    hash_.emplace();
    for (std::uint64_t at = 0; at < end_;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at, buf_.size()));
      ssize_t r = ::pread(out_.get(), buf_.data(), want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw os_error(path_);
      hash_->update(buf_.data(), static_cast<std::size_t>(r));
      at += static_cast<std::uint64_t>(r);
    }
  }
  out_.close_checked(path_);
  if (hashed_ && sha256_out) *sha256_out = hash_->hex_final();
  report(cb, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
         {{"preset", std::to_string(preset)}});
}

}  // namespace detail

// ---- the archive that follows the dump ------------------------------------------------------------

void create_archive_following(GrowingDump& dump, const std::string& output_path, const ArchiveKey& key,
                              int compression_preset, const ProgressFn& progress_callback,
                              std::optional<int> max_workers, std::string_view lang, const CancelFn& cancel,
                              const ReadProgressFn& read_progress, std::string* sha256_out,
                              const PackedBlockFn& on_block) {
  const std::string key_bytes = _ensure_key(key);
  { Gcm probe(key_bytes); }
  const int workers = compression_threads(compression_preset, max_workers);
  report(progress_callback, 10, lang, "Compressing LZMA while the dump is written (preset {preset}, {workers} threads)...",
         {{"preset", std::to_string(compression_preset)}, {"workers", std::to_string(workers)}});
  EncodeJob job;
  job.fd = dump.open(cancel);
  job.preset = compression_preset;
  job.threads = workers;
  // Streams of the size the parallel writer gives a large dump (one for a smaller dump).
  job.piece_size = PARALLEL_CHUNK_SIZE;
  job.cancel = cancel;
  job.grow = [&dump](std::uint64_t want) {
    const auto held = dump.wait_for(want, std::chrono::milliseconds(20));
    return std::make_pair(held.bytes, held.whole);
  };
  if (read_progress) {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    job.on_read = [&read_progress, &dump, last](std::uint64_t done) {
      const auto now = std::chrono::steady_clock::now();
      if (now - *last < std::chrono::milliseconds(500)) return;
      *last = now;
      read_progress(std::min(done, dump.known()), dump.known());
    };
  }
  std::size_t blocks = 0;
  if (on_block) job.on_block = [&on_block, &blocks](std::uint64_t packed, bool) { on_block(blocks++, packed); };
  StreamSealer sealer(output_path, key_bytes, sha256_out != nullptr);
  encode_xz(job, [&](const std::uint8_t* p, std::size_t n) { sealer.write(p, n); });
  if (read_progress) read_progress(dump.known(), dump.known());
  check_cancel(cancel);
  sealer.finish(compression_preset, progress_callback, lang, sha256_out);
}

}  // namespace brenmoor::archive
