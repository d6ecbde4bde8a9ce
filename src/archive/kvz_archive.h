#pragma once
// The encrypted backup archive ".kvz": an XZ payload (concatenated complete streams) sealed with
// AES-256-GCM, in one block up to 256 MiB of payload or in records of 1 GiB above that.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <map>

#include "util/stopped.h"

namespace brenmoor::archive {

//! Named values for the {name} fields of a message (as base::TextValues).
using TextValues = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view MAGIC = "KVZA";
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::uint8_t FLAG_COMPRESSED = 1;
inline constexpr std::uint8_t FLAG_LZMA = 2;
inline constexpr std::uint8_t FLAG_CHUNKED = 4;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::uint64_t CHUNK_ENCRYPT_THRESHOLD = 268435456;  // largest single block
inline constexpr std::uint64_t CHUNK_PLAIN_MAX = 1073741824;         // payload bytes per record

inline constexpr std::uint64_t ONE_SHOT_LIMIT = 104857600;      // below: one-shot mode
inline constexpr std::uint64_t PARALLEL_THRESHOLD = 209715200;  // from here: parallel mode
inline constexpr std::uint64_t STREAM_READ_SIZE = 67108864;
inline constexpr std::uint64_t PARALLEL_CHUNK_SIZE = 157286400;  // bytes per XZ stream
inline constexpr std::size_t READ_BLOCK = 8388608;
inline constexpr int DEFAULT_PRESET = 6;

//! Bad input: a refused key, a damaged archive.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
//! Damaged or cut XZ data.
class XzError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! The cipher refused the data (tag did not verify, input too short).
class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! Damaged gzip data.
class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! A stop request ended the step; what() is exactly "CANCELLED".
class Cancelled : public util::Stopped {
 public:
  Cancelled() : util::Stopped("CANCELLED") {}
};

//! Progress: (percent 0-100, message already translated). May be called from any thread.
using ProgressFn = std::function<void(int, const std::string&)>;
//! Compression progress: dump bytes read so far and the dump's size. Called on the calling thread
//! about twice a second while compressing, and once with done == total when compression ends.
using ReadProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;
//! Returns true when the operation is to stop. May be called from any thread.
using CancelFn = std::function<bool()>;

//! The key in byte form (32 raw bytes expected).
struct KeyBytes {
  std::string bytes;
};
//! An archive key: none, base64 text, or raw bytes.
using ArchiveKey = std::variant<std::monostate, std::string, KeyBytes>;

//! Where the module's temporary files holding plain data go (XZ payloads before sealing,
//! decrypted payloads): set once at start-up to the staging root, whose sweep removes what a killed
//! process left. Unset: TMPDIR, else /tmp.
void set_staging_folder(const std::filesystem::path& folder);
std::filesystem::path staging_folder();

//! The 32 key bytes, or InvalidValueError (no key, bad base64, wrong length).
std::string _ensure_key(const ArchiveKey& key);
//! A new key: 32 random bytes in URL-safe base64 without padding (43 characters).
std::string generate_key();
//! The message `key` in `lang`, formatted with `values`; never fails for a missing language/key.
std::string _kvz_get_text(std::string_view lang, std::string_view key, const TextValues& values = {});
//! ("kvz", ".kvz") when an archive key is configured (`key_in_force` is the setting's value or
//! the master key, `master_key` the master key); std::runtime_error otherwise.
std::pair<std::string, std::string> _backup_compression_plan(const std::optional<std::string>& key_in_force,
                                                             const std::optional<std::string>& master_key);

//! Seals a file holding a complete XZ payload into `output_path` (flags 3 or 7). Reports 60..100.
//! `record_size` is the payload bytes per chunked record (the format's CHUNK_PLAIN_MAX; smaller
//! only in tests). `sha256_out`, when given, gets the archive's SHA-256 (hex), taken as it is written.
void _write_encrypted_kvz_from_file(const std::string& compressed_path, const std::string& output_path,
                                    const std::string& key_bytes, int compression_preset,
                                    const ProgressFn& progress_callback = {}, std::string_view lang = "en",
                                    std::uint64_t record_size = CHUNK_PLAIN_MAX,
                                    std::string* sha256_out = nullptr);

//! Compresses `sql_path` into concatenated XZ streams of `chunk_size` input bytes each, on
//! `max_workers` threads (memory permitting). Reports 15..50 per finished piece.
void _compress_parallel_to_file(const std::string& sql_path, const std::string& compressed_path,
                                std::uint64_t file_size, int compression_preset, int max_workers,
                                const ProgressFn& progress_callback = {}, std::string_view lang = "en",
                                std::uint64_t chunk_size = PARALLEL_CHUNK_SIZE, const CancelFn& cancel = {},
                                const ReadProgressFn& read_progress = {});

//! One complete XZ stream of `chunk_data` at the preset.
std::pair<int, std::string> _compress_chunk(std::string_view chunk_data, int chunk_index,
                                            int compression_preset);

//! Packs the SQL dump `sql_path` into the archive `output_path`. Never removes `output_path`;
//! removes its own temporary files on every path. Throws on any failure (Cancelled on a stop).
//! `max_workers` unset means every core the process may run on (its affinity mask). `sha256_out`,
//! when given, gets the archive's SHA-256 (hex), taken while it is written: it is never read back.
void create_archive(const std::string& sql_path, const std::string& output_path, const ArchiveKey& key,
                    int compression_preset = DEFAULT_PRESET, const ProgressFn& progress_callback = {},
                    std::optional<int> max_workers = std::nullopt, std::string_view lang = "en",
                    const CancelFn& cancel = {}, const ReadProgressFn& read_progress = {},
                    std::string* sha256_out = nullptr);

//! Restores the SQL of `archive_path` into `output_path`: decoded into a 0600 temporary name in the
//! same folder and renamed over `output_path` only when the whole archive decoded; on any failure
//! the temporary file goes and an existing `output_path` keeps its content.
void extract_archive(const std::string& archive_path, const std::string& output_path, const ArchiveKey& key,
                     const CancelFn& cancel = {});

//! What a reader of the SQL file may already read while it is still being decoded.
struct ExtractWatch {
  //! The bytes [0, prefix) and [tail_from, size) are in the file; `size` is the SQL's whole size
  //! once the decoder knows it (0 before; then tail_from is 0 too). Called from any thread, with
  //! figures that only grow.
  std::function<void(std::uint64_t prefix, std::uint64_t tail_from, std::uint64_t size)> on_written;
  //! What was reported is void: the decoder starts the file again from nothing.
  std::function<void()> on_rewind;
};

//! As extract_archive, decoded straight into `output_path` (made by the caller, private to it, and
//! removed by it on failure) with `watch` told as bytes land. Bytes are reported only after the
//! archive's tags verified, so a reader never sees data of a forged or damaged archive; a failure
//! later in the decoding still throws here.
void extract_archive_into(const std::string& archive_path, const std::string& output_path, const ArchiveKey& key,
                          const CancelFn& cancel, const ExtractWatch& watch);

struct ArchiveSizes {
  std::uint64_t kvz_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t sql_bytes = 0;
  bool chunked = false;
};
//! Decrypts and decodes the whole archive, counting bytes; writes no SQL.
ArchiveSizes measure_decompressed_size(const std::string& archive_path, const ArchiveKey& key,
                                       const CancelFn& cancel = {});
//! Bytes that the XZ data (concatenated streams) in the file decodes to.
std::uint64_t _stream_lzma_file_count_bytes(const std::string& compressed_path,
                                            std::size_t chunk_size = READ_BLOCK);

//! Compression threads for `preset`: `wanted` (when unset, the cores in the process's affinity
//! mask, not the machine's), capped by memory.
int compression_threads(int preset, std::optional<int> wanted);

}  // namespace brenmoor::archive
