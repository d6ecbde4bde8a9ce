// The manual backup and restore page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/auth/access.h"
#include "app/info/info_routes.h"
#include "app/repository_files/backup_location.h"
#include "app/server_status/server_status.h"
#include "base/server_credentials.h"
#include "db_engines/engine_traits.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::info {


// Builds the page in steps that depend on each other: the lists of servers and repositories, then
// the server shown and its databases, then the repository chosen, and last the backup dates, which
// need both choices.
core::Response multi_ui(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;

  const std::string raw = req.query("server_id").value_or("");
  // The raw text is kept beside the parsed id because the template gets it back as typed. Text
  // that is no id leaves `selected` empty, as if no server had been asked for.
  const std::optional<long long> selected = core::parse_id(raw);
  const auto default_id = metadata::get_default_server_id();

  core::Json servers = core::Json::array(), repos = core::Json::array();
  try {
    auto conn = metadata::db::Conn::open();
    // Read once before the loop, so each server only needs a lookup by id.
    const auto states = server_status::restore_target_states(conn);
    for (const auto& r : conn.exec("SELECT id, name, host, port, engine FROM db_servers ORDER BY name")) {
      // The picker lists only the servers this user may act on.
      if (!auth::can_access_server(req, std::atoi(r[0].value_or("0").c_str()))) continue;
      const int id = std::atoi(r[0].value_or("0").c_str());
      const auto state = states.find(id);
      // The ids stay strings as the database gave them, and the comparisons further down are
      // between strings. A server with no known state is listed as not refusing restores.
      servers.push_back(core::Json{{"id", r[0].value_or("")},
                                   {"name", r[1].value_or("")},
                                   {"host", r[2].value_or("")},
                                   {"port", r[3].value_or("")},
                                   {"engine", base::normalize_engine_name(r[4])},
                                   {"roles_copy", db_engines::engine_traits(base::normalize_engine_name(r[4])).roles !=
                                                      db_engines::RolesRoad::none},
                                   {"refuses_restores", state != states.end() && server_status::refuses_restores(state->second)}});
    }
    for (const auto& r : conn.exec("SELECT id, name, path FROM repositories ORDER BY name"))
      repos.push_back(core::Json{{"id", r[0].value_or("")}, {"name", r[1].value_or("")}, {"path", r[2].value_or("")}});
  } catch (const std::exception&) {
    // Both lists are emptied, so a failure between the two queries does not leave servers without
    // repositories; the page is still shown.
    servers = core::Json::array();
    repos = core::Json::array();
  }

  // Which server the database list shows: the chosen one, else the default, else the first one
  // listed; never one outside the allow list.
  auto allowed_server = [&req](long long id) { return id > 0 && id <= INT32_MAX && auth::can_access_server(req, static_cast<int>(id)); };
  std::string shown_server;
  // A server that was asked for but is not allowed gets no replacement: shown_server stays empty
  // and no databases are listed. The default and the first entry are tried only when no id was
  // given. The first entry needs no check, as the list holds only permitted servers.
  if (selected && allowed_server(*selected)) shown_server = std::to_string(*selected);
  else if (!selected && default_id && allowed_server(*default_id)) shown_server = std::to_string(*default_id);
  else if (!selected && !servers.empty()) shown_server = servers[0]["id"].get<std::string>();
  std::vector<std::string> names;
  if (!shown_server.empty()) names = metadata::list_databases_on_server(shown_server);
  core::Json databases = core::Json::array();
  // 0 stands for no server; `names` is then empty too, so the access check below never sees it.
  const int shown_id = shown_server.empty() ? 0 : std::stoi(shown_server);
  for (const auto& n : names)
    if (auth::can_access_database(req, n, shown_id)) databases.push_back(n);

  // The repository the restore card opens on: the one asked for (Manage backups links here with
  // it), else the active one. An id that names no repository is said, not silently replaced.
  const std::string raw_repo = util::trim(req.query("repository_id").value_or(""));
  std::string chosen_repo;
  if (!raw_repo.empty()) {
    const auto asked = core::parse_id(raw_repo);
    for (const auto& r : repos)
      if (asked && r["id"] == std::to_string(*asked)) chosen_repo = r["id"].get<std::string>();
    // The warning appears only when a repository was asked for; opening the page without one falls
    // back to the active repository silently.
    if (chosen_repo.empty()) req.flash(req.t("No repository has this id; the active repository is shown."), "warning");
  }
  if (chosen_repo.empty()) {
    const auto active = repository_files::_effective_repository_id(std::nullopt);
    chosen_repo = active ? std::to_string(*active) : "";
  }
  // Follows the server that is shown, and stays false when none is.
  bool restores_refused = false;
  for (auto& s : servers) {
    s["selected"] = s["id"] == shown_server;
    if (s["selected"].get<bool>()) restores_refused = s["refuses_restores"].get<bool>();
  }
  bool any_repo_selected = false;
  for (auto& r : repos) {
    r["selected"] = r["id"] == chosen_repo;
    any_repo_selected = any_repo_selected || r["selected"].get<bool>();
  }
  // Reached when the active repository is unknown or not in the list. chosen_repo is changed
  // together with the mark, so that the dates below belong to the repository the picker shows.
  if (!any_repo_selected && !repos.empty()) {
    repos[0]["selected"] = true;
    chosen_repo = repos[0]["id"].get<std::string>();
  }

  core::Json dates = core::Json::array();
  const std::optional<long long> dates_repo =
      chosen_repo.empty() ? std::nullopt : std::optional<long long>(std::stoll(chosen_repo));
  // Dates are looked up only for a server named in the request. When the page opens on the default
  // server, its databases are listed but the dates stay empty.
  if (selected && allowed_server(*selected))
    for (const auto& d : repository_files::available_backup_dates(*selected, dates_repo, req.session()))
      dates.push_back(d);
  core::Json date_options = core::Json::array();
  for (const auto& d : dates) date_options.push_back(d);

  // selected_server_id is what the request said and shown_server_id is what was settled on.
  // Without server_id and with 3 as a permitted default they are "" and "3".
  core::Json ctx = {
      {"title", req.t("Backup / restore")},
      {"databases", databases},
      {"has_databases", !databases.empty()},
      {"servers", servers},
      {"has_servers", !servers.empty()},
      {"repos", repos},
      {"selected_server_id", raw.empty() ? "" : raw},
      {"shown_server_id", shown_server},
      {"restores_refused", restores_refused},
      {"available_dates", date_options},
      {"has_dates", !dates.empty()},
      {"no_repos", repos.empty()},
      {"default_server_id", default_id ? core::Json(*default_id) : core::Json("")},
  };
  return core::render_template(req, "multi_ui.html", ctx);
}

}  // namespace brenmoor::app::info
