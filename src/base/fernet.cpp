/*
 * Builds and opens Fernet tokens with one 32-byte secret, split into a signing half and an
 * encryption half. Encryption lays out version, time, IV and ciphertext, signs those bytes and
 * encodes the whole; decryption walks the same layout backwards and checks the signature before it
 * touches the ciphertext. The public encrypt and decrypt only supply the clock and the random IV
 * to their _at variants, so the results of those depend on their arguments and the key alone.
 */
#include "base/fernet.h"

#include <openssl/evp.h>

#include <memory>

#include "util/crypto.h"

namespace brenmoor::base {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr int64_t kMaxClockSkew = 60;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string aes128cbc(bool enc, const std::string& key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1)
    throw std::runtime_error("EVP_CipherInit_ex failed");
  // PKCS#7 padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes in give 32 out, 5
  // give 16. The resize below cuts the buffer to what was really written.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    throw InvalidToken();
  // When decrypting, this is where wrong padding shows up, hence InvalidToken and not a
  // runtime_error.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    throw InvalidToken();
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Fernet::Fernet(std::string_view key) {
  // Standard Fernet keys are URL-safe base64; the decoder also takes the standard alphabet, as
  // other implementations do.
  // Padding is required (a key missing its final "=" is refused, as the reference does).
  auto raw = key.size() % 4 == 0 ? util::base64_decode(key) : std::nullopt;
  if (!raw || raw->size() != 32)
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
  // The format fixes the halves: the first 16 bytes sign, the last 16 encrypt. Swapping them would
  // make every existing token fail.
  signing_key_ = raw->substr(0, 16);
  encryption_key_ = raw->substr(16, 16);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  return encrypt_at(plaintext, now_unix(), util::random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plaintext, int64_t unix_time, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  std::string body;
  body.push_back(static_cast<char>(kVersion));
  // The time goes in as 8 bytes, highest first, which is the order decrypt_at reads back.
  for (int i = 7; i >= 0; --i)
    body.push_back(static_cast<char>((static_cast<uint64_t>(unix_time) >> (8 * i)) & 0xff));
  body.append(iv);
  body += aes128cbc(true, encryption_key_, iv, plaintext);
  // The MAC covers everything appended so far, so it has to come last. A 5-byte plaintext gives 1
  // + 8 + 16 + 16 + 32 = 73 bytes, or 100 characters once encoded.
  body += util::hmac_sha256(signing_key_, body);
  return util::base64url_encode(body);
}

std::string Fernet::decrypt(std::string_view token, std::optional<int64_t> ttl_seconds) const {
  return decrypt_at(token, ttl_seconds, now_unix());
}

std::string Fernet::decrypt_at(std::string_view token, std::optional<int64_t> ttl_seconds,
                               int64_t now) const {
  // Tokens are URL-safe base64 only; anything else is not a token.
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '=';
    if (!ok) throw InvalidToken();
  }
  if (token.size() % 4 != 0) throw InvalidToken();
  auto raw = util::base64_decode(token);
  // version(1) + time(8) + iv(16) + at least one block(16) + hmac(32)
  if (!raw || raw->size() < 1 + 8 + 16 + 16 + 32) throw InvalidToken();
  const std::string& d = *raw;
  if (static_cast<unsigned char>(d[0]) != kVersion) throw InvalidToken();
  uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(d[i]);
  const auto stamp = static_cast<int64_t>(ts);
  if (ttl_seconds) {
    // With a stamp of 1000 and a TTL of 60 the token still passes at 1060 and fails at 1061. The
    // next check allows a stamp at most 60 seconds ahead of this clock; without a TTL neither
    // applies.
    if (stamp + *ttl_seconds < now) throw InvalidToken();
    if (now + kMaxClockSkew < stamp) throw InvalidToken();
  }
  std::string_view all(d);
  auto signed_part = all.substr(0, d.size() - 32);
  auto mac = all.substr(d.size() - 32);
  if (!util::constant_time_equal(util::hmac_sha256(signing_key_, signed_part), mac)) throw InvalidToken();
  auto iv = all.substr(9, 16);
  // The ciphertext starts after version, time and IV (1 + 8 + 16 = 25) and ends before the 32-byte
  // MAC; the length check above keeps this subtraction from wrapping.
  auto ciphertext = all.substr(25, d.size() - 25 - 32);
  if (ciphertext.size() % 16 != 0) throw InvalidToken();
  try {
    return aes128cbc(false, encryption_key_, iv, ciphertext);
  } catch (const InvalidToken&) {
    throw;
  } catch (const std::exception&) {
    // OpenSSL setup errors arrive as runtime_error and are turned into InvalidToken here, so
    // callers have one type to catch.
    throw InvalidToken();
  }
}

std::string Fernet::generate_key() { return util::base64url_encode(util::random_bytes(32)); }

}  // namespace brenmoor::base
