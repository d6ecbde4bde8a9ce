#pragma once
// The dashboard's recovery score: 0-100 from local signals, with its components and a level.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::reports {

//! One database's chart series: (database name, server id, entries); entries are chart-entry maps
//! (read under "date", then "day") or day values (texts).
struct RecoverySource {
  std::string database{};
  nlohmann::ordered_json server_id{};
  std::vector<nlohmann::ordered_json> entries{};
};

struct RecoveryScoreInputs {
  std::vector<nlohmann::ordered_json> alerts{};  // open backup alerts, each a map with "level"
  std::vector<RecoverySource> alerts_source{};
  nlohmann::ordered_json last_verify_ok_at = nullptr;  // text (date or ISO date-time) or null
  bool encryption_enabled = false;
  bool has_off_site_repo = false;
  nlohmann::ordered_json recent_job_errors = 0;  // integer, real or decimal text
  //! Today's UTC date; the clock's when unset (tests pin it).
  std::optional<std::chrono::sys_days> today{};
};

struct RecoveryComponent {
  std::string id{};
  std::string label_key{};
  int points = 0;
  int max = 0;
  std::string detail{};
};

struct RecoveryScoreResult {
  int score = 0;
  std::string level{};
  std::vector<RecoveryComponent> components{};
  int critical_alerts = 0;
  int warning_alerts = 0;
  std::optional<int> backup_age_days{};
  int alert_penalty = 0;
};

void to_json(nlohmann::ordered_json& j, const RecoveryComponent& c);
void to_json(nlohmann::ordered_json& j, const RecoveryScoreResult& r);

//! Throws for inputs of the wrong shape (an alert that is not a map, a job-error count with no
//! integer form).
RecoveryScoreResult compute_recovery_score(const RecoveryScoreInputs& in = {});

//! A calendar day from a text ("YYYY-MM-DD" in its first 10 characters after trimming), or nothing.
std::optional<std::chrono::sys_days> _parse_day(const nlohmann::ordered_json& value);
//! The smallest age in days (0 for future days) over every dated entry, or nothing.
std::optional<int> _latest_backup_age_days(const std::vector<RecoverySource>& alerts_source,
                                           std::chrono::sys_days today);

}  // namespace brenmoor::reports
