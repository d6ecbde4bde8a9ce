#pragma once
// The three lists of the settings page: database servers with a live status, repositories in
// display form and user accounts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/web.h"
#include "metadata/metadata_db.h"
#include "storage/repo_form.h"
#include "storage/repository.h"

namespace brenmoor::app::settings {

inline constexpr const char* STATUS_ONLINE = "🟢 Online";
inline constexpr const char* STATUS_OFFLINE = "🔴 Offline";
inline constexpr const char* STATUS_RESTRICTED = "🟠 Online, restores refused";

//! One db_servers row as read; the password stays the sealed token.
struct ServerRow {
  int id = 0;
  std::optional<std::string> name, host;
  std::optional<int> port;
  std::optional<std::string> username;
  std::optional<std::string> password_token;  // bytea bytes, nullopt for NULL
  std::string engine = "postgres";            // normalised: "postgres" for NULL or blank
  std::string instance;                       // "" for NULL
  bool trust_server_certificate = false;      // SQL Server connection security
  bool allow_unencrypted_driver = false;
};

// restricted: the server answers, but its login lacks what every restore needs (backups work).
enum class ProbeState { online, offline, unknown, restricted };

//! "online", "offline", "unknown" or "restricted".
const char* state_name(ProbeState s);
//! The status text of a server in that state, "" for unknown.
const char* server_status_label(ProbeState s);

//! Probes one server with a short test connection through its engine adapter; never throws.
//! Offline for a password that does not open, an unknown engine or a failed connection;
//! restricted when the login's rights cannot make what a restore needs.
ProbeState probe_server(const ServerRow& row);

//! Probes every row on at most 8 threads of their own and waits at most `deadline` in all; rows
//! whose probe has not ended by then are `unknown` (their probes end on their own later).
std::vector<ProbeState> probe_servers(const std::vector<ServerRow>& rows, std::chrono::milliseconds deadline);

//! One repositories row as read (no password, no configuration).
struct RepoRow {
  int id = 0;
  std::optional<std::string> name;
  std::string path;
  std::optional<std::string> username;
  std::string storage_type = storage::stored_kind_text("");
  std::optional<std::string> config_json;  // a bucket's settings
};

//! Whether a repository is checked on page views: folders and buckets. Shares are not: the SMB
//! client library must not be used from two threads at once, and the usage refresh may be using it.
bool probed_live(const RepoRow& row);
//! Whether the repository answers with its stored credentials (folder exists, bucket lists);
//! unknown for a share (not probed). Never throws.
ProbeState probe_repository(const RepoRow& row);
std::vector<ProbeState> probe_repositories(const std::vector<RepoRow>& rows, std::chrono::milliseconds deadline);
std::vector<RepoRow> read_repo_rows(metadata::db::Conn& conn);

//! Waits until no probe thread runs any more; false when `timeout` passed first.
bool wait_for_probes(std::chrono::milliseconds timeout);

std::vector<ServerRow> read_server_rows(metadata::db::Conn& conn);
//! Entries {id, name, host, port, username, status, status_state, engine, instance}, row order.
core::Json build_server_list(metadata::db::Conn& conn, std::chrono::milliseconds deadline);
//! Entries {id, name, path (display form), username, storage_type, status...}, probed like servers.
core::Json build_repo_list(metadata::db::Conn& conn, std::chrono::milliseconds deadline);
//! Entries {id, username, role, blocked, permissions, from_config, email}; the configured
//! administrator first when no row bears its name. Falls back to fewer columns on older schemas.
core::Json build_user_list(metadata::db::Conn& conn);

}  // namespace brenmoor::app::settings
