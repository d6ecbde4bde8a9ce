#include "app/restore/restore_run.h"

#include <stdexcept>

namespace brenmoor::app::restore {

// Placeholder until the restore run lands.
std::optional<Record> run_restore(const std::string&, const std::string&, const std::string&, const RestoreOptions&) {
  throw std::runtime_error("restore is not available yet");
}

void run_restore_all(const std::string&, const std::string&, const RestoreAllOptions&) {
  throw std::runtime_error("restore is not available yet");
}

}  // namespace brenmoor::app::restore
