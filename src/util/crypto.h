#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::util {

// Byte strings are std::string (binary-safe).

//! `n` bytes from the OpenSSL CSPRNG; throws std::runtime_error if it fails.
std::string random_bytes(size_t n);
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
//! SHA-256 fed piece by piece, for files hashed while they are written or read.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(const void* data, std::size_t n);
  //! The digest in lowercase hex; the stream is spent after it.
  std::string hex_final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
//! The SHA-256 (lowercase hex) of a whole file; throws std::runtime_error when it cannot be read.
std::string sha256_hex_of_file(const std::string& path);
//! Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);
//! Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
//! URL-safe base64 ("-", "_") with padding, as Fernet uses.
std::string base64url_encode(std::string_view bytes);
//! Accepts both alphabets, with or without padding; nullopt on any other character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brenmoor::util
