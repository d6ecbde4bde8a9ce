/*
 * Carries out file operations for a repository through one handle that holds its root and login,
 * or its bucket configuration and keys. The factories fill the handle, with open going through
 * from_record after reading the stored row. Most operations pass their path to target(), which
 * picks a driver by the form of that path and supplies the handle's login. transfer() joins two
 * such places and carries put, get, move and copy. exists and isdir turn errors into false, while
 * the other file operations let them through.
 */
#include "storage/repository.h"

#include "base/translations.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "metadata/repositories.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "util/text.h"

namespace brenmoor::storage {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Where a path of one operation lives; a transfer between two of them crosses a local file.
enum class Place { local, share, bucket };
// Decides by the path alone, not by the kind of the handle; whatever matches neither test goes to
// the local driver.
Place place_of(const std::string& p) {
  if (is_s3_path(p)) return Place::bucket;
  if (uses_smbclient_io(p)) return Place::share;
  return Place::local;
}

std::string bucket_root(const S3Config& cfg) { return "s3://" + cfg.bucket + (cfg.prefix.empty() ? "" : "/" + cfg.prefix); }

}  // namespace

std::string kind_text(Kind kind) { return kind == Kind::s3 ? "s3" : "filesystem"; }

// Text other than "s3", including empty text, means a filesystem repository. Case and outer spaces
// are ignored, so " S3 " is a bucket.
Kind kind_from_text(const std::string& text) {
  return util::lower_ascii(util::trim(text)) == "s3" ? Kind::s3 : Kind::filesystem;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {Kind::filesystem, Kind::s3};
  return all;
}

// Stores the values without checking or contacting the root. bucket_ stays null, and that is how
// the other methods recognise a folder or share.
Repository Repository::at_root(std::string root, OptText username, OptText password, std::optional<long long> id) {
  Repository r;
  r.id_ = id;
  r.root_ = std::move(root);
  r.username_ = std::move(username);
  r.password_ = std::move(password);
  return r;
}

Repository Repository::in_bucket(const S3Config& cfg, std::string access_key, std::string secret_key) {
  Repository r;
  const S3Config n = normalised(cfg);
  // Built from the normalised configuration that the driver also receives, so root and driver
  // agree on the prefix.
  r.root_ = bucket_root(n);
  // The keys are copied here before they are moved into the Bucket below; the other order would
  // leave the login empty.
  r.username_ = access_key;
  r.password_ = secret_key;
  r.bucket_ = std::make_shared<const Bucket>(Bucket{n, std::move(access_key), std::move(secret_key)});
  return r;
}

Repository Repository::from_record(const RepositoryRecord& record) {
  Repository r;
  if (kind_from_text(record.storage_type) == Kind::s3)
    r = in_bucket(parse_s3_config(record.config_json), record.username.value_or(""), record.password.value_or(""));
  else
    r = at_root(record.path, record.username, record.password);
  // Set here for both kinds, since neither factory call above passes the id on.
  r.id_ = record.id;
  return r;
}

std::optional<Repository> Repository::open(long long id) { return open(std::to_string(id)); }

std::optional<Repository> Repository::open(const std::string& text) {
  auto stored = metadata::get_stored_repository(text);  // one read: every page view opens some
  if (!stored) return std::nullopt;
  RepositoryRecord rec;
  rec.id = std::stoll(util::trim(text));  // a row was found: the text is a whole number
  rec.path = stored->path;
  rec.storage_type = stored->storage_type;
  // A bucket may have an empty path because its root is derived from the configuration; a folder
  // or share has nothing else to go by.
  if (rec.path.empty() && kind_from_text(rec.storage_type) != Kind::s3) return std::nullopt;
  rec.username = stored->credentials.username;
  rec.password = stored->credentials.password;
  if (kind_from_text(rec.storage_type) == Kind::s3)
    rec.config_json = metadata::parse_s3_config(stored->config_json).dump();
  return from_record(rec);
}

// place_of asks uses_smbclient_io instead of is_smb_path, so the two tests are not
// interchangeable.
bool on_local_disk(const std::string& path) { return !is_s3_path(path) && !is_smb_path(path); }

bool Repository::remote() const { return bucket_ || is_smb_path(root_); }
bool Repository::folders_implicit() const { return bucket_ != nullptr; }
bool Repository::off_site() const { return bucket_ != nullptr; }

std::optional<std::string> Repository::local_path(const std::string& path) const {
  if (path.empty() || !on_local_disk(path)) return std::nullopt;
  return path;
}

std::string Repository::local_root(std::string_view refusal, std::string_view bucket_refusal) const {
  if (bucket_) throw WriteRefused(std::string(bucket_refusal));
  // A relative root is refused as well, since its meaning would change with the working directory.
  if (root_.empty() || !on_local_disk(root_) || !fs::path(root_).is_absolute()) throw WriteRefused(std::string(refusal));
  return root_;
}

std::string Repository::path(const std::vector<OptText>& parts) const {
  std::vector<OptText> all{OptText(root_)};
  all.insert(all.end(), parts.begin(), parts.end());
  return join(all);
}

std::string Repository::join(const std::vector<OptText>& parts) const {
  // A bucket handle also joins ordinary paths, such as a local working folder, so the form of the
  // first part decides as well.
  if (!bucket_ || parts.empty() || !is_s3_path(parts[0].value_or(""))) return join_path(parts);
  // Keys: each part below the folder with "\" read as "/" and its slashes trimmed; a part that
  // starts with "/" stays below the folder instead of leaving the bucket.
  std::string out = util::trim(parts[0].value_or(""));
  while (out.size() > 5 && out.back() == '/') out.pop_back();
  // The empty configuration adds no prefix, because the first part already contains it.
  const std::string rest = object_key(S3Config{}, std::vector<OptText>(parts.begin() + 1, parts.end()));
  return rest.empty() ? out : out + "/" + rest;
}

// Gives different spellings of one location the same text. The leading "s3:", "smb:" or "file:"
// keeps places of different kinds apart.
std::string Repository::place(const std::string& p) const {
  if (bucket_ && is_s3_path(p)) {
    std::string rest = util::trim(p).substr(5);
    const auto slash = rest.find('/');
    const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return "s3:" + util::lower_ascii(bucket_->cfg.endpoint) + "/" + bucket_->cfg.bucket + "/" + key;
  }
  if (is_smb_path(p)) {
    std::string out = util::lower_ascii(p);
    for (auto& c : out)
      if (c == '\\') c = '/';
    if (out.rfind("smb://", 0) == 0) out = "//" + out.substr(6);
    while (out.size() > 2 && out.back() == '/') out.pop_back();
    return "smb:" + out;
  }
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so a file
  // not yet written can be compared too. On an error the path is only tidied as text.
  auto canon = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return "file:" + (ec ? fs::path(p).lexically_normal().string() : canon.string());
}

std::pair<bool, std::string> Repository::test_access(const std::optional<std::string>& lang) const {
  if (bucket_) {
    auto result = test_s3_access(bucket_->cfg, bucket_->access_key, bucket_->secret_key);
    // Say what was checked: the bucket answered and its listing opened; writing was not tried.
    if (result.first && lang)
      result.second = base::get_text(*lang, "OK: bucket {bucket} answered and its files under {prefix} could be listed with this key.",
                                     {{"bucket", bucket_->cfg.bucket},
                                      {"prefix", bucket_->cfg.prefix.empty() ? "/" : bucket_->cfg.prefix}});
    return result;
  }
  return test_repository_access(root_, username_.value_or(""), password_.value_or(""), lang);
}

bool Repository::reachable() const {
  // Runs the whole bucket test on each call, so it costs a request and is no cheap flag.
  if (bucket_) return test_access().first;
  return ensure_repo_access(root_, username_, password_);
}

void Repository::check_writable() const {
  // Returning quietly proves nothing for a bucket or local root; only a share is tried here.
  if (bucket_ || !is_smb_path(root_)) return;
  const std::string user = util::trim(username_.value_or(""));
  if (user.empty())
    throw WriteRefused(
        "SMB repository requires username and password (Settings → Repositories). Docker cannot use Windows "
        "logged-in user.");
  if (!ensure_repo_access(root_, user, password_.value_or("")))
    throw WriteRefused(
        "Cannot access SMB repository from Docker. Check NAS credentials, path \\\\host\\share, and outbound "
        "TCP 445 from the container.");
}

// Returns a changed copy and leaves this handle as it was, so the upload has to use the result.
Repository Repository::renewed_for_upload() const {
  if (bucket_ || !is_smb_path(root_)) return *this;
  Repository r = *this;
  auto fresh = metadata::_reload_repo_credentials(id_ ? std::to_string(*id_) : "");
  // User and password are taken over as a pair; without a stored user name the handle keeps the
  // login it has.
  if (fresh.username && !util::trim(*fresh.username).empty()) {
    r.username_ = *fresh.username;
    r.password_ = fresh.password.value_or("");
  }
  const std::string user = util::trim(r.username_.value_or(""));
  const std::string password = r.password_.value_or("");
  if (user.empty())
    throw WriteRefused(
        "SMB repository requires username and password (Settings → Repositories). Docker cannot use Windows "
        "logged-in user.");
  if (!refresh_smb_session(root_, user, password))
    throw WriteRefused("Cannot refresh SMB session before upload. Check NAS credentials in Settings → Repositories.");
  // Keeps the trimmed user name, so later operations log in exactly as the refreshed session did.
  r.username_ = user;
  r.password_ = password;
  return r;
}

// Returns a driver together with the path in the form that driver expects. Callers must use the
// returned path, since a share path goes through _io_path and a bucket path is trimmed.
std::pair<std::unique_ptr<Driver>, std::string> Repository::target(const std::string& p) const {
  switch (place_of(p)) {
    case Place::bucket:
      // A bucket path needs the keys of a bucket handle. exists and isdir turn this error into
      // false.
      if (!bucket_) fail(ENOENT, "no S3 repository for this path", p);
      return {make_s3_driver(bucket_->cfg, bucket_->access_key, bucket_->secret_key), util::trim(p)};
    case Place::share: {
      // The login inside the handle, never the calling thread's.
      const std::string user = util::trim(username_.value_or("")), pw = password_.value_or("");
      return {make_smb_driver(user, pw), _io_path(p, user, pw)};
    }
    case Place::local:
      break;
  }
  return {make_local_driver(), p};
}

// False can also mean that the login or the connection failed, so it does not prove the file is
// absent.
bool Repository::exists(const std::string& p) const {
  if (p.empty()) return false;
  try {
    auto [d, io] = target(p);
    return d->exists(io);
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::isdir(const std::string& p) const {
  if (p.empty()) return false;
  try {
    auto [d, io] = target(p);
    return d->isdir(io);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> Repository::listdir(const std::string& p) const {
  auto [d, io] = target(p);
  return d->listdir(io);
}

std::int64_t Repository::size(const std::string& p) const {
  auto [d, io] = target(p);
  return d->getsize(io);
}

// The driver is destroyed when this returns, so the file object must not depend on it.
std::unique_ptr<RepoFile> Repository::open_read(const std::string& p) const {
  auto [d, io] = target(p);
  return d->open_read(io);
}

void Repository::remove(const std::string& p) const {
  auto [d, io] = target(p);
  d->remove(io);
}

namespace {
// Where a name becomes a path: a name that is no UTF-8 (a database name posted as %FF) would leave
// a folder or file that no list shows truly and no share or bucket names alike.
void refuse_unless_utf8(const std::string& p) {
  // Compares the name with its cleaned copy; a difference means invalid bytes. The message shows
  // the cleaned copy, so it is itself valid text.
  if (util::valid_utf8(p) != p)
    throw std::invalid_argument("A name that is not valid UTF-8 cannot become a path: " +
                                util::valid_utf8(p));
}
}  // namespace

void Repository::makedirs(const std::string& p, bool exist_ok) const {
  // Checked before a driver is made, so a refused name creates nothing. Reading and removing skip
  // this check and still accept such names.
  refuse_unless_utf8(p);
  auto [d, io] = target(p);
  d->makedirs(io, exist_ok);
}

RepoWalk Repository::walk(const std::string& p) const { return RepoWalk(*this, p); }

void Repository::transfer(const std::string& src, const std::string& dst, bool move) const {
  refuse_unless_utf8(dst);
  const Place ps = place_of(src), pd = place_of(dst);
  // Within one place the source's driver does all the work; the second target() call only supplies
  // the converted destination path.
  if (ps == pd) {
    auto [s, s_io] = target(src);
    auto [d, d_io] = target(dst);
    if (move) s->rename(s_io, d_io);
    else s->copy(s_io, d_io);
    return;
  }
  if (ps == Place::local) {
    if (pd == Place::share) {
      _upload_local_to_smb(src, dst, username_.value_or(""), password_.value_or(""));
    } else {
      auto [d, d_io] = target(dst);
      d->put_local(src, d_io);
    }
    // The source goes only after the upload returned without an error. If removing it fails, this
    // throws although the destination is already complete.
    if (move && ::unlink(src.c_str()) != 0) fail(errno, "remove after move", src);
    return;
  }
  if (pd == Place::local) {
    auto [s, s_io] = target(src);
    s->get_local(s_io, dst);
    // Removed only after the download succeeded, so a failed move leaves the source in place.
    if (move) s->remove(s_io);
    return;
  }
  // Only share to bucket and bucket to share get this far; a caller needs one transfer to a local
  // file and a second one from it.
  fail(EXDEV, "transfer between a share and a bucket goes through a local file", src);
}

void Repository::put(const std::string& local_src, const std::string& dst, const PutOptions& options) const {
  // With remove_source set this is a move, so the local file is gone after a successful upload.
  transfer(local_src, dst, options.remove_source);
}

void Repository::get(const std::string& src, const std::string& local_dst) const {
  transfer(src, local_dst, false);
}

void Repository::move(const std::string& src, const std::string& dst) const { transfer(src, dst, true); }
void Repository::copy(const std::string& src, const std::string& dst) const { transfer(src, dst, false); }

UsageTriple Repository::usage() const {
  // A bucket has no volume to ask, so nothing is contacted.
  if (bucket_) return {};
  return volume_usage(root_, username_.value_or(""), password_.value_or(""));
}

std::vector<std::pair<std::string, std::int64_t>> Repository::object_sizes() const {
  // An empty list also results for a folder or share, so it does not by itself mean an empty
  // bucket.
  if (!bucket_) return {};
  return bucket_object_sizes(bucket_->cfg, bucket_->access_key, bucket_->secret_key);
}

std::optional<S3Config> Repository::s3_config() const {
  if (!bucket_) return std::nullopt;
  // A copy of the configuration as in_bucket normalised it, which may differ from the stored text.
  return bucket_->cfg;
}

}  // namespace brenmoor::storage
