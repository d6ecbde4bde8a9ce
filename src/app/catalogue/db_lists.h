#pragma once
// Database lists of several servers under one deadline, so a server that does not answer never
// holds a page: each listing runs on a thread of its own (at most one per server at a time), and
// one still running at the deadline is reported as not answered while it goes on filling the
// per-server cache for the next view.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::catalogue {

struct ServerDatabases {
  bool answered = false;                          // false: still running at the deadline
  std::optional<std::vector<std::string>> names;  // nullopt: the listing failed (or not answered)
};

//! The deadline a page gives the database listings of all its servers together.
inline constexpr std::chrono::milliseconds kPageListingDeadline{300};

//! One entry per distinct id. Blocks at most `deadline`; never throws.
std::map<long long, ServerDatabases> list_databases_within(const std::vector<long long>& server_ids,
                                                           std::chrono::milliseconds deadline);

}  // namespace brenmoor::app::catalogue
