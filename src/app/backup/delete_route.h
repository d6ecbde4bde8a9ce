#pragma once
// POST /delete: removes one backup file of one database from a backup folder, with an audit row and
// a history line, and sends the browser back.
#include "app/core/web.h"

namespace brenmoor::app::backup {

void register_delete_route(core::RouteTable& routes);

core::Response delete_backup(core::Request& req);

}  // namespace brenmoor::app::backup
