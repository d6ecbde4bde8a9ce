#pragma once
// Database lists of several servers under one deadline, so a server that does not answer never
// holds a page: each listing runs on a thread of its own (at most one per server at a time), and
// one still running at the deadline is reported as not answered while it goes on filling the
// per-server cache for the next view.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::catalogue {

struct ServerDatabases {
  bool answered = false;                          // false: still running at the deadline
  std::optional<std::vector<std::string>> names;  // nullopt: the listing failed (or not answered)
};

//! The deadline a page gives the database listings of all its servers together.
inline constexpr std::chrono::milliseconds kPageListingDeadline{250};

//! Listings started for a page: served from the cache, or running on their own threads.
struct PendingListings {
  std::map<long long, ServerDatabases> ready;
  std::map<long long, std::shared_ptr<struct Listing>> running;
};
//! Starts (or joins) the listing of every id that the cache cannot answer; never blocks.
PendingListings begin_listings(const std::vector<long long>& server_ids);
//! Waits for the running listings until `until` at the latest; one entry per id.
std::map<long long, ServerDatabases> finish_listings(PendingListings pending, std::chrono::steady_clock::time_point until);
//! One entry per distinct id. Blocks at most `deadline`; never throws.
std::map<long long, ServerDatabases> list_databases_within(const std::vector<long long>& server_ids,
                                                           std::chrono::milliseconds deadline);
//! Waits until no listing runs any more (they outlive the page that started them); false when
//! `timeout` passed first. For an orderly end of a process or a test.
bool wait_for_database_listings(std::chrono::milliseconds timeout);

}  // namespace brenmoor::app::catalogue
