#pragma once
// Product version, what this release backs up, the distribution and the feature channel.
#include <set>
#include <string>
#include <vector>

namespace brenmoor::base {

inline constexpr const char* APP_VERSION = "1.0.64";
inline const std::set<std::string> SUPPORTED_BACKUP_ENGINES = {"mysql", "postgres", "mssql"};
inline const std::vector<int> BUNDLED_PG_MAJORS = {9, 10, 11, 12, 13, 14, 15, 16, 17};
inline constexpr const char* DEFAULT_RELEASE_PAGE_URL = "https://brenmoor.example.com";
inline constexpr const char* DEFAULT_DOCKER_REGISTRY_IMAGE = "registry.brenmoor.example.com/brenmoor/app";
inline constexpr const char* _FEATURE_CHANNEL_FILE = "feature_channel.txt";

//! Values computed on first use from the environment (then fixed, except the two below).
std::string RELEASE_PAGE_URL();
std::string DOCKER_REGISTRY_IMAGE();
std::string DISTRIBUTION_CHANNEL();  // "windows" or "docker"
//! The manifest address and the channel as last set (the channel switch replaces both).
std::string UPDATE_MANIFEST_URL();
std::string FEATURE_CHANNEL();
//! The channel switch: replaces both values and sets KELTO_FEATURE_CHANNEL / KELTO_UPDATE_MANIFEST_URL.
void set_feature_channel(const std::string& channel, const std::string& manifest_url);

std::string detect_distribution_channel(const std::string& dockerenv_path = "/.dockerenv");
//! "beta" or "stable", worked out anew at every call.
std::string detect_feature_channel();
std::string _read_feature_channel_file();
std::string base_version(const std::string& version_text = "");
std::string version_for_channel(const std::string& channel = "", const std::string& base = "");
std::string display_version();

}  // namespace brenmoor::base
