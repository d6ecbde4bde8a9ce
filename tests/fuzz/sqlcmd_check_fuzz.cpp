// One fuzz input is one SQL Server script. The check either passes a line or refuses it with a
// ScriptRefused naming its line; any other exception or a crash is a finding. The file check reads
// the same lines the line check is given, so it must refuse a script of ASCII lines ended by LF
// exactly when some line is refused.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db_engines/mssql/mssql.h"
#include "db_engines/script_guard.h"

using brenmoor::db_engines::ScriptRefused;

namespace {

bool refused_line(std::string_view line, long long number) {
  try {
    brenmoor::db_engines::check_sqlcmd_script_line(line, number);
    return false;
  } catch (const ScriptRefused& e) {
    if (std::string_view(e.what()).rfind("SQL script refused: line " + std::to_string(number) + " ", 0) != 0)
      std::abort();
    return true;
  }
}

// The script file lives in memory: nothing is left in a folder however the fuzzer ends.
int script_fd() {
  static const int fd = [] {
    const int f = ::memfd_create("fuzz_sqlcmd", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

void write_script(std::string_view text) {
  if (::ftruncate(script_fd(), 0) != 0) std::abort();
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::pwrite(script_fd(), text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool any = false;
  long long number = 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    any = refused_line(text.substr(from, end - from), ++number) || any;
    from = end + 1;
  }
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return 0;
  write_script(text);
  bool file_refused = false;
  try {
    brenmoor::db_engines::check_sqlcmd_script_file("/proc/self/fd/" + std::to_string(script_fd()));
  } catch (const ScriptRefused&) {
    file_refused = true;
  }
  if (file_refused != any) std::abort();
  return 0;
}
