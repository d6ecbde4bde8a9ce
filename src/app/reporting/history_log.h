#pragma once
// The operation history file logs/history.csv: one CSV line per finished operation.
#include <filesystem>
#include <string>

namespace brenmoor::app::reporting {

inline constexpr const char* HISTORY_HEADER = "Data,Typ,Baza,Plik,Status,Użytkownik";

//! Appends "date time,typ,db,file,status,user" (local time with microseconds, fields quoted by
//! CSV rules when they hold a comma, a quote or a line break) in one write under one process
//! lock. Writes no header. Throws std::runtime_error when the file cannot be opened or written.
void log_history(const std::string& typ, const std::string& db, const std::string& file, const std::string& status,
                 const std::string& user);
//! The same for callers whose operation already succeeded (a stored backup stays stored): a failure
//! is logged as a warning and answered false. Never throws.
bool log_history_or_warn(const std::string& typ, const std::string& db, const std::string& file,
                         const std::string& status, const std::string& user);

//! One CSV field: quoted (quotes doubled) when it holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& value);
//! Local time of `epoch_seconds` as "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string _history_timestamp(double epoch_seconds);

}  // namespace brenmoor::app::reporting
