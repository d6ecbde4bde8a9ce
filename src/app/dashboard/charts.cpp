/*
 * Serves the charts page from the cache, computes chart data on demand, and lets a user ask for a
 * fresh cache. The page route reads the cached rows, drops databases that are gone or not
 * permitted, and asks for a background rebuild when nothing usable is left. The data route
 * bypasses the cache and computes each series during the request. The refresh route validates the
 * repository id, checks the caller's servers against the stored rows, purges, and only then queues
 * the rebuild.
 */
#include "app/dashboard/charts.h"

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/catalogue/db_lists.h"
#include "app/dashboard/chart_cache.h"
#include "app/reporting/retention_metrics.h"
#include "metadata/active_repository.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::dashboard {

namespace db = metadata::db;
using core::Json;
using nlohmann::json;

namespace {

constexpr const char* kForbidden = "Access denied.";  // a table key

// Insertion-ordered series map: a later series of the same name replaces the earlier one in place.
void put_series(std::vector<std::pair<std::string, json>>& map, const std::string& name, json series) {
  // A linear search keeps the order of first appearance, which a std::map would lose.
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& p) { return p.first == name; });
  if (it != map.end())
    it->second = std::move(series);
  else
    map.emplace_back(name, std::move(series));
}

// May the caller empty (and rebuild) the rows of this scope: every server with rows there must be
// in their allow list, and rows without a server need an unrestricted user.
bool may_refresh(const core::Request& req, const std::optional<long long>& rid, bool whole_cache) {
  if (auth::_session_is_admin(req)) return true;
  const auto& s = req.session();
  auto p = s.find("permissions");
  // Missing permissions, a missing list and an empty list all mean that the user is not restricted
  // to certain servers.
  if (p == s.end() || !p->is_object()) return true;
  auto a = p->find("allowed_servers");
  if (a == p->end() || !a->is_array() || a->empty()) return true;
  auto c = db::Conn::open(5);
  // The filter by repository is used only with a chosen id; the caller passes whole_cache as true
  // exactly when rid is empty.
  const auto rows = whole_cache ? c.exec("SELECT DISTINCT server_id FROM chart_cache")
                                : c.exec("SELECT DISTINCT server_id FROM chart_cache WHERE repository_id = $1",
                                         {db::num(rid.value_or(0))});
  for (const auto& r : rows) {
    if (!r[0]) return false;
    const long long sid = std::stoll(*r[0]);
    // The access check takes an int, so an id above the int range is refused before the cast could
    // change it into another id.
    if (sid > 2147483647LL || !auth::can_access_server(req, static_cast<int>(sid))) return false;
  }
  return true;
}

}  // namespace

// "+30" gives 30, "-5" gives -5, and "50%" falls back to 50 because of the sign after the digits.
long long _chart_anomaly_drop_percent() {
  std::string t = util::trim(metadata::_opt("chart_anomaly_drop_percent").value_or(""));
  if (t.empty()) t = "50";
  std::string digits = t[0] == '-' || t[0] == '+' ? t.substr(1) : t;
  // At most 12 digits pass, which keeps stoll within the range of long long.
  if (digits.empty() || digits.size() > 12 || !util::is_all_digits(digits)) return 50;
  const long long v = std::stoll(digits);
  return t[0] == '-' ? -v : v;
}

bool _chart_anomaly_highlight() {
  std::string t = metadata::_opt("chart_anomaly_highlight").value_or("");
  if (t.empty()) t = "true";
  t = util::lower_ascii(t);
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

// Builds the page from cached rows, so it computes no series itself. A failed read still renders
// the page, with the cache marked as out of date.
core::Response charts(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_charts")) return *denied;
  std::vector<std::pair<std::string, json>> series;
  bool read_failed = false;
  try {
    const auto rows = _fetch_chart_cache_rows().first;
    std::vector<long long> ids;
    for (const auto& r : rows)
      if (r.server_id) ids.push_back(*r.server_id);
    // One deadline covers the listings of all servers, so a slow server cannot hold the page for
    // longer.
    const auto listings = catalogue::list_databases_within(ids, catalogue::kPageListingDeadline);
    for (const auto& r : rows) {
      if (r.server_id) {
        auto it = listings.find(*r.server_id);
        // A row is dropped only when its server answered and the name is missing from the answer.
        // When the server gave no list, the row stays, since nothing shows that the database is
        // gone.
        if (it != listings.end() && it->second.names &&
            std::find(it->second.names->begin(), it->second.names->end(), r.database_name) == it->second.names->end())
          continue;
      }
      std::optional<int> perm_sid = r.server_id ? std::optional<int>(static_cast<int>(*r.server_id)) : std::nullopt;
      if (!auth::can_access_database(req, r.database_name, perm_sid)) continue;
      json data = r.chart_data;
      if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
      if (!data.is_array() || data.empty()) continue;
      // The page keys series by database name alone: if two servers both hold "shop", the later
      // row takes the place of the earlier.
      put_series(series, r.database_name, data);
    }
    // The page does not wait for this rebuild; its result shows on a later load.
    if (series.empty() || !_chart_cache_rows_have_sizes(rows)) update_charts_cache_async();
  } catch (const std::exception& e) {
    spdlog::warn("Błąd odczytu cache wykresów: {}", e.what());
    read_failed = true;
    try {
      update_charts_cache_async();
    } catch (const std::exception&) {
    }
  }
  json data = json::array();
  // The last argument of dump escapes non-ASCII characters, so the series text given to the
  // template is plain ASCII.
  for (const auto& [name, s] : series) data.push_back({{"name", name}, {"data", s.dump(-1, ' ', true)}, {"points", s.size()}});
  Json ctx{{"title", req.t("Charts")},
           {"data", data},
           {"has_data", !data.empty()},
           {"chart_anomaly_drop_percent", _chart_anomaly_drop_percent()},
           {"anomaly_note", req.t("Red triangles mark an empty backup or one more than {percent}% smaller than the one before.",
                                  {{"percent", std::to_string(_chart_anomaly_drop_percent())}})},
           {"chart_anomaly_highlight", _chart_anomaly_highlight()},
           {"charts_out_of_date", read_failed || chart_cache_health().out_of_date}};
  return core::render_template(req, "charts.html", ctx);
}

// Answers with an object of database name to series, computed now for the active repository. If
// the server list cannot be read, the answer is an empty object.
core::Response charts_data(core::Request& req) {
  if (auto denied = auth::require(req, {.section = "can_charts", .json = true})) return *denied;
  const auto rid = metadata::_effective_repository_id(std::optional<long long>{});
  std::vector<long long> servers;
  try {
    auto c = db::Conn::open(5);
    for (const auto& r : c.exec("SELECT id, name, host, port FROM db_servers ORDER BY name"))
      if (r[0]) servers.push_back(std::stoll(*r[0]));
  } catch (const std::exception&) {
    servers.clear();
  }
  const auto allowed = auth::get_user_allowed_databases(req.session());
  const auto listings = catalogue::list_databases_within(servers, std::chrono::milliseconds(2500));
  std::vector<std::pair<std::string, json>> series;
  for (long long sid : servers) {
    try {
      const auto& l = listings.at(sid);
      for (const auto& name : l.names.value_or(std::vector<std::string>{})) {
        // An empty optional means no restriction by name. With a list present, the database must
        // be in it and also pass the access check for its server.
        if (allowed && std::find(allowed->begin(), allowed->end(), json(name)) == allowed->end()) continue;
        if (!auth::can_access_database(req, name, static_cast<int>(sid))) continue;
        json s = reporting::_chart_entries_for_database(name, std::to_string(sid),
                                                        rid ? std::optional<std::string>(std::to_string(*rid)) : std::nullopt);
        if (s.is_array() && !s.empty()) put_series(series, name, std::move(s));
      }
    } catch (const std::exception&) {
      // This server adds what it gave before the failure.
    }
  }
  // nlohmann's default object sorts its keys, so the answer is ordered by name and not by server.
  json out = json::object();
  for (auto& [name, s] : series) out[name] = std::move(s);
  return core::json(out);
}

core::Response api_charts_refresh_cache(core::Request& req) {
  if (auto denied = auth::require(req, {.section = "can_charts", .json = true})) return *denied;
  const json* body = req.json();
  json b = body ? *body : json::object();
  // A missing body, null, false, 0 and empty text, list or object all mean "no options" and lead
  // to a refresh of the whole cache.
  const bool empty_body = b.is_null() || (b.is_boolean() && !b.get<bool>()) || (b.is_number() && b == json(0)) ||
                          ((b.is_array() || b.is_string() || b.is_object()) && b.empty());
  if (empty_body) b = json::object();
  if (!b.is_object()) return core::json_error(400, req.t("The request body must be a JSON object"));
  std::optional<std::string> repository;
  if (auto it = b.find("repository_id"); it != b.end() && !it->is_null()) {
    // A positive number or digit text names a repository. Null, 0, false and blank text mean none;
    // negative numbers, fractions, true, lists and objects are answered with 400.
    if (it->is_number_integer() && it->get<long long>() > 0) {
      repository = std::to_string(it->get<long long>());
    } else if (it->is_string()) {
      const std::string t = util::trim(it->get<std::string>());
      if (!t.empty()) {
        // 18 digits fit a long long; whether the id exists is decided further down, with 404.
        if (t.size() > 18 || !util::is_all_digits(t)) return core::json_error(400, req.t("Invalid repository id"));
        repository = t;
      }
    } else if (!(it->is_number_integer() && it->get<long long>() == 0) && !(it->is_boolean() && !it->get<bool>())) {
      return core::json_error(400, req.t("Invalid repository id"));
    }
  }
  std::optional<long long> rid;
  if (repository) {
    rid = core::parse_id(*repository, true);  // digits beyond the id range name no repository
    if (!rid || metadata::repository_exists(*rid) == false) return core::json_error(404, req.t("Repository not found"));
  }
  bool allowed = false;
  // An error during the permission check must not count as a yes or a no, so the request ends with
  // 503 before anything is purged.
  try {
    allowed = may_refresh(req, rid, !rid);
  } catch (const std::exception& e) {
    spdlog::warn("api_charts_refresh_cache: {}", e.what());
    return core::json_error(503, req.t("The chart cache cannot be read now; try again later."));
  }
  if (!allowed) return core::json_error(403, core::ui_text(kForbidden));
  // The purge comes before the ask, because a purge after it could delete rows the worker has just
  // written. If the purge fails the rebuild is still worth asking for, as _update replaces the
  // rows of its scope itself.
  const bool purged = _purge_chart_cache(repository);
  update_charts_cache_async({}, std::nullopt, repository);
  return core::json({{"ok", true},
                     {"message", purged ? core::ui_text("Refreshing the chart cache started in the background.")
                                        : core::ui_text("The chart cache could not be cleared; rebuilding started in the background.")},
                     {"purged", purged}});
}

}  // namespace brenmoor::app::dashboard
