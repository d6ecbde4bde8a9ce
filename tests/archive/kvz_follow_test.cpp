// The archive of a dump still being written: it reads back byte for byte whatever the writer's
// pace, a writer that fails or a stop ends it with no archive a reader would take, and a payload of
// unknown size is sealed as one block or as records exactly where the format puts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/kvz_archive.h"
#include "archive/kvz_detail.h"
#include "archive/kvz_follow.h"
#include "util/crypto.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

constexpr std::uint64_t MiB = 1048576;

// SQL-like text with runs that compress and noise that does not.
std::string dump_text(std::size_t n, unsigned seed) {
  std::string s;
  s.reserve(n + 128);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += "INSERT INTO t VALUES (" + std::to_string(x % 100000) + ", 'row ";
    for (int i = 0; i < 12; ++i) s.push_back(static_cast<char>('a' + ((x >> (i * 5)) & 15)));
    s += "');\n";
  }
  s.resize(n);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_sha256(const fs::path& p) {
  brenmoor::util::Sha256Stream h;
  const std::string bytes = read_file(p);
  h.update(bytes.data(), bytes.size());
  return h.hex_final();
}

// A writer that appends `text` to `path` in pieces of `piece` bytes, after the archive said it
// started (its first progress line), then finishes or abandons the dump.
struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  void start() {
    {
      std::lock_guard lk(mu);
      started = true;
    }
    cv.notify_all();
  }
  void run(GrowingDump& dump, const fs::path& path, const std::string& text, std::size_t piece, bool fail_at_half) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return started; });
    }
    std::ofstream out(path, std::ios::binary);
    const std::size_t stop_at = fail_at_half ? text.size() / 2 : text.size();
    for (std::size_t at = 0; at < stop_at; at += piece) {
      out.write(text.data() + at, static_cast<std::streamsize>(std::min(piece, stop_at - at)));
      out.flush();
    }
    out.close();
    if (fail_at_half)
      dump.abandon();
    else
      dump.finish(text.size());
  }
};

class KvzFollow : public ::testing::Test {
 protected:
  brenmoor::util::ScopedTempPath dir_ = brenmoor::util::ScopedTempPath::folder({}, "kvz-follow-");
  const std::string key_ = generate_key();
};

TEST_F(KvzFollow, ReadsBackByteForByteWhateverTheWritersPace) {
  struct Case {
    const char* label;
    std::size_t size, piece;
    int preset, threads;
  } cases[] = {
      {"empty dump", 0, 1, 0, 2},
      {"one line", 40, 7, 6, 4},
      {"many small blocks, written in odd pieces", 9 * MiB + 12345, 65537, 0, 4},
      {"pieces larger than a block", 7 * MiB + 1, 3 * MiB, 0, 3},
      {"preset 6 blocks, one thread", 30 * MiB, 1 * MiB, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path sql = dir_.path() / "dump.sql", kvz = dir_.path() / "dump.kvz", back = dir_.path() / "back.sql";
    fs::remove(sql);
    const std::string text = dump_text(c.size, static_cast<unsigned>(c.size));
    GrowingDump dump(sql.string());
    Writer w;
    std::thread writer([&] { w.run(dump, sql, text, c.piece, false); });
    std::string sha;
    try {
      create_archive_following(dump, kvz.string(), key_, c.preset, [&](int, const std::string&) { w.start(); },
                               c.threads, "en", {}, {}, &sha);
    } catch (...) {
      w.start();
      writer.join();
      throw;
    }
    writer.join();
    extract_archive(kvz.string(), back.string(), key_);
    EXPECT_TRUE(read_file(back) == text) << "the archive does not read back as the dump";
    EXPECT_EQ(sha, file_sha256(kvz)) << "the SHA-256 is not the archive's";
    const std::string bytes = read_file(kvz);
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[5]), FLAG_COMPRESSED | FLAG_LZMA) << "one block below its limit";
  }
}

TEST_F(KvzFollow, AWriterThatFailsOrAStopEndsItWithNoArchiveAReaderTakes) {
  struct Case {
    const char* label;
    bool writer_fails;
  } cases[] = {{"the dump fails half way", true}, {"a stop half way", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path sql = dir_.path() / "dump.sql", kvz = dir_.path() / "dump.kvz", back = dir_.path() / "back.sql";
    fs::remove(sql);
    fs::remove(kvz);
    const std::string text = dump_text(16 * MiB, 7);
    GrowingDump dump(sql.string());
    Writer w;
    std::atomic<bool> stop{false};
    // The stop comes once the archive has read bytes of the dump; the dump never ends by itself.
    std::thread writer([&] {
      if (c.writer_fails) return w.run(dump, sql, text, MiB, true);
      {
        std::unique_lock lk(w.mu);
        w.cv.wait(lk, [&] { return w.started; });
      }
      std::ofstream out(sql, std::ios::binary);
      out.write(text.data(), static_cast<std::streamsize>(text.size() / 2));
    });
    auto read = [&](std::uint64_t done, std::uint64_t) {
      if (done > 0) stop = true;
    };
    EXPECT_THROW(create_archive_following(dump, kvz.string(), key_, 0, [&](int, const std::string&) { w.start(); },
                                          2, "en", [&] { return stop.load(); }, read),
                 Cancelled);
    w.start();
    writer.join();
    if (fs::exists(kvz)) {
      EXPECT_ANY_THROW(extract_archive(kvz.string(), back.string(), key_)) << "a cut archive reads as one";
      const std::string bytes = read_file(kvz);
      if (bytes.size() > 5) EXPECT_EQ(bytes[5], '\0') << "the flags byte of a cut archive";
    }
    EXPECT_FALSE(fs::exists(back));
  }
}

TEST_F(KvzFollow, ADumpShorterThanItsFinalSizeFailsAndIsNoArchive) {
  const fs::path sql = dir_.path() / "dump.sql", kvz = dir_.path() / "dump.kvz";
  const std::string text = dump_text(3 * MiB, 3);
  brenmoor::util::atomic_write(sql, text);
  GrowingDump dump(sql.string());
  dump.finish(text.size() + 100);
  EXPECT_THROW(create_archive_following(dump, kvz.string(), key_, 0, {}, 2), std::exception);
  EXPECT_ANY_THROW(extract_archive(kvz.string(), (dir_.path() / "back.sql").string(), key_));
}

// The sealer given the payload in pieces: below the single block's limit one block, above it
// records of the record size, every byte where a reader of the format looks for it.
TEST_F(KvzFollow, APayloadOfUnknownSizeIsSealedAsOneBlockOrAsRecords) {
  constexpr std::uint64_t kSingle = 64 * 1024, kRecord = 160 * 1024;
  struct Case {
    const char* label;
    std::size_t payload_at_least;
    bool chunked;
  } cases[] = {
      {"well below the single block's limit", 20 * 1024, false},
      {"just above it: the block becomes the first record", kSingle + 1, true},
      {"several records", 3 * kRecord + 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A real XZ payload of about the size asked for (incompressible text compresses to itself).
    std::string raw;
    std::uint64_t x = c.payload_at_least;
    while (raw.size() < c.payload_at_least) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      raw.push_back(static_cast<char>(x >> 56));
    }
    const std::string xz = _compress_chunk(raw, 0, 0).second;
    const fs::path kvz = dir_.path() / "sealed.kvz", back = dir_.path() / "back.bin";
    std::string sha;
    {
      detail::StreamSealer sealer(kvz.string(), _ensure_key(key_), true, kSingle, kRecord);
      for (std::size_t at = 0, step = 1; at < xz.size(); at += step, step = step * 3 + 1)
        sealer.write(reinterpret_cast<const std::uint8_t*>(xz.data()) + at, std::min(step, xz.size() - at));
      sealer.finish(0, {}, "en", &sha);
    }
    const std::string bytes = read_file(kvz);
    ASSERT_GT(bytes.size(), 22u);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[5]), (FLAG_COMPRESSED | FLAG_LZMA) | (c.chunked ? FLAG_CHUNKED : 0));
    EXPECT_EQ(sha, file_sha256(kvz));
    if (c.chunked) {
      // Record lengths: all but the last the record size, and the records fill the file exactly.
      std::size_t at = 6, records = 0;
      while (at < bytes.size()) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at + i])); };
        const std::uint64_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        at += 4 + NONCE_SIZE + len;
        ++records;
        if (at < bytes.size()) EXPECT_EQ(len, kRecord + TAG_SIZE) << "record " << records;
      }
      EXPECT_EQ(at, bytes.size());
      EXPECT_EQ(records, (xz.size() + kRecord - 1) / kRecord);
    }
    extract_archive(kvz.string(), back.string(), key_);
    EXPECT_TRUE(read_file(back) == raw) << "the sealed payload does not read back";
  }
}

}  // namespace
