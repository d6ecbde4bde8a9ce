// The .kvz writer and readers: round trips across the size thresholds, an independent reader and
// writer (python3-cryptography + xz), damaged archives, progress and stop requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "archive/kvz_archive.h"
#include "base/served_text.h"
#include "support/error_of.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;
using brenmoor::util::base64_encode;
using brenmoor::util::base64url_encode;
using brenmoor::util::hex_encode;
using brenmoor::util::random_bytes;
using brenmoor::util::read_file;

namespace {

// The refusals are read as a Polish user is told them (the panel's first language); a user of
// another language gets the same table's other column.
const bool kServedInPolish = (brenmoor::base::set_served_language_source([] { return std::string("pl"); }), true);

constexpr std::uint64_t MiB = 1048576;
// snprintf takes its arguments unchecked and %llu needs unsigned long long, while uint64_t may be
// unsigned long, a different type of the same size.
unsigned long long u(std::uint64_t v) { return v; }

// Realistic-looking dump text, cheap to make in bulk.
void write_sql(const fs::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary);
  std::string block;
  std::uint64_t row = 0, written = 0;
  char line[256];
  while (written < size) {
    block.clear();
    // A block runs past 1 MiB by up to one row, because rows are added whole.
    while (block.size() < MiB) {
      int n = std::snprintf(line, sizeof line,
                            "INSERT INTO public.orders VALUES (%llu, %llu, 'customer-%llu@example.com', "
                            "'2026-%02llu-%02llu 12:%02llu:00', %llu.%02llu, 'shipped');\n",
                            u(row), u(row * 7 % 100003), u(row % 50021), u(row % 12 + 1), u(row % 28 + 1),
                            u(row % 60), u(row * 13 % 10007), u(row % 100));
      // The count from snprintf leaves out the closing NUL. It would also exceed the buffer if a
      // row ever outgrew 256 characters, and append would then read past the end, so longer rows
      // need a larger buffer.
      block.append(line, static_cast<std::size_t>(n));
      ++row;
    }
    // The last block is cut to what is left, so the file has exactly the wanted size and may end
    // in the middle of a row. The thresholds under test depend on exact sizes. Size 0 skips the
    // loop and leaves an empty file.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    f.write(block.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

// Random bytes do not compress, so the payload ends up about as large as the input. That is how a
// test gets a payload above 256 MiB from a dump of 260 MiB; text from write_sql would shrink far
// below it.
void write_random(const fs::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(8 * MiB, size - done));
    std::string r = random_bytes(n);
    f.write(r.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

void write_bytes(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(4 * MiB), bb(4 * MiB);
  // The last read comes up short and puts the streams in a failed state, which ends the loop, but
  // only after its gcount bytes were compared. The equal sizes checked at the top mean that
  // neither file has a tail left over.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

// Returns the raw status of the shell, where 0 means success. For a pipeline that is the status of
// the last command, so a failing first command shows only in the output.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string reference_script() {
  return (brenmoor::testing::source_dir() / "tests/archive/kvz_reference.py").string();
}

// Byte 5 follows the four magic bytes KVZA and the version byte. A file of fewer than six bytes
// makes at() throw, so the test fails instead of reading a stray value.
std::uint8_t flags_of(const fs::path& archive) {
  std::string head = read_file(archive).substr(0, 6);
  return static_cast<std::uint8_t>(head.at(5));
}

using ::brenmoor::testing::error_of;

// Gives each test a fresh folder, a random key and a staging folder of its own inside that folder.
// Googletest builds a new fixture object per test, so nothing carries over except the process-wide
// staging setting and umask, which TearDown puts back. Most tests end by asking temp_files() for
// leftovers.
class KvzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brenmoor::util::ScopedTempPath::folder({}, "kvz-test-");
    // The staging folder is apart from the target folder so that anything in it counts as a
    // leftover, while the target folder also holds the tests' own files.
    tmp_ = dir_.path() / "staging";
    fs::create_directory(tmp_);
    set_staging_folder(tmp_);
    old_umask_ = ::umask(0);  // so that a file created 0644 (or 0666) shows as such
    key_ = random_bytes(KEY_SIZE);
  }
  // Runs after a failed ASSERT as well. Without it, later tests in the process would stage into
  // this test's folder and create files with no umask.
  void TearDown() override {
    set_staging_folder({});
    ::umask(old_umask_);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  // Temporary files left in the staging folder, and private output names left beside the target.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    // In staging any name counts. Beside the target only names that start with qz_ do, because the
    // inputs, outputs and helper files of the tests lie there too.
    for (auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("qz_", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  // Modes of the module's temporary files present right now (staging folder and target folder).
  std::map<std::string, int> temp_modes() const {
    std::map<std::string, int> out;
    for (const fs::path& d : {tmp_, dir_.path()})
      for (auto& e : fs::directory_iterator(d))
        if (e.path().filename().string().rfind("qz_kvz_", 0) == 0)
          out[e.path().filename().string()] = brenmoor::util::file_mode(e.path());
    return out;
  }
  // The text form of the key. Tests pass it or KeyBytes{key_}, so both ways of giving a key are
  // used for writing and for reading.
  std::string key_text() const { return base64url_encode(key_); }
  // Seals raw payload bytes with the given flags (records of `record` bytes when chunked).
  fs::path reference_seal(const std::string& name, std::string_view payload, int flags,
                          std::size_t record = 0) {
    // Both files go beside the target under names without the qz_ prefix, so temp_files() does not
    // take them for leftovers.
    fs::path in = path(name + ".payload"), out = path(name);
    write_bytes(in, payload);
    std::string cmd = "/usr/bin/python3 " + reference_script() + " seal " + in.string() + " " +
                      hex_encode(key_) + " " + out.string() + " " + std::to_string(flags);
    // Zero means that no record size is passed to the script at all.
    if (record) cmd += " " + std::to_string(record);
    EXPECT_EQ(run(cmd), 0) << cmd;
    return out;
  }
  // Compresses with the xz program, so payloads come from an encoder other than the one under
  // test. The file names are fixed and each call overwrites the last, which works because the
  // result is returned as a string.
  std::string xz(const std::string& data, const std::string& opts = "-1") {
    fs::path in = path("xz.in");
    write_bytes(in, data);
    EXPECT_EQ(run("xz -k -f -c " + opts + " " + in.string() + " > " + in.string() + ".xz"), 0);
    return read_file(in.string() + ".xz");
  }

  brenmoor::util::ScopedTempPath dir_;
  fs::path tmp_;
  std::string key_;
  mode_t old_umask_ = 022;
};

// An XZ stream whose (only) block header asks for a 4 GiB dictionary, its CRC32 made right.
std::string with_huge_dictionary(std::string xz) {
  // The stream header of an .xz file takes 12 bytes, so the first block header starts here.
  const std::size_t h = 12;
  // The first byte of a block header stores its size in units of four bytes, less one: a stored 2
  // means (2 + 1) * 4 = 12 bytes, with the closing CRC32 included.
  const std::size_t size = (static_cast<unsigned char>(xz[h]) + 1u) * 4u;
  const auto flags = static_cast<unsigned char>(xz[h + 1]);
  std::size_t p = h + 2;
  auto skip_varint = [&] {
    // Numbers in the header take seven bits per byte, and a set high bit says that another byte
    // follows. The loop body is empty since the condition already steps p.
    while (static_cast<unsigned char>(xz[p++]) & 0x80) {
    }
  };
  // Bits 0x40 and 0x80 announce an optional compressed and uncompressed size. They stand before
  // the filter, so they must be stepped over or p would land on the wrong byte.
  if (flags & 0x40) skip_varint();
  if (flags & 0x80) skip_varint();
  skip_varint();  // filter id (LZMA2)
  skip_varint();  // size of its properties
  xz[p] = 40;     // dictionary 4 GiB - 1
  // The checksum covers the header without its own last four bytes and is stored low byte first.
  // With a stale one the decoder would report a damaged header and not get as far as the memory
  // demand.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + h), static_cast<uInt>(size - 4));
  for (int i = 0; i < 4; ++i) xz[h + size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return xz;
}

}  // namespace

TEST(KvzKeys, EnsureKeyAcceptsEveryFormAndRefusesTheRest) {
  const std::string raw = random_bytes(32);
  const std::string url = base64url_encode(raw);  // 44 characters with one "="
  std::string url43 = url.substr(0, 43);
  struct Case {
    const char* what;
    // The type held decides the treatment: text is decoded from base64, KeyBytes are taken as they
    // are, and monostate stands for no key. So 32 raw bytes pass only as KeyBytes.
    ArchiveKey key;
    std::string expect;  // "" = the raw key
  };
  // 32 bytes are 43 base64 characters and one "=", which may be missing. A 44th data character
  // makes 44 * 6 / 8 = 33 bytes, hence the length error for that row.
  const Case cases[] = {
      {"none", std::monostate{}, "Brak klucza szyfrowania kopii zapasowych (backup_encryption_key)"},
      {"empty text", std::string(""), "Klucz musi mieć 32 bajtów (obecnie 0)"},
      {"master key form", url, ""},
      {"generated form", url43, ""},
      {"white space around", " \n" + url43 + "\r\n ", ""},
      {"standard alphabet", base64_encode(raw), ""},
      {"44 data characters", url43 + "A", "Klucz musi mieć 32 bajtów (obecnie 33)"},
      {"raw bytes", KeyBytes{raw}, ""},
      {"31 bytes", KeyBytes{raw.substr(0, 31)}, "Klucz musi mieć 32 bajtów (obecnie 31)"},
      {"16 bytes", KeyBytes{raw.substr(0, 16)}, "Klucz musi mieć 32 bajtów (obecnie 16)"},
      {"non-ASCII", std::string("zażółć") + url43, "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    if (c.expect.empty()) {
      EXPECT_EQ(_ensure_key(c.key), raw) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { _ensure_key(c.key); }), c.expect) << c.what;
      // The line above compares the text alone, so the type is checked by a second call. Callers
      // can then catch the refusal of a key by its class.
      EXPECT_THROW(_ensure_key(c.key), InvalidValueError) << c.what;
    }
  }
  // One data character over a multiple of four only because of "-": the second decoding skips
  // it and decodes 44 characters to 33 bytes.
  std::string text44 = base64_encode(random_bytes(33));
  EXPECT_EQ(error_of([&] { _ensure_key(std::string(text44 + "-")); }),
            "Klucz musi mieć 32 bajtów (obecnie 33)");
  // 45 characters are 11 groups of four and one left over. A single character carries 6 bits, too
  // few for a byte, so this fails as bad base64 before any length is checked.
  EXPECT_EQ(
      error_of([&] { _ensure_key(std::string(text44 + "A")); }),
      "Invalid base64-encoded string: number of data characters (45) cannot be 1 more than a multiple of 4");
}

TEST(KvzKeys, GeneratedKeysAreUrlSafeUnpaddedAndFresh) {
  std::string a = generate_key(), b = generate_key();
  // 256 bits at 6 bits per character need 43 characters. The "=" that would pad them to 44 is left
  // off.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_of("=+/"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(_ensure_key(a).size(), 32u);
}

TEST(KvzTexts, LookupAndPlan) {
  EXPECT_EQ(_kvz_get_text("pl", "Encrypting AES-256-GCM..."), "Szyfruję AES-256-GCM...");
  // A language without a column falls back to the English text, which is also the lookup key.
  EXPECT_EQ(_kvz_get_text("de", "Encrypting AES-256-GCM..."), "Encrypting AES-256-GCM...");
  EXPECT_EQ(_kvz_get_text("pl", "Encrypting AES-256-GCM (chunk {current}/{total})...",
                          {{"current", "2"}, {"total", "3"}}),
            "Szyfruję AES-256-GCM (fragment 2/3)...");
  // A text missing from the table is returned as it is, with its placeholders still filled in.
  // Values without a placeholder are ignored, and in the next check a placeholder without a value
  // stays visible.
  EXPECT_EQ(_kvz_get_text("en", "Not in table {x}", {{"x", "1"}, {"unused", "2"}}), "Not in table 1");
  EXPECT_EQ(_kvz_get_text("en", "Missing {x}", {{"y", "1"}}), "Missing {x}");

  const std::string plan_error =
      "Format .kvz jest wymagany. Ustaw klucz szyfrowania w Ustawieniach lub ukończ kreator /setup.";
  EXPECT_EQ(_backup_compression_plan(std::string("k"), std::nullopt),
            std::make_pair(std::string("kvz"), std::string(".kvz")));
  // A key of blanks counts as no key, so the second one decides. When neither holds anything, the
  // plan is refused with an error and does not turn to another format.
  EXPECT_EQ(_backup_compression_plan(std::string("   "), std::string("master")).second, ".kvz");
  EXPECT_EQ(_backup_compression_plan(std::nullopt, std::string("master")).first, "kvz");
  EXPECT_EQ(error_of([] { _backup_compression_plan(std::string(""), std::nullopt); }), plan_error);
}

// Every size threshold: one-shot, streaming, parallel (two streams) and, above 256 MiB of
// payload, the chunked layout. Each archive is also read by the independent reader.
TEST_F(KvzTest, RoundTripsAcrossThresholds) {
  struct Case {
    std::uint64_t size;
    int preset;
    bool random;
    int flags;
    std::vector<int> progress;
  };
  // The sizes sit on both sides of each limit. The last row needs random data to get a payload
  // above 256 MiB, and its flags 7 are the usual 3 plus the chunked bit 4. In the 201 MiB row, 32
  // and 50 are the two finished pieces: 14 + 36 * 1/2 and 14 + 36 * 2/2.
  const Case cases[] = {
      {0, 6, false, 3, {5, 30, 60, 80, 100}},
      {1, 6, false, 3, {5, 30, 60, 80, 100}},
      {99 * MiB, 1, false, 3, {5, 30, 60, 80, 100}},
      {101 * MiB, 1, false, 3, {5, 10, 35, 50, 60, 80, 100}},
      {201 * MiB, 1, false, 3, {5, 10, 32, 50, 50, 60, 80, 100}},
      {260 * MiB, 0, true, 7, {5, 10, 32, 50, 50, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path sql = path("in.sql"), kvz = path("out.kvz"), back = path("back.sql"), ref = path("ref.sql");
    c.random ? write_random(sql, c.size) : write_sql(sql, c.size);
    std::vector<int> seen;
    std::mutex mu;
    std::map<std::string, int> modes;
    std::string sha;
    create_archive(
        sql, kvz, key_text(), c.preset,
        [&](int pct, const std::string&) {
          // Pieces are compressed in parallel, so the callback must be ready for calls from
          // different threads.
          std::lock_guard lk(mu);
          seen.push_back(pct);
          // At 50 % the compressed payload exists but is not yet sealed, so this is the moment
          // when its temporary file can be seen.
          if (pct == 50)
            for (auto& [name, mode] : temp_modes()) modes[name] = mode;
        },
        std::nullopt, "en", {}, {}, &sha);
    EXPECT_EQ(seen, c.progress);
    // The hash taken while the archive was written is the written file's, on every layout.
    EXPECT_EQ(sha, brenmoor::util::sha256_hex_of_file(kvz.string()));
    EXPECT_EQ(flags_of(kvz), c.flags);
    EXPECT_FALSE(fs::exists(kvz.string() + ".lztmp"));
    if (c.size >= 200 * MiB) {
      EXPECT_EQ(modes.size(), 1u);  // the XZ payload, in the staging folder
    }
    // With the umask at 0 nothing trims the mode, so 0600 has to come from the code that creates
    // the file.
    for (auto& [name, mode] : modes) EXPECT_EQ(mode, 0600) << name;

    modes.clear();
    // The stop callback doubles as a probe: it is called while the extraction runs, looks at the
    // temporary files and returns false so that the work goes on.
    extract_archive(kvz, back, KeyBytes{key_}, [&] {
      std::lock_guard lk(mu);
      for (auto& [name, mode] : temp_modes()) modes[name] = mode;
      return false;
    });
    EXPECT_TRUE(same_file(sql, back));
    EXPECT_FALSE(modes.empty());  // the private output name, while it was written
    for (auto& [name, mode] : modes) EXPECT_EQ(mode, 0600) << name;
    EXPECT_EQ(brenmoor::util::file_mode(back), 0600);
    ArchiveSizes sizes = measure_decompressed_size(kvz, key_text());
    EXPECT_EQ(sizes.sql_bytes, c.size);
    EXPECT_EQ(sizes.kvz_bytes, fs::file_size(kvz));
    EXPECT_EQ(sizes.chunked, (c.flags & FLAG_CHUNKED) != 0);
    if (!sizes.chunked) {
      // 34 bytes of overhead: 6 header, 12 nonce and 16 tag. In the chunked layout each record
      // adds 4 for its length, which makes 32 per record on top of the 6.
      EXPECT_EQ(sizes.compressed_bytes + 34, sizes.kvz_bytes);
    } else {
      EXPECT_EQ(sizes.compressed_bytes + 6 + 32, sizes.kvz_bytes);  // one record
    }
    std::string cmd = "/usr/bin/python3 " + reference_script() + " read " + kvz.string() + " " +
                      hex_encode(key_) + " " + ref.string() + " > /dev/null";
    ASSERT_EQ(run(cmd), 0);
    EXPECT_TRUE(same_file(sql, ref));
    EXPECT_TRUE(temp_files().empty());
    // The next case must not be compared with these results if its own output were missing, and
    // the large files free their disk space.
    fs::remove(back);
    fs::remove(ref);
  }
}

TEST_F(KvzTest, ParallelPayloadIsOneStreamPerPiece) {
  fs::path sql = path("in.sql"), xzf = path("out.xz"), back = path("back.sql");
  write_sql(sql, 10 * MiB + 5);
  // 10 MiB + 5 bytes in pieces of 1 MiB give ten full pieces and one of 5 bytes, hence the 11
  // streams counted below. The small piece size keeps this test far below the sizes that real
  // dumps need for this path.
  _compress_parallel_to_file(sql, xzf, fs::file_size(sql), 1, 4, {}, "en", 1 * MiB);
  EXPECT_EQ(brenmoor::util::file_mode(xzf), 0600);  // plain data: private from its creation
  ASSERT_EQ(
      run("xz --robot --list " + xzf.string() + " | awk '$1==\"totals\"{print $2}' > " + path("n").string()),
      0);
  EXPECT_EQ(read_file(path("n")), "11\n");
  // The xz program joins the streams of a file on decoding, so a plain comparison also proves that
  // the pieces were written in their original order.
  ASSERT_EQ(run("xz -dc " + xzf.string() + " > " + back.string()), 0);
  EXPECT_TRUE(same_file(sql, back));

  // An exact multiple of the piece size gives no empty stream at the end.
  write_sql(sql, 4 * MiB);
  _compress_parallel_to_file(sql, xzf, fs::file_size(sql), 1, 16, {}, "en", 1 * MiB);
  ASSERT_EQ(
      run("xz --robot --list " + xzf.string() + " | awk '$1==\"totals\"{print $2}' > " + path("n").string()),
      0);
  EXPECT_EQ(read_file(path("n")), "4\n");
}

TEST_F(KvzTest, ParallelProgressFollowsFinishedPieces) {
  fs::path sql = path("in.sql"), xzf = path("out.xz");
  write_sql(sql, 4 * MiB);
  std::vector<std::pair<int, std::string>> seen;
  std::mutex mu;
  _compress_parallel_to_file(
      sql, xzf, 4 * MiB, 1, 4,
      [&](int p, const std::string& m) {
        std::lock_guard lk(mu);
        seen.emplace_back(p, m);
      },
      "en", 1 * MiB);
  ASSERT_EQ(seen.size(), 4u);
  // The callback order is not what is tested, so the reports are sorted by percentage. Four pieces
  // share the range from 14 to 50: 14 + 36 * 1/4 = 23, then 32, 41 and 50.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], std::make_pair(23, std::string("Compressing in parallel: 1/4 chunks (25%)")));
  EXPECT_EQ(seen[1].first, 32);
  EXPECT_EQ(seen[2].first, 41);
  EXPECT_EQ(seen[3], std::make_pair(50, std::string("Compressing in parallel: 4/4 chunks (100%)")));
}

TEST_F(KvzTest, SealingChoosesLayoutAtThreshold) {
  struct Case {
    std::uint64_t size;
    int flags;
    std::vector<int> progress;
  };
  // The limit itself still belongs to the single block; one byte more switches to records. The
  // chunked row reports 100 twice, once for its one record and once for the end.
  const Case cases[] = {
      {0, 3, {60, 80, 100}},
      {CHUNK_ENCRYPT_THRESHOLD, 3, {60, 80, 100}},
      {CHUNK_ENCRYPT_THRESHOLD + 1, 7, {100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path payload = path("payload.bin"), kvz = path("seal.kvz");
    { std::ofstream(payload, std::ios::binary | std::ios::trunc); }
    fs::resize_file(payload, c.size);  // sparse zeros: cheap to read
    std::vector<int> seen;
    std::string sha;
    _write_encrypted_kvz_from_file(
        payload, kvz, key_, 6, [&](int p, const std::string&) { seen.push_back(p); }, "en", CHUNK_PLAIN_MAX,
        &sha);
    EXPECT_EQ(seen, c.progress);
    EXPECT_EQ(sha, brenmoor::util::sha256_hex_of_file(kvz.string()));
    EXPECT_EQ(flags_of(kvz), c.flags);
    if (c.flags == 3) {
      EXPECT_EQ(fs::file_size(kvz), c.size + 34);
    } else {
      EXPECT_EQ(fs::file_size(kvz), c.size + 6 + 32);
      std::ifstream f(kvz, std::ios::binary);
      unsigned char l[10];
      f.read(reinterpret_cast<char*>(l), 10);
      // The length is stored high byte first. The first byte is widened before the shift by 24,
      // since in a plain int a value of 128 or more would run into the sign bit.
      std::uint64_t L = (std::uint64_t{l[6]} << 24) | (l[7] << 16) | (l[8] << 8) | l[9];
      // The stored length counts ciphertext and the 16-byte tag, but not the nonce in front of
      // them.
      EXPECT_EQ(L, c.size + 16);
    }
  }
  // Records of a smaller size (the seam): every record has its own nonce, and the lengths add up.
  {
    fs::path payload = path("payload.bin"), kvz = path("records.kvz");
    { std::ofstream(payload, std::ios::binary | std::ios::trunc); }
    fs::resize_file(payload, CHUNK_ENCRYPT_THRESHOLD + 1);
    const std::uint64_t record = 16 * MiB;
    _write_encrypted_kvz_from_file(payload, kvz, key_, 6, {}, "en", record);
    std::ifstream f(kvz, std::ios::binary);
    // Skips the archive header. From here on the file is a plain run of records: 4 bytes length,
    // 12 bytes nonce, then length bytes of ciphertext and tag.
    f.seekg(6);
    std::set<std::string> nonces;
    std::uint64_t records = 0, plain = 0;
    unsigned char hdr[16];
    // A read of fewer than 16 bytes at the end of the file ends the loop. The seek below moves
    // over ciphertext and tag to the next record, so no bulk data is read.
    while (f.read(reinterpret_cast<char*>(hdr), 16)) {
      std::uint64_t L = (std::uint64_t{hdr[0]} << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
      nonces.insert(std::string(reinterpret_cast<char*>(hdr + 4), NONCE_SIZE));
      ++records;
      plain += L - TAG_SIZE;
      f.seekg(static_cast<std::streamoff>(L), std::ios::cur);
    }
    // 256 MiB + 1 byte at 16 MiB per record is 16 full records and one with a single byte.
    EXPECT_EQ(records, 17u);
    // The set drops duplicates, so equal counts prove that no nonce came up twice. With AES-GCM a
    // nonce used again under the same key breaks the protection of both records.
    EXPECT_EQ(nonces.size(), records);
    EXPECT_EQ(plain, CHUNK_ENCRYPT_THRESHOLD + 1);
  }
  // Fresh nonces: sealing twice gives different archives.
  fs::path payload = path("p2"), a = path("a.kvz"), b = path("b.kvz");
  write_bytes(payload, "same payload");
  _write_encrypted_kvz_from_file(payload, a, key_, 6);
  _write_encrypted_kvz_from_file(payload, b, key_, 6);
  EXPECT_NE(read_file(a), read_file(b));
}

TEST_F(KvzTest, ReadsArchivesOfTheIndependentWriter) {
  fs::path sql = path("in.sql"), back = path("back.sql");
  write_sql(sql, 3 * MiB + 17);
  // The record size is the last argument of the command. The empty string leaves it out, and 65536
  // asks for records of that size.
  for (std::string record : {"", "65536"}) {
    fs::path kvz = path("ref" + record + ".kvz");
    std::string cmd = "/usr/bin/python3 " + reference_script() + " write " + sql.string() + " " +
                      hex_encode(key_) + " " + kvz.string() + " " + record;
    ASSERT_EQ(run(cmd), 0);
    extract_archive(kvz, back, key_text());
    EXPECT_TRUE(same_file(sql, back)) << record;
    EXPECT_EQ(measure_decompressed_size(kvz, key_text()).sql_bytes, fs::file_size(sql)) << record;
  }
}

// Payload kinds by flags, multi-stream XZ, gzip members, stored payloads, on both layouts.
TEST_F(KvzTest, PayloadKindsByFlags) {
  const std::string sql_a = "CREATE TABLE a (x int);\n", sql_b = "INSERT INTO a VALUES (1);\n";
  fs::path ga = path("a.sql");
  write_bytes(ga, sql_a + sql_b);
  ASSERT_EQ(run("gzip -c " + ga.string() + " > " + path("a.gz").string()), 0);
  std::string gz = read_file(path("a.gz"));
  std::string two_members = gz + gz;
  std::string two_streams = xz(sql_a) + xz(sql_b);
  struct Case {
    const char* what;
    std::string payload;
    int flags;
    std::string expect;
  };
  // The cases show how flags select the decoder: 3 is XZ, 1 is gzip, 0 and 2 mean stored bytes,
  // and 4 added to each of these means records. Bit 0x80 changes nothing. An archive that ends
  // right after a chunked header is valid and empty.
  const Case cases[] = {
      {"xz, two streams", two_streams, 3, sql_a + sql_b},
      {"gzip, two members", two_members, 1, sql_a + sql_b + sql_a + sql_b},
      {"stored, flags 0", sql_a, 0, sql_a},
      {"stored, flags 2", sql_a, 2, sql_a},
      {"xz chunked", two_streams, 7, sql_a + sql_b},
      {"gzip chunked", two_members, 5, sql_a + sql_b + sql_a + sql_b},
      {"stored chunked", sql_a, 4, sql_a},
      {"xz, other version and flag bits", xz(sql_a), 3 | 0x80, sql_a},
      {"xz one empty stream", xz(""), 3, ""},
      {"chunked, no record", "", 7, ""},
  };
  for (const auto& c : cases) {
    // With records of 7 bytes, stream headers and data are split over many records, so the decoder
    // has to carry its state from one record to the next.
    fs::path kvz = reference_seal("k.kvz", c.payload, c.flags, 7), out = path("o.sql");
    extract_archive(kvz, out, KeyBytes{key_});
    EXPECT_EQ(read_file(out), c.expect) << c.what;
    ArchiveSizes s = measure_decompressed_size(kvz, KeyBytes{key_});
    EXPECT_EQ(s.sql_bytes, c.expect.size()) << c.what;
    EXPECT_EQ(s.compressed_bytes, c.payload.size()) << c.what;
    EXPECT_EQ(s.chunked, (c.flags & 4) != 0) << c.what;
    EXPECT_TRUE(temp_files().empty()) << c.what;
  }
}

// Blocks decoded side by side: a foreign multi-block stream reads back, and a damaged block in
// the middle fails with liblzma's error after the output was started again.
TEST_F(KvzTest, MultiBlockPayloads) {
  std::string sql;
  for (int i = 0; i < 40000; ++i)
    sql += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
  // The block size makes xz start a new block after each 64 KiB of input, which gives the reader
  // several blocks to work on at once.
  const std::string foreign = xz(sql, "-T2 --block-size=64KiB");
  fs::path out = path("o.sql");
  extract_archive(reference_seal("m.kvz", foreign, 3), out, KeyBytes{key_});
  EXPECT_EQ(read_file(out), sql);

  std::string damaged = foreign;
  // Changed before sealing, so the archive decrypts without complaint and the fault is left for
  // the decoder to find.
  damaged[damaged.size() / 2] ^= 0x55;
  for (int flags : {3, 7}) {
    fs::path kvz = reference_seal("m.kvz", damaged, flags, 100000);
    EXPECT_THROW(extract_archive(kvz, out, KeyBytes{key_}), XzError) << flags;
    EXPECT_EQ(read_file(out), sql) << flags;  // the earlier extraction stays whole
    EXPECT_THROW(measure_decompressed_size(kvz, KeyBytes{key_}), XzError) << flags;
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(KvzTest, DamagedPayloadsGiveDecoderErrors) {
  const std::string sql(300000, 'x');
  std::string stream = xz(sql + "tail");
  write_bytes(path("g.sql"), sql);
  EXPECT_EQ(run("gzip -c " + path("g.sql").string() + " > " + path("g.gz").string()), 0);
  const std::string gz = read_file(path("g.gz"));
  struct Case {
    const char* what;
    std::string payload;
    int flags;
    // An empty text means that some error must come but its wording is not fixed. Otherwise it is
    // the start of the message, since more may follow.
    std::string error;
  };
  // Cutting 7 bytes hits the 12-byte stream footer: the whole dump has been decoded by then, and
  // the archive must still be refused. Three NULs fail because padding comes in fours.
  const Case cases[] = {
      {"xz cut inside the stream", stream.substr(0, stream.size() - 7), 3,
       "Truncated LZMA stream in .kvz archive"},
      {"xz cut, chunked", stream.substr(0, stream.size() - 7), 7, "Truncated LZMA stream in .kvz archive"},
      {"stray byte after the stream", stream + "Z", 3, ""},
      {"three NULs after the stream", stream + std::string(3, '\0'), 3, ""},
      {"LZMA-alone payload", xz(sql, "--format=lzma"), 3, "File format not recognized"},
      {"LZMA-alone payload, chunked", xz(sql, "--format=lzma"), 7, "File format not recognized"},
      {"a 4 GiB dictionary", with_huge_dictionary(xz(sql, "-1")), 3, "XZ stream needs more memory"},
      {"gzip cut", gz.substr(0, gz.size() - 10), 1, ""},
      {"gzip cut, chunked", gz.substr(0, gz.size() - 10), 5, ""},
      {"not gzip", sql, 1, ""},
  };
  for (const auto& c : cases) {
    fs::path kvz = reference_seal("d.kvz", c.payload, c.flags, 4096), out = path("o.sql");
    write_bytes(out, "old content");
    std::string err = error_of([&] { extract_archive(kvz, out, KeyBytes{key_}); });
    std::string err2 = error_of([&] { measure_decompressed_size(kvz, KeyBytes{key_}); });
    EXPECT_EQ(read_file(out), "old content") << c.what;  // nothing of a failed decode is left
    if (!c.error.empty()) {
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.what;
      EXPECT_EQ(err2.substr(0, c.error.size()), c.error) << c.what;
    } else {
      EXPECT_NE(err, "(no error)") << c.what;
      EXPECT_NE(err2, "(no error)") << c.what;
    }
    EXPECT_TRUE(temp_files().empty()) << c.what;
  }
  // Stream padding as the .xz format defines it (multiples of four NULs) is accepted.
  for (int flags : {3, 7}) {
    // Padding stands both between two streams and after the last one, so the reader must look for
    // a further stream after padding and also accept the end of the file there.
    const std::string padded = stream + std::string(4, '\0') + stream + std::string(8, '\0');
    fs::path kvz = reference_seal("p.kvz", padded, flags, 4096), out = path("o.sql");
    extract_archive(kvz, out, KeyBytes{key_});
    EXPECT_EQ(read_file(out), sql + "tail" + sql + "tail") << flags;
    EXPECT_EQ(measure_decompressed_size(kvz, KeyBytes{key_}).sql_bytes, 2 * (sql.size() + 4)) << flags;
  }
}

TEST_F(KvzTest, DamagedArchivesGiveTheirMessagesAndTouchNothing) {
  fs::path sql = path("in.sql");
  write_sql(sql, 200000);
  fs::path single = path("single.kvz");
  create_archive(sql, single, KeyBytes{key_}, 1);
  const std::string s = read_file(single);
  const std::string payload = xz(read_file(sql));
  const std::string c = read_file(reference_seal("chunked.kvz", payload, 7, 50000));
  // Replaces bytes 6 to 9, the length of the first record, and leaves the rest alone, so the
  // length no longer fits the data that follows.
  auto with_length = [&](std::uint32_t L) {
    std::string out = c.substr(0, 6);
    out += std::string{static_cast<char>(L >> 24), static_cast<char>(L >> 16), static_cast<char>(L >> 8),
                       static_cast<char>(L)};
    return out + c.substr(10);
  };
  std::string flipped = s;
  // The last byte of a single-block archive belongs to the tag, so the ciphertext is intact and
  // only the authentication fails.
  flipped.back() ^= 1;
  std::string flipped_c = c;
  // Header, length and nonce take 6 + 4 + 12 bytes, so this changes byte 100 of the first record's
  // ciphertext.
  flipped_c[6 + 4 + 12 + 100] ^= 1;
  std::string stored_flags = s;
  stored_flags[5] = 0;  // flags 3 -> 0: the XZ bytes would pass as SQL
  std::string stored_flags_c = c;
  // Takes away the two compression bits and keeps the chunked bit, so the records still decrypt.
  stored_flags_c[5] = 4;
  const std::string wrong_key = random_bytes(32);
  const std::string mismatch = "Plik .kvz uszkodzony (flagi nie pasują do zawartości)";
  const std::string decrypt = "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)";
  const std::string shortf = "Plik .kvz jest za krótki lub uszkodzony";
  struct Case {
    const char* what;
    std::string bytes;
    std::string key;
    // Extraction and measuring word the same damage differently, so each case carries both texts.
    // For a length of 15, one names the record size and the other the missing 16-byte tag.
    std::string extract_error;
    std::string measure_error;
  };
  const Case cases[] = {
      {"5 bytes", "KVZA\x01", key_, shortf, "Nieprawidłowy format pliku .kvz"},
      {"wrong magic", "KVZB\x01\x03" + s.substr(6), key_,
       "Nieprawidłowy format pliku .kvz (brak nagłówka KVZA)", "Nieprawidłowy format pliku .kvz"},
      {"header only", s.substr(0, 6), key_, shortf, "AES-GCM input is shorter than its 16-byte tag"},
      {"nonce and 15 bytes", s.substr(0, 6 + 12 + 15), key_, shortf,
       "AES-GCM input is shorter than its 16-byte tag"},
      {"flipped tag byte", flipped, key_, decrypt,
       "AES-GCM authentication failed (wrong key or damaged data)"},
      {"wrong key, single block", s, wrong_key, decrypt,
       "AES-GCM authentication failed (wrong key or damaged data)"},
      {"wrong key, chunked", c, wrong_key, decrypt,
       "AES-GCM authentication failed (wrong key or damaged data)"},
      {"flipped ciphertext, chunked", flipped_c, key_, decrypt,
       "AES-GCM authentication failed (wrong key or damaged data)"},
      {"length field cut to 2 bytes", c + std::string("\x00\x01", 2), key_,
       "Plik .kvz uszkodzony (niepełny nagłówek fragmentu)", "Plik .kvz uszkodzony"},
      {"length 15", with_length(15), key_, "Plik .kvz uszkodzony (nieprawidłowy rozmiar fragmentu)",
       "AES-GCM input is shorter than its 16-byte tag"},
      {"huge length", with_length(0xFFFFFFFFu), key_, "Plik .kvz uszkodzony (ucięty fragment)",
       "Plik .kvz uszkodzony"},
      {"record one byte short", c.substr(0, c.size() - 1), key_, "Plik .kvz uszkodzony (ucięty fragment)",
       "Plik .kvz uszkodzony"},
      {"nonce cut", c.substr(0, 6 + 4 + 5), key_, "Plik .kvz uszkodzony (ucięty fragment)",
       "Plik .kvz uszkodzony"},
      {"record above the format's record",
       "sparse:" + std::to_string(6 + 4 + 12 + CHUNK_PLAIN_MAX + TAG_SIZE + 1) + ":" +
           with_length(CHUNK_PLAIN_MAX + TAG_SIZE + 1).substr(0, 6 + 4 + 12),
       key_, "Plik .kvz uszkodzony (nieprawidłowy rozmiar fragmentu)",
       "AES-GCM authentication failed (wrong key or damaged data)"},
      {"flags 3 made 0", stored_flags, key_, mismatch, "Plik .kvz uszkodzony"},
      {"flags 7 made 4", stored_flags_c, key_, mismatch, "Plik .kvz uszkodzony"},
      // Sparse: a single block above the threshold is refused before anything is reserved.
      {"single block above 256 MiB",
       "sparse:" + std::to_string(6 + 12 + CHUNK_ENCRYPT_THRESHOLD + 1 + 16) + ":" + s.substr(0, 18), key_,
       shortf, "Plik .kvz uszkodzony"},
      {"single block of 3 GiB", "sparse:" + std::to_string(3ull << 30) + ":" + s.substr(0, 18), key_, shortf,
       "Plik .kvz uszkodzony"},
  };
  for (const auto& k : cases) {
    fs::path bad = path("bad.kvz"), out = path("keep.sql");
    if (k.bytes.rfind("sparse:", 0) == 0) {  // "sparse:<size>:<first bytes>", the rest zeros
      // The search starts at 7, just past "sparse:", and stops at the first colon. Colons among
      // the binary bytes after it do no harm.
      const auto colon = k.bytes.find(':', 7);
      write_bytes(bad, k.bytes.substr(colon + 1));
      // Growing the file fills it with zeros that take no room, so a 3 GiB archive needs neither
      // the memory nor the disk space.
      fs::resize_file(bad, std::stoull(k.bytes.substr(7, colon - 7)));
    } else {
      write_bytes(bad, k.bytes);
    }
    write_bytes(out, "old content");
    EXPECT_EQ(error_of([&] { extract_archive(bad, out, KeyBytes{k.key}); }), k.extract_error) << k.what;
    // Extraction must not touch an existing target until it has succeeded; the old text shows
    // whether it was opened or replaced too soon.
    EXPECT_EQ(read_file(out), "old content") << k.what;
    EXPECT_EQ(error_of([&] { measure_decompressed_size(bad, KeyBytes{k.key}); }), k.measure_error) << k.what;
    EXPECT_TRUE(temp_files().empty()) << k.what;
  }
  // The decryption failure keeps the cipher's as its cause.
  write_bytes(path("bad.kvz"), flipped);
  try {
    extract_archive(path("bad.kvz"), path("o.sql"), KeyBytes{key_});
    FAIL();
  } catch (const InvalidValueError& e) {
    // The outer exception has the text for the user and the nested one the technical cause. If
    // nothing were nested, rethrow_if_nested would return quietly and this check would fail.
    EXPECT_THROW(std::rethrow_if_nested(e), CipherError);
  }
  // A missing archive is an OS error; a bad key fails before anything is touched.
  EXPECT_THROW(extract_archive(path("none.kvz"), path("o.sql"), KeyBytes{key_}), std::system_error);
  EXPECT_THROW(create_archive(sql, path("never.kvz"), std::string("short"), 1), InvalidValueError);
  EXPECT_FALSE(fs::exists(path("never.kvz")));
}

TEST_F(KvzTest, PolishProgressTexts) {
  fs::path sql = path("in.sql");
  write_sql(sql, 1000);
  std::vector<std::string> msgs;
  create_archive(
      sql, path("pl.kvz"), KeyBytes{key_}, 3, [&](int, const std::string& m) { msgs.push_back(m); }, {},
      "pl");
  // Five messages match the five reports of a small dump: 5, 30, 60, 80 and 100 %.
  ASSERT_EQ(msgs.size(), 5u);
  // 1000 bytes are shown as 1 MB, so a small dump is not announced as 0 MB.
  EXPECT_EQ(msgs[0], "Zrzut SQL gotowy (1 MB) — start kompresji LZMA...");
  EXPECT_EQ(msgs[1], "Kompresuję LZMA (preset 3)...");
  EXPECT_EQ(msgs[4], "Kompresja LZMA (preset 3) i szyfrowanie AES-256-GCM zakończone");
}

TEST_F(KvzTest, StopRequestEndsCompressionAndCleansUp) {
  fs::path sql = path("in.sql"), kvz = path("stop.kvz");
  // Above 200 MiB, so the stop reaches the parallel path, with several pieces and a payload file
  // in staging to clear away.
  write_sql(sql, 240 * MiB);
  // Stop once compression has begun: the request itself is the event, not a time.
  std::atomic<bool> started{false};
  auto progress = [&](int pct, const std::string&) {
    // The report of 5 % comes before compression begins, so 10 is the first value that shows work
    // under way.
    if (pct >= 10) started = true;
  };
  EXPECT_THROW(create_archive(sql, kvz, KeyBytes{key_}, 6, progress, std::nullopt, "en",
                              [&] { return started.load(); }),
               Cancelled);
  EXPECT_FALSE(fs::exists(kvz.string() + ".lztmp"));
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(error_of([&] { throw Cancelled(); }), "CANCELLED");
}

// Output that cannot be written whole (a file-size limit here, as a full disk would do) fails the
// extraction with the OS error, whether the writer thread meets it among the first pieces or only
// with the last one, after every decoder is done; the target and both folders stay as they were.
TEST_F(KvzTest, UnwritableOutputFailsAndLeavesNothing) {
  std::string sql;
  for (std::uint64_t i = 0; sql.size() < 12 * MiB; ++i)
    sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i * 7919 % 100003) +
           "');\n";
  // Cuts the last row so that the output is exactly 12 MiB, the sum of the listed block sizes 1 +
  // 1 + 1 + 1 + 8.
  sql.resize(12 * MiB);
  // The last block is the largest, so its last piece is the last write of all: a failure there
  // can only show when the output is closed.
  const fs::path kvz =
      reference_seal("w.kvz", xz(sql, "-1 -T4 --block-size=8MiB --block-list=1MiB,1MiB,1MiB,1MiB,8MiB"), 3);
  const fs::path out = path("keep.sql");
  write_bytes(out, "old content");
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;  // EFBIG instead of the signal
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The first limit is met early, while blocks are still being decoded. The second is one byte
  // short of the output, so all writes but the last fit.
  for (std::uint64_t limit : {std::uint64_t{1} * MiB, std::uint64_t{sql.size()} - 1}) {
    rlimit lim = saved;
    // Changes the soft limit alone. A lowered hard limit could not be raised again by an ordinary
    // process, and the restore below would fail.
    lim.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_THROW(extract_archive(kvz, out, KeyBytes{key_}), std::system_error) << limit;
    // The limit holds for the whole process, so it is lifted before the checks and before the next
    // round.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(read_file(out), "old content") << limit;
    EXPECT_TRUE(temp_files().empty()) << limit;
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST_F(KvzTest, ExtractionHonoursAStopRequest) {
  fs::path sql = path("in.sql");
  write_sql(sql, 3 * MiB);
  const std::string payload = xz(read_file(sql));
  struct Case {
    const char* what;
    fs::path archive;
  };
  create_archive(sql, path("single.kvz"), KeyBytes{key_}, 1);
  // One archive for each way of reading: a single block, records that feed the XZ decoder, and
  // records copied out without decoding.
  const Case cases[] = {
      {"single block", path("single.kvz")},
      {"chunked xz", reference_seal("c.kvz", payload, 7, 65536)},
      {"chunked stored", reference_seal("s.kvz", read_file(sql), 4, 65536)},
  };
  for (const auto& c : cases) {
    fs::path out = path("keep.sql");
    write_bytes(out, "old content");
    // The callback asks for a stop from its first call. Both readers must end with Cancelled, not
    // with a result or a damage report.
    EXPECT_THROW(extract_archive(c.archive, out, KeyBytes{key_}, [] { return true; }), Cancelled) << c.what;
    EXPECT_EQ(read_file(out), "old content") << c.what;
    EXPECT_THROW(measure_decompressed_size(c.archive, KeyBytes{key_}, [] { return true; }), Cancelled)
        << c.what;
    EXPECT_TRUE(temp_files().empty()) << c.what;
  }
}

// One block of one stream (a dump below the dictionary size) used to say nothing until it was
// whole; the bytes the encoder has read come through while it works, rising to the dump's size.
TEST_F(KvzTest, CompressionReportsTheBytesReadWhileItWorks) {
  fs::path sql = path("in.sql");
  // Random data is hard to compress, which keeps the encoder busy, and 12 MiB is far below the 64
  // MiB dictionary of preset 9.
  write_random(sql, 12 * MiB);
  struct Case {
    const char* name;
    bool parallel;
  };
  for (const Case& c : {Case{"one stream", false}, Case{"pieces", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto reads = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
    if (c.parallel)
      _compress_parallel_to_file(sql, path("out.xz"), 12 * MiB, 9, 2, {}, "en", 6 * MiB, {}, reads);
    else
      create_archive(sql, path("out.kvz"), KeyBytes{key_}, 9, {}, 1, "en", {}, reads);
    ASSERT_GE(seen.size(), 2u);
    // A first report below the full size proves that news came before the end; a lone report at 12
    // MiB would fail here.
    EXPECT_LT(seen.front().first, 12 * MiB);
    EXPECT_EQ(seen.back(), std::make_pair(12 * MiB, 12 * MiB));
    for (std::size_t i = 1; i < seen.size(); ++i) {
      // Equal neighbours are allowed, a step back is not: a progress display fed from these
      // numbers must never run backwards.
      EXPECT_LE(seen[i - 1].first, seen[i].first);
      EXPECT_EQ(seen[i].second, 12 * MiB);
    }
  }
  EXPECT_TRUE(temp_files().empty());
}
