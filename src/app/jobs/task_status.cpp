/*
 * Keeps one process-wide JSON record describing the operation on show, and puts it to rest once
 * work has ended. Readers and writers take `_task_status_lock` for each step; on a job's thread
 * `task_status_set` then passes message and progress on through `_touch_job`, after that lock is
 * released. Where both locks are needed, `_active_jobs_lock` is taken first. The mutex is not
 * recursive, so helpers that read the record themselves, such as `_task_msg`, must run before it
 * is taken.
 */
#include "app/jobs/task_status.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "app/jobs/internal.h"
#include "app/jobs/registry.h"
#include "base/translations.h"

namespace brenmoor::app::jobs {

using namespace detail;

namespace {

Record initial_task_status() {
  Record r = Record::object();
  r["running"] = false;
  r["message"] = "";
  r["error"] = false;
  r["progress"] = 0;
  r["server_name"] = "";
  r["repository_name"] = "";
  r["log"] = Record::array();
  r["cancel_requested"] = false;
  r["plan_id"] = nullptr;
  r["plan_name"] = nullptr;
  r["active_jobs_count"] = 0;
  return r;
}

Record g_task_status = initial_task_status();

// The status marks, compared code point by code point (variation selector included).
constexpr std::string_view kMarkOk = "\u2705";
constexpr std::string_view kMarkError = "\u274C";
// A bare U+26A0 without the selector U+FE0F does not match. The skip mark below is stored without
// a selector, so it matches text with or without one.
constexpr std::string_view kMarkWarning = "\u26A0\uFE0F";
constexpr std::string_view kMarkStop = "\u26D4\uFE0F";
constexpr std::string_view kMarkSkip = "\u23ED";
constexpr std::string_view kMarkRefused = "\U0001F6E1";  // a refusal before anything was touched

bool starts_with_success_mark(std::string_view s) {
  return s.starts_with(kMarkOk) || s.starts_with(kMarkWarning) || s.starts_with(kMarkSkip);
}

// Absent and null read as false. Other types go by `truthy`: 1 is true, and so is the non-empty
// text "false".
bool json_bool(const Record* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  return truthy(v);
}

}  // namespace

namespace detail {
std::mutex _task_status_lock;
// Hands out the record itself, so the caller must hold `_task_status_lock` for as long as it uses
// the reference.
Record& task_status_locked() { return g_task_status; }
}  // namespace detail

Record task_status_snapshot() {
  std::lock_guard lk(_task_status_lock);
  return g_task_status;
}

Record task_status_get(std::string_view key) {
  std::lock_guard lk(_task_status_lock);
  // `find` leaves the record alone, where `operator[]` would insert a missing key as null.
  auto it = g_task_status.find(key);
  return it == g_task_status.end() ? Record() : *it;
}

void task_status_set(const Record& fields) {
  if (!fields.is_object()) return;
  {
    std::lock_guard lk(_task_status_lock);
    // A field's old value is replaced, not merged, so a list or nested object must be given whole.
    for (auto it = fields.begin(); it != fields.end(); ++it) g_task_status[it.key()] = it.value();
  }
  // On a job's thread the line is the job's own too (outside the innermost lock: the registry's
  // lock comes first). The run's end is the line that says so with running false.
  const std::string* job = _current_job_id();
  if (!job) return;
  JobTouch t;
  const auto message = fields.find("message");
  if (message != fields.end() && message->is_string()) t.message = message->get<std::string>();
  const auto progress = fields.find("progress");
  if (progress != fields.end() && progress->is_number()) t.progress = progress->get<double>();
  if (!t.message && !t.progress) return;
  if (t.message) {
    const auto running = fields.find("running");
    // A final-looking message is not enough: `running` must be given in the same call and be
    // false. A "✅" line in the middle of a run therefore does not end the job.
    const bool ended = running != fields.end() && running->is_boolean() && !running->get<bool>() &&
                       _is_terminal_ops_message(*t.message);
    t.ended = ended;
    const auto error = fields.find("error");
    t.ended_error = ended && error != fields.end() && error->is_boolean() && error->get<bool>();
    // An ending without its own progress gets a full or empty bar: "✅ Done" with `running` false
    // gives 100, the same with `error` true gives 0.
    if (ended && !t.progress) t.progress = t.ended_error.value() ? 0 : 100;
  }
  _touch_job(*job, t);
}

void task_status_erase(std::initializer_list<std::string_view> keys) {
  std::lock_guard lk(_task_status_lock);
  for (auto k : keys) {
    auto it = g_task_status.find(k);
    if (it != g_task_status.end()) g_task_status.erase(it);
  }
}

void task_status_update(const std::function<void(Record&)>& fn) {
  std::lock_guard lk(_task_status_lock);
  // `fn` must not call the other functions here that lock the record, since they would wait on the
  // mutex this thread already holds.
  fn(g_task_status);
}

void reset_task_status_for_tests() {
  std::lock_guard lk(_task_status_lock);
  g_task_status = initial_task_status();
}

void _clear_task_log() {
  std::lock_guard lk(_task_status_lock);
  g_task_status["log"] = Record::array();
}

void _append_task_log(const std::optional<std::string>& line, std::optional<int> keep) {
  std::string text = trim(line.value_or(""));
  if (text.empty()) return;
  text = utf8_cut(text, TASK_STATUS_LINE_MAX);
  // A `keep` of 0 or less counts as 1, so the line being added survives the cut.
  const std::size_t n = static_cast<std::size_t>(std::max(1, keep.value_or(_TASK_STATUS_LOG_KEEP)));
  std::lock_guard lk(_task_status_lock);
  Record logs = as_list(field(g_task_status, "log"));
  // The comparison is made after trimming and cutting, so two long lines that agree in their first
  // 300 characters count as a repeat.
  if (!logs.empty() && logs.back().is_string() && logs.back().get_ref<const std::string&>() == text) return;
  logs.push_back(text);
  Record cut = Record::array();
  // With 11 lines and `n` 10, `from` is 1 and the oldest line goes.
  const std::size_t from = logs.size() > n ? logs.size() - n : 0;
  for (std::size_t i = from; i < logs.size(); ++i) cut.push_back(logs[i]);
  g_task_status["log"] = std::move(cut);  // replaced whole, never changed in place
}

std::string _task_lang() {
  std::string lang;
  {
    // The language is copied out in its own block, so the lock is free again before any text is
    // looked up.
    std::lock_guard lk(_task_status_lock);
    lang = text_field(g_task_status, "lang");
  }
  return lang.empty() ? std::string(base::DEFAULT_LANGUAGE) : lang;
}

std::string _task_msg(std::string_view key, const std::map<std::string, std::string, std::less<>>& values) {
  return base::get_text(_task_lang(), key, values);
}

bool _is_terminal_ops_message(const std::optional<std::string>& msg) {
  const std::string s = trim(msg.value_or(""));
  if (s.empty()) return false;
  if (s.starts_with(kMarkOk) || s.starts_with(kMarkError) || s.starts_with(kMarkWarning) ||
      s.starts_with(kMarkStop) || s.starts_with(kMarkSkip) || s.starts_with(kMarkRefused))
    return true;
  const std::string low = utf8_lower(s);
  static const char* const kWords[] = {"zakończony",     "zakonczony",        "completed",
                                       "cancelled",      "canceled",          "no active",
                                       "brak aktywnych", "operation stopped", "operacja zatrzymana"};
  // The words are found anywhere in the lowered text, so "Backup COMPLETED in 5 s" is final
  // without a mark.
  for (const char* w : kWords)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

std::vector<std::string> _dedupe_consecutive_log(const Record& lines) {
  std::vector<std::string> out;
  if (!lines.is_array()) return out;
  for (const auto& l : lines) {
    std::string t = as_text(l);
    // Only neighbours are compared: a, a, b, a becomes a, b, a.
    if (!out.empty() && out.back() == t) continue;
    out.push_back(std::move(t));
  }
  return out;
}

void _mark_cancelled_ui(const std::optional<std::string>& message) {
  std::string text = message.value_or("");
  // The default text is built before the locks below, because `_task_msg` takes
  // `_task_status_lock` itself.
  if (text.empty()) text = std::string(kMarkStop) + " " + _task_msg("Operation cancelled by user.");
  std::lock_guard reg(_active_jobs_lock);
  const bool still_running = !_active_jobs.empty();
  std::lock_guard lk(_task_status_lock);
  g_task_status["message"] = text;
  g_task_status["running"] = still_running;
  g_task_status["error"] = true;
}

// The resting message comes from the archived job if its message is final, else from the monitor
// if that one is final, else it is empty. An empty message also clears the log, the server,
// repository and plan fields, and the progress.
void _finalize_idle_task_status(const std::optional<Record>& archived) {
  const Record arch = (archived && archived->is_object()) ? *archived : Record::object();
  const std::string job_msg = trim(text_field(arch, "message"));
  const std::string job_status = utf8_lower(text_field(arch, "status"));
  const std::vector<std::string> job_log = _dedupe_consecutive_log(as_list(field(arch, "log")));

  // Only while the registry is still empty: a job that took a slot meanwhile keeps its monitor.
  std::lock_guard reg(_active_jobs_lock);
  if (!_active_jobs.empty()) return;
  std::lock_guard lk(_task_status_lock);
  Record& ts = g_task_status;
  const std::string cur_msg = trim(text_field(ts, "message"));
  const bool cur_final = _is_terminal_ops_message(cur_msg);

  std::string message;
  bool error = false;
  long long progress = 0;
  if (!job_msg.empty() && _is_terminal_ops_message(job_msg)) {
    message = job_msg;
    error = job_status == "error" || job_status == "cancelled" || json_bool(field(arch, "error"));
    // Only an error whose text carries the "❌" mark empties the bar. A run ending in "⚠️" with
    // error true still shows 100.
    progress = (error && job_msg.find(kMarkError) != std::string::npos) ? 0 : 100;
    // A stopped run's bar stays where it stopped.
    if (job_status == "cancelled") {
      // A run cancelled at 40 rests at 40, not at the 100 set above. A value that does not read as
      // a number gives 0.
      try {
        progress = std::clamp<long long>(to_int(field(arch, "progress"), 0), 0, 100);
      } catch (const std::exception&) {
        progress = 0;
      }
    }
  } else if (cur_final) {
    message = cur_msg;
    error = json_bool(field(ts, "error"));
    try {
      progress = to_int(field(ts, "progress"), 0);
    } catch (const std::exception&) {
      progress = 0;
    }
    // A monitor left at 80 with "✅" and no error is filled to 100; with a stop or error mark it
    // keeps its number.
    if (!error && progress < 100 && starts_with_success_mark(message)) progress = 100;
  }

  std::vector<std::string> log = _dedupe_consecutive_log(as_list(field(ts, "log")));
  // The monitor's own lines win when its message was already final and it has lines. Otherwise the
  // archived job's log takes their place.
  if (!job_log.empty() && (!cur_final || log.empty())) log = job_log;

  Record out_log = Record::array();
  if (!message.empty()) {
    const std::size_t from = log.size() > _TASK_STATUS_LOG_KEEP ? log.size() - _TASK_STATUS_LOG_KEEP : 0;
    for (std::size_t i = from; i < log.size(); ++i) out_log.push_back(log[i]);
  } else {
    ts["server_name"] = "";
    ts["repository_name"] = "";
    ts["plan_id"] = nullptr;
    ts["plan_name"] = nullptr;
    progress = 0;
  }
  ts["running"] = false;
  ts["cancel_requested"] = false;
  ts["message"] = message;
  ts["error"] = error;
  ts["progress"] = progress;
  ts["log"] = std::move(out_log);
  ts["active_jobs_count"] = 0;
}

}  // namespace brenmoor::app::jobs
