/*
 * Turns each database's chart entries into alert records and hides those whose keys a user has
 * dismissed. Computing takes the newest dated entry of each source, derives the records from it,
 * sorts them and, given a user key, passes them through the filter. Filtering and dismissing meet
 * in one stored set per user, and both build its keys with the same function, so a change to the
 * key format orphans what is already stored. The helpers ending in _locked expect the caller to
 * hold the mutex. A failed read is kept apart from an absent set throughout, so it cannot lead to
 * an overwrite.
 */
#include "app/dashboard/alerts.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/reporting/chart_series.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::dashboard {

using nlohmann::json;

namespace {

// Read, change and write of a stored set happen under this lock, so no dismissal or re-arm is lost.
std::mutex g_dismissed_mutex;

std::string setting_key(const std::string& user_key) { return "dismissed_json:" + user_key; }

std::optional<std::chrono::sys_days> parse_day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Checking the digits first means std::stoi below cannot throw or accept a sign or a space.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{std::stoi(text.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  // Refuses well-formed text that is no calendar day, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Sorted by code point, ", " between elements, non-ASCII as itself.
std::string encode_set(const std::set<std::string>& keys) {
  std::string out = "[";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ", ";
    first = false;
    // The replace handler swaps invalid UTF-8 for U+FFFD where dump would otherwise throw.
    out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

// An absent setting is an empty set, while any other state without a value is nullopt, which
// callers must not treat as empty. The caller holds g_dismissed_mutex; locking it here again would
// deadlock, as std::mutex is not recursive.
std::optional<std::set<std::string>> read_set_locked(const std::string& user_key) {
  auto lookup = metadata::get_setting_checked("alerts", setting_key(user_key));
  if (lookup.state == metadata::SettingRead::absent) return std::set<std::string>{};
  if (lookup.state != metadata::SettingRead::value) return std::nullopt;
  std::set<std::string> out;
  // With exceptions off, bad JSON yields a discarded value, which is not an array and so falls
  // into the next return.
  const json parsed = json::parse(lookup.value, nullptr, false);
  if (!parsed.is_array()) return out;  // stored but not a list: no dismissals
  for (const auto& v : parsed) {
    const std::string t = v.is_string() ? v.get<std::string>() : v.dump();
    if (!util::trim(t).empty()) out.insert(t);
  }
  return out;
}

// The caller holds g_dismissed_mutex from its read to this write. A failure is logged and returned
// as false, not thrown.
bool save_set_locked(const std::string& user_key, const std::set<std::string>& keys) {
  try {
    metadata::set_setting("alerts", setting_key(user_key), encode_set(keys));
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("save dismissed backup alerts: {}", e.what());
    return false;
  }
}

// Flooring to whole days lets the age of a backup be counted in calendar days, whatever the hour.
std::chrono::sys_days utc_today() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

int level_rank(const json& a) { return a.value("level", "") == "critical" ? 0 : 1; }

}  // namespace

// Server 4, " shop " and "stale" give "4|shop|stale"; without a server it is "|shop|stale", which
// stays distinct from server 0.
std::string _backup_alert_key(const std::optional<long long>& server_id, const std::string& db,
                              const std::string& kind) {
  return (server_id ? std::to_string(*server_id) : std::string()) + "|" + util::trim(db) + "|" + util::trim(kind);
}

// The prefixes keep ids and names apart: user id 7 gives "u7", while a session without an id whose
// user is named "u7" gives "n:u7".
std::optional<std::string> dismissal_owner(const json& session) {
  if (!auth::session_user(session)) return std::nullopt;
  auto id = session.find(auth::SESSION_USER_ID);
  if (id != session.end() && id->is_number_integer()) return "u" + std::to_string(id->get<long long>());
  return "n:" + *auth::session_user(session);
}

// A source without a readable dated entry gives no alert. One source can give two: stale, plus
// either zero_size or size_drop.
std::vector<json> _compute_backup_alerts(const std::vector<AlertSource>& sources,
                                         const std::optional<std::string>& user_key, int warn_days, int crit_days,
                                         std::optional<std::chrono::sys_days> today) {
  const auto now = today.value_or(utc_today());
  std::vector<json> alerts;
  for (const auto& src : sources) {
    if (!src.entries.is_array() || src.entries.empty()) continue;
    std::optional<std::chrono::sys_days> newest;
    std::string newest_text;
    json newest_norm, newest_raw;
    for (const auto& entry : src.entries) {
      try {
        const std::string text = reporting::_chart_entry_date(entry);
        if (text.empty()) continue;
        const auto day = parse_day(text);
        if (!day) continue;
        auto norm = reporting::_normalize_chart_entry(entry);
        if (!norm) continue;
        // Entries may come in any order; on equal days the first one stays. Normalizing comes
        // before this test, so an entry that cannot be normalized never counts as the newest.
        if (!newest || *day > *newest) {
          newest = day;
          newest_text = text;
          newest_norm = *norm;
          newest_raw = entry;
        }
      } catch (const std::exception&) {
        // An entry that cannot be read is left out.
      }
    }
    if (!newest) continue;
    // A newest backup of 10 March seen on 17 March is 7 days old, which is critical with the
    // default limits. A date in the future gives a negative count.
    const int days = static_cast<int>((now - *newest).count());
    const json sid = src.server_id ? json(*src.server_id) : json(nullptr);
    if (days >= warn_days)
      alerts.push_back({{"db", src.db},
                        {"server_id", sid},
                        {"days", days},
                        {"level", days >= crit_days ? "critical" : "warning"},
                        {"last_date", newest_text},
                        {"kind", "stale"}});
    const json size = newest_norm.value("size_kb", json(0));
    // A missing, null or non-numeric size counts as 0 and so raises zero_size.
    const long long size_kb = size.is_number() ? size.get<long long>() : 0;
    if (size_kb <= 0) {
      alerts.push_back(
          {{"db", src.db}, {"server_id", sid}, {"level", "critical"}, {"last_date", newest_text}, {"kind", "zero_size"}});
    } else if (newest_norm.value("anomaly", json(false)) == json(true) &&
               newest_norm.value("anomaly_reason", json(nullptr)) == json("drop")) {
      // Read from the entry as it came, not from its normalized form.
      json drop = newest_raw.is_object() ? newest_raw.value("drop_percent", json(nullptr)) : json(nullptr);
      alerts.push_back({{"db", src.db},
                        {"server_id", sid},
                        {"level", "warning"},
                        {"last_date", newest_text},
                        {"kind", "size_drop"},
                        {"drop_percent", drop}});
    }
  }
  // Days are negated so that older backups sort first: critical at 9 days is (0, -9), ahead of (0,
  // -7). A zero_size record has no days and sorts as (0, 0), after the critical stale ones but
  // before every warning. Ties keep the order of the sources.
  std::stable_sort(alerts.begin(), alerts.end(), [](const json& a, const json& b) {
    const auto ka = std::make_pair(level_rank(a), -a.value("days", 0));
    const auto kb = std::make_pair(level_rank(b), -b.value("days", 0));
    return ka < kb;
  });
  if (!user_key) return alerts;
  return _filter_dismissed_backup_alerts(alerts, sources, *user_key);
}

std::optional<std::set<std::string>> _get_dismissed_backup_alerts(const std::string& user_key) {
  std::lock_guard g(g_dismissed_mutex);
  return read_set_locked(user_key);
}

// The stored set is read, re-armed and saved under one lock; the alerts are then matched against a
// local copy.
std::vector<json> _filter_dismissed_backup_alerts(const std::vector<json>& alerts,
                                                  const std::vector<AlertSource>& sources,
                                                  const std::string& user_key) {
  std::set<std::string> keys;
  {
    std::lock_guard g(g_dismissed_mutex);
    auto stored = read_set_locked(user_key);
    // An unreadable list hides nothing and is never rewritten.
    if (!stored) return alerts;
    keys = std::move(*stored);
    if (!keys.empty() && !sources.empty()) {
      bool removed = false;
      for (const auto& src : sources) {
        if (!src.entries.is_array() || src.entries.empty()) continue;
        try {
          const json& e = src.entries.back().is_object() ? src.entries.back() : src.entries.front();
          auto norm = reporting::_normalize_chart_entry(e);
          if (!norm) continue;
          const json size = norm->value("size_kb", json(0));
          // Only a positive size re-arms, and only the zero_size key: at 120 KB "4|shop|zero_size"
          // is erased, while a stale or size_drop dismissal of the same database stays.
          if (size.is_number() && size.get<long long>() > 0)
            removed |= keys.erase(_backup_alert_key(src.server_id, src.db, "zero_size")) > 0;
        } catch (const std::exception&) {
          // This source re-arms nothing.
        }
      }
      // The result is not needed: if saving fails, this call still uses the reduced set and the
      // next one finds the key stored and tries again.
      if (removed) save_set_locked(user_key, keys);
    }
  }
  if (keys.empty()) return alerts;
  std::vector<json> out;
  for (const auto& a : alerts) {
    // On a const json, operator[] requires the key to exist, so each alert passed in must carry
    // server_id, null when there is no server.
    const json& sid = a["server_id"];
    const std::optional<long long> s = sid.is_number_integer() ? std::optional<long long>(sid.get<long long>()) : std::nullopt;
    if (!keys.count(_backup_alert_key(s, a.value("db", ""), a.value("kind", "")))) out.push_back(a);
  }
  return out;
}

std::optional<std::string> _dismiss_backup_alert(const std::string& user_key, const std::optional<long long>& server_id,
                                                 const std::string& db, const std::string& kind) {
  const std::string key = _backup_alert_key(server_id, db, kind);
  std::lock_guard g(g_dismissed_mutex);
  auto keys = read_set_locked(user_key);
  if (!keys) return std::nullopt;
  // A key already in the set is not written again and still counts as success. A failed save gives
  // nullopt, just like a failed read.
  if (keys->insert(key).second && !save_set_locked(user_key, *keys)) return std::nullopt;
  return key;
}

core::Response api_dismiss_backup_alert(core::Request& req) {
  if (auto denied = auth::require(req, {.section = "can_dashboard", .json = true})) return *denied;
  // The JSON body when there is a non-empty one, else the form.
  const json* body = req.json();
  json values = json::object();
  // An empty object counts as no body, so the form is read; a non-empty array or a bare number is
  // refused.
  if (body && !body->empty() && !body->is_null()) {
    if (!body->is_object()) return core::json({{"error", "invalid"}}, 400);
    values = *body;
  } else {
    for (const char* k : {"db", "kind", "server_id"})
      if (auto v = req.form(k)) values[k] = *v;
  }
  // Missing or null gives an empty string, any other non-string gives nullopt, and a string is
  // trimmed.
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    auto it = values.find(k);
    if (it == values.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return util::trim(it->get<std::string>());
  };
  const auto db = text_of("db");
  const auto kind = text_of("kind");
  if (!db || !kind || db->empty() || (*kind != "zero_size" && *kind != "size_drop" && *kind != "stale"))
    return core::json({{"error", "invalid"}}, 400);
  std::optional<long long> sid;
  if (auto it = values.find("server_id"); it != values.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      sid = it->get<long long>();
    } else if (it->is_number_float()) {
      sid = static_cast<long long>(std::trunc(it->get<double>()));
    } else if (it->is_string()) {
      const std::string t = util::trim(it->get<std::string>());
      // Eighteen digits always fit in a long long, so std::stoll cannot throw out_of_range.
      if (!t.empty() && t.size() <= 18 && util::is_all_digits(t)) sid = std::stoll(t);
    }
  }
  std::optional<int> perm_sid = sid && *sid >= 0 && *sid <= 2147483647LL ? std::optional<int>(static_cast<int>(*sid))
                                                                          : std::nullopt;
  // An id outside 0 to 2147483647 is refused here; otherwise the access check would run as if no
  // server had been named.
  if (sid && !perm_sid) return core::json({{"error", "invalid"}}, 400);
  if (!auth::can_access_database(req, *db, perm_sid)) return core::json({{"error", "forbidden"}}, 403);
  const auto owner = dismissal_owner(req.session());
  auto key = _dismiss_backup_alert(*owner, sid, *db, *kind);
  // Reached when the set could not be read and also when it could not be saved.
  if (!key) return core::json({{"error", req.t("The dismissed alerts cannot be read now; try again later.")}}, 503);
  // Logged only once the key is in the stored set; dismissing the same alert again is logged
  // again.
  auth::log_audit(auth::session_user(req.session()), "dismiss_backup_alert", nlohmann::ordered_json{{"key", *key}});
  return core::json({{"ok", true}, {"key", *key}});
}

}  // namespace brenmoor::app::dashboard
