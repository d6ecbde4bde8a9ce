// The page of a signed-in user who holds no section yet: it says so and names whom to ask.
#include "app/auth/landing.h"

#include "app/auth/access.h"
#include "app/auth/db.h"

namespace brenmoor::app::auth {
namespace {

// The administrators' names, so the page can say whom to ask; empty on any failure.
core::Json administrator_names() {
  core::Json names = core::Json::array();
  try {
    auto conn = open_metadata();
    for (const auto& r : conn.exec("SELECT username FROM users WHERE LOWER(TRIM(COALESCE(role, ''))) = 'admin' "
                                   "AND NOT COALESCE(blocked, false) ORDER BY username LIMIT 10"))
      names.push_back(r[0].value_or(""));
  } catch (...) {
    names = core::Json::array();
  }
  return names;
}

}  // namespace

core::Response no_access(core::Request& req) {
  if (auto denied = require_signed_in(req)) return *denied;
  const std::string landing = landing_path(req.session());
  if (landing != "/no_access") return core::redirect(landing);
  const auto admins = administrator_names();
  std::string list;
  for (const auto& n : admins) list += (list.empty() ? "" : ", ") + n.get<std::string>();
  return core::render_template(req, "no_access.html",
                               core::Json{{"title", req.t("No sections yet")},
                                          {"admins", list},
                                          {"has_admins", !admins.empty()}});
}

void register_landing_routes(core::RouteTable& routes) {
  routes.add("/no_access", {"GET"}, "no_access", no_access);
}

}  // namespace brenmoor::app::auth
