#pragma once
// The recovery score of the dashboard: its inputs gathered from the reports, the job registry, the
// repositories and the archive key, and the webhook alert when the score is poor.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dashboard/alerts.h"
#include "reports/recovery_score.h"

namespace brenmoor::app::dashboard {

//! Repository row as the dashboard read it.
struct RepoRow {
  std::optional<long long> id;
  std::string name;
  std::string path;
};

//! Creation time (as stored) of the newest test restore whose report metadata is an object with no
//! errors (`errors` missing or 0); nothing when there is none or the reports cannot be read.
std::optional<std::string> _last_verified_test_restore();
//! Failed jobs (status error/failed/fail in any case, or an error count above 0) among `views`.
int _count_recent_job_errors(const std::vector<nlohmann::ordered_json>& views);

//! The inputs that come from outside the page (last clean test restore, recent job errors, an S3
//! repository among `repos`, the archive key); throws when the archive key cannot be read.
reports::RecoveryScoreInputs _gather_score_inputs(const std::vector<RepoRow>& repos);
//! The score from gathered inputs and the page's alerts and alert sources.
reports::RecoveryScoreResult _score_with_alerts(reports::RecoveryScoreInputs in,
                                                const std::vector<nlohmann::json>& backup_alerts,
                                                const std::vector<AlertSource>& alerts_source);
//! Throws when the archive key cannot be read or the score cannot be computed.
reports::RecoveryScoreResult _build_dashboard_recovery_score(const std::vector<nlohmann::json>& backup_alerts,
                                                             const std::vector<AlertSource>& alerts_source,
                                                             const std::vector<RepoRow>& repos);

//! Queues the alert webhook (severity, summary, items) for a score at warning or critical level;
//! nothing otherwise. Returns whether one was queued. Never throws.
bool _send_recovery_score_alert(const std::optional<reports::RecoveryScoreResult>& score);
//! The alert the score would send: (severity, summary, item ids); nullopt at level ok.
struct ScoreAlert {
  std::string severity;
  std::string summary;
  std::vector<std::string> items;
};
std::optional<ScoreAlert> _recovery_score_alert(const reports::RecoveryScoreResult& score);

}  // namespace brenmoor::app::dashboard
