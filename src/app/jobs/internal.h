#pragma once
// Internal: the registry's shared state and the small value helpers its files share.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"
#include "app/jobs/registry.h"

namespace brenmoor::app::jobs::detail {

//! What a job a restart cut says, in the words a stored record keeps (translated where it is read):
//! alone as its message, or after the message it had.
inline constexpr std::string_view kInterrupted = "Interrupted (application restarted before the job finished)";
inline constexpr std::string_view kInterruptedTail =
    " \u2014 interrupted (application restarted before the job finished)";

// Registry state. `_active_jobs` keeps slot order: a vector of (id, record).
extern std::mutex _active_jobs_lock;
extern std::vector<std::pair<std::string, Record>> _active_jobs;
extern std::vector<Record> _recent_jobs;
extern std::mutex _cancel_jobs_lock;
extern std::set<std::string> _cancel_requested_jobs;
// Jobs inside a step a stop no longer splits (under _cancel_jobs_lock).
extern std::set<std::string> _finishing_jobs;

// Monitor lock: taken only inside the two above, never the other way round.
extern std::mutex _task_status_lock;
//! The record itself; access only under _task_status_lock.
Record& task_status_locked();

Record* find_active_locked(const std::string& id);

// ---- text helpers ----
using util::trim;
//! The first `n` code points of UTF-8 text (invalid bytes count as one each).
std::string utf8_cut(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);
//! Lower case for ASCII, Latin-1 and Latin Extended-A letters (Polish included).
std::string utf8_lower(std::string_view s);

// ---- value helpers (records are JSON maps) ----
//! "Missing": absent, null, empty text, zero, false, empty list or object.
bool is_empty_value(const Record* v);
const Record* field(const Record& rec, std::string_view key);
//! A value as text: strings as they are, null as "", numbers in decimal, others as JSON.
std::string as_text(const Record& v);
std::string text_field(const Record& rec, std::string_view key);
//! A whole number: numbers truncated toward zero, decimal text with an optional sign, bools 0/1,
//! null or absent gives `fallback`. Anything else throws std::invalid_argument.
long long to_int(const Record* v, long long fallback = 0);
//! A floating-point number (numbers, numeric text); throws std::invalid_argument otherwise.
double to_double(const Record& v);
bool truthy(const Record* v);
//! JSON text with non-ASCII unescaped; invalid UTF-8 replaced.
std::string dump_json(const Record& v);
//! A list (copy) of the value when it is an array, else an empty list.
Record as_list(const Record* v);

}  // namespace brenmoor::app::jobs::detail

namespace brenmoor::app::jobs::detail {
void open_job_recovery_gate();
//! Forgets a released job's heartbeat time, so the per-job map holds running jobs only.
void forget_heartbeat(const std::string& job_id);
void reset_registry_state_for_tests();
void reset_persist_state_for_tests();
void reset_proc_registry_for_tests();
}  // namespace brenmoor::app::jobs::detail
