// The .qzenc file: round trips, the exact layout, and every way a stored file can be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db_engines/mssql/native_crypt.h"
#include "util/files.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
namespace fs = std::filesystem;

// Each instance has its own folder and key, so a file left by one round-trip case cannot be read
// by the next.
struct CryptDir {
  util::ScopedTempPath dir = util::ScopedTempPath::folder({}, "qzenc-");
  std::string key = archive::generate_key();
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before the path is returned. Writing the same name again replaces the content, which
  // the refusal cases rely on for in.qzenc.
  std::string write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary) << data;
    return path(name);
  }
};

// The i / 7 term keeps chunks distinguishable: i * 131 alone repeats every 256 bytes, so chunks
// whose size is a multiple of 256 would all be equal and a swapped one would go unnoticed. With it
// the sequence repeats only every 1792 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(NativeCrypt, RoundTripSizesAndProgress) {
  struct Case {
    std::size_t plain;
    std::size_t records;
    std::vector<int> enc_pcts;
  };
  // The progress lists hold one value per record plus a closing 100, so empty input reports just
  // the 100. 20 MiB gives three records at 40, 80 and 100, which fits 8 MiB chunks; one byte over
  // a chunk gives 99 first because the percentage is rounded down.
  const Case cases[] = {
      {0, 0, {100}},
      {1000, 1, {100, 100}},
      {NATIVE_CHUNK_SIZE, 1, {100, 100}},
      {NATIVE_CHUNK_SIZE + 1, 2, {99, 100, 100}},
      {20 * 1048576, 3, {40, 80, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    CryptDir d;
    const std::string data = pattern(c.plain);
    const auto src = d.write("a.bak", data);
    std::vector<int> pcts;
    std::vector<std::string> msgs;
    const auto size = encrypt_native_file(src, d.path("a.bak.qzenc"), d.key, [&](int p, const std::string& m) {
      pcts.push_back(p);
      msgs.push_back(m);
    });
    // The 32 bytes per record are a 12-byte nonce, a 4-byte length and 16 bytes that follow the
    // encrypted data. For 1000 bytes: 8 + 1000 + 32 = 1040.
    EXPECT_EQ(size, 8 + c.plain + 32 * c.records);
    EXPECT_EQ(pcts, c.enc_pcts);
    EXPECT_EQ(msgs.back(), "Native backup encrypted");
    EXPECT_EQ(util::file_mode(d.path("a.bak.qzenc")), 0600);
    const std::string sealed = util::read_file(d.path("a.bak.qzenc"));
    // The explicit length 8 is needed because a string built from the bare literal would stop at
    // the first zero byte.
    EXPECT_EQ(sealed.substr(0, 8), std::string("QZNE\x01\0\0\0", 8));

    std::vector<int> dec;
    const auto n = decrypt_native_file(d.path("a.bak.qzenc"), d.path("out.bak"), d.key,
                                       [&](int p, const std::string&) { dec.push_back(p); }, size);
    EXPECT_EQ(n, c.plain);
    EXPECT_EQ(util::read_file(d.path("out.bak")), data);
    EXPECT_EQ(util::file_mode(d.path("out.bak")), 0600);
    ASSERT_FALSE(dec.empty());
    EXPECT_EQ(dec.back(), 100);
    // 100 is reserved for the last call, so a caller can take it as completion; earlier reports,
    // even one after the final record, must stay at 99 or below.
    for (std::size_t i = 0; i + 1 < dec.size(); ++i) EXPECT_LE(dec[i], 99);
  }
}

TEST(NativeCrypt, NoncesDifferPerRecordAndPerFile) {
  CryptDir d;
  const auto src = d.write("a.bak", pattern(NATIVE_CHUNK_SIZE + 10));
  encrypt_native_file(src, d.path("1.qzenc"), d.key);
  encrypt_native_file(src, d.path("2.qzenc"), d.key);
  const auto a = util::read_file(d.path("1.qzenc")), b = util::read_file(d.path("2.qzenc"));
  // Offset of the second record's nonce: file header, first record's nonce and length, its full
  // chunk, then its 16 trailing bytes.
  const std::size_t second = 8 + 16 + NATIVE_CHUNK_SIZE + 16;
  EXPECT_NE(a.substr(8, 12), b.substr(8, 12));
  EXPECT_NE(a.substr(8, 12), a.substr(second, 12));
}

// Damaged or foreign files: the error, and no plaintext destination left behind.
TEST(NativeCrypt, RefusedFilesLeaveNoDestination) {
  CryptDir d;
  const auto src = d.write("a.bak", pattern(NATIVE_CHUNK_SIZE + 100));
  const auto enc = d.path("a.bak.qzenc");
  const auto good_size = encrypt_native_file(src, enc, d.key);
  const std::string good = util::read_file(enc);
  const std::size_t rec0 = 16 + NATIVE_CHUNK_SIZE + 16;

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: the authentication error
    std::optional<std::uint64_t> expected;
    std::string key;
  };
  // Both records stay intact and only trade places, so nothing but a check tied to a record's
  // position can refuse this file.
  std::string swapped = good.substr(0, 8) + good.substr(8 + rec0) + good.substr(8, rec0);
  std::string flipped = good;
  // Ciphertext starts at 8 + 16 = 24, so byte 40 lies inside the first record's encrypted data,
  // clear of the nonce and length.
  flipped[40] ^= 1;
  // Keeps the header and nonce, puts a huge length in bytes 20 to 23 and leaves only 50 bytes
  // behind it, so the claimed length has to be checked against what the file really holds.
  std::string long_len = good.substr(0, 8 + 12) + std::string("\x7f\xff\xff\xff", 4) + good.substr(8 + 16, 50);
  const std::string other_key = archive::generate_key();
  // Only the boundary cut passes an expected size, since every record left in that file is
  // complete. The other cuts stop inside a field: 5 of 12 nonce bytes, or 14 bytes, which is the
  // nonce and 2 of 4 length bytes.
  const Case cases[] = {
      {"bad magic", "QZNX\x01\0\0\0", "Not a Brenmoor native-encrypted file (bad magic)", {}, d.key},
      {"short magic", "QZ", "Not a Brenmoor native-encrypted file (bad magic)", {}, d.key},
      {"no version", "QZNE", "Unsupported native encrypt version: b''", {}, d.key},
      {"version 2", std::string("QZNE\x02\0\0\0", 8), "Unsupported native encrypt version: b'\\x02'", {}, d.key},
      {"cut in nonce", good.substr(0, 8 + 5), "Truncated native-encrypted file (nonce)", {}, d.key},
      {"cut in length", good.substr(0, 8 + 14), "Truncated native-encrypted file (length)", {}, d.key},
      {"cut in ciphertext", good.substr(0, 8 + 16 + 100), "Truncated native-encrypted file (ciphertext)", {}, d.key},
      {"length past end", long_len, "Truncated native-encrypted file (ciphertext)", {}, d.key},
      {"cut on a record boundary", good.substr(0, 8 + rec0), "does not match the recorded size", good_size, d.key},
      {"wrong key", good, "", {}, other_key},
      {"records swapped", swapped, "", {}, d.key},
      {"bit flipped", flipped, "", {}, d.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = d.write("in.qzenc", c.bytes);
    const auto out = d.path("out.bak");
    if (c.error.empty()) {
      EXPECT_THROW(decrypt_native_file(in, out, c.key, {}, c.expected), NativeAuthError);
    } else {
      try {
        decrypt_native_file(in, out, c.key, {}, c.expected);
        // This records a failure without throwing, so the destination check below still runs for
        // the case.
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(NativeCrypt, FormatEdges) {
  CryptDir d;
  // Header only, reserved bytes missing or not zero: an empty plaintext.
  for (const std::string& bytes : {std::string("QZNE\x01", 5), std::string("QZNE\x01\x07\x07\x07", 8)}) {
    const auto in = d.write("h.qzenc", bytes);
    EXPECT_EQ(decrypt_native_file(in, d.path("h.bak"), d.key), 0u);
  }
  // Without a recorded size, a cut on a record boundary reads as the shorter file.
  const auto src = d.write("a.bak", pattern(NATIVE_CHUNK_SIZE + 5));
  encrypt_native_file(src, d.path("a.qzenc"), d.key);
  // 8 + 32 + one chunk is the header and the whole first record; the record holding the last 5
  // bytes is dropped.
  const auto cut = d.write("cut.qzenc", util::read_file(d.path("a.qzenc")).substr(0, 8 + 32 + NATIVE_CHUNK_SIZE));
  EXPECT_EQ(decrypt_native_file(cut, d.path("cut.bak"), d.key), NATIVE_CHUNK_SIZE);
  // A key that is not 32 bytes: nothing created.
  EXPECT_THROW(encrypt_native_file(src, d.path("k.qzenc"), std::string("c2hvcnQ=")), std::invalid_argument);
  EXPECT_FALSE(fs::exists(d.path("k.qzenc")));
  // A failing progress callback ends the call and removes the partial file.
  EXPECT_THROW(encrypt_native_file(src, d.path("p.qzenc"), d.key,
                                   [](int, const std::string&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(d.path("p.qzenc")));
}

TEST(NativeCrypt, Names) {
  const std::pair<std::string, bool> paths[] = {
      {"a.bak.qzenc", true}, {"A.BAK.QZENC", true}, {"", false}, {"a.qzenc.bak", false}, {"a.bak", false}};
  for (const auto& [p, want] : paths) EXPECT_EQ(is_native_encrypted_path(p), want) << p;
  // An empty name falls back to a default, and a suffix already present in either case is kept
  // rather than doubled.
  EXPECT_EQ(encrypted_storage_name(""), "backup.bak.qzenc");
  EXPECT_EQ(encrypted_storage_name("x.trn"), "x.trn.qzenc");
  EXPECT_EQ(encrypted_storage_name("x.trn.QZENC"), "x.trn.QZENC");
  // Input is the five bytes a, quote, backslash, tab and 0x01. The single quote switches the
  // delimiters to double quotes, and the unprintable byte becomes a hex escape, as in the version
  // error above.
  EXPECT_EQ(byte_literal(std::string("a'\\\t\x01", 5)), "b\"a'\\\\\\t\\x01\"");
}

}  // namespace
}  // namespace brenmoor::testing
