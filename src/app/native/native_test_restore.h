#pragma once
// The native test restore of one database of a test-restore plan: the chosen FULL with its chain
// onto the test server as a scratch database, counted, then dropped when the plan asks.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brenmoor::db_engines {
class MssqlAdapter;
}

namespace brenmoor::app::native {

//! What stands under a test database's name on a SQL Server: nothing, a database the panel made
//! for a test (its mark), or someone else's database, which no test restore touches.
enum class TestDatabaseState { absent, panel_made, foreign };
//! The state of `db` on the server of `adapter`, by the database-level extended property that
//! holds the panel's mark. Throws on a server failure.
TestDatabaseState mssql_test_database_state(db_engines::MssqlAdapter& adapter, const std::string& db);
//! Gives `db` the panel's mark, replacing any value of the property a restore brought along.
void mark_mssql_test_database(db_engines::MssqlAdapter& adapter, const std::string& db);

//! The test-restore result (db, target_db, file, status "OK"/"NO_BACKUP"/"ERROR", detail, and
//! elapsed, cleaned_up, tables, rows as the road gives them). A database of the target's name that
//! the panel did not make is refused and left untouched; the restored one is marked as the panel's.
//! The caller holds the target's per-target lock. Never throws.
nlohmann::ordered_json run_native_test_restore(const std::string& db, std::optional<long long> source_server_id,
                                               long long target_server_id, const std::string& target_db,
                                               bool cleanup, const std::string& backup_selection,
                                               const std::optional<std::string>& backup_point,
                                               const std::function<void(double, const std::string&)>& progress,
                                               const std::function<bool()>& cancel_check);

//! The stop time of a plan's point: "T" made a blank, ":00" added to a minute, cut to 19 characters.
std::string test_restore_stop_time(const std::string& backup_point);

}  // namespace brenmoor::app::native
