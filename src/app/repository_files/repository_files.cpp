/*
 * Finds a repository's backup files and works on them through folder descriptors for local paths
 * or the storage driver for remote ones. Preparation opens the stored repository and checks that
 * its root answers and is a folder; the walk then hands each backup to a callback as a reference.
 * Size, in-use and delete helpers pick their route by that reference's dir_fd: zero or more means
 * relative to an open folder, negative means through the repository pointer. Clearing chains these
 * steps and gathers failures per file, so one bad file does not end the run.
 */
#include "app/repository_files/repository_files.h"
#include "db_engines/engine_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "metadata/repositories.h"
#include "metadata/settings_store.h"
#include "base/translations.h"
#include "base/version_info.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {

namespace {

// Callers pass errno explicitly, so it is read before anything else can overwrite it.
std::system_error os_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// Closes a folder descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Entry {
  std::string name;
  enum Kind { dir, file, other } kind = other;
};

// The names of one open folder with their kinds, read before any of them is touched, so deleting
// while walking never disturbs the listing. Links are "other": never followed, never given.
bool list_folder(int dir_fd, std::vector<Entry>& out, int& err) {
  // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
  // and dir_fd stays open for the caller's later fstatat, unlinkat and openat calls.
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) {
    err = errno;
    return false;
  }
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    err = errno;
    ::close(dup_fd);
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{name, Entry::other};
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode))
        entry.kind = Entry::dir;
      else if (S_ISREG(st.st_mode))
        entry.kind = Entry::file;
    } else {
      // Unknown kind (vanished or unreadable): a backup name is still given, so its size read or
      // deletion reports the failure.
      entry.kind = Entry::file;
    }
    out.push_back(std::move(entry));
    // The fstatat above may have left an error code that would make a normal end of the listing
    // look like a failure.
    errno = 0;
  }
  err = errno;
  ::closedir(d);
  return err == 0;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Accepts "server_", at least one digit, then the end or an underscore: "server_12" and
// "server_12_main" pass, while "server_" and "server_12x" do not. The index starts at 7, the
// length of the prefix.
bool is_server_folder_name(const std::string& name) {
  if (name.rfind("server_", 0) != 0) return false;
  std::size_t i = 7;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  return i > 7 && (i == name.size() || name[i] == '_');
}

// A folder worth entering: a backup folder itself or a server folder on the way to one.
bool may_enter(const std::vector<std::string>& rel) {
  if (is_backup_layout_folder(rel)) return true;
  return rel.size() == 1 && !is_reserved_root_folder(rel[0]) && is_server_folder_name(rel[0]);
}

// Visits the backups of the open folder first, then recurses into the subfolders may_enter
// accepts. That test also bounds the depth: the deepest accepted path has three names, such as
// server_3/sales/native. `rel` is shared by all levels and must hold the names of the current
// folder again when a call returns.
void walk_folder(int dir_fd, const std::string& folder, std::vector<std::string>& rel,
                 const std::function<void(const BackupFileRef&)>& visit,
                 const std::function<void(const std::string&, const std::string&)>& on_unreadable) {
  std::vector<Entry> entries;
  int err = 0;
  if (!list_folder(dir_fd, entries, err)) {
    if (on_unreadable) on_unreadable(folder, std::error_code(err, std::generic_category()).message());
    // Reading can fail partway, so names already collected are still processed after the failure
    // is reported.
    if (entries.empty()) return;
  }
  if (is_backup_layout_folder(rel))
    for (const auto& e : entries) {
      if (e.kind != Entry::file || !is_repository_backup_file(e.name)) continue;
      // The reference borrows dir_fd, which the caller's Fd closes once this folder is done, so a
      // visitor must not keep it for later.
      visit(BackupFileRef{join(folder, e.name), e.name, dir_fd});
    }
  for (const auto& e : entries) {
    if (e.kind != Entry::dir) continue;
    // The name goes in before the check because may_enter judges the whole relative path; the pop
    // below runs whether or not the folder was entered.
    rel.push_back(e.name);
    if (may_enter(rel)) {
      const std::string sub = join(folder, e.name);
      // O_NOFOLLOW: a folder swapped for a link after the listing is refused, not entered.
      Fd child(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.fd < 0) {
        if (on_unreadable) on_unreadable(sub, std::error_code(errno, std::generic_category()).message());
      } else {
        walk_folder(child.fd, sub, rel, visit, on_unreadable);
      }
    }
    rel.pop_back();
  }
}

// The names of `folder` below `root` (either separator).
std::vector<std::string> relative_names(const std::string& root, const std::string& folder) {
  std::vector<std::string> out;
  if (folder.size() <= root.size()) return out;
  std::string cur;
  for (char ch : folder.substr(root.size())) {
    if (ch == '/' || ch == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// True when this process has the file (device, inode) open: /proc/self/fd links to every open file.
bool open_in_process(dev_t dev, ino_t ino) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Flag 0 follows the descriptor link to the open file itself. Device and inode are compared
    // rather than paths, so a file opened under another name is still recognised.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}


}  // namespace

bool is_sealed_roles_dump(std::string_view file_name) {
  const std::string l = util::lower_ascii(file_name);
  return l.starts_with("roles_") && l.ends_with(SEALED_ROLES_DUMP_SUFFIX);
}

// `base` is the number of names that lead to a database folder: {"sales"} has base 1, {"server_3",
// "sales"} has base 2. One more name is allowed only if it is "native". The root itself and
// {"server_3"} alone are refused, so files lying directly there are not taken for backups.
bool is_backup_layout_folder(const std::vector<std::string>& rel) {
  if (rel.empty() || is_reserved_root_folder(rel[0])) return false;
  const std::size_t base = is_server_folder_name(rel[0]) ? 2 : 1;
  if (rel.size() == base) return true;
  return rel.size() == base + 1 && rel[base] == "native";
}

bool is_repository_backup_file(std::string_view file_name) {
  // Must come before the ending test, since ".sql.kvz" also ends with ".kvz" and would match the
  // list.
  if (is_sealed_roles_dump(file_name)) return false;
  const std::string l = util::lower_ascii(file_name);
  for (const auto& ext : _REPOSITORY_BACKUP_EXTENSIONS)
    if (l.size() >= ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

std::optional<RepositoryIo> _prepare_repository_io(long long repository_id, std::string_view lang) {
  auto repo = storage::Repository::open(repository_id);
  if (!repo) return std::nullopt;
  RepositoryIo io{repo->root(), repo->username().value_or(""), repo->password().value_or(""), *repo};
  // Reachability is tested before the folder check so that a failed login is reported as an access
  // error and not as a missing path.
  if (!repo->reachable()) throw RepositoryAccessError(db_engines::etext("No access to the repository"));
  std::error_code ec;
  if (io.repo.remote()) {
    if (!io.repo.isdir(io.path))
      throw RepositoryNotFoundError(base::get_text(lang, "Repository path does not exist"));
    return io;
  }
  // The error_code overload keeps a failing status call from throwing; it counts as "not a folder"
  // and leads to the translated errors below.
  if (!std::filesystem::is_directory(std::filesystem::path(io.path), ec)) {
    if (base::DISTRIBUTION_CHANNEL() == "docker" &&
        !io.path.starts_with("/app/")) {
      std::string host = util::trim(metadata::get_setting("docker", "backup_host_path").value_or(""));
      if (host.empty()) host = base::get_text(lang, "(not configured)");
      throw RepositoryNotFoundError(base::get_text(
          lang,
          "Local backups use the backup folder on this computer ({path}). For network storage use an SMB "
          "path (UNC).",
          {{"path", host}}));
    }
    throw RepositoryNotFoundError(base::get_text(lang, "Repository path does not exist"));
  }
  return io;
}

long long backup_file_size(const BackupFileRef& file) {
  // A reference without a folder descriptor must carry a repository, because the pointer is used
  // here without a test.
  if (file.dir_fd < 0) return file.repo->size(file.full_path);
  struct stat st {};
  if (::fstatat(file.dir_fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw os_error(errno, file.full_path);
  // The entry may have been replaced since the listing; a link or folder now under that name is
  // refused instead of giving a misleading size.
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, file.full_path + ": not a regular file");
  return static_cast<long long>(st.st_size);
}

void remove_backup_file(const BackupFileRef& file) {
  if (file.dir_fd < 0) return file.repo->remove(file.full_path);
  // unlinkat removes the entry itself; a link put in its place is removed, never its target.
  if (::unlinkat(file.dir_fd, file.name.c_str(), 0) != 0) throw os_error(errno, file.full_path);
}

// Runs after the backup itself is gone. A missing mark is normal, so ENOENT passes silently, and
// other failures are only logged because the deletion has already succeeded.
void remove_origin_mark_beside(const BackupFileRef& file) {
  const std::string mark = origin_mark_name(file.name);
  try {
    if (file.dir_fd >= 0) {
      if (::unlinkat(file.dir_fd, mark.c_str(), 0) != 0 && errno != ENOENT) throw os_error(errno, file.full_path);
      return;
    }
    const std::string path = origin_mark_name(file.full_path);
    if (file.repo->exists(path)) file.repo->remove(path);
  } catch (const std::exception& e) {
    spdlog::warn("origin mark of {} not removed: {}", file.name, e.what());
  }
}

void _repository_backup_files(
    const RepositoryIo& io, const std::function<void(const BackupFileRef&)>& visit,
    const std::function<void(const std::string&, const std::string&)>& on_unreadable) {
  if (io.repo.remote()) {
    auto walk = io.repo.walk(io.path);
    while (auto e = walk.next()) {
      // The driver's walk yields folders outside the layout too, so each one is filtered here,
      // whereas the local walk does not enter them.
      if (!is_backup_layout_folder(relative_names(io.path, e->root))) continue;
      for (const auto& name : e->files)
        if (is_repository_backup_file(name))
          visit(BackupFileRef{io.repo.below(e->root, name), name, -1, &io.repo});
    }
    return;
  }
  // The stored root itself may be a link (an administrator's choice); nothing below it is followed.
  Fd root(::open(io.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    // errno is saved first, since the logging call may change it before the choice of exception
    // below.
    const int err = errno;
    spdlog::warn("_repository_backup_files {}: {}", io.path,
                 std::error_code(err, std::generic_category()).message());
    if (err == ENOENT || err == ENOTDIR) throw RepositoryNotFoundError("Repository path does not exist");
    throw RepositoryAccessError(db_engines::etext("No access to the repository"));
  }
  std::vector<std::string> rel;
  walk_folder(root.fd, io.path, rel, visit, on_unreadable);
}

bool backup_file_in_use(const BackupFileRef& file) {
  if (file.dir_fd < 0) return false;
  struct stat st {};
  // A file that cannot be examined counts as not in use; in a clear, the deletion that follows
  // then reports the real error.
  if (::fstatat(file.dir_fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return open_in_process(st.st_dev, st.st_ino);
}

bool local_file_in_use(const std::string& path) {
  if (!storage::on_local_disk(path)) return false;
  struct stat st {};
  // lstat describes a link itself, so a symbolic link is reported as not in use even when its
  // target is open.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return open_in_process(st.st_dev, st.st_ino);
}

// A clear that found nothing to delete and met no error is "OK"; three deletions with one error
// give "PARTIAL".
std::string clear_status(const ClearResult& r) {
  if (r.errors.empty()) return "OK";
  return r.deleted_count > 0 ? "PARTIAL" : "ERROR";
}

std::optional<ClearResult> _clear_repository_backup_files(long long repository_id, std::string_view lang) {
  auto io = _prepare_repository_io(repository_id, lang);
  if (!io) return std::nullopt;
  ClearResult r;
  _repository_backup_files(
      *io,
      [&](const BackupFileRef& f) {
        // The try block surrounds one file, so a failure becomes an entry in `errors` and the walk
        // goes on to the next file.
        try {
          if (backup_file_in_use(f)) {
            r.errors.push_back(f.name + ": " + base::get_text(lang, "file is being written by a running job"));
            return;
          }
          // The size has to be read before the removal; if that fails it stays 0 and adds nothing
          // to the total.
          long long size = 0;
          try {
            size = backup_file_size(f);
          } catch (const std::system_error&) {
            // Deleted all the same; only the byte total misses it.
          }
          remove_backup_file(f);
          remove_origin_mark_beside(f);
          ++r.deleted_count;
          r.deleted_bytes += size;
          spdlog::info("Usunięto kopię zapasową: {}", f.full_path);
        } catch (const std::exception& e) {
          r.errors.push_back(f.name + ": " + e.what());
          spdlog::error("Błąd usuwania {}: {}", f.full_path, e.what());
        }
      },
      // A folder that cannot be read may hold backups that stay: not a clean success.
      [&](const std::string& folder, const std::string& error) {
        // Keeps the last path part for the message: "/backups/sales" becomes "sales". Without a
        // separator, npos + 1 wraps to 0 and the whole string is kept.
        r.errors.push_back(folder.substr(folder.find_last_of("/\\") + 1) + ": " + error);
        spdlog::error("Błąd usuwania {}: {}", folder, error);
      });
  return r;
}

}  // namespace brenmoor::app::repository_files
