/*
 * Wraps OpenSSL's digest, HMAC and random calls, plus hex and base64 codecs written here, behind
 * functions that carry binary data in std::string. Digests are produced raw, and the hex forms
 * pass them through hex_encode. A file is hashed block by block through Sha256Stream, so memory
 * use does not grow with its size. OpenSSL failures surface as std::runtime_error, while the
 * decoders report malformed text as nullopt.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace brenmoor::util {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes skips the generator and gives an empty string. RAND_bytes signals success with
  // exactly 1; without the check a failure would hand out the zero-filled buffer.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers; len comes back as 32 here, and
  // just those raw bytes are returned.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC signals failure with a null pointer, unlike the EVP calls, which return 1 for success.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so a State whose context was not allocated can still be
  // destroyed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // A throw here does not leak the context: s_ is already built, so its State frees it although
  // ~Sha256Stream does not run.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
}
// Defaulted here, not in the class, because unique_ptr needs the complete State to delete it.
Sha256Stream::~Sha256Stream() = default;
// The source is left with a null s_, so it must be assigned a new stream before it is used again.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(const void* data, std::size_t n) {
  if (n && EVP_DigestUpdate(s_->ctx, data, n) != 1) throw std::runtime_error("sha256 failed");
}

std::string Sha256Stream::hex_final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(s_->ctx, md, &len) != 1) throw std::runtime_error("sha256 failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string sha256_hex_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  Sha256Stream h;
  std::vector<char> buf(1 << 20);
  // The last read usually falls short and ends the loop, but gcount still counts what arrived:
  // 1,500,000 bytes come as blocks of 1,048,576 and 451,424.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // A normal end of file sets failbit as well, so badbit is what tells a read error apart.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return h.hex_final();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The unsigned loop variable keeps bytes from 0x80 up from giving a negative index. 0xAF
    // splits into 10 and 15 and becomes "af".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4b" gives 4 * 16 + 11 = 75, the byte 'K'.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

namespace {
// Packs three bytes into 24 bits and writes them as four 6-bit indexes into `alphabet`, which must
// hold 64 characters. "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
std::string b64(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte is left: its 8 bits spread over two characters, the low bits of the second being
  // zero, so "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes are left: 16 bits need three characters, so "Ma" becomes "TWE=".
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  return b64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

std::string base64url_encode(std::string_view bytes) {
  return b64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Without padding, a last group of 2 or 3 characters stands for 1 or 2 bytes; a single character
  // has 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte leaves as soon as 8 bits are waiting; bits already written are masked off later. "TQ"
    // gives 19 and 16, so acc is 1232, and 1232 >> 4 is 77, 'M'; the 4 spare bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace brenmoor::util
