#include "app/core/staging.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

fs::path _staging_root() {
  auto temp = trimmed_env("KELTO_TEMP_DIR");
  if (!temp.empty()) return fs::path(temp);
  auto data = trimmed_env("KELTO_DATA_DIR");
  if (!data.empty()) return fs::path(data) / "tmp";
  return base_dir() / "temp";
}

fs::path _ensure_app_temp_env() {
  fs::path root = _staging_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    // Logging is not set up yet: this reaches the console only.
    std::fprintf(stderr, "Nie można utworzyć katalogu temp %s: %s\n", root.string().c_str(),
                 ec.message().c_str());
  }
  // From now on this process's files have a folder of their own: what lies beside it was left by
  // processes that are gone, or belongs to a live one's folder.
  _claim_staging_root();
  const fs::path own = _app_temp_root();
  for (const char* var : {"TMPDIR", "TMP", "TEMP"})
    if (!std::getenv(var)) ::setenv(var, own.c_str(), 0);
  // Plain-data temporaries of the archive module land here whatever TMPDIR says, so they go with
  // this process's folder.
  archive::set_staging_folder(own);
  return own;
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
  const fs::path root = _staging_root().lexically_normal();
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

//! A folder being made into a claim (renamed to STAGING_CLAIM_PREFIX once it is locked).
constexpr std::string_view kClaimingPrefix = ".brenmoor-claiming-";
//! How long a folder may stay half made before it counts as a dead process's.
constexpr auto kClaimingLimit = std::chrono::minutes(1);

//! This process's folder on one staging root.
struct Claim {
  fs::path folder;  // empty: none could be made (files go to the root itself)
  bool alone = true;
  fs::file_time_type at{};
  int fd = -1;  // holds the lock; closed only when the folder is gone (a test's root removed)
};

struct Claims {
  std::mutex mu;  // guards by_root; held while a claim is made (a few system calls)
  std::map<std::string, Claim> by_root;
};

Claims& claims() {
  static Claims c;
  return c;
}

bool is_claim_name(const std::string& name) {
  return name.starts_with(STAGING_CLAIM_PREFIX) || name.starts_with(kClaimingPrefix);
}

//! Whether `path` (a folder, or a lock file of an older panel) is held by a live process; false
//! when its lock can be taken (its process is gone) or it cannot be opened at all. `fd_out` gets
//! the descriptor holding the lock when it was free (the caller closes it).
bool held_by_a_live_process(const fs::path& path, bool folder, int& fd_out) {
  fd_out = -1;
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;
  }
  fd_out = fd;
  return false;
}

//! Removes what gone processes left on `root` as their own (their folders whole, older panels'
//! lock files), never `own`; with `live_seen`, whether another live process holds a claim there;
//! `remove` false only looks.
int remove_gone_claims(const fs::path& root, const fs::path& own, bool* live_seen, bool remove = true) {
  int removed = 0;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (!is_claim_name(name) || e.path() == own) continue;
    std::error_code e2;
    const auto st = fs::symlink_status(e.path(), e2);
    if (e2) continue;
    const bool folder = fs::is_directory(st);
    // Only folders, and the lock files older panels made, are claims: a link is never followed.
    if (!folder && !(fs::is_regular_file(st) && name.ends_with(".lock"))) continue;
    int fd = -1;
    if (held_by_a_live_process(e.path(), folder, fd)) {
      if (live_seen) *live_seen = true;
      continue;
    }
    if (fd < 0) continue;  // could not be opened: not ours to judge
    if (!remove) {
      ::close(fd);
      continue;
    }
    // A folder still being made is a live process's for a moment: only an old one is left over.
    const bool half_made = name.starts_with(kClaimingPrefix);
    const auto mtime = fs::last_write_time(e.path(), e2);
    if (!half_made || (!e2 && mtime < fs::file_time_type::clock::now() - kClaimingLimit)) {
      std::error_code e3;
      if (folder)
        fs::remove_all(e.path(), e3);
      else
        fs::remove(e.path(), e3);
      if (!e3)
        ++removed;
      else
        spdlog::warn("staging: {} of a gone process not removed: {}", e.path().string(), e3.message());
    }
    ::close(fd);
  }
  return removed;
}

//! Makes this process's folder on `root`: made under a passing name, locked, then renamed, so no
//! other process ever sees it under its claim name unlocked.
Claim make_claim(const fs::path& root) {
  Claim c;
  c.at = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::create_directories(root, ec);
  const std::string token = std::to_string(::getpid()) + "-" + util::hex_encode(util::random_bytes(6));
  const fs::path making = root / (std::string(kClaimingPrefix) + token);
  const fs::path folder = root / (std::string(STAGING_CLAIM_PREFIX) + token);
  if (::mkdir(making.c_str(), 0700) != 0) {
    spdlog::warn("staging: no folder of this process in {}: {}; its files go to the root", root.string(),
                 std::strerror(errno));
    c.alone = false;
    return c;
  }
  const int fd = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), folder.c_str()) != 0) {
    spdlog::warn("staging: the folder of this process in {} could not be claimed; its files go to the root",
                 root.string());
    if (fd >= 0) ::close(fd);
    std::error_code ignore;
    fs::remove(making, ignore);
    c.alone = false;
    return c;
  }
  c.fd = fd;
  c.folder = folder;
  bool live = false;
  remove_gone_claims(root, folder, &live, false);
  c.alone = !live;
  return c;
}

//! This process's claim on `root`, made on first use (again when its folder was removed).
Claim claim_of(const fs::path& root) {
  auto& all = claims();
  std::lock_guard lock(all.mu);
  const std::string key = root.lexically_normal().string();
  if (auto it = all.by_root.find(key); it != all.by_root.end()) {
    std::error_code ec;
    if (it->second.folder.empty() || fs::is_directory(fs::symlink_status(it->second.folder, ec)))
      return it->second;
    if (it->second.fd >= 0) ::close(it->second.fd);
    all.by_root.erase(it);
  }
  return all.by_root[key] = make_claim(root);
}

}  // namespace

fs::path _app_temp_root() {
  const fs::path root = _staging_root();
  const Claim c = claim_of(root);
  return c.folder.empty() ? root : c.folder;
}

bool _claim_staging_root() { return claim_of(_staging_root()).alone; }

int _sweep_gone_staging() {
  const fs::path root = _staging_root();
  const Claim own = claim_of(root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  const int n = remove_gone_claims(root, own.folder, nullptr);
  if (n > 0) spdlog::warn("Staging cleanup: usunięto {} folderów zakończonych procesów", n);
  return n;
}

int _sweep_staging_at_start() {
  const Claim own = claim_of(_staging_root());
  int n = _sweep_gone_staging();
  // Files beside the folders are an older panel's: at once when no other live process could be
  // using them, else only old ones.
  n += own.alone ? sweep_before(own.at) : _sweep_orphaned_staging(1.0);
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
  const fs::path root = _staging_root();
  const fs::path legacy = base_dir() / "temp";
  roots.push_back(root);
  if (legacy.string() != root.string()) roots.push_back(legacy);
  int count = 0;
  for (const auto& r : roots) {
    std::error_code ec;
    if (r.empty() || !fs::is_directory(r, ec)) continue;
    std::vector<fs::path> folders;
    list_bottom_up(r, folders);
    // A process's own folder goes with its process, never by age: a long run's files stay.
    std::erase_if(folders, [&](const fs::path& f) {
      for (fs::path p = f; p != r && p.has_relative_path() && p.parent_path() != p; p = p.parent_path())
        if (is_claim_name(p.filename().string()) && p.parent_path() == r) return true;
      return false;
    });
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
