#pragma once
// The read-only JSON routes that fill the pages' pickers: servers and their databases, whether a
// database exists, backup dates, databases with backups, backup files and repository usage.
#include <optional>

#include "app/core/web.h"

namespace brenmoor::app::catalogue {

//! GET /api/list_databases_and_servers, /api/database_exists, /api/list_databases, /api/repo_usage,
//! /api/available_dates, /api/databases_with_backups, /api/restore_databases_for_date,
//! /api/backup_files.
void register_routes(core::RouteTable& routes);

core::Response api_list_databases_and_servers(core::Request& req);
core::Response api_database_exists(core::Request& req);
core::Response api_list_databases(core::Request& req);
core::Response api_repo_usage(core::Request& req);
core::Response api_available_dates(core::Request& req);
core::Response api_databases_with_backups(core::Request& req);
core::Response api_restore_databases_for_date(core::Request& req);
core::Response api_backup_files(core::Request& req);

//! The flag rule of query values: "1", "true", "yes", "on" after trimming, any case.
bool query_flag(const core::Request& req, std::string_view name);
//! 404 {"error"} when the request names a repository (all digits) that has no row; nullopt else.
std::optional<core::Response> refuse_unknown_repository(const core::Request& req, const std::optional<std::string>& raw);
//! 502 {"error": "The backup folder could not be read: …"} when the chosen repository's root cannot be
//! listed (missing folder, refused login or key, gone bucket), so no listing shows "no backups" for it.
std::optional<core::Response> refuse_unreadable_repository(const core::Request& req);

}  // namespace brenmoor::app::catalogue
