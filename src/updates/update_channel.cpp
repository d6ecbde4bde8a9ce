/*
 * Keeps the release channel in several stores and derives the release addresses and the local
 * version history from it. set_persisted_channel spreads a normalized word over the setting, the
 * channel files, the environment overlay and, for docker, the compose .env; get_persisted_channel
 * asks setting, environment and files in a fixed order and takes the first valid word. The history
 * is a JSON file that record_version_seen loads, reorders and saves whole under g_history_mutex.
 * Listing the installable versions records the running one first and then reads the file back
 * without that lock.
 */
#include "updates/update_channel.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <cctype>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/platform.h"
#include "base/version_info.h"
#include "docker/docker_backup_host.h"
#include "metadata/settings_store.h"
#include "util/dotenv_file.h"
#include "util/environment.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::updates {

namespace {

//! Longest version text read at all (a release version is a few dozen characters).
constexpr std::size_t kMaxVersionText = 64;

// Held over the load, change and save of a recording, so two recordings cannot start from the same
// old list and lose an entry. It is not recursive: code holding it must not call
// record_version_seen.
std::mutex g_history_mutex;

std::string env_or_empty(const std::string& name) { return util::environment_get(name).value_or(""); }

// Gives a value only for a file that holds exactly one of the two words, apart from case and outer
// blanks. A missing, unreadable or different file gives nullopt, so the caller moves on to its
// next source instead of taking "stable" from a damaged file.
std::optional<std::string> read_channel_word(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  try {
    const std::string raw = util::read_file(p);
    // Decoding and encoding again changes bytes that are not valid UTF-8, so a difference means
    // the file is not proper text.
    if (util::encode_utf8(util::decode_utf8(raw)) != raw) return std::nullopt;
    const std::string w = util::lower_ascii(util::trim(raw));
    if (w == "beta" || w == "stable") return w;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Local time without a zone offset, so the text is for display and does not order entries across
// zone or clock changes; the history relies on list position instead. localtime_r fills the
// caller's tm, which keeps this usable from several threads.
std::string local_iso_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Turns null, arrays and plain values into {}, so the windows and docker members of an entry are
// objects whatever the caller passed.
OJson object_or_empty(const OJson& v) { return v.is_object() && !v.empty() ? v : OJson::object(); }

// Unlike _value_text this neither trims nor drops zero and false: 0 gives "0" and false gives
// "false". Only a missing or null member, or an entry that is no object, gives "".
std::string text_member(const OJson& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) return "";
  const auto& v = entry[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number()) return v.dump();
  return v.dump();
}

}  // namespace

// Callers test the result with empty() to choose a fallback, so values that count as "nothing"
// must all become "". For example 0, false, [] and "  " give "", while 12 gives "12", true gives
// "True" and " a " gives "a".
std::string _value_text(const OJson& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0 ? "" : v.dump();
  if (v.is_number_float()) return v.get<double>() == 0.0 ? "" : v.dump();
  if (v.is_string()) return util::trim(v.get<std::string>());
  if (v.empty()) return "";
  return util::trim(v.dump());
}

std::string normalize_channel(const std::optional<std::string>& value) {
  return util::lower_ascii(util::trim(value.value_or(""))) == "beta" ? "beta" : "stable";
}

// Trailing slashes are removed first, so a configured address ending in "/" does not lead to
// "//releases". Text that is not "beta" selects the stable folder, because the channel is
// normalized here again.
std::string releases_base_url(const std::string& channel) {
  std::string base = base::RELEASE_PAGE_URL();
  if (base.empty()) base = base::DEFAULT_RELEASE_PAGE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (normalize_channel(channel) == "beta" ? "/releases/beta" : "/releases");
}

std::string manifest_url_for_channel(const std::string& channel) {
  return releases_base_url(channel) + "/release_manifest.json";
}

// The order is the order of trust when reading: get_persisted_channel stops at the first file with
// a valid word. A folder that cannot be determined is left out, so the list may be shorter or even
// empty.
std::vector<fs::path> _feature_channel_paths() {
  std::vector<fs::path> out;
  try {
    out.push_back(base::platform::program_dir() / base::_FEATURE_CHANNEL_FILE);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) out.push_back(cwd / base::_FEATURE_CHANNEL_FILE);
  const std::string pd = env_or_empty("ProgramData");
  if (!pd.empty()) out.push_back(fs::path(pd) / "Brenmoor" / base::_FEATURE_CHANNEL_FILE);
  return out;
}

void write_feature_channel_file(const std::string& channel) {
  const std::string ch = normalize_channel(channel);
  for (const auto& p : _feature_channel_paths()) {
    // The try sits inside the loop so that a folder without write permission does not keep the
    // remaining candidates from being written.
    try {
      fs::create_directories(p.parent_path());
      util::atomic_write(p, ch, 0644);
    } catch (const std::exception& e) {
      spdlog::debug("write feature_channel.txt {}: {}", p.string(), e.what());
    }
  }
}

// An unknown word in one source counts as absent and the search goes on: a setting of "nightly"
// with "beta" in the environment gives "beta". An empty reader means the metadata store is asked.
std::string get_persisted_channel(const SettingReader& get_setting_fn) {
  try {
    const SettingReader reader = get_setting_fn ? get_setting_fn : SettingReader(metadata::get_setting);
    if (auto v = reader(_CHANNEL_SETTING_CAT, _CHANNEL_SETTING_KEY); v && !v->empty()) {
      const std::string w = util::lower_ascii(util::trim(*v));
      if (w == "beta" || w == "stable") return normalize_channel(w);
    }
  } catch (const std::exception&) {
  }
  const std::string e = util::lower_ascii(util::trim(env_or_empty("KELTO_FEATURE_CHANNEL")));
  if (e == "beta" || e == "stable") return e;
  for (const auto& p : _feature_channel_paths())
    if (auto w = read_channel_word(p)) return *w;
  // The last hint can only say "beta". It is read after the explicit words, so a leftover beta
  // address does not override a stored "stable".
  if (util::lower_ascii(env_or_empty("KELTO_UPDATE_MANIFEST_URL")).find("/releases/beta") != std::string::npos)
    return "beta";
  return "stable";
}

bool patch_docker_env_channel(const std::string& channel) {
  const std::string ch = normalize_channel(channel);
  const std::string manifest = manifest_url_for_channel(ch);
  std::vector<fs::path> candidates;
  if (const std::string d = docker::compose_dir(); !d.empty()) candidates.push_back(fs::path(d) / ".env");
  std::error_code ec;
  if (const fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / ".env");
  // Only the first .env that exists is edited, the compose folder before the working folder. A
  // failed write ends the search as well, so the second file is not changed in place of the first.
  for (const auto& p : candidates) {
    if (!fs::is_regular_file(p, ec)) continue;
    // The one .env editor: its lock is shared with the image and backup-folder edits, the copy
    // replaces the file whole, and values cannot add lines.
    try {
      util::set_dotenv_value(p, "KELTO_FEATURE_CHANNEL", ch);
      util::set_dotenv_value(p, "KELTO_UPDATE_MANIFEST_URL", manifest);
      return true;
    } catch (const std::exception& e) {
      spdlog::warn("patch_docker_env_channel: {}", e.what());
      return false;
    }
  }
  return false;
}

// The steps are independent: a failing setting writer is logged and the files and overlay are
// still updated. Without a writer the setting is left alone, and a valid word there still comes
// first at the next read. The result reports the normalized channel, which may differ from the
// argument.
OJson set_persisted_channel(const std::string& channel, const SettingWriter& set_setting_fn) {
  const std::string ch = normalize_channel(channel);
  if (set_setting_fn) {
    try {
      set_setting_fn(_CHANNEL_SETTING_CAT, _CHANNEL_SETTING_KEY, ch);
    } catch (const std::exception& e) {
      spdlog::warn("set_persisted_channel DB: {}", e.what());
    }
  }
  write_feature_channel_file(ch);
  const std::string manifest = manifest_url_for_channel(ch);
  // Worker threads read the configuration at any time: the change goes into the locked overlay.
  util::environment_overlay_set("KELTO_FEATURE_CHANNEL", ch);
  util::environment_overlay_set("KELTO_UPDATE_MANIFEST_URL", manifest);
  bool patched = false;
  if (util::lower_ascii(base::DISTRIBUTION_CHANNEL()) == "docker") patched = patch_docker_env_channel(ch);
  OJson out = OJson::object();
  out["channel"] = ch;
  out["manifest_url"] = manifest;
  out["docker_env_patched"] = patched;
  out["note"] = CHANNEL_NOTE;
  return out;
}

fs::path _history_path() {
  // Windows keeps it under ProgramData. Elsewhere the Windows default would become a folder named
  // "C:\ProgramData" in the working folder, so it lives with the panel's data (KELTO_DATA_DIR, else
  // <program>/data).
  const std::string pd = env_or_empty("ProgramData");
  fs::path dir;
  if (!pd.empty())
    dir = fs::path(pd) / "Brenmoor";
  else if (base::DISTRIBUTION_CHANNEL() == "windows")
    dir = fs::path("C:\\ProgramData") / "Brenmoor";
  else {
    const std::string data = env_or_empty("KELTO_DATA_DIR");
    dir = data.empty() ? base::platform::program_dir() / "data" : fs::path(data);
  }
  // The folder is created for reads too. A failure throws, also out of load_update_history, which
  // asks for the path outside its try block.
  fs::create_directories(dir);
  return dir / "update_history.json";
}

std::vector<OJson> load_update_history() {
  const fs::path p = _history_path();
  std::vector<OJson> out;
  if (!fs::is_regular_file(p)) return out;
  OJson doc;
  try {
    const std::string raw = util::read_file(p);
    // The JSON parser would skip a byte order mark, so this test is what makes such a file read as
    // empty.
    if (raw.rfind("\xEF\xBB\xBF", 0) == 0) return out;
    doc = OJson::parse(raw);
  } catch (const std::exception&) {
    return out;
  }
  // Both an object with a "versions" list and a bare list are accepted; saving writes the object
  // form.
  const OJson list = doc.is_object() ? (doc.contains("versions") ? doc["versions"] : OJson()) : doc;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(e);
  return out;
}

void save_update_history(const std::vector<OJson>& entries) {
  const fs::path p = _history_path();
  OJson doc = OJson::object();
  doc["versions"] = OJson::array();
  // Entries stand newest first, so the cap drops the oldest ones.
  for (size_t i = 0; i < entries.size() && i < _HISTORY_MAX; ++i) doc["versions"].push_back(entries[i]);
  // A reader never sees half a file: the complete copy replaces it.
  util::atomic_write(p, doc.dump(2, ' ', true), 0644);
}

// The new entry is built first and the old ones are appended behind it, skipping the one it
// replaces. With A, B, C on one channel, recording B gives B, A, C. The same version on the other
// channel is a separate entry and stays.
void record_version_seen(const std::string& version_in, const std::string& channel, const OJson& windows,
                         const OJson& docker) {
  const std::string version = util::trim(version_in);
  if (version.empty()) return;
  std::lock_guard lock(g_history_mutex);
  auto entries = load_update_history();
  const std::string ch = normalize_channel(channel);
  std::vector<OJson> kept;
  kept.reserve(entries.size() + 1);
  OJson entry = OJson::object();
  entry["version"] = version;
  entry["channel"] = ch;
  entry["windows"] = object_or_empty(windows);
  entry["docker"] = object_or_empty(docker);
  entry["recorded_at"] = local_iso_now();
  kept.push_back(std::move(entry));
  for (auto& e : entries) {
    const bool same = e.contains("version") && e["version"].is_string() && e["version"] == version &&
                      e.contains("channel") && e["channel"].is_string() && e["channel"] == ch;
    if (!same) {
      kept.push_back(std::move(e));
      continue;
    }
    // A recorded checksum is never replaced by an empty one (the built names carry none).
    for (const char* part : {"windows", "docker"}) {
      auto& fresh = kept.front()[part];
      const OJson old = e.contains(part) && e[part].is_object() ? e[part] : OJson::object();
      const std::string old_sum = old.contains("sha256") ? _value_text(old["sha256"]) : "";
      const std::string new_sum = fresh.contains("sha256") ? _value_text(fresh["sha256"]) : "";
      // Example: the manifest recorded a checksum for 1.4.2, and ensure_current_in_history later
      // records 1.4.2 with "" as its sum; the old sum is carried over. A part that is {} stays {},
      // since a checksum without a file name would describe nothing.
      if (!old_sum.empty() && new_sum.empty() && !fresh.empty()) fresh["sha256"] = old_sum;
    }
  }
  save_update_history(kept);
}

// The running version is recorded with built names, whose checksums are empty; record_version_seen
// keeps a sum it already has. An empty channel means the persisted one.
void ensure_current_in_history(const std::string& channel) {
  const std::string ch = normalize_channel(channel.empty() ? get_persisted_channel() : channel);
  const OJson art = artifact_urls_for_version(ch, base::APP_VERSION);
  record_version_seen(base::APP_VERSION, ch, art["windows"], art["docker"]);
}

std::vector<OJson> list_installable_versions(const std::string& channel) {
  const std::string ch = normalize_channel(channel.empty() ? get_persisted_channel() : channel);
  // Recording comes before loading, so the running version is in the list and at its front even
  // when the history file was missing.
  ensure_current_in_history(ch);
  const std::string current = base::base_version(base::APP_VERSION);
  std::vector<OJson> out;
  for (const auto& e : load_update_history()) {
    // An entry with a missing or unknown channel normalizes to "stable" and is listed there.
    if (normalize_channel(text_member(e, "channel")) != ch) continue;
    const std::string v = util::trim(text_member(e, "version"));
    if (v.empty()) continue;
    OJson r = OJson::object();
    r["version"] = v;
    r["channel"] = ch;
    // Both sides go through base_version, so two texts that differ only in what it removes count
    // as the same version.
    r["is_current"] = base::base_version(v) == current;
    r["windows"] = object_or_empty(e.contains("windows") ? e["windows"] : OJson());
    r["docker"] = object_or_empty(e.contains("docker") ? e["docker"] : OJson());
    out.push_back(std::move(r));
  }
  return out;
}

// Builds names by pattern without asking the server, so a result does not prove that the package
// exists. Both the windows and the docker part are filled whatever the distribution, which is only
// reported back.
OJson artifact_urls_for_version(const std::string& channel, const std::string& version_in,
                                const std::string& distribution) {
  const std::string ch = normalize_channel(channel);
  const std::string version = util::trim(version_in);
  // Read by hand with a length bound: a regular expression recurses once per digit.
  const auto digits_at = [&](std::size_t from) {
    std::size_t i = from;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    return i - from;
  };
  const std::size_t major = digits_at(0);
  // The text must start with number, dot, number: "1.4" and "1.4.2beta" pass, "v1.4" has no
  // leading digit, and "14" ends before a dot. The size test on major comes before version[major],
  // which keeps that index inside the text.
  if (version.size() > kMaxVersionText || major == 0 || major >= version.size() || version[major] != '.' ||
      digits_at(major + 1) == 0)
    throw std::invalid_argument("Invalid version");
  const std::string base_url = releases_base_url(ch);
  std::string dist = util::trim(distribution);
  // The argument goes first, then the build's own distribution, then "windows".
  if (dist.empty()) dist = base::DISTRIBUTION_CHANNEL();
  if (dist.empty()) dist = "windows";
  dist = util::lower_ascii(util::trim(dist));
  OJson out = OJson::object();
  out["version"] = version;
  out["channel"] = ch;
  out["distribution"] = dist;
  OJson w = OJson::object();
  w["filename"] = "Brenmoor-Setup-" + version + ".exe";
  w["download_url"] = base_url + "/" + w["filename"].get<std::string>();
  // An empty sum means "not known"; build_status_for_version can replace it with a recorded one.
  w["sha256"] = "";
  OJson d = OJson::object();
  d["filename"] = "Brenmoor-Docker-" + version + ".zip";
  d["compose_package_url"] = base_url + "/docker/" + d["filename"].get<std::string>();
  d["image"] = std::string(base::DEFAULT_DOCKER_REGISTRY_IMAGE) + ":" + version;
  d["pull_command"] = "docker pull " + d["image"].get<std::string>();
  d["sha256"] = "";
  out["windows"] = w;
  out["docker"] = d;
  return out;
}

}  // namespace brenmoor::updates
