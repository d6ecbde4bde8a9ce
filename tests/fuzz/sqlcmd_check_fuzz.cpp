// One fuzz input is one SQL Server script. The check either passes a line or refuses it with a
// ScriptRefused naming its line; any other exception or a crash is a finding. The file check reads
// the same lines the line check is given, so it must refuse a script of ASCII lines ended by LF
// exactly when some line is refused.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "db_engines/mssql.h"
#include "db_engines/script_guard.h"

namespace fs = std::filesystem;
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

const fs::path& script_path() {
  static const fs::path p = fs::temp_directory_path() / ("fuzz_sqlcmd_" + std::to_string(::getpid()) + ".sql");
  return p;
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
  {
    std::ofstream f(script_path(), std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  bool file_refused = false;
  try {
    brenmoor::db_engines::check_sqlcmd_script_file(script_path().string());
  } catch (const ScriptRefused&) {
    file_refused = true;
  }
  if (file_refused != any) std::abort();
  return 0;
}
