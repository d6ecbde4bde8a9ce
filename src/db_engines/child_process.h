#pragma once
// The one place the engine layer starts client programs (pg_dump, psql, mysqldump, mysql...).
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

struct ChildRequest {
  std::vector<std::string> argv;
  //! The child's whole environment (built from scratch by the caller).
  std::map<std::string, std::string> env;
  std::filesystem::path stdin_file;   // empty: /dev/null
  std::filesystem::path stdout_file;  // empty: captured when capture_stdout, else discarded
  bool capture_stdout = false;
  std::optional<std::chrono::milliseconds> timeout;
  CancelFn cancel;
  std::chrono::milliseconds terminate_grace{2000};
  //! Stopped when neither its output (pipes, stdout_file) nor stall_watch_path grows for this long.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::filesystem::path stall_watch_path;
  ProcHook on_started;
  ProcHook on_finished;  // called on every path once the wait ends
};

struct ChildResult {
  int exit_code = -1;
  bool timed_out = false;
  bool cancelled = false;
  bool stalled = false;  // stopped by the stall limit
  std::string stdout_text;
  std::string stderr_text;  // undecodable bytes replaced
};

//! A child stopped by its stall limit: it made no progress for that long.
class ChildStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Runs the child to its end. Throws util::SubprocessError (a std::runtime_error) when it cannot start.
ChildResult run_child(const ChildRequest& request);

//! What a client child needs of our environment: PATH, HOME, TMPDIR, locale and time zone only.
std::map<std::string, std::string> minimal_child_environment();

//! The folder holding the panel's program (tools/ lies below it).
std::filesystem::path program_folder();
//! The first executable `name` on PATH, or "" (shared by the client lookups).
std::string find_on_path(std::string_view name);

//! `text` with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

}  // namespace brenmoor::db_engines
