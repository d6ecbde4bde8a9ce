#pragma once
// Restore chains from the catalogue: a FULL, the chosen DIFFs, and the LOGs that follow the last
// chosen DIFF, cut at a stop time and checked for unbroken log sequence numbers.
#include <optional>
#include <string>
#include <vector>

#include "app/native/catalogue.h"

namespace brenmoor::app::native {

struct Chain {
  Artifact full;
  std::vector<Artifact> diffs;
  std::vector<Artifact> logs;
};

//! The chain of `full_artifact_id` (text or number). `include_*_ids` nothing: all children of
//! that kind; a list (also empty) selects. With DIFFs chosen, only the LOGs taken after the last
//! of them stay. The stop time (compared in UTC; without zone it is UTC) keeps the LOGs up to the
//! first one that finished at or after it. NotFound for a missing FULL; std::invalid_argument for
//! ids that are not integers and for a gap between the base and the LOGs or between two LOGs.
Chain resolve_native_mssql_restore_chain(const std::string& full_artifact_id,
                                         const std::optional<std::vector<std::string>>& include_diff_ids = std::nullopt,
                                         const std::optional<std::vector<std::string>>& include_log_ids = std::nullopt,
                                         const OptText& stop_at = std::nullopt);

//! Compares two LSNs given as decimal digits (any length): <0, 0, >0. A missing LSN is 0.
int compare_lsn(const OptText& a, const OptText& b);

//! An id as the routes and callers give it: decimal digits with an optional sign, blanks around.
long long parse_id(const std::string& text);

}  // namespace brenmoor::app::native
