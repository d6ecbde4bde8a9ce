#pragma once
// Database server catalogue (`db_servers`) and the per-server database lists.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metadata/creds.h"

namespace brenmoor::metadata {

inline constexpr double SERVER_DB_LIST_CACHE_TTL_SECONDS = 20.0;

//! Lists the user databases of a server through its engine adapter. Filled by the engine layer at
//! start-up (metadata sits below it); throws on an unsupported engine or an unreachable server.
using DatabaseLister =
    std::function<std::vector<std::string>(const std::string& engine, const ServerCredentials&)>;
void set_database_lister(DatabaseLister lister);

//! The connection record with the password opened; nullopt when the server is missing, its row
//! cannot be read or its password does not open (warning). The caller owns the result.
std::optional<ServerCredentials> get_server_credentials(const std::string& server_id);
std::optional<ServerCredentials> get_server_credentials(int server_id);

//! Display name ("Serwer <id>" when blank), or nullopt. Never throws, never logs.
std::optional<std::string> get_server_name(const std::string& server_id);
//! Engine, trimmed and lower-case ("postgres" when blank); nullopt for a missing row.
std::optional<std::string> get_server_engine(const std::string& server_id);
//! The active server when it still exists, else the lowest-id PostgreSQL server, else the lowest id.
std::optional<int> get_default_server_id();
//! A request's server id when it is all digits, else the default server id.
std::optional<int> _request_server_id(const std::optional<std::string>& raw);
//! The stored active server when it still exists (unchecked when the check itself fails); never
//! another registered server in its place.
std::optional<int> get_active_server_id();
//! The server a request acts on: its own id when it is all digits (and not 0), else the stored
//! active server; nullopt when neither names one.
std::optional<int> acting_server_id(const std::optional<std::string>& raw);

//! Asks the server itself (no cache). True also when it cannot check: never use it to guard a
//! destructive step.
bool database_exists_on_server(const std::string& server_id, const std::string& db_name);

//! The server's database names without leftover test-restore databases, from a 20-second cache;
//! an empty list on any failure (warning). Never throws.
std::vector<std::string> list_databases_on_server(const std::string& server_id, bool use_cache = true);
//! The same, but nullopt when the listing failed (so "failed" differs from "empty").
std::optional<std::vector<std::string>> list_databases_on_server_checked(const std::string& server_id,
                                                                         bool use_cache = true);

//! For each id as given: its set of names, or nullopt when the server could not be listed.
//! Null ids (nullopt) are skipped.
std::map<std::string, std::optional<std::set<std::string>>> _batch_list_databases_on_servers(
    const std::vector<std::optional<std::string>>& server_ids);

std::optional<std::vector<std::string>> _cache_get_server_db_list(int server_id);
void _cache_set_server_db_list(int server_id, const std::optional<std::vector<std::string>>& names);

//! A leftover test-restore database: the name ends with `suffix` or "_test_test" (any case), and is
//! not one of the protected names.
bool _is_verify_artifact_database(const std::optional<std::string>& name,
                                  const std::string& suffix = "_test");

}  // namespace brenmoor::metadata
