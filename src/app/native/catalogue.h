#pragma once
// The `backup_artifacts` catalogue of native SQL Server files: the artefact record, ISO time
// reading, and the FULL listing and look-ups. Every access has its own metadata connection, in UTC.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::native {

using OptText = std::optional<std::string>;

//! One catalogue row. Times are ISO texts in UTC; LSNs keep every digit as decimal text.
struct Artifact {
  long long id = 0;
  std::optional<long long> server_id, repository_id;
  std::string database_name;
  OptText backup_set_id;
  std::string backup_type;
  std::optional<long long> parent_artifact_id;
  std::string file_name;
  OptText storage_path;
  long long size_bytes = 0;
  OptText first_lsn, last_lsn;
  OptText started_at, finished_at;
  std::string status;
  bool encrypted = false;
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
  // Only in the FULL listing.
  long long diff_count = 0, log_count = 0;
};

//! The record as the JSON answers carry it (LSNs as strings of digits).
nlohmann::ordered_json artifact_json(const Artifact& a, bool with_counts = false);

//! A time read from text: its wall-clock reading and its offset when it carried one.
struct IsoTime {
  std::chrono::sys_time<std::chrono::microseconds> wall;
  std::optional<int> offset_minutes;
  //! The instant; a time without zone counts as UTC.
  std::chrono::sys_time<std::chrono::microseconds> utc() const {
    return wall - std::chrono::minutes(offset_minutes.value_or(0));
  }
};
//! ISO 8601 date or date-time ("Z" or an offset allowed); then "%Y-%m-%d %H:%M:%S" and
//! "%Y-%m-%dT%H:%M" prefixes. Nothing when none reads. Never throws.
std::optional<IsoTime> _parse_iso_dt(const OptText& value);
//! An instant as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc(std::chrono::sys_time<std::chrono::microseconds> t);

//! Thrown for a catalogue entry that does not exist (the routes answer 404).
class NotFound : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! The 16 columns every artefact query selects, in order.
extern const char* const ARTIFACT_COLUMNS;
//! Builds a record from the 16 columns.
Artifact _artifact_row_to_dict(const std::vector<std::optional<std::string>>& row);

//! OK native FULLs, newest first, with their OK DIFF and LOG counts. Errors reach the caller.
std::vector<Artifact> list_native_mssql_full_artifacts(std::optional<long long> server_id = std::nullopt,
                                                       const std::string& database_name = "", long long limit = 50);

//! (id, set id) of the newest OK native FULL, or nothing when the catalogue holds none. An
//! unreachable catalogue is an error, never "no FULL".
std::optional<std::pair<long long, OptText>> _find_latest_native_full_artifact(long long server_id,
                                                                               const std::string& database_name);

//! The FULL a test restore uses: the newest, or with selection "specific" and a point the newest
//! one finished at or before the point (the oldest when none is). Errors reach the caller.
std::optional<Artifact> _pick_native_full_artifact_for_test(long long server_id, const std::string& database_name,
                                                            const std::string& selection = "latest",
                                                            const OptText& point_iso = std::nullopt);

}  // namespace brenmoor::app::native
