#pragma once
// The live status of registered database servers: one short test connection per server, whether
// its login can make what every restore needs, and the record of the last answer per server, which
// the settings list writes and every restore-target picker reads.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata_db.h"

namespace brenmoor::app::server_status {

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

std::vector<ServerRow> read_server_rows(metadata::db::Conn& conn);

//! Probes one server with a short test connection through its engine adapter and records the
//! answer; never throws. Offline for a password that does not open, an unknown engine or a failed
//! connection; restricted when the login's rights cannot make what a restore needs.
ProbeState probe_server(const ServerRow& row);

//! Probes every row on at most 8 threads of their own and waits at most `deadline` in all; rows
//! whose probe has not ended by then are `unknown` (their probes end on their own later).
std::vector<ProbeState> probe_servers(const std::vector<ServerRow>& rows, std::chrono::milliseconds deadline);

//! Runs probe(0..count-1) the same way (the settings page's repositories use it too).
std::vector<ProbeState> run_probes(size_t count, std::function<ProbeState(size_t)> probe,
                                   std::chrono::milliseconds deadline);

//! Waits until no probe thread runs any more; false when `timeout` passed first.
bool wait_for_probes(std::chrono::milliseconds timeout);

//! How long the pages wait for their probes (3 s; shorter in tests).
std::chrono::milliseconds probe_deadline();
void set_probe_deadline_for_tests(std::chrono::milliseconds deadline);

//! Whether a restore, test restore or load into a server in this state is refused before it starts.
inline bool refuses_restores(ProbeState s) { return s == ProbeState::restricted; }

//! What every restore-target picker asks: the state of each registered server by id, from the
//! answer recorded for the server's present connection settings in the last few minutes (what the
//! settings list showed), else from a probe made now within probe_deadline() (and recorded).
std::map<int, ProbeState> restore_target_states(metadata::db::Conn& conn);

//! Forgets every recorded answer (tests).
void forget_recorded_states_for_tests();

}  // namespace brenmoor::app::server_status
