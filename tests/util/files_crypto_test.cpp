#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeValue) {
  auto dir = ScopedTempPath::folder();
  fs::path p = dir.path() / "app_pg.json";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) atomic_write(p, std::string(1000, static_cast<char>('a' + i)));
    });
  for (auto& t : ts) t.join();
  std::string v = read_file(p);
  ASSERT_EQ(v.size(), 1000u);
  EXPECT_EQ(v.find_first_not_of(v[0]), std::string::npos);
}

TEST(AtomicWrite, MissingFolderThrowsAndLeavesNothing) {
  auto dir = ScopedTempPath::folder();
  EXPECT_THROW(atomic_write(dir.path() / "no" / "f", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(dir.path()));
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
