#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/translations.h"

namespace brenmoor::db_engines {

//! This release cannot back up the server. `message_key` is the English template (and translation
//! key); `fmt` fills it. what() is the unfilled template.
class EngineCapabilityError : public std::runtime_error {
 public:
  EngineCapabilityError(std::string code, std::string message_key, base::TextValues fmt);
  std::string code;
  std::string message_key;
  base::TextValues fmt;
  //! The finished message in `lang`.
  std::string message(std::string_view lang) const;
};

inline constexpr const char* UNSUPPORTED_ENGINE_KEY =
    "Backup for engine {engine} requires a newer Brenmoor version (current: {app_version}). Please update "
    "the "
    "application.";
inline constexpr const char* PG_REQUIRES_APP_UPDATE_KEY =
    "PostgreSQL server version {server_major} requires a newer Brenmoor release with matching pg_dump client "
    "(installed app: {app_version}, available clients: {available}). Please update the application.";

//! Throws EngineCapabilityError ("unsupported_engine", "pg_requires_app_update") when this release
//! cannot back up the engine or the PostgreSQL server major with any of the available clients
//! (none or empty: BUNDLED_PG_MAJORS).
void assert_backup_engine_supported(
    std::optional<std::string_view> engine, std::optional<int> pg_server_major = std::nullopt,
    const std::optional<std::vector<int>>& available_pg_majors = std::nullopt);

}  // namespace brenmoor::db_engines
