#pragma once
// Version texts, the channel's release manifest and the cached update status.
#include <optional>
#include <string>
#include <vector>

#include "updates/update_channel.h"

namespace brenmoor::updates {

inline constexpr double _CACHE_TTL = 3600;

//! The numbers of a version text (marker removed; "" is the running version), as digit strings
//! without leading zeros so any size compares exactly; {"0"} when none.
std::vector<std::string> _parse_version(const std::optional<std::string>& text);
bool _version_gt(const std::string& left, const std::string& right);
//! The first version in the text as written there, or "".
std::string _version_from_text(const std::string& text);

std::string _effective_manifest_url();
//! The manifest object, or nullopt on any failure (not https, unreachable, not an object).
std::optional<OJson> _fetch_manifest(const std::string& url = "");
//! The ":tag" of an image reference (or of the last word of a pull command), "" without one.
std::string _image_tag(const std::string& text);
std::string _channel_package_version(const OJson& channel, const std::string& kind,
                                     const std::string& fallback = "");
//! A copy of the status (cached for an hour unless `force_refresh`). Never fails on the network.
OJson get_update_status(bool force_refresh = false);
//! The status of installing one chosen version. Throws std::invalid_argument "Invalid version".
OJson build_status_for_version(const std::string& version, const std::string& channel = "");
//! Empties the cache (after a channel change).
void reset_update_status_cache();
//! A release-notes address the page may link to: http or https only, else "".
std::string safe_release_url(const std::string& url);

}  // namespace brenmoor::updates
