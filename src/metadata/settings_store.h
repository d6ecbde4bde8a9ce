#pragma once
// Encrypted settings store: one row per (category, key) in `settings`, the value sealed with the
// process master key. Reads go through a 30-second in-process cache.
#include <functional>
#include <optional>
#include <string>

namespace brenmoor::metadata {

inline constexpr double SETTINGS_CACHE_TTL_SEC = 30.0;

//! The stored value trimmed, or nullopt (no row, blank, undecryptable, database unreadable).
//! Never throws. Answers that reached the database are cached for 30 s; failed reads are not.
std::optional<std::string> get_setting(const std::string& category, const std::string& key);

//! Seals `value` (untrimmed) and upserts it, then drops the pair's cache entry. nullopt, empty or
//! blank values are ignored (the old row stays). Throws the database error after logging it.
void set_setting(const std::string& category, const std::string& key,
                 const std::optional<std::string>& value);

//! Drops one pair's cache entry, or the whole cache when `category` is nullopt. Never throws.
void _invalidate_setting_cache(const std::optional<std::string>& category = std::nullopt,
                               const std::optional<std::string>& key = std::nullopt);

//! What a read found: a value, nothing stored (no row, or a blank value), a stored value that
//! does not open with the master key (sealed with another key: never to be overwritten as if it
//! were absent), or the database could not be read.
enum class SettingRead { value, absent, undecryptable, failed };
struct SettingLookup {
  SettingRead state = SettingRead::absent;
  std::string value;  // trimmed; only for SettingRead::value
};
//! Like get_setting, but tells a failed read and an undecryptable value from an absent value
//! (same cache, same logging).
SettingLookup get_setting_checked(const std::string& category, const std::string& key);

//! Tests: called after a read reached the database and before its answer is cached.
void set_settings_read_hook_for_tests(std::function<void()> hook);

}  // namespace brenmoor::metadata
