#pragma once
// Shared inside the module only.
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "installation_migration/installation_migration.h"

namespace brenmoor::installation_migration {

inline constexpr const char* kLogger = "installation_migration";
//! The module's logger (created on first use, sharing the default logger's sinks).
std::shared_ptr<spdlog::logger> logger();

//! The bytes of a binary JSON value.
std::string binary_bytes(const Json& v);
//! A ZIP archive with one deflated member.
std::string zip_single_member(const std::string& name, const std::string& content, std::time_t mtime);
//! "package.json" text: indent 2, non-ASCII as itself.
std::string package_json_text(const Json& pkg);
std::string utc_iso_now();
//! The first line of an error's text (database errors add a LINE/caret excerpt).
std::string first_line(const std::exception& e);

}  // namespace brenmoor::installation_migration
