#pragma once
#include <filesystem>
#include <string>

namespace brenmoor::util {

//! Sets the default spdlog logger to the console plus `log_file` (when not empty; its folder is
//! created). `verbose` selects INFO, otherwise WARNING. Safe to call again to change the level or file.
void setup_logging(const std::filesystem::path& log_file, bool verbose);

//! Changes the level of the current default logger.
void set_verbose_logging(bool verbose);

}  // namespace brenmoor::util
