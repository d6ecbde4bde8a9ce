// One fuzz input is read by both readers, extraction and size measuring. An input that begins
// with "KVZA" is taken as the archive itself (header, layout and record checks); any other is a
// flags byte and a payload, sealed here with the fuzz key, so that mutations reach the XZ, gzip and
// stored-payload decoding behind the tags. Every refusal is an exception; a crash, a hang, a leak
// or an allocation beyond the input is a finding.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "archive/kvz_archive.h"
#include "archive/kvz_detail.h"
#include "fuzz_key.h"
#include "fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

fs::path work;  // made before the first input, removed when the process ends

const fs::path& work_dir() { return work; }

// Flags byte, then the payload sealed in one block or (chunked) in records of 61 bytes.
std::string seal(std::uint8_t flags, std::string_view payload) {
  detail::Gcm gcm(brenmoor::fuzz::archive_key());
  std::string out(MAGIC);
  out.push_back(static_cast<char>(VERSION));
  out.push_back(static_cast<char>(flags));
  auto piece = [&](std::string_view p) {
    const std::string nonce(NONCE_SIZE, '\x07');
    gcm.begin_encrypt(nonce);
    std::string ct(p.size(), '\0');
    gcm.encrypt(reinterpret_cast<const std::uint8_t*>(p.data()), p.size(),
                reinterpret_cast<std::uint8_t*>(ct.data()));
    auto tag = gcm.finish_encrypt();
    return nonce + ct + std::string(tag.begin(), tag.end());
  };
  if (!(flags & FLAG_CHUNKED)) return out + piece(payload);
  for (std::size_t pos = 0; pos < payload.size(); pos += 61) {
    std::string_view p = payload.substr(pos, 61);
    const auto L = static_cast<std::uint32_t>(p.size() + TAG_SIZE);
    out += std::string{static_cast<char>(L >> 24), static_cast<char>(L >> 16), static_cast<char>(L >> 8),
                       static_cast<char>(L)};
    out += piece(p);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  work = brenmoor::fuzz::make_scratch_folder("kvz-fuzz-");
  set_staging_folder(work.string());
  spdlog::set_level(spdlog::level::warn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = work_dir() / "in.kvz", out = work_dir() / "out.sql";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = input.empty() || input.substr(0, 4) == MAGIC
                                ? std::string(input)
                                : seal(static_cast<std::uint8_t>(input[0]), input.substr(1));
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
