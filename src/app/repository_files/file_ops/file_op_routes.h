#pragma once
// Routes of the repository file operations: clear, delete, upload and the archive routes.
#include "app/core/web.h"

namespace brenmoor::app::repository_files {

void register_file_op_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::repository_files
