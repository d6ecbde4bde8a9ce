#pragma once
// Backup file names built from the naming pattern, and the dates read back out of them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::archive {

inline constexpr std::string_view DEFAULT_PATTERN = "{database}_{date}_{time}";

struct FilenamePreset {
  std::string_view id;
  std::string_view label_key;
  std::string_view pattern;
  std::string_view example;
};
extern const std::vector<FilenamePreset> FILENAME_PRESETS;

//! A wall-clock time without zone (the local time written into a name).
using LocalDateTime = std::chrono::local_seconds;

struct NameOptions {
  std::optional<std::string> server_name;
  std::optional<long long> server_id;
  std::optional<LocalDateTime> dt;  // default: the host's local time now
  std::string time_resolution = "seconds";
};

//! The trimmed pattern, or DEFAULT_PATTERN when blank.
std::string normalize_pattern(const std::optional<std::string>& pattern);
std::string _sanitize_database(const std::optional<std::string>& database);
std::string _sanitize_part(const std::optional<std::string>& value, std::size_t max_len = 80);

//! The base name (no extension): 1..200 characters of word characters, "-", "." and "_".
std::string build_backup_basename(const std::optional<std::string>& pattern, const std::string& database,
                                  const NameOptions& options = {});
//! build_backup_basename + ".sql".
std::string build_backup_sql_filename(const std::optional<std::string>& pattern, const std::string& database,
                                      const NameOptions& options = {});

//! The date stamp of a file name (four forms, in order), or nullopt.
std::optional<LocalDateTime> parse_backup_datetime(const std::optional<std::string>& filename);
//! The name with " UTC" after it when it carries a date stamp, as a report or a mail prints it beside
//! times of the application zone; other names as they are.
std::string name_with_utc_mark(const std::string& filename);

//! `basename` + `extension` (e.g. ".kvz") when no file of that name is in `folder` and `taken`
//! does not list it, else the first free `basename` + "_<n>" + `extension` (n = 2, 3, ...). The
//! base name is cut so that the whole name fits in 255 bytes of UTF-8, at a character boundary.
std::string unique_backup_filename(const std::filesystem::path& folder, const std::string& basename,
                                   const std::string& extension, const std::vector<std::string>& taken = {});

//! Cuts `text` to at most `max_bytes` bytes of UTF-8 without splitting a character.
std::string cut_utf8_bytes(const std::string& text, std::size_t max_bytes);

}  // namespace brenmoor::archive
