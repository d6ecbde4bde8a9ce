// One fuzz input is one .kvz file, read by both readers: extraction and size measuring. Every
// refusal is an exception; a crash, a hang, a leak or an allocation beyond the input is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/kvz_archive.h"
#include "fuzz_key.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kvz-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    set_staging_folder(tmpl);
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work_dir() / "in.kvz", out = work_dir() / "out.sql";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const KeyBytes key{brenmoor::fuzz::archive_key()};
  std::uint64_t extracted = 0;
  bool extract_ok = false;
  try {
    extract_archive(archive.string(), out.string(), key);
    extracted = fs::file_size(out);
    extract_ok = true;
  } catch (const std::exception&) {
  }
  try {
    ArchiveSizes s = measure_decompressed_size(archive.string(), key);
    // Both readers decode the same archives the same way.
    if (extract_ok && s.sql_bytes != extracted) std::abort();
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove(out, ec);
  // Nothing may be left beside the target or in the staging folder.
  for (const auto& e : fs::directory_iterator(work_dir()))
    if (e.path().filename() != "in.kvz") std::abort();
  return 0;
}
