#pragma once
// The plan worker's shared pieces: its helpers and the Worker class, whose jobs live in
// plan_worker.cpp (passes, test restores, frame) and plan_results.cpp (results, notifications).
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_engine.h"
#include "app/plans/schedule/values.h"
#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::plans::worker {

using nlohmann::json;

//! The engine hooks of this run (a copy: tests may swap them between runs).
PlanEngineHooks hooks();
//! Calls the tests' stage probe, when one is set.
void probe(const PlanEngineHooks& h, std::string_view stage);

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
inline double round2(double v) { return std::round(v * 100.0) / 100.0; }

inline std::string tmsg(std::string_view key, const base::TextValues& values = {}) {
  return jobs::_task_msg(key, values);
}

inline std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  if (l.is_string() && !l.get<std::string>().empty()) return l.get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

inline std::string monitor_message() {
  auto m = jobs::task_status_get("message");
  return m.is_string() ? m.get<std::string>() : std::string();
}

inline std::string norm(const std::string& s) { return util::lower_ascii(util::trim(s)); }

inline std::string status_of(const PlanRecord& r) {
  if (r.is_object() && r.contains("status") && r["status"].is_string()) return r["status"].get<std::string>();
  return "";
}

// Kept for the test-restore runner, which reads engine names through it.
inline std::string upper(std::string_view s) { return util::upper_ascii(s); }

inline std::string cut(const std::string& s, std::size_t n) {
  // Cut on a character boundary: a UTF-8 continuation byte never starts the rest.
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

//! Integer part of (a / b) x 100 in floating point, division first; `zero` when b is 0.
inline int percent_of(double a, double b, int zero) {
  if (b == 0) return zero;
  return static_cast<int>(a / b * 100.0);
}

inline PlanRecord id_or_null(std::optional<long long> v) { return v ? PlanRecord(*v) : PlanRecord(nullptr); }

struct Counter {
  long long n = 0, ok = 0, errors = 0;
};

class Worker {
 public:
  Worker(jobs::JobSlot& slot, const PlanRunContext& ctx) : slot_(slot), c_(ctx), h_(hooks()) {
    start_time_ = now_seconds();
    if (ctx.policy_dict.is_object()) pol_state_ = ctx.policy_dict;
  }

  void run();

 private:
  // backup mode
  void backup_mode();
  //! Backs the server's databases up one after another; each finished record goes into `slot` at once.
  void server_group(std::optional<long long> sid, const std::vector<std::string>& dbs,
                    const std::string& action, std::vector<PlanRecord>& slot);
  PlanRecord backup_one_db(std::optional<long long> sid, const std::string& db, const std::string& action);
  void role_dumps();
  void results_and_notifications();
  // test-restore mode
  void test_restore_mode();
  // frame
  void failure(const std::string& error);
  void end_of_run();

  PlanRecord stub(const std::string& db, std::optional<long long> sid, const std::string& status,
                  const std::string& info) const {
    return PlanRecord{{"db", db},
                      {"file", "-"},
                      {"size_kb", 0},
                      {"status", status},
                      {"compression_info", info},
                      {"server_id", id_or_null(sid)},
                      {"repository_id", id_or_null(primary_)}};
  }
  bool cancelled() const { return jobs::_backup_cancel_requested(c_.job_id); }

  jobs::JobSlot& slot_;
  const PlanRunContext& c_;
  PlanEngineHooks h_;
  double start_time_ = 0;
  std::string finish_status_ = "ok";
  // What the run's audit row says of it: its databases' counts and the changes its tests made.
  long long ok_count_ = 0, error_count_ = 0;
  std::size_t change_count_ = 0;
  json pol_state_;  // null when the run has no policy
  std::vector<PlanRecord> backup_results_;
  double elapsed_ = 0;
  long long total_ = 0;

  std::optional<long long> primary_;
  std::vector<std::optional<long long>> extras_;
  std::mutex results_lock_;
  Counter done_;
};

}  // namespace brenmoor::app::plans::worker
