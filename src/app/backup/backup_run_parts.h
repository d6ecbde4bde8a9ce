#pragma once
// What the backup run's stages share: the run's state and the helpers its files use.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/backup_run.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/engine_traits.h"
#include "storage/repository.h"

namespace brenmoor::app::backup::run_parts {

namespace jobs = app::jobs;
using base::TextValues;

// The monitor's share of the archive stage: compression by bytes read, then sealing.
constexpr double kCompressStart = 46, kCompressEnd = 84, kArchiveEnd = 88;

std::string trim(const std::string& s);
double now_seconds();
double round2(double v);
std::string monitor_lang();
std::string tmsg(std::string_view key, const TextValues& values = {});

//! The run's state, shared by its stages.
struct Run {
  std::string db, user;
  BackupOptions opt;
  std::string job_id;  // "" means the global stop flag only
  std::optional<std::string> jid() const { return job_id.empty() ? std::nullopt : std::optional(job_id); }

  std::optional<long long> rid;
  std::optional<storage::Repository> repo;  // where the archive goes
  std::string filename, compressed_name, ext = ".kvz";
  std::string local_sql_path, local_archive_path;
  std::string writing_archive_path;  // the archive while it follows the dump, renamed once both are whole
  std::string server_engine = "postgres";
  std::optional<base::ServerCredentials> creds;
  std::string host, port, dbuser, pg_pass;
  std::string target_dir, final_path;
  double elapsed_dump = 0, elapsed_compress = 0;
  long long original_size = 0, archive_bytes = 0, uploaded_size = 0;
  std::string archive_sha256;                // taken while the archive was written
  std::vector<std::string> export_warnings;  // what the adapter's export left out or changed
  std::string server_name, repository_name;  // as the monitor names them

  void emit(double percentage, const std::optional<std::string>& message = std::nullopt) {
    int p = 0;
    if (std::isfinite(percentage)) p = static_cast<int>(std::max(0.0, std::min(100.0, percentage)));
    std::string current;
    jobs::task_status_update([&](jobs::Record& r) {
      r["progress"] = p;
      if (message && !message->empty()) r["message"] = *message;
      if (r.contains("message") && r["message"].is_string()) current = r["message"].get<std::string>();
    });
    // A run of its own job (not one database of a batch, whose job counts databases) shows its
    // progress on that job too: the monitor reads the job's figure first.
    if (!job_id.empty() && !opt.batch_mode) {
      jobs::JobTouch t;
      t.progress = p;
      if (message && !message->empty()) t.message = *message;
      jobs::_touch_job(job_id, t);
    }
    if (opt.progress_callback) {
      try {
        opt.progress_callback(p, message ? *message : current);
      } catch (...) {
      }
    }
  }
  bool cancelled() const { return jobs::_backup_cancel_requested(jid()); }
  void check_cancel() const { jobs::_raise_if_backup_cancelled(jid()); }
  void raise_if(const char* where) const {
    if (cancelled()) throw jobs::BackupCancelled(where);
  }
};

//! The row of the run's engine (known once the capability check passed).
const db_engines::EngineTraits& engine_of(const Run& r);

//! The dump into the run's plain SQL file, its properties line and its closing checks.
void dump(Run& r);
//! The archive of the whole dump (the engines whose dump it cannot follow).
void make_archive(Run& r);
//! Whether the engine's dump is written from its start by appending only.
bool archive_follows_dump(const Run& r);
//! The dump and its archive side by side.
void dump_and_archive(Run& r);

}  // namespace brenmoor::app::backup::run_parts
