#include "archive/xz_engine.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/cpu_count.h"

namespace brenmoor::archive::detail {

namespace {

constexpr std::size_t kSlice =
    256 << 10;  // input fed between two stop checks: a stop lands fast even on a busy machine
constexpr std::uint64_t kMaxParallelBlock = 256ull << 20;
constexpr std::uint64_t kTailFirst = 1ull << 20;

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void pread_full(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_error("read");
    }
    if (r == 0) throw std::runtime_error("The SQL file became shorter while it was compressed");
    got += static_cast<std::size_t>(r);
  }
}

// liblzma's match finder walks a hash table and a tree of about 100 MiB per thread at random; on
// huge pages those walks miss the TLB far less (the kernel gives them only where asked). Small
// allocations stay with malloc; each allocation keeps its kind and length just before it.
struct AllocHeader {
  void* base;
  std::size_t length;  // 0: from malloc
};
constexpr std::size_t kAllocHeader = 64;  // keeps the caller's memory 64-byte aligned
constexpr std::size_t kHugePage = 2u << 20;

// `opaque` set: pages of its own all the same, without asking for huge ones (a decoder's
// dictionary is written once, in order: huge pages would only make it resident sooner).
void* huge_alloc(void* opaque, std::size_t nmemb, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(nmemb, size, &n) || n > (std::size_t{1} << 40)) return nullptr;
  if (n < 4 * kHugePage) {
    auto* p = static_cast<char*>(std::malloc(n + kAllocHeader));
    if (!p) return nullptr;
    *reinterpret_cast<AllocHeader*>(p) = {p, 0};
    return p + kAllocHeader;
  }
  const std::size_t want = (n + kAllocHeader + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t map_len = want + kHugePage;  // room to start on a huge-page boundary
  void* m = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto raw = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (raw + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > raw) ::munmap(m, aligned - raw);
  if (const std::size_t tail = map_len - (aligned - raw) - want; tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + want), tail);
  if (!opaque) ::madvise(reinterpret_cast<void*>(aligned), want, MADV_HUGEPAGE);
  auto* p = reinterpret_cast<char*>(aligned);
  *reinterpret_cast<AllocHeader*>(p) = {p, want};
  return p + kAllocHeader;
}

void huge_free(void*, void* ptr) {
  if (!ptr) return;
  const AllocHeader h = *reinterpret_cast<AllocHeader*>(static_cast<char*>(ptr) - kAllocHeader);
  if (h.length == 0)
    std::free(h.base);
  else
    ::munmap(h.base, h.length);
}

const lzma_allocator kHugeAllocator{huge_alloc, huge_free, nullptr};
int kPlainPages = 0;
const lzma_allocator kPageAllocator{huge_alloc, huge_free, &kPlainPages};

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

// Anonymous pages of its own for one block's output: only the pages the encoder writes become
// resident, and they go back to the system as soon as the block is written (a heap would keep a
// worst-case block's pages resident for the next one).
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t n) : len_(n) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw XzError(lzma_message(LZMA_MEM_ERROR));
    p_ = static_cast<std::uint8_t*>(m);
  }
  PageBuffer(PageBuffer&& o) noexcept : p_(o.p_), len_(o.len_) { o.p_ = nullptr; }
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      len_ = o.len_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~PageBuffer() { release(); }
  std::uint8_t* get() const { return p_; }

 private:
  void release() {
    if (p_) ::munmap(p_, len_);
    p_ = nullptr;
  }
  std::uint8_t* p_ = nullptr;
  std::size_t len_ = 0;
};

// One compressed block: header + data + padding + check, and what the index needs.
struct BlockOut {
  PageBuffer bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;   // bytes[0, size) hold the block, from bytes[start]
  std::size_t start = 0;  // the block begins at bytes[start]
  lzma_vli unpadded = 0;
  lzma_vli uncompressed = 0;
};

}  // namespace

// Blocks are taken by the threads in file order, one at a time, so a thread that finishes early
// (text that compresses fast) simply takes the next one. Each block is a quarter dictionary (at
// least 1 MiB), not the three dictionaries of xz's threaded mode: the match finder's searches grow
// with what a block has seen, and a dump gains next to nothing from matches farther back. On a
// shop dump at preset 6, 24 MiB blocks took twice the CPU of 2 MiB ones for an archive no smaller,
// so a large dump, whose writer runs far ahead, cost more per MB than a small one. The bounds
// below still let blocks shrink towards the end if they are ever set apart.
// Blocks never cross a piece (separate stream); a piece's remainder smaller than the least block
// joins the block before it.
std::pair<std::uint64_t, std::uint64_t> block_bounds(std::uint64_t dict_size) {
  const std::uint64_t block = std::max<std::uint64_t>(dict_size / 4, 1ull << 20);
  return {block, block};
}

void plan_blocks_from(std::vector<PlannedBlock>& blocks, std::uint64_t from, std::uint64_t size,
                      std::uint64_t piece_size, int threads, std::uint64_t dict_size) {
  if (from >= size) return;
  if (piece_size == 0) piece_size = size;
  const auto [min_block, max_block] = block_bounds(dict_size);
  const std::uint64_t share = 3 * static_cast<std::uint64_t>(std::max(1, threads));
  for (std::uint64_t p = from / piece_size * piece_size; p < size; p += piece_size) {
    const std::uint64_t end = std::min(size, p + piece_size);
    for (std::uint64_t off = std::max(p, from); off < end;) {
      std::uint64_t len = std::clamp<std::uint64_t>((size - off + share - 1) / share, min_block, max_block);
      if (end - off < len + min_block) len = end - off;
      blocks.push_back({off, len, off == p, off + len == end});
      off += len;
    }
  }
}

std::vector<PlannedBlock> plan_blocks(std::uint64_t size, std::uint64_t piece_size, int threads,
                                      std::uint64_t dict_size) {
  std::vector<PlannedBlock> blocks;
  plan_blocks_from(blocks, 0, size, piece_size, threads, dict_size);
  return blocks;
}

namespace {

void encode_block(lzma_stream& strm, lzma_filter* filters, int fd, const PlannedBlock& spec,
                  std::vector<std::uint8_t>& inbuf, const std::atomic<bool>& stop,
                  std::atomic<std::uint64_t>& read, BlockOut& out) {
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  lzma_ret ret = lzma_block_encoder(&strm, &block);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));

  // Room for the worst case up front (incompressible input): untouched pages cost nothing, and the
  // block is never copied while it grows.
  const std::size_t cap = LZMA_BLOCK_HEADER_SIZE_MAX + lzma_block_buffer_bound(spec.length);
  if (out.capacity < cap) {
    out.bytes = PageBuffer(cap);
    out.capacity = cap;
  }
  std::size_t pos = LZMA_BLOCK_HEADER_SIZE_MAX;
  std::uint64_t done = 0;
  bool finishing = false;
  strm.avail_in = 0;
  while (true) {
    if (strm.avail_in == 0 && !finishing) {
      if (stop.load(std::memory_order_relaxed)) throw Cancelled();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, spec.length - done));
      if (n > 0) {
        pread_full(fd, inbuf.data(), n, spec.offset + done);
        done += n;
        read.fetch_add(n, std::memory_order_relaxed);
        strm.next_in = inbuf.data();
        strm.avail_in = n;
      }
      if (done == spec.length) finishing = true;
    }
    if (pos == out.capacity) throw XzError(lzma_message(LZMA_BUF_ERROR));
    strm.next_out = out.bytes.get() + pos;
    strm.avail_out = out.capacity - pos;
    std::size_t before = strm.avail_out;
    ret = lzma_code(&strm, finishing ? LZMA_FINISH : LZMA_RUN);
    pos += before - strm.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  }
  out.size = pos;
  ret = lzma_block_header_size(&block);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  out.start = LZMA_BLOCK_HEADER_SIZE_MAX - block.header_size;
  ret = lzma_block_header_encode(&block, out.bytes.get() + out.start);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  out.unpadded = lzma_block_unpadded_size(&block);
  out.uncompressed = block.uncompressed_size;
}

class IndexGuard {
 public:
  IndexGuard() : idx_(lzma_index_init(nullptr)) {
    if (!idx_) throw XzError(lzma_message(LZMA_MEM_ERROR));
  }
  ~IndexGuard() { lzma_index_end(idx_, nullptr); }
  lzma_index* get() { return idx_; }

 private:
  lzma_index* idx_;
};

void write_stream_header(const SinkFn& sink) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  std::uint8_t hdr[LZMA_STREAM_HEADER_SIZE];
  lzma_ret ret = lzma_stream_header_encode(&flags, hdr);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  sink(hdr, sizeof hdr);
}

void write_stream_tail(lzma_index* idx, const SinkFn& sink) {
  std::vector<std::uint8_t> buf(lzma_index_size(idx) + LZMA_STREAM_HEADER_SIZE);
  std::size_t pos = 0;
  lzma_ret ret = lzma_index_buffer_encode(idx, buf.data(), &pos, buf.size());
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  flags.backward_size = lzma_index_size(idx);
  ret = lzma_stream_footer_encode(&flags, buf.data() + pos);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  sink(buf.data(), pos + LZMA_STREAM_HEADER_SIZE);
}

}  // namespace

std::string lzma_message(int ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "Memory allocation failed";
    case LZMA_MEMLIMIT_ERROR:
      return "Memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "File format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "Unsupported options";
    case LZMA_DATA_ERROR:
      return "Compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "Unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK:
      return "Unsupported type of integrity check";
    case LZMA_PROG_ERROR:
      return "Internal error (bug)";
    default:
      return "Unknown error " + std::to_string(ret);
  }
}

std::uint64_t decoder_memory_limit() {
  // What the largest preset needs, with room for the index of a long payload.
  static const std::uint64_t limit = lzma_easy_decoder_memusage(9) + (16ull << 20);
  return limit;
}

int processor_count() { return util::usable_cores(); }

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), path);
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path);
    }
    ::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

namespace {

// The blocks in file order. A whole input is planned at once; a growing one a block at a time, as
// its bytes arrive: full blocks while the writer goes on, then the plan's shrinking blocks over
// what is left once its size is final. Blocks are asked for in order, one caller at a time.
class BlockPlanner {
 public:
  BlockPlanner(const EncodeJob& job, std::uint64_t dict_size)
      : job_(job), dict_(dict_size), piece_(job.piece_size) {
    if (!job.grow) {
      blocks_ = plan_blocks(job.size, job.piece_size, job.threads, dict_size);
      total_ = blocks_.size();
    }
  }
  //! Block i, or nullopt when the input ends before it (or a stop came). Throws what grow throws.
  std::optional<PlannedBlock> get(std::size_t i, const std::atomic<bool>& stop) {
    std::lock_guard lk(mu_);
    while (blocks_.size() <= i && total_.load() == kUnknown) {
      if (stop.load()) return std::nullopt;
      plan_next();
    }
    if (i < blocks_.size()) return blocks_[i];
    return std::nullopt;
  }
  //! How many blocks there are; kUnknown while the input grows.
  std::size_t total() const { return total_.load(); }
  static constexpr std::size_t kUnknown = SIZE_MAX;

 private:
  // A growing input's next block is cut by the plan's rule over the bytes the writer is ahead, so
  // a writer far ahead of the threads (a fast dump, a slow preset) and one that keeps pace get the
  // same blocks as a whole input would: every thread has work either way.
  void plan_next() {
    const auto [min_block, max_block] = block_bounds(dict_);
    const std::uint64_t piece_end = piece_ ? (off_ / piece_ + 1) * piece_ : UINT64_MAX;
    const std::uint64_t least = std::min(piece_end, off_ + min_block);
    const auto [have, whole] = job_.grow(least);
    if (whole) {
      plan_blocks_from(blocks_, off_, have, piece_, job_.threads, dict_);
      total_ = blocks_.size();
      return;
    }
    if (have < least) return;  // asked again: the writer is behind
    const std::uint64_t share = 3 * static_cast<std::uint64_t>(std::max(1, job_.threads));
    std::uint64_t len = std::clamp<std::uint64_t>((have - off_) / share, min_block, max_block);
    len = std::min(len, std::min(have, piece_end) - off_);
    if (piece_end - (off_ + len) < min_block && piece_end <= have) len = piece_end - off_;
    const std::uint64_t end = off_ + len;
    blocks_.push_back({off_, len, piece_ ? off_ % piece_ == 0 : off_ == 0, end == piece_end});
    off_ = end;
  }
  const EncodeJob& job_;
  const std::uint64_t dict_, piece_;
  std::mutex mu_;
  std::vector<PlannedBlock> blocks_;
  std::uint64_t off_ = 0;  // where the next growing block starts
  std::atomic<std::size_t> total_{kUnknown};
};

}  // namespace

void encode_xz(const EncodeJob& job, const SinkFn& sink) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<std::uint32_t>(job.preset)))
    throw XzError(lzma_message(LZMA_OPTIONS_ERROR));
  BlockPlanner planner(job, opt.dict_size);
  if (planner.total() == 0) {
    if (job.piece_size == 0) {  // one (empty) stream for an empty input
      write_stream_header(sink);
      IndexGuard idx;
      write_stream_tail(idx.get(), sink);
    }
    return;
  }

  const int threads = job.grow ? std::max(1, job.threads)
                               : std::clamp<int>(job.threads, 1, static_cast<int>(planner.total()));
  // Finished blocks wait for the ones before them to be written; a second round's worth of room
  // keeps the threads busy when one early block runs late (a busy machine preempts its thread).
  const std::size_t window = 2 * static_cast<std::size_t>(threads);

  std::mutex mu;
  std::condition_variable cv_done;   // a block finished, the plan ended, or a worker failed
  std::condition_variable cv_space;  // the writer took a block
  std::map<std::size_t, std::pair<PlannedBlock, BlockOut>> done;
  std::size_t next_take = 0;
  std::size_t written = 0;
  std::size_t peak_in_flight = 0;  // blocks taken and not yet written
  std::exception_ptr first_error;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> read{0};
  auto plan_over = [&] { return planner.total() != BlockPlanner::kUnknown && written >= planner.total(); };

  auto worker = [&]() {
    LzmaStream strm;
    strm.s.allocator = &kHugeAllocator;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<std::uint8_t> inbuf(kSlice);
    while (true) {
      std::size_t i;
      {
        std::unique_lock lk(mu);
        cv_space.wait(lk, [&] { return stop.load() || next_take >= planner.total() || next_take < written + window; });
        if (stop.load() || next_take >= planner.total()) return;
        i = next_take++;
        peak_in_flight = std::max(peak_in_flight, next_take - written);
      }
      BlockOut out;
      std::optional<PlannedBlock> spec;
      try {
        spec = planner.get(i, stop);
        if (spec) encode_block(strm.s, filters, job.fd, *spec, inbuf, stop, read, out);
      } catch (...) {
        std::lock_guard lk(mu);
        if (!first_error && !stop.load()) first_error = std::current_exception();
        stop = true;
        cv_done.notify_all();
        cv_space.notify_all();
        return;
      }
      std::lock_guard lk(mu);
      if (!spec) {  // the input ended before block i: nothing more to take
        cv_done.notify_all();
        cv_space.notify_all();
        return;
      }
      done.emplace(i, std::make_pair(*spec, std::move(out)));
      cv_done.notify_all();
    }
  };

  std::vector<std::thread> pool;
  auto stop_all = [&]() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv_space.notify_all();
    for (auto& t : pool)
      if (t.joinable()) t.join();
  };

  try {
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    struct IndexFree {
      void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
    };
    std::unique_ptr<lzma_index, IndexFree> idx;
    std::uint64_t consumed = 0;
    bool any = false;
    for (std::size_t i = 0;; ++i) {
      PlannedBlock spec{};
      BlockOut out;
      bool ended = false;
      {
        std::unique_lock lk(mu);
        while (true) {
          if (first_error) std::rethrow_exception(first_error);
          auto it = done.find(i);
          if (it != done.end()) {
            spec = it->second.first;
            out = std::move(it->second.second);
            done.erase(it);
            break;
          }
          if (plan_over()) {
            ended = true;
            break;
          }
          lk.unlock();
          if (job.cancel && job.cancel()) throw Cancelled();
          if (job.on_read) job.on_read(read.load(std::memory_order_relaxed));
          lk.lock();
          cv_done.wait_for(lk, std::chrono::milliseconds(100),
                           [&] { return first_error || done.count(i) > 0 || plan_over(); });
        }
        if (ended) break;
        written = i + 1;
      }
      cv_space.notify_all();
      any = true;
      if (spec.first_in_piece) {
        write_stream_header(sink);
        idx.reset(lzma_index_init(nullptr));
        if (!idx) throw XzError(lzma_message(LZMA_MEM_ERROR));
      }
      sink(out.bytes.get() + out.start, out.size - out.start);
      lzma_ret ret = lzma_index_append(idx.get(), nullptr, out.unpadded, out.uncompressed);
      if (ret != LZMA_OK) throw XzError(lzma_message(ret));
      consumed += spec.length;
      if (spec.last_in_piece) {
        write_stream_tail(idx.get(), sink);
        idx.reset();
      }
      if (job.on_block) job.on_block(consumed, spec.last_in_piece);
    }
    // A growing input that ended inside a block planned before its end was known, or an empty one.
    if (idx) {
      write_stream_tail(idx.get(), sink);
      if (job.on_block) job.on_block(consumed, true);
    } else if (!any && (job.piece_size == 0 || job.grow)) {
      write_stream_header(sink);
      IndexGuard empty;
      write_stream_tail(empty.get(), sink);
    }
  } catch (...) {
    stop_all();
    throw;
  }
  stop_all();
  if (job.stats) *job.stats = {static_cast<std::size_t>(threads), window, planner.total(), peak_in_flight};
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

const char* kTruncated = "Truncated LZMA stream in .kvz archive";

[[noreturn]] void throw_decode(lzma_ret ret) {
  if (ret == LZMA_BUF_ERROR) throw XzError(kTruncated);
  if (ret == LZMA_MEMLIMIT_ERROR)
    throw XzError("XZ stream needs more memory than an archive made with presets 0-9 (" +
                  std::to_string(decoder_memory_limit() >> 20) + " MiB)");
  throw XzError(lzma_message(ret));
}

// The streams one after another on the calling thread. Only the .xz format is read (no
// LZMA-alone, whose header can ask for any dictionary), with stream padding as the format
// defines it, and every byte of the payload must belong to a complete stream.
void decode_sequential(const std::uint8_t* data, std::size_t size, const SinkFn& sink, const CancelFn& cancel,
                       std::size_t chunk_size) {
  std::vector<std::uint8_t> outbuf(1 << 20);
  LzmaStream strm;
  strm.s.allocator = &kPageAllocator;
  lzma_ret ret = lzma_stream_decoder(&strm.s, decoder_memory_limit(), LZMA_CONCATENATED);
  if (ret != LZMA_OK) throw_decode(ret);
  std::size_t pos = 0;
  while (true) {
    if (cancel && cancel()) throw Cancelled();
    std::size_t nxt = std::min(pos + std::max<std::size_t>(chunk_size, 1), size);
    strm.s.next_in = data + pos;
    strm.s.avail_in = nxt - pos;
    const lzma_action action = nxt == size ? LZMA_FINISH : LZMA_RUN;
    while (true) {
      strm.s.next_out = outbuf.data();
      strm.s.avail_out = outbuf.size();
      ret = lzma_code(&strm.s, action);
      std::size_t produced = outbuf.size() - strm.s.avail_out;
      if (produced) sink(outbuf.data(), produced);
      if (ret == LZMA_STREAM_END) return;
      if (ret != LZMA_OK) throw_decode(ret);
      if (strm.s.avail_in == 0 && strm.s.avail_out != 0) break;
    }
    if (nxt == size) throw XzError(kTruncated);
    pos = nxt;
  }
}

struct BlockRef {
  std::uint64_t offset;  // of the block header in the payload
  std::uint64_t uncompressed_offset;
  std::uint64_t total_size;
  std::uint64_t unpadded_size;
  std::uint64_t uncompressed_size;
  lzma_check check;
};

// The blocks of every stream, when the payload is a clean sequence of .xz streams.
bool list_blocks(const std::uint8_t* data, std::size_t size, std::vector<BlockRef>& out) {
  static const std::uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (size < 2 * LZMA_STREAM_HEADER_SIZE || std::memcmp(data, xz_magic, 6) != 0) return false;
  LzmaStream strm;
  lzma_index* idx = nullptr;
  if (lzma_file_info_decoder(&strm.s, &idx, decoder_memory_limit(), size) != LZMA_OK) return false;
  std::size_t pos = 0;
  lzma_ret ret;
  for (int guard = 0; guard < 1000000; ++guard) {
    strm.s.next_in = data + pos;
    strm.s.avail_in = size - pos;
    ret = lzma_code(&strm.s, LZMA_RUN);
    if (ret == LZMA_SEEK_NEEDED) {
      if (strm.s.seek_pos > size) return false;
      pos = static_cast<std::size_t>(strm.s.seek_pos);
      continue;
    }
    break;
  }
  if (ret != LZMA_STREAM_END || !idx) {
    if (idx) lzma_index_end(idx, nullptr);
    return false;
  }
  bool ok = true;
  lzma_index_iter it;
  lzma_index_iter_init(&it, idx);
  while (ok && !lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
    out.push_back({it.block.compressed_file_offset, it.block.uncompressed_file_offset, it.block.total_size,
                   it.block.unpadded_size, it.block.uncompressed_size, it.stream.flags->check});
    if (it.block.uncompressed_size > kMaxParallelBlock) ok = false;
  }
  lzma_index_end(idx, nullptr);
  return ok && out.size() >= 2;
}

constexpr std::size_t kDecodeSlice = 1 << 20;

// Decodes one block in slices of 1 MiB, each handed over at its place in the output while it is
// still in the cache; the block's bytes go to [uncompressed_offset, + uncompressed_size).
void decode_block(const std::uint8_t* data, const BlockRef& ref, std::vector<std::uint8_t>& slice,
                  const PositionalSinkFn& at, const std::atomic<bool>& stop) {
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = ref.check;
  block.filters = filters;
  const std::uint8_t* p = data + ref.offset;
  block.header_size = lzma_block_header_size_decode(p[0]);
  if (block.header_size > ref.total_size) throw XzError(lzma_message(LZMA_DATA_ERROR));
  lzma_ret ret = lzma_block_header_decode(&block, nullptr, p);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  struct FilterFree {
    lzma_filter* f;
    ~FilterFree() { lzma_filters_free(f, nullptr); }
  } ff{filters};
  if (lzma_raw_decoder_memusage(filters) > decoder_memory_limit()) throw_decode(LZMA_MEMLIMIT_ERROR);
  ret = lzma_block_compressed_size(&block, ref.unpadded_size);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  if (block.uncompressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != ref.uncompressed_size)
    throw XzError(lzma_message(LZMA_DATA_ERROR));
  block.uncompressed_size = ref.uncompressed_size;
  // The block's dictionary comes from pages of its own and goes back to the system at its end:
  // from the heap, every decoder thread would leave one in its arena after the run.
  LzmaStream strm;
  strm.s.allocator = &kPageAllocator;
  ret = lzma_block_decoder(&strm.s, &block);
  if (ret != LZMA_OK) throw XzError(lzma_message(ret));
  strm.s.next_in = p + block.header_size;
  strm.s.avail_in = ref.total_size - block.header_size;
  std::uint64_t produced = 0;
  while (true) {
    if (stop.load(std::memory_order_relaxed)) throw Cancelled();
    if (slice.size() != kDecodeSlice) slice.resize(kDecodeSlice);  // the sink kept the last one
    strm.s.next_out = slice.data();
    strm.s.avail_out = slice.size();
    ret = lzma_code(&strm.s, LZMA_FINISH);
    std::size_t n = slice.size() - strm.s.avail_out;
    if (produced + n > ref.uncompressed_size) throw XzError(lzma_message(LZMA_DATA_ERROR));
    if (n) at(ref.uncompressed_offset + produced, slice, n);
    produced += n;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw XzError(lzma_message(ret));
    if (n == 0 && strm.s.avail_in == 0) throw XzError(lzma_message(LZMA_BUF_ERROR));
  }
  if (produced != ref.uncompressed_size) throw XzError(lzma_message(LZMA_DATA_ERROR));
}

// true when decoded in full; false when a block failed (nothing is raised: the caller redoes it).
bool decode_parallel(const std::uint8_t* data, const std::vector<BlockRef>& blocks,
                     const PositionalSinkFn& at, const CancelFn& cancel) {
  const int threads = std::clamp<int>(processor_count(), 1, static_cast<int>(blocks.size()));
  // The blocks that hold the last MiB go first: a reader of a file still being written finds the
  // script's closing lines (a restore reads its recorded properties there) long before the rest.
  std::vector<std::size_t> order;
  const std::uint64_t total = blocks.back().uncompressed_offset + blocks.back().uncompressed_size;
  const std::uint64_t tail = total > kTailFirst ? total - kTailFirst : 0;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].uncompressed_offset + blocks[i].uncompressed_size > tail) order.push_back(i);
  for (std::size_t i = 0; i < blocks.size() && order.size() < blocks.size(); ++i)
    if (blocks[i].uncompressed_offset + blocks[i].uncompressed_size <= tail) order.push_back(i);
  std::atomic<std::size_t> next{0}, finished{0};
  std::atomic<bool> failed{false}, stop{false};
  std::mutex mu;
  std::condition_variable cv;
  auto worker = [&]() {
    std::vector<std::uint8_t> slice;
    while (!stop.load()) {
      const std::size_t n = next.fetch_add(1);
      if (n >= order.size()) break;
      try {
        decode_block(data, blocks[order[n]], slice, at, stop);
      } catch (...) {
        failed = true;
        stop = true;
        break;
      }
    }
    std::lock_guard lk(mu);
    finished.fetch_add(1);
    cv.notify_all();
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    // No thread may be left joinable when the pool goes away.
    stop = true;
    for (auto& t : pool) t.join();
    throw;
  }
  bool cancelled = false;
  {
    std::unique_lock lk(mu);
    while (finished.load() < pool.size()) {
      lk.unlock();
      if (!cancelled && cancel && cancel()) {
        cancelled = true;
        stop = true;
      }
      lk.lock();
      cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return finished.load() >= pool.size(); });
    }
  }
  for (auto& t : pool) t.join();
  if (cancelled) throw Cancelled();
  return !failed.load();
}

}  // namespace

void decode_xz(const std::uint8_t* data, std::size_t size, const SinkFn& sink, const PositionalSinkFn& at,
               const std::function<void()>& restart, const CancelFn& cancel, std::size_t chunk_size,
               const std::function<void(std::uint64_t)>& on_size) {
  if (size == 0) return;
  std::vector<BlockRef> blocks;
  if (at && list_blocks(data, size, blocks)) {
    if (on_size) on_size(blocks.back().uncompressed_offset + blocks.back().uncompressed_size);
    if (decode_parallel(data, blocks, at, cancel)) return;
    if (restart) restart();
  }
  decode_sequential(data, size, sink, cancel, chunk_size);
}

}  // namespace brenmoor::archive::detail
