/*
 * Writes the failures of _map_in_threads to the log at error level.
 */
#include "metadata/parallel.h"

#include <spdlog/spdlog.h>

namespace brenmoor::metadata::detail {

void log_map_failure(const std::string& what) { spdlog::error("_map_in_threads: {}", what); }

}  // namespace brenmoor::metadata::detail
