#pragma once
// Multi-threaded XZ writing and reading behind the archive module. Every stream written carries
// the block sizes in its block headers and an index, so a reader can decode blocks side by side.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/kvz_archive.h"

namespace brenmoor::archive::detail {

using SinkFn = std::function<void(const std::uint8_t*, std::size_t)>;

//! What one compression did: threads, the bound on blocks taken and not yet written, the blocks
//! made and the most of them that were ever taken and not yet written at once.
struct EncodeStats {
  std::size_t threads = 0;
  std::size_t window = 0;
  std::size_t blocks = 0;
  std::size_t peak_in_flight = 0;
};

struct EncodeJob {
  int fd = -1;             // read with pread, never moved
  std::uint64_t size = 0;  // bytes of input to compress
  int preset = DEFAULT_PRESET;
  int threads = 1;
  std::uint64_t piece_size = 0;  // input bytes per XZ stream; 0: the whole input is one stream
  //! Called on the calling thread after each block is written: input bytes done so far, and
  //! whether that block ended a stream (piece).
  std::function<void(std::uint64_t, bool)> on_block;
  //! Called on the calling thread about every 100 ms while blocks are being encoded: input bytes
  //! the workers have read so far (blocks are large, so this moves long before on_block does).
  std::function<void(std::uint64_t)> on_read;
  CancelFn cancel;
  EncodeStats* stats = nullptr;  // filled in when the compression succeeds
  //! A file still being written, instead of `size` bytes: waits a short while for the input to
  //! hold `want` bytes and answers the bytes it holds and whether they are all of it (then final).
  //! Called from the worker threads, one at a time; may throw (Cancelled when its writer failed).
  std::function<std::pair<std::uint64_t, bool>(std::uint64_t want)> grow;
};

//! One XZ block of the plan: input bytes [offset, offset + length), and where streams start and end.
struct PlannedBlock {
  std::uint64_t offset;
  std::uint64_t length;
  bool first_in_piece;
  bool last_in_piece;
};

//! The least and the largest block (input bytes) for a dictionary of `dict_size` bytes.
std::pair<std::uint64_t, std::uint64_t> block_bounds(std::uint64_t dict_size);
//! The blocks `threads` threads compress `size` input bytes in, in pieces (streams) of
//! `piece_size` bytes (0: one stream), with a dictionary of `dict_size` bytes.
std::vector<PlannedBlock> plan_blocks(std::uint64_t size, std::uint64_t piece_size, int threads,
                                      std::uint64_t dict_size);
//! The same plan's blocks from `from` (a block boundary) to `size`, appended to `blocks`.
void plan_blocks_from(std::vector<PlannedBlock>& blocks, std::uint64_t from, std::uint64_t size,
                      std::uint64_t piece_size, int threads, std::uint64_t dict_size);

//! Compresses job.size bytes of job.fd into `sink`. Throws XzError (liblzma), std::system_error
//! (reading), Cancelled, or what the sink or callbacks throw.
void encode_xz(const EncodeJob& job, const SinkFn& sink);

//! Takes the first `n` bytes of `buf` for `offset` of the output; called from several threads at
//! once. It may keep the buffer instead of copying it, leaving another of any size (or none) in
//! its place: the decoder sizes it again before its next slice.
using PositionalSinkFn = std::function<void(std::uint64_t, std::vector<std::uint8_t>&, std::size_t)>;

//! Decodes concatenated XZ streams (with stream padding) held in memory, each within
//! decoder_memory_limit(). When the streams' indexes
//! allow it, worker threads decode blocks side by side and hand them to `at`; on any irregularity
//! `restart` is called (the output must start again from nothing) and the streams are decoded one
//! after another on the calling thread into `sink`, which raises the exact error of the damage.
//! An empty input gives no output. `on_size` hears the whole output's size before the side-by-side
//! decoding starts (which decodes the blocks of the last MiB first).
void decode_xz(const std::uint8_t* data, std::size_t size, const SinkFn& sink, const PositionalSinkFn& at,
               const std::function<void()>& restart, const CancelFn& cancel,
               std::size_t chunk_size = READ_BLOCK, const std::function<void(std::uint64_t)>& on_size = {});

//! Memory one XZ decoder may use: enough for every preset the writer uses (0-9).
std::uint64_t decoder_memory_limit();

//! liblzma's message for a return code.
std::string lzma_message(int ret);

//! A read-only mapping of a whole file (empty files map to nothing).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

//! Logical processors (at least 1).
int processor_count();

}  // namespace brenmoor::archive::detail
