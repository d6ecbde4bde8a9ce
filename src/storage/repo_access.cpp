/*
 * Parses share paths and proves that a repository path can be used with a given login.
 * parse_smb_path() feeds the rest, and the proof is a stat of the share root over a fresh
 * connection, or `net use` when platform_is_windows() says so. Proven logins go into the session
 * maps and prepared paths into a separate cache, each under its own lock. No lock is held during
 * network work, so a slow server does not block callers asking about another one.
 * test_repository_access() bypasses both stores and reports the current state.
 */
#include "storage/repo_access.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/translations.h"
#include "storage/smb_client.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::storage {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 letters have where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// (server lower-cased, user, password digest): proven sessions; the password itself is kept only
// in the per-server credentials the library's auth callback offers.
using SessionKey = std::tuple<std::string, std::string, std::string>;
// Guards both g_sessions and g_server_creds, so a session and its server's credentials are changed
// together.
std::mutex g_sessions_lock;
std::set<SessionKey> g_sessions;
// Holds one login per lower-cased server: registering a second user for the same server replaces
// the first here, while g_sessions can hold both.
std::map<std::string, std::pair<std::string, std::string>> g_server_creds;

// Prepared paths, keyed by path and credentials so other credentials are checked afresh.
std::mutex g_cache_lock;
// Holds successes only; entries stay until _reset_path_cache() clears them.
std::map<std::tuple<std::string, std::string, std::string>, std::string> g_path_cache;

std::mutex g_platform_lock;
// nullopt leaves the answer to the platform the code was built for.
std::optional<bool> g_windows_override;

std::string digest(const std::string& password) { return util::sha256_hex(password); }

std::string share_root_of(const SmbPath& p) { return "\\\\" + p.server + "\\" + p.share; }

// Linux form of the authorisation: a connection with exactly these credentials to the share root.
bool smb_root_reachable(const SmbPath& p, const std::string& user, const std::string& password,
                        std::string* error) {
  // A failed connection and a missing share both come back as false, with the reason in *error
  // when the caller passed one, so callers need no handler for filesystem_error.
  try {
    auto conn = smb::make_conn(user, password);
    auto st = conn->stat(share_root_of(p));
    if (!st || !st->is_dir) {
      if (error) *error = "share not found: " + share_root_of(p);
      return false;
    }
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    if (error) *error = e.code().message() + " (" + share_root_of(p) + ")";
    return false;
  }
}

std::string normalise_local(const std::string& trimmed) {
  // Works on the text alone: "/srv/a/../b" becomes "/srv/b" without touching the disk, and
  // symbolic links are not resolved.
  return std::filesystem::path(trimmed).lexically_normal().string();
}

}  // namespace

std::size_t SmbPathHash::operator()(const SmbPath& p) const {
  std::hash<std::string> h;
  // The shifts make the result depend on position, so swapping server and share normally gives
  // another hash. Letter case counts, as it does in operator==.
  return h(p.server) ^ (h(p.share) << 1) ^ (h(p.subpath) << 2);
}

std::optional<SmbPath> parse_smb_path(const std::string& path) {
  std::string t = util::trim(path);
  if (t.empty()) return std::nullopt;
  for (auto& c : t)
    if (c == '/') c = '\\';
  // The URL form reads what follows the scheme as server, share and sub-path.
  if (lower(t).rfind("smb:\\\\", 0) == 0) t = t.substr(4);
  if (t.rfind("\\\\", 0) != 0) return std::nullopt;
  t = t.substr(2);
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : t) {
    if (c == '\\') {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  // A server alone, such as "//nas", names no share and is refused.
  if (pieces.size() < 2) return std::nullopt;
  SmbPath out{pieces[0], pieces[1], ""};
  // The separator goes in from the second sub-path piece on, so "db" and "full" give "db\full"
  // with no leading backslash.
  for (std::size_t i = 2; i < pieces.size(); ++i) out.subpath += (i > 2 ? "\\" : "") + pieces[i];
  return out;
}

std::string to_unc_path(const std::string& path) {
  auto p = parse_smb_path(path);
  if (!p) return path;
  std::string out = share_root_of(*p);
  if (!p->subpath.empty()) out += "\\" + p->subpath;
  return out;
}

std::string _smb_share_root(const std::string& path) {
  auto p = parse_smb_path(path);
  return p ? share_root_of(*p) : util::trim(path);
}

// Looks the login up, proves it against the share root if it is new or forced, and records it only
// after that proof. The lock is released in between, so two threads may prove the same login at
// once; both then store the same values.
bool register_smb_session(const std::string& path, const std::optional<std::string>& username,
                          const std::optional<std::string>& password, bool force) {
  auto p = parse_smb_path(path);
  // The user name is trimmed but the password is used as given, because spaces may belong to it.
  const std::string user = util::trim(username.value_or(""));
  if (!p || user.empty()) {
    spdlog::warn("register_smb_session: brak użytkownika dla {}", path);
    return false;
  }
  const std::string pw = password.value_or("");
  const std::string server = lower(p->server);
  SessionKey key{server, user, digest(pw)};
  {
    std::lock_guard<std::mutex> g(g_sessions_lock);
    if (!force && g_sessions.count(key)) return true;
    if (force) {
      // Each operation holds its own connection, so dropping the server's session here never
      // cuts off a running transfer.
      g_sessions.erase(key);
      g_server_creds.erase(server);
    }
  }
  std::string error;
  if (!smb_root_reachable(*p, user, pw, &error)) {
    spdlog::warn("register_smb_session {}: {}", p->server, error);
    std::lock_guard<std::mutex> g(g_sessions_lock);
    g_sessions.erase(key);
    return false;
  }
  std::lock_guard<std::mutex> g(g_sessions_lock);
  g_sessions.insert(key);
  g_server_creds[server] = {user, pw};
  return true;
}

bool refresh_smb_session(const std::string& path, const std::optional<std::string>& username,
                         const std::optional<std::string>& password) {
  return register_smb_session(path, username, password, true);
}

std::optional<std::pair<std::string, std::string>> registered_smb_credentials(const std::string& server) {
  std::lock_guard<std::mutex> g(g_sessions_lock);
  // Servers are stored in lower case, so the lookup must fold the name in the same way.
  auto it = g_server_creds.find(lower(server));
  if (it == g_server_creds.end()) return std::nullopt;
  return it->second;
}

void _reset_smb_sessions() {
  std::lock_guard<std::mutex> g(g_sessions_lock);
  g_sessions.clear();
  g_server_creds.clear();
}

std::pair<bool, std::string> _windows_net_use(const std::string& share_root, const std::string& username,
                                              const std::string& password) {
  // The password reaches `net` on its standard input, never on its command line.
  auto input = util::ScopedTempPath::file({}, "brenmoor-netuse-");
  {
    // The inner block closes the stream, and so flushes the password to disk, before `net` opens
    // the file as its standard input.
    std::ofstream f(input.path(), std::ios::binary | std::ios::trunc);
    f << password << "\n";
  }
  util::SubprocessOptions opts;
  opts.argv = {"net", "use", share_root, "/user:" + username, "/persistent:no"};
  opts.stdin_file = input.path();
  opts.capture_stdout = true;
  auto r = util::run(std::move(opts));
  // A process ended by a signal counts as a failure whatever its exit_code holds.
  if (!r.signaled && (r.exit_code == 0 || r.exit_code == 85 || r.exit_code == 1219)) return {true, ""};
  // The message is taken from standard error, then standard output, then a fixed text, so a
  // failure is never reported with an empty reason.
  std::string text = util::trim(r.stderr_text);
  if (text.empty()) text = util::trim(r.stdout_text);
  if (text.empty()) text = "net use failed";
  return {false, text};
}

// Proves the share first and the sub-path second. A sub-path that is simply not there gives false
// and leaves *error untouched, so an empty text after a failure does not mean that the connection
// failed.
bool _smb_accessible(const std::string& path, const std::string& username, const std::string& password,
                     std::string* error) {
  auto p = parse_smb_path(path);
  if (!p) return false;
  if (platform_is_windows()) {
    auto [ok, text] = _windows_net_use(share_root_of(*p), username, password);
    if (!ok) {
      if (error) *error = text;
      return false;
    }
    std::error_code ec;
    // The overload with an error_code answers false where the other one would throw.
    return std::filesystem::exists(to_unc_path(path), ec);
  }
  if (!smb_root_reachable(*p, username, password, error)) return false;
  // The share root itself was proven by the call above, so a second connection is needed only for
  // a sub-path.
  if (p->subpath.empty()) return true;
  try {
    auto conn = smb::make_conn(username, password);
    return conn->stat(to_unc_path(path)).has_value();
  } catch (const std::filesystem::filesystem_error& e) {
    if (error) *error = e.code().message();
    return false;
  }
}

// Answers from the cache when it can; otherwise it works out the usable form, checks a share over
// the network and stores the result. Each failure returns before the store at the end, so the next
// call tries again.
std::optional<std::string> _prepare_repo_path(const std::string& path,
                                              const std::optional<std::string>& repo_username,
                                              const std::optional<std::string>& repo_password) {
  const std::string t = util::trim(path);
  if (t.empty()) return std::nullopt;
  const std::string user = util::trim(repo_username.value_or(""));
  const std::string pw = repo_password.value_or("");
  // Path and user are trimmed before they form the key, so " /srv/b" and "/srv/b" share one entry.
  // The password enters only as its digest.
  const auto key = std::make_tuple(t, user, digest(pw));
  {
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (auto it = g_path_cache.find(key); it != g_path_cache.end()) return it->second;
  }
  std::string usable;
  if (!is_smb_path(t)) {
    // A local path is normalised but not checked for existence, so a folder that is yet to be
    // created still counts as prepared.
    usable = normalise_local(t);
  } else {
    if (!parse_smb_path(t)) return std::nullopt;
    usable = to_unc_path(t);
    // Without a user there is no login to prove: the full path is looked up directly, and anything
    // but a clear yes means nullopt.
    if (user.empty()) {
      bool there = false;
      if (platform_is_windows()) {
        std::error_code ec;
        there = std::filesystem::exists(usable, ec);
      } else {
        try {
          there = smb::make_conn("", "")->stat(usable).has_value();
        } catch (const std::filesystem::filesystem_error&) {
          there = false;
        }
      }
      if (!there) return std::nullopt;
    } else if (!_smb_accessible(t, user, pw)) {
      return std::nullopt;
    }
  }
  std::lock_guard<std::mutex> g(g_cache_lock);
  g_path_cache[key] = usable;
  return usable;
}

bool ensure_repo_access(const std::string& path, const std::optional<std::string>& repo_username,
                        const std::optional<std::string>& repo_password) {
  return _prepare_repo_path(path, repo_username, repo_password).has_value();
}

void _reset_path_cache() {
  std::lock_guard<std::mutex> g(g_cache_lock);
  g_path_cache.clear();
}

// Checks run from cheap to costly, and each has its own message. Unlike _prepare_repo_path(), this
// requires a local folder to exist and a share to have a user name.
std::pair<bool, std::string> test_repository_access(const std::string& path, const std::string& username,
                                                    const std::string& password,
                                                    const std::optional<std::string>& lang) {
  const std::string l = lang && !lang->empty() ? *lang : base::DEFAULT_LANGUAGE;
  auto msg = [&](const char* key, base::TextValues v = {}) { return base::get_text(l, key, v); };
  const std::string t = util::trim(path);
  if (t.empty()) return {false, msg("Repository path is required.")};
  if (!is_smb_path(t)) {
    std::error_code ec;
    if (std::filesystem::exists(normalise_local(t), ec)) return {true, msg("Repository accessible.")};
    return {false, msg("Path does not exist or is not accessible: {path}", {{"path", t}})};
  }
  const std::string user = util::trim(username);
  if (user.empty()) return {false, msg("Username is required for SMB/network repositories.")};
  auto p = parse_smb_path(t);
  if (!p) return {false, msg("Invalid SMB/UNC path. Use \\\\server\\share or //server/share.")};
  std::string details;
  bool authorised = false;
  if (platform_is_windows()) {
    std::tie(authorised, details) = _windows_net_use(share_root_of(*p), user, password);
  } else {
    authorised = smb_root_reachable(*p, user, password, &details);
  }
  if (!authorised) return {false, msg("SMB connection failed: {details}", {{"details", details}})};
  // The share has already accepted the login, so a failure here is reported as a problem with the
  // path. That is why the share is proven separately above, although _smb_accessible() proves it
  // again.
  if (_smb_accessible(t, user, password)) return {true, msg("Repository accessible.")};
  return {false, msg("SMB share connected but path does not exist: {path}", {{"path", t}})};
}

bool platform_is_windows() {
  std::lock_guard<std::mutex> g(g_platform_lock);
  // The override wins over the build platform, which lets either branch be chosen on any system.
  if (g_windows_override) return *g_windows_override;
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

void set_platform_windows_for_tests(std::optional<bool> windows) {
  std::lock_guard<std::mutex> g(g_platform_lock);
  g_windows_override = windows;
}

}  // namespace brenmoor::storage
