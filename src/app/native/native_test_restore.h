#pragma once
// The native test restore of one database of a test-restore plan: the chosen FULL with its chain
// onto the test server as a scratch database, counted, then dropped when the plan asks.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brenmoor::app::native {

//! The test-restore result (db, target_db, file, status "OK"/"NO_BACKUP"/"ERROR", detail, and
//! elapsed, cleaned_up, tables, rows as the road gives them). Never throws.
nlohmann::ordered_json run_native_test_restore(const std::string& db, std::optional<long long> source_server_id,
                                               long long target_server_id, const std::string& target_db,
                                               bool cleanup, const std::string& backup_selection,
                                               const std::optional<std::string>& backup_point,
                                               const std::function<void(double, const std::string&)>& progress,
                                               const std::function<bool()>& cancel_check);

//! The stop time of a plan's point: "T" made a blank, ":00" added to a minute, cut to 19 characters.
std::string test_restore_stop_time(const std::string& backup_point);

}  // namespace brenmoor::app::native
