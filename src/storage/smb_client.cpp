#include "storage/smb_client.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <system_error>

#include "storage/repo_access.h"
#include "storage/uri.h"

namespace brenmoor::storage::smb {

namespace {
// Used by to_url when a path names no port of its own. It is atomic because URLs may be built on
// other threads while it is set.
std::atomic<int> g_port{0};

// The library context keeps a raw pointer to this struct, so it must stay at one address for as
// long as the context lives.
struct Creds {
  std::string username, password;
};

// Debian's libsmbclient is built without its thread support: every call pushes and pops a memory
// frame on one process-wide stack, so calls from two threads at once (a plan backs servers up in
// parallel) corrupt it. Each call into the library holds this lock; a file's chunks interleave.
std::recursive_mutex& library_lock() {
  // Allocated once and deliberately not deleted, so a connection or file destroyed during process
  // exit still finds a live mutex.
  static auto* m = new std::recursive_mutex();
  return *m;
}

// `len` counts the terminator: with len 4, "abcdef" is cut to "abc" plus the zero byte. A length
// of 0 or less writes nothing.
void copy_field(char* out, int len, const std::string& v) {
  if (len <= 0) return;
  std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
}

// Fills the library's login buffers. The login given to the connection wins; only when its user
// name is empty is the one registered for the server taken, and then the password comes from there
// too, so the two are not mixed.
void auth_fn(SMBCCTX* ctx, const char* server, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
             int pwlen) {
  auto* c = static_cast<Creds*>(smbc_getOptionUserData(ctx));
  std::string user = c ? c->username : "";
  std::string pass = c ? c->password : "";
  if (user.empty() && server) {
    if (auto reg = registered_smb_credentials(server)) {
      user = reg->first;
      pass = reg->second;
    }
  }
  // "CORP\ann" is split at the first backslash into workgroup "CORP" and user "ann".
  std::string domain;
  if (auto slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  // Without a domain the workgroup already in the buffer is kept. It goes through a temporary
  // string because copying the buffer onto itself with memcpy would overlap.
  copy_field(wg, wglen, domain.empty() ? std::string(wg ? wg : "") : domain);
  copy_field(un, unlen, user);
  copy_field(pw, pwlen, pass);
}

}  // namespace

void set_port(int port) { g_port = port; }

// An `err` of 0 is reported as EIO, so the exception does not carry a code that means success.
void throw_errno(int err, const std::string& what, const std::string& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err ? err : EIO, std::generic_category()));
}

std::optional<std::pair<std::string, int>> split_server_port(const std::string& server) {
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    // A closing bracket at index 1 means "[]", which holds no address.
    if (close == std::string::npos || close < 2) return std::nullopt;
    for (std::size_t i = 1; i < close; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(server[i])) && server[i] != ':' && server[i] != '.')
        return std::nullopt;
    if (close + 1 != server.size() && server[close + 1] != ':') return std::nullopt;
  }
  // In "[fe80::1]:1445" the last colon follows the "]" and starts a port. In "[fe80::1]" the last
  // colon lies inside the brackets, so the whole text is the host and the port is 0. An empty
  // server has no colon, so the test ends before front() is called.
  std::size_t colon = server.rfind(':');
  // A bare IPv6 address has colons of its own; only a bracketed one takes a port.
  if (colon == std::string::npos || (server.front() != '[' && server.find(':') != colon) ||
      (server.front() == '[' && server[colon - 1] != ']')) {
    if (server.empty()) return std::nullopt;
    return std::make_pair(server, 0);
  }
  // Five digits at most keep std::stoi in range: 99999 still converts and is then refused by the
  // range check. "nas:" fails here because its port is empty.
  const std::string host = server.substr(0, colon), digits = server.substr(colon + 1);
  if (host.empty() || digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const int port = std::stoi(digits);
  if (port < 1 || port > 65535) return std::nullopt;
  return std::make_pair(host, port);
}

std::string to_url(const std::string& unc) {
  auto parsed = parse_smb_path(unc);
  if (!parsed) throw_errno(EINVAL, "invalid share path", unc);
  auto server = split_server_port(parsed->server);
  if (!server) throw_errno(EINVAL, "the port in the share path is no number from 1 to 65535", unc);
  // The library decodes %XX; separators become "/".
  auto enc = [](std::string s) {
    for (auto& ch : s)
      if (ch == '\\') ch = '/';
    return percent_encode(s, "-._~!$&'()*+,;=@/");
  };
  // Brackets of an IPv6 address stay as they are.
  const bool v6 = server->first.front() == '[';
  std::string url = "smb://" + (v6 ? server->first : enc(server->first));
  // The port in the path comes first, then the one from set_port; when both are 0 none is written
  // and the library uses its default.
  if (int p = server->second ? server->second : g_port.load()) url += ":" + std::to_string(p);
  url += "/" + enc(parsed->share);
  if (!parsed->subpath.empty()) url += "/" + enc(parsed->subpath);
  return url;
}

struct SmbConn::Impl {
  SMBCCTX* ctx = nullptr;
  Creds creds;
};

// The options are set before smbc_init_context. Until `ctx` is stored at the end, a failure must
// free the context by hand, because the destructor does not run for an object whose constructor
// threw.
SmbConn::SmbConn(std::string username, std::string password) : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  impl_->creds = {std::move(username), std::move(password)};
  SMBCCTX* ctx = smbc_new_context();
  if (!ctx) throw_errno(errno ? errno : ENOMEM, "SMB client library could not be started", "");
  smbc_setOptionUserData(ctx, &impl_->creds);
  smbc_setFunctionAuthDataWithContext(ctx, auth_fn);
  // The timeout is in milliseconds, so 120000 is two minutes.
  smbc_setTimeout(ctx, 120000);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 1);
  // A refused login then fails instead of being retried as an anonymous one.
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smbc_setOptionUseCCache(ctx, 0);
  smbc_setDebug(ctx, 0);
  if (!smbc_init_context(ctx)) {
    // Saved first, since freeing the context may change errno.
    int err = errno;
    smbc_free_context(ctx, 1);
    throw_errno(err, "SMB client library could not be initialised", "");
  }
  impl_->ctx = ctx;
}

// The second argument makes the library shut the context down even if something in it is still in
// use.
SmbConn::~SmbConn() {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  if (impl_ && impl_->ctx) smbc_free_context(impl_->ctx, 1);
}

// ENOENT and ENOTDIR both mean nothing is there. Other errors throw, so a caller can tell a
// missing file from an unreachable server.
std::optional<Stat> SmbConn::stat(const std::string& unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  struct stat st {};
  std::string url = to_url(unc);
  errno = 0;
  if (smbc_getFunctionStat(impl_->ctx)(impl_->ctx, url.c_str(), &st) < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw_errno(err, "SMB stat", unc);
  }
  return Stat{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

std::vector<Entry> SmbConn::listdir(const std::string& unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string url = to_url(unc);
  errno = 0;
  SMBCFILE* dir = smbc_getFunctionOpendir(impl_->ctx)(impl_->ctx, url.c_str());
  if (!dir) throw_errno(errno, "SMB list folder", unc);
  std::vector<Entry> out;
  while (smbc_dirent* d = smbc_getFunctionReaddir(impl_->ctx)(impl_->ctx, dir)) {
    std::string name = d->name;
    if (name == "." || name == "..") continue;
    // Shares count as folders, because listing a server's root yields shares instead of
    // directories.
    out.push_back({name, d->smbc_type == SMBC_DIR || d->smbc_type == SMBC_FILE_SHARE});
  }
  smbc_getFunctionClosedir(impl_->ctx)(impl_->ctx, dir);
  return out;
}

void SmbConn::mkdir(const std::string& unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string url = to_url(unc);
  errno = 0;
  if (smbc_getFunctionMkdir(impl_->ctx)(impl_->ctx, url.c_str(), 0755) < 0) throw_errno(errno, "SMB mkdir", unc);
}

void SmbConn::unlink(const std::string& unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string url = to_url(unc);
  errno = 0;
  if (smbc_getFunctionUnlink(impl_->ctx)(impl_->ctx, url.c_str()) < 0) throw_errno(errno, "SMB delete", unc);
}

// Both URLs use the same context, so one login covers both paths; an error names only the source.
void SmbConn::rename(const std::string& from_unc, const std::string& to_unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string a = to_url(from_unc), b = to_url(to_unc);
  errno = 0;
  if (smbc_getFunctionRename(impl_->ctx)(impl_->ctx, a.c_str(), impl_->ctx, b.c_str()) < 0)
    throw_errno(errno, "SMB rename", from_unc);
}

Volume SmbConn::statvfs(const std::string& unc) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string url = to_url(unc);
  struct statvfs st {};
  errno = 0;
  if (smbc_getFunctionStatVFS(impl_->ctx)(impl_->ctx, url.data(), &st) < 0) throw_errno(errno, "SMB statvfs", unc);
  // libsmbclient fills f_bsize with the sector size and f_frsize with sectors per allocation unit.
  const auto frag = static_cast<std::int64_t>(st.f_bsize) * static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : 1);
  // With a sector size of 512 and 8 sectors per unit, `frag` is 4096, and 1000 blocks make 4096000
  // bytes. Free space is taken from f_bavail, the blocks available to this user.
  return {static_cast<std::int64_t>(st.f_blocks) * frag, static_cast<std::int64_t>(st.f_bavail) * frag};
}

// shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the connection.
std::unique_ptr<SmbFile> SmbConn::open(const std::string& unc, int flags, mode_t mode) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  std::string url = to_url(unc);
  errno = 0;
  SMBCFILE* f = smbc_getFunctionOpen(impl_->ctx)(impl_->ctx, url.c_str(), flags, mode);
  if (!f) throw_errno(errno, "SMB open", unc);
  return std::make_unique<SmbFile>(shared_from_this(), f, unc);
}

// Returned as void* so that the header needs no libsmbclient types.
void* SmbConn::context() const { return impl_->ctx; }

std::shared_ptr<SmbConn> make_conn(std::string username, std::string password) {
  return std::make_shared<SmbConn>(std::move(username), std::move(password));
}

SmbFile::SmbFile(std::shared_ptr<SmbConn> conn, void* handle, std::string unc)
    : conn_(std::move(conn)), handle_(handle), unc_(std::move(unc)) {}

// `conn_` is destroyed only after this body, so the context is still valid while the handle is
// closed.
SmbFile::~SmbFile() {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  if (handle_) {
    auto* ctx = static_cast<SMBCCTX*>(conn_->context());
    smbc_getFunctionClose(ctx)(ctx, static_cast<SMBCFILE*>(handle_));
  }
}

std::size_t SmbFile::read(char* buf, std::size_t n) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  auto* ctx = static_cast<SMBCCTX*>(conn_->context());
  errno = 0;
  ssize_t got = smbc_getFunctionRead(ctx)(ctx, static_cast<SMBCFILE*>(handle_), buf, n);
  if (got < 0) throw_errno(errno, "SMB read", unc_);
  return static_cast<std::size_t>(got);
}

// The library may take fewer bytes than offered: of 100 bytes it might accept 60, and the loop
// then sends the other 40. A result of 0 counts as a failure, or the loop would never end.
void SmbFile::write_all(const char* buf, std::size_t n) {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  auto* ctx = static_cast<SMBCCTX*>(conn_->context());
  while (n > 0) {
    errno = 0;
    ssize_t put = smbc_getFunctionWrite(ctx)(ctx, static_cast<SMBCFILE*>(handle_), buf, n);
    if (put <= 0) throw_errno(errno ? errno : EIO, "SMB write", unc_);
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
}

void SmbFile::close() {
  std::lock_guard<std::recursive_mutex> library(library_lock());
  if (!handle_) return;
  auto* ctx = static_cast<SMBCCTX*>(conn_->context());
  auto* h = static_cast<SMBCFILE*>(handle_);
  // Cleared before the call, so the destructor does not close the handle again when this close
  // fails; a second close() returns at once.
  handle_ = nullptr;
  errno = 0;
  if (smbc_getFunctionClose(ctx)(ctx, h) < 0) throw_errno(errno, "SMB close", unc_);
}

}  // namespace brenmoor::storage::smb
