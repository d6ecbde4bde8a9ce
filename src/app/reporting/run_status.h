#pragma once
// One word for how a run ended, the same in History, its download, Operations, reports and mail:
// the History file keeps a code ("OK", "WITH_CHANGES", "ERROR", "INTERRUPTED", ...) and every reader is shown the
// word for it in the reader's language.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenmoor::app::reporting {

inline constexpr std::string_view HISTORY_OK = "OK";
inline constexpr std::string_view HISTORY_WITH_CHANGES = "WITH_CHANGES";
//! A run a restart cut: its line names its job, whose record says what became of its database.
inline constexpr std::string_view HISTORY_INTERRUPTED = "INTERRUPTED";

//! The History code of a run that finished having changed `changes` things its file asked for.
std::string finished_history_status(std::size_t changes);

//! The word for a History code or a job outcome ("ok", "with_changes", "ERROR", "interrupted", ...)
//! in `lang`: "OK", "⚠️ with changes", "Error", ...; a code it does not know as written.
std::string status_word(std::string_view code, const std::string& lang);

//! A History type ("Restore", "CreateTestDB", ...) in `lang`; one it does not know as written.
std::string history_type_word(std::string_view type, const std::string& lang);

}  // namespace brenmoor::app::reporting
