#pragma once
// The container install's backup folder: where /app/backups is bound on the host, how stored paths
// are shown and stored there, and the .env change that names a new host folder. The container
// engine itself is not driven from here, so a recreate is never started by this module.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenmoor::app::settings {

inline constexpr std::string_view CONTAINER_BACKUP_ROOT = "/app/backups";

//! The program runs in a container install (/.dockerenv, or KELTO_IN_DOCKER / KELTO_IGNORE_CONFIG_LOCAL "1");
//! KELTO_IN_DOCKER "0" says it does not, whatever else is found.
bool in_docker_runtime();
//! First non-blank of `preferred`, KELTO_BACKUP_HOST_PATH and KELTO_BACKUP_DIR (read now), trimmed.
std::string host_backup_path(const std::optional<std::string>& preferred = std::nullopt);
//! Setting ("docker", "backup_host_path") as preferred folder of host_backup_path; "" when none.
std::string _docker_backup_host_path();
//! The stored path as the host sees it: a path under /app/backups in a container install with a
//! known host folder is shown below that folder in its separator style; everything else trimmed.
std::string to_display_path(const std::string& stored, const std::optional<std::string>& host_folder);
//! Drive-letter path ("C:\", "d:/"), or a path starting with two backslashes or "//".
bool _looks_like_windows_or_unc_path(std::string_view path);
//! (path to store, error text or nullopt) for a folder or share repository entered on the page.
std::pair<std::string, std::optional<std::string>> _repo_path_for_storage(const std::string& path,
                                                                          const std::string& lang);

//! Host folders that must never be bound as the backup folder: "/", the system folders and what
//! lies below them, and a bare drive root. Compared after a lexical clean-up of the path.
bool is_refused_host_folder(const std::string& path);
//! The .env form of a host folder: quotes at both ends removed, backslashes of a Windows path to "/".
std::string env_form_of_path(const std::string& path);

struct ApplyStatus {
  bool can_patch_env = false;  // KELTO_COMPOSE_DIR is set and holds a .env file
  bool can_remount = false;    // always false: the container engine is not driven by this build
  std::string compose_dir;
};
ApplyStatus backup_host_apply_status();

struct ApplyResult {
  bool ok = false;
  bool remounted = false;
  bool patched_env = false;
  std::string message_key;  // translation key of the reason when not ok
  std::string detail;
};
//! Writes KELTO_BACKUP_DIR and KELTO_BACKUP_HOST_PATH into the compose folder's .env (single-quoted,
//! through the atomic writer) when it can, then into this process's environment. A value that a
//! single-quoted .env value cannot hold (a quote, a control character) is refused.
ApplyResult apply_backup_host_path(const std::string& host_path);

//! The .env text with `key` set to the single-quoted `value`: the first line setting the key is
//! replaced (its indentation kept), else a line is appended.
std::string patch_env_text(const std::string& text, const std::string& key, const std::string& value);

}  // namespace brenmoor::app::settings
