#pragma once
// The chart cache: per database, server and repository the series of backup sizes that the
// dashboard and the charts page draw. Rebuilt in the background, one rebuild at a time; a rebuild
// computes every series first and replaces the rows of its scope in one transaction, so a failed
// rebuild keeps the previous cache.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::dashboard {

//! Version of the cache's contents; a stored ("app", "chart_cache_epoch") that differs empties it.
inline constexpr const char* _CHART_CACHE_EPOCH = "4";  // 4: points carry their backup's time

struct ChartCacheRow {
  std::string database_name;
  std::optional<long long> server_id;
  nlohmann::json chart_data;  // the stored list of chart entries (null when it does not parse)
};

//! One rebuild: a database refresh (name set), a repository refresh (id set) or a full refresh.
struct ChartRefresh {
  std::string database_name;
  std::optional<long long> server_id;
  std::optional<std::string> repository_id;
  bool operator==(const ChartRefresh&) const = default;
};

//! Starts the start-up initialiser on a detached thread (it waits 5 s first).
void init_charts_cache();
//! The initialiser's body; `wait` before it reads the table.
void _init_charts_cache_body(std::chrono::milliseconds wait);

//! Asks for a rebuild and returns at once. One rebuild runs at a time; asks that arrive meanwhile
//! run after it (a full refresh covers every other ask, equal asks fold into one). The worker is
//! the background owner's; a stopping process starts none and drops what is queued. Never throws.
void update_charts_cache_async(const std::string& database_name = {},
                               std::optional<long long> server_id = std::nullopt,
                               const std::optional<std::string>& repository_id = std::nullopt);
//! Runs one rebuild on the calling thread; false when it failed (logged, nothing changed).
bool _update(const ChartRefresh& refresh);
//! Blocks until no rebuild runs or waits (tests, benchmarks). False when `timeout` passed first.
bool wait_for_chart_refreshes(std::chrono::milliseconds timeout);

//! Deletes the whole cache (no id) or the rows of one repository; true only when it was done.
bool _purge_chart_cache(const std::optional<std::string>& repository_id = std::nullopt);
//! The rows of one repository (the active one when none is given), by database name, with the
//! id used. Throws when the metadata database cannot be read.
std::pair<std::vector<ChartCacheRow>, std::optional<long long>> _fetch_chart_cache_rows(
    const std::optional<std::string>& repository_id = std::nullopt);
//! True when any entry of the rows has a size above zero.
bool _chart_cache_rows_have_sizes(const std::vector<ChartCacheRow>& rows);

//! Whether the last rebuild failed, so what the cache holds may be old.
struct ChartCacheHealth {
  bool out_of_date = false;
  std::string error;
  bool rebuilt_once = false;  // a rebuild has ended well since the process started
  bool running = false;       // a rebuild runs or waits now
};
ChartCacheHealth chart_cache_health();

//! Where a rebuild takes a series from (database, server id, repository id); tests replace it.
using ChartSeriesSource = std::function<nlohmann::json(const std::string&, const std::optional<std::string>&,
                                                       const std::optional<std::string>&)>;
void set_chart_series_source_for_tests(ChartSeriesSource source);

}  // namespace brenmoor::app::dashboard
