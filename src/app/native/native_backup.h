#pragma once
// One native SQL Server backup (FULL, DIFF or LOG) of one database into a repository folder,
// catalogued in `backup_artifacts`. Synchronous; every failure raises.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/server_credentials.h"

namespace brenmoor::db_engines {
class MssqlAdapter;
}

namespace brenmoor::app::native {

using ProgressFn = std::function<void(int, const std::string&)>;

//! What the native runs reach outside themselves; tests replace single members.
struct NativeHooks {
  std::function<std::unique_ptr<db_engines::MssqlAdapter>(const base::ServerCredentials&)> adapter;
  std::function<std::chrono::system_clock::time_point()> now;
  //! The name part of a restore's own staging folder.
  std::function<std::string()> run_id;
};
NativeHooks& native_hooks();
void reset_native_hooks_for_tests();
std::unique_ptr<db_engines::MssqlAdapter> make_mssql_adapter(const base::ServerCredentials& creds);

struct NativeBackupRequest {
  long long server_id = 0;
  std::optional<long long> repository_id;
  std::string backup_type = "full";
  std::optional<std::string> backup_set_id;
  std::optional<long long> parent_artifact_id;
  bool encrypt = false;
  ProgressFn progress_callback;
  std::string job_id;
};

//! The result record: ok, db, backup_type, file, path, size_bytes, size_kb, backup_set_id,
//! artifact_id, encrypted, status "OK", compression_info, server_id, repository_id. It is returned
//! only when the file is stored, non-empty, the same size as the server's file and catalogued.
nlohmann::ordered_json run_native_mssql_backup(const std::string& db, const std::string& user,
                                               const NativeBackupRequest& req);

//! SQL Server's own path of a new file under its backup folder.
std::string native_sql_disk_path(const std::string& sql_root, const std::string& file_name);

}  // namespace brenmoor::app::native
