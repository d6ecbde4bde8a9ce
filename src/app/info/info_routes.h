#pragma once
// The information pages: the log and audit viewer, the manual backup and restore page, the
// documentation, the changelog, security.txt and the browser icon.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::info {

//! Caps of the log viewer.
inline constexpr std::size_t kErrorLogChars = 5000;
inline constexpr std::size_t kAppLogLines = 200;
//! A longer log line is cut to this many characters (and "…").
inline constexpr std::size_t kLogLineChars = 2000;
//! Bytes read from the end of app.log at most: the tail never costs more than this.
inline constexpr std::uintmax_t kAppLogTailBytes = 1024 * 1024;
inline constexpr std::size_t kAuditRows = 200;

//! The last `max_chars` characters of a UTF-8 file (undecodable bytes dropped, CR LF and CR as LF);
//! "" when the file is missing or empty; nullopt when it exists but cannot be read.
std::optional<std::string> tail_chars(const std::filesystem::path& file, std::size_t max_chars);
//! The last `max_lines` lines of a file, each keeping its line end and cut to kLogLineChars; read
//! from at most the last kAppLogTailBytes. "" when missing; nullopt when unreadable.
std::optional<std::string> tail_lines(const std::filesystem::path& file, std::size_t max_lines);

//! The release list of release_notes.json in the program folder; [] when missing or malformed.
core::Json load_release_notes();

core::Response logs(core::Request& req);
core::Response multi_ui(core::Request& req);

void register_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::info
