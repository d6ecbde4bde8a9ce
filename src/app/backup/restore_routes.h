#pragma once
// Restore launch routes: POST /restore and /restore_to_target (one backup file), /restore_all and
// /restore_selected (the backups of one date). Every restore takes a job slot, so the slot count
// bounds destructive runs and each one can be stopped by its job id.
#include <optional>
#include <string>

#include "app/core/web.h"
#include "app/jobs/registry.h"
#include "app/restore/restore_run.h"

namespace brenmoor::app::backup {

void register_restore_routes(core::RouteTable& routes);

core::Response restore(core::Request& req);
core::Response restore_to_target(core::Request& req);
core::Response restore_all(core::Request& req);
core::Response restore_selected(core::Request& req);

//! Worker of a one-file restore: the run under the job's slot, "ok" only for an "OK" result.
void _run_restore_job(jobs::JobSlot& slot, const std::string& db, const std::string& file, const std::string& user,
                      restore::RestoreOptions options);
//! Worker of a date restore: "error" when the run raised or ended with the monitor's error.
void _run_restore_all_job(jobs::JobSlot& slot, const std::string& date, const std::string& user,
                          restore::RestoreAllOptions options);

}  // namespace brenmoor::app::backup
