/*
 * Runs client programs with an environment built from scratch and collects how they ended. A
 * request becomes subprocess options, the child starts, the start hook receives its handle, and
 * the wait ends by exit, stop, stall or timeout. The error output is turned into valid UTF-8
 * before it is handed back.
 */
#include "db_engines/child_process.h"

#include <unistd.h>

#include <cstdlib>

#include "base/platform.h"
#include "util/environment.h"
#include "util/subprocess.h"

namespace brenmoor::db_engines {

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    // A stray continuation byte, or a sequence cut off by the end of the text, fails here.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      // E0 followed by less than A0 is an overlong form; ED followed by A0 or more would encode a
      // surrogate.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies beyond U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so valid text right after a broken sequence survives: E2 82 41
      // gives two replacements and an A.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::map<std::string, std::string> minimal_child_environment() {
  static const char* const kKept[] = {"PATH",   "HOME",     "TMPDIR",      "LANG",
                                      "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ"};
  std::map<std::string, std::string> env;
  for (const char* name : kKept) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

std::filesystem::path program_folder() { return base::platform::program_dir(); }

std::string find_on_path(std::string_view name) {
  const auto path = util::environment_get("PATH");
  return path ? util::find_program_on_path(name, *path) : std::string();
}

ChildResult run_child(const ChildRequest& request) {
  util::SubprocessOptions opts;
  opts.argv = request.argv;
  std::vector<std::pair<std::string, std::string>> vars(request.env.begin(), request.env.end());
  opts.env = util::empty_environment(vars);
  opts.stdin_file = request.stdin_file;
  opts.stdout_file = request.stdout_file;
  opts.capture_stdout = request.stdout_file.empty() && request.capture_stdout;
  opts.capture_stderr = true;
  opts.terminate_grace = request.terminate_grace;
  opts.stall_limit = request.stall_limit;
  opts.stall_watch_path = request.stall_watch_path;

  auto child = util::Subprocess::start(std::move(opts));
  if (request.on_started) {
    try {
      request.on_started(child);
    } catch (...) {
      // The wait has not begun, so on_finished is not called; the child is ended here so that it
      // does not outlive the failed hook.
      child->terminate();
      throw;
    }
  }
  ChildResult result;
  std::optional<util::ExitStatus> status;
  try {
    status = child->wait(request.timeout, request.cancel);
    // No status means the time limit passed; terminate() then supplies the status read below.
    if (!status) {
      result.timed_out = true;
      status = child->terminate();
    }
  } catch (...) {
    child->terminate();
    if (request.on_finished) request.on_finished(child);
    throw;
  }
  if (request.on_finished) request.on_finished(child);
  result.exit_code = status->exit_code;
  result.cancelled = status->cancelled;
  result.stalled = status->stalled;
  result.stdout_text = child->stdout_text();
  result.stderr_text = utf8_replace_invalid(child->stderr_text());
  return result;
}

}  // namespace brenmoor::db_engines
