#pragma once
// The native SQL Server routes: the catalogue and chain reads, the chain restore job, and the
// native and backup management pages.
#include "app/core/web.h"

namespace brenmoor::app::native {

core::Response api_native_mssql_artifacts(core::Request& req);
core::Response api_native_mssql_chain(core::Request& req);
core::Response api_native_mssql_restore(core::Request& req);
core::Response native_mssql_ui(core::Request& req);
core::Response manage_backups_ui(core::Request& req);

void register_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::native
