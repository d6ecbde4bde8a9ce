#include "app/repository_files/backup_fetch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "app/core/state.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/backup_location.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::repository_files {
namespace {

std::atomic<std::uint64_t> g_output_cap{64ull << 30};
constexpr std::chrono::seconds kSevenZipLimit{600};

fs::path staging_dir() {
  const fs::path dir = core::TEMP_DIR();
  fs::create_directories(dir);
  return dir;
}

std::string seven_zip_program() {
  auto opt = metadata::_opt("seven_zip");
  return opt && !opt->empty() ? *opt : base::base_config().SEVEN_ZIP;
}

// Unpacked size the archive declares for its entries (0 when the listing says nothing).
std::uint64_t declared_unpacked_size(const std::string& program, const std::string& archive_path) {
  util::SubprocessOptions o;
  o.argv = {program, "l", "-slt", archive_path};
  o.capture_stdout = true;
  util::RunOptions r;
  r.timeout = std::chrono::seconds(60);
  auto res = util::run(std::move(o), r);
  std::uint64_t total = 0;
  std::istringstream in(res.stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Size = ", 0) != 0) continue;
    const std::string v = util::trim(line.substr(7));
    if (!v.empty() && v.size() < 20 && util::is_all_digits(v)) total += std::stoull(v);
  }
  return total;
}

void copy_stream(storage::RepoFile& in, const fs::path& out_path) {
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot write", out_path, std::make_error_code(std::errc::io_error));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const std::size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    if (!out) throw fs::filesystem_error("write failed", out_path, std::make_error_code(std::errc::io_error));
  }
  out.close();
  if (!out) throw fs::filesystem_error("write failed", out_path, std::make_error_code(std::errc::io_error));
}

// The repository file's size; the local copy's when the repository cannot say.
long long size_kb_of(const storage::Repository& repo, const std::string& archive_path, const fs::path& local) {
  try {
    return repo.size(archive_path) / 1024;
  } catch (const fs::filesystem_error&) {
    return static_cast<long long>(fs::file_size(local) / 1024);
  }
}

// The language of the monitor the extraction reports to.
std::string extraction_lang() {
  const auto lang = jobs::task_status_get("lang");
  return lang.is_string() ? lang.get<std::string>() : std::string("en");
}

}  // namespace

std::uint64_t staged_bytes_in(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += it->file_size(sec);
  }
  return total;
}

std::string staging_full_text(std::uint64_t bytes, const std::string& lang) {
  return base::get_text(lang,
                        "Too many uploads in progress: unpacking stopped at {size}, the staging bound is taken; try "
                        "again later.",
                        {{"size", util::format_byte_size(static_cast<long long>(bytes))}});
}

std::uint64_t extraction_output_cap() { return g_output_cap.load(); }
void set_extraction_output_cap_for_tests(std::uint64_t bytes) { g_output_cap.store(bytes); }

std::uint64_t extraction_limit(std::uint64_t archive_bytes, std::uint64_t free_bytes) {
  const std::uint64_t by_ratio =
      archive_bytes > EXTRACTION_RATIO_FLOOR / EXTRACTION_RATIO_LIMIT ? archive_bytes * EXTRACTION_RATIO_LIMIT
                                                                     : EXTRACTION_RATIO_FLOOR;
  return std::min({extraction_output_cap(), by_ratio, free_bytes / 2});
}

std::uint64_t extraction_limit_for(const std::string& archive_path, const std::string& dir) {
  std::error_code ec;
  const auto size = fs::file_size(archive_path, ec);
  const auto space = fs::space(dir, ec);
  // Free space that cannot be read leaves only the other two bounds.
  const std::uint64_t free_bytes = ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
  return extraction_limit(static_cast<std::uint64_t>(size == static_cast<std::uintmax_t>(-1) ? 0 : size), free_bytes);
}

std::string extraction_too_large_text(std::uint64_t limit, const std::string& lang) {
  return base::get_text(lang,
                        "The archive unpacks to more than {limit}: extraction stops at {ratio} times the archive's "
                        "size and at half the free space of the staging folder.",
                        {{"limit", util::format_byte_size(static_cast<long long>(limit))},
                         {"ratio", std::to_string(EXTRACTION_RATIO_LIMIT)}});
}

std::pair<std::string, long long> _materialize_backup_archive(const std::string& db, const std::string& file,
                                                             const std::optional<std::string>& source_server_id,
                                                             const std::optional<long long>& repository_id) {
  db_engines::assert_safe_filename(file);  // it becomes part of a local name on every road
  const auto rid = _effective_repository_id(repository_id);
  const std::string base_name = fs::path(file).filename().string();
  const auto repo = repository_for(rid);
  const std::string archive_path = resolve_backup_file_path(repo, db, file, source_server_id);
  const fs::path dir = staging_dir();
  if (!repo.local_path(archive_path)) {
    auto in = repo.open_read(archive_path);  // a missing file fails before any copy exists
    auto local = util::ScopedTempPath::file(dir, "fetch_", "_" + base_name);
    copy_stream(*in, local.path());
    // A bucket's backup is measured as it came down, and is never said to be 0 KiB.
    const long long size_kb =
        repo.folders_implicit()
            ? std::max<long long>(1, static_cast<long long>(fs::file_size(local.path()) / 1024))
            : size_kb_of(repo, archive_path, local.path());
    return {local.release().string(), size_kb};
  }
  if (!fs::is_regular_file(archive_path))
    throw fs::filesystem_error("backup file not found", archive_path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  auto local = util::ScopedTempPath::file(dir, "fetch_", "_" + base_name);
  fs::copy_file(archive_path, local.path(), fs::copy_options::overwrite_existing);
  fs::last_write_time(local.path(), fs::last_write_time(archive_path));
  fs::permissions(local.path(), fs::status(archive_path).permissions());
  const long long size_kb = size_kb_of(repo, archive_path, local.path());
  return {local.release().string(), size_kb};
}

bool _is_kvz_backup(const std::string& file) { return util::lower_ascii(file).ends_with(".kvz"); }

std::string _kvz_backup_key(const std::optional<std::string>& encryption_key) {
  std::string key = encryption_key ? util::trim(*encryption_key) : "";
  if (key.empty()) key = metadata::_backup_encryption_key();
  if (util::trim(key).empty())
    throw std::invalid_argument(
        base::get_text(extraction_lang(), "Restoring a .kvz archive needs the encryption key (Fernet)."));
  return key;
}

void extract_kvz_counted(const std::string& archive_path, const std::string& output_path, const std::string& key,
                         const std::function<bool()>& cancel, util::StagingClaim* staging, const std::string& lang) {
  if (!staging) return archive::extract_archive(archive_path, output_path, archive::ArchiveKey(key), cancel);
  // Decoded under a private name beside the target, whose size the stop check takes from the
  // budget as the decoder writes (from its worker threads too).
  auto tmp = util::ScopedTempPath::file(fs::path(output_path).parent_path(), "qz_kvz_out_", ".sql");
  std::atomic<bool> no_room{false};
  std::atomic<std::uint64_t> written{0};
  const auto over = [&] {
    std::error_code ec;
    const std::uint64_t n = fs::file_size(tmp.path(), ec);
    if (!ec && !staging->cover(n)) {
      written.store(n);
      no_room.store(true);
    }
    return no_room.load();
  };
  const archive::ExtractWatch quiet{[](std::uint64_t, std::uint64_t, std::uint64_t) {}, [] {}};
  try {
    archive::extract_archive_into(archive_path, tmp.path().string(), archive::ArchiveKey(key),
                                  [&] { return (cancel && cancel()) || over(); }, quiet);
  } catch (const archive::Cancelled&) {
    if (!no_room) throw;
  }
  if (no_room || over()) throw StagingFullError(staging_full_text(written.load(), lang));
  util::move_file(tmp.path(), output_path);  // same folder: a rename
  tmp.release();
}

namespace {

//! A gzip file (also several members one after another) unpacked by the panel itself: each block
//! counts against the cap and the staging claim before it is written, so an archive that expands
//! without bound stops at the cap rather than at the next look at the folder.
std::string gunzip_counted(const std::string& archive_path, const fs::path& dir, std::uint64_t cap,
                           const std::function<bool()>& cancel, util::StagingClaim* staging,
                           const std::function<std::string()>& too_large_text) {
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read", archive_path, std::make_error_code(std::errc::io_error));
  auto out_file = util::ScopedTempPath::file(dir, "restore_extract_", ".sql");
  std::ofstream out(out_file.path(), std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot write", out_file.path(), std::make_error_code(std::errc::io_error));
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("zlib: inflateInit2 failed");
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<char> src(1 << 16), dst(1 << 18);
  std::uint64_t written = 0;
  bool member_open = false, need_input = true;
  const auto damaged = [&] {
    return std::runtime_error(
        base::get_text(extraction_lang(), "The gzip file is damaged: {file}", {{"file", fs::path(archive_path).filename().string()}}));
  };
  for (;;) {
    if (z.avail_in == 0 && need_input) {
      in.read(src.data(), static_cast<std::streamsize>(src.size()));
      const auto got = in.gcount();
      if (got <= 0) break;
      z.next_in = reinterpret_cast<Bytef*>(src.data());
      z.avail_in = static_cast<uInt>(got);
    }
    if (cancel && cancel()) throw archive::Cancelled();
    z.next_out = reinterpret_cast<Bytef*>(dst.data());
    z.avail_out = static_cast<uInt>(dst.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw damaged();
    if (rc == Z_STREAM_END) member_open = false;
    if (rc == Z_OK) member_open = true;  // a member begun (the next one after a reset too)
    // A full block may leave more output without new input; an ended member needs none of it.
    need_input = rc == Z_STREAM_END || z.avail_out != 0;
    const std::uint64_t n = dst.size() - z.avail_out;
    // Counted before the block lands: past the cap or the claim nothing more is written.
    if (written + n > cap) throw ExtractionTooLargeError(too_large_text());
    if (staging && !staging->cover(written + n))
      throw StagingFullError(staging_full_text(written + n, extraction_lang()));
    out.write(dst.data(), static_cast<std::streamsize>(n));
    if (!out) throw fs::filesystem_error("write failed", out_file.path(), std::make_error_code(std::errc::io_error));
    written += n;
    if (rc == Z_STREAM_END && inflateReset(&z) != Z_OK) throw damaged();
  }
  if (member_open || written == 0) throw damaged();
  out.close();
  if (!out) throw fs::filesystem_error("write failed", out_file.path(), std::make_error_code(std::errc::io_error));
  return out_file.release().string();
}

}  // namespace

util::ScopedTempPath _new_extract_target() {
  return util::ScopedTempPath::file(staging_dir(), "restore_extract_", ".sql");
}

std::string _extract_sql_from_backup_file(const std::string& file, const std::string& local_archive_path,
                                          const std::optional<std::string>& encryption_key,
                                          const std::function<bool()>& cancel, util::StagingClaim* staging) {
  if (_is_kvz_backup(file)) {
    const std::string key = _kvz_backup_key(encryption_key);
    // The output is removed again on failure: a half-decoded file must not look like a dump.
    auto out = _new_extract_target();
    extract_kvz_counted(local_archive_path, out.path().string(), key, cancel, staging, extraction_lang());
    return out.release().string();
  }
  if (_is_plain_sql_upload_file(file)) {
    // A plain script is SQL already: a private copy of it, no 7-Zip.
    std::error_code size_ec;
    const std::uint64_t size = fs::file_size(local_archive_path, size_ec);
    if (staging && !size_ec && !staging->cover(size))
      throw StagingFullError(staging_full_text(size, extraction_lang()));
    auto out = _new_extract_target();
    std::ifstream in(local_archive_path, std::ios::binary);
    std::ofstream copy(out.path(), std::ios::binary | std::ios::trunc);
    copy << in.rdbuf();
    copy.close();
    if (!in || !copy)
      throw fs::filesystem_error("cannot copy the script", std::make_error_code(std::errc::io_error));
    return out.release().string();
  }

  const std::string program = seven_zip_program();
  const fs::path dir = staging_dir();
  std::uint64_t cap = extraction_limit_for(local_archive_path, dir.string());
  // An upload unpacks into its holder's share: no further than the share allows, so a small
  // archive of many members never writes far past it between two looks.
  bool share_bound = false;
  if (staging && staging->coverable() < cap) {
    cap = staging->coverable();
    share_bound = true;
  }
  const auto too_large_text = [&] {
    return share_bound
               ? base::get_text(extraction_lang(),
                                "The archive unpacks to more than {limit}, what this upload may still hold "
                                "in the staging folder.",
                                {{"limit", util::format_byte_size(static_cast<long long>(cap))}})
               : extraction_too_large_text(cap, extraction_lang());
  };
  if (util::lower_ascii(file).ends_with(".gz")) return gunzip_counted(local_archive_path, dir, cap, cancel, staging, too_large_text);
  // A private folder (0700) of this call; removed with whatever else the archive held.
  auto work = util::ScopedTempPath::folder(dir, "extract_");
  if (declared_unpacked_size(program, local_archive_path) > cap)
    throw ExtractionTooLargeError(too_large_text());

  util::SubprocessOptions o;
  o.argv = {program, "e", local_archive_path, "-o" + work.path().string(), "-y"};
  util::RunOptions r;
  r.timeout = kSevenZipLimit;
  bool too_large = false, no_room = false;
  std::uint64_t written = 0;
  // What 7-Zip has written so far stays under the cap and, for an upload, is taken from the budget.
  const auto over = [&] {
    written = staged_bytes_in(work.path().string());
    too_large = written > cap;
    no_room = !too_large && staging && !staging->cover(written);
    return too_large || no_room;
  };
  const auto refuse = [&] {
    if (too_large) throw ExtractionTooLargeError(too_large_text());
    throw StagingFullError(staging_full_text(written, extraction_lang()));
  };
  r.cancel = [&] { return (cancel && cancel()) || over(); };
  auto res = util::run(std::move(o), r);
  if (too_large || no_room) refuse();
  if (res.cancelled) throw archive::Cancelled();
  if (res.timed_out)
    throw std::runtime_error(
        base::get_text(extraction_lang(), "7-Zip did not finish within the time limit (600 s): {program}", {{"program", program}}));
  if (res.exit_code != 0 || res.signaled)
    throw std::runtime_error(base::get_text(extraction_lang(), "7-Zip exited with code {code}: {command}",
                                            {{"code", std::to_string(res.exit_code)},
                                             {"command", program + " e " + fs::path(file).filename().string()}}));
  // Checked again after the end: the poll above may have missed the last burst.
  if (over()) refuse();

  std::optional<fs::path> chosen;
  for (const auto& entry : fs::directory_iterator(work.path())) {
    const std::string name = util::lower_ascii(entry.path().filename().string());
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".sql") == 0) {
      chosen = entry.path();
      break;
    }
  }
  if (!chosen || !fs::is_regular_file(fs::symlink_status(*chosen)))
    throw fs::filesystem_error(base::get_text(extraction_lang(), "No .sql file was found after unpacking the archive."),
                               std::make_error_code(std::errc::no_such_file_or_directory));
  // The entry's own name never becomes a path outside the private folder.
  auto out = util::ScopedTempPath::file(dir, "restore_extract_", ".sql");
  fs::rename(*chosen, out.path());
  return out.release().string();
}

}  // namespace brenmoor::app::repository_files
