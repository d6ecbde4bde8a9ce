#pragma once
// The archive of a dump still being written: it follows the dump file as it grows.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archive/kvz_archive.h"

namespace brenmoor::archive {

//! A dump file while its writer (a dump program or the panel's own dump) still fills it, from the
//! start and only by appending: an archive follows it as it grows. The writer's side says when the
//! dump is whole, or that it failed; either ends every wait at once.
class GrowingDump {
 public:
  explicit GrowingDump(std::string path);
  ~GrowingDump();
  GrowingDump(const GrowingDump&) = delete;
  GrowingDump& operator=(const GrowingDump&) = delete;
  //! The dump is whole: its first `size` bytes are the script.
  void finish(std::uint64_t size);
  //! The dump failed or was stopped: the archive that follows it stops with Cancelled.
  void abandon();

  //! For the archive: waits until the file exists and opens it for reading (Cancelled once
  //! abandoned or when `cancel` says so; an error when it is whole and there is no file).
  int open(const CancelFn& cancel);
  struct Held {
    std::uint64_t bytes;  // in the file for certain
    bool whole;           // bytes is the dump's final size
  };
  //! Waits up to `wait` for the file to hold `want` bytes or for the dump to end.
  Held wait_for(std::uint64_t want, std::chrono::milliseconds wait);
  //! The bytes known so far (the final size once whole).
  std::uint64_t known() const;

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::uint64_t> whole_;
  bool abandoned_ = false;
  int fd_ = -1;
  std::uint64_t seen_ = 0;
};

//! Told after each block of the archive that follows a dump is compressed and sealed: the block's
//! number (from 0) and the dump bytes packed so far. What it throws ends the archive as a failure
//! of its own would (the dump's writer is not told).
using PackedBlockFn = std::function<void(std::size_t block, std::uint64_t packed)>;

//! As create_archive, for a dump still being written: its blocks are compressed as they fill and
//! the archive is sealed as they come, so the dump's time passes under the compression's. Ends when
//! the dump is whole and packed, with Cancelled when it was abandoned or a stop came. The archive
//! has the layout create_archive gives (one block, or records above the single block's limit); a
//! file left by a failure never carries its flags byte, so no reader takes it for an archive.
//! Never removes `output_path`. `read_progress` gets (bytes read, bytes known so far).
void create_archive_following(GrowingDump& dump, const std::string& output_path, const ArchiveKey& key,
                              int compression_preset = DEFAULT_PRESET, const ProgressFn& progress_callback = {},
                              std::optional<int> max_workers = std::nullopt, std::string_view lang = "en",
                              const CancelFn& cancel = {}, const ReadProgressFn& read_progress = {},
                              std::string* sha256_out = nullptr, const PackedBlockFn& on_block = {});

}  // namespace brenmoor::archive
