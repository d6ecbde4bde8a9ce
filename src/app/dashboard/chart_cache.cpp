/*
 * Fills the chart_cache table from one background worker and reads it back for the pages. An ask
 * lands in g_pending, a worker thread is started when none runs, and the worker hands one scope
 * after another to _update, which lists the databases, computes their series and writes them in
 * one transaction. The outcome goes into a health record that callers can read. Separate mutexes
 * cover the queue with its running flag, the health record and the replaceable series source, and
 * none is held while series are computed. At start-up the stored epoch, the row count and the
 * sizes decide whether a rebuild is asked for.
 */
#include "app/dashboard/chart_cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/jobs/launcher.h"
#include "app/reporting/chart_series.h"
#include "app/reporting/retention_metrics.h"
#include "app/repository_files/backup_location.h"
#include "base/config.h"
#include "metadata/active_repository.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::dashboard {

namespace db = metadata::db;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards g_pending and g_running together: the worker's decision to end and a caller's decision to
// start one must see the same state.
std::mutex g_queue_mutex;
std::condition_variable g_idle;
std::deque<ChartRefresh> g_pending;
bool g_running = false;

std::mutex g_health_mutex;
ChartCacheHealth g_health;
// Scope of the latest failed rebuild. It stays set until a rebuild that covers it succeeds, so a
// success elsewhere does not hide the failure.
std::optional<ChartRefresh> g_failed_scope;

std::mutex g_source_mutex;
ChartSeriesSource g_source;

// Returns a copy, so the lock is released before the source is called and a long rebuild does not
// block the setter.
ChartSeriesSource series_source() {
  std::lock_guard g(g_source_mutex);
  if (g_source) return g_source;
  return [](const std::string& d, const std::optional<std::string>& s, const std::optional<std::string>& r) {
    return reporting::_chart_entries_for_database(d, s, r);
  };
}

// A server id alone does not narrow the scope: a refresh with neither a database name nor a
// repository id counts as full.
bool is_full(const ChartRefresh& r) { return r.database_name.empty() && !r.repository_id; }

// An absent id becomes an empty parameter; the queries compare it with IS NOT DISTINCT FROM,
// because a plain = is not true for two nulls.
db::Param opt_num(const std::optional<long long>& v) { return v ? db::num(*v) : db::Param{}; }

// Null and empty text both mean no number; other text that does not start with a number makes
// stoll throw.
std::optional<long long> opt_ll(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::stoll(*v);
}


// A stored repository id as a whole number; throws for anything else.
long long whole_id(const std::string& raw) {
  if (auto id = core::parse_id(raw, true)) return *id;
  throw std::invalid_argument("invalid repository id: '" + raw + "'");
}

// With exceptions switched off, text that does not parse gives nlohmann's discarded value. That is
// neither a string nor an array, so the readers skip it like the null of an empty column.
json parse_chart_data(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::parse(*text, nullptr, false);
}

// Body of the one background thread: takes the oldest waiting scope, rebuilds it, and ends once
// nothing waits.
void worker() {
  for (;;) {
    ChartRefresh next;
    {
      std::lock_guard g(g_queue_mutex);
      // A stopping process drops what is queued: the next start-up rebuilds what it needs.
      if (jobs::stopping()) g_pending.clear();
      if (g_pending.empty()) {
        // The flag falls under the same lock that found the queue empty. An ask that comes later
        // therefore sees no worker and starts one; with the lock released in between, an ask could
        // be queued and left lying.
        g_running = false;
        g_idle.notify_all();
        return;
      }
      next = std::move(g_pending.front());
      g_pending.pop_front();
    }
    // Runs without the queue lock, so callers can add asks during the rebuild. _update reports
    // failure by its return value, and the loop goes on with the next scope either way.
    _update(next);
  }
}

// Turns the result of one rebuild into the health record. A failure overwrites the remembered
// scope with its own.
void record_outcome(const ChartRefresh& r, bool ok, const std::string& error) {
  std::lock_guard g(g_health_mutex);
  if (!ok) {
    g_health.out_of_date = true;
    g_health.error = error;
    g_failed_scope = r;
    return;
  }
  g_health.rebuilt_once = true;
  // After a failure for database "shop", a success for "crm" leaves the cache marked out of date;
  // a success for the same "shop" scope, or a full one, clears the mark.
  if (g_failed_scope && (is_full(r) || *g_failed_scope == r)) {
    g_health.out_of_date = false;
    g_health.error.clear();
    g_failed_scope.reset();
  }
}

// The defaulted comparison lets a std::set hold pairs. An empty server id equals another empty one
// and sorts before any number.
struct Pair {
  std::string db;
  std::optional<long long> server_id;
  auto operator<=>(const Pair&) const = default;
};

}  // namespace

void set_chart_series_source_for_tests(ChartSeriesSource source) {
  std::lock_guard g(g_source_mutex);
  g_source = std::move(source);
}

ChartCacheHealth chart_cache_health() {
  ChartCacheHealth h;
  {
    // The health lock is released before the queue lock is taken, so the two are not nested and no
    // lock order arises.
    std::lock_guard g(g_health_mutex);
    h = g_health;
  }
  std::lock_guard q(g_queue_mutex);
  // A waiting ask counts as running too, because its result is still to come.
  h.running = g_running || !g_pending.empty();
  return h;
}

void update_charts_cache_async(const std::string& database_name, std::optional<long long> server_id,
                               const std::optional<std::string>& repository_id) {
  ChartRefresh r{database_name, server_id, repository_id};
  // A blank repository id is treated as none, which makes the ask a full refresh when no database
  // is named either.
  if (r.repository_id && util::trim(*r.repository_id).empty()) r.repository_id.reset();
  std::lock_guard g(g_queue_mutex);
  // The rebuild under way is no longer in g_pending, so an ask equal to it is still queued and
  // picks up changes made since it began.
  const bool full_waiting = std::any_of(g_pending.begin(), g_pending.end(), is_full);
  if (!full_waiting) {
    if (is_full(r)) {
      // A full rebuild recomputes what the narrower asks wanted, so it takes their place in the
      // queue.
      g_pending.clear();
      g_pending.push_back(r);
    } else if (std::find(g_pending.begin(), g_pending.end(), r) == g_pending.end()) {
      g_pending.push_back(r);
    }
  }
  // The running worker looks at the queue again after its current rebuild and finds the new entry
  // there.
  if (g_running) return;
  g_running = true;
  // A normal exit destroys the statics the worker uses: from the first refresh on, exit drops what
  // is queued and waits (bounded) for the one under way. The panel itself ends by _Exit, after the
  // background owner joined the worker.
  static std::once_flag exit_wait;
  std::call_once(exit_wait, [] {
    std::atexit([] {
      {
        // The inner block frees the mutex before wait_for_chart_refreshes locks it again; a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard g(g_queue_mutex);
        g_pending.clear();
      }
      wait_for_chart_refreshes(std::chrono::seconds(10));
    });
  });
  // Called with the queue lock held: the new worker blocks on it until this function returns, so
  // the launcher must run it on another thread. If none starts, flag and queue are reset and
  // waiters woken, since nobody else would do it.
  if (!jobs::start_background(worker)) {
    spdlog::warn("Cache wykresów: no refresh, the process is stopping or no thread could start");
    g_running = false;
    g_pending.clear();
    g_idle.notify_all();
  }
}

bool wait_for_chart_refreshes(std::chrono::milliseconds timeout) {
  std::unique_lock l(g_queue_mutex);
  return g_idle.wait_for(l, timeout, [] { return !g_running && g_pending.empty(); });
}

// Works in two phases: it gathers the pairs and computes each series without writing, then
// replaces rows in one transaction. Exceptions end here as a log line, a health entry and false.
bool _update(const ChartRefresh& refresh) {
  const bool db_scope = !refresh.database_name.empty();
  const bool full = is_full(refresh);
  try {
    // The work list: one pair, or every database of every server, then the legacy folders.
    std::vector<Pair> pairs;
    std::set<long long> unlisted;  // servers whose listing failed: their rows are kept as they are
    if (db_scope) {
      pairs.push_back({refresh.database_name, refresh.server_id});
    } else {
      std::vector<long long> servers;
      {
        auto c = db::Conn::open(5);
        for (const auto& row : c.exec("SELECT id, name, host, port FROM db_servers ORDER BY name"))
          if (row[0]) servers.push_back(std::stoll(*row[0]));
      }
      for (long long sid : servers) {
        auto names = metadata::list_databases_on_server_checked(std::to_string(sid));
        if (!names) {
          // A server that could not be listed adds no pairs, so its rows would look obsolete in
          // the pruning below; remembering the id keeps them.
          unlisted.insert(sid);
          continue;
        }
        for (const auto& n : *names) pairs.push_back({n, sid});
      }
      // The stored setting wins; the base configuration is used when the setting is missing or
      // empty.
      std::string root = metadata::_opt("backup_dir").value_or("");
      if (root.empty()) root = base::base_config().BACKUP_DIR;
      std::error_code ec;
      // The error_code overloads keep an unreadable folder from throwing; the walk just ends and
      // the rebuild continues with what was found.
      if (!root.empty() && fs::is_directory(root, ec)) {
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          std::error_code dec;
          if (!it->is_directory(dec) || name.rfind("server_", 0) == 0 ||
              repository_files::is_reserved_root_folder(name))
            continue;
          // A legacy folder belongs to no server, so its name is taken as the database name with
          // an empty server id.
          pairs.push_back({name, std::nullopt});
        }
      }
    }
    std::vector<std::optional<long long>> repo_ids;
    const auto effective = metadata::_effective_repository_id(refresh.repository_id.value_or(""));
    if (full) {
      for (long long id : metadata::_list_repository_ids()) repo_ids.push_back(id);
    }
    // Outside a full refresh this is the one effective repository. A full refresh gets here only
    // when no repository is listed, and then the id may be empty.
    if (repo_ids.empty()) repo_ids.push_back(effective);

    // Every series first: a failure here changes nothing in the cache.
    const auto source = series_source();
    std::vector<std::tuple<std::optional<long long>, Pair, json>> series;
    // Each repository is combined with each pair: 2 repositories and 3 pairs give 6 series.
    for (const auto& rid : repo_ids)
      for (const auto& p : pairs) {
        // Stopping is raised as a failure, so the catch below records it; no row has been touched
        // at this point.
        if (jobs::stopping()) throw std::runtime_error("the process is stopping");
        json s = source(p.db, p.server_id ? std::optional<std::string>(std::to_string(*p.server_id)) : std::nullopt,
                        rid ? std::optional<std::string>(std::to_string(*rid)) : std::nullopt);
        // An answer that is not a list counts as an empty series, which later removes the old row
        // without adding a new one.
        series.emplace_back(rid, p, s.is_array() ? std::move(s) : json::array());
      }

    const std::set<Pair> valid(pairs.begin(), pairs.end());
    auto c = db::Conn::open(5);
    db::in_transaction(c, [&] {
      for (const auto& [rid, p, s] : series) {
        // One row per triple, also where the unique key cannot see equal nulls.
        c.exec("DELETE FROM chart_cache WHERE database_name = $1 AND server_id IS NOT DISTINCT FROM $2 "
               "AND repository_id IS NOT DISTINCT FROM $3",
               {db::txt(p.db), opt_num(p.server_id), opt_num(rid)});
        if (s.empty()) continue;
        c.exec("INSERT INTO chart_cache (database_name, server_id, repository_id, chart_data, updated_at) "
               "VALUES ($1, $2, $3, $4::jsonb, CURRENT_TIMESTAMP) ON CONFLICT (database_name, server_id, "
               "repository_id) DO UPDATE SET chart_data = EXCLUDED.chart_data, updated_at = CURRENT_TIMESTAMP",
               {db::txt(p.db), opt_num(p.server_id), opt_num(rid), db::txt(s.dump())});
      }
      // A database refresh knows just its own pair, so it must not prune the rows of others.
      if (db_scope) return;
      for (const auto& rid : repo_ids) {
        for (const auto& row : c.exec("SELECT id, database_name, server_id FROM chart_cache "
                                      "WHERE repository_id IS NOT DISTINCT FROM $1",
                                      {opt_num(rid)})) {
          const auto sid = opt_ll(row[2]);
          if (sid && unlisted.count(*sid)) continue;
          if (!valid.count(Pair{row[1].value_or(""), sid}))
            c.exec("DELETE FROM chart_cache WHERE id = $1", {db::txt(row[0].value_or("0"))});
        }
      }
      if (full) {
        // Rows of repositories that are gone.
        std::string keep;
        // Repository ids 3 and 7 give "3,7", passed below as the array literal "{3,7}". Rows
        // without a repository go too as soon as one repository exists.
        for (const auto& rid : repo_ids)
          if (rid) keep += (keep.empty() ? "" : ",") + std::to_string(*rid);
        if (keep.empty())
          c.exec("DELETE FROM chart_cache WHERE repository_id IS NOT NULL");
        else
          c.exec("DELETE FROM chart_cache WHERE repository_id IS NULL OR NOT (repository_id = ANY($1::int[]))",
                 {db::txt("{" + keep + "}")});
      }
    });
    spdlog::info("Cache wykresów zaktualizowany dla {} baz w {} repozytorium/repozytoriach", pairs.size(),
                 repo_ids.size());
    // Reached after the transaction has returned, so a failed write is recorded as a failure and
    // not as a success.
    record_outcome(refresh, true, {});
    return true;
  } catch (const std::exception& e) {
    spdlog::error("Błąd aktualizacji cache wykresów: {}", e.what());
    record_outcome(refresh, false, e.what());
    return false;
  }
}

bool _purge_chart_cache(const std::optional<std::string>& repository_id) {
  try {
    auto c = db::Conn::open(5);
    // No id or a blank one empties the whole table. Any other text must pass whole_id, whose
    // exception ends in the catch and gives false, with nothing deleted.
    if (!repository_id || util::trim(*repository_id).empty()) {
      c.exec("TRUNCATE TABLE \"chart_cache\" RESTART IDENTITY CASCADE");
    } else {
      c.exec("DELETE FROM \"chart_cache\" WHERE repository_id IS NOT DISTINCT FROM $1",
             {db::num(whole_id(*repository_id))});
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("_purge_chart_cache: {}", e.what());
    return false;
  }
}

std::pair<std::vector<ChartCacheRow>, std::optional<long long>> _fetch_chart_cache_rows(
    const std::optional<std::string>& repository_id) {
  const auto rid = metadata::_effective_repository_id(repository_id.value_or(""));
  auto c = db::Conn::open(5);
  std::vector<db::Row> rows;
  try {
    // Without any repository the rows were written with an empty repository id.
    rows = c.exec("SELECT database_name, server_id, chart_data FROM chart_cache "
                  "WHERE repository_id IS NOT DISTINCT FROM $1 ORDER BY database_name",
                  {opt_num(rid)});
  } catch (const db::Error& e) {
    // SQLSTATE class 42 covers errors such as an unknown column, so the query is repeated without
    // the repository filter. Other database errors go on to the caller.
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    rows = c.exec("SELECT database_name, server_id, chart_data FROM chart_cache ORDER BY database_name");
  }
  std::vector<ChartCacheRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r[0].value_or(""), opt_ll(r[1]), parse_chart_data(r[2])});
  return {std::move(out), rid};
}

bool _chart_cache_rows_have_sizes(const std::vector<ChartCacheRow>& rows) {
  for (const auto& row : rows) {
    json data = row.chart_data;
    // A cell may hold the list as a JSON string, in which case its text is parsed a second time.
    if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
    if (!data.is_array() || data.empty()) continue;
    try {
      // An entry that throws ends the check of its own row only; the next rows are still examined.
      for (const auto& entry : data)
        if (reporting::_chart_entry_size(entry) > 0) return true;
    } catch (const std::exception&) {
      // An unreadable row is left out.
    }
  }
  return false;
}

// Decides once per start whether the cache must be rebuilt, and hands the work to the background
// worker. Failures are logged and do not reach the thread that runs it.
void _init_charts_cache_body(std::chrono::milliseconds wait) {
  // The start-up pause ends early when the process stops.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (jobs::stopping()) return;
    // Sleeps in steps of at most 50 ms to notice a stop soon. The cast cuts fractions, so 0.4 ms
    // left would be 0 ms; the added 1 ms keeps the loop from spinning.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50),
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  try {
    try {
      metadata::ensure_chart_cache_table();
    } catch (const std::exception& e) {
      spdlog::warn("init_charts_cache: błąd tworzenia tabeli chart_cache: {}", e.what());
    }
    long long count = 0;
    std::vector<ChartCacheRow> rows;
    {
      auto c = db::Conn::open(5);
      count = std::stoll(c.exec("SELECT COUNT(*) FROM chart_cache").at(0).at(0).value_or("0"));
      if (count > 0)
        for (const auto& r : c.exec("SELECT chart_data FROM chart_cache"))
          rows.push_back({{}, std::nullopt, parse_chart_data(r[0])});
    }
    // Rows that hold no size above zero are as good as none: 12 rows of zeros count as stale, and
    // an empty table is handled by the count.
    const bool stale = count > 0 && !_chart_cache_rows_have_sizes(rows);
    const std::string stored = util::trim(metadata::get_setting("app", "chart_cache_epoch").value_or(""));
    if (stored != _CHART_CACHE_EPOCH) {
      spdlog::info("Cache wykresów: epoch {} → {} — czyszczę i przebudowuję (np. po migracji Docker→Windows)",
                   stored.empty() ? "(brak)" : stored, _CHART_CACHE_EPOCH);
      // The order is purge, store the epoch, then rebuild. When the epoch cannot be stored, the
      // next start finds the difference again and repeats the purge.
      _purge_chart_cache();
      try {
        metadata::set_setting("app", "chart_cache_epoch", std::string(_CHART_CACHE_EPOCH));
      } catch (const std::exception& e) {
        spdlog::warn("init_charts_cache: set epoch: {}", e.what());
      }
      update_charts_cache_async();
      return;
    }
    if (count == 0 || stale) {
      spdlog::info("Cache wykresów: {} — uruchamiam przebudowę w tle", count == 0 ? "pusty" : "nieaktualny (zerowe rozmiary)");
      update_charts_cache_async();
      return;
    }
    spdlog::info("Cache wykresów zawiera {} wpisów — pomijam inicjalizację", count);
  } catch (const std::exception& e) {
    spdlog::warn("Błąd inicjalizacji cache wykresów: {}", e.what());
  }
}

void init_charts_cache() {
  if (!jobs::start_background([] { _init_charts_cache_body(std::chrono::seconds(5)); }))
    spdlog::warn("init_charts_cache: not started, the process is stopping");
}

}  // namespace brenmoor::app::dashboard
