// Documentation, changelog, security.txt, the browser icon and the log viewer's short addresses.
#include <spdlog/spdlog.h>

#include <fstream>

#include "app/auth/access.h"
#include "app/core/state.h"
#include "app/info/doc_page.h"
#include "app/info/info_routes.h"
#include "util/files.h"

namespace brenmoor::app::info {

namespace fs = std::filesystem;

namespace {

// These two constants are used only for the text that security_txt builds when the program folder
// has no security.txt.
constexpr const char* kSecurityContact = "security@brenmoor.example";
constexpr const char* kSecurityPolicy = "https://brenmoor.example/security";

// The short log addresses ask this before they redirect, so a user without can_logs gets the
// denial at once and not a redirect to /logs.
std::optional<core::Response> logs_denial(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_logs")) return *denied;
  return std::nullopt;
}

// A security.txt in the program folder wins over the built-in text. An error while looking for it
// counts as missing. No sign-in is asked, so this is readable by anyone who reaches the panel.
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

// The guides for users (docs/user/), the technical pages by area (docs/) and the README as the
// installer's guide; only these names are served.
core::Response doc_area(core::Request& req) {
  if (auto denied = auth::require_signed_in(req)) return *denied;
  // A missing name becomes "", which is in neither list and so ends in the 404 below.
  const std::string name = req.param("name").value_or("");
  const bool guide = name == "guide";
  const bool for_users = is_user_guide(name);
  // The name is compared with the fixed lists before it becomes part of a path. A new page needs
  // its name in a list in doc_page.cpp as well as its file.
  if (!guide && !for_users && !is_doc_area(name))
    return core::render_template(req, "404.html", core::Json::object(), 404);
  const fs::path folder = guide       ? core::base_dir()
                          : for_users ? core::base_dir() / "docs" / "user"
                                      : core::base_dir() / "docs";
  // Must name the same place as `folder`, since the links in the text are resolved against it:
  // with root for a file in docs/, "platform.md" would find no page.
  const DocFolder where = guide ? DocFolder::root : for_users ? DocFolder::user : DocFolder::docs;
  const std::string stem = guide ? "README" : name;
  const std::string lang = req.lang();
  // A page written in the reader's language is taken where there is one; else English, said so.
  fs::path file = folder / (stem + "." + lang + ".md");
  std::error_code ec;
  // For "restoring" and the language pl this looks for docs/user/restoring.pl.md and falls back to
  // restoring.md. English readers go straight to the plain name.
  const bool translated = lang != "en" && fs::is_regular_file(file, ec);
  if (!translated) file = folder / (stem + ".md");
  // A listed name whose file is not installed gets the same 404 as an unknown name.
  if (!fs::is_regular_file(file, ec)) return core::render_template(req, "404.html", core::Json::object(), 404);
  const std::string text = util::read_file(file);
  const std::string title = doc_title(text);
  // doc_lang is the language of the text shown, not of the reader. english_only is set only when a
  // reader of another language gets the English file, so the template can say so.
  return core::render_template(req, "doc_page.html",
                               core::Json{{"title", title.empty() ? req.t("Documentation") : title},
                                          {"doc_html", render_doc_markdown(text, where)},
                                          {"doc_lang", translated ? lang : std::string("en")},
                                          {"english_only", lang != "en" && !translated}});
}

core::Response changelog(core::Request& req) {
  if (auto denied = auth::require_signed_in(req)) return *denied;
  const core::Json releases = load_release_notes();
  return core::render_template(
      req, "changelog.html",
      core::Json{{"title", req.t("Changelog")}, {"releases", releases}, {"has_releases", !releases.empty()}});
}

}  // namespace

// Each failure ends in an empty array, so the changelog page can still be shown: a missing file
// and a value that is not an array silently, a read or parse error with a warning in the log.
core::Json load_release_notes() {
  const fs::path file = core::base_dir() / "release_notes.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return core::Json::array();
  try {
    // The arguments after the text mean no callback, errors thrown as exceptions, and comments in
    // the JSON refused. The catch below relies on the throwing.
    auto value = core::Json::parse(util::read_file(file), nullptr, true, false);
    return value.is_array() ? value : core::Json::array();
  } catch (const std::exception& e) {
    spdlog::warn("load_release_notes: {}", e.what());
    return core::Json::array();
  }
}

void register_routes(core::RouteTable& routes) {
  routes.add("/logs", {"GET"}, "logs", logs);
  // The part after '#' is for the browser, which uses it to pick the place on the log page; the
  // server never receives it back.
  routes.add("/app_log", {"GET"}, "app_log", [](core::Request& req) {
    if (auto denied = logs_denial(req)) return *denied;
    return core::redirect("/logs#app");
  });
  routes.add("/error_log", {"GET"}, "error_log", [](core::Request& req) {
    if (auto denied = logs_denial(req)) return *denied;
    return core::redirect("/logs#errors");
  });
  routes.add("/multi_ui", {"GET"}, "multi_ui", multi_ui);
  // Redirects without a sign-in check, unlike /docs, whose handlers require one.
  routes.add("/documentation", {"GET"}, "docs_public",
             [](core::Request&) { return core::redirect("/static/docs/index.html"); });
  routes.add("/docs", {"GET"}, "docs", docs);
  routes.add("/docs/<name>", {"GET"}, "doc_area", doc_area);
  routes.add("/changelog", {"GET"}, "changelog", changelog);
  // The same handler answers at both addresses, so a change to security_txt changes both.
  routes.add("/.well-known/security.txt", {"GET"}, "security_txt", security_txt);
  routes.add("/security.txt", {"GET"}, "security_txt", security_txt);
  routes.add("/favicon.ico", {"GET"}, "favicon", favicon);
}

}  // namespace brenmoor::app::info
