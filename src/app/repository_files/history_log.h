#pragma once
// The operation history file logs/history.csv ("Data,Typ,Baza,Plik,Status,Użytkownik").
// A minimal writer until the reporting area provides its own; the signature is the one it keeps.
#include <string>

namespace brenmoor::app::repository_files {

inline constexpr const char* HISTORY_HEADER = "Data,Typ,Baza,Plik,Status,Użytkownik";

//! Appends one line: local date and time, type, database, file, status, user, joined by commas.
//! Line breaks inside a field become blanks so one call is always one line. Writes the header first
//! when the file is missing. Throws std::runtime_error when the file cannot be opened or written.
void log_history(const std::string& type, const std::string& database, const std::string& file,
                 const std::string& status, const std::string& user);

}  // namespace brenmoor::app::repository_files
