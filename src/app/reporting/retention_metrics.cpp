/*
 * Prunes old reports, stores the figures of each backup, turns them into chart points and sends
 * alerts. The day of a backup is taken from its file name both when a metric is stored and when
 * files are scanned, so the two sources agree on dates. A chart is built from stored metrics when
 * any has a date, and otherwise from the backup files through the hooks of _chart_file_scan. The
 * retention job catches and logs its errors, while storing a metric lets them reach the caller.
 */
#include "app/reporting/retention_metrics.h"

#include <cstdio>
#include <map>

#include <date/date.h>
#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/jobs/launcher.h"
#include "app/reporting/chart_series.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/text_util.h"
#include "app/reporting/webhooks.h"
#include "archive/backup_naming.h"
#include "base/config.h"
#include "metadata/runtime_settings.h"
#include "reports/report_registry.h"
#include "reports/webhook_alerts.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

// The day as "YYYY-MM-DD", or nothing when the name holds no readable time. The fixed width makes
// text order equal date order, which the maps keyed by it in _chart_entries_for_database rely on.
std::optional<std::string> backup_date_of(const std::string& file_name) {
  auto dt = archive::parse_backup_datetime(file_name);
  if (!dt) return std::nullopt;
  // The day count is carried over to sys_days as it is, with no zone shift, so the date stays the
  // one written in the name.
  const auto day_count = date::floor<date::days>(dt->time_since_epoch()).count();
  const date::year_month_day ymd{date::sys_days{date::days{day_count}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}

// The time in a backup's name (UTC) as "YYYY-MM-DDTHH:MM:SSZ", or nothing.
std::optional<std::string> backup_instant_of(const std::string& file_name) {
  auto dt = archive::parse_backup_datetime(file_name);
  if (!dt) return std::nullopt;
  const std::chrono::sys_seconds utc{dt->time_since_epoch()};  // the name's time is UTC
  return date::format("%Y-%m-%dT%H:%M:%SZ", utc);
}

// A chart point; `at` when the file's name carries its time.
nlohmann::json chart_point(const std::string& day, long long size_kb, const nlohmann::json& duration,
                           const std::string& file) {
  nlohmann::json p{{"date", day}, {"size_kb", size_kb}, {"duration_sec", duration}};
  // `at` is added when it falls on the point's own day: for day 2024-03-05, a name that says
  // 2024-03-04T23:10:00Z leaves it out, so a point never shows a time from another date.
  if (auto at = backup_instant_of(file); at && at->starts_with(day)) p["at"] = *at;
  return p;
}

}  // namespace

void _remove(const std::string& path) { reports::remove_regular_file(path); }

int run_report_retention_job() {
  try {
    std::string v = util::trim(metadata::_opt("report_retention_days").value_or("0"));
    if (v.empty()) v = "0";
    const auto days = text::parse_whole(v);
    // Unreadable text and values outside 1 to 999999 become 0, which turns retention off; the
    // upper bound also keeps the cast to int in range. "30" gives 30, "-5" and "1000000" give 0.
    const int retention_days = days && *days > 0 && *days < 1000000 ? static_cast<int>(*days) : 0;
    const auto& cfg = base::base_config();
    reports::RetentionOptions opt;
    opt.report_dir = _reports_directory();
    opt.remove_file_fn = _remove;
    opt.log_audit_fn = [](const std::string& user, const std::string& action, const std::string& details,
                          bool ok) { auth::log_audit(user, action, details, ok); };
    return reports::run_report_retention(cfg.SERVER, cfg.PGPASSWORD, retention_days, opt);
  } catch (const std::exception& e) {
    spdlog::warn("run_report_retention_job: {}", e.what());
    // The caller sees the same 0 as for a run that removed nothing; the warning above tells the
    // two apart.
    return 0;
  }
}

void _save_backup_metric(const std::string& db, const std::string& file_name, long long size_kb,
                         double duration_sec, const std::string& status, const nlohmann::json& server_id,
                         const nlohmann::json& repository_id) {
  const auto& cfg = base::base_config();
  reports::BackupMetric m;
  m.database_name = db;
  m.backup_file = file_name;
  m.size_kb = size_kb;
  m.duration_sec = duration_sec;
  m.status = status;
  m.server_id = _report_id_value(server_id);
  m.repository_id = _report_id_value(repository_id);
  // A name without a time leaves the date empty; the metric is still handed to the registry, but
  // the chart skips rows that have no date.
  m.backup_date = backup_date_of(file_name);
  reports::upsert_backup_metric(cfg.SERVER, cfg.PGPASSWORD, m);
}

nlohmann::json _chart_entries_for_database(const std::string& db, const std::optional<std::string>& server_id,
                                           const std::optional<std::string>& repository_id) {
  // The stored rows and the scan are never merged: one dated row is enough to keep the scan from
  // running.
  const auto scan = _chart_file_scan();
  std::optional<int> repo;
  if (scan.effective_repository_id) {
    // When this hook is set it also decides which repository a missing id stands for; without it,
    // a missing id leaves `repo` empty.
    repo = scan.effective_repository_id(repository_id);
  } else if (repository_id) {
    repo = _report_id_value(nlohmann::json(*repository_id));
  }
  std::optional<int> sid;
  if (server_id) {
    const std::string t = util::trim(*server_id);
    // At most nine digits, so std::stoi can't overflow. Other text leaves `sid` empty for the
    // metrics query, while the scan below still gets `server_id` as it came.
    if (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos)
      sid = std::stoi(t);
  }
  const auto& cfg = base::base_config();
  const auto rows = reports::fetch_backup_metrics_series(cfg.SERVER, cfg.PGPASSWORD, db, sid, repo);
  std::map<std::string, nlohmann::json> by_date;
  for (const auto& r : rows) {
    if (!r.date || r.date->empty()) continue;
    // A later row of the same date replaces the earlier one, so the order of the rows decides
    // which backup stands for a day.
    by_date[*r.date] =
        chart_point(*r.date, r.size_kb, r.duration_sec ? nlohmann::json(*r.duration_sec) : nlohmann::json(nullptr), r.file);
  }
  nlohmann::json points = nlohmann::json::array();
  if (!by_date.empty()) {
    for (auto& [d, p] : by_date) points.push_back(std::move(p));
    return _annotate_chart_anomalies(points);
  }

  // Without all three hooks there is nothing to scan with, and the chart is an empty array, not an
  // error.
  if (!scan.access || !scan.list_backups || !scan.file_size) return points;
  // Access is settled before any file is listed; its pair is then passed to each size lookup.
  const auto login = scan.access(repo);
  if (!login) return points;
  std::map<std::string, nlohmann::json> scanned;
  for (const auto& name : scan.list_backups(db, server_id, repo)) {
    const auto d = backup_date_of(name);
    if (!d) continue;
    long long size_kb = 0;
    try {
      // Whole-number division drops the remainder: 1536 gives 1, and anything under 1024 gives 0.
      size_kb = scan.file_size(db, name, server_id, repo, login->first, login->second) / 1024;
    } catch (const std::exception& e) {
      // An unreadable size is unknown, not zero: no point, so no zero-size alert.
      metadata::log_debug("_chart_entries_for_database " + db + "/" + name + ": " + e.what());
      continue;
    }
    // The day's newest file is its point.
    if (auto it = scanned.find(*d); it != scanned.end() && it->second.value("at", "") > backup_instant_of(name).value_or(""))
      continue;
    // The instants compare as text because their width is fixed: 2024-03-05T23:00:00Z replaces
    // 2024-03-05T01:00:00Z whichever is listed first, and on a tie the later listed wins. The
    // duration is null, as a file scan has none to give.
    scanned[*d] = chart_point(*d, size_kb, nullptr, name);
  }
  for (auto& [d, p] : scanned) points.push_back(std::move(p));
  return _annotate_chart_anomalies(points);
}

bool send_webhook_alert(const std::string& level, const std::string& summary,
                        const std::vector<nlohmann::ordered_json>& items) {
  // The builder holds `summary` and `items` by reference, so it is valid just while this call
  // runs.
  return _send_webhook_alert_body(level,
                                  [&](const std::string& fmt, const std::string& lvl, const std::string& ts) {
                                    reports::WebhookAlert a;
                                    // The level and timestamp come from the sender's arguments,
                                    // not from this function's own `level`, so the payload carries
                                    // what the sender settled on.
                                    a.level = lvl;
                                    a.summary = summary;
                                    a.items = items;
                                    a.timestamp = ts;
                                    a.source = "Brenmoor";
                                    return reports::build_webhook_payload(nlohmann::ordered_json(fmt), a);
                                  });
}

void send_webhook_alert_async(const std::string& level, const std::string& summary,
                              const std::vector<nlohmann::ordered_json>& items) {
  // Owned: the send is bounded by the client's time-outs and joined at stop.
  if (!jobs::start_background([level, summary, items] { send_webhook_alert(level, summary, items); }))
    spdlog::warn("Webhook: alert not sent, the process is stopping or no thread could start");
}

}  // namespace brenmoor::app::reporting
