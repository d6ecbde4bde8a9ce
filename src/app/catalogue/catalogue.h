#pragma once
// The backup catalogue read from a repository's folders: which databases have backups at all, and
// which have one of a given day. Names only, sorted by plain character comparison.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::catalogue {

//! Databases with at least one restorable backup (with `include_native` a native file counts too)
//! in the server's folders, or with no server (or 0) in the database folders under the root.
//! `session` (nullptr outside a request) filters by the allow lists; a session whose server list
//! excludes the server gets an empty list at once. An unreachable repository or an unreadable root
//! gives an empty list; an unreadable database folder throws.
std::vector<std::string> databases_with_backups(std::optional<long long> server_id,
                                                std::optional<long long> repository_id, bool include_native,
                                                const nlohmann::json* session);
//! Databases with a backup of `date` ("YYYY-MM-DD"): its stamp read from the name, or the date
//! written in the name. An empty date gives an empty list. No allow-list filter (its route filters).
std::vector<std::string> databases_with_backup_for_date(std::optional<long long> server_id, const std::string& date,
                                                        std::optional<long long> repository_id);

//! The days ("YYYY-MM-DD", newest first) of the restorable backups of the databases the session may
//! see (nullptr: all), in the server's folders or, without a server, under the root.
std::vector<std::string> available_dates(std::optional<long long> server_id, std::optional<long long> repository_id,
                                         const nlohmann::json* session);
//! A folder or request name that may name a database: a safe file name that does not begin with
//! "-" (it could be read as an option).
bool is_usable_database_name(const std::string& name);
//! True for a calendar date written "YYYY-MM-DD".
bool is_iso_date(const std::string& text);

//! Lets the chart series read backup files of the repositories (names and sizes).
void install_chart_file_scan();

}  // namespace brenmoor::app::catalogue
