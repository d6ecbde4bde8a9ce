// The server roles of one server replayed on another: a roles dump of the source, its replay on
// the target (which leaves the role the panel signs in with untouched), one audit row.
#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/backup/roles.h"
#include "app/migration/migration_internal.h"
#include "db_engines/engine_traits.h"
#include "metadata/servers.h"

namespace brenmoor::app::migration {

bool roles_copy_offered(std::string_view src_engine, std::string_view tgt_engine) {
  return src_engine == tgt_engine && db_engines::engine_traits(src_engine).roles != db_engines::RolesRoad::none;
}

std::pair<bool, nlohmann::json> _migrate_roles_internal(int source_server_id, int target_server_id,
                                                        const std::string& user) {
  try {
    // A roles script is written for its own engine: replayed on another it would fail or worse.
    const std::string src_engine = migration_engine_of(source_server_id);
    const std::string tgt_engine = migration_engine_of(target_server_id);
    if (src_engine != tgt_engine)
      return {false, detail::tmsg("Copying roles between different engines is not supported ({src} → {tgt}).",
                                  {{"src", src_engine}, {"tgt", tgt_engine}})};
    if (!roles_copy_offered(src_engine, tgt_engine))
      return {false, detail::tmsg(detail::kNoRolesCopy, {{"engine", src_engine}})};
    const auto dump = backup::dump_roles(source_server_id, nullptr);
    if (!dump || dump->path.empty()) return {false, detail::tmsg("The roles dump of the source server could not be made.")};
    const auto replay = backup::restore_roles(dump->path, target_server_id);
    if (!replay.ok) return {false, detail::tmsg("Restoring the roles on the target server failed.")};
    nlohmann::json warnings = nlohmann::json::array();
    for (const auto& w : dump->warnings) warnings.push_back(w);
    for (const auto& w : replay.warnings) warnings.push_back(w);
    auto name = [](int id) {
      return metadata::get_server_name(std::to_string(id)).value_or(std::to_string(id));
    };
    auth::log_audit(user, "roles_migrate", "Roles migrated " + name(source_server_id) + " → " + name(target_server_id),
                    true);
    return {true, warnings};
  } catch (const std::exception& e) {
    spdlog::error("_migrate_roles_internal: {}", e.what());
    auth::log_audit(user, "roles_migrate", std::string("Error migrating roles: ") + e.what(), false);
    return {false, e.what()};
  }
}

}  // namespace brenmoor::app::migration
