#pragma once
// The installation's release channel ("stable" or "beta") with its stores, and the local version
// history update_history.json with the artifact names of the release site.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::updates {

using OJson = nlohmann::ordered_json;

inline constexpr const char* _CHANNEL_SETTING_CAT = "app";
inline constexpr const char* _CHANNEL_SETTING_KEY = "update_channel";
inline constexpr size_t _HISTORY_MAX = 12;
inline constexpr const char* CHANNEL_NOTE =
    "Channel saved. Feature flags (e.g. MSSQL PITR) apply after process restart; update check uses the new "
    "manifest immediately.";

using SettingReader = std::function<std::optional<std::string>(const std::string&, const std::string&)>;
using SettingWriter = std::function<void(const std::string&, const std::string&, const std::string&)>;

//! "beta" when the trimmed, lower-cased text is exactly "beta", else "stable".
std::string normalize_channel(const std::optional<std::string>& value);
std::string releases_base_url(const std::string& channel);
std::string manifest_url_for_channel(const std::string& channel);

//! Program folder, working directory, then %ProgramData%\Brenmoor when ProgramData is set.
std::vector<std::filesystem::path> _feature_channel_paths();
//! Writes the bare channel word to every candidate; failures are only logged (debug).
void write_feature_channel_file(const std::string& channel);
//! Setting, KELTO_FEATURE_CHANNEL, feature_channel.txt, the manifest-address hint, else "stable".
//! A failing store never makes it fail.
std::string get_persisted_channel(const SettingReader& get_setting_fn = nullptr);
//! {channel, manifest_url, docker_env_patched, note}.
OJson set_persisted_channel(const std::string& channel, const SettingWriter& set_setting_fn = nullptr);
//! Rewrites the two channel keys of the compose .env (container installs); false when none was
//! found or the write failed.
bool patch_docker_env_channel(const std::string& channel);

//! %ProgramData%\Brenmoor\update_history.json ("C:\ProgramData" when unset), folder created.
std::filesystem::path _history_path();
//! Entries newest first; an unreadable or malformed file reads as empty.
std::vector<OJson> load_update_history();
//! Writes the first 12 entries (atomically).
void save_update_history(const std::vector<OJson>& entries);
//! Puts the version at the front (replacing its entry on the same channel). A blank version does
//! nothing. Recordings are serialised.
void record_version_seen(const std::string& version, const std::string& channel,
                         const OJson& windows = OJson(), const OJson& docker = OJson());
void ensure_current_in_history(const std::string& channel = "");
//! {version, channel, is_current, windows, docker} of the channel, the running version first.
std::vector<OJson> list_installable_versions(const std::string& channel = "");
//! The built names of one version. Throws std::invalid_argument "Invalid version".
OJson artifact_urls_for_version(const std::string& channel, const std::string& version,
                                const std::string& distribution = "");

//! Text form of a JSON value under the manifest's value rule ("" for missing/false/zero/empty).
std::string _value_text(const OJson& value);

}  // namespace brenmoor::updates
