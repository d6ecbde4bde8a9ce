// Documentation, changelog, security.txt, the browser icon and the log viewer's short addresses.
#include <spdlog/spdlog.h>

#include <fstream>

#include "app/auth/access.h"
#include "app/core/state.h"
#include "app/info/info_routes.h"
#include "util/files.h"

namespace brenmoor::app::info {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecurityContact = "security@brenmoor.example";
constexpr const char* kSecurityPolicy = "https://brenmoor.example/security";

std::optional<core::Response> logs_denial(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_logs")) return *denied;
  return std::nullopt;
}

core::Response security_txt(core::Request&) {
  const fs::path file = core::base_dir() / "security.txt";
  std::error_code ec;
  if (fs::exists(file, ec)) return core::send_file(file, {}, "text/plain; charset=utf-8");
  core::Response r = core::text(std::string("Contact: mailto:") + kSecurityContact +
                                "\nPreferred-Languages: pl, en\nPolicy: " + kSecurityPolicy + "\n");
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

core::Response favicon(core::Request&) {
  const fs::path file = core::static_dir() / "favicon.ico";
  // A missing icon is a fault of the installation: the error handler answers it.
  if (!fs::is_regular_file(file)) throw std::runtime_error("favicon missing: " + file.string());
  return core::send_file(file, {}, "image/vnd.microsoft.icon");
}

core::Response docs(core::Request& req) {
  if (auto denied = auth::require_signed_in(req)) return *denied;
  return core::render_template(req, "docs.html", core::Json{{"title", req.t("Documentation")}});
}

// The behaviour by area, as the repository's docs/ folder holds it; only these names are served.
constexpr std::string_view kDocAreas[] = {"README",    "platform",   "security", "engines", "backup",     "restore",
                                          "migration", "pages",      "sql-server", "layout", "testing", "benchmarks"};

core::Response doc_area(core::Request& req) {
  if (auto denied = auth::require_signed_in(req)) return *denied;
  const std::string name = req.param("name").value_or("");
  // send_file answers 404 for a file that is not there.
  for (const auto area : kDocAreas)
    if (name == area) return core::send_file(core::base_dir() / "docs" / (name + ".md"), {}, "text/plain; charset=utf-8");
  return core::render_template(req, "404.html", core::Json::object(), 404);
}

core::Response changelog(core::Request& req) {
  if (auto denied = auth::require_signed_in(req)) return *denied;
  const core::Json releases = load_release_notes();
  return core::render_template(
      req, "changelog.html",
      core::Json{{"title", req.t("Changelog")}, {"releases", releases}, {"has_releases", !releases.empty()}});
}

}  // namespace

core::Json load_release_notes() {
  const fs::path file = core::base_dir() / "release_notes.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return core::Json::array();
  try {
    auto value = core::Json::parse(util::read_file(file), nullptr, true, false);
    return value.is_array() ? value : core::Json::array();
  } catch (const std::exception& e) {
    spdlog::warn("load_release_notes: {}", e.what());
    return core::Json::array();
  }
}

void register_routes(core::RouteTable& routes) {
  routes.add("/logs", {"GET"}, "logs", logs);
  routes.add("/app_log", {"GET"}, "app_log", [](core::Request& req) {
    if (auto denied = logs_denial(req)) return *denied;
    return core::redirect("/logs#app");
  });
  routes.add("/error_log", {"GET"}, "error_log", [](core::Request& req) {
    if (auto denied = logs_denial(req)) return *denied;
    return core::redirect("/logs#errors");
  });
  routes.add("/multi_ui", {"GET"}, "multi_ui", multi_ui);
  routes.add("/documentation", {"GET"}, "docs_public",
             [](core::Request&) { return core::redirect("/static/docs/index.html"); });
  routes.add("/docs", {"GET"}, "docs", docs);
  routes.add("/docs/<name>", {"GET"}, "doc_area", doc_area);
  routes.add("/changelog", {"GET"}, "changelog", changelog);
  routes.add("/.well-known/security.txt", {"GET"}, "security_txt", security_txt);
  routes.add("/security.txt", {"GET"}, "security_txt", security_txt);
  routes.add("/favicon.ico", {"GET"}, "favicon", favicon);
}

}  // namespace brenmoor::app::info
