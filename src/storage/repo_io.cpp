/*
 * Gives local folders, SMB shares and S3 buckets the same set of file operations, so that callers
 * work through a Driver whatever kind of place holds the path. Errors found here are raised as
 * filesystem_error carrying errno values, and the fallback and retry steps decide by those values;
 * exists and isdir answer false instead. The share and bucket drivers keep their login and make
 * their client on first use. RepoWalk gets its driver from the repository and lists one folder per
 * call. The free functions bring paths into the form a driver takes, retry a refused share upload
 * and work out volume figures.
 */
#include "storage/repo_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "storage/local_writer.h"
#include "storage/repository.h"
#include "storage/repo_access.h"
#include "storage/smb_client.h"
#include "util/text.h"

namespace brenmoor::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1024 * 1024;  // share and bucket reads: MiB-sized

// Uses the generic category so that handlers can compare code().value() with errno constants, as
// SmbDriver::replace and _upload_local_to_smb do.
[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Only a read of 0 bytes ends the loop, so a RepoFile may return less than was asked for without
// cutting the copy short.
void stream_into(RepoFile& in, LocalWriter& w) {
  std::string buf(kChunk, '\0');
  while (std::size_t n = in.read(buf.data(), buf.size())) w.write_all(buf.data(), n);
}

// ---- local folders ----

class LocalFile : public RepoFile {
 public:
  LocalFile(const std::string& p) : path_(p) {
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(errno, "open", p);
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX and only the first read would fail, so folders
    // are refused here. The descriptor is closed by hand because a constructor that throws never
    // runs its destructor.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fail(EISDIR, "open", p);
    }
  }
  ~LocalFile() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<std::size_t>(k);
      // A read interrupted by a signal has moved no data, so it is simply repeated.
      if (errno != EINTR) fail(errno, "read", path_);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Best effort: the copy's content counts, so a failure to carry over mode or times is not
// reported. The mask 07777 keeps the permission, set-id and sticky bits and drops the file type
// bits of st_mode.
void copy_metadata(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  ::chmod(to.c_str(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

class LocalDriver : public Driver {
 public:
  // stat follows links, so a link whose target is gone does not exist here, though listdir still
  // returns its name.
  bool exists(const std::string& p) override {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }
  bool isdir(const std::string& p) override {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::vector<std::string> listdir(const std::string& p) override {
    DIR* d = ::opendir(p.c_str());
    if (!d) fail(errno, "list folder", p);
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  // A link to a folder is put in dirs and also in no_enter: RepoWalk shows it but does not
  // descend, which keeps a link to a parent folder from making the walk endless. A name whose stat
  // fails, such as a dangling link, counts as a file.
  Listing list_typed(const std::string& p) override {
    Listing out;
    for (const auto& name : listdir(p)) {
      std::string full = child(p, name);
      struct stat st {};
      const bool dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!dir) {
        out.files.push_back(name);
        continue;
      }
      out.dirs.push_back(name);
      struct stat lst {};
      if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) out.no_enter.push_back(name);
    }
    return out;
  }
  std::string child(const std::string& folder, const std::string& name) override {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
  }
  std::int64_t getsize(const std::string& p) override {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) fail(errno, "size", p);
    return st.st_size;
  }
  std::unique_ptr<RepoFile> open_read(const std::string& p) override { return std::make_unique<LocalFile>(p); }
  void remove(const std::string& p) override {
    // For unlink on a folder some systems answer EPERM and Linux EISDIR; both come out as EISDIR,
    // the code the other drivers use for this case.
    if (::unlink(p.c_str()) != 0) fail(errno == EPERM && isdir(p) ? EISDIR : errno, "remove", p);
  }
  void makedirs(const std::string& p, bool exist_ok) override {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      if (!fs::is_directory(p, ec) || !exist_ok) fail(EEXIST, "make folders", p);
      return;
    }
    fs::create_directories(p, ec);
    // Another process may create the folder between the check above and this call. That is
    // accepted when exist_ok is set and a folder is now there.
    if (ec && !(ec == std::errc::file_exists && exist_ok && isdir(p))) fail(ec.value(), "make folders", p);
  }
  // The source is opened before the writer, so a missing source fails before the target is
  // touched. Mode and times go onto the temporary file before commit, so the file is complete when
  // it is committed.
  void put_local(const std::string& local_src, const std::string& dst) override {
    LocalFile in(local_src);
    LocalWriter w(dst);
    stream_into(in, w);
    copy_metadata(local_src, w.temp_path());
    w.commit();
  }
  void get_local(const std::string& src, const std::string& local_dst) override { put_local(src, local_dst); }
  void rename(const std::string& src, const std::string& dst) override {
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    // EXDEV alone leads to the copy below; any other error is final and leaves the source in
    // place.
    if (errno != EXDEV) fail(errno, "move", src);
    put_local(src, dst);  // another volume: a whole copy first, then the source goes
    if (::unlink(src.c_str()) != 0) fail(errno, "remove after move", src);
  }
  void copy(const std::string& src, const std::string& dst) override { put_local(src, dst); }
};

// ---- SMB shares through libsmbclient ----

class SmbReadFile : public RepoFile {
 public:
  explicit SmbReadFile(std::unique_ptr<smb::SmbFile> f) : f_(std::move(f)) {}
  std::size_t read(char* buf, std::size_t n) override { return f_->read(buf, n); }

 private:
  std::unique_ptr<smb::SmbFile> f_;
};

// Splits at the last backslash: "\\srv\share\a\b" gives the parent "\\srv\share\a" here and the
// name "b" in unc_name. Without a backslash both return the whole text.
std::string unc_parent(const std::string& unc) {
  auto pos = unc.find_last_of('\\');
  return pos == std::string::npos ? unc : unc.substr(0, pos);
}
std::string unc_name(const std::string& unc) {
  auto pos = unc.find_last_of('\\');
  return pos == std::string::npos ? unc : unc.substr(pos + 1);
}

class SmbDriver : public Driver {
 public:
  SmbDriver(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  // Made on first use and kept, so building a driver contacts nothing and one driver's calls share
  // one connection. There is no lock around this step.
  smb::SmbConn& conn() {
    if (!conn_) conn_ = smb::make_conn(user_, password_);
    return *conn_;
  }
  // False also covers a server that cannot be reached or refuses the login, so it is no proof that
  // the name is free; isdir behaves the same way.
  bool exists(const std::string& p) override {
    try {
      return conn().stat(p).has_value();
    } catch (const std::exception&) {
      return false;
    }
  }
  bool isdir(const std::string& p) override {
    try {
      auto st = conn().stat(p);
      return st && st->is_dir;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::vector<std::string> listdir(const std::string& p) override {
    std::vector<std::string> out;
    for (auto& e : conn().listdir(p)) out.push_back(e.name);
    return out;
  }
  Listing list_typed(const std::string& p) override {
    Listing out;
    for (auto& e : conn().listdir(p)) (e.is_dir ? out.dirs : out.files).push_back(e.name);
    return out;
  }
  std::string child(const std::string& folder, const std::string& name) override { return folder + "\\" + name; }
  std::int64_t getsize(const std::string& p) override {
    auto st = conn().stat(p);
    if (!st) fail(ENOENT, "size", p);
    return st->size;
  }
  std::unique_ptr<RepoFile> open_read(const std::string& p) override {
    return std::make_unique<SmbReadFile>(conn().open(p, O_RDONLY));
  }
  void remove(const std::string& p) override {
    // Looked up first so that a missing name and a folder get their own codes, ENOENT and EISDIR,
    // before unlink is tried.
    auto st = conn().stat(p);
    if (!st) fail(ENOENT, "remove", p);
    if (st->is_dir) fail(EISDIR, "remove", p);
    conn().unlink(p);
  }
  void makedirs(const std::string& p, bool exist_ok) override {
    auto parsed = parse_smb_path(p);
    if (!parsed) fail(EINVAL, "make folders", p);
    if (auto st = conn().stat(p)) {
      if (!st->is_dir || !exist_ok) fail(EEXIST, "make folders", p);
      return;
    }
    if (parsed->subpath.empty()) fail(ENOENT, "make folders", p);  // a share is never created
    make_missing(p);
  }
  // Climbs to the nearest existing folder, then creates downwards as the calls return. For
  // "\\srv\share\a\b\c" with only a present, it goes from c to b to a, stops there, and makes b,
  // then c.
  void make_missing(const std::string& p) {
    if (auto st = conn().stat(p)) {
      if (!st->is_dir) fail(ENOTDIR, "make folders", p);
      return;
    }
    auto parsed = parse_smb_path(p);
    // A subpath without a backslash lies directly under the share, so the climb ends there and
    // never asks for the share itself to be made.
    if (parsed && parsed->subpath.find('\\') != std::string::npos) make_missing(unc_parent(p));
    try {
      conn().mkdir(p);
    } catch (const fs::filesystem_error& e) {
      // EEXIST means that someone else made the folder since the stat above, which is as good as
      // having made it here.
      if (e.code().value() != EEXIST) throw;
    }
  }
  void write_from(RepoFile& in, const std::string& dst) {
    // The partial file sits in the target's own folder, so the last step is a rename and the
    // target name does not show half-written content while data is still coming in.
    const std::string temp = unc_parent(dst) + "\\" + partial_name(unc_name(dst));
    try {
      auto out = conn().open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
      std::string buf(4 * kChunk, '\0');
      while (std::size_t n = in.read(buf.data(), buf.size())) out->write_all(buf.data(), n);
      // Closed before the rename and inside the try, so that an error from close is handled like a
      // failed write.
      out->close();
      replace(temp, dst);
    } catch (...) {
      // An error while cleaning up is swallowed here, so the throw below passes on the original
      // one.
      try {
        conn().unlink(temp);
      } catch (...) {
      }
      throw;
    }
  }
  void replace(const std::string& from, const std::string& to) {
    try {
      conn().rename(from, to);
    } catch (const fs::filesystem_error& e) {
      // Only the answer that the target name is taken leads to the second way; other errors go to
      // the caller unchanged.
      if (e.code().value() != EEXIST) throw;
      conn().unlink(to);
      conn().rename(from, to);
    }
  }
  void put_local(const std::string& local_src, const std::string& dst) override {
    LocalFile in(local_src);
    write_from(in, dst);
  }
  void get_local(const std::string& src, const std::string& local_dst) override {
    auto in = open_read(src);  // opened first: a missing source creates no local file
    LocalWriter w(local_dst);
    stream_into(*in, w);
    w.commit();
  }
  void rename(const std::string& src, const std::string& dst) override { replace(src, dst); }
  // The bytes travel from the share to this machine and back, unlike S3Driver::copy, which has the
  // server copy.
  void copy(const std::string& src, const std::string& dst) override {
    auto in = open_read(src);
    write_from(*in, dst);
  }

 private:
  std::string user_, password_;
  std::shared_ptr<smb::SmbConn> conn_;
};

// ---- S3 buckets ----

struct S3Binding {
  S3Config cfg;
  std::string access_key, secret_key;
};

class S3File : public RepoFile {
 public:
  S3File(std::shared_ptr<S3Client> c, std::string key, std::int64_t size)
      : c_(std::move(c)), key_(std::move(key)), size_(size) {}
  std::size_t read(char* buf, std::size_t n) override {
    // data_ holds the object's bytes from offset_ on, and pos_ is the next unread one within it.
    // An object of 20 MiB is fetched from offsets 0, 8 and 16 MiB; after the last 4 MiB, 16 + 4
    // reaches size_ and the read returns 0. An empty object returns 0 without a request.
    if (pos_ >= static_cast<std::int64_t>(data_.size())) {
      if (offset_ + static_cast<std::int64_t>(data_.size()) >= size_) return 0;
      offset_ += static_cast<std::int64_t>(data_.size());
      data_ = c_->get_range(key_, offset_, 8 * kChunk);
      pos_ = 0;
      if (data_.empty()) return 0;
    }
    std::size_t k = std::min(n, data_.size() - static_cast<std::size_t>(pos_));
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += static_cast<std::int64_t>(k);
    return k;
  }

 private:
  std::shared_ptr<S3Client> c_;
  std::string key_;
  std::int64_t size_;
  std::string data_;
  std::int64_t offset_ = 0, pos_ = 0;
};

class S3Driver : public Driver {
 public:
  explicit S3Driver(S3Binding b) : b_(std::move(b)) {}
  S3Client& client() {
    if (!c_) c_ = std::shared_ptr<S3Client>(_client(b_.cfg, b_.access_key, b_.secret_key));
    return *c_;
  }
  std::string key_of(const std::string& p) {
    std::string rest = p.substr(5);  // after "s3://"
    auto slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    if (bucket != b_.cfg.bucket) fail(ENOENT, "no S3 repository bound for this bucket", p);
    std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
  }
  // The closing slash keeps folder "a" from also matching keys such as "ab/x"; the root needs an
  // empty prefix to match every key.
  static std::string folder_prefix(const std::string& key) { return key.empty() ? "" : key + "/"; }
  [[noreturn]] static void rethrow_as_os(const S3Error& e, const std::string& p) {
    int err = e.status() == 404 ? ENOENT : e.status() == 403 ? EACCES : e.status() == 0 ? EHOSTUNREACH : EIO;
    throw fs::filesystem_error(e.what(), p, std::error_code(err, std::generic_category()));
  }
  template <typename F>
  auto guarded(const std::string& p, F&& f) {
    // Only S3Error is translated. A filesystem_error thrown by fail inside f passes through with
    // its own code.
    try {
      return f();
    } catch (const S3Error& e) {
      rethrow_as_os(e, p);
    }
  }
  // A folder exists when at least one key starts with its prefix, so a page of one key is enough
  // to tell.
  bool has_folder(const std::string& key) {
    auto page = client().list_page(folder_prefix(key), "", "", 1);
    return !page.contents.empty();
  }
  bool exists(const std::string& p) override {
    try {
      std::string key = key_of(p);
      // The root counts as existing without a request, so true for it says nothing about whether
      // the bucket can be reached.
      if (key.empty()) return true;
      return client().head_object(key).has_value() || has_folder(key);
    } catch (const std::exception&) {
      return false;
    }
  }
  bool isdir(const std::string& p) override {
    try {
      std::string key = key_of(p);
      return key.empty() || has_folder(key);
    } catch (const std::exception&) {
      return false;
    }
  }
  Listing list_typed(const std::string& p) override {
    return guarded(p, [&] {
      std::string key = key_of(p);
      std::string pref = folder_prefix(key);
      // Every key below the folder, not one level by delimiter: some servers leave out a common
      // prefix that holds no object of its own, and a folder of folders would look empty.
      Listing out;
      std::string token;
      for (;;) {
        auto page = client().list_page(pref, "", token);
        for (const auto& o : page.contents) {
          // With the prefix "a/", the keys "a/b/1", "a/b/2" and "a/c.txt" leave "b/1", "b/2" and
          // "c.txt": one folder b and one file c.txt.
          std::string name = o.key.substr(pref.size());
          const auto slash = name.find('/');
          if (slash == std::string::npos) {
            // The name is empty for a marker object whose key is the folder's prefix itself; it is
            // not an entry of the folder.
            if (!name.empty()) out.files.push_back(name);
            continue;
          }
          name.resize(slash);
          // Keys are listed in sorted order, so all keys below one folder follow each other and
          // comparing with the last name is enough to avoid duplicates, across pages too.
          if (!name.empty() && (out.dirs.empty() || out.dirs.back() != name)) out.dirs.push_back(name);
        }
        // A server that repeats the same token would otherwise keep this loop going for ever.
        if (!page.truncated || page.next_token.empty() || page.next_token == token) break;
        token = page.next_token;
      }
      if (out.dirs.empty() && out.files.empty() && !key.empty()) {
        if (client().head_object(key)) fail(ENOTDIR, "list folder", p);
        fail(ENOENT, "list folder", p);
      }
      return out;
    });
  }
  std::vector<std::string> listdir(const std::string& p) override {
    auto l = list_typed(p);
    l.dirs.insert(l.dirs.end(), l.files.begin(), l.files.end());
    return l.dirs;
  }
  std::string child(const std::string& folder, const std::string& name) override {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
  }
  std::int64_t getsize(const std::string& p) override {
    return guarded(p, [&] {
      auto size = client().head_object(key_of(p));
      if (!size) fail(ENOENT, "size", p);
      return *size;
    });
  }
  std::unique_ptr<RepoFile> open_read(const std::string& p) override {
    // The size found here tells S3File where to stop, and a missing object fails now with ENOENT,
    // not at the first read.
    auto size = getsize(p);
    client();
    return std::make_unique<S3File>(c_, key_of(p), size);
  }
  void remove(const std::string& p) override {
    std::string key = key_of(p);
    // S3 reports success when a missing key is deleted, so the object is looked up first to report
    // an error as the other drivers do.
    if (!guarded(p, [&] { return client().head_object(key).has_value(); })) {
      fail(has_folder(key) ? EISDIR : ENOENT, "remove", p);
    }
    auto [ok, msg] = delete_key(b_.cfg, b_.access_key, b_.secret_key, key);
    if (!ok) throw fs::filesystem_error(msg, p, std::error_code(EACCES, std::generic_category()));
  }
  void makedirs(const std::string& p, bool exist_ok) override {
    // A bucket has no folders: they exist through the keys below them.
    std::string key = key_of(p);
    if (!key.empty() && guarded(p, [&] { return client().head_object(key).has_value(); }))
      fail(EEXIST, "make folders", p);
    if (!exist_ok && !key.empty() && has_folder(key)) fail(EEXIST, "make folders", p);
  }
  void put_local(const std::string& local_src, const std::string& dst) override {
    guarded(dst, [&] {
      put_file(b_.cfg, b_.access_key, b_.secret_key, local_src, key_of(dst));
      return 0;
    });
  }
  void get_local(const std::string& src, const std::string& local_dst) override {
    guarded(src, [&] {
      std::string key = key_of(src);
      // Checked before the writer is made, so a missing object leaves no local file behind.
      if (!client().head_object(key)) fail(ENOENT, "download", src);
      LocalWriter w(local_dst);
      client().get_to_fd(key, w.fd());
      w.commit();
      return 0;
    });
  }
  void rename(const std::string& src, const std::string& dst) override {
    // S3 has no rename. The copy comes first and throws on failure, so the source is removed only
    // after it succeeded.
    copy(src, dst);
    remove(src);
  }
  void copy(const std::string& src, const std::string& dst) override {
    guarded(src, [&] {
      // Both paths go through key_of, so source and target must lie in the bound bucket.
      client().copy_object(key_of(src), key_of(dst));
      return 0;
    });
  }

 private:
  S3Binding b_;
  std::shared_ptr<S3Client> c_;
};

}  // namespace

std::unique_ptr<Driver> make_local_driver() { return std::make_unique<LocalDriver>(); }
std::unique_ptr<Driver> make_smb_driver(std::string username, std::string password) {
  return std::make_unique<SmbDriver>(std::move(username), std::move(password));
}
std::unique_ptr<Driver> make_s3_driver(S3Config cfg, std::string access_key, std::string secret_key) {
  // key_of compares bucket names exactly with this configuration, so it is the normalised name
  // that paths must carry.
  return std::make_unique<S3Driver>(S3Binding{normalised(cfg), std::move(access_key), std::move(secret_key)});
}

bool is_s3_path(const std::string& path) {
  std::string t = util::trim(path);
  if (t.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i) t[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  return t.rfind("s3://", 0) == 0;
}

bool uses_smbclient_io(const std::string& path) { return !platform_is_windows() && is_smb_path(path); }

std::string _io_path(const std::string& path, const std::string& username, const std::string& password) {
  const std::string t = util::trim(path);
  if (t.empty()) return t;
  if (uses_smbclient_io(t)) {
    const std::string user = util::trim(username);
    if (!user.empty()) register_smb_session(t, user, password);
    return to_unc_path(t);
  }
  return fs::path(t).lexically_normal().string();
}

std::string _local_abs(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  // If the current folder cannot be determined, the path is kept as given and only normalised.
  return (ec ? fs::path(path) : abs).lexically_normal().string();
}

std::string join_path(const std::vector<OptText>& parts) {
  if (parts.empty()) return "";
  std::string first = util::trim(parts[0].value_or(""));
  bool share = uses_smbclient_io(first);
  for (std::size_t i = 1; i < parts.size() && !share; ++i) share = uses_smbclient_io(parts[i].value_or(""));
  // In this branch a part that starts with a slash does not begin anew: "\\srv\share\" and "/a/b/"
  // give "\\srv\share\a\b". Missing and empty parts are left out.
  if (share) {
    std::string out = first;
    for (auto& c : out)
      if (c == '/') c = '\\';
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string p = parts[i].value_or("");
      for (auto& c : p)
        if (c == '/') c = '\\';
      while (!p.empty() && p.front() == '\\') p.erase(p.begin());
      while (!p.empty() && p.back() == '\\') p.pop_back();
      if (p.empty()) continue;
      while (!out.empty() && out.back() == '\\') out.pop_back();
      out += "\\" + p;
    }
    return out;
  }
  std::string out = parts[0].value_or("");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string p = parts[i].value_or("");
    // "/data" and "/x" give "/x", while "/data" and "a" give "/data/a". An empty part still adds
    // the separator, so "/data" and "" give "/data/".
    if (!p.empty() && p.front() == '/') out = p;
    else if (out.empty() || out.back() == '/') out += p;
    else out += "/" + p;
  }
  return out;
}

// The walk keeps its own copy of the repository, so the caller's may go away in the meantime.
// stack holds the folders still to be listed, in the driver's path form.
struct RepoWalk::State {
  std::unique_ptr<Repository> repo;
  std::string path;
  bool started = false;
  std::unique_ptr<Driver> driver;
  std::vector<std::string> stack;
};

RepoWalk::RepoWalk(const Repository& repo, std::string path) : s_(std::make_unique<State>()) {
  s_->repo = std::make_unique<Repository>(repo);
  s_->path = std::move(path);
}
// Defaulted here because State is complete only in this file, and the unique_ptr needs the full
// type to delete it. A walk that was moved from has no State, so next must not be called on it.
RepoWalk::~RepoWalk() = default;
RepoWalk::RepoWalk(RepoWalk&&) noexcept = default;

// The first call does the connecting, and if that fails the walk ends at once, just like one over
// an empty path. Returned folders are in the driver's path form, not the form the walk was given.
std::optional<WalkEntry> RepoWalk::next() {
  if (!s_->started) {
    s_->started = true;
    if (s_->path.empty()) return std::nullopt;
    try {
      auto [driver, io] = s_->repo->target(s_->path);
      s_->driver = std::move(driver);
      s_->stack.push_back(io);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  while (!s_->stack.empty()) {
    std::string folder = s_->stack.back();
    s_->stack.pop_back();
    Listing l;
    try {
      l = s_->driver->list_typed(folder);
    } catch (const std::exception&) {
      continue;  // unreadable folders are skipped with their subtree
    }
    // Pushed in reverse because the stack hands out the last one first: for a and b, b goes in
    // before a, so a and its whole subtree come before b.
    for (auto it = l.dirs.rbegin(); it != l.dirs.rend(); ++it) {
      if (std::find(l.no_enter.begin(), l.no_enter.end(), *it) != l.no_enter.end()) continue;
      s_->stack.push_back(s_->driver->child(folder, *it));
    }
    return WalkEntry{folder, l.dirs, l.files};
  }
  return std::nullopt;
}

void _upload_local_to_smb(const std::string& local_src, const std::string& dst_stored, const std::string& username,
                          const std::string& password) {
  const std::string user = util::trim(username);
  const std::string& pw = password;
  if (user.empty()) throw std::runtime_error("SMB upload requires repository username (Settings → Repositories).");
  if (!refresh_smb_session(dst_stored, user, pw))
    throw std::runtime_error("Cannot refresh SMB session for upload to " + dst_stored);
  // Each attempt uses a new SmbDriver and reads the local file from its start, so nothing of a
  // half-sent first attempt is carried over.
  auto attempt = [&] {
    std::string dst = _io_path(dst_stored, user, pw);
    SmbDriver(user, pw).put_local(_local_abs(local_src), dst);
  };
  try {
    attempt();
  } catch (const fs::filesystem_error& e) {
    // A logon refused by the server (classified by its code, not its text) gets one fresh session.
    const int err = e.code().value();
    if (err != EACCES && err != EPERM) throw;
    if (!refresh_smb_session(dst_stored, user, pw))
      std::throw_with_nested(std::runtime_error(std::string("SMB authentication failed during upload: ") + e.what()));
    attempt();
  }
}

UsageTriple volume_usage(const std::string& path, const std::string& username, const std::string& password) {
  if (path.empty()) return {};
  if (is_smb_path(path)) {
    const std::string root = _smb_share_root(path);
    const std::string user = util::trim(username);
    const std::string& pw = password;
    if (!user.empty()) register_smb_session(root, user, pw);
    if (uses_smbclient_io(path)) {
      std::string unc = _io_path(root, user, pw);
      try {
        auto v = smb::make_conn(user, pw)->statvfs(unc);
        // A share that reports no size gives zeros, the same result as one that cannot be read.
        if (v.total <= 0) return {};
        return {v.total, std::max<std::int64_t>(0, v.total - v.free), v.free};
      } catch (const std::exception& e) {
        spdlog::debug("volume_usage stat_volume {}: {}", unc, e.what());
        return {};
      }
    }
    // Reached only on Windows, where the system opens share paths itself and libsmbclient is not
    // used.
    std::error_code ec;
    auto sp = fs::space(root, ec);
    if (ec) {
      spdlog::debug("volume_usage GetDiskFreeSpaceEx {}: {}", root, ec.message());
      return {};
    }
    auto total = static_cast<std::int64_t>(sp.capacity), free = static_cast<std::int64_t>(sp.free);
    return {total, total - free, free};
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) fail(errno, "disk usage", path);
  // Free counts the blocks open to ordinary users, used counts all that are taken, so the two may
  // add up to less than total. With 4096-byte blocks, 1000 in all, 200 free and 150 of them
  // available, used is 3276800, free 614400 and total 4096000.
  const auto frag = static_cast<std::int64_t>(st.f_frsize);
  return {static_cast<std::int64_t>(st.f_blocks) * frag, static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * frag,
          static_cast<std::int64_t>(st.f_bavail) * frag};
}

UsageTriple reconcile_repo_disk_usage(std::int64_t total, std::int64_t vol_used, std::int64_t free,
                                      std::int64_t used_by_backups) {
  if (total <= 0) return {total, vol_used, free};
  // The volume may exceed the backups by 5% of its size, or by 256 MiB on volumes under 5 GiB. On
  // 100 GiB with 10 GiB of backups, 14 GiB used is kept, but 80 GiB lies above 15 and is replaced
  // by 10.
  const std::int64_t margin = std::max<std::int64_t>(268435456LL, total / 20);
  if (vol_used <= used_by_backups + margin) return {total, vol_used, free};
  // The pool's "used" is not this repository's, but its free space is what the share can still
  // take: keep the share's own figure, never total minus the backups.
  const std::int64_t used = std::max<std::int64_t>(0, used_by_backups);
  // Free is capped so that used and free together stay within total. The inner max matters when
  // the backups exceed total: std::clamp needs an upper bound that is not below the lower one.
  return {total, used, std::clamp<std::int64_t>(free, 0, std::max<std::int64_t>(0, total - used))};
}

}  // namespace brenmoor::storage
