#pragma once
// The dashboard: the page a signed-in user sees first. Servers and their databases, the backups of
// the chosen database, the backup alerts, the recovery score, repository usage, the newest audit
// rows and up to twelve backup-size charts read from the chart cache.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/catalogue/db_lists.h"
#include "app/core/web.h"
#include "app/dashboard/alerts.h"
#include "app/dashboard/chart_cache.h"

namespace brenmoor::app::dashboard {

inline constexpr std::size_t kDashboardCharts = 12;

//! What the dashboard takes from the chart cache.
struct DashboardCharts {
  std::vector<std::pair<std::string, nlohmann::json>> charts_data;  // display order, at most 12
  std::vector<AlertSource> alerts_source_merged;                    // one per database: its newest point
  std::vector<nlohmann::json> backup_alerts;
  bool refresh_requested = false;
  bool read_failed = false;
};

//! Size in KiB of a series' newest (last) entry; 0 when it cannot be read.
long long _last_size(const nlohmann::json& series);
//! The cache rows that the session may see and whose database its server still lists (a server
//! whose listing failed or did not answer filters nothing), turned into charts, alert sources and
//! alerts. `user_key` chooses whose dismissals apply.
DashboardCharts _build_dashboard_charts(const std::vector<ChartCacheRow>& rows,
                                        const std::map<long long, catalogue::ServerDatabases>& listings,
                                        const nlohmann::json& session, const std::optional<std::string>& user_key);
//! Alert groups {server_id, server_name, alerts} by (name, "—" when empty; id, 0 for none); every
//! alert gets its `server_name`.
nlohmann::json _group_backup_alerts_by_server(std::vector<nlohmann::json>& alerts,
                                              const std::map<long long, std::string>& server_names,
                                              const std::string& no_server_label);
//! Date and time of a backup file name for display; `no_time` is appended to a date alone.
std::string _backup_display_label(const std::string& file_name, const std::string& no_time);

//! The page for the current request (GET and POST alike). Throws what it does not handle itself.
core::Response _dashboard_render(core::Request& req);
//! GET, POST /dashboard.
core::Response dashboard(core::Request& req);

}  // namespace brenmoor::app::dashboard
