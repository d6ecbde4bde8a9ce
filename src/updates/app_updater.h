#pragma once
// The one-click update: the single in-process update job, the artifact download and its SHA-256
// checks, the apply probe, the container image update with its helper container, and the
// container-swap mode that helper runs.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docker/docker_engine.h"
#include "updates/update_channel.h"

namespace brenmoor::updates {

inline constexpr const char* UPDATE_JOB_ID = "app-update";
inline constexpr long DOWNLOAD_TIMEOUT = 1800;
inline constexpr std::string_view _HELPER_FLAG = "--apply-docker-update";
inline constexpr std::string_view _PREUPDATE_SUFFIX = "-preupdate";
inline constexpr const char* UPDATE_HELPER_NAME = "brenmoor-updater";
inline constexpr const char* DOCKER_ENABLE_CMD =
    "docker compose -f docker-compose.prod.yml --env-file .env up -d --force-recreate";
inline constexpr const char* RESTART_TEXT_WINDOWS = "Update installed. The service is restarting — refresh this page.";
inline constexpr const char* RESTART_TEXT_DOCKER = "Update installed. The container is restarting — refresh this page.";
//! Largest image archive taken out of a container package.
inline constexpr std::uint64_t MAX_IMAGE_ARCHIVE_BYTES = 8ull << 30;

using ProgressCb = std::function<void(int, const std::string&)>;

//! Every refusal or failure of the update: the message and a translation key of the reason.
class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& message, std::string reason_key = {})
      : std::runtime_error(message), reason_key_(std::move(reason_key)) {}
  const std::string& reason_key() const { return reason_key_; }

 private:
  std::string reason_key_;
};

class ChecksumMismatch : public UpdateError {
 public:
  explicit ChecksumMismatch(const std::string& message = "Checksum mismatch — installer was not run.")
      : UpdateError(message, "update_checksum_mismatch") {}
};

// ---- the job ----

//! A copy of the job record, or nullopt before the first start.
std::optional<OJson> get_update_job();
//! Fields applied in order under the job lock; "log_line" appends one log line (80 x 400 kept).
void _set_job(const OJson& fields);
void _job_progress(double pct, const std::string& message);
void _fail(const std::string& message, const std::string& reason_key = "");
//! Starts the update thread unless a job is busy (then that job is returned). A downgrade needs
//! `allow_downgrade`; a target alone does not grant it.
OJson start_in_app_update(bool force_refresh = true, const std::string& target_version = "",
                          bool allow_downgrade = false);
//! The body of the update thread; every outcome ends in the job record.
void _run_update(bool force_refresh, const std::string& target_version = "", bool allow_downgrade = false);
//! Where the container-swap helper writes its log (the panel's log folder); set by the web layer.
void set_update_log_dir(const std::filesystem::path& dir);
//! Drops the job (tests).
void _reset_job_for_tests();

// ---- artifacts, download, checksum ----

//! Windows: %ProgramData%\Brenmoor\updates; containers: "updates" in the staging folder (0700).
std::filesystem::path _updates_dir();
std::filesystem::path _windows_updates_dir();
OJson parse_windows_artifact(const OJson& status);
OJson parse_docker_artifact(const OJson& status);
//! The file name a downloaded artifact is saved as: the manifest name's last component, else the
//! URL's last segment (query cut), else `fallback`.
std::string _artifact_file_name(const std::string& filename, const std::string& url, const std::string& fallback);
//! GET into dest + ".part", then rename onto dest. UpdateError (update_download_failed) for a
//! client failure; the .part file is removed on every failure. `timeout`: read time-out.
void _download(const std::string& url, const std::filesystem::path& dest, const ProgressCb& progress = nullptr,
               long timeout = DOWNLOAD_TIMEOUT);
std::string sha256_file(const std::filesystem::path& path, size_t chunk = 1048576);
//! The digest, or UpdateError (missing, with `required`) / ChecksumMismatch.
std::string verify_sha256(const std::filesystem::path& path, const std::string& expected, bool required = false);

// ---- apply probe ----

OJson probe_apply(const OJson& status = OJson());
OJson docker_apply_status();
bool docker_self_update_ready();

// ---- container image update ----

//! With `target_version` (a chosen version) only the same version is a no-op; without, anything
//! not newer is refused.
void _run_docker(const OJson& status, const std::string& target_version = "");
//! Extracts the highest Brenmoor-app-<version>.tar of the package into dest. Refuses members with
//! absolute names or ".." and archives over MAX_IMAGE_ARCHIVE_BYTES.
std::filesystem::path _extract_app_tar(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                                       std::uint64_t max_bytes = MAX_IMAGE_ARCHIVE_BYTES);
std::string _version_from_tar_name(const std::string& name);
//! The create body of the helper container.
nlohmann::ordered_json _helper_body(const docker::DockerEngine& engine, const std::optional<nlohmann::json>& self_info,
                                    const std::string& target, const std::string& image);
//! Creates and starts the helper, then waits until it runs (it has taken over). Throws when it
//! could not start or ended at once.
void _spawn_docker_helper(const docker::DockerEngine& engine, const std::optional<nlohmann::json>& self_info,
                          const std::string& target, const std::string& image);
//! Container-swap mode: 0 swapped, 1 failed (rollback run), 2 nothing done.
int docker_recreate_main();
//! The swap itself (tests call it without the start-up wait).
int _swap_container(const docker::DockerEngine& engine, const std::string& target, const std::string& image,
                    const std::string& env_file = "");

}  // namespace brenmoor::updates
