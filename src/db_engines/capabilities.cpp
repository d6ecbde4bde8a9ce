/*
 * Decides whether this release can back up a server and, if not, throws an error that carries a
 * translation key with its values. The text is filled in only when message() is called, so one
 * error can be shown in different languages. The engine is checked first; the client version
 * matters for PostgreSQL alone.
 */
#include "db_engines/capabilities.h"

#include <algorithm>

#include "base/version_info.h"
#include "db_engines/base.h"

namespace brenmoor::db_engines {

// The base class is built first and copies message_key_, so the later move does not empty what().
EngineCapabilityError::EngineCapabilityError(std::string code_, std::string message_key_,
                                             base::TextValues fmt_)
    : std::runtime_error(message_key_),
      code(std::move(code_)),
      message_key(std::move(message_key_)),
      fmt(std::move(fmt_)) {}

std::string EngineCapabilityError::message(std::string_view lang) const {
  return base::get_text(lang, message_key, fmt);
}

void assert_backup_engine_supported(std::optional<std::string_view> engine,
                                    std::optional<int> pg_server_major,
                                    const std::optional<std::vector<int>>& available_pg_majors) {
  std::string name = normalize_engine_name(engine);
  if (!base::SUPPORTED_BACKUP_ENGINES.count(name)) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    throw EngineCapabilityError("unsupported_engine", UNSUPPORTED_ENGINE_KEY,
                                {{"engine", upper}, {"app_version", base::APP_VERSION}});
  }
  // An unknown server major passes, since there is nothing to compare.
  if (name != "postgres" || !pg_server_major) return;
  std::vector<int> majors =
      (available_pg_majors && !available_pg_majors->empty()) ? *available_pg_majors : base::BUNDLED_PG_MAJORS;
  // One client at least as new as the server is enough: with clients 14 and 17, server 16 passes
  // and server 18 throws.
  for (int m : majors)
    if (m >= *pg_server_major) return;
  std::sort(majors.begin(), majors.end());
  std::string available;
  for (int m : majors) {
    if (!available.empty()) available += ", ";
    available += std::to_string(m);
  }
  throw EngineCapabilityError("pg_requires_app_update", PG_REQUIRES_APP_UPDATE_KEY,
                              {{"server_major", std::to_string(*pg_server_major)},
                               {"app_version", base::APP_VERSION},
                               {"available", available.empty() ? std::string(1, '-') : available}});
}

}  // namespace brenmoor::db_engines
