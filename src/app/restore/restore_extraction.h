#pragma once
// A .kvz backup decoded into a staging file on a thread of its own while the load reads it.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db_engines/script_feed.h"

namespace brenmoor::app::restore {

class Extraction {
 public:
  //! Starts decoding `archive_path` into `sql_path` (the caller's file) with `key`; a stop of job
  //! `job` ends it. The thread is stopped and joined when this goes.
  Extraction(std::string archive_path, std::string sql_path, std::string key, std::optional<std::string> job);
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;
  ~Extraction();
  //! Waits for the decoding to end and throws what ended it badly: its own error, or, when the
  //! file was started again while it was read, that the load cannot use it.
  void finish();

  const std::shared_ptr<db_engines::ScriptFeed> feed;

 private:
  std::atomic<bool> abandon_{false};
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace brenmoor::app::restore
