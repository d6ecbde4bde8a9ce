#pragma once
// The operation history file logs/history.csv: one CSV line per finished operation.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

inline constexpr const char* HISTORY_HEADER = "Data,Typ,Baza,Plik,Status,Użytkownik";

//! One line of the history file. After the header's six fields come two that no header names: the
//! servers (field 7: the id of the database's server; a migration adds its target's id after a
//! ";", whose database is the file field) and the size in bytes of what the run wrote or read
//! (field 8, empty when unknown), then the id of the run's job where the line points to its record
//! (field 9: the changes of a run "WITH_CHANGES"). A line ends after its last known field, so older
//! readers see the lines they always saw.
struct HistoryEntry {
  std::string typ, db, file, status, user;
  std::vector<long long> server_ids{};
  std::optional<long long> size_bytes{};
  std::string job_id{};
};

//! The text of one line (ended by "\n") for the time `epoch_seconds`, fields quoted by CSV rules.
std::string history_line(const HistoryEntry& entry, double epoch_seconds);
//! Appends the entry's line for the current local time (microseconds) in one write under one
//! process lock. Writes no header. Throws std::runtime_error when the file cannot be opened or written.
void log_history(const HistoryEntry& entry);
//! The same for callers whose operation already happened (a stored backup stays stored): a failure
//! is logged as a warning and answered false. Never throws.
bool log_history_or_warn(const HistoryEntry& entry);

//! Appends "date time,typ,db,file,status,user[,server[,size]]"; see HistoryEntry. Throws like above.
//! `server_id`: the server the line is about, so allow lists can filter the line; a line without
//! one is shown only to unrestricted users.
void log_history(const std::string& typ, const std::string& db, const std::string& file,
                 const std::string& status, const std::string& user,
                 std::optional<long long> server_id = std::nullopt,
                 std::optional<long long> size_bytes = std::nullopt);
//! The never-throwing form of the above (a warning in the log, false).
bool log_history_or_warn(const std::string& typ, const std::string& db, const std::string& file,
                         const std::string& status, const std::string& user,
                         std::optional<long long> server_id = std::nullopt,
                         std::optional<long long> size_bytes = std::nullopt);

//! The migration's line: type "Migration", the source database with its server, the target
//! database in the file field with its server second, status "OK", "WITH_CHANGES" (with its job) or "ERROR" (a stop too), the
//! bytes copied when known. Never throws.
bool log_migration_history(long long source_server_id, const std::string& source_db, long long target_server_id,
                           const std::string& target_db, const std::string& status, const std::string& user,
                           std::optional<long long> size_bytes, const std::string& job_id = {});

//! A plan's test restore of one database: type "TestRestore", the database with its server (none:
//! the default server), the backup file ("-" when none was found), the result's status ("OK",
//! "ERROR", "NO_BACKUP"), the backup's bytes when known. Never throws.
bool log_test_restore_history(std::optional<long long> server_id, const std::string& db, const std::string& file,
                              const std::string& status, const std::string& user,
                              std::optional<long long> size_bytes, const std::string& job_id = {});

//! The server ids of field 7 ("3" or "3;5"); empty when missing or not all whole numbers.
std::vector<int> parse_history_servers(std::string_view field);
//! The size of field 8: a whole number of bytes, nothing when empty or anything else.
std::optional<long long> parse_history_size(std::string_view field);
//! The server id of a request's server field (a whole number or its text); null, 0 or "" give the
//! default server; nothing when that cannot be read.
std::optional<long long> history_server_id(const nlohmann::json& server_id);

//! One CSV field: quoted (quotes doubled) when it holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& value);
//! Local time of `epoch_seconds` as "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string _history_timestamp(double epoch_seconds);

}  // namespace brenmoor::app::reporting
