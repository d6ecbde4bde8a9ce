#pragma once
// The staging root for the temporary dumps, archives and scratch folders of long operations, and
// the clean-up of what earlier runs left behind.
#include <filesystem>
#include <string>
#include <vector>

namespace brenmoor::app::core {

//! File-name endings the sweep deletes.
inline const std::vector<std::string> staging_suffixes = {".sql", ".kvz", ".lztmp", ".7z",
                                                          ".gz",  ".zip", ".bin",   ".err"};

//! The name a live process's own folder has below the staging root; it holds every staging file
//! of that process, and the process holds a lock on it for as long as it runs.
inline constexpr std::string_view STAGING_CLAIM_PREFIX = ".brenmoor-process-";

//! The staging root: trimmed KELTO_TEMP_DIR, else trimmed KELTO_DATA_DIR/tmp, else base_dir/temp.
//! Reads the variables at every call. No side effect.
std::filesystem::path _staging_root();

//! Where this process's staging files go: its own folder below the staging root (see
//! STAGING_CLAIM_PREFIX), made and locked on the first call for that root; the root itself when
//! no such folder can be made (a warning). Follows the variables like _staging_root. Never throws.
std::filesystem::path _app_temp_root();

//! Creates the staging root (a failure is a console warning) and this process's folder in it, and
//! sets TMPDIR, TMP and TEMP to that folder where they are absent. Returns the folder. Called once
//! at initialisation.
std::filesystem::path _ensure_app_temp_env();

//! Removes each named file or symbolic link; folders and missing paths are left alone. Never throws;
//! a failure is logged.
void _safe_unlink(const std::vector<std::filesystem::path>& paths);
template <typename... P>
void _safe_unlink(const P&... paths) {
  _safe_unlink(std::vector<std::filesystem::path>{std::filesystem::path(paths)...});
}

//! Empties base_dir/temp when it is not the staging root; returns the number of entries removed.
int _purge_legacy_container_temp();

//! Deletes staging files (staging_suffixes) and "kvz_"/"qz_" folders last modified at least
//! max(0, max_age_hours) hours ago, under the staging root and base_dir/temp, outside every
//! process's own folder (those go with their process, see _sweep_gone_staging). Returns the count.
int _sweep_orphaned_staging(double max_age_hours = 6.0);

//! Marks the staging root as used by this process for as long as it runs (its own folder there,
//! locked; the kernel lets go of the lock however the process ends). Whether it was the only live
//! process on that root when it did. The first call per root decides; later ones answer the same.
//! Never throws.
bool _claim_staging_root();

//! Removes at once, whole, the folder of every process on the staging root that is gone (its lock
//! free), whatever its age; a live process's is never touched. Returns the number removed. Never
//! throws.
int _sweep_gone_staging();

//! The start-up's sweep: every gone process's folder (see _sweep_gone_staging); and of the files
//! outside any process's folder (an older panel's), when no other live process uses the root every
//! one from before this process claimed it, whatever its age, otherwise only those older than an
//! hour. Returns the count.
int _sweep_staging_at_start();

}  // namespace brenmoor::app::core
