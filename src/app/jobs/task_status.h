#pragma once
// The live monitor record `task_status`: one view of the current operation for the whole process.
// Every read and write holds `_task_status_lock`, the innermost lock: nothing else is locked and
// nothing is called out of the record while it is held.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::jobs {

using Record = nlohmann::ordered_json;

inline constexpr int _TASK_STATUS_LOG_KEEP = 10;
inline constexpr std::size_t TASK_STATUS_LINE_MAX = 300;

//! A copy of the whole record, taken in one step (the 11 initial fields plus those writers added).
Record task_status_snapshot();
//! One field of the record, or null when absent.
Record task_status_get(std::string_view key);
//! Writes every field of `fields` (an object) in one step; other fields stay.
void task_status_set(const Record& fields);
//! Removes fields in one step (a removed field reads as nothing).
void task_status_erase(std::initializer_list<std::string_view> keys);
//! Runs `fn` on the record under the lock: for a read-modify-write of several fields. `fn` must not
//! take any other lock, call into the registry or do I/O.
void task_status_update(const std::function<void(Record&)>& fn);

//! Appends one monitor line: trimmed, empty dropped, cut to 300 characters, a repeat of the last line
//! dropped, the list cut to its last `keep` lines (10 when absent). One step under the lock.
void _append_task_log(const std::optional<std::string>& line, std::optional<int> keep = std::nullopt);
//! Empties the monitor's log (a run starting on an idle monitor: the lines shown are its own).
void _clear_task_log();

//! The record's `lang` (DEFAULT_LANGUAGE when missing).
std::string _task_lang();
//! A monitor text in the record's `lang` (DEFAULT_LANGUAGE when missing). Never writes the record.
std::string _task_msg(std::string_view key,
                      const std::map<std::string, std::string, std::less<>>& values = {});

//! Shows "⛔️ Operation cancelled by user." (or `message`), error true, running while jobs hold slots.
void _mark_cancelled_ui(const std::optional<std::string>& message = std::nullopt);

//! Puts the record at rest after the last job ended (see the release). Applied only while the
//! registry holds no active job, tested under `_active_jobs_lock`; a job that started meanwhile
//! keeps its monitor. `archived`: the finished job record, or nothing.
void _finalize_idle_task_status(const std::optional<Record>& archived = std::nullopt);

//! True when the message reads as finished or idle: a status mark first or a finished-state word.
//! An empty message is not final.
bool _is_terminal_ops_message(const std::optional<std::string>& msg);

//! The lines as text, without a line equal to the one just before it. Pure.
std::vector<std::string> _dedupe_consecutive_log(const Record& lines);

//! Test hook: the record back to its 11 initial fields.
void reset_task_status_for_tests();

}  // namespace brenmoor::app::jobs
