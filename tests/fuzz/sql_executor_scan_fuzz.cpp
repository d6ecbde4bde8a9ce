// One fuzz input is one PostgreSQL script. The SQL executor reads it three ways: held in memory,
// fed line by line, and from a file in its bounded parts. All three must pass it or refuse it
// with the same text. Each byte 0x01 stands for 70,000 letters, so lines longer than the file
// reading's whole-line bound come up. A disagreement, another exception or a crash is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db_engines/script_guard.h"
#include "db_engines/postgres/sql_executor.h"

namespace {

namespace db = brenmoor::db_engines;

template <class Read>
std::string verdict(Read&& read) {
  try {
    read();
    return "passed";
  } catch (const db::ScriptRefused& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && text.size() < (4u << 20); ++i) {
    if (data[i] == 0x01)
      text.append(70000, 'a');
    else
      text += static_cast<char>(data[i]);
  }

  const std::string whole = verdict([&] { db::check_sql_script_text(text); });
  const std::string fed = verdict([&] {
    db::SqlScriptScanner s;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      s.line(std::string_view(text).substr(pos, end - pos));
      pos = end;
    }
    s.finish();
  });
  const int fd = ::memfd_create("script", 0);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  const std::string file = verdict([&] { db::check_sql_script_file("/proc/self/fd/" + std::to_string(fd)); });
  ::close(fd);
  if (whole != fed || whole != file) std::abort();
  return 0;
}
