#pragma once
// Jobs on the report registry: the report retention run, the backup metric of a finished backup,
// the chart series of a database, and alert webhooks with their payload formats.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! Removes the reports older than the setting report_retention_days (off for 0, a negative or an
//! unreadable value); returns how many. Never throws.
int run_report_retention_job();

//! The retention job's removal: deletes `path` only when it names a regular file; nothing for a
//! missing path or a folder. Throws the file-system error of a failed delete.
void _remove(const std::string& path);

//! Records the backup_metrics row of one backup file (date from the file name).
void _save_backup_metric(const std::string& db, const std::string& file_name, long long size_kb, double duration_sec,
                         const std::string& status, const nlohmann::json& server_id = nullptr,
                         const nlohmann::json& repository_id = nullptr);

//! One annotated point per date, ascending: from the metric rows, else from a scan of the
//! repository's backup files (a file whose size cannot be read is left out: its size is unknown,
//! not zero). Errors of the folder listing reach the caller.
nlohmann::json _chart_entries_for_database(const std::string& db, const std::optional<std::string>& server_id = {},
                                           const std::optional<std::string>& repository_id = {});

//! Posts one alert (level low/medium/high or info/warning/critical; summary; items) in the
//! configured format; true when delivered. Blocks; never throws.
bool send_webhook_alert(const std::string& level, const std::string& summary,
                        const std::vector<nlohmann::ordered_json>& items = {});
//! The same on a background thread, for request handlers: returns at once.
void send_webhook_alert_async(const std::string& level, const std::string& summary,
                              const std::vector<nlohmann::ordered_json>& items = {});

}  // namespace brenmoor::app::reporting
