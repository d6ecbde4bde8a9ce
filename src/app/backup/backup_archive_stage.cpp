// The backup run's archive stage: after the dump, or beside it while it is written.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/backup/backup_run_parts.h"
#include "app/jobs/stage_progress.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "archive/kvz_archive.h"
#include "archive/kvz_follow.h"
#include "metadata/master_key.h"
#include "metadata/runtime_settings.h"
#include "util/files.h"

namespace brenmoor::app::backup::run_parts {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mu;
archive::PackedBlockFn packed_block_hook;

archive::PackedBlockFn packed_block_hook_now() {
  std::lock_guard lock(hook_mu);
  return packed_block_hook;
}

//! The preset and the threads of the settings `kvz_compression_level` and `kvz_compression_workers`.
std::pair<int, std::optional<int>> compression_settings() {
  long long preset = 6;
  if (auto s = metadata::_opt("kvz_compression_level"); s && !trim(*s).empty()) {
    auto t = trim(*s);
    preset = std::stoll(t);  // a text that is no number fails the stage
  }
  preset = std::max(0LL, std::min(9LL, preset));
  std::optional<int> workers;
  if (auto s = metadata::_opt("kvz_compression_workers"); s && !trim(*s).empty()) {
    try {
      workers = std::max(1, std::stoi(trim(*s)));
    } catch (const std::exception&) {
    }
  }
  return {static_cast<int>(preset), workers};
}

//! The archive stage's reports: its stage lines go to the log; the monitor line and bar follow the
//! dump bytes read, which move steadily however the compressor splits its work. Until `shown` is
//! set (the dump still being written beside it) they keep off the monitor, which shows the dump.
struct ArchiveReports {
  Run& r;
  const std::atomic<bool>* shown = nullptr;
  bool bytes_seen = false;
  double compress_start = now_seconds();
  std::string lang = monitor_lang();

  bool on_monitor() const { return !shown || shown->load(); }
  archive::ProgressFn hook() {
    return [this](int percent, const std::string& message) {
      r.raise_if("cancelled during compression");
      if (on_monitor()) {
        if (percent >= 50)  // compressed: sealing and writing the archive
          r.emit(kCompressEnd + (percent - 50) * (kArchiveEnd - kCompressEnd) / 50,
                 "🗜️ " + tmsg("Encrypting (AES) and writing the archive: {db}", {{"db", r.db}}));
        else if (!bytes_seen)
          r.emit(kCompressStart);
      }
      const std::string line = "🗜️ " + message;
      auto log = jobs::task_status_get("log");
      bool seen = false;
      if (log.is_array())
        for (std::size_t i = log.size() > 3 ? log.size() - 3 : 0; i < log.size(); ++i)
          if (log[i].is_string() && log[i].get<std::string>() == line) seen = true;
      if (!seen) jobs::_append_task_log(line);
    };
  }
  archive::ReadProgressFn bytes() {
    return [this](std::uint64_t done, std::uint64_t total) {
      r.raise_if("cancelled during compression");
      if (!on_monitor()) return;
      bytes_seen = true;
      const double share = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
      const int percent = static_cast<int>(share * 100);
      r.emit(kCompressStart + share * (kCompressEnd - kCompressStart),
             "🗜️ " + tmsg("Compressing database: {db} ({percent}%) — {progress}",
                          {{"db", r.db},
                           {"percent", std::to_string(percent)},
                           {"progress", jobs::stage_progress_text(lang, done, total, now_seconds() - compress_start)}}));
    };
  }
};

//! The dump's closing line of the monitor and the log, as the archive stage takes over the bar.
void announce_archive_stage(Run& r) {
  // The engine's own tool is named: a MariaDB backup's line says mysqldump, not pg_dump.
  const char* done_key = engine_of(r).dump_done_key;
  const std::string done =
      "✅ " + tmsg(done_key, {{"db", r.db}, {"size", reporting::_format_byte_size(r.original_size)}});
  jobs::task_status_set({{"message", done}});
  jobs::_append_task_log(done);
  r.emit(46, "🗜️ " + tmsg("Encrypting (AES) and compressing: {db}", {{"db", r.db}}));
  jobs::_append_task_log(jobs::task_status_get("message").get<std::string>());
}

//! The archive stage's failure in the run's terms.
[[noreturn]] void rethrow_archive_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const jobs::BackupCancelled&) {
    throw;
  } catch (const archive::Cancelled&) {
    throw jobs::BackupCancelled("cancelled during compression");
  } catch (const std::exception& ex) {
    throw std::runtime_error(tmsg(".kvz archive error: {details}", {{"details", ex.what()}}));
  }
}

//! The archive is whole and the dump it packed is no longer needed.
void archive_done(Run& r, double start) {
  r.elapsed_compress = round2(now_seconds() - start);
  r.emit(88, "🗜️ " + tmsg("Compression finished: {db} ({elapsed}) — preparing upload...",
                           {{"db", r.db}, {"elapsed", reporting::format_seconds(r.elapsed_compress)}}));
  if (fs::exists(r.local_sql_path)) fs::remove(r.local_sql_path);
  std::error_code ec;
  if (!fs::is_regular_file(r.local_archive_path, ec) || fs::file_size(r.local_archive_path, ec) == 0)
    throw std::runtime_error(tmsg("Local archive .kvz is missing or empty for database: {db}", {{"db", r.db}}));
  r.archive_bytes = static_cast<long long>(fs::file_size(r.local_archive_path));
}

}  // namespace

void make_archive(Run& r) {
  announce_archive_stage(r);
  const double start = now_seconds();
  try {
    const auto [preset, workers] = compression_settings();
    ArchiveReports reports{r};
    archive::create_archive(r.local_sql_path, r.local_archive_path, metadata::_backup_encryption_key(), preset,
                            reports.hook(), workers, monitor_lang(), [&r] { return r.cancelled(); },
                            reports.bytes(), &r.archive_sha256);
  } catch (...) {
    rethrow_archive_error(std::current_exception());
  }
  archive_done(r, start);
}

//! Whether the engine's dump is written from its start by appending only, so that the archive can
//! follow it while it is written (pg_dump's script, the panel's MariaDB dump).
bool archive_follows_dump(const Run& r) {
  const auto engine = engine_of(r).name;
  return engine == "postgres" || engine == "mysql";
}

//! The dump and its archive side by side: the archive's blocks are compressed as the dump fills
//! them, so the dump's time passes under the compression's. The archive is written under a name of
//! its own and takes the archive's name only once the dump passed its closing checks and the
//! archive is sealed; a failed or stopped dump ends the archive and leaves neither behind.
void dump_and_archive(Run& r) {
  archive::GrowingDump growing(r.local_sql_path);
  std::atomic<bool> dump_done{false};
  ArchiveReports reports{r, &dump_done};
  std::exception_ptr archive_error;
  const auto [preset, workers] = compression_settings();
  const auto key = metadata::_backup_encryption_key();
  const std::string lang = monitor_lang();
  const archive::PackedBlockFn on_block = packed_block_hook_now();
  std::thread packer([&, preset = preset, workers = workers] {
    try {
      archive::create_archive_following(growing, r.writing_archive_path, key, preset, reports.hook(), workers, lang,
                                        [&r] { return r.cancelled(); }, reports.bytes(), &r.archive_sha256,
                                        on_block);
    } catch (...) {
      archive_error = std::current_exception();
    }
  });
  // The packer is joined on every road: it ends once told the dump is whole or abandoned.
  struct Join {
    std::thread& t;
    archive::GrowingDump& g;
    ~Join() {
      if (t.joinable()) {
        g.abandon();
        t.join();
      }
    }
  } join{packer, growing};
  dump(r);
  growing.finish(static_cast<std::uint64_t>(r.original_size));
  announce_archive_stage(r);
  const double start = now_seconds();
  dump_done = true;
  packer.join();
  if (archive_error) rethrow_archive_error(archive_error);
  util::move_file(r.writing_archive_path, r.local_archive_path);  // same folder: a rename
  archive_done(r, start);
}

}  // namespace brenmoor::app::backup::run_parts

namespace brenmoor::app::backup {

void set_packed_block_hook_for_tests(std::function<void(std::size_t, std::uint64_t)> hook) {
  std::lock_guard lock(run_parts::hook_mu);
  run_parts::packed_block_hook = std::move(hook);
}

}  // namespace brenmoor::app::backup
