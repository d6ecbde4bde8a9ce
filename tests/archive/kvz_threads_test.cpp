// The compressor's threads and memory: how many threads it starts under a restricted affinity
// mask, how its blocks are cut so the last ones end together, and how many blocks it holds at once
// while a slow writer lags behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/kvz_archive.h"
#include "archive/xz_engine.h"
#include "util/crypto.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

constexpr std::uint64_t MiB = 1048576;

// Restricts the calling thread (and the threads it starts) to its first `n` allowed cores; the
// old mask comes back at the end of the scope.
class AffinityScope {
 public:
  explicit AffinityScope(int n) {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
      if (CPU_ISSET(c, &old_)) {
        CPU_SET(c, &set);
        ++taken;
      }
    ok_ = taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~AffinityScope() { sched_setaffinity(0, sizeof old_, &old_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_{};
  bool ok_ = false;
};

int allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// Text with enough repetition to compress, and enough variety to take a while.
std::string dump_text(std::uint64_t size) {
  std::string out;
  out.reserve(size + 256);
  char line[160];
  for (std::uint64_t row = 0; out.size() < size; ++row) {
    int n = std::snprintf(line, sizeof line, "INSERT INTO public.orders VALUES (%llu, %llu, 'c-%llu@example.com');\n",
                          static_cast<unsigned long long>(row), static_cast<unsigned long long>(row * 7919 % 100003),
                          static_cast<unsigned long long>(row % 50021));
    out.append(line, static_cast<std::size_t>(n));
  }
  out.resize(size);
  return out;
}

std::uint64_t dict_of(int preset) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, static_cast<std::uint32_t>(preset));
  return opt.dict_size;
}

// Decodes concatenated XZ streams held in memory.
std::string unxz(const std::string& data) {
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED), LZMA_OK);
  std::string out;
  std::vector<std::uint8_t> buf(1 << 20);
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    ret = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s.avail_out);
  }
  lzma_end(&s);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  return out;
}

}  // namespace

// A container or `taskset` gives the process fewer cores than the machine has: the compressor
// starts one thread per allowed core, not one per core of the host.
TEST(KvzThreads, ThreadCountFollowsTheAffinityMask) {
  const int all = allowed_cores();
  const auto dir = brenmoor::util::ScopedTempPath::folder({}, "kvz-threads-");
  const fs::path in = dir.path() / "in.sql";
  const std::string text = dump_text(16 * MiB);
  std::ofstream(in, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  struct Case {
    int cores;
  };
  for (const Case c : {Case{1}, Case{2}, Case{3}, Case{all}}) {
    if (c.cores > all) continue;
    SCOPED_TRACE(c.cores);
    AffinityScope scope(c.cores);
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(compression_threads(1, std::nullopt), c.cores);
    EXPECT_EQ(compression_threads(1, 2), 2);  // an explicit count is kept as asked
    // The encoder of an archive started without a count: as many threads as the mask allows.
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    detail::EncodeStats stats;
    detail::EncodeJob job;
    job.fd = fd;
    job.size = text.size();
    job.preset = 1;
    job.threads = compression_threads(1, std::nullopt);
    job.stats = &stats;
    std::string out;
    detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
    ::close(fd);
    EXPECT_EQ(stats.threads, static_cast<std::size_t>(c.cores));
    EXPECT_EQ(unxz(out), text);
  }
}

// Blocks cover the input in order, never cross a piece, and stay within a quarter dictionary (plus
// a remainder too small to stand alone), so that the last round is short.
TEST(KvzThreads, BlocksKeepToAQuarterDictionaryAndToThePieces) {
  struct Case {
    std::uint64_t size, piece;
    int threads, preset;
  };
  const Case cases[] = {
      {1, 0, 4, 6},
      {5 * MiB, 0, 4, 6},
      {117 * MiB, 0, 5, 6},
      {199 * MiB, 0, 16, 6},
      {1200 * MiB, 150 * MiB, 5, 6},
      {150 * MiB, 150 * MiB, 5, 6},
      {301 * MiB, 150 * MiB, 1, 6},
      {64 * MiB, 7 * MiB, 3, 1},
      {500 * MiB, 0, 4, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.threads) + " threads, preset " +
                 std::to_string(c.preset));
    const std::uint64_t dict = dict_of(c.preset);
    // A quarter dictionary, at least 1 MiB: larger blocks cost far more CPU for no smaller archive.
    const std::uint64_t max_block = std::max<std::uint64_t>(dict / 4, MiB), min_block = max_block;
    EXPECT_EQ(detail::block_bounds(dict), std::make_pair(min_block, max_block));
    const std::uint64_t piece = c.piece ? c.piece : c.size;
    const auto blocks = detail::plan_blocks(c.size, c.piece, c.threads, dict);
    ASSERT_FALSE(blocks.empty());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      ASSERT_EQ(b.offset, at) << i;
      const std::uint64_t piece_start = b.offset / piece * piece;
      const std::uint64_t piece_end = std::min(c.size, piece_start + piece);
      EXPECT_LE(b.offset + b.length, piece_end) << i;  // no block crosses a stream
      EXPECT_EQ(b.first_in_piece, b.offset == piece_start) << i;
      EXPECT_EQ(b.last_in_piece, b.offset + b.length == piece_end) << i;
      EXPECT_LT(b.length, max_block + min_block) << i;
      EXPECT_GE(b.length, std::min(min_block, piece_end - piece_start)) << i;
      at += b.length;
    }
    EXPECT_EQ(at, c.size);
    if (c.size > 4 * max_block) {
      // The last block of all is at most two of the least ones.
      EXPECT_LT(blocks.back().length, 2 * min_block);
    }
  }
}

// A writer that lags (a slow disk) never lets the workers pile up finished blocks: at most two per
// thread are taken and not yet written, however long the input, and the output is still exact.
TEST(KvzThreads, BlocksInFlightStayBoundedBehindASlowWriter) {
  const auto dir = brenmoor::util::ScopedTempPath::folder({}, "kvz-threads-");
  const fs::path in = dir.path() / "in.sql";
  const std::string text = dump_text(40 * MiB);
  std::ofstream(in, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  struct Case {
    int threads;
    int writer_ms;  // pause of the writer per write
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{3, 40}, Case{8, 40}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, writer pause " + std::to_string(c.writer_ms));
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    detail::EncodeStats stats;
    detail::EncodeJob job;
    job.fd = fd;
    job.size = text.size();
    job.preset = 0;  // 1 MiB blocks: forty of them
    job.threads = c.threads;
    job.piece_size = 16 * MiB;
    job.stats = &stats;
    std::string out;
    detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) {
      if (c.writer_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.writer_ms));
      out.append(reinterpret_cast<const char*>(p), n);
    });
    ::close(fd);
    EXPECT_GE(stats.blocks, 40u);
    EXPECT_EQ(stats.threads, static_cast<std::size_t>(c.threads));
    EXPECT_EQ(stats.window, 2u * static_cast<std::size_t>(c.threads));
    EXPECT_LE(stats.peak_in_flight, stats.window);
    if (c.writer_ms) EXPECT_EQ(stats.peak_in_flight, stats.window);  // the bound is what holds them back
    EXPECT_EQ(unxz(out), text);
  }
}

// Below the parallel threshold the archive is sealed while it is compressed: a compression stopped
// or failed half way leaves a file that no key opens (its flags byte and nonce come last), never
// one that reads as a shorter dump; a finished one reads back exactly, through both readers.
TEST(KvzThreads, ArchivesSealedWhileCompressedOpenOnlyWhenWhole) {
  const auto dir = brenmoor::util::ScopedTempPath::folder({}, "kvz-threads-");
  set_staging_folder(dir.path());
  const fs::path in = dir.path() / "in.sql", kvz = dir.path() / "out.kvz", back = dir.path() / "back.sql";
  std::string text = dump_text(6 * MiB) + brenmoor::util::random_bytes(6 * MiB);
  std::ofstream(in, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  const std::string key = brenmoor::util::random_bytes(KEY_SIZE);

  int calls = 0;
  EXPECT_THROW(create_archive(in, kvz, KeyBytes{key}, 9, {}, 1, "en", [&] { return ++calls > 3; }), Cancelled);
  ASSERT_TRUE(fs::exists(kvz));  // what was written stays for the caller, who removes it
  EXPECT_ANY_THROW(extract_archive(kvz, back, KeyBytes{key}));
  EXPECT_ANY_THROW(measure_decompressed_size(kvz, KeyBytes{key}));
  EXPECT_FALSE(fs::exists(back));

  create_archive(in, kvz, KeyBytes{key}, 1);
  const std::string head = brenmoor::util::read_file(kvz).substr(0, 6);
  EXPECT_EQ(head, std::string("KVZA\x01\x03", 6));
  const ArchiveSizes sizes = measure_decompressed_size(kvz, KeyBytes{key});
  EXPECT_EQ(sizes.sql_bytes, text.size());
  EXPECT_EQ(sizes.compressed_bytes + 34, sizes.kvz_bytes);
  extract_archive(kvz, back, KeyBytes{key});
  EXPECT_EQ(brenmoor::util::read_file(back), text);
  set_staging_folder({});
}

// A reader of the SQL while it is decoded: what is reported as written is in the file with the
// right bytes, the script's closing bytes land before most of the rest, and a damaged archive
// reports nothing at all.
TEST(KvzThreads, ReportsOnlyBytesThatLandedAndTheTailFirst) {
  const auto dir = brenmoor::util::ScopedTempPath::folder({}, "kvz-watch-");
  set_staging_folder(dir.path());
  const fs::path in = dir.path() / "in.sql", kvz = dir.path() / "out.kvz", back = dir.path() / "back.sql";
  const std::string text = dump_text(24 * MiB);
  std::ofstream(in, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  const std::string key = brenmoor::util::random_bytes(KEY_SIZE);
  create_archive(in, kvz, KeyBytes{key}, 1, {}, 4);

  struct Seen {
    std::uint64_t prefix, tail_from, size;
    bool bytes_match;
  };
  std::vector<Seen> seen;
  const int fd = ::open(back.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto matches = [&](std::uint64_t from, std::uint64_t to) {
    // The last 4 KiB of the range, read back from the file as a reader would.
    from = to > from + 4096 ? to - 4096 : from;
    std::string got(to - from, '\0');
    return ::pread(fd, got.data(), got.size(), static_cast<off_t>(from)) == static_cast<ssize_t>(got.size()) &&
           got == text.substr(from, to - from);
  };
  ExtractWatch watch;
  watch.on_written = [&](std::uint64_t prefix, std::uint64_t tail_from, std::uint64_t size) {
    seen.push_back({prefix, tail_from, size, matches(0, prefix) && (size == 0 || matches(tail_from, size))});
  };
  bool rewound = false;
  watch.on_rewind = [&] { rewound = true; };
  {
    // Fewer decoding threads than blocks, so the order the blocks are taken in shows.
    AffinityScope two(2);
    ASSERT_TRUE(two.ok());
    extract_archive_into(kvz, back, KeyBytes{key}, {}, watch);
  }
  ::close(fd);
  EXPECT_EQ(brenmoor::util::read_file(back), text);
  EXPECT_FALSE(rewound);
  ASSERT_FALSE(seen.empty());
  std::uint64_t last_prefix = 0;
  bool tail_early = false;
  for (const auto& s : seen) {
    EXPECT_TRUE(s.bytes_match) << s.prefix << " " << s.tail_from;
    EXPECT_GE(s.prefix, last_prefix);
    EXPECT_EQ(s.size, text.size());
    last_prefix = s.prefix;
    if (s.prefix < text.size() / 2 && s.tail_from + 256 * 1024 <= s.size) tail_early = true;
  }
  EXPECT_EQ(last_prefix, text.size());
  EXPECT_TRUE(tail_early) << "the closing bytes came last";

  // Damaged in the middle: the tag refuses it before a single byte is reported.
  std::string bytes = brenmoor::util::read_file(kvz);
  bytes[bytes.size() / 2] ^= 0x5a;
  std::ofstream(kvz, std::ios::binary | std::ios::trunc) << bytes;
  seen.clear();
  watch.on_written = [&](std::uint64_t prefix, std::uint64_t tail_from, std::uint64_t size) {
    seen.push_back({prefix, tail_from, size, true});
  };
  EXPECT_ANY_THROW(extract_archive_into(kvz, back, KeyBytes{key}, {}, watch));
  EXPECT_TRUE(seen.empty());
  set_staging_folder({});
}
