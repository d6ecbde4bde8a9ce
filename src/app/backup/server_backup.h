#pragma once
// The whole-server backup worker: the chosen databases of one server one after another in batch
// mode, an optional roles dump, one batch report, and the end of the job that the route took.
#include <optional>
#include <string>
#include <vector>

#include "app/jobs/registry.h"

namespace brenmoor::app::backup {

//! The values the route fixes for the worker.
struct ServerBackupJob {
  std::vector<std::string> dbs;  // never empty
  std::string user = "system";
  std::string server_id;  // as posted, or the default server's id
  int sid = 0;
  std::optional<std::string> repository_id;  // trimmed; none: the active repository
  std::string server_name;
  std::string job_id;  // holds a slot; stop requests of this job stop the run
  bool send_email_report = true;
  bool send_gotify_report = false;
  bool include_roles_backup = false;
};

//! Runs the job to its end on the calling thread and sets the status its slot is released with:
//! "ok", "error" (a database failed or the run raised) or "cancelled".
void run_all(jobs::JobSlot& slot, const ServerBackupJob& job);

}  // namespace brenmoor::app::backup
