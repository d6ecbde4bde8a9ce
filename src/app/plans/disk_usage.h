#pragma once
// The plans page's disk-usage figures: the catalogue's recorded sizes grouped once per page view.
#include <utility>
#include <vector>

#include "app/plans/schedule/options.h"

namespace brenmoor::app::plans {

//! Native sizes from `backup_artifacts` (OK native rows by server, database, repository and type) and
//! logical sizes from `backup_metrics` (by server, database, repository; KiB turned into bytes), each
//! with its file count. A failed read leaves its list empty; never throws.
std::pair<std::vector<schedule::NativeUsageRow>, std::vector<schedule::LogicalUsageRow>>
_load_plan_disk_usage_indexes();

}  // namespace brenmoor::app::plans
