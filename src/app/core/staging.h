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

//! The staging root: trimmed KELTO_TEMP_DIR, else trimmed KELTO_DATA_DIR/tmp, else base_dir/temp.
//! Reads the variables at every call. No side effect.
std::filesystem::path _app_temp_root();

//! Creates the staging root (a failure is a console warning) and sets TMPDIR, TMP and TEMP to it
//! where they are absent. Returns the root. Called once at initialisation.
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
//! max(0, max_age_hours) hours ago, anywhere under the staging root and base_dir/temp. Returns the count.
int _sweep_orphaned_staging(double max_age_hours = 6.0);

//! Marks the staging root as used by this process for as long as it runs (a file of its own there,
//! locked; the kernel lets go of the lock however the process ends). Whether it was the only live
//! process on that root when it did. The first call decides; later ones answer the same. Never throws.
bool _claim_staging_root();

//! The start-up's sweep: when no other live process uses the staging root, every staging file from
//! before this process claimed it is a gone process's and goes at once, whatever its age; otherwise
//! only those older than an hour (another live process's files may be in use). Returns the count.
int _sweep_staging_at_start();

}  // namespace brenmoor::app::core
