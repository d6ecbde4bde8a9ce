#pragma once
// Fail-closed checks run before any destructive step and before a named backup file is touched.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::db_engines {

//! `code` goes to logs and audit rows, what() (Polish) to the user.
class PreflightError : public std::runtime_error {
 public:
  PreflightError(std::string code, const std::string& message)
      : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
  std::string message() const { return what(); }
};

//! The panel's own metadata database name ("Brenmoor" until start-up sets the configured DB_NAME).
std::string APP_METADATA_DB();
//! Called once at start-up with the configured DB_NAME; an empty name keeps the current one.
void set_app_metadata_db(const std::string& name);

inline const std::vector<std::string> _PROTECTED_DB_NAMES = {
    "postgres", "template0",          "template1",          "master", "model", "msdb", "tempdb",
    "mysql",    "information_schema", "performance_schema", "sys"};
inline const std::vector<std::string> _ALLOWED_BACKUP_EXT = {".7z",   ".kvz", ".sql", ".backup",
                                                             ".dump", ".tar", ".gz"};

//! Which platform's path rules the file-name checks apply (the host's unless a test chooses).
enum class PathRules { Posix, Windows };
PathRules host_path_rules();

//! The Python-like quoted form the messages show names in ('x', "it's", '\\n'...).
std::string quoted_form(std::string_view text);

std::set<std::string> protected_db_names(const std::optional<std::string>& app_metadata_db = std::nullopt);
bool is_protected_db(std::string_view name, const std::optional<std::string>& app_metadata_db = std::nullopt);
//! The trimmed name; empty_db_name, protected_db.
std::string assert_not_protected_db(std::string_view name,
                                    const std::optional<std::string>& app_metadata_db = std::nullopt);
//! The trimmed name; invalid_db_name.
std::string assert_valid_db_identifier(std::string_view name);
std::string assert_restore_target_allowed(std::string_view name,
                                          const std::optional<std::string>& app_metadata_db = std::nullopt);
//! The name untrimmed; empty_filename, null_byte, bad_filename. A backslash is refused on every platform.
std::string assert_safe_filename(std::string_view file_name, PathRules rules = host_path_rules());
//! `file_name` unchanged; bad_extension.
std::string assert_backup_extension(std::string_view file_name);
//! The normalised join of base_dir and parts, confined to base_dir; bad_base_dir, path_component,
//! null_byte, absolute_path, path_traversal, path_escape.
std::string safe_join_within(std::string_view base_dir, const std::vector<std::string>& parts,
                             PathRules rules = host_path_rules());
//! The archive size in bytes; file_missing, not_a_file, file_unreadable, file_empty.
std::uintmax_t assert_backup_file_present(std::string_view archive_path, long long min_bytes = 1);

struct RestorePreconditions {
  std::string target_db;
  std::string base_dir;
  std::vector<std::string> relative_parts;
  std::string file_name;
  bool requires_encryption_key = false;
  std::optional<std::string> encryption_key;
  std::optional<std::string> app_metadata_db;
  long long min_bytes = 1;
};
//! (target name, archive path) after every check in order; missing_key last.
std::pair<std::string, std::string> assert_restore_preconditions(const RestorePreconditions& args);

}  // namespace brenmoor::db_engines
