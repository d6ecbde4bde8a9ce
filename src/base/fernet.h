#pragma once
// Fernet symmetric tokens (the published Fernet format) on OpenSSL: AES-128-CBC with PKCS#7
// padding, HMAC-SHA256 over version | timestamp | IV | ciphertext, URL-safe base64 with padding.
// Interoperates with the tokens of other Fernet implementations.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenmoor::base {

//! A token that does not verify: wrong key, damaged, malformed, or older than the TTL.
struct InvalidToken : std::runtime_error {
  InvalidToken() : std::runtime_error("InvalidToken") {}
};

class Fernet {
 public:
  //! `key`: the 44-character URL-safe base64 text of 32 bytes (surrounding blanks are not allowed).
  //! Throws std::invalid_argument when it does not decode to exactly 32 bytes.
  explicit Fernet(std::string_view key);

  //! A new token for `plaintext` (bytes), stamped with the current time and a random IV.
  std::string encrypt(std::string_view plaintext) const;
  //! The same with a given time and IV (16 bytes): for test vectors only.
  std::string encrypt_at(std::string_view plaintext, int64_t unix_time, std::string_view iv) const;

  //! The plaintext of `token`. Without `ttl_seconds` the token's age is not checked. Throws
  //! InvalidToken for every kind of failure.
  std::string decrypt(std::string_view token, std::optional<int64_t> ttl_seconds = std::nullopt) const;
  std::string decrypt_at(std::string_view token, std::optional<int64_t> ttl_seconds, int64_t now_unix) const;

  //! A new random key in its text form (44 characters).
  static std::string generate_key();

 private:
  std::string signing_key_;     // 16 bytes
  std::string encryption_key_;  // 16 bytes
};

}  // namespace brenmoor::base
