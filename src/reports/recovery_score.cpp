/*
 * Rates how well a restore could succeed, from 0 to 100. Five parts (backup age, last test
 * restore, encryption, job errors, off-site copy) add up to at most 100 points, then open alerts
 * take points away. Dates pass through one tolerant parser, so an unreadable one counts as absent,
 * whereas a malformed error count or alert throws. The level depends on the final score and on the
 * alerts themselves.
 */
#include "reports/recovery_score.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "reports/text_util.h"

namespace brenmoor::reports {

using nlohmann::ordered_json;
using namespace std::chrono;

void to_json(ordered_json& j, const RecoveryComponent& c) {
  j = ordered_json{{"id", c.id}, {"label_key", c.label_key}, {"points", c.points}, {"max", c.max},
                   {"detail", c.detail}};
}

void to_json(ordered_json& j, const RecoveryScoreResult& r) {
  j = ordered_json::object();
  j["score"] = r.score;
  j["level"] = r.level;
  j["components"] = r.components;
  j["critical_alerts"] = r.critical_alerts;
  j["warning_alerts"] = r.warning_alerts;
  // The key is written even without a known backup, as null, so readers can tell "no backup" from
  // an age of 0.
  j["backup_age_days"] = r.backup_age_days ? ordered_json(*r.backup_age_days) : ordered_json(nullptr);
  j["alert_penalty"] = r.alert_penalty;
}

// Reads the first ten characters and ignores what follows, so "2024-05-01T12:30" gives 2024-05-01.
// The digit check comes before the conversions, which therefore cannot throw, and ok() rejects
// days that do not exist, such as 2024-02-30.
std::optional<sys_days> _parse_day(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  auto text = detail::strip(detail::text_form(value));
  auto u = detail::to_u32(text);
  if (u.size() < 10) return std::nullopt;
  const auto s = detail::to_utf8(std::u32string_view(u).substr(0, 10));
  // Exactly four digits, "-", two digits, "-", two digits.
  for (int i = 0; i < 10; ++i) {
    const bool dash = (i == 4 || i == 7);
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  const year_month_day ymd{year{std::stoi(s.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                           day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

namespace {

std::optional<sys_days> entry_day(const ordered_json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("date");
    // A filled "date" decides alone: if it cannot be parsed, "day" is not tried.
    if (it != entry.end() && detail::truthy(*it)) return _parse_day(*it);
    auto d = entry.find("day");
    return d == entry.end() ? std::nullopt : _parse_day(*d);
  }
  return _parse_day(entry);
}

// A day in the future counts as age 0, so a date slightly ahead of today never gives a negative
// age.
int age_of(sys_days day, sys_days today) { return std::max(0, static_cast<int>((today - day).count())); }

// Fractions are cut towards zero (2.9 gives 2). A string must be a whole number once trimmed: "3"
// passes, while "3x", "3.0" and a value out of range throw.
long long integer_value(const ordered_json& v) {
  if (!detail::truthy(v)) return 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const auto s = detail::strip(v.get_ref<const std::string&>());
    std::size_t pos = 0;
    long long n = 0;
    try {
      n = std::stoll(s, &pos, 10);
    } catch (const std::exception&) {
      pos = 0;
    }
    if (pos == 0 || pos != s.size()) throw std::invalid_argument("recent_job_errors is not an integer: " + s);
    return n;
  }
  throw std::invalid_argument("recent_job_errors is not an integer");
}

}  // namespace

// The newest backup across all sources wins, so one fresh source hides stale ones. Entries without
// a readable day are passed over, and nothing is returned when none has one.
std::optional<int> _latest_backup_age_days(const std::vector<RecoverySource>& alerts_source, sys_days today) {
  std::optional<int> best;
  for (const auto& src : alerts_source)
    for (const auto& e : src.entries) {
      auto d = entry_day(e);
      if (!d) continue;
      const int age = age_of(*d, today);
      if (!best || age < *best) best = age;
    }
  return best;
}

RecoveryScoreResult compute_recovery_score(const RecoveryScoreInputs& in) {
  // Without a given day, today is the current UTC date, not the local one.
  const sys_days today = in.today ? *in.today : floor<days>(system_clock::now());
  RecoveryScoreResult r;
  int score = 0;
  // Adds the points and records the part in one step, which keeps the sum and the listed parts in
  // agreement.
  auto add = [&](RecoveryComponent c) {
    score += c.points;
    r.components.push_back(std::move(c));
  };

  const auto age = _latest_backup_age_days(in.alerts_source, today);
  int fresh = !age ? 0 : *age <= 1 ? 40 : *age <= 3 ? 28 : *age <= 7 ? 12 : 0;
  add({"freshness", "Recovery factor: backup freshness", fresh, 40,
       age ? "age_days=" + std::to_string(*age) : "no_backup_data"});

  const auto vday = _parse_day(in.last_verify_ok_at);
  std::optional<int> v = vday ? std::optional<int>(age_of(*vday, today)) : std::nullopt;
  // A test restore older than 30 days still earns 5 points, unlike one that never succeeded.
  int verify = !v ? 0 : *v <= 7 ? 25 : *v <= 30 ? 15 : 5;
  add({"verify", "Recovery factor: last test restore", verify, 25, v ? "age_days=" + std::to_string(*v) : "never"});

  add({"encryption", "Recovery factor: encryption", in.encryption_enabled ? 15 : 0, 15,
       in.encryption_enabled ? "on" : "off"});

  // A negative count is treated as no errors and earns the full 10 points.
  const long long n = std::max(0LL, integer_value(in.recent_job_errors));
  add({"jobs", "Recovery factor: recent job errors", n == 0 ? 10 : n == 1 ? 5 : 0, 10,
       "errors=" + std::to_string(n)});

  add({"offsite", "Recovery factor: off-site (S3)", in.has_off_site_repo ? 10 : 0, 10, in.has_off_site_repo ? "s3" : "local_only"});

  int c = 0, w = 0;
  for (const auto& a : in.alerts) {
    if (!a.is_object()) throw std::invalid_argument("backup alert is not a map");
    auto it = a.find("level");
    const std::string level = (it != a.end() && detail::truthy(*it)) ? detail::text_form(*it) : "";
    if (level == "critical") ++c;
    if (level == "warning") ++w;
  }
  // Three critical and four warning alerts would cost 45 + 20 = 65 and are capped at 60.
  const int penalty = std::min(60, 15 * c + 5 * w);
  score = std::max(0, score - penalty);
  // Pushed directly because the penalty is already taken off; add() would subtract it twice. The
  // part shows the full penalty even where the score stopped at 0.
  r.components.push_back({"alerts", "Recovery factor: open backup alerts", -penalty, 0,
                          "critical=" + std::to_string(c) + ",warning=" + std::to_string(w) +
                              ",penalty=" + std::to_string(penalty)});

  // Alerts can worsen the level whatever the score: 80 points less one warning leaves 75, yet the
  // level is "warning", and two critical alerts always give "critical".
  r.level = (score < 40 || c >= 2) ? "critical" : (score < 70 || c >= 1 || w > 0) ? "warning" : "ok";
  r.score = std::clamp(score, 0, 100);
  r.critical_alerts = c;
  r.warning_alerts = w;
  r.backup_age_days = age;
  r.alert_penalty = penalty;
  return r;
}

}  // namespace brenmoor::reports
