#pragma once
// Decrypted SQL files prepared in the background for a one-time download by the user who asked
// for them. Tokens are kept only as their SHA-256; entries and job records expire.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brenmoor::app::repository_files {

//! Lifetime in seconds of job records and download entries, from their `created` time.
inline constexpr double PREPARED_DOWNLOAD_TTL = 7200;

struct PrepareJobRecord {
  std::string status;  // "running", "ready", "error"
  double created = 0;  // seconds since the epoch
  std::string user;
  std::string download_token;  // "ready": the raw token, handed to its user by the status route
  std::string download_name;
  std::int64_t size_bytes = 0;
  std::string error;
};

struct PreparedDownload {
  std::string path;
  std::string name;
  std::string user;
  double created = 0;
};

double now_seconds();

void set_prepare_job(const std::string& job_id, const PrepareJobRecord& record);
//! The record when it exists and belongs to `user`.
std::optional<PrepareJobRecord> get_prepare_job(const std::string& job_id, const std::string& user);

//! Registers a ready file and returns its new token (32 lower-case hex digits). Only the token's
//! SHA-256 is kept.
std::string register_prepared_download(const std::string& path, const std::string& name, const std::string& user,
                                       std::optional<double> created = std::nullopt);
//! Takes the entry once: removed when the token matches, is not expired and `user` prepared it; a
//! request by another user leaves it in place.
std::optional<PreparedDownload> take_prepared_download(const std::string& token, const std::string& user);
std::size_t prepared_download_count();
//! Who prepared the file of a live token; nullopt for an unknown or expired token.
std::optional<std::string> prepared_download_owner(const std::string& token);
//! The job record whoever started it (the job's own clean-up reads the outcome).
std::optional<PrepareJobRecord> peek_prepare_job(const std::string& job_id);
//! Puts a plain-data file (an extraction result) under the same expiry as prepared downloads, so it
//! goes with the timed sweep; nobody can download it through a token.
void expire_with_prepared_downloads(const std::string& path);

//! Removes expired entries with their files (and their folder, when it is empty and lies in the
//! staging area) and expired job records. `now` defaults to the current time.
void _cleanup_prepared_downloads(std::optional<double> now = std::nullopt);

//! Runs the sweep every `interval` on a background thread, so expired files go even when no later
//! job runs. A second start replaces the first; stop ends it.
void start_prepared_download_sweeper(std::chrono::milliseconds interval = std::chrono::minutes(5));
void stop_prepared_download_sweeper();

struct PrepareJobOptions {
  std::string database, file_name;
  std::optional<long long> sid;
  std::optional<std::string> encryption_key;
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string lang = "en";
};
//! Job body: decrypts the `.kvz` at `file_path` into `sql_path` and records "ready" (with a
//! download entry, an audit entry and a report) or "error" under `job_id`. A failed job leaves no
//! SQL file behind. Never throws.
void _run_prepare_kvz_sql_job(const std::string& job_id, const std::string& file_path, const std::string& sql_path,
                              const std::string& sql_filename, const std::string& user,
                              const PrepareJobOptions& options = {});

}  // namespace brenmoor::app::repository_files
