#pragma once
// Staging of catalogued native files where SQL Server reads them, and the restore (or
// verification) of one chain: FULL, DIFFs, LOGs, the last one optionally stopped at a time.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/native/catalogue.h"

namespace brenmoor::app::native {

//! Where one restore stages its files: a folder of its own inside the shared folder, under both
//! of its names. Removed with everything in it when the restore ends.
struct StagingArea {
  std::string host_dir;  // as the panel reaches it
  std::string sql_dir;   // as SQL Server names it
  //! The shared folder itself (the area lies inside it), under both names; empty: none to use.
  std::string shared_host_dir, shared_sql_dir;
};

//! Brings one artefact's file where SQL Server reads it. A plain file that already stands in the
//! shared folder under its catalogued name (the repository's own file there) is used in place,
//! nothing copied; a sealed one is decrypted into `area`, any other copied there (0600). Returns
//! the path for SQL Server. Throws "Native artifact file missing: <path>"
//! when the repository file is gone, and the decryption errors (the catalogued size is checked).
std::string _stage_native_artifact_for_sql(const Artifact& a, const StagingArea& area);

struct NativeRestoreRequest {
  std::string full_artifact_id;
  std::string target_database;
  std::optional<std::vector<std::string>> include_diff_ids, include_log_ids;
  std::optional<std::string> stop_at;
  bool replace = false;
  //! The target may be the chain's own source database on its own server (the caller asked for
  //! that explicitly and checked the user's right).
  bool allow_replace_source = false;
  bool verify_only = false;
  bool integrity_counts = true;
  std::optional<long long> restore_server_id;
  std::function<void(int, const std::string&)> progress_callback;
  std::string job_id;
};

//! Restore result: ok, target, source, full_artifact_id, diff_ids, log_ids, stop_at, counts;
//! verification: ok, verify_only, files, target, stop_at. Every failure raises; staged files are
//! removed on every path.
nlohmann::ordered_json run_native_mssql_restore_chain(const std::string& user, const NativeRestoreRequest& req);

}  // namespace brenmoor::app::native
