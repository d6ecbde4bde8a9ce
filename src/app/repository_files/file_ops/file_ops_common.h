#pragma once
// Small pieces the repository file routes share: the JSON access check, request values and the
// staging folders of uploads and extractions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/web.h"

namespace brenmoor::app::repository_files {

//! 401 {"error": "Brak autoryzacji"} without a signed-in user, 403 {"error": "Brak uprawnień"} when
//! the user holds none of the sections (the first section alone when `also` is empty); audited.
std::optional<core::Response> api_denied(core::Request& req, std::string_view section, std::string_view also = {});

//! The signed-in user, else "system".
std::string acting_user(const core::Request& req);

//! A repository id from JSON: a positive whole number, or a text of digits (blanks around allowed).
std::optional<long long> json_repository_id(const core::Json& value);
//! True for null, false, 0, "" and an empty list or object.
bool json_false_like(const core::Json& value);
//! The value as text: strings unchanged, numbers in decimal, false-like values "".
std::string json_text(const core::Json& value);

//! True when the body asks to go ahead: `confirm` true, 1, "yes", "true" or "1".
bool json_confirmed(const core::Json& body);

//! `file` with its last extension replaced by ".sql" (a.b.KVZ gives a.b.sql).
std::string sql_name_for(const std::string& file);
//! Splits before the last dot that is not a leading one: ("db.sql", ".gz"), (".sql", "").
std::pair<std::string, std::string> split_extension(const std::string& name);

//! A new private folder (0700) in the staging root whose name begins with `prefix`.
std::filesystem::path make_staging_folder(std::string_view prefix);
//! Deletes the entries of `folder` one by one, then the folder; errors are ignored.
void remove_staging_folder(const std::filesystem::path& folder);

//! Longest file or folder name the file routes take: room is left for "_imported_N" and the
//! origin mark's ending within the file system's 255 bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 200;
//! The plain refusal (in `lang`, no path) of a file or folder name that is no plain name (empty,
//! a separator, "..", a control character) or longer than MAX_FILE_NAME_BYTES; else nothing.
std::optional<std::string> bad_name_text(const std::string& name, const std::string& lang);

//! The texts joined with `sep`.
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);

//! Error text for a user: absolute paths of this machine replaced by "…".
std::string without_paths(const std::string& text);

//! At most `max_bytes` of `text`, never cutting a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes);

struct PrepareJobOptions;
//! The preparation worker with the monitor around it: "🔓" at its start, then "✅ File prepared for
//! download: {file}" or "❌ <error>" from the job record.
void run_prepare_with_monitor(const std::string& job_id, const std::string& file_path, const std::string& sql_path,
                              const std::string& sql_filename, const std::string& user,
                              const PrepareJobOptions& options);

//! Wall clock in nanoseconds, as text (job ids).
std::string ns_stamp();
//! 32 lower-case hex digits of a random (version 4) UUID.
std::string uuid4_hex();

}  // namespace brenmoor::app::repository_files
