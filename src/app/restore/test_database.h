#pragma once
// Test databases: a scratch copy "<db>_test" of one backup on the panel's active PostgreSQL server,
// made from the dashboard (POST /create_test_db).
#include <optional>
#include <string>

#include "app/core/web.h"
#include "app/restore/restore_support.h"

namespace brenmoor::app::restore {

struct TestDbRequest {
  std::string source_db;                 // validated source name (the backup's database folder)
  std::string test_db;                   // source_db + "_test"
  std::string file;                      // backup file name (checked: plain name, accepted extension)
  std::optional<std::string> server_id;  // server whose folder holds the backup; none: no server folder
  std::optional<long long> repository_id;  // the repository chosen (checked to exist); none: the active one
  std::string user = "system";
  std::optional<std::string> job_id;  // the job whose stop (/cancel) ends the run
  bool administrator = false;         // the caller may load an upload
};

//! Fetches and unpacks the backup, loads it into a scratch database and swaps that in place of the
//! test database. Reports through the monitor, the application log, the history line and (for a
//! replacement) the audit log. Returns the job status: "ok", "error" or "cancelled". Never throws.
std::string run_create_test_db(const TestDbRequest& request);

//! POST /create_test_db (fields `database`, `backup_file`): checks, a job slot, then the worker on
//! its own thread.
core::Response create_test_db(core::Request& req);

//! GET /api/restore_leftovers?server_id= (what killed restores left on the server) and POST
//! /api/restore_put_back (server_id, name: an old content the journal put aside goes back under its
//! name), POST /api/restore_drop_unrecorded (server_id, name, confirm: the name typed again) and POST
//! /api/restore_put_back_unrecorded (server_id, name, target: what its mark claims, confirm).
void register_leftover_routes(core::RouteTable& routes);

void register_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::restore
