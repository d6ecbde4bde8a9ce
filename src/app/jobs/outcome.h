#pragma once
// What a run did, as the run itself returns it: several jobs share the one monitor, so a job's
// status and history line never come from there.
#include <string>

namespace brenmoor::app::jobs {

struct RunOutcome {
  std::string status = "error";  // "ok", "error" or "cancelled": the job's status
  std::string message{};         // the run's last word, for the job's history
  bool ok() const { return status == "ok"; }
};

}  // namespace brenmoor::app::jobs
