/*
 * Compares the running version with what the release channel offers and reports the result as one
 * JSON status. get_update_status starts from defaults, fetches the manifest, takes the offered
 * version from the package names, records it in the history and adds the versions to roll back to.
 * The status is then cached under _CACHE_LOCK, while g_refresh_history serialises the history
 * work. build_status_for_version makes a similar status for one chosen version from built names
 * and recorded entries, with no network access and no cache.
 */
#include "updates/update_checker.h"

#include <chrono>
#include <mutex>
#include <cctype>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/version_info.h"
#include "updates/release_http.h"
#include "util/text.h"

namespace brenmoor::updates {

namespace {

// Empty data means nothing is cached, whatever ts says. ts is wall-clock seconds taken when the
// refresh began. Both members are touched only under _CACHE_LOCK.
struct Cache {
  double ts = 0.0;
  std::optional<OJson> data;
};
Cache _CACHE;
std::mutex _CACHE_LOCK;
// One refresh at a time records the history, so concurrent refreshes lose no entries.
std::mutex g_refresh_history;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives {} for a missing member or one of another type, so lookups can be chained on a manifest of
// unexpected shape without throwing.
OJson member_object(const OJson& parent, const char* key) {
  if (parent.is_object() && parent.contains(key) && parent[key].is_object()) return parent[key];
  return OJson::object();
}

std::string member_text(const OJson& parent, const char* key) {
  if (!parent.is_object() || !parent.contains(key)) return "";
  return _value_text(parent[key]);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Collects the digit runs and treats other characters as separators. The numbers stay text, so a
// run of any length cannot overflow. If base_version leaves "1.02.10" the result is 1, 2, 10; text
// without digits gives a single "0", so the list is never empty.
std::vector<std::string> _parse_version(const std::optional<std::string>& text) {
  const std::string v = base::base_version(text.value_or(""));
  std::vector<std::string> out;
  size_t i = 0;
  while (i < v.size()) {
    if (!is_digit(v[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < v.size() && is_digit(v[j])) ++j;
    // Leading zeros are skipped but the last digit is kept, so "00" becomes "0" and not "".
    // _version_gt needs this form, because it compares lengths.
    size_t k = i;
    while (k + 1 < j && v[k] == '0') ++k;
    out.push_back(v.substr(k, j - k));
    i = j;
  }
  if (out.empty()) out.push_back("0");
  return out;
}

// Without leading zeros the longer digit text is the larger number, and equal lengths compare
// correctly as text: 10 beats 9 by length, 12 beats 11 by text. When the shared numbers are equal,
// more numbers win, so 1.2.0 is greater than 1.2.
bool _version_gt(const std::string& left, const std::string& right) {
  const auto a = _parse_version(left), b = _parse_version(right);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    return a[i] > b[i];
  }
  return a.size() > b.size();
}

namespace {

// The cast is needed because isalnum is undefined for negative char values, which bytes of
// non-ASCII text can be.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::size_t digit_run(const std::string& t, std::size_t from) {
  std::size_t i = from;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i - from;
}

// "1.2[.3[.4[.5]]][beta]" at `from`, ending on a word boundary; the longest such text or "".
std::string version_at(const std::string& t, std::size_t from) {
  std::vector<std::size_t> ends;  // after two, three, four and five numbers
  std::size_t i = from;
  const std::size_t major = digit_run(t, i);
  if (major == 0) return "";
  i += major;
  // Up to four further numbers are taken, and the end after each is kept so that a shorter version
  // can still be tried. A dot without a digit behind it stops the loop: in "1.4.2.exe" the last
  // end is after the 2.
  for (int group = 0; group < 4; ++group) {
    if (i >= t.size() || t[i] != '.') break;
    const std::size_t n = digit_run(t, i + 1);
    if (n == 0) break;
    i += 1 + n;
    ends.push_back(i);
  }
  const auto boundary = [&](std::size_t at) { return at >= t.size() || !word_char(t[at]); };
  // Longest first. "1.4.2beta.zip" matches with the suffix, because a dot follows "beta"; in
  // "1.4.2betas" the suffix fails and so does the end after the 2, since a letter follows.
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    const std::size_t end = *it;
    if (t.size() - end >= 4 && util::lower_ascii(t.substr(end, 4)) == "beta" && boundary(end + 4))
      return t.substr(from, end + 4 - from);
    if (boundary(end)) return t.substr(from, end - from);
  }
  return "";
}

}  // namespace

// A version may begin at the start of the text or after one of : - _ / and the first match from
// the left wins. In "Brenmoor-Setup-1.4.2.exe" the starts at "Brenmoor" and "Setup" hold no
// digits, and the one after the second dash gives 1.4.2.
std::string _version_from_text(const std::string& text) {
  const std::string t = util::trim(text);
  // Version texts are short; a long one is no version. Read by hand: a regular expression would
  // recurse once per character.
  if (t.empty() || t.size() > 4096) return "";
  for (std::size_t p = 0; p < t.size(); ++p) {
    std::vector<std::size_t> starts;
    if (p == 0) starts.push_back(0);
    // At position 0 both starts can apply: ":1.4.2", the form _image_tag returns, fails at the
    // colon and matches behind it.
    if (std::string_view(":-_/").find(t[p]) != std::string_view::npos) starts.push_back(p + 1);
    for (std::size_t s : starts) {
      if (s < t.size() && (t[s] == 'v' || t[s] == 'V')) {
        if (auto v = version_at(t, s + 1); !v.empty()) return v;
      }
      if (auto v = version_at(t, s); !v.empty()) return v;
    }
  }
  return "";
}

// Returns the tag with its colon, or "". "docker pull host:5000/app:1.4.2@sha256:ab" is reduced to
// its last word, then cut at the @, then to "app:1.4.2", which gives ":1.4.2". Cutting at the last
// slash before looking for a colon keeps the port 5000 from being taken as a tag.
std::string _image_tag(const std::string& text) {
  std::string ref = util::trim(text);
  const size_t space = ref.find_last_of(" \t");
  if (space != std::string::npos) ref = ref.substr(space + 1);
  ref = ref.substr(0, ref.find('@'));
  const size_t slash = ref.rfind('/');
  const std::string last = slash == std::string::npos ? ref : ref.substr(slash + 1);
  const size_t colon = last.rfind(':');
  return colon == std::string::npos ? "" : last.substr(colon);
}

// The scheme is tested on a lower-case copy, but the address is returned with its own case, since
// paths can depend on it. Other schemes give "", which means there is no link to show.
std::string safe_release_url(const std::string& url) {
  const std::string l = util::lower_ascii(util::trim(url));
  if (l.rfind("https://", 0) == 0 || l.rfind("http://", 0) == 0) return util::trim(url);
  return "";
}

std::string _effective_manifest_url() {
  try {
    return manifest_url_for_channel(get_persisted_channel());
  } catch (const std::exception&) {
    return util::trim(base::UPDATE_MANIFEST_URL());
  }
}

// Failures all end as nullopt, so callers need no try block; a blank argument means the address of
// the current channel.
std::optional<OJson> _fetch_manifest(const std::string& url_in) {
  std::string url = util::trim(url_in);
  if (url.empty()) url = util::trim(_effective_manifest_url());
  if (url.empty()) return std::nullopt;
  try {
    HttpGetOptions o;
    o.connect_timeout_s = 12;
    o.timeout_s = 12;
    std::string body = http_get_text(url, o);
    // The mark is removed before the checks, so a manifest saved with one is still accepted,
    // unlike the history file.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
    if (util::encode_utf8(util::decode_utf8(body)) != body) throw std::runtime_error("manifest is not UTF-8");
    // Bounded nesting: the manifest is outside input.
    int depth = 0;
    auto limit = [&depth](int, OJson::parse_event_t ev, OJson&) {
      if (ev == OJson::parse_event_t::object_start || ev == OJson::parse_event_t::array_start) {
        // 64 open levels pass and the 65th throws. The exception leaves the parser and ends in the
        // catch below; closing events count down, so many siblings side by side do not add up.
        if (++depth > 64) throw std::runtime_error("manifest nests too deep");
      } else if (ev == OJson::parse_event_t::object_end || ev == OJson::parse_event_t::array_end) {
        --depth;
      }
      return true;
    };
    OJson doc = OJson::parse(body, limit);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const std::exception& e) {
    spdlog::debug("update_checker: manifest fetch failed: {}", e.what());
    return std::nullopt;
  }
}

// The keys are tried in order and the first one holding a version decides. A docker image tagged
// "latest" holds none, so the file name is tried next. The fallback is returned trimmed but
// otherwise unchecked.
std::string _channel_package_version(const OJson& channel, const std::string& kind, const std::string& fallback) {
  const OJson rec = channel.is_object() ? channel : OJson::object();
  const std::vector<const char*> keys =
      kind == "windows" ? std::vector<const char*>{"filename", "download_url"}
                        : std::vector<const char*>{"image", "filename", "compose_package_url", "pull_command"};
  for (const char* k : keys) {
    std::string candidate = member_text(rec, k);
    // An image names its version in its tag: a registry address such as 127.0.0.1:5000 is no version.
    if (kind != "windows" && (std::string_view(k) == "image" || std::string_view(k) == "pull_command"))
      candidate = _image_tag(candidate);
    const std::string v = _version_from_text(candidate);
    if (!v.empty()) return v;
  }
  return util::trim(fallback);
}

void reset_update_status_cache() {
  std::lock_guard lock(_CACHE_LOCK);
  _CACHE.data.reset();
  _CACHE.ts = 0.0;
}

// The cache lock is not held during the download, so callers with a cached status do not wait for
// the network; two refreshes may therefore fetch at the same time. A failed fetch is cached too,
// with manifest_ok false, and is not repeated before _CACHE_TTL has passed unless force_refresh is
// set.
OJson get_update_status(bool force_refresh) {
  const double now = now_seconds();
  {
    std::lock_guard lock(_CACHE_LOCK);
    if (!force_refresh && _CACHE.data && now - _CACHE.ts < _CACHE_TTL) return *_CACHE.data;
  }
  std::string channel;
  try {
    channel = get_persisted_channel();
  } catch (const std::exception&) {
    channel = "stable";
  }
  const std::string shown = base::display_version();
  OJson st = OJson::object();
  st["current_version"] = shown;
  st["app_version_raw"] = base::APP_VERSION;
  st["distribution"] = base::DISTRIBUTION_CHANNEL();
  st["update_channel"] = channel;
  st["manifest_url"] = _effective_manifest_url();
  // These defaults describe "no update" and give readers the same keys when the manifest cannot be
  // read.
  st["update_available"] = false;
  st["downgrade_available"] = false;
  st["latest_version"] = shown;
  st["channel_version"] = shown;
  st["manifest_ok"] = false;
  st["release_url"] = safe_release_url(base::RELEASE_PAGE_URL());
  st["windows"] = OJson::object();
  st["docker"] = OJson::object();
  st["rollback_versions"] = OJson::array();

  const auto manifest = _fetch_manifest();
  if (manifest && !manifest->empty()) {
    const OJson& m = *manifest;
    std::string latest = member_text(m, "latest_version");
    if (latest.empty()) latest = shown;
    const OJson channels = member_object(m, "channels");
    st["manifest_ok"] = true;
    st["latest_version"] = latest;
    std::string notes = member_text(m, "release_notes_url");
    st["release_url"] = safe_release_url(notes.empty() ? base::RELEASE_PAGE_URL() : notes);

    const OJson wsrc = member_object(channels, "windows");
    OJson w = OJson::object();
    std::string dl = member_text(wsrc, "download_url");
    // The channel's own section goes first, then the top-level key of the manifest.
    w["download_url"] = dl.empty() ? member_text(m, "windows_download_url") : dl;
    w["sha256"] = util::lower_ascii(member_text(wsrc, "sha256"));
    w["filename"] = member_text(wsrc, "filename");
    w["instructions_key"] = "update_windows_instructions";
    st["windows"] = w;

    const OJson dsrc = member_object(channels, "docker");
    OJson d = OJson::object();
    std::string image = member_text(dsrc, "image");
    if (image.empty()) image = member_text(m, "docker_image");
    // The last choice builds the image from the configured registry name, with the latest version
    // as its tag.
    if (image.empty()) image = base::DOCKER_REGISTRY_IMAGE() + ":" + latest;
    d["image"] = image;
    std::string pull = member_text(dsrc, "pull_command");
    d["pull_command"] = pull.empty() ? "docker pull " + image : pull;
    d["compose_package_url"] = member_text(dsrc, "compose_package_url");
    d["sha256"] = util::lower_ascii(member_text(dsrc, "sha256"));
    d["filename"] = member_text(dsrc, "filename");
    d["instructions_key"] = "update_docker_instructions";
    st["docker"] = d;

    const bool docker_dist = util::lower_ascii(util::trim(base::DISTRIBUTION_CHANNEL())) == "docker";
    // The package decides, not the announced number: with latest_version 1.5.0 and a file named
    // for 1.4.2, the channel version is 1.4.2. It is read from w and d rather than the raw
    // sections, so the fallbacks filled in above count as well.
    const std::string pkg = docker_dist ? _channel_package_version(d, "docker", latest)
                                        : _channel_package_version(w, "windows", latest);
    const std::string channel_version = pkg.empty() ? latest : pkg;
    st["channel_version"] = channel_version;
    // At most one of the two flags is true, and equal versions leave both false: a channel at
    // 1.3.9 under a running 1.4.0 is a downgrade.
    st["update_available"] = _version_gt(channel_version, shown);
    st["downgrade_available"] = _version_gt(shown, channel_version);
    // The lock ends with this block, and must, because it is taken again below and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard hl(g_refresh_history);
    try {
      record_version_seen(channel_version, channel, w, d);
      // Recorded after the channel's version, so the running version ends up at the front.
      ensure_current_in_history(channel);
    } catch (const std::exception& e) {
      spdlog::debug("update_checker: history: {}", e.what());
    }
  }
  try {
    std::lock_guard hl(g_refresh_history);
    OJson rb = OJson::array();
    // The list call records the running version again and so writes the file, which is why it runs
    // under the refresh lock.
    for (auto& r : list_installable_versions(channel))
      if (!(r.contains("is_current") && r["is_current"] == true)) rb.push_back(std::move(r));
    st["rollback_versions"] = rb;
  } catch (const std::exception&) {
    st["rollback_versions"] = OJson::array();
  }
  {
    std::lock_guard lock(_CACHE_LOCK);
    _CACHE.ts = now;
    _CACHE.data = st;
  }
  return st;
}

// Starts from built names and lays the newest matching history entry over them key by key, so
// recorded addresses and checksums win and keys it lacks keep the built value. A version text that
// artifact_urls_for_version rejects throws std::invalid_argument.
OJson build_status_for_version(const std::string& version, const std::string& channel_in) {
  const std::string channel = normalize_channel(channel_in.empty() ? get_persisted_channel() : channel_in);
  const OJson art = artifact_urls_for_version(channel, version);
  OJson w = art["windows"], d = art["docker"];
  for (const auto& e : load_update_history()) {
    if (!(e.contains("version") && e["version"].is_string() && e["version"].get<std::string>() == version))
      continue;
    const std::string ech = e.contains("channel") && e["channel"].is_string() ? e["channel"].get<std::string>() : "";
    if (normalize_channel(ech) != channel) continue;
    if (e.contains("windows") && e["windows"].is_object() && !e["windows"].empty())
      for (const auto& [k, v] : e["windows"].items()) w[k] = v;
    if (e.contains("docker") && e["docker"].is_object() && !e["docker"].empty())
      for (const auto& [k, v] : e["docker"].items()) d[k] = v;
    break;
  }
  OJson st = OJson::object();
  st["current_version"] = base::display_version();
  st["distribution"] = base::DISTRIBUTION_CHANNEL();
  st["update_channel"] = channel;
  // Any difference counts as available here, older or newer, because the version was chosen on
  // purpose; get_update_status compares by order instead.
  st["update_available"] = base::base_version(version) != base::base_version(base::APP_VERSION);
  st["latest_version"] = version;
  st["channel_version"] = version;
  // Set without fetching a manifest: the status rests on local data, and this value presents it as
  // usable.
  st["manifest_ok"] = true;
  st["release_url"] = safe_release_url(base::RELEASE_PAGE_URL());
  st["windows"] = w;
  st["docker"] = d;
  st["target_version"] = version;
  st["allow_downgrade"] = true;
  return st;
}

}  // namespace brenmoor::updates
