#include "app/core/staging.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/core/state.h"
#include "archive/kvz_archive.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;

namespace {

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? util::trim(v) : std::string();
}


// Every folder below `dir`, deepest first, `dir` last; unreadable folders are left out with their subtree.
void list_bottom_up(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) subdirs.push_back(it->path());
  }
  for (const auto& s : subdirs) list_bottom_up(s, out);
  out.push_back(dir);
}

}  // namespace

fs::path _app_temp_root() {
  auto temp = trimmed_env("KELTO_TEMP_DIR");
  if (!temp.empty()) return fs::path(temp);
  auto data = trimmed_env("KELTO_DATA_DIR");
  if (!data.empty()) return fs::path(data) / "tmp";
  return base_dir() / "temp";
}

fs::path _ensure_app_temp_env() {
  fs::path root = _app_temp_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    // Logging is not set up yet: this reaches the console only.
    std::fprintf(stderr, "Nie można utworzyć katalogu temp %s: %s\n", root.string().c_str(),
                 ec.message().c_str());
  }
  for (const char* var : {"TMPDIR", "TMP", "TEMP"})
    if (!std::getenv(var)) ::setenv(var, root.c_str(), 0);
  // Plain-data temporaries of the archive module land here whatever TMPDIR says, so the sweep
  // below finds what a killed process left.
  archive::set_staging_folder(root);
  // From now on the root is this process's too: what is older was left by processes that are gone.
  _claim_staging_root();
  return root;
}

void _safe_unlink(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) continue;
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
    if (!fs::remove(p, ec) && ec) spdlog::warn("temp cleanup: nie usunięto {}: {}", p.string(), ec.message());
  }
}

int _purge_legacy_container_temp() {
  const fs::path legacy = base_dir() / "temp";
  const fs::path root = _app_temp_root().lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return 0;
  bool same = fs::equivalent(legacy, root, ec);
  if (ec) same = legacy.lexically_normal() == root;
  if (same) return 0;
  fs::directory_iterator it(legacy, ec);
  if (ec) return 0;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  int count = 0;
  for (const auto& e : entries) {
    std::error_code e2;
    if (e.is_directory(e2) && !e.is_symlink(e2)) {
      std::error_code ignore;
      fs::remove_all(e.path(), ignore);
      ++count;  // counted even when parts of it could not go
    } else {
      if (fs::remove(e.path(), e2) || !e2) ++count;
    }
  }
  if (count > 0)
    spdlog::warn("Legacy staging cleanup: usunięto {} pozycji z {} (staging jest teraz w {})", count,
                 legacy.string(), root.string());
  return count;
}

namespace {
int sweep_before(fs::file_time_type cutoff);

//! "This process uses the staging root": a lock file of its own there, locked for its whole life.
constexpr std::string_view kClaimPrefix = ".brenmoor-process-";

struct Claim {
  std::mutex mu;
  bool made = false;
  bool alone = true;
  fs::file_time_type at{};
  int fd = -1;  // never closed: the lock lives as long as the process
};

Claim& claim() {
  static Claim c;
  return c;
}

//! Whether another live process holds a claim on `root`; the claims of gone ones are removed.
bool others_live(const fs::path& root, const fs::path& own) {
  bool live = false;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kClaimPrefix) || it->path() == own) continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code e2;
      fs::remove(it->path(), e2);  // its process is gone
    } else {
      live = true;
    }
    ::close(fd);
  }
  return live;
}
}  // namespace

bool _claim_staging_root() {
  auto& c = claim();
  std::lock_guard lock(c.mu);
  if (c.made) return c.alone;
  c.made = true;
  c.at = fs::file_time_type::clock::now();
  const fs::path root = _app_temp_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path own = root / (std::string(kClaimPrefix) + std::to_string(::getpid()) + "-" +
                               util::hex_encode(util::random_bytes(4)) + ".lock");
  c.fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (c.fd < 0 || ::flock(c.fd, LOCK_EX | LOCK_NB) != 0) {
    spdlog::warn("staging: {} could not be claimed; only old files are swept", root.string());
    c.alone = false;
    return false;
  }
  c.alone = !others_live(root, own);
  return c.alone;
}

int _sweep_staging_at_start() {
  const bool alone = _claim_staging_root();
  if (!alone) return _sweep_orphaned_staging(1.0);
  fs::file_time_type at;
  {
    auto& c = claim();
    std::lock_guard lock(c.mu);
    at = c.at;
  }
  // Every file from before this process began is a gone process's: a plain dump never outlives
  // its run, however that run ended.
  const int n = sweep_before(at);
  return n;
}

int _sweep_orphaned_staging(double max_age_hours) {
  const auto age = std::chrono::duration<double>(std::max(0.0, max_age_hours) * 3600.0);
  return sweep_before(fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(age));
}

namespace {
int sweep_before(fs::file_time_type cutoff) {
  std::vector<fs::path> roots;
  const fs::path root = _app_temp_root();
  const fs::path legacy = base_dir() / "temp";
  roots.push_back(root);
  if (legacy.string() != root.string()) roots.push_back(legacy);
  int count = 0;
  for (const auto& r : roots) {
    std::error_code ec;
    if (r.empty() || !fs::is_directory(r, ec)) continue;
    std::vector<fs::path> folders;
    list_bottom_up(r, folders);
    for (const auto& folder : folders) {
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      std::vector<fs::directory_entry> files, dirs;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2))
          dirs.push_back(*it);
        else
          files.push_back(*it);
      }
      for (const auto& f : files) {
        const auto name = util::lower_ascii(f.path().filename().string());
        if (std::none_of(staging_suffixes.begin(), staging_suffixes.end(),
                         [&](const std::string& s) { return name.ends_with(s); }))
          continue;
        std::error_code e2;
        auto mtime = fs::last_write_time(f.path(), e2);
        if (e2 || mtime > cutoff) continue;
        if (fs::remove(f.path(), e2)) ++count;
      }
      for (const auto& d : dirs) {
        const auto name = d.path().filename().string();
        if (name.rfind("kvz_", 0) != 0 && name.rfind("qz_", 0) != 0) continue;
        std::error_code e2;
        auto mtime = fs::last_write_time(d.path(), e2);
        if (e2 || mtime > cutoff) continue;
        std::error_code ignore;
        fs::remove_all(d.path(), ignore);
        ++count;
      }
    }
  }
  if (count > 0) spdlog::warn("Staging cleanup: usunięto {} osieroconych plików/katalogów temp", count);
  return count;
}
}  // namespace

}  // namespace brenmoor::app::core
