// One fuzz input is a multipart body: its first line is the boundary, the rest the body, and its
// first byte also chooses how the body is cut into pieces. Fed whole or in pieces, the reader must
// give the same fields, files and verdict; a crash, a leak or a file left behind is a finding.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/web_internal.h"
#include "fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace brenmoor::app::core;

namespace {

fs::path upload_dir;  // made before the first input, removed when the process ends

struct Outcome {
  bool fed = true, finished = false;
  std::string error;
  detail::Multi form;
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::string& boundary, std::string_view body, std::size_t piece, const fs::path& dir) {
  Outcome o;
  std::vector<UploadedFile> files;
  {
    detail::MultipartReader reader(boundary, dir, 1 << 20, files, o.form);
    for (std::size_t at = 0; at < body.size() && o.fed; at += piece)
      o.fed = reader.feed(body.substr(at, piece));
    o.finished = o.fed && reader.finish();
    o.error = reader.error();
  }
  for (const auto& f : files) {
    o.files.emplace_back(f.field + "|" + f.filename, f.size);
    std::error_code ec;
    fs::remove(f.path, ec);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  upload_dir = brenmoor::fuzz::make_scratch_folder("fuzz_multipart_");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = upload_dir;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos || eol == 0 || eol > 70) return 0;
  const std::string boundary(text.substr(0, eol));
  const std::string_view body = text.substr(eol + 1);
  const Outcome whole = read(boundary, body, body.size() + 1, dir);
  const Outcome pieces = read(boundary, body, piece, dir);
  if (!(whole == pieces)) std::abort();
  if (!fs::is_empty(dir)) std::abort();
  return 0;
}
