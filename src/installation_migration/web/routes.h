#pragma once
// POST /api/migration/export, /api/migration/preview, /api/migration/apply (a job) and
// GET /api/migration/apply_status: administrators only, every step audited.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/web.h"

namespace brenmoor::installation_migration::web {

//! How long a previewed package (its staged upload and the proven key) stays usable.
inline constexpr std::chrono::seconds PREVIEW_TTL{3600};

void register_routes(app::core::RouteTable& routes);

//! The staged upload of a preview token, "migration_<token>.zip" in the staging root.
std::filesystem::path staged_upload_path(const std::string& token);
//! True for 32 lower-case hexadecimal characters.
bool is_preview_token(const std::string& token);
//! Drops previews older than PREVIEW_TTL (file and key); returns how many went.
int expire_previews(std::chrono::steady_clock::duration ttl = PREVIEW_TTL);
//! Number of live previews (tests).
size_t live_previews();
//! Waits until no apply job runs (tests); false on time-out.
bool wait_for_apply_idle(std::chrono::seconds limit);

}  // namespace brenmoor::installation_migration::web
