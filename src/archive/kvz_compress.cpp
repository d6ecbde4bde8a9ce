/*
 * Packs an SQL dump into an archive, taking one of two routes by its size. A dump below
 * PARALLEL_THRESHOLD becomes a single XZ stream that goes straight from the encoder into the
 * sealer, so no plain payload touches the disk. A larger one is cut into pieces, each its own XZ
 * stream, written to a private temporary file and sealed from there in a second pass. Both routes
 * limit their threads by memory, pass on read progress and look for a stop request before the
 * sealing is completed.
 */
#include <lzma.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <filesystem>
#include <vector>

#include "archive/kvz_detail.h"
#include "archive/xz_engine.h"

namespace brenmoor::archive {

using namespace detail;
namespace fs = std::filesystem;

int compression_threads(int preset, std::optional<int> wanted) {
  // A wanted count is not held to the number of cores, only to at least 1 and to what memory
  // allows.
  int n = wanted ? std::max(1, *wanted) : detail::processor_count();
  lzma_options_lzma opt;
  // liblzma returns true here when it does not support the preset; one thread is then the careful
  // answer.
  if (lzma_lzma_preset(&opt, static_cast<std::uint32_t>(std::clamp(preset, 0, 9)))) return 1;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint64_t enc = lzma_raw_encoder_memusage(filters);
  // UINT64_MAX is liblzma's sign that it could not work out the figure, so 1 GiB is assumed.
  if (enc == UINT64_MAX) enc = 1ull << 30;
  // Encoder, one input slice, and about a quarter of a block of output for each of the two
  // blocks per thread that may wait to be written.
  std::uint64_t per_thread = enc + (1ull << 20) + (3ull * opt.dict_size) / 2 + (8ull << 20);
  // Encoders may use a quarter of the physical memory. If enc is 94 MiB and the dictionary 8 MiB,
  // a thread counts as 94 + 1 + 12 + 8 = 115 MiB, and a machine with 8 GiB gets 2048 / 115, so 17
  // threads at most.
  std::uint64_t budget = physical_memory() / 4;
  int by_memory = static_cast<int>(std::max<std::uint64_t>(1, budget / per_thread));
  return std::max(1, std::min(n, by_memory));
}

namespace {
// What the encoder needs for one input file; piece_size 0 makes one XZ stream.
detail::EncodeJob encode_job(int fd, const std::string& path, int preset, std::optional<int> max_workers,
                             std::uint64_t piece_size, const CancelFn& cancel) {
  detail::EncodeJob job;
  // Only the descriptor number is stored, so the caller's Fd must stay open until the encoding has
  // ended.
  job.fd = fd;
  job.size = fd_size(fd, path);
  job.preset = preset;
  job.threads = compression_threads(preset, max_workers);
  job.piece_size = piece_size;
  job.cancel = cancel;
  return job;
}

// Hands the workers' read count on at most twice a second; the end is always reported.
std::function<void(std::uint64_t)> throttled_reads(const ReadProgressFn& fn, std::uint64_t total) {
  // An empty result leaves on_read unset when nobody wants the figures.
  if (!fn) return {};
  // Shared by pointer, because std::function may copy the lambda and the copies must agree on the
  // time of the last report.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [fn, total, last](std::uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (done < total && now - *last < std::chrono::milliseconds(500)) return;
    *last = now;
    // Held to the total, so a listener does not see more than the whole size.
    fn(std::min(done, total), total);
  };
}
}  // namespace

std::pair<int, std::string> _compress_chunk(std::string_view chunk_data, int chunk_index,
                                            int compression_preset) {
  // The buffer has liblzma's worst-case size, so data that does not compress still fits; `pos`
  // then gives the real length and the rest is cut off.
  std::string out(lzma_stream_buffer_bound(chunk_data.size()), '\0');
  std::size_t pos = 0;
  lzma_ret ret =
      lzma_easy_buffer_encode(static_cast<std::uint32_t>(compression_preset), LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(chunk_data.data()), chunk_data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  // The preset is passed on without clamping, so one that liblzma refuses ends here as an XzError.
  if (ret != LZMA_OK) throw XzError(detail::lzma_message(ret));
  out.resize(pos);
  return {chunk_index, std::move(out)};
}

void _compress_parallel_to_file(const std::string& sql_path, const std::string& compressed_path,
                                std::uint64_t file_size, int compression_preset, int max_workers,
                                const ProgressFn& progress_callback, std::string_view lang,
                                std::uint64_t chunk_size, const CancelFn& cancel,
                                const ReadProgressFn& read_progress) {
  // Rounded up, so a last partial piece counts: 400 MiB in pieces of 150 MiB makes 3. The minimum
  // of 1 keeps the divisions below valid for an empty file.
  const std::uint64_t est = std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);
  Fd out = open_write(compressed_path, 0600);  // plain data: private from the start
  Fd in = open_read(sql_path);
  detail::EncodeJob job = encode_job(in.get(), sql_path, compression_preset, max_workers, chunk_size, cancel);
  job.on_read = throttled_reads(read_progress, job.size);
  std::uint64_t completed = 0;
  job.on_block = [&](std::uint64_t, bool piece_end) {
    // Blocks inside a piece are passed over; only the end of a piece moves the progress.
    if (!piece_end || !progress_callback) return;
    ++completed;
    // With 3 pieces the reports are 26, 38 and 50. The cap below matters when the file holds more
    // pieces than file_size promised.
    int pct = 15 + static_cast<int>(static_cast<double>(completed) / static_cast<double>(est) * 35);
    progress_callback(std::min(pct, 50),
                      _kvz_get_text(lang, "Compressing in parallel: {done}/{total} chunks ({percent}%)",
                                    {{"done", std::to_string(completed)},
                                     {"total", std::to_string(est)},
                                     {"percent", std::to_string(completed * 100 / est)}}));
  };
  // Written through a buffer: blocks are large, stream headers small.
  std::vector<std::uint8_t> buf;
  buf.reserve(4 << 20);
  auto flush = [&]() {
    write_all(out.get(), buf.data(), buf.size(), compressed_path);
    buf.clear();
  };
  detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) {
    // Flushing first keeps the output in order when a large block then bypasses the buffer. It
    // also means the insert never outgrows the reserved capacity, which therefore stays the fixed
    // limit.
    if (buf.size() + n > buf.capacity()) flush();
    if (n >= buf.capacity())
      write_all(out.get(), p, n, compressed_path);
    else
      buf.insert(buf.end(), p, p + n);
  });
  // The last bytes, often just the end of a stream, are still in the buffer.
  flush();
  out.close_checked(compressed_path);
  if (read_progress) read_progress(job.size, job.size);
}

void create_archive(const std::string& sql_path, const std::string& output_path, const ArchiveKey& key,
                    int compression_preset, const ProgressFn& progress_callback,
                    std::optional<int> max_workers, std::string_view lang, const CancelFn& cancel,
                    const ReadProgressFn& read_progress, std::string* sha256_out) {
  // The key is checked before the dump is looked at or any file is made, so a bad one costs no
  // compression time.
  const std::string key_bytes = _ensure_key(key);
  { Gcm probe(key_bytes); }
  const std::uint64_t file_size = file_size_of(sql_path);
  // A dump under 1 MiB is shown as 1 MB instead of 0.
  report(progress_callback, 5, lang, "SQL dump ready ({size} MB) — LZMA compression starting...",
         {{"size", std::to_string(std::max<std::uint64_t>(1, file_size / kMiB))}});
  check_cancel(cancel);
  const TextValues preset_values{{"preset", std::to_string(compression_preset)}};

  // The threshold of 200 MiB leaves room below the single block's 256 MiB, so even a dump that
  // hardly compresses fits in one block.
  if (file_size < PARALLEL_THRESHOLD) {
    // This affects only the progress: a small dump starts at 30 and gets no reports while
    // compressing. The encoding is the same.
    const bool one_shot = file_size < ONE_SHOT_LIMIT;
    Fd in = open_read(sql_path);
    detail::EncodeJob job = encode_job(in.get(), sql_path, compression_preset, max_workers, 0, cancel);  // one stream
    job.on_read = throttled_reads(read_progress, job.size);
    report(progress_callback, one_shot ? 30 : 10, lang, "Compressing LZMA (preset {preset})...",
           preset_values);
    std::uint64_t next_report = STREAM_READ_SIZE;
    if (!one_shot && progress_callback) {
      job.on_block = [&](std::uint64_t consumed, bool) {
        // A block may pass several 64 MiB marks at once, and each gets its report. For a dump of
        // 150 MiB the marks give 27 and 44 percent, and the end gives 50.
        while (consumed >= next_report || consumed == job.size) {
          std::uint64_t at = std::min(next_report, job.size);
          int pct = std::min<int>(
              50, 10 + static_cast<int>(static_cast<double>(at) / static_cast<double>(file_size) * 40));
          progress_callback(pct, _kvz_get_text(lang, "Compressing LZMA: {current} MB / {total} MB",
                                               {{"current", mib(at)}, {"total", mib(file_size)}}));
          // The break is needed at the end of the dump, where consumed == job.size stays true and
          // the loop would not stop by itself.
          if (at == job.size) {
            next_report = UINT64_MAX;
            break;
          }
          next_report += STREAM_READ_SIZE;
        }
      };
    }
    // Sealed block by block as the encoder hands them on: the payload is never held whole, and
    // the cipher runs beside the compression instead of after it.
    std::optional<util::Sha256Stream> hasher;
    // Declared before the sealer, which keeps a pointer to the hash and so must be destroyed
    // first.
    if (sha256_out) hasher.emplace();
    SingleBlockSealer sealer(output_path, key_bytes, hasher ? &*hasher : nullptr);
    detail::encode_xz(job, [&](const std::uint8_t* p, std::size_t n) { sealer.write(p, n); });
    in.reset();
    if (read_progress) read_progress(job.size, job.size);
    // A stop here leaves a file without its flags and nonce, since only finish() writes them.
    check_cancel(cancel);
    sealer.finish(compression_preset, progress_callback, lang);
    // Read after finish(), which adds the tag to the hash; on a failure *sha256_out is left as it
    // was.
    if (hasher) *sha256_out = hasher->hex_final();
  } else {
    // Every usable core unless told otherwise, fewer when their encoders would not fit in memory.
    const int workers = compression_threads(compression_preset, max_workers);
    report(progress_callback, 10, lang,
           "Compressing LZMA in parallel (preset {preset}, {workers} threads)...",
           {{"preset", std::to_string(compression_preset)}, {"workers", std::to_string(workers)}});
    // The XZ payload is the dump in plain form: private, in the staging folder (never beside the
    // archive in a repository), where the start-up sweep finds it after a kill.
    util::ScopedTempPath guard = private_temp_file(staging_folder(), "qz_kvz_xz_", ".lztmp");
    // The guard stays in scope until the sealing is over and removes the file on return and on an
    // exception alike.
    const std::string tmp = guard.path().string();
    // The worker count has been capped already; the same cap applied again inside does not lower
    // it further.
    _compress_parallel_to_file(sql_path, tmp, file_size, compression_preset, workers, progress_callback, lang,
                               PARALLEL_CHUNK_SIZE, cancel, read_progress);
    // The last chance to stop: the sealing step below is given no cancel callback.
    check_cancel(cancel);
    // Tested here as well as in report(), so that the file size is not fetched when nobody
    // listens.
    if (progress_callback)
      report(progress_callback, 50, lang, "Compression completed ({size} MB compressed)",
             {{"size", mib(file_size_of(tmp))}});
    _write_encrypted_kvz_from_file(tmp, output_path, key_bytes, compression_preset, progress_callback, lang,
                                   CHUNK_PLAIN_MAX, sha256_out);
  }
  // Reached on success only, as failures on either route leave by exception.
  spdlog::info("Utworzono archiwum .kvz (LZMA preset {}, AES-256-GCM): {}", compression_preset, output_path);
}

}  // namespace brenmoor::archive
