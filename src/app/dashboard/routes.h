#pragma once
// The dashboard area's routes: the dashboard, alert dismissal, the charts pages and the picker
// routes of the catalogue.
#include "app/core/web.h"

namespace brenmoor::app::dashboard {

//! Registers GET, POST /dashboard; POST /api/dismiss_backup_alert; GET /charts, /charts_data;
//! POST /api/charts/refresh_cache; and the catalogue's picker routes.
void register_routes(core::RouteTable& routes);

//! Start-up wiring: the chart series read the repositories through the catalogue.
void install_dashboard_services();

}  // namespace brenmoor::app::dashboard
