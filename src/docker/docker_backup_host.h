#pragma once
// Re-binding the container install's backup folder: the new host folder goes into the compose
// .env and the run-time configuration at once, and on request a short-lived helper container
// recreates the panel's container with the folder bound at /app/backups. The helper runs outside
// the container it stops, so the stop cannot end the work half-way, and it rolls back to the old
// container when any step fails.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docker/docker_engine.h"

namespace brenmoor::docker {

//! The process flag that runs the helper's side (docker_rebind_main) instead of the panel.
inline constexpr std::string_view REBIND_HELPER_FLAG = "--rebind-backup-folder";
inline constexpr std::string_view PARKED_SUFFIX = "-prebackupmount";
inline constexpr std::string_view HELPER_SUFFIX = "-backup-rebind";

struct ApplyStatus {
  bool can_patch_env = false;  // the compose folder holds a regular .env file
  bool can_remount = false;    // the engine socket is there and answers
  std::string compose_dir;
};

struct ApplyResult {
  bool ok = false;
  //! True only when the panel's container already runs with the new bind; a re-binding started
  //! here finishes after this process has been stopped, so this answer never claims it.
  bool remounted = false;
  std::optional<bool> patched_env;  // absent in the failure shapes
  std::string message_key;
  std::string detail;
  bool remount_scheduled = false;  // the helper container runs
  std::string remount_error;       // why the helper could not be started (log text, not shown)
};

//! KELTO_COMPOSE_DIR trimmed, or "".
std::string compose_dir();
//! Never throws.
ApplyStatus backup_host_apply_status();
//! Records the folder in .env (when reachable) and in the run-time configuration; with `remount`
//! and a usable socket it starts the helper container. Never leaves .env half-written.
ApplyResult apply_backup_host_path(std::string_view new_host_path, bool remount = false);

//! The name of the container to recreate: KELTO_CONTAINER_NAME trimmed, "brenmoor" when blank.
std::string rebind_target_name();
//! Creates and starts the helper container "<target>-backup-rebind" from the own container's image,
//! with only the engine socket bound, no network and the own container's user. Throws
//! DockerEngineError or std::runtime_error; refuses while a helper of the same target still runs.
void _spawn_rebind_helper(const DockerEngine& engine, const nlohmann::json& self_info,
                          std::string_view new_host);
//! The swap: stop, park as "<target>-prebackupmount", create with the new bind, start, prove it
//! runs with that bind, remove the parked one; on a failure after the rename the old container gets
//! its name back and is started, and the failure is raised again. True when the new one runs.
bool _remount_backup_bind(const DockerEngine& engine, std::string_view target, std::string_view new_host);
//! The helper's process: KELTO_REBIND_TARGET, KELTO_REBIND_HOST_PATH, KELTO_DOCKER_SOCK. Exit
//! status 0 re-bound, 1 failed (rollback run), 2 nothing done.
int docker_rebind_main();

}  // namespace brenmoor::docker
