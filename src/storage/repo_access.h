#pragma once
// What a stored repository path names (a local folder or an SMB share), the share sessions of the
// SMB client library, and making a repository path usable before file work.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "storage/paths/root_form.h"

namespace brenmoor::storage {

//! A parsed share path; only parse_smb_path makes one.
struct SmbPath {
  std::string server;   // as written
  std::string share;    // as written
  std::string subpath;  // pieces joined by single backslashes; "" for the share root
  bool operator==(const SmbPath&) const = default;
};
struct SmbPathHash {
  std::size_t operator()(const SmbPath& p) const;
};

//! Server, share and sub-path of a share path (the smb:// form too); nullopt when it has no share.
std::optional<SmbPath> parse_smb_path(const std::string& path);
//! `\\server\share[\sub]`, or the path unchanged when it does not parse.
std::string to_unc_path(const std::string& path);
//! `\\server\share` of a share path, or the trimmed path.
std::string _smb_share_root(const std::string& path);

//! Registers (after proving it against the share) a library session for the path's server; a
//! repeat with the same server, user and password is a lookup. Never throws.
bool register_smb_session(const std::string& path, const std::optional<std::string>& username,
                          const std::optional<std::string>& password, bool force = false);
bool refresh_smb_session(const std::string& path, const std::optional<std::string>& username,
                         const std::optional<std::string>& password);
//! Credentials registered for a server (any letter case); nullopt when none.
std::optional<std::pair<std::string, std::string>> registered_smb_credentials(const std::string& server);
//! Forgets every registered session (tests).
void _reset_smb_sessions();

//! `net use <root> /user:<u> /persistent:no`, the password on standard input. Exit 0, 85 and 1219
//! are success; 2 (what a wrong password gives) and every other code a failure with its text.
//! Throws util::SubprocessError when `net` cannot be started.
std::pair<bool, std::string> _windows_net_use(const std::string& share_root, const std::string& username,
                                              const std::string& password);
//! Whether the share path can be reached with these credentials; the error text (for the access
//! test) goes to `error` when given.
bool _smb_accessible(const std::string& path, const std::string& username, const std::string& password,
                     std::string* error = nullptr);

//! The usable form of a repository path, or nullopt. A success is remembered per path and
//! credentials, so other credentials are checked afresh.
std::optional<std::string> _prepare_repo_path(const std::string& path,
                                              const std::optional<std::string>& repo_username = std::nullopt,
                                              const std::optional<std::string>& repo_password = std::nullopt);
bool ensure_repo_access(const std::string& path, const std::optional<std::string>& repo_username = std::nullopt,
                        const std::optional<std::string>& repo_password = std::nullopt);
void _reset_path_cache();

//! (ok, translated message) for a folder or share repository entered on the settings page.
std::pair<bool, std::string> test_repository_access(const std::string& path, const std::string& username = "",
                                                    const std::string& password = "",
                                                    const std::optional<std::string>& lang = std::nullopt);

// ---- platform seam ----
//! True on a Windows install (shares through `net use` and the OS file calls). Tests may switch it.
bool platform_is_windows();
void set_platform_windows_for_tests(std::optional<bool> windows);

}  // namespace brenmoor::storage
