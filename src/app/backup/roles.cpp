#include "app/backup/roles.h"

#include <stdexcept>

namespace brenmoor::app::backup {

// Placeholder until roles dumps land.
std::optional<RolesDumpResult> dump_roles(const nlohmann::json&, const nlohmann::json&) {
  throw std::runtime_error("roles dump is not available yet");
}

}  // namespace brenmoor::app::backup
