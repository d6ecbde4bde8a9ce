/*
 * Turns a backup file into a short header plus a run of separately sealed AES-256-GCM records, and
 * back, handling one record at a time. Both directions first make sure the two paths are different
 * files, then loop over read, seal or open, and write with a single cipher context. The record
 * counter is not stored: the decrypting loop counts again and feeds its own index to the tag
 * check, so records must be read in the order they were written. The destination survives only if
 * the loop and the checked close both succeed.
 */
#include "db_engines/mssql/native_crypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/kvz_detail.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

using archive::detail::Fd;
// Both sizes come from the archive code but also fix the layout here, so a change there would make
// stored files unreadable.
constexpr std::size_t kNonce = archive::NONCE_SIZE;
constexpr std::size_t kTag = archive::TAG_SIZE;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx new_ctx() {
  Ctx c(EVP_CIPHER_CTX_new());
  if (!c) throw archive::CipherError("EVP_CIPHER_CTX_new failed");
  return c;
}

// Most significant byte first: 0x00800010 becomes 00 80 00 10. It serves both as associated data
// and as the stored record length, which decryption puts together in the same order.
std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// One record: chunk -> ciphertext + tag, with the record index as associated data.
std::string seal(EVP_CIPHER_CTX* c, const std::string& key, const std::string& nonce, std::uint32_t index,
                 const char* data, std::size_t n) {
  const std::string aad = be32(index);
  // GCM ciphertext is as long as its plaintext, so the first n bytes hold it and the tag starts at
  // offset n.
  std::string out(n + kTag, '\0');
  int len = 0;
  // The cipher is set without a key first, because the nonce length must be known before key and
  // nonce are given. The update with a null output feeds the associated data, which has to precede
  // the plaintext.
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, u8(key.data()), u8(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, u8(aad.data()), 4) != 1)
    throw archive::CipherError("AES-256-GCM set-up failed");
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (n > 0 && EVP_EncryptUpdate(c, o, &len, u8(data), static_cast<int>(n)) != 1)
    throw archive::CipherError("AES-256-GCM update failed");
  // GCM has no padding, so the final call writes nothing at o + n; the tag can be fetched only
  // after it.
  if (EVP_EncryptFinal_ex(c, o + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, o + n) != 1)
    throw archive::CipherError("AES-256-GCM finish failed");
  return out;
}

// Reverses seal: the last kTag bytes are the tag, the rest is ciphertext. A failed tag check
// raises NativeAuthError, a failed set-up a plain CipherError; a handler for the latter catches
// both.
std::string open_record(EVP_CIPHER_CTX* c, const std::string& key, const char* nonce, std::uint32_t index,
                        const std::string& sealed) {
  // Without this the subtraction below would wrap around. A record of exactly kTag bytes passes
  // and can open to an empty string.
  if (sealed.size() < kTag) throw NativeAuthError();
  const std::string aad = be32(index);
  const std::size_t n = sealed.size() - kTag;
  std::string out(n, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(c, nullptr, nullptr, u8(key.data()), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, u8(aad.data()), 4) != 1)
    throw archive::CipherError("AES-256-GCM set-up failed");
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (n > 0 && EVP_DecryptUpdate(c, o, &len, u8(sealed.data()), static_cast<int>(n)) != 1) throw NativeAuthError();
  unsigned char tag[kTag];
  std::copy_n(u8(sealed.data() + n), kTag, tag);
  unsigned char dummy[16];
  // The tag must be set before the final call, which does the comparison; until it succeeds, the
  // bytes in out are unverified.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 || EVP_DecryptFinal_ex(c, dummy, &len) != 1)
    throw NativeAuthError();
  return out;
}

// Removes the destination unless the operation completed.
struct RemoveOnFailure {
  std::string path;
  bool done = false;
  ~RemoveOnFailure() {
    if (!done) std::remove(path.c_str());
  }
};

// Compares the files, not the path texts, so a link or another spelling of the same path is
// caught. A destination that does not exist yet makes equivalent return false and passes.
void check_distinct(const std::string& src, const std::string& dst) {
  std::error_code ec;
  if (std::filesystem::equivalent(src, dst, ec))
    throw archive::InvalidValueError("source and destination are the same file");
}

}  // namespace

bool is_native_encrypted_path(std::string_view path) {
  return util::lower_ascii(path).ends_with(ENCRYPTED_SUFFIX);
}

std::string encrypted_storage_name(std::string_view plain_name) {
  std::string name = plain_name.empty() ? std::string("backup.bak") : std::string(plain_name);
  // "shop.bak" becomes "shop.bak.qzenc", while "shop.bak.QZENC" comes back as it is, letter case
  // kept.
  if (is_native_encrypted_path(name)) return name;
  return name + std::string(ENCRYPTED_SUFFIX);
}

std::string byte_literal(std::string_view bytes) {
  const bool has_quote = bytes.find('\'') != std::string_view::npos;
  const bool has_dquote = bytes.find('"') != std::string_view::npos;
  // Double quotes are used only when the bytes hold a single quote and no double quote; with both
  // present, single quotes enclose the text and inner ones are escaped.
  const char q = has_quote && !has_dquote ? '"' : '\'';
  std::string out = "b";
  out.push_back(q);
  for (unsigned char ch : bytes) {
    if (ch == '\\') out += "\\\\";
    else if (ch == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (ch == '\t') out += "\\t";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch >= 0x20 && ch < 0x7f) out.push_back(static_cast<char>(ch));
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    }
  }
  out.push_back(q);
  return out;
}

std::uint64_t encrypt_native_file(const std::string& src_path, const std::string& dst_path,
                                  const archive::ArchiveKey& key, const ProgressFn& progress_callback) {
  namespace d = archive::detail;
  const std::string k = archive::_ensure_key(key);
  // At least 1, so the percentage below never divides by zero; an empty source yields just the
  // 8-byte header.
  const std::uint64_t total = std::max<std::uint64_t>(1, d::file_size_of(src_path));
  check_distinct(src_path, dst_path);
  Fd in = d::open_read(src_path);
  // Armed only after check_distinct, since a failure would otherwise delete the source. Declared
  // before out, so it is destroyed after it.
  RemoveOnFailure guard{dst_path};
  Fd out = d::open_write(dst_path, 0600);
  std::string head(NATIVE_MAGIC);
  head.push_back(static_cast<char>(NATIVE_VERSION));
  head.append(3, '\0');
  d::write_all(out.get(), head.data(), head.size(), dst_path);
  Ctx ctx = new_ctx();
  std::vector<char> buf(NATIVE_CHUNK_SIZE);
  std::uint64_t read_so_far = 0;
  for (std::uint32_t i = 0;; ++i) {
    const std::size_t n = d::read_upto(in.get(), buf.data(), buf.size(), src_path);
    if (n == 0) break;
    read_so_far += n;
    // A fresh nonce for each record: GCM loses its protection when a nonce repeats under one key.
    const std::string nonce = util::random_bytes(kNonce);
    const std::string sealed = seal(ctx.get(), k, nonce, i, buf.data(), n);
    // The stored length counts the tag as well as the ciphertext.
    const std::string rec_head = nonce + be32(static_cast<std::uint32_t>(sealed.size()));
    d::write_all(out.get(), rec_head.data(), rec_head.size(), dst_path);
    d::write_all(out.get(), sealed.data(), sealed.size(), dst_path);
    if (progress_callback) {
      // Capped in case the source grows while it is read. With 8 MiB of 20 MiB read, the callback
      // gets 40.
      const std::uint64_t done = std::min(total, read_so_far);
      progress_callback(static_cast<int>(done * 100 / total),
                        "Encrypting native backup (" + std::to_string(done / 1048576) + " MB)");
    }
  }
  in.reset();
  out.close_checked(dst_path);
  if (progress_callback) progress_callback(100, "Native backup encrypted");
  // Set after the checked close, so an error thrown there still removes the destination.
  guard.done = true;
  return d::file_size_of(dst_path);
}

std::uint64_t decrypt_native_file(const std::string& src_path, const std::string& dst_path,
                                  const archive::ArchiveKey& key, const ProgressFn& progress_callback,
                                  std::optional<std::uint64_t> expected_size) {
  namespace d = archive::detail;
  const std::string k = archive::_ensure_key(key);
  const std::uint64_t actual = d::file_size_of(src_path);
  if (expected_size && *expected_size != actual)
    throw archive::InvalidValueError("Native-encrypted file size " + std::to_string(actual) +
                                     " does not match the recorded size " + std::to_string(*expected_size) +
                                     " (file cut or replaced)");
  const std::uint64_t total = std::max<std::uint64_t>(1, actual);
  check_distinct(src_path, dst_path);
  Fd in = d::open_read(src_path);
  RemoveOnFailure guard{dst_path};
  Fd out = d::open_write(dst_path, 0600);
  char magic[4];
  if (d::read_upto(in.get(), magic, 4, src_path) != 4 || std::string_view(magic, 4) != NATIVE_MAGIC)
    throw archive::InvalidValueError("Not a Brenmoor native-encrypted file (bad magic)");
  char ver = 0;
  const std::size_t got = d::read_upto(in.get(), &ver, 1, src_path);
  // If the file ends after the magic, got is 0 and the message shows b''; a version byte of 2
  // shows b'\x02'.
  if (got != 1 || static_cast<std::uint8_t>(ver) != NATIVE_VERSION)
    throw archive::InvalidValueError("Unsupported native encrypt version: " +
                                     byte_literal(std::string_view(&ver, got)));
  char reserved[3];
  // pos follows the input offset, 8 after a full header; the length check below relies on it.
  std::uint64_t pos = 5 + d::read_upto(in.get(), reserved, 3, src_path);
  Ctx ctx = new_ctx();
  std::uint64_t written = 0;
  for (std::uint32_t i = 0;; ++i) {
    char nonce[kNonce];
    const std::size_t nn = d::read_upto(in.get(), nonce, kNonce, src_path);
    // No bytes at a record boundary is the normal end; a partial nonce means a cut file.
    if (nn == 0) break;
    if (nn < kNonce) throw archive::InvalidValueError("Truncated native-encrypted file (nonce)");
    unsigned char lb[4];
    if (d::read_upto(in.get(), lb, 4, src_path) < 4)
      throw archive::InvalidValueError("Truncated native-encrypted file (length)");
    pos += kNonce + 4;
    // Widened before shifting, since a first byte of 0x80 or more would not fit a signed int. 00
    // 80 00 10 gives 8388624.
    const std::uint64_t len = (std::uint64_t{lb[0]} << 24) | (std::uint64_t{lb[1]} << 16) |
                              (std::uint64_t{lb[2]} << 8) | std::uint64_t{lb[3]};
    // Never allocate or read past what the file holds.
    if (len > actual - std::min(actual, pos))
      throw archive::InvalidValueError("Truncated native-encrypted file (ciphertext)");
    std::string sealed(len, '\0');
    if (d::read_upto(in.get(), sealed.data(), len, src_path) < len)
      throw archive::InvalidValueError("Truncated native-encrypted file (ciphertext)");
    pos += len;
    // A record is written only once its tag has verified. Earlier records are already on disk if a
    // later one fails, and the guard then removes them.
    const std::string plain = open_record(ctx.get(), k, nonce, i, sealed);
    d::write_all(out.get(), plain.data(), plain.size(), dst_path);
    written += plain.size();
    // Held at 99 so that 100 is reported only after the output has been closed.
    if (progress_callback)
      progress_callback(static_cast<int>(std::min<std::uint64_t>(99, pos * 100 / total)), "Decrypting native backup");
  }
  in.reset();
  out.close_checked(dst_path);
  if (progress_callback) progress_callback(100, "Native backup decrypted");
  guard.done = true;
  return written;
}

}  // namespace brenmoor::db_engines
