#pragma once
// The repository clean-up page: GET shows how many backup files a repository holds, POST with
// confirm=yes deletes them.
#include "app/core/web.h"

namespace brenmoor::app::repository_files {

//! Registers GET, POST "/cleanup_repository/<int:repo_id>" (endpoint "cleanup_repository").
void register_routes(core::RouteTable& routes);

core::Response cleanup_repository(core::Request& req);

}  // namespace brenmoor::app::repository_files
