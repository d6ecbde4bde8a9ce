#pragma once
// app_pg.json on the data volume: the metadata server that the setup wizard chose in a container
// install, so that it survives re-created containers. Holds the password in clear: written 0600.
#include <optional>
#include <string>

#include "base/config.h"

namespace brenmoor::base {

//! KELTO_DATA_DIR (trimmed)/app_pg.json, or "" when KELTO_DATA_DIR is unset or blank.
std::string docker_app_pg_path();
//! Writes the file atomically (one line, ", " / ": " separators, \u escapes). Nothing without a
//! data folder. Throws std::invalid_argument for a port that is not an integer, std::runtime_error
//! on a file-system error (the old file stays).
void persist_docker_app_pg(const std::optional<std::string>& host, const std::optional<std::string>& port,
                           const std::optional<std::string>& password,
                           const std::optional<std::string>& user = std::string("postgres"));
void persist_docker_app_pg(const std::optional<std::string>& host, int port,
                           const std::optional<std::string>& password,
                           const std::optional<std::string>& user = std::string("postgres"));
//! Overlays SERVER, PG_PORT, PG_ADMIN_USER, PGPASSWORD of `cfg` (and their KELTO_* variables) from
//! the file. Never throws; a missing or malformed file changes nothing.
void apply_docker_app_pg_file(BaseConfig& cfg);

}  // namespace brenmoor::base
