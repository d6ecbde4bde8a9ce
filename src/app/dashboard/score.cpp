/*
 * Collects the facts behind the recovery score, has the reporting code compute it, and turns a
 * poor result into a webhook alert. Inputs come from stored test-restore reports, recent jobs, the
 * repositories and the encryption key; the alerts and alert sources are then added to the same
 * input object before the computation. Lookups of reports, jobs and repositories that throw fall
 * back to "none found", so the score can still be computed without them.
 */
#include "app/dashboard/score.h"

#include <spdlog/spdlog.h>

#include "app/jobs/registry.h"
#include "app/reporting/retention_metrics.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::dashboard {

namespace db = metadata::db;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Whether a stored report metadata text shows a clean test restore.
bool clean_report(const std::optional<std::string>& metadata) {
  if (!metadata) return false;
  // With exceptions turned off, malformed text gives a discarded value, which fails the object
  // test below and counts as not clean.
  const json m = json::parse(*metadata, nullptr, false);
  if (!m.is_object()) return false;
  auto e = m.find("errors");
  // A report with no error count, or a null one, passes as clean.
  if (e == m.end() || e->is_null()) return true;
  if (e->is_number_integer()) return e->get<long long>() == 0;
  if (e->is_string()) return util::trim(e->get<std::string>()) == "0";
  return false;  // an error count we cannot read is not a clean run
}

// Reads a count that may be stored as a number or as text; a missing or unreadable value gives 0.
// Fractions are cut off, so 2.9 becomes 2, and " 3 " becomes 3.
long long int_field(const ordered_json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    const std::string t = util::trim(it->get<std::string>());
    // At most 17 digits always fit a long long, so stoll cannot throw out of range.
    if (!t.empty() && t.size() < 18 && util::is_all_digits(t)) return std::stoll(t);
  }
  return 0;
}

}  // namespace

std::optional<std::string> _last_verified_test_restore() {
  try {
    auto c = db::Conn::open(5);
    // Newest first; the first clean one wins.
    for (const auto& r : c.exec("SELECT created_at, metadata::text FROM operation_reports "
                                "WHERE operation_type = 'test_restore' AND created_at IS NOT NULL "
                                "ORDER BY created_at DESC LIMIT 500"))
      if (clean_report(r[1])) return r[0];
  } catch (const std::exception& e) {
    spdlog::debug("dashboard: last verified test restore: {}", e.what());
  }
  return std::nullopt;
}

// Counts each job view at most once, even when both its status and its counters report trouble. A
// view with status "done" and errors "2" still counts.
int _count_recent_job_errors(const std::vector<ordered_json>& views) {
  int n = 0;
  for (const auto& v : views) {
    std::string status;
    if (auto it = v.find("status"); it != v.end() && !it->is_null())
      status = util::lower_ascii(it->is_string() ? it->get<std::string>() : it->dump());
    if (status == "error" || status == "failed" || status == "fail" || status == "interrupted" ||
        int_field(v, "errors") > 0 || int_field(v, "error_count") > 0)
      ++n;
  }
  return n;
}

reports::RecoveryScoreInputs _gather_score_inputs(const std::vector<RepoRow>& repos) {
  reports::RecoveryScoreInputs in;
  if (auto at = _last_verified_test_restore()) in.last_verify_ok_at = *at;
  try {
    in.recent_job_errors = _count_recent_job_errors(jobs::_recent_jobs_snapshot(20));
  } catch (const std::exception&) {
    // An unreadable job list scores as no recent errors.
    in.recent_job_errors = 0;
  }
  try {
    for (const auto& r : repos) {
      // A row without an id cannot be opened, so it is passed over; the first off-site repository
      // settles the question.
      if (!r.id) continue;
      if (auto repo = storage::Repository::open(*r.id); repo && repo->off_site()) {
        in.has_off_site_repo = true;
        break;
      }
    }
  } catch (const std::exception&) {
    in.has_off_site_repo = false;
  }
  // A key made only of whitespace counts as no encryption.
  in.encryption_enabled = !util::trim(metadata::_backup_encryption_key()).empty();
  return in;
}

// Takes the inputs by value, so the alerts appended here stay out of the caller's copy.
reports::RecoveryScoreResult _score_with_alerts(reports::RecoveryScoreInputs in, const std::vector<json>& backup_alerts,
                                                const std::vector<AlertSource>& alerts_source) {
  // Going through text converts the plain json into the ordered type that the score inputs hold.
  for (const auto& a : backup_alerts) in.alerts.push_back(ordered_json::parse(a.dump()));
  for (const auto& s : alerts_source) {
    reports::RecoverySource rs;
    rs.database = s.db;
    // A source without a server keeps an explicit null id instead of a made-up number.
    rs.server_id = s.server_id ? ordered_json(*s.server_id) : ordered_json(nullptr);
    if (s.entries.is_array())
      for (const auto& e : s.entries) rs.entries.push_back(ordered_json::parse(e.dump()));
    in.alerts_source.push_back(std::move(rs));
  }
  return reports::compute_recovery_score(in);
}

reports::RecoveryScoreResult _build_dashboard_recovery_score(const std::vector<json>& backup_alerts,
                                                             const std::vector<AlertSource>& alerts_source,
                                                             const std::vector<RepoRow>& repos) {
  return _score_with_alerts(_gather_score_inputs(repos), backup_alerts, alerts_source);
}

// Only the levels "warning" and "critical" produce an alert, with severity "medium" and "high"; a
// critical score of 35 reads "Recovery Score 35/100 (critical)". The items are the ids of all
// score components.
std::optional<ScoreAlert> _recovery_score_alert(const reports::RecoveryScoreResult& score) {
  if (score.level != "warning" && score.level != "critical") return std::nullopt;
  ScoreAlert a;
  a.severity = score.level == "critical" ? "high" : "medium";
  a.summary = "Recovery Score " + std::to_string(score.score) + "/100 (" + score.level + ")";
  for (const auto& c : score.components) a.items.push_back(c.id);
  return a;
}

// True means the alert was handed to the asynchronous sender, not that it was delivered. No score,
// a level that needs no alert, or an exception gives false.
bool _send_recovery_score_alert(const std::optional<reports::RecoveryScoreResult>& score) {
  try {
    if (!score) return false;
    auto alert = _recovery_score_alert(*score);
    if (!alert) return false;
    std::vector<ordered_json> items(alert->items.begin(), alert->items.end());
    // Off the request thread; the sender keeps its own repeat rule.
    reporting::send_webhook_alert_async(alert->severity, alert->summary, items);
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("dashboard webhook score: {}", e.what());
    return false;
  }
}

}  // namespace brenmoor::app::dashboard
