#pragma once
// The container install's backup folder: the host folder bound at /app/backups, and the rules that
// turn the host paths users see into the container paths the panel stores, and back. Also the list
// edits that re-bind the backup folder (bind list, environment list, .env form of a folder).
// No state: every call reads the marker file and the environment (with its run-time overlay) anew.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brenmoor::docker {

inline constexpr std::string_view CONTAINER_BACKUP_ROOT = "/app/backups";
inline constexpr std::string_view HOST_PATH_NOT_MOUNTED = "docker_host_path_not_mounted";
inline constexpr std::string_view REPOSITORY_PATH_REQUIRED = "Repository path is required.";

//! False when KELTO_IN_DOCKER is exactly "0"; else true when `marker` ("/.dockerenv") is a regular
//! file, or KELTO_IN_DOCKER or KELTO_IGNORE_CONFIG_LOCAL is exactly "1".
bool in_docker_runtime(const std::filesystem::path& marker = "/.dockerenv");
//! Comparison form: backslashes to "/", trailing "/" removed, ASCII letters lower-cased.
std::string normalize_fs_path(std::string_view path);
//! Trimmed text starting with a drive letter, ":" and a separator, or with "\\" or "//".
bool looks_like_windows_or_unc_path(std::string_view path);
//! A Windows or UNC path, or an absolute path outside "/app/" ("/app" itself included).
bool looks_like_host_fs_path(std::string_view path);
//! First non-blank of `preferred`, KELTO_BACKUP_HOST_PATH, KELTO_BACKUP_DIR, trimmed; else "".
std::string host_backup_path(const std::optional<std::string>& preferred = std::nullopt);
//! "/app/backups" or a path below it, backslashes read as "/". The letter case counts: the
//! container's file system tells "/APP/backups" from "/app/backups".
bool is_container_backup_path(std::string_view path);
//! The part of `child` below `parent` ("/" separators, the child's own letters), "" for the same
//! folder, nullopt when not below. Letter case is ignored only under a Windows or UNC parent,
//! whose file system ignores it too.
std::optional<std::string> _rel_under(std::string_view parent, std::string_view child);
//! The path to store: in a container, a path under the host backup folder becomes the same place
//! under /app/backups; anything else comes back trimmed.
std::string to_container_path(std::string_view user_path,
                              const std::optional<std::string>& host_path = std::nullopt);
//! The stored path as the host shows it, in the host folder's separator style.
std::string to_display_path(std::string_view stored_path,
                            const std::optional<std::string>& host_path = std::nullopt);
//! (path to store, error): the error is nullopt, HOST_PATH_NOT_MOUNTED for a host path outside the
//! bound folder, or REPOSITORY_PATH_REQUIRED for an empty path. Shares (two leading backslashes,
//! or "//" not followed by "app/") pass unchanged. The one rule for every path a user gives for storage.
std::pair<std::string, std::optional<std::string>> docker_path_for_access(
    std::string_view user_path, const std::optional<std::string>& host_path = std::nullopt);
//! The folder as .env and bind strings hold it: blanks and quotes at both ends removed, backslashes
//! of a Windows or UNC path turned to "/".
std::string format_host_path_for_env(std::string_view path);
//! (host part, container path, mode) of a bind "host:container[:mode]" for `container_path`.
std::optional<std::tuple<std::string, std::string, std::string>> split_bind_for_container(
    std::string_view bind, std::string_view container_path = CONTAINER_BACKUP_ROOT);
//! The bind list with every bind of `container_path` pointing at `new_host` (mode kept), or the
//! bind appended when there was none.
std::vector<std::string> replace_backup_bind(const std::vector<std::string>& binds, std::string_view new_host,
                                             std::string_view container_path = CONTAINER_BACKUP_ROOT);
//! The environment list without any "KEY=" entry, then "KEY=value" appended.
std::vector<std::string> set_env_list_value(const std::vector<std::string>& env_list, std::string_view key,
                                            std::string_view value);

}  // namespace brenmoor::docker
