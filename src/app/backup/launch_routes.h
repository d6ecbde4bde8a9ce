#pragma once
// Launch routes of backups (POST /backup, /backup_server) and the registration of every route of
// this area: restores, roles dumps and the deletion of a backup file.
#include "app/core/web.h"
#include "app/jobs/registry.h"

namespace brenmoor::app::backup {

//! Registers /backup, /backup_server, /restore, /restore_to_target, /restore_all,
//! /restore_selected, /dump_roles, /restore_roles, /api/list_role_dumps and /delete.
void register_routes(core::RouteTable& routes);

core::Response backup(core::Request& req);
core::Response backup_server(core::Request& req);

//! The worker of /backup: one run under the job's slot, its result as the job's details, the
//! slot's status "ok", "error" or "cancelled".
void _run_single_backup(jobs::JobSlot& slot, const std::string& db, const std::string& user,
                        std::optional<int> server_id, std::optional<long long> repository_id = std::nullopt);

}  // namespace brenmoor::app::backup
