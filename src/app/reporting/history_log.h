#pragma once
// The operation history file logs/history.csv: one CSV line per finished operation.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

inline constexpr const char* HISTORY_HEADER = "Data,Typ,Baza,Plik,Status,Użytkownik";

//! Appends "date time,typ,db,file,status,user" (local time with microseconds, fields quoted by
//! CSV rules when they hold a comma, a quote or a line break) in one write under one process
//! lock. Writes no header. Throws std::runtime_error when the file cannot be opened or written.
//! `server_id`: the server the line is about, kept as a seventh field after the header's six, so
//! allow lists can filter the line; a line without one is shown only to unrestricted users.
void log_history(const std::string& typ, const std::string& db, const std::string& file,
                 const std::string& status, const std::string& user,
                 std::optional<long long> server_id = std::nullopt);
//! The same for callers whose operation already succeeded (a stored backup stays stored): a failure
//! is logged as a warning and answered false. Never throws.
bool log_history_or_warn(const std::string& typ, const std::string& db, const std::string& file,
                         const std::string& status, const std::string& user,
                         std::optional<long long> server_id = std::nullopt);
//! The server id of a request's server field (a whole number or its text); null, 0 or "" give the
//! default server; nothing when that cannot be read.
std::optional<long long> history_server_id(const nlohmann::json& server_id);

//! One CSV field: quoted (quotes doubled) when it holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& value);
//! Local time of `epoch_seconds` as "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string _history_timestamp(double epoch_seconds);

}  // namespace brenmoor::app::reporting
