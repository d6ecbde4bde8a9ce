/*
 * Decodes a backup archive on a worker thread and tells a shared feed how much of the SQL file is
 * written, so a load can start before the decoding ends. The worker stores its error and marks the
 * feed failed; finish joins the thread and rethrows that error. The destructor asks the worker to
 * give up, then joins it.
 */
#include "app/restore/restore_extraction.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "app/jobs/task_status.h"
#include "app/restore/restore_support.h"
#include "archive/kvz_archive.h"

namespace brenmoor::app::restore {

Extraction::Extraction(std::string archive_path, std::string sql_path, std::string key,
                       std::optional<std::string> job)
    : feed(std::make_shared<db_engines::ScriptFeed>()) {
  thread_ = std::thread([this, archive_path = std::move(archive_path), path = std::move(sql_path),
                         key = std::move(key), job = std::move(job)] {
    archive::ExtractWatch watch;
    watch.on_written = [f = feed](std::uint64_t prefix, std::uint64_t tail_from, std::uint64_t size) {
      f->written(prefix, tail_from, size);
    };
    watch.on_rewind = [f = feed] { f->fail(); };
    try {
      archive::extract_archive_into(archive_path, path, archive::ArchiveKey(key),
                                    [this, &job] { return abandon_ || stop_requested(job); }, watch);
      feed->finish(std::filesystem::file_size(path));
    } catch (...) {
      error_ = std::current_exception();
      feed->fail();
    }
  });
}

Extraction::~Extraction() {
  abandon_ = true;
  if (thread_.joinable()) thread_.join();
}

void Extraction::finish() {
  if (thread_.joinable()) thread_.join();
  // Read only after the join, so the plain exception_ptr needs no lock.
  if (error_) std::rethrow_exception(error_);
  // A rewind fails the feed without an exception, because a reader may already have taken bytes
  // that are written anew; the decoding can then end well and still be of no use.
  if (feed->view().failed)
    throw std::runtime_error(
        jobs::_task_msg("The backup could not be decoded in one pass; nothing was changed.", {}));
}

}  // namespace brenmoor::app::restore
