#pragma once
// The container install's backup folder as the settings and setup pages use it: where /app/backups
// is bound on the host and how stored paths are shown and stored there. The .env change and the
// container re-binding live in docker/docker_backup_host.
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

//! Why the local folder `path` cannot be made or written (its deepest existing folder must take a
//! new folder, made and removed again at once; an existing path must be a folder), or nullopt.
std::optional<std::string> local_repository_folder_refusal(const std::string& path, const std::string& lang);

//! A folder or share repository typed on a form, as the settings tests and stores it.
struct TypedRepositoryCheck {
  bool ok = false;
  std::string message;      // for the user, in `lang`
  std::string stored_path;  // the path as stored (the container's own path in a container install)
};
//! The one check of "Test connection" and "Test and save": the path mapped as it is stored, then a
//! share or an existing folder tested for access; a local folder that does not exist yet is checked
//! as setup checks it and, with `make`, made (without, the answer says saving makes it).
TypedRepositoryCheck check_typed_repository(const std::string& typed_path, const std::string& username,
                                            const std::string& password, const std::string& lang, bool make);

//! Host folders that must never be bound as the backup folder: "/", the system folders and what
//! lies below them, and a bare drive root. Compared after a lexical clean-up of the path.
bool is_refused_host_folder(const std::string& path);
//! The .env form of a host folder: quotes at both ends removed, backslashes of a Windows path to "/".
std::string env_form_of_path(const std::string& path);

}  // namespace brenmoor::app::settings
