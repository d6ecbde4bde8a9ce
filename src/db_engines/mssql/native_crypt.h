#pragma once
// The ".qzenc" form of a native SQL Server backup at rest: an 8-byte header ("QZNE", version 1,
// three reserved bytes), then one AES-256-GCM record per 8 MiB of plaintext (nonce, 32-bit
// big-endian ciphertext length, ciphertext with tag), each sealed with its index as associated
// data. Stored files rely on this layout byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/kvz_archive.h"
#include "db_engines/base.h"

namespace brenmoor::db_engines {

inline constexpr std::string_view NATIVE_MAGIC = "QZNE";
inline constexpr std::uint8_t NATIVE_VERSION = 1;
inline constexpr std::uint64_t NATIVE_CHUNK_SIZE = 8388608;
inline constexpr std::string_view ENCRYPTED_SUFFIX = ".qzenc";

//! A record whose tag did not verify: wrong key, or a changed, moved or foreign record.
class NativeAuthError : public archive::CipherError {
 public:
  NativeAuthError() : archive::CipherError("native backup authentication failed (wrong key or damaged file)") {}
};

//! True when the path ends in ".qzenc" in any letter case; reads nothing.
bool is_native_encrypted_path(std::string_view path);
//! The plain name with ".qzenc" appended (kept when already there); "backup.bak" for an empty name.
std::string encrypted_storage_name(std::string_view plain_name);

//! Writes the encrypted form of `src_path` to `dst_path` (created 0600) and returns its size.
//! On any failure the partial destination is removed before the error leaves.
std::uint64_t encrypt_native_file(const std::string& src_path, const std::string& dst_path,
                                  const archive::ArchiveKey& key, const ProgressFn& progress_callback = {});
//! Writes the plaintext of `src_path` to `dst_path` (created 0600) and returns the plaintext size.
//! `expected_size` is the stored size the catalogue recorded: a file of another size (one cut on a
//! record boundary, which the format alone cannot tell) is refused before anything is decrypted.
//! On any failure the partial destination is removed.
std::uint64_t decrypt_native_file(const std::string& src_path, const std::string& dst_path,
                                  const archive::ArchiveKey& key, const ProgressFn& progress_callback = {},
                                  std::optional<std::uint64_t> expected_size = std::nullopt);

//! The byte-literal form of a short field for error texts (b'\x02', b'').
std::string byte_literal(std::string_view bytes);

}  // namespace brenmoor::db_engines
