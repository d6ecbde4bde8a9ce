#pragma once
// The per-database test restore of a test-restore plan (the worker of plan_worker.cpp calls
// _run_test_restore_single, declared in plan_engine.h, once per database). The pieces below are
// shared with the tests.
#include <functional>
#include <optional>
#include <string>

#include "app/plans/plan_engine.h"

namespace brenmoor::app::plans {

//! Import progress (percent of the SQL Server script import) as the database's progress: 12 +
//! integer part of (percent clamped to 0-100 x 0.86), so the import fills 12 to 98.
int _test_restore_import_progress(double percent);

//! The failure text of an import from its error stream: the first 300 characters of the stream's
//! last 4000 bytes (starting on a whole character).
std::string _test_restore_error_tail(const std::string& stderr_text);

//! The native test restore of SQL Server FULL chains (the native area's run_native_test_restore).
PlanRecord _run_test_restore_native_single(
    const std::string& db, std::optional<long long> source_server_id, long long target_server_id,
    const std::string& target_db, bool cleanup, const std::string& backup_selection,
    const std::optional<std::string>& backup_point,
    const std::function<void(double, const std::string&)>& progress_callback,
    const std::function<bool()>& cancel_check);

}  // namespace brenmoor::app::plans
