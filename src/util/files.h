#pragma once
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::util {

//! Writes `data` to `path` durably: a ".tmp" sibling created with `mode`, fsync, rename, fsync of
//! the folder. Concurrent writers of one path are serialised. Throws std::runtime_error on failure
//! (the sibling is removed).
void atomic_write(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

//! A file written in pieces under `<path><suffix>` (created with `mode`) and put in place at `path`
//! only by commit(): fsync, rename, fsync of the folder. Until then `path` is untouched; a writer
//! dropped without commit() removes its sibling. Throws std::runtime_error naming the sibling.
class AtomicFile {
 public:
  AtomicFile(std::filesystem::path path, std::string_view suffix = ".tmp", unsigned mode = 0600);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(std::string_view data);
  void commit();
  //! Where the pieces go until commit().
  const std::filesystem::path& temp_path() const { return tmp_; }

 private:
  std::filesystem::path path_, tmp_;
  int fd_ = -1;
};

//! Puts a finished file (written by a child or a library) in place of `to` durably: the mode set,
//! fsync, rename, fsync of the folder. Throws std::runtime_error; on failure `from` is left for
//! the caller to remove.
void commit_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode = 0600);

//! Reads a whole file; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

//! The permission bits of `path` (st_mode & 07777), or -1 when it does not exist.
int file_mode(const std::filesystem::path& path);

//! Renames, falling back to copy, sync and rename across file systems. Throws only when the target
//! was not put in place; a source left behind after a successful copy is not an error.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

//! A temporary file or folder that is removed when the guard goes out of scope.
class ScopedTempPath {
 public:
  ScopedTempPath() = default;
  //! Creates a new empty file (or folder) with a unique name under `dir` (the system temp dir when
  //! empty), named `<prefix>XXXXXX<suffix>`, mode 0600 (0700 for a folder).
  static ScopedTempPath file(const std::filesystem::path& dir = {}, std::string_view prefix = "brenmoor-",
                             std::string_view suffix = "");
  static ScopedTempPath folder(const std::filesystem::path& dir = {}, std::string_view prefix = "brenmoor-");
  //! Takes ownership of an existing path (removed at scope end).
  explicit ScopedTempPath(std::filesystem::path p) : path_(std::move(p)) {}
  ScopedTempPath(ScopedTempPath&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScopedTempPath& operator=(ScopedTempPath&& o) noexcept;
  ScopedTempPath(const ScopedTempPath&) = delete;
  ScopedTempPath& operator=(const ScopedTempPath&) = delete;
  ~ScopedTempPath();

  const std::filesystem::path& path() const { return path_; }
  //! Gives up ownership: the path is kept.
  std::filesystem::path release();
  //! Removes now (ignoring errors) and forgets the path.
  void reset();

 private:
  std::filesystem::path path_;
};

//! Several temporary paths owned by one operation; all removed at scope end.
class ScopedTempFiles {
 public:
  ScopedTempFiles() = default;
  ScopedTempFiles(const ScopedTempFiles&) = delete;
  ScopedTempFiles& operator=(const ScopedTempFiles&) = delete;
  ~ScopedTempFiles();
  //! Registers a path for removal and returns it; the reference stays valid until `keep` of it or
  //! the end of the guard.
  const std::filesystem::path& add(std::filesystem::path p);
  //! Stops tracking `p` (it is kept).
  void keep(const std::filesystem::path& p);

 private:
  std::list<std::filesystem::path> paths_;
};

}  // namespace brenmoor::util
