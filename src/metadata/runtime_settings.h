#pragma once
// Runtime settings: the one in-memory set of application options, rebuilt from the defaults, the
// stored "app" settings, the active repository and the active database server, and published whole.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::metadata {

using RuntimeSettings = std::map<std::string, std::string>;

//! Rebuilds and publishes the set, then sets the log level from `verbose_logging`. Never throws.
//! When the metadata database cannot be read, a reload keeps the set already published; only the
//! first load starts from the defaults.
void load_runtime_settings();

//! The value of one option, nullopt for an empty value. Without a default, an empty (never loaded)
//! set is loaded first; with a default, an absent key gives it. Integers come back as decimal text.
std::optional<std::string> _opt(const std::string& key, const std::optional<std::string>& def = std::nullopt);
//! The option as a decimal integer (trimmed), else `fallback`.
long long _opt_int(const std::string& key, long long fallback);
//! True for "1", "true", "yes", "on" (trimmed, any case); `fallback` when the option is empty.
bool _opt_bool(const std::string& key, bool fallback = false);
//! Detailed logging on; reads `verbose_logging` with a default, so it never triggers a load.
bool is_verbose_logging();
//! Logs at INFO only while detailed logging is on.
void log_debug(const std::string& message);

//! The current published set (empty before the first load). Readers keep it as a snapshot.
std::shared_ptr<const RuntimeSettings> runtime_settings_snapshot();

//! The keys of the default table, in the order of the store reads.
const std::vector<std::string>& runtime_default_keys();

}  // namespace brenmoor::metadata
