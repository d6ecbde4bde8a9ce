#pragma once
// Backup alerts of the dashboard: a database whose backups stopped (stale), whose newest backup is
// empty (zero_size) or shrank sharply (size_drop). Each user dismisses alerts for themself; an
// empty-backup dismissal re-arms once a backup has a size again.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/web.h"

namespace brenmoor::app::dashboard {

//! One database's chart entries as the alerts read them.
struct AlertSource {
  std::string db;
  std::optional<long long> server_id;
  nlohmann::json entries = nlohmann::json::array();
};

//! "<server id or empty>|<db trimmed>|<kind trimmed>".
std::string _backup_alert_key(const std::optional<long long>& server_id, const std::string& db,
                              const std::string& kind);

//! Alert records (db, server_id, kind, level, last_date, days | drop_percent), critical first then
//! most days first, without the ones that `user_key` dismissed (no user: nothing is filtered).
//! `today` is the UTC date (tests pin it).
std::vector<nlohmann::json> _compute_backup_alerts(const std::vector<AlertSource>& sources,
                                                   const std::optional<std::string>& user_key,
                                                   int warn_days = 3, int crit_days = 7,
                                                   std::optional<std::chrono::sys_days> today = std::nullopt);

//! The stored dismissal set of one user; nullopt when it could not be read (never "empty" then).
std::optional<std::set<std::string>> _get_dismissed_backup_alerts(const std::string& user_key);
//! Re-arms zero_size dismissals whose database has a size again, then drops the dismissed alerts.
std::vector<nlohmann::json> _filter_dismissed_backup_alerts(const std::vector<nlohmann::json>& alerts,
                                                            const std::vector<AlertSource>& sources,
                                                            const std::string& user_key);
//! Adds the key to the user's set; nullopt (nothing written) when the stored set cannot be read.
std::optional<std::string> _dismiss_backup_alert(const std::string& user_key, const std::optional<long long>& server_id,
                                                 const std::string& db, const std::string& kind);

//! Whose dismissals a session uses: its user id, else its user name; nullopt when signed out.
std::optional<std::string> dismissal_owner(const nlohmann::json& session);

//! POST /api/dismiss_backup_alert {db, kind, server_id}.
core::Response api_dismiss_backup_alert(core::Request& req);

}  // namespace brenmoor::app::dashboard
