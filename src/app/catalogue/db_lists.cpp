#include "app/catalogue/db_lists.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "metadata/servers.h"

namespace brenmoor::app::catalogue {

namespace {

struct Listing {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<std::string>> names;
};

std::mutex g_running_mutex;
std::map<long long, std::shared_ptr<Listing>> g_running;  // one listing per server at a time

std::shared_ptr<Listing> start_or_join(long long id) {
  std::lock_guard g(g_running_mutex);
  if (auto it = g_running.find(id); it != g_running.end()) return it->second;
  auto listing = std::make_shared<Listing>();
  g_running[id] = listing;
  try {
    std::thread([id, listing] {
      std::optional<std::vector<std::string>> names;
      try {
        names = metadata::list_databases_on_server_checked(std::to_string(id));
      } catch (const std::exception& e) {
        spdlog::warn("list_databases_on_server({}): {}", id, e.what());
      }
      {
        std::lock_guard g2(g_running_mutex);
        g_running.erase(id);
      }
      {
        std::lock_guard l(listing->m);
        listing->names = std::move(names);
        listing->done = true;
      }
      listing->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    g_running.erase(id);
    spdlog::warn("list_databases_within: cannot start a listing of server {}: {}", id, e.what());
    std::lock_guard l(listing->m);
    listing->done = true;
  }
  return listing;
}

}  // namespace

std::map<long long, ServerDatabases> list_databases_within(const std::vector<long long>& server_ids,
                                                           std::chrono::milliseconds deadline) {
  std::map<long long, ServerDatabases> out;
  std::map<long long, std::shared_ptr<Listing>> waiting;
  for (long long id : server_ids) {
    if (out.count(id) || waiting.count(id)) continue;
    if (id > 0 && id <= 2147483647LL) {
      if (auto cached = metadata::_cache_get_server_db_list(static_cast<int>(id))) {
        out[id] = ServerDatabases{true, std::move(cached)};
        continue;
      }
    }
    waiting[id] = start_or_join(id);
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& [id, listing] : waiting) {
    std::unique_lock l(listing->m);
    listing->cv.wait_until(l, until, [&] { return listing->done; });
    out[id] = listing->done ? ServerDatabases{true, listing->names} : ServerDatabases{};
  }
  return out;
}

}  // namespace brenmoor::app::catalogue
