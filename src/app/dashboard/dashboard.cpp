/*
 * Gathers and renders the dashboard: charts, backup alerts, recovery score, servers, backups and
 * recent activity. Database listings start early and run while the local queries are made; they
 * are collected once, and the charts, the database picker and the server states all draw on that
 * result. Cached chart rows are filtered and merged first, their alerts then feed both the grouped
 * alert view and the score. Most sections catch their own failures, so the page shows what it
 * could gather.
 */
#include "app/dashboard/dashboard.h"

#include <algorithm>
#include <regex>
#include <set>
#include <tuple>

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/catalogue/catalogue.h"
#include "app/catalogue/pickers.h"
#include "app/dashboard/score.h"
#include "app/jobs/task_status.h"
#include "app/reporting/chart_series.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"
#include "archive/backup_naming.h"
#include "base/server_credentials.h"
#include "metadata/active_repository.h"
#include "metadata/app_zone.h"
#include "metadata/metadata_db.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::dashboard {

namespace db = metadata::db;
namespace rf = repository_files;
using core::Json;
using nlohmann::json;

namespace {

constexpr const char* kNoName = "—";

struct ServerRow {
  long long id = 0;
  std::string name, host, engine;
  std::optional<long long> port;
};

// Null and empty text give no value, so a server without a stored port stays without one.
std::optional<long long> opt_ll(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::stoll(*v);
}

const json& allowed_servers(const json& session) {
  // The function returns a reference, so the empty fallback must outlive the call; hence the
  // static.
  static const json empty = json::array();
  auto p = session.find("permissions");
  if (p == session.end() || !p->is_object()) return empty;
  auto a = p->find("allowed_servers");
  return a != p->end() && a->is_array() ? *a : empty;
}

// Administrators and users with an empty allow list see each server. Otherwise the id must be in
// the list as a JSON integer: 7 matches server 7, the text "7" does not.
bool server_allowed(const json& session, long long sid) {
  if (auth::_session_is_admin(session)) return true;
  const auto& allowed = allowed_servers(session);
  if (allowed.empty()) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const json& v) { return v.is_number_integer() && v.get<long long>() == sid; });
}

// Chart sizes are in KiB and the formatter takes bytes: 2048 KiB is passed on as 2097152.
std::string size_label_kib(long long kib) { return util::format_byte_size(kib * 1024); }

std::string level_css(const std::string& level) {
  return level == "critical" ? "danger" : level == "warning" ? "warning" : "success";
}

// Adds the translated text and the CSS class to a copy of the alert. A kind other than "stale" and
// "zero_size" is worded as a shrunken backup.
json alert_view(core::Request& req, const json& a) {
  json v = a;
  const std::string kind = a.value("kind", "");
  const std::string date = a.value("last_date", "");
  if (kind == "stale") {
    v["text"] = req.t("No backup for {days} days (last {date})", {{"days", std::to_string(a.value("days", 0))}, {"date", date}});
  } else if (kind == "zero_size") {
    v["text"] = req.t("The newest backup is empty ({date})", {{"date", date}});
  } else {
    const json drop = a.value("drop_percent", json(nullptr));
    // An alert without a numeric drop shows "?" as its percentage.
    std::string pct = drop.is_number() ? json(drop).dump() : "?";
    v["text"] = req.t("The newest backup shrank by {percent}% ({date})", {{"percent", pct}, {"date", date}});
  }
  v["css"] = level_css(a.value("level", ""));
  v["level_text"] = req.t(a.value("level", "") == "critical" ? "Critical" : "Warning");
  // The key must be present: operator[] on a const json object does not add a missing one.
  v["server_id_text"] = a["server_id"].is_number_integer() ? std::to_string(a["server_id"].get<long long>()) : "";
  return v;
}

}  // namespace

// Size of the last entry of a series, in KiB; 0 for an empty series or an entry that cannot be
// read, so sorting by it cannot throw.
long long _last_size(const json& series) {
  try {
    if (!series.is_array() || series.empty()) return 0;
    return reporting::_chart_entry_size(series.back());
  } catch (const std::exception&) {
    return 0;
  }
}

// Filters the cached rows once and then uses them in two ways: by database name for the charts,
// and by server and name for the alerts. The rows and listings stay unchanged.
DashboardCharts _build_dashboard_charts(const std::vector<ChartCacheRow>& rows,
                                        const std::map<long long, catalogue::ServerDatabases>& listings,
                                        const json& session, const std::optional<std::string>& user_key) {
  DashboardCharts out;
  std::vector<AlertSource> kept;
  for (const auto& row : rows) {
    if (row.server_id) {
      // Only a server that answered can prove a database gone; with no listing, or one without
      // names, the row is kept.
      auto it = listings.find(*row.server_id);
      if (it != listings.end() && it->second.names &&
          std::find(it->second.names->begin(), it->second.names->end(), row.database_name) == it->second.names->end())
        continue;  // the database is gone from its server
    }
    std::optional<int> perm_sid =
        row.server_id ? std::optional<int>(static_cast<int>(*row.server_id)) : std::nullopt;
    if (!auth::can_access_database(session, row.database_name, perm_sid)) continue;
    json data = row.chart_data;
    if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
    if (!data.is_array() || data.empty()) continue;
    // Charts are keyed by name, so a later row replaces the series of a namesake but keeps its
    // position.
    auto existing = std::find_if(out.charts_data.begin(), out.charts_data.end(),
                                 [&](const auto& p) { return p.first == row.database_name; });
    if (existing != out.charts_data.end())
      existing->second = data;
    else
      out.charts_data.emplace_back(row.database_name, data);
    // Both namesakes are kept here with their server ids, so the alerts below can tell them apart.
    kept.push_back({row.database_name, row.server_id, data});
  }
  // One source per database of each server: its newest point. Namesakes on two servers are two
  // databases, so neither hides the other.
  using Key = std::pair<std::optional<long long>, std::string>;
  // The map sorts by key; this list remembers the order in which the keys first appeared, and the
  // alert sources follow it.
  std::vector<Key> order;
  std::map<Key, std::vector<std::pair<std::string, json>>> merged;
  for (const auto& k : kept) {
    const Key key{k.server_id, k.db};
    if (!merged.count(key)) order.push_back(key);
    auto& points = merged[key];
    for (const auto& e : k.entries) {
      // The backup's time where its name gave one, else its day.
      std::string when;
      // An entry that cannot be read keeps an empty time and is sorted behind the dated ones.
      try {
        when = reporting::_chart_entry_instant(e);
        if (when.empty()) when = reporting::_chart_entry_date(e);
      } catch (const std::exception&) {
      }
      points.push_back({when, e});
    }
  }
  for (const auto& key : order) {
    auto& points = merged[key];
    if (points.empty()) continue;
    // Newest first, undated last. ISO texts sort by time as plain strings; the bare day
    // "2024-05-01" is shorter than "2024-05-01T02:00:00Z" and so ranks behind it. Equal times keep
    // their cached order.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
      if (a.first.empty() != b.first.empty()) return b.first.empty();
      return a.first > b.first;
    });
    // The one-element array holds the newest point; the render step relies on that when it reads
    // entries.front().
    out.alerts_source_merged.push_back({key.second, key.first, json::array({points.front().second})});
  }
  if (!out.alerts_source_merged.empty()) {
    // A failure here costs the alerts only; the charts gathered above are still returned.
    try {
      out.backup_alerts = _compute_backup_alerts(out.alerts_source_merged, user_key);
    } catch (const std::exception& e) {
      spdlog::warn("dashboard: błąd liczenia alertów backupu: {}", e.what());
    }
  }
  // Largest last backup first, then cut to the limit. This comes after the alerts, so a database
  // whose chart is cut can still raise one.
  std::stable_sort(out.charts_data.begin(), out.charts_data.end(),
                   [](const auto& a, const auto& b) { return _last_size(a.second) > _last_size(b.second); });
  if (out.charts_data.size() > kDashboardCharts) out.charts_data.resize(kDashboardCharts);
  return out;
}

// Writes server_name into the caller's alerts as well, and returns the groups sorted by server
// name. Ids without a known name get the dash, alerts without an id the given label.
json _group_backup_alerts_by_server(std::vector<json>& alerts, const std::map<long long, std::string>& server_names,
                                    const std::string& no_server_label) {
  json groups = json::array();
  for (auto& a : alerts) {
    const json& sid = a["server_id"];
    if (sid.is_number_integer()) {
      auto it = server_names.find(sid.get<long long>());
      a["server_name"] = it != server_names.end() ? it->second : std::string(kNoName);
    } else {
      a["server_name"] = no_server_label;
    }
  }
  std::vector<json> list;
  for (const auto& a : alerts) {
    // Id and name must both match, so two unknown servers that share the dash remain separate
    // groups.
    auto it = std::find_if(list.begin(), list.end(), [&](const json& g) {
      return g["server_id"] == a["server_id"] && g["server_name"] == a["server_name"];
    });
    if (it == list.end()) {
      list.push_back({{"server_id", a["server_id"]}, {"server_name", a["server_name"]}, {"alerts", json::array()}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = list.end() - 1;
    }
    (*it)["alerts"].push_back(a);
  }
  std::stable_sort(list.begin(), list.end(), [](const json& x, const json& y) {
    // Servers with the same name are ordered by id, and a group without an id counts as 0.
    auto key = [](const json& g) {
      std::string n = g["server_name"].get<std::string>();
      if (n.empty()) n = kNoName;
      const long long id = g["server_id"].is_number_integer() ? g["server_id"].get<long long>() : 0;
      return std::make_pair(n, id);
    };
    return key(x) < key(y);
  });
  for (auto& g : list) groups.push_back(std::move(g));
  return groups;
}

// The audit rows are written as the metadata server's wall clock (CURRENT_TIMESTAMP); the last
// column is the instant in UTC, which the page shows in the application zone.
constexpr std::string_view kRecentAuditColumns =
    "SELECT timestamp, user_name, action_type, details, success, "
    "to_char((timestamp AT TIME ZONE current_setting('TimeZone')) AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM audit_log ";

// What a stop row's details name ("Stopped backup:shop (job …)" gives "backup:shop").
static std::string stopped_what(const std::string& details) {
  std::string what = details.rfind("Stopped ", 0) == 0 ? details.substr(8) : details;
  // Searching from the end cuts at the last " (job ", so an earlier one inside the name is kept.
  if (auto at = what.rfind(" (job "); at != std::string::npos) what.resize(at);
  return what;
}

// The database or object a row's details name ("Started restore: shop from file: …",
// "Restore completed: shop from file …", "Restore error shop from file …" give "shop"); empty when
// they name none.
std::string activity_subject(const std::string& details) {
  // "Started restore: shop from file: x" has its first colon at 15, so the rest is "shop from
  // file: x", and the cut at " from file" leaves "shop". A first colon beyond position 40 is taken
  // as ordinary text and gives no subject.
  std::string rest;
  static constexpr std::string_view kError = "Restore error ";
  if (details.rfind(kError, 0) == 0) {
    rest = details.substr(kError.size());
  } else if (const auto colon = details.find(": "); colon != std::string::npos && colon <= 40) {
    rest = details.substr(colon + 2);
  } else {
    return "";
  }
  std::size_t end = rest.size();
  // The earliest stop wins. A stop that does not occur gives npos, the largest value, and leaves
  // the end where it was.
  for (std::string_view stop : {" from file", ", ", " (", " \u2192 ", ": "})
    end = std::min(end, rest.find(stop));
  return util::trim(rest.substr(0, end));
}

// "YYYY-MM-DD HH:MM:SS" read from a backup's name (UTC) as an ISO instant; empty for a label without
// a whole time.
static std::string utc_label_iso(const std::string& label) {
  // Seconds are optional: "2024-05-01 02:30" becomes "2024-05-01T02:30:00Z", while a day followed
  // by the "no time" text does not match and gives an empty string.
  static const std::regex whole(R"(^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}(:\d{2})?)$)");
  std::smatch m;
  if (!std::regex_match(label, m, whole)) return "";
  return m.str(1) + "T" + m.str(2) + (m[3].matched ? "" : ":00") + "Z";
}

// Finds the time inside a backup's file name and falls back to the name itself. The statics
// compile each pattern once.
std::string _backup_display_label(const std::string& name, const std::string& no_time) {
  static const std::regex full(R"(_(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})-(\d{2}))");
  static const std::regex compact(R"(_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2}))");
  static const std::regex minutes(R"(_(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})(?:[^0-9]|$))");
  static const std::regex day(R"(_(\d{4}-\d{2}-\d{2})(?:[^0-9]|$))");
  static const std::regex compact_day(R"(_(\d{4})(\d{2})(\d{2})(?:[^0-9]|$))");
  std::smatch m;
  // The fullest pattern comes first, as the shorter ones would match the same name:
  // "_2024-05-01_02-30-15" also fits the minutes and the day pattern, which would lose the seconds
  // or the whole time.
  if (std::regex_search(name, m, full)) return m.str(1) + " " + m.str(2) + ":" + m.str(3) + ":" + m.str(4);
  if (std::regex_search(name, m, compact))
    return m.str(1) + "-" + m.str(2) + "-" + m.str(3) + " " + m.str(4) + ":" + m.str(5) + ":" + m.str(6);
  if (std::regex_search(name, m, minutes)) return m.str(1) + " " + m.str(2) + ":" + m.str(3);
  if (std::regex_search(name, m, day)) return m.str(1) + " " + no_time;
  if (std::regex_search(name, m, compact_day)) return m.str(1) + "-" + m.str(2) + "-" + m.str(3) + " " + no_time;
  return name;
}

// Collects each part of the page and hands the template one context. Steps that need no server run
// between begin_listings and finish_listings, so that the waiting time is used.
core::Response _dashboard_render(core::Request& req) {
  const json& session = req.session();
  const bool admin = auth::_session_is_admin(req);
  const auto raw_server = req.value("server_id");
  const std::string raw_repo = util::trim(req.value("repository_id").value_or(""));
  const auto selected_db = req.value("database");
  const auto sid = core::parse_id(raw_server);  // 0 counts as none

  // A chosen repository that does not exist is said so, never swapped for another one.
  bool repo_missing = false;
  if (util::is_all_digits(raw_repo)) {
    const auto id = core::parse_id(raw_repo);  // digits beyond the id range name no repository
    repo_missing = !id || metadata::repository_exists(*id) == false;
  }
  // This id drives the backups, the dates and the selected repository. The charts below use the
  // active repository instead.
  const auto rid = metadata::_effective_repository_id(raw_repo);

  // Servers and repositories, by name.
  std::vector<ServerRow> servers;
  std::vector<RepoRow> repos;
  try {
    auto c = db::Conn::open(5);
    // Each list has its own try: an SQLSTATE of class 42, such as a missing table, empties that
    // list only. Other errors reach the outer catch and skip what is left.
    try {
      for (const auto& r : c.exec_kept("SELECT id, name, host, port, engine FROM db_servers "
                                  "ORDER BY name")) {
        ServerRow s{std::stoll(r[0].value_or("0")), r[1].value_or(""), r[2].value_or(""), base::normalize_engine_name(r[4]),
                    opt_ll(r[3])};
        // Servers the user may not see are left out here, and with them their names: the lookups
        // below show a dash for such an id.
        if (server_allowed(session, s.id)) servers.push_back(std::move(s));
      }
    } catch (const db::Error& e) {
      if (e.sqlstate().rfind("42", 0) != 0) throw;
    }
    try {
      for (const auto& r : c.exec_kept("SELECT id, name, path FROM repositories ORDER BY name"))
        repos.push_back({opt_ll(r[0]), r[1].value_or(""), r[2].value_or("")});
    } catch (const db::Error& e) {
      if (e.sqlstate().rfind("42", 0) != 0) throw;
    }
  } catch (const std::exception&) {
    // The page shows what it has.
  }
  std::map<long long, std::string> server_names;
  for (const auto& s : servers) server_names[s.id] = s.name.empty() ? std::string(kNoName) : s.name;

  // The chart cache of the active repository.
  std::vector<ChartCacheRow> rows;
  std::optional<long long> cache_repo;  // the repository those rows are of
  bool cache_read_failed = false;
  try {
    // Called without an id on purpose of the card texts below, which name cache_repo, the id that
    // was really used for the rows.
    std::tie(rows, cache_repo) = _fetch_chart_cache_rows();
  } catch (const std::exception& e) {
    spdlog::warn("Błąd odczytu cache wykresów: {}", e.what());
    cache_read_failed = true;
  }

  // Every database list the page needs, in parallel under one deadline.
  std::optional<long long> server_for_perms = sid;
  if (!server_for_perms)
    if (auto d = metadata::get_default_server_id()) server_for_perms = *d;
  std::vector<long long> to_list;
  if (server_for_perms) to_list.push_back(*server_for_perms);
  for (const auto& s : servers) to_list.push_back(s.id);
  // Servers of cached rows are listed too, because _build_dashboard_charts needs an answer from
  // them to drop databases that are gone.
  for (const auto& r : rows)
    if (r.server_id) to_list.push_back(*r.server_id);
  // The listings run while the page gathers what needs no server.
  const auto listings_until = std::chrono::steady_clock::now() + catalogue::kPageListingDeadline;
  auto pending = catalogue::begin_listings(to_list);

  json available_dates = json::array();
  json backups = json::array(), backups_display = json::array();
  // With a chosen repository that does not exist, dates and backups stay empty, so backups of the
  // fallback repository do not appear under it.
  if (!repo_missing) {
    try {
      for (const auto& d : catalogue::available_dates(sid, rid, &session)) available_dates.push_back(d);
    } catch (const std::exception&) {
    }
    std::optional<int> perm_sid = sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
    if (selected_db && !selected_db->empty() && auth::can_access_database(session, *selected_db, perm_sid)) {
      try {
        const auto sid_text = sid ? std::optional<std::string>(std::to_string(*sid)) : std::nullopt;
        std::map<std::string, std::string> sizes;
        // Only logical backups bring a size label, found by file name; files without one get a
        // dash below.
        for (const auto& e : rf::list_manageable_backups(*selected_db, sid_text, rid))
          if (e.kind == "logical") sizes[e.name] = e.size_label;
        const std::string no_time = req.t("(no time)");
        for (const auto& f : rf::list_backups(*selected_db, sid_text, rid)) {
          backups.push_back(f);
          const std::string label = _backup_display_label(f, no_time);
          backups_display.push_back({{"label", label},
                                     {"iso", utc_label_iso(label)},
                                     {"utc_name", archive::parse_backup_datetime(f).has_value()},
                                     {"file", f},
                                     {"size_label", sizes.count(f) ? sizes[f] : "—"}});
        }
      } catch (const std::exception&) {
      }
    }
  }

  json repo_usage = json::array();
  try {
    if (auto usage = storage::get_repo_usage())
      for (const auto& u : *usage) {
        // The percentage is rounded down and capped at 100: 750 of 1000 gives 75 and the warning
        // colour. Without a known total it is 0, which also avoids dividing by zero.
        const int pct = u.total > 0 ? static_cast<int>(std::min<long long>(100, u.used * 100 / u.total)) : 0;
        repo_usage.push_back({{"id", u.id},
                              {"name", u.name},
                              {"used_by_backups", util::format_byte_size(u.used_by_backups)},
                              // A bucket has no disk to measure: no free-space figure, not 0 B.
                              {"free", u.total > 0 ? util::format_byte_size(u.free) : std::string("—")},
                              {"total", util::format_byte_size(u.total)},
                              {"used_percent", pct},
                              {"css", pct >= 90 ? "danger" : pct >= 75 ? "warning" : "primary"}});
      }
  } catch (const std::exception&) {
  }

  json recent_audit = json::array();
  try {
    auto c = db::Conn::open(5);
    // An administrator sees everyone's actions, anyone else their own.
    // One line per operation: its start is folded into the newer row that ends it. More rows are
    // read than shown, so ten operations remain.
    const auto rows_audit =
        admin ? c.exec(std::string(kRecentAuditColumns) + "ORDER BY timestamp DESC, id DESC LIMIT 40")
              : c.exec(std::string(kRecentAuditColumns) +
                           "WHERE user_name = $1 ORDER BY timestamp DESC, id DESC LIMIT 40",
                       {db::txt(auth::session_user(session).value_or(""))});
    // Keys of rows already seen. The rows come newest first, so an end is met before its start.
    std::set<std::string> ended;
    for (const auto& r : rows_audit) {
      // Up to 40 rows are read and at most 10 shown; the surplus makes up for starts that are
      // folded away.
      if (recent_audit.size() >= 10) break;
      const std::string details = r[3].value_or("");
      const std::string subject = activity_subject(details);
      // User, action type and subject identify an operation; the line breaks keep neighbouring
      // parts from running together.
      const std::string key = r[1].value_or("") + '\n' + r[2].value_or("") + '\n' + subject;
      if (!subject.empty()) {
        // After a newer "Restore completed: shop from file x", the older "Started restore: shop
        // from file: x" of the same user and action type is skipped. A start without a newer row
        // stays visible. Rows without a subject are not folded.
        if (details.rfind("Started ", 0) == 0 && ended.count(key)) continue;
        ended.insert(key);
      }
      // The first 19 characters are "YYYY-MM-DD HH:MM:SS"; fractions of a second are cut off.
      recent_audit.push_back({{"timestamp", r[0].value_or("").substr(0, 19)},
                              {"subject", subject},
                              {"iso", r[5].value_or("")},
                              {"stopped", r[2].value_or("") == "stop"},
                              {"stopped_what", stopped_what(r[3].value_or(""))},
                              {"user_name", r[1].value_or("")},
                              {"action_type", r[2].value_or("")},
                              {"details", r[3].value_or("")},
                              {"success", r[4].value_or("t") == "t"}});
    }
  } catch (const std::exception&) {
  }

  // Gathered before the listings are collected, so this work too overlaps with them.
  auto score_inputs = _gather_score_inputs(repos);
  const auto listings = catalogue::finish_listings(std::move(pending), listings_until);
  json databases = json::array();
  bool chosen_unreachable = false;
  if (server_for_perms) {
    // The id was put into to_list above, which is why at() is used here and not find().
    const auto& l = listings.at(*server_for_perms);
    chosen_unreachable = !l.names;
    // A server chosen in the request that the user may not use yields an empty picker, even when
    // it answered.
    const bool refused = sid && !server_allowed(session, *sid);
    if (!refused)
      for (const auto& n : l.names.value_or(std::vector<std::string>{}))
        if (auth::can_access_database(session, n, static_cast<int>(*server_for_perms)))
          databases.push_back({{"name", n}, {"selected", selected_db && *selected_db == n}});
  }

  const auto user_key = dismissal_owner(session);
  // Whether the charts may still come: a rebuild runs, or none has ended since the start.
  const auto health_before = chart_cache_health();
  const bool charts_may_come = health_before.running || !health_before.rebuilt_once;
  DashboardCharts charts;
  if (!cache_read_failed) {
    try {
      charts = _build_dashboard_charts(rows, listings, session, user_key);
      // No visible chart, or rows without any size above zero, lead to a background rebuild; this
      // page is rendered without waiting for it.
      if (charts.charts_data.empty() || !_chart_cache_rows_have_sizes(rows)) {
        update_charts_cache_async();
        charts.refresh_requested = true;
      }
    } catch (const std::exception& e) {
      spdlog::warn("Błąd odczytu cache wykresów: {}", e.what());
      cache_read_failed = true;
    }
  }
  // Covers both a failed read and a failure while building the charts, since the catch above sets
  // the same flag.
  if (cache_read_failed) {
    try {
      update_charts_cache_async();
    } catch (const std::exception&) {
    }
  }

  // A copy, because grouping adds server names to it; the score below receives the alerts as they
  // were computed.
  auto alerts = charts.backup_alerts;
  json groups = _group_backup_alerts_by_server(alerts, server_names, req.t("Repository only (no server)"));
  for (auto& g : groups)
    for (auto& a : g["alerts"]) a = alert_view(req, a);

  // Moves the inputs away, so score_inputs must not be used after this call.
  const auto score = _score_with_alerts(std::move(score_inputs), charts.backup_alerts, charts.alerts_source_merged);
  _send_recovery_score_alert(score);
  // The score converts to ordered JSON, while the view uses the sorted type; going through text
  // turns one into the other.
  nlohmann::ordered_json score_json = score;
  json score_view = json::parse(score_json.dump());
  score_view["css"] = level_css(score.level);
  score_view["level_text"] = req.t(score.level == "ok" ? "Good" : score.level == "warning" ? "Needs attention" : "Critical");
  // The score stays as computed; with nothing registered yet the page says what to do first.
  if (servers.empty())
    score_view["first_step"] = req.t(
        "Nothing is registered yet, so nothing can be recovered: add a database server first "
        "(Settings → Database servers), then a repository, and make a first backup. The score rises as "
        "backups are made and proven.");
  for (auto& comp : score_view["components"]) {
    comp["label"] = req.t(comp.value("label_key", ""));
    // A component with a maximum reads like "15 / 20"; one without shows its points alone, such as
    // "-10".
    comp["points_text"] = comp.value("max", 0) > 0
                              ? std::to_string(comp.value("points", 0)) + " / " + std::to_string(comp.value("max", 0))
                              : std::to_string(comp.value("points", 0));
    // Marks a component below its maximum or below zero: 15 of 20 is lost, 20 of 20 is not, and
    // -10 with a maximum of 0 is.
    comp["lost"] = comp.value("points", 0) < comp.value("max", 0) || comp.value("points", 0) < 0;
  }

  // Servers with what the page learnt of them.
  json servers_view = json::array();
  json unreachable = json::array();
  for (const auto& s : servers) {
    auto it = listings.find(s.id);
    // An answer with an empty list counts as reached, with 0 databases; only a missing answer or
    // one without names marks the server unreachable.
    const bool answered = it != listings.end() && it->second.names.has_value();
    if (!answered) unreachable.push_back(server_names[s.id]);
    servers_view.push_back({{"id", s.id},
                            {"name", server_names[s.id]},
                            {"host", s.host},
                            {"port", s.port ? json(*s.port) : json(nullptr)},
                            {"engine", s.engine},
                            {"reachable", answered},
                            {"database_count", answered ? it->second.names->size() : 0},
                            {"database_count_text",
                             req.t(answered && it->second.names->size() == 1 ? "{n} database on the server"
                                                                             : "{n} databases on the server",
                                   {{"n", std::to_string(answered ? it->second.names->size() : 0)}})},
                            {"selected", sid && *sid == s.id}});
  }
  json repos_view = json::array();
  for (const auto& r : repos)
    repos_view.push_back({{"id", r.id ? json(*r.id) : json(nullptr)},
                          {"name", r.name.empty() ? r.path : r.name},
                          {"selected", r.id && rid && *r.id == *rid}});

  json charts_view = json::array();
  // back() needs a non-empty series, and _build_dashboard_charts lets no empty one through.
  for (const auto& [name, series] : charts.charts_data)
    charts_view.push_back({{"name", name},
                           {"data", series.dump(-1, ' ', true)},
                           {"last_size", size_label_kib(_last_size(series))},
                           {"last_date", reporting::_chart_entry_date(series.back())}});
  json latest = json::array();
  for (const auto& src : charts.alerts_source_merged) {
    const json& e = src.entries.front();
    // An entry whose size cannot be read stays at 0 and is therefore marked as empty below.
    long long kib = 0;
    try {
      kib = reporting::_chart_entry_size(e);
    } catch (const std::exception&) {
    }
    // The backup's time (UTC in its name) is shown in the application zone; a point without one
    // keeps its day.
    const std::string at = reporting::_chart_entry_instant(e);
    const std::string day = reporting::_chart_entry_date(e);
    std::string label = day;
    // "2024-05-01T02:30:00Z" becomes "2024-05-01 02:30:00": ten characters of date, then eight of
    // time from position 11. Shorter texts keep the day.
    if (at.size() >= 19) label = at.substr(0, 10) + " " + at.substr(11, 8);
    latest.push_back({{"db", src.db},
                      {"server_name", src.server_id ? (server_names.count(*src.server_id) ? server_names[*src.server_id]
                                                                                            : std::string(kNoName))
                                                    : req.t("Repository only (no server)")},
                      {"server_id", src.server_id ? json(*src.server_id) : json(nullptr)},
                      {"date", label},
                      {"iso", at},
                      {"sort_key", at.empty() ? day : at},
                      {"size", size_label_kib(kib)},
                      {"empty", kib <= 0}});
  }
  // Newest first by string comparison. The key is the instant, or the day when there is none, so a
  // point with a day alone comes behind timed points of that day.
  std::stable_sort(latest.begin(), latest.end(), [](const json& a, const json& b) {
    return a["sort_key"].get<std::string>() > b["sort_key"].get<std::string>();
  });
  // The newest backups are the default repository's: the card names it.
  std::string latest_repo_text = req.t("From the default backup folder: no repository is set up.");
  if (cache_repo) {
    // The number, such as "#7", is the fallback when the repository list could not be read or does
    // not contain the id.
    std::string name = "#" + std::to_string(*cache_repo);
    for (const auto& r : repos)
      if (r.id && *r.id == *cache_repo) name = r.name.empty() ? r.path : r.name;
    latest_repo_text = req.t("Repository: {name} (the default one).", {{"name", name}});
  }

  // Read again, because a rebuild may have ended or failed while the page was being built.
  const auto health = chart_cache_health();
  // charts_refreshing needs three things at once: this request asked for a rebuild, no chart can
  // be shown, and charts may still come. Otherwise an empty chart area is not announced as
  // temporary.
  Json ctx{{"title", req.t("Dashboard")},
           {"servers", servers_view},
           {"has_servers", !servers_view.empty()},
           {"repos", repos_view},
           {"has_repos", !repos_view.empty()},
           {"databases", databases},
           {"backups", backups},
           {"backups_display", backups_display},
           {"has_backups", !backups_display.empty()},
           {"selected_db", selected_db ? json(*selected_db) : json(nullptr)},
           {"selected_server_id", raw_server && !raw_server->empty() ? *raw_server : std::string()},
           {"selected_repository_id", raw_repo},
           {"repo_missing", repo_missing},
           {"available_dates", available_dates},
           {"has_dates", !available_dates.empty()},
           {"task_status", json::parse(jobs::task_status_snapshot().dump())},
           {"charts_data", charts_view},
           {"has_charts", !charts_view.empty()},
           {"charts_out_of_date", cache_read_failed || health.out_of_date},
           {"charts_refreshing", charts.refresh_requested && charts_view.empty() && charts_may_come},
           {"latest_backups", latest},
           {"latest_zone_text", req.t("Times are in {zone}.", {{"zone", metadata::get_app_timezone_name()}})},
           {"latest_repository_text", latest_repo_text},
           {"has_latest_backups", !latest.empty()},
           {"repo_usage", repo_usage},
           {"has_repo_usage", !repo_usage.empty()},
           {"recent_audit", recent_audit},
           {"has_recent_audit", !recent_audit.empty()},
           {"backup_alerts_by_server", groups},
           {"has_alerts", !groups.empty()},
           {"recovery_score", score_view},
           {"unreachable_servers", unreachable},
           {"has_unreachable", !unreachable.empty()},
           {"chosen_unreachable", chosen_unreachable},
           {"is_admin", admin}};
  return core::render_template(req, "dashboard.html", std::move(ctx));
}

core::Response dashboard(core::Request& req) {
  // Without the dashboard right the guard sends the user to the first section they hold.
  if (auto denied = auth::require_section(req, "can_dashboard")) return *denied;
  // Logs the failure here and passes it on, so the caller of the route still decides on the error
  // answer.
  try {
    return _dashboard_render(req);
  } catch (const std::exception& e) {
    spdlog::error("dashboard: błąd renderowania: {}", e.what());
    throw;
  }
}

}  // namespace brenmoor::app::dashboard
