#pragma once
// Chart points of backup sizes (`chart_entry`): {date "YYYY-MM-DD", size_kb, duration_sec, at (the
// backup's UTC time, when its name carries one)} and on a flagged point {anomaly: true,
// anomaly_reason "zero" | "drop", drop_percent}. Readers accept the older sequence form
// [date, size_kb, duration?] too.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! A new point from a record or a sequence of at least two elements; nothing for anything else.
//! Throws std::invalid_argument when a size text is not a whole number.
std::optional<nlohmann::json> _normalize_chart_entry(const nlohmann::json& entry);
//! size_kb of the normalised point, 0 when it is no point.
long long _chart_entry_size(const nlohmann::json& entry);
//! date of the normalised point, "" when it is no point.
std::string _chart_entry_date(const nlohmann::json& entry);
//! at of the normalised point (its backup's UTC time, "YYYY-MM-DDTHH:MM:SSZ"), "" when it has none.
std::string _chart_entry_instant(const nlohmann::json& entry);

//! Normalised points in input order (those without a date dropped), flagged "zero" or "drop" as
//! the settings chart_anomaly_highlight and chart_anomaly_drop_percent say.
nlohmann::json _annotate_chart_anomalies(const nlohmann::json& entries);

//! The repository side of the chart series (the storage and catalogue areas install it): the
//! effective repository, the repository's login (nothing when it cannot be used), the backup file
//! names of a database and the size in bytes of one of them (throws when it cannot be read).
struct ChartFileScan {
  std::function<std::optional<int>(const std::optional<std::string>& repository_id)> effective_repository_id;
  std::function<std::optional<std::pair<std::string, std::string>>(std::optional<int> repository_id)> access;
  std::function<std::vector<std::string>(const std::string& db, const std::optional<std::string>& server_id,
                                         std::optional<int> repository_id)>
      list_backups;
  std::function<long long(const std::string& db, const std::string& file,
                          const std::optional<std::string>& server_id, std::optional<int> repository_id,
                          const std::string& user, const std::string& password)>
      file_size;
};
void set_chart_file_scan(ChartFileScan scan);
//! The installed scan (a copy; empty functions when none is installed).
ChartFileScan _chart_file_scan();

}  // namespace brenmoor::app::reporting
