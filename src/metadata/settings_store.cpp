/*
 * Reads and writes sealed settings in the `settings` table, with an in-process cache in front of
 * the reads. A read checks the cache, queries the row, opens and trims the value, then caches the
 * outcome; a write seals the value, upserts it and then invalidates the pair. One mutex guards the
 * cache, the generation counter and the test hook, and it is not held during database work. The
 * counter stops a slow read from putting an old value back after a write.
 */
#include "metadata/settings_store.h"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/test_hooks.h"
#include "util/text.h"

namespace brenmoor::metadata {

namespace {

using Pair = std::pair<std::string, std::string>;
// Holds the outcome of a read, not just a value: absent and undecryptable answers are cached too,
// so they do not cost a query each time.
struct CacheEntry {
  SettingRead state = SettingRead::absent;
  std::string value;
  double ts = 0;
};
std::mutex g_settings_cache_lock;
std::map<Pair, CacheEntry> g_settings_cache;
// Bumped by every invalidation: a read that started before a write must not cache what it saw.
unsigned long long g_settings_generation = 0;
std::function<void()> g_read_hook;

}  // namespace

SettingLookup get_setting_checked(const std::string& category, const std::string& key) {
  const Pair pair{category, key};
  // Taken before the query, so the entry's age includes the time the read took.
  const double now = now_seconds();
  unsigned long long generation = 0;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(g_settings_cache_lock);
    auto it = g_settings_cache.find(pair);
    // The comparison is strict: an entry stamped 100.0 is served at 129.9 and read again at 130.0.
    if (it != g_settings_cache.end() && now - it->second.ts < SETTINGS_CACHE_TTL_SEC)
      return {it->second.state, it->second.value};
    // Must be taken under the same lock as the cache miss and before the query, or a write in
    // between would go unnoticed.
    generation = g_settings_generation;
    hook = g_read_hook;
  }
  std::vector<db::Row> rows;
  try {
    auto c = db::Conn::open(5);
    rows =
        c.exec("SELECT value FROM settings WHERE category=$1 AND key=$2", {db::txt(category), db::txt(key)});
  } catch (const std::exception& e) {
    spdlog::warn("get_setting: błąd odczytu {}.{}: {}", category, key, e.what());
    // Returned without caching, so the next call tries the database again.
    return {SettingRead::failed, {}};
  }
  SettingLookup result{SettingRead::absent, {}};
  if (!rows.empty() && rows[0][0]) {
    std::optional<std::string> opened;
    try {
      opened = open_secret(db::Conn::bytea(*rows[0][0]));
    } catch (const std::exception&) {
      opened = std::nullopt;
    }
    if (!opened) {
      spdlog::warn("get_setting: błąd dekodowania {}.{}: {}", category, key,
                   "token does not open with the master key");
      result.state = SettingRead::undecryptable;
    } else {
      std::string t = util::trim(*opened);
      // A value that is blank after trimming leaves the result as absent.
      if (!t.empty()) result = {SettingRead::value, std::move(t)};
    }
  }
  // Runs without the lock, so a hook can itself write or invalidate a setting without deadlocking.
  if (hook) hook();
  {
    std::lock_guard<std::mutex> g(g_settings_cache_lock);
    // If the counter moved from 5 to 6 during the read, the answer is returned but not cached. The
    // counter is shared, so a write to another pair has the same effect.
    if (g_settings_generation == generation) g_settings_cache[pair] = CacheEntry{result.state, result.value, now};
  }
  return result;
}

std::optional<std::string> get_setting(const std::string& category, const std::string& key) {
  auto r = get_setting_checked(category, key);
  if (r.state == SettingRead::value) return r.value;
  return std::nullopt;
}

void set_setting(const std::string& category, const std::string& key,
                 const std::optional<std::string>& value) {
  if (!value || util::trim(*value).empty()) return;
  std::string token;
  try {
    token = seal_secret(*value);
  } catch (const std::exception& e) {
    spdlog::warn("set_setting: błąd szyfrowania dla {}.{}: {}", category, key, e.what());
    // A sealing failure ends here with the old row intact and nothing thrown; only a database
    // failure reaches the caller.
    return;
  }
  try {
    auto c = db::Conn::open(5);
    c.exec(
        "INSERT INTO settings (category, key, value) VALUES ($1, $2, $3) "
        "ON CONFLICT (category, key) DO UPDATE SET value = EXCLUDED.value",
        {db::txt(category), db::txt(key), db::bin(token)});
  } catch (const std::exception& e) {
    spdlog::error("set_setting: błąd zapisu {}.{}: {}", category, key, e.what());
    throw;
  }
  // Must follow the write. Invalidating earlier would let a read fetch the old row and cache it
  // under the new generation.
  _invalidate_setting_cache(category, key);
}

void _invalidate_setting_cache(const std::optional<std::string>& category,
                               const std::optional<std::string>& key) {
  std::lock_guard<std::mutex> g(g_settings_cache_lock);
  ++g_settings_generation;
  if (!category) {
    g_settings_cache.clear();
    return;
  }
  // A category without a key drops only the pair with an empty key, not the whole category.
  g_settings_cache.erase(Pair{*category, key.value_or("")});
}

void set_settings_read_hook_for_tests(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_settings_cache_lock);
  g_read_hook = std::move(hook);
}

}  // namespace brenmoor::metadata
