#pragma once
// What a run did, as the run itself returns it: several jobs share the one monitor, so a job's
// status and history line never come from there.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenmoor::app::jobs {

struct RunOutcome {
  std::string status = "error";  // "ok", "error" or "cancelled": the job's status
  std::string message{};         // the run's last word, for the job's history
  std::size_t changes = 0;       // what it changed in what it was asked for (kept with its job)
  bool ok() const { return status == "ok"; }
};

//! How a finished job ended, the one word every page and record says of it: "with_changes" for an
//! "ok" run that changed what its file asked for, "interrupted" for a run the panel's restart cut,
//! "refused" for one refused before it acted, else the status as stored ("ok", "error", "cancelled").
inline std::string job_outcome(std::string_view status, std::string_view phase, std::size_t changes) {
  if (status == "ok" && changes > 0) return "with_changes";
  if (status == "error" && (phase == "interrupted" || phase == "refused")) return std::string(phase);
  return std::string(status);
}

}  // namespace brenmoor::app::jobs
