/*
 * Lists the databases of several servers at once under one shared deadline. begin_listings answers
 * from the cache where it can and otherwise starts or joins a background task for the server;
 * finish_listings then waits for the tasks, and one that misses the deadline runs on. g_running,
 * guarded by g_running_mutex, holds the tasks in progress, while each Listing guards its result
 * with its own mutex.
 */
#include "app/catalogue/db_lists.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "metadata/servers.h"
#include "util/background.h"

namespace brenmoor::app::catalogue {

// Held by the task and its waiters through shared_ptr, so a waiter may leave at the deadline and
// the task still has a place to write.
struct Listing {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<std::string>> names;
};

namespace {

std::mutex g_running_mutex;
std::map<long long, std::shared_ptr<Listing>> g_running;  // one listing per server at a time

std::shared_ptr<Listing> start_or_join(long long id) {
  std::lock_guard g(g_running_mutex);
  if (auto it = g_running.find(id); it != g_running.end()) return it->second;
  auto listing = std::make_shared<Listing>();
  g_running[id] = listing;
  // A slow server's listing is left to end on its own after the page stopped waiting; the
  // connection's time-outs bound it, and the background owner joins it at stop.
  bool started = false;
  try {
    started = util::background_work().start([id, listing] {
      std::optional<std::vector<std::string>> names;
      try {
        names = metadata::list_databases_on_server_checked(std::to_string(id));
      } catch (const std::exception& e) {
        spdlog::warn("list_databases_on_server({}): {}", id, e.what());
      }
      {
        // The entry goes before done is set, so a page that comes after this starts a fresh
        // listing; earlier joiners keep the Listing through their own pointer.
        std::lock_guard g2(g_running_mutex);
        g_running.erase(id);
      }
      {
        std::lock_guard l(listing->m);
        listing->names = std::move(names);
        listing->done = true;
      }
      listing->cv.notify_all();
    });
  } catch (const std::exception& e) {
    spdlog::warn("list_databases_within: cannot start a listing of server {}: {}", id, e.what());
  }
  // No task will finish this Listing, so it is marked done without names; otherwise its waiters
  // would sit until the deadline.
  if (!started) {
    g_running.erase(id);
    std::lock_guard l(listing->m);
    listing->done = true;
  }
  return listing;
}

}  // namespace

bool wait_for_database_listings(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard g(g_running_mutex);
      if (g_running.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PendingListings begin_listings(const std::vector<long long>& server_ids) {
  PendingListings p;
  for (long long id : server_ids) {
    if (p.ready.count(id) || p.running.count(id)) continue;
    if (id > 0 && id <= 2147483647LL) {
      if (auto cached = metadata::_cache_get_server_db_list(static_cast<int>(id))) {
        p.ready[id] = ServerDatabases{true, std::move(cached)};
        continue;
      }
    }
    p.running[id] = start_or_join(id);
  }
  return p;
}

std::map<long long, ServerDatabases> finish_listings(PendingListings pending, std::chrono::steady_clock::time_point until) {
  auto out = std::move(pending.ready);
  for (auto& [id, listing] : pending.running) {
    std::unique_lock l(listing->m);
    // until is one fixed instant, so the waits do not add up over the servers.
    listing->cv.wait_until(l, until, [&] { return listing->done; });
    // Done without names means the listing failed; not done means no answer in time.
    out[id] = listing->done ? ServerDatabases{true, listing->names} : ServerDatabases{};
  }
  return out;
}

std::map<long long, ServerDatabases> list_databases_within(const std::vector<long long>& server_ids,
                                                           std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  return finish_listings(begin_listings(server_ids), until);
}

}  // namespace brenmoor::app::catalogue
