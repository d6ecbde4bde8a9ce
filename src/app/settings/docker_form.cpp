// The container install's backup folder form.
#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/settings/host_paths.h"
#include "app/settings/settings_page.h"
#include "docker/docker_backup_host.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::settings {

// Runs its checks from cheapest to most specific: administrator right, non-empty path, shape,
// refused host folders. Only a path that passes them all is stored and applied. Each outcome goes
// back through f.out, as repo_error or repo_info, not as a return value.
void docker_backup_host(FormContext& f) {
  // Set before the first check, so that refusals also bring the user back to the repositories
  // section.
  f.out.settings_focus = "repos";
  if (!auth::_can_manage_all_users(f.req.session())) {
    f.out.repo_error = f.t("Only an administrator can change the backup folder.");
    return;
  }
  const std::string path = util::trim(f.field("backup_host_path"));
  const std::string remount_field = f.field("apply_remount");
  const bool remount = remount_field == "1" || remount_field == "on" || remount_field == "true";
  if (path.empty()) {
    f.out.repo_error = f.t("Backup folder path is required.");
    return;
  }
  // A line break is refused because the path is also meant for the .env file, where one setting
  // takes one line.
  const bool no_break = path.find_first_of("\r\n") == std::string::npos;
  // The path is not empty here, so front() is valid. "/backup/brenmoor" passes; "/app/data" does
  // not, since it names a folder inside the container.
  const bool shape = _looks_like_windows_or_unc_path(path) || (path.front() == '/' && path.rfind("/app/", 0) != 0);
  if (!no_break || !shape) {
    f.out.repo_error =
        f.t("Enter a folder path on this computer (for example D:\\Brenmoor\\backup or /backup/brenmoor).");
    return;
  }
  if (is_refused_host_folder(path)) {
    f.out.repo_error = f.t("This folder cannot be the backup folder: it is the root or a system folder of the host.");
    return;
  }
  try {
    metadata::set_setting("docker", "backup_host_path", path);
  } catch (const std::exception& e) {
    spdlog::warn("docker_backup_host set_setting: {}", e.what());
  }
  try {
    // Called without a preferred folder, so this gives the folder from the environment and not the
    // one just stored. The last message below names it as the place copies still go to.
    const std::string before = host_backup_path();
    // The re-binding starts only where the engine socket answers; the call checks that itself.
    const docker::ApplyResult r = docker::apply_backup_host_path(path, remount);
    if (!r.ok) {
      std::string line = f.t(r.message_key.empty() ? "Could not update the install configuration (.env)."
                                                   : r.message_key);
      if (!r.detail.empty()) line += " (" + r.detail + ")";
      f.out.repo_error = line;
    } else if (r.remount_scheduled) {
      f.out.repo_info = f.t("Backup folder saved. The container is being recreated with the new folder: the panel "
                            "is unavailable for a short while, then reload this page.");
    } else if (*r.patched_env) {
      f.out.repo_info = f.t("Backup folder saved. Recreate the Brenmoor service so it uses the new folder "
                            "(installer: docker compose up -d). Until then copies still go to the previous folder.");
    } else {
      f.out.repo_info = f.t("Backup folder saved in settings. On the server set that folder as the backup location "
                            "in the installer (.env / KELTO_BACKUP_DIR) and recreate the service. Until then copies "
                            "still go to: {path}",
                            {{"path", before.empty() ? path : before}});
    }
    // With r.ok set, one of the branches above has filled repo_info, so dereferencing it here is
    // valid.
    if (r.ok && remount && !r.remount_scheduled)
      *f.out.repo_info += " " + f.t("The container could not be recreated from this page: recreate it on the server.");
    // Failed attempts are recorded too, with r.ok as the outcome.
    auth::log_audit(f.user, "docker_backup_host",
                    "Backup host path set to " + path + " remount=" + (r.remount_scheduled ? "True" : "False"), r.ok);
  } catch (const std::exception& e) {
    spdlog::error("docker_backup_host apply: {}", e.what());
    f.out.repo_error = f.t("Could not update the install configuration (.env).");
  }
}

}  // namespace brenmoor::app::settings
