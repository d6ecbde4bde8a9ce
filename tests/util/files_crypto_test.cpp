#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/without_file_override.h"
#include "util/crypto.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::util;

TEST(AtomicWrite, CreatesFileWithModeAndLeavesNoSibling) {
  auto dir = ScopedTempPath::folder();
  fs::path p = dir.path() / "fernet.key";
  atomic_write(p, "secret-1");
  EXPECT_EQ(read_file(p), "secret-1");
  EXPECT_EQ(file_mode(p), 0600);
  atomic_write(p, "secret-2");
  EXPECT_EQ(read_file(p), "secret-2");
  EXPECT_FALSE(fs::exists(dir.path() / "fernet.key.tmp"));
}

// A reader beside the writers sees one whole value at every moment, never a cut or empty file.
TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeValue) {
  auto dir = ScopedTempPath::folder();
  fs::path p = dir.path() / "app_pg.json";
  auto whole = [](const std::string& v) { return v.size() == 1000u && v.find_first_not_of(v[0]) == std::string::npos; };
  atomic_write(p, std::string(1000, 'z'));
  std::atomic<int> writers_left{8};
  std::atomic<bool> reader_started{false};
  std::atomic<int> reads_while_writing{0}, bad_reads{0};
  std::thread reader([&] {
    reader_started = true;
    while (writers_left > 0) {
      if (!whole(read_file(p))) ++bad_reads;
      ++reads_while_writing;
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      while (!reader_started) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) atomic_write(p, std::string(1000, static_cast<char>('a' + i)));
      --writers_left;
    });
  for (auto& t : ts) t.join();
  reader.join();
  EXPECT_GT(reads_while_writing.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_TRUE(whole(read_file(p)));
}

// Across file systems the move copies, syncs and renames; a source that cannot be removed
// afterwards leaves the move done, not failed.
TEST(MoveFile, AcrossFileSystemsWithAStuckSource) {
  struct stat a {}, b {};
  auto here = ScopedTempPath::folder();
  if (::stat("/dev/shm", &a) != 0 || ::stat(here.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  auto there = ScopedTempPath::folder("/dev/shm");
  const fs::path from = there.path() / "dump.sql", to = here.path() / "dump.sql";
  std::ofstream(from) << "SELECT 1;";
  {
    brenmoor::testing::WithoutFileOverride as_owner;
    fs::permissions(there.path(), fs::perms::owner_read | fs::perms::owner_exec);  // no unlink
    EXPECT_NO_THROW(move_file(from, to));
    fs::permissions(there.path(), fs::perms::owner_all);
  }
  EXPECT_EQ(read_file(to), "SELECT 1;");
  EXPECT_FALSE(fs::exists(here.path() / "dump.sql.tmp"));
  EXPECT_THROW(move_file(there.path() / "absent", to), std::runtime_error);
  EXPECT_EQ(read_file(to), "SELECT 1;");
}

TEST(AtomicWrite, MissingFolderThrowsAndLeavesNothing) {
  auto dir = ScopedTempPath::folder();
  EXPECT_THROW(atomic_write(dir.path() / "no" / "f", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ScopedTemp, AddedPathsStayValidThroughLaterAdds) {
  auto dir = ScopedTempPath::folder();
  ScopedTempFiles temps;
  const fs::path& first = temps.add(dir.path() / "first.sql");
  std::vector<const fs::path*> refs{&first};
  for (int i = 0; i < 64; ++i) refs.push_back(&temps.add(dir.path() / ("more" + std::to_string(i))));
  temps.keep(dir.path() / "more3");
  EXPECT_EQ(first, dir.path() / "first.sql");
  EXPECT_EQ(*refs[64], dir.path() / "more63");
}

TEST(ScopedTemp, RemovedOnScopeEndUnlessReleased) {
  fs::path kept, gone, folder;
  {
    auto a = ScopedTempPath::file({}, "bt-", ".sql");
    auto b = ScopedTempPath::file();
    auto f = ScopedTempPath::folder();
    std::ofstream(f.path() / "inner") << "x";
    gone = a.path();
    folder = f.path();
    EXPECT_EQ(gone.extension(), ".sql");
    kept = b.release();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(kept));
  fs::remove(kept);
}

TEST(Crypto, KnownDigestsAndEncodings) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  struct Case { std::string raw, std64, url64; };
  const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg=="}, {"fo", "Zm8=", "Zm8="}, {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff", "+/8=", "-_8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std64);
    EXPECT_EQ(base64url_encode(c.raw), c.url64);
    EXPECT_EQ(base64_decode(c.std64), c.raw);
    EXPECT_EQ(base64_decode(c.url64), c.raw);
  }
  EXPECT_FALSE(base64_decode("ab!c"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

// The streamed writer: the old content stays whole until commit, a dropped writer leaves nothing.
TEST(AtomicFileWriter, OldContentStaysUntilCommitAndADroppedWriterLeavesNothing) {
  auto dir = ScopedTempPath::folder();
  const fs::path p = dir.path() / "update.zip";
  atomic_write(p, "old");
  {
    AtomicFile f(p, ".part", 0640);
    EXPECT_EQ(f.temp_path(), dir.path() / "update.zip.part");
    f.write("new ");
    EXPECT_EQ(read_file(p), "old");
    EXPECT_EQ(file_mode(f.temp_path()), 0640);
  }
  EXPECT_EQ(read_file(p), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "update.zip.part"));
  AtomicFile f(p, ".part", 0600);
  f.write("new ");
  f.write("content");
  f.commit();
  EXPECT_EQ(read_file(p), "new content");
  EXPECT_EQ(file_mode(p), 0600);
  EXPECT_FALSE(fs::exists(dir.path() / "update.zip.part"));
  EXPECT_THROW(f.write("late"), std::runtime_error);
}

TEST(CommitFile, PutsAFinishedFileInPlaceWithItsModeOrLeavesItForTheCaller) {
  auto dir = ScopedTempPath::folder();
  const fs::path from = dir.path() / "roles.sql.tmp", to = dir.path() / "roles.sql";
  {
    std::ofstream(from) << "CREATE ROLE a;";
  }
  ::chmod(from.c_str(), 0644);
  commit_file(from, to, 0600);
  EXPECT_EQ(read_file(to), "CREATE ROLE a;");
  EXPECT_EQ(file_mode(to), 0600);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_THROW(commit_file(dir.path() / "absent", to, 0600), std::runtime_error);
  EXPECT_EQ(read_file(to), "CREATE ROLE a;");
}
