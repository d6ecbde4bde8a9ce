#include "base/version_info.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/platform.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::base {
namespace {

struct Values {
  std::string release_page_url;
  std::string docker_registry_image;
  std::string distribution_channel;
  std::string update_manifest_url;
  std::string feature_channel;
};

std::mutex g_mutex;

Values compute() {
  Values v;
  std::string r = env_get("KELTO_RELEASE_PAGE_URL").value_or(DEFAULT_RELEASE_PAGE_URL);
  while (!r.empty() && r.back() == '/') r.pop_back();
  v.release_page_url = r;
  v.update_manifest_url =
      trim(env_get("KELTO_UPDATE_MANIFEST_URL").value_or(r + "/releases/release_manifest.json"));
  v.docker_registry_image = trim(env_get("KELTO_REGISTRY_IMAGE").value_or(DEFAULT_DOCKER_REGISTRY_IMAGE));
  v.distribution_channel = detect_distribution_channel();
  return v;
}

Values& values() {
  static Values v = [] {
    Values x = compute();
    return x;
  }();
  return v;
}

// The channel needs the manifest address first, so it is filled in after the table above.
void ensure_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& v = values();
    std::string ch = detect_feature_channel();
    std::lock_guard lock(g_mutex);
    v.feature_channel = ch;
  });
}

}  // namespace

std::string RELEASE_PAGE_URL() { return values().release_page_url; }
std::string DOCKER_REGISTRY_IMAGE() { return values().docker_registry_image; }
std::string DISTRIBUTION_CHANNEL() { return values().distribution_channel; }

std::string UPDATE_MANIFEST_URL() {
  auto& v = values();
  std::lock_guard lock(g_mutex);
  return v.update_manifest_url;
}

std::string FEATURE_CHANNEL() {
  ensure_loaded();
  std::lock_guard lock(g_mutex);
  return values().feature_channel;
}

void set_feature_channel(const std::string& channel, const std::string& manifest_url) {
  ensure_loaded();
  {
    std::lock_guard lock(g_mutex);
    values().feature_channel = channel;
    values().update_manifest_url = manifest_url;
  }
  env_set("KELTO_FEATURE_CHANNEL", channel);
  env_set("KELTO_UPDATE_MANIFEST_URL", manifest_url);
}

std::string detect_distribution_channel(const std::string& dockerenv_path) {
  std::string d = util::lower_ascii(trim(env_text("KELTO_DISTRIBUTION")));
  if (d == "docker" || d == "container") return "docker";
  std::error_code ec;
  if (fs::exists(dockerenv_path, ec) || trim(env_text("KELTO_IN_DOCKER")) == "1") return "docker";
  return "windows";
}

std::string _read_feature_channel_file() {
  // The program's folder is resolved once: every page view asks, and /proc/self/exe is slow to read.
  static const std::optional<fs::path> beside_program = []() -> std::optional<fs::path> {
    try {
      return platform::program_dir() / _FEATURE_CHANNEL_FILE;
    } catch (...) {
      return std::nullopt;
    }
  }();
  std::vector<fs::path> candidates;
  if (beside_program) candidates.push_back(*beside_program);
  try {
    candidates.push_back(fs::current_path() / _FEATURE_CHANNEL_FILE);
  } catch (...) {
  }
  for (const auto& p : candidates) {
    try {
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) continue;
      std::string v = util::lower_ascii(trim(util::read_file(p)));
      if (v == "beta" || v == "stable") return v;
    } catch (...) {
    }
  }
  return "";
}

std::string detect_feature_channel() {
  std::string e = util::lower_ascii(trim(env_text("KELTO_FEATURE_CHANNEL")));
  if (e == "beta" || e == "stable") return e;
  std::string f = _read_feature_channel_file();
  if (!f.empty()) return f;
  std::string url = env_text("KELTO_UPDATE_MANIFEST_URL");
  if (url.empty()) url = UPDATE_MANIFEST_URL();
  return util::lower_ascii(url).find("/releases/beta") != std::string::npos ? "beta" : "stable";
}

std::string base_version(const std::string& version_text) {
  std::string v = trim(version_text.empty() ? std::string(APP_VERSION) : version_text);
  std::string l = util::lower_ascii(v);
  if (l.ends_with("-beta")) return v.substr(0, v.size() - 5);
  if (l.ends_with("beta") && !l.ends_with(".beta")) return v.substr(0, v.size() - 4);
  return v;
}

std::string version_for_channel(const std::string& channel, const std::string& base) {
  std::string ch = channel.empty() ? detect_feature_channel() : channel;
  if (ch.empty()) ch = "stable";
  ch = util::lower_ascii(trim(ch));
  std::string root = base_version(base.empty() ? std::string(APP_VERSION) : base);
  return ch == "beta" ? root + "beta" : root;
}

std::string display_version() {
  if (base_version(APP_VERSION) != APP_VERSION) return APP_VERSION;
  return version_for_channel();
}

}  // namespace brenmoor::base
