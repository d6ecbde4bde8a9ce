/*
 * Binds the area's URLs to their handlers and hands the same table on to the catalogue, so one
 * call registers both; the start-up hook is separate and only installs the catalogue's chart file
 * scan.
 */
#include "app/dashboard/routes.h"

#include "app/catalogue/catalogue.h"
#include "app/catalogue/pickers.h"
#include "app/dashboard/alerts.h"
#include "app/dashboard/charts.h"
#include "app/dashboard/dashboard.h"

namespace brenmoor::app::dashboard {

void register_routes(core::RouteTable& routes) {
  routes.add("/dashboard", {"GET", "POST"}, "dashboard", dashboard);
  routes.add("/api/dismiss_backup_alert", {"POST"}, "api_dismiss_backup_alert", api_dismiss_backup_alert);
  routes.add("/charts", {"GET"}, "charts", charts);
  routes.add("/charts_data", {"GET"}, "charts_data", charts_data);
  routes.add("/api/charts/refresh_cache", {"POST"}, "api_charts_refresh_cache", api_charts_refresh_cache);
  // Inside this namespace the qualifier is needed: an unqualified call would find this function
  // again and recurse.
  catalogue::register_routes(routes);
}

void install_dashboard_services() { catalogue::install_chart_file_scan(); }

}  // namespace brenmoor::app::dashboard
