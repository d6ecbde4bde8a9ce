/*
 * Fills the panel's route table: the health probe first, then the rules of each area in turn, then
 * the retired paths. Every area receives the same RouteTable, so register_routes only fixes the
 * order and holds no state. The retired paths share _legacy_endpoint_gone, which builds a 410
 * answer from the fixed path it is handed and the language in the session.
 */
#include "app/core/route_table.h"

#include "app/auth/access.h"
#include "app/auth/routes.h"
#include "app/backup/launch_routes.h"
#include "app/dashboard/routes.h"
#include "app/info/info_routes.h"
#include "app/jobs/routes.h"
#include "app/migration/routes.h"
#include "app/native/routes.h"
#include "app/reporting/views.h"
#include "app/plans/routes.h"
#include "app/repository_files/routes.h"
#include "app/repository_files/file_ops/file_op_routes.h"
#include "app/restore/test_database.h"
#include "app/settings/save_settings.h"
#include "app/settings/settings_page.h"
#include "app/settings/test_endpoints.h"
#include "app/setup/wizard.h"
#include "app/updates/routes.h"
#include "app/connections/connections.h"
#include "installation_migration/web/routes.h"

namespace brenmoor::app::core {

namespace {

// Reads no session or database, which suits a handler that runs on the event loop, where a
// blocking call would hold up other requests.
Response healthz(Request&) { return text("ok"); }

}  // namespace

Response _legacy_endpoint_gone(Request& req, std::string_view feature_name) {
  std::string lang = "en";
  auto it = req.session().find("lang");
  // The type test must come before get, which throws on a value that is no string; a missing,
  // empty or non-text value leaves English.
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    lang = it->get<std::string>();
  const std::string name(feature_name);
  // Only the prefix counts: "pl" and "pl-PL" both give the Polish text, "de" the English one.
  std::string message =
      lang.rfind("pl", 0) == 0
          ? "Ten endpoint został usunięty (" + name +
                "). Użyj Planów do harmonogramów oraz kreatora Backup/restore do zadań ręcznych."
          : "This endpoint was removed (" + name +
                "). Use Plans for scheduled backups and the Backup/restore wizard for manual jobs.";
  return json(
      Json{{"status", "gone"}, {"error", message}, {"replaced_by", Json::array({"/plans", "/multi_ui"})}},
      410);
}

// check_setup and _reject_cross_site_mutations compare the endpoint name "healthz" literally;
// under another name the probe would be redirected to the wizard while setup is needed.
void register_routes(RouteTable& routes) {
  // Setup wizard stretch (the wizard's own rules come with its area).
  routes.add("/healthz", {"GET"}, "healthz", healthz, RouteOptions{.on_event_loop = true});

  auth::register_routes(routes);
  jobs::register_routes(routes);
  plans::register_routes(routes);
  native::register_routes(routes);
  repository_files::register_routes(routes);
  repository_files::register_file_op_routes(routes);
  restore::register_routes(routes);
  backup::register_routes(routes);
  migration::register_routes(routes);
  dashboard::register_routes(routes);
  settings::register_routes(routes);
  settings::register_save_routes(routes);
  settings::register_test_routes(routes);
  info::register_routes(routes);
  setup::register_routes(routes);
  connections::register_routes(routes);
  reporting::register_routes(routes);
  installation_migration::web::register_routes(routes);
  updates::register_routes(routes);

  // Retired paths: they stay registered so old bookmarks and scripts learn where to go.
  routes.add("/night", {"GET", "POST"}, "legacy_night_gone",
             [](Request& req) { return _legacy_endpoint_gone(req, "/night"); });
  routes.add("/multi", {"GET", "POST"}, "legacy_multi_gone",
             [](Request& req) { return _legacy_endpoint_gone(req, "/multi"); });
  routes.add("/backup_all", {"GET", "POST"}, "legacy_backup_all_gone",
             [](Request& req) { return _legacy_endpoint_gone(req, "/backup_all"); });
}

}  // namespace brenmoor::app::core
