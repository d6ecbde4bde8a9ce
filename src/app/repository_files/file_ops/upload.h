#pragma once
// Backups brought in from elsewhere: the upload endpoint and its import, restore and SQL-extraction
// jobs. Every key proof and decryption runs in the job, never in the request thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/jobs/registry.h"
#include "app/core/web.h"
#include "util/staging_budget.h"

namespace brenmoor::app::repository_files {

inline constexpr std::uintmax_t DEFAULT_UPLOAD_LIMIT = 1073741824;  // 1 GiB
//! Largest upload body: setting ("backup", "upload_limit_bytes") when all digits and > 0, else 1 GiB.
std::uintmax_t upload_limit_bytes();

//! POST /api/repository/upload_backup (multipart; modes import, extract_sql, restore_upload).
core::Response api_repository_upload_backup(core::Request& req);

//! Nothing when `encryption_key` opens the archive: it decrypts the whole archive into `sql_out`
//! (which the caller removes); otherwise the refusal text. The key is never logged. With `staging`,
//! the decoded bytes are taken from the staging budget as they land (the caller gives them back).
std::optional<std::string> prove_kvz_key(const std::string& archive_path, const std::optional<std::string>& encryption_key,
                                         const std::string& sql_out, util::StagingClaim* staging = nullptr);

struct UploadImportJob {
  std::string job_id, temp_path, temp_dir, original_name, database;
  std::optional<long long> sid, rid;
  bool encrypt_sql = false;
  bool is_plain_sql = false;
  std::string user = "system", lang = "en";
  std::string report_lang = "pl";             // the language the report is written in
  std::optional<std::string> encryption_key;  // the typed key of a .kvz: memory only
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool administrator = false;  // whose share of the staging bound the unpacking takes
  bool key_typed = false;      // a .kvz key was typed (else this installation's own was tried)
};
//! Proves and checks the upload, seals it with this installation's key where needed, stores it
//! without replacing any file, and sets the status of what happened on the job's slot. Never throws.
void _run_upload_import_job(jobs::JobSlot& slot, const UploadImportJob& job);

struct UploadRestoreJob {
  std::string job_id, temp_path, temp_dir, original_name, database, encryption_key;
  long long target_server_id = 0;
  std::string target_db_name, user = "system", lang = "en";
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool administrator = false;  // the one who uploaded it may restore an upload
  std::string report_lang = "pl";  // the language the report is written in
  bool key_typed = false;          // a .kvz key was typed (else this installation's own was tried)
};
//! Restores the uploaded archive with the typed key; sets the slot's status ("error" when the
//! restore did not end well) and removes the upload folder. Never throws.
void _run_upload_restore_job(jobs::JobSlot& slot, const UploadRestoreJob& job);

//! Removes the uploaded archive (and the folder when nothing else is left), then sets the slot's
//! status from the preparation's outcome. Runs right after the preparation worker, on its thread,
//! so it can never wait for a worker that is gone.
void _upload_extract_cleanup(jobs::JobSlot& slot, const std::string& job_id_ref, const std::string& archive_path,
                             const std::string& work_dir);

//! The name of a stored file that does not replace one: `name`, then base_imported.ext, then
//! base_imported_2.ext... `taken` tells whether a name is in use.
std::string free_import_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace brenmoor::app::repository_files
