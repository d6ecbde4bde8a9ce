#pragma once
// The three lists of the settings page: database servers with a live status, repositories in
// display form and user accounts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/web.h"
#include "app/server_status/server_status.h"
#include "metadata/metadata_db.h"
#include "storage/repo_form.h"
#include "storage/repository.h"

namespace brenmoor::app::settings {

// The servers' live status lives below the areas that pick restore targets.
using server_status::ProbeState;
using server_status::ServerRow;
using server_status::probe_server;
using server_status::probe_servers;
using server_status::read_server_rows;
using server_status::server_status_label;
using server_status::state_name;
using server_status::wait_for_probes;

//! One repositories row as read (no password, no configuration).
struct RepoRow {
  int id = 0;
  std::optional<std::string> name;
  std::string path;
  std::optional<std::string> username;
  std::string storage_type = storage::stored_kind_text("");
  std::optional<std::string> config_json;  // a bucket's settings
};

//! Whether a repository is checked while the settings page is drawn: folders and buckets. A share is
//! checked by its status route after the page has loaded (its client library takes one thread at a
//! time, and the usage refresh may hold it).
bool probed_live(const RepoRow& row);
//! Whether the repository answers with its stored credentials (folder exists, share opens, bucket
//! lists). Never throws.
ProbeState probe_repository(const RepoRow& row);
std::vector<ProbeState> probe_repositories(const std::vector<RepoRow>& rows, std::chrono::milliseconds deadline);
std::vector<RepoRow> read_repo_rows(metadata::db::Conn& conn);

//! Entries {id, name, host, port, username, status, status_state, engine, instance}, row order.
core::Json build_server_list(metadata::db::Conn& conn, std::chrono::milliseconds deadline);
//! Entries {id, name, path (display form), username, storage_type, status...}, probed like servers;
//! a share's status is unknown (its page asks its status route).
core::Json build_repo_list(metadata::db::Conn& conn, std::chrono::milliseconds deadline);
//! Entries {id, username, role, blocked, permissions, from_config, email}; the configured
//! administrator first when no row bears its name. Falls back to fewer columns on older schemas.
core::Json build_user_list(metadata::db::Conn& conn);

}  // namespace brenmoor::app::settings
