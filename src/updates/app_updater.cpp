/*
 * Updates the running program from a release manifest, with one job record that callers poll while
 * a background thread works. The worker finds the target version, probes whether this installation
 * can be updated, and hands over to the Windows or the Docker path; errors end as fields of the
 * job. On Docker it downloads and checks a package or pulls an image, then starts a helper
 * container from the new image. That helper enters through docker_recreate_main, replaces the
 * panel's container and puts the old one back if the new one does not stay up.
 */
#include "updates/app_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <cctype>
#include <thread>

#include <openssl/evp.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/platform.h"
#include "base/version_info.h"
#include "docker/docker_backup_host.h"
#include "docker/running_operations.h"
#include "updates/release_http.h"
#include "updates/update_checker.h"
#include "updates/windows_update.h"
#include "util/background.h"
#include "util/crypto.h"
#include "util/dotenv_file.h"
#include "util/environment.h"
#include "util/files.h"
#include "util/text.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace brenmoor::updates {

namespace {

// Guards `_JOB`, which is empty until the first update is started. The mutex is not recursive, so
// _set_job and _fail must not be called while it is held.
std::mutex _JOB_LOCK;
std::optional<OJson> _JOB;
std::mutex g_log_dir_mutex;
fs::path g_log_dir;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

OJson _new_job() {
  OJson j = OJson::object();
  j["id"] = UPDATE_JOB_ID;
  j["status"] = "queued";
  j["progress"] = 0;
  j["message"] = "";
  j["log"] = OJson::array();
  j["error"] = "";
  j["reason_key"] = "";
  j["restarting"] = false;
  j["latest_version"] = "";
  j["mode"] = "";
  j["started"] = now_seconds();
  j["finished"] = nullptr;
  return j;
}

// "restarting" and "error" are not busy, so a new update may be started after either.
bool busy(const OJson& job) {
  const std::string s = job.value("status", "");
  return s == "queued" || s == "downloading" || s == "verifying" || s == "installing";
}

std::string text_of(const OJson& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key)) return "";
  return _value_text(rec[key]);
}

// A missing or malformed section becomes an empty object, which text_of then reads as empty
// strings; callers test for empty text instead of catching errors.
OJson section(const OJson& status, const char* key) {
  if (status.is_object() && status.contains(key) && status[key].is_object()) return status[key];
  return OJson::object();
}

// Keeps query parameters out of error texts and file names. Without a "?" find gives npos and
// substr returns the whole URL.
std::string url_without_query(const std::string& url) { return url.substr(0, url.find('?')); }

fs::path log_dir() {
  std::lock_guard lock(g_log_dir_mutex);
  return g_log_dir;
}

// Removes the folder on every way out of the scope, exceptions included. Errors are dropped
// because a destructor must not throw.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Refuses names that could lead out of the target folder: "/etc/x", "C:x" and "a\..\x", the last
// because backslashes are read as slashes first. "a..b" passes, since only a whole part equal to
// ".." counts.
bool has_unsafe_component(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty() || n[0] == '/') return true;
  if (n.size() >= 2 && n[1] == ':') return true;
  size_t pos = 0;
  while (pos <= n.size()) {
    size_t end = n.find('/', pos);
    if (end == std::string::npos) end = n.size();
    if (n.compare(pos, end - pos, "..") == 0 && end - pos == 2) return true;
    pos = end + 1;
  }
  return false;
}

// "./a//b\c" becomes "a/b/c". A ".." part is kept, so has_unsafe_component has to be asked before
// the result is joined to a folder.
std::string clean_relative(const std::string& name) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string out;
  size_t pos = 0;
  while (pos <= n.size()) {
    size_t end = n.find('/', pos);
    if (end == std::string::npos) end = n.size();
    const std::string part = n.substr(pos, end - pos);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    pos = end + 1;
  }
  return out;
}

}  // namespace

// ---- the job ----

std::optional<OJson> get_update_job() {
  // Hands out a copy, so the caller can read it without the lock while the worker goes on.
  std::lock_guard lock(_JOB_LOCK);
  return _JOB;
}

// Merges the given fields into the job and leaves the others as they were, creating a job if there
// is none. The key "log_line" is special: its value is appended to the "log" array instead of
// being stored under that name.
void _set_job(const OJson& fields) {
  std::lock_guard lock(_JOB_LOCK);
  if (!_JOB) _JOB = _new_job();
  for (const auto& [k, v] : fields.items()) {
    if (k == "log_line") {
      OJson log = (*_JOB)["log"].is_array() ? (*_JOB)["log"] : OJson::array();
      std::string line = v.is_string() ? v.get<std::string>() : v.dump();
      // Cut at 400 characters without splitting one.
      std::u32string cps = util::decode_utf8(line);
      // The limit counts code points, not bytes, so 400 umlauts stay whole although they take 800
      // bytes.
      if (cps.size() > 400) line = util::encode_utf8(cps.substr(0, 400));
      // After the append the oldest lines are dropped until 80 are left, which bounds the record
      // that pollers copy.
      log.push_back(line);
      while (log.size() > 80) log.erase(log.begin());
      (*_JOB)["log"] = log;
    } else {
      (*_JOB)[k] = v;
    }
  }
}

void _job_progress(double pct, const std::string& message) {
  // The fraction is cut, not rounded, and the result held between 0 and 100: 89.9 gives 89, 150
  // gives 100 and -3 gives 0.
  const int p = static_cast<int>(std::clamp(std::trunc(pct), 0.0, 100.0));
  OJson f = OJson::object();
  f["progress"] = p;
  f["message"] = message;
  f["log_line"] = message;
  _set_job(f);
}

// Ends the job. The progress stays where the failure found it, and the "error" status lets the
// next start through.
void _fail(const std::string& message, const std::string& reason_key) {
  OJson f = OJson::object();
  f["status"] = "error";
  f["error"] = message;
  f["reason_key"] = reason_key;
  f["message"] = message;
  f["log_line"] = message;
  f["finished"] = now_seconds();
  _set_job(f);
}

// The folder is compared with the container's mounts when the helper is built; left unset, the
// helper gets no log file.
void set_update_log_dir(const fs::path& dir) {
  std::lock_guard lock(g_log_dir_mutex);
  g_log_dir = dir;
}

void _reset_job_for_tests() {
  std::lock_guard lock(_JOB_LOCK);
  _JOB.reset();
}

OJson start_in_app_update(bool force_refresh, const std::string& target_version, bool allow_downgrade) {
  OJson snapshot;
  {
    // The test for a running job and the creation of the new one share one lock, so two requests
    // at the same moment cannot both start a worker.
    std::lock_guard lock(_JOB_LOCK);
    // The running job is returned unchanged, and the arguments of this call have no effect on it.
    if (_JOB && busy(*_JOB)) return *_JOB;
    _JOB = _new_job();
    // Copied before the worker starts, so the caller gets the "queued" state however fast the
    // thread gets going.
    snapshot = *_JOB;
  }
  const std::string target = util::trim(target_version);
  // Owned and joined at stop; the download sees the stop and ends early.
  if (!util::background_work().start(
          [force_refresh, target, allow_downgrade] { _run_update(force_refresh, target, allow_downgrade); })) {
    // Called outside the lock, because it takes the same mutex through _set_job.
    _fail("The update could not be started.", "");
    std::lock_guard lock(_JOB_LOCK);
    return *_JOB;
  }
  return snapshot;
}

// Body of the background thread. Each refusal is thrown as an exception and turned into the job's
// error below, so the steps need no return codes. The probe and the check for running operations
// come before anything is downloaded.
void _run_update(bool force_refresh, const std::string& target_version, bool allow_downgrade) {
  try {
    _set_job(OJson{{"status", "downloading"}, {"message", "Checking manifest…"}, {"progress", 1}});
    OJson status;
    if (!target_version.empty()) {
      status = build_status_for_version(target_version);
      _set_job(OJson{{"log_line", "Target version: " + target_version}});
      if (target_version == base::APP_VERSION)
        throw UpdateError("Selected version is already installed.", "update_none");
      // A named version that is not newer needs `allow_downgrade`. The equal case was refused just
      // above, so what is left here is an older one.
      if (!allow_downgrade && !_version_gt(target_version, base::APP_VERSION))
        throw UpdateError("Refusing to install an older version without allow_downgrade.", "update_none");
    } else {
      status = get_update_status(force_refresh);
      if (!(status.contains("update_available") && status["update_available"] == true))
        throw UpdateError("No newer version in the manifest.", "update_none");
    }
    // The chosen version is shown when the status names one, otherwise the newest version the
    // manifest offers.
    std::string latest = text_of(status, "target_version");
    if (latest.empty()) latest = text_of(status, "latest_version");
    _set_job(OJson{{"latest_version", latest}});
    // Recording the current version in the history is a side matter, so its failure does not stop
    // the update.
    try {
      ensure_current_in_history(get_persisted_channel());
    } catch (const std::exception&) {
    }
    const OJson probe = probe_apply(status);
    _set_job(OJson{{"mode", text_of(probe, "mode")}});
    // Compared with true explicitly, so a missing or non-boolean "supported" counts as not
    // supported.
    if (!(probe.contains("supported") && probe["supported"] == true)) {
      const std::string detail = text_of(probe, "detail");
      const std::string cmd = text_of(probe, "enable_cmd");
      if (!detail.empty()) _set_job(OJson{{"log_line", detail}});
      if (!cmd.empty()) _set_job(OJson{{"log_line", "Enable: " + cmd}});
      const std::string reason = text_of(probe, "reason_key");
      // With a reason key and a detail the text reads like "update_docker_needs_sock: .env missing
      // in /host-compose".
      std::string message = reason.empty() ? "One-click update is not available." : reason;
      if (!detail.empty()) message += ": " + detail;
      throw UpdateError(message, reason);
    }
    // The distribution named by the status goes before the one this program was built for, by the
    // same rule as in probe_apply, so the probe and the installer agree.
    std::string dist = text_of(status, "distribution");
    if (dist.empty()) dist = base::DISTRIBUTION_CHANNEL();
    std::string restart_text;
    // Installing restarts the panel: never while a backup, restore or migration runs.
    if (const std::string running = docker::running_operations_text(); !running.empty())
      throw UpdateError("Operations are running; the panel is not restarted until they end: " + running,
                        "update_jobs_running");
    if (dist == "windows") {
      _run_windows(status, probe);
      restart_text = RESTART_TEXT_WINDOWS;
    } else {
      _run_docker(status, target_version);
      restart_text = RESTART_TEXT_DOCKER;
    }
    // Reached only when the platform's step returned without throwing. "restarting" is the last
    // state this process writes for a successful run; the new program starts with no job.
    _set_job(OJson{{"status", "restarting"},
                   {"progress", 100},
                   {"restarting", true},
                   {"message", restart_text},
                   {"finished", now_seconds()}});
  } catch (const ChecksumMismatch& e) {
    spdlog::warn("in-app update checksum: {}", e.what());
    _fail(e.what(), e.reason_key());
  } catch (const UpdateError& e) {
    spdlog::warn("in-app update: {}", e.what());
    _fail(e.what(), e.reason_key());
  } catch (const util::DotenvError& e) {
    spdlog::warn("in-app update: {}", e.what());
    _fail(e.what(), e.reason_key());
  } catch (const std::exception& e) {
    // Other exceptions carry no reason key, so the job shows their text alone.
    spdlog::error("in-app update failed: {}", e.what());
    _fail(e.what(), "");
  }
}

// ---- artifacts, download, checksum ----

fs::path _windows_updates_dir() {
  std::string pd = util::environment_get("ProgramData").value_or("");
  if (pd.empty()) pd = "C:\\ProgramData";
  const fs::path dir = fs::path(pd) / "Brenmoor" / "updates";
  fs::create_directories(dir);
  return dir;
}

fs::path _updates_dir() {
  if (base::DISTRIBUTION_CHANNEL() == "windows") return _windows_updates_dir();
  // A container keeps its downloads in the panel's staging folder, never in TMPDIR.
  fs::path dir;
  // KELTO_TEMP_DIR wins, then KELTO_DATA_DIR with "tmp" below it, then the program's own folder. A
  // value of blanks counts as unset because of the trim.
  const std::string temp = util::trim(util::environment_get("KELTO_TEMP_DIR").value_or(""));
  const std::string data = util::trim(util::environment_get("KELTO_DATA_DIR").value_or(""));
  if (!temp.empty())
    dir = fs::path(temp) / "updates";
  else if (!data.empty())
    dir = fs::path(data) / "tmp" / "updates";
  else
    dir = base::platform::program_dir() / "temp" / "updates";
  fs::create_directories(dir);
  // Downloads wait here before they load: only the panel's own account may reach them.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

OJson parse_windows_artifact(const OJson& status) {
  const OJson s = section(status, "windows");
  OJson out = OJson::object();
  out["download_url"] = text_of(s, "download_url");
  // Lower case here lets the digest be compared directly with the hex text computed later.
  out["sha256"] = util::lower_ascii(text_of(s, "sha256"));
  out["filename"] = text_of(s, "filename");
  return out;
}

OJson parse_docker_artifact(const OJson& status) {
  const OJson s = section(status, "docker");
  OJson out = OJson::object();
  out["image"] = text_of(s, "image");
  out["compose_package_url"] = text_of(s, "compose_package_url");
  out["sha256"] = util::lower_ascii(text_of(s, "sha256"));
  out["filename"] = text_of(s, "filename");
  out["pull_command"] = text_of(s, "pull_command");
  return out;
}

// Only the last part of a name is kept, so "..\x\pkg.zip" from a manifest gives "pkg.zip" and
// stays in the work folder. The name from the manifest is tried first, then the end of the URL
// path, then the fallback; "." and ".." count as empty.
std::string _artifact_file_name(const std::string& filename, const std::string& url, const std::string& fallback) {
  auto last = [](std::string s) {
    const size_t p = s.find_last_of("/\\");
    if (p != std::string::npos) s = s.substr(p + 1);
    return s == "." || s == ".." ? std::string() : s;
  };
  std::string name = last(filename);
  if (name.empty()) name = last(url_without_query(url));
  return name.empty() ? fallback : name;
}

// Streams the body into a temporary file beside `dest`, which gets its final name only at the
// commit. Failures of the transfer become an UpdateError with the reason key
// "update_download_failed".
void _download(const std::string& url, const fs::path& dest, const ProgressCb& progress, long timeout) {
  fs::create_directories(dest.parent_path());
  const fs::path part = dest.string() + ".part";
  const std::string shown = url_without_query(url);
  std::optional<util::AtomicFile> out;  // a failed transfer leaves no .part behind
  std::uint64_t total = 0, done = 0;
  try {
    HttpGetOptions o;
    o.connect_timeout_s = 30;
    o.timeout_s = 0;
    o.low_speed_time_s = timeout;
    // A stopping process ends the transfer at once instead of waiting for it.
    o.stop = [] { return util::background_work().stopping(); };
    http_get_stream(
        url, o,
        [&](std::uint64_t length) {
          total = length;
          try {
            // Opened only when the length callback comes, so an unset `out` afterwards means that
            // no answer arrived.
            out.emplace(dest, ".part", 0600);
          } catch (const std::exception&) {
            throw std::runtime_error("cannot write " + part.string());
          }
        },
        [&](const char* data, size_t n) {
          try {
            out->write(std::string_view(data, n));
          } catch (const std::exception&) {
            throw std::runtime_error("cannot write " + part.string());
          }
          done += n;
          // An unknown length stays 0 and gives no progress, which also avoids dividing by zero.
          if (progress && total) {
            // The download fills 5 to 85 of the job's scale: at half the bytes the job stands at
            // 45 while the text says 50%. The cap of 89 matters when more bytes arrive than were
            // announced.
            const int pct = std::min(89, static_cast<int>(5 + 80.0 * static_cast<double>(done) / total));
            progress(pct, "Downloading update… " + std::to_string(done * 100 / total) + "%");
          }
        });
  } catch (const std::exception& e) {
    throw UpdateError("Download failed (" + shown + "): " + e.what(), "update_download_failed");
  }
  if (!out) throw UpdateError("Download failed (" + shown + "): empty answer", "update_download_failed");
  try {
    out->commit();
  } catch (const std::exception&) {
    throw std::runtime_error("cannot write " + part.string());
  }
}

std::string sha256_file(const fs::path& path, size_t chunk) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Read in pieces, so a large package does not have to fit in memory; a chunk of 0 falls back to
  // 1 MiB.
  std::string buf(chunk ? chunk : 1048576, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the failure state, yet gcount() still holds
    // its bytes. They must be hashed before the loop tests the stream.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // bad() and not fail(), because reaching the end of the file sets the fail bit as well.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return util::hex_encode(std::string(reinterpret_cast<char*>(md), len));
}

// Returns the file's actual digest. With no expected value it throws when `required` is set;
// otherwise the digest is returned without a comparison, so only a required call proves anything
// about the file.
std::string verify_sha256(const fs::path& path, const std::string& expected, bool required) {
  const std::string want = util::lower_ascii(util::trim(expected));
  if (want.empty()) {
    if (required)
      throw UpdateError("Manifest is missing SHA256 — refusing to run the installer.", "update_checksum_mismatch");
    return sha256_file(path);
  }
  const std::string got = util::lower_ascii(sha256_file(path));
  if (got != want)
    throw ChecksumMismatch("Checksum mismatch — installer was not run. expected=" + want + " actual=" + got);
  return got;
}

// ---- apply probe ----

OJson docker_apply_status() {
  // Collects the problems instead of stopping at the first. The folder checks form one chain, so
  // at most one of them is reported; the socket is checked on its own, and both texts are joined
  // with "; ".
  OJson out = OJson::object();
  if (base::DISTRIBUTION_CHANNEL() != "docker") {
    out["ready"] = false;
    out["detail"] = "not docker";
    out["enable_cmd"] = "";
    return out;
  }
  std::vector<std::string> problems;
  const std::string d = docker::compose_dir();
  // The overloads with an error code do not throw; a path that cannot be examined counts as
  // missing.
  std::error_code ec;
  if (d.empty())
    problems.push_back("KELTO_COMPOSE_DIR is unset — compose must mount the install dir at /host-compose");
  else if (!fs::is_directory(d, ec))
    problems.push_back("compose dir not mounted: " + d);
  else if (!fs::is_regular_file(fs::path(d) / ".env", ec))
    problems.push_back(".env missing in " + d);
  const std::string sock = docker::docker_socket_path();
  if (!docker::docker_socket_usable(sock))
    problems.push_back("cannot talk to Docker Engine at " + sock +
                       " — mount /var/run/docker.sock and run the container as root (the image user is non-root)");
  out["ready"] = problems.empty();
  std::string detail;
  for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
  out["detail"] = detail;
  out["enable_cmd"] = problems.empty() ? "" : DOCKER_ENABLE_CMD;
  return out;
}

bool docker_self_update_ready() { return docker_apply_status().value("ready", false); }

OJson probe_apply(const OJson& status) {
  std::string dist = text_of(status, "distribution");
  if (dist.empty()) dist = base::DISTRIBUTION_CHANNEL();
  if (dist == "windows") return windows_probe(windows_platform());
  const OJson st = docker_apply_status();
  OJson out = OJson::object();
  const bool ready = st.value("ready", false);
  out["supported"] = ready;
  // The mode is filled in even when the update is not supported, so the job can show which way is
  // left.
  out["mode"] = ready ? "docker_socket" : "docker_zip_fallback";
  out["reason_key"] = ready ? "" : "update_docker_needs_sock";
  out["detail"] = ready ? "" : text_of(st, "detail");
  std::string cmd = text_of(st, "enable_cmd");
  out["enable_cmd"] = ready ? "" : (cmd.empty() ? DOCKER_ENABLE_CMD : cmd);
  return out;
}

// ---- container image update ----

namespace {

// The version of "...Brenmoor-app-<digits and dots>.tar", or "" (read by hand: a regular
// expression recurses once per character of a hostile name).
std::string tar_name_version(const std::string& name, bool any_case) {
  static constexpr std::string_view prefix = "Brenmoor-app-", suffix = ".tar";
  // At least one character must lie between prefix and suffix: 13 + 4 + 1 makes 18 the shortest
  // name that is looked at.
  if (name.size() > 4096 || name.size() < prefix.size() + suffix.size() + 1) return "";
  const auto same = [&](std::size_t at, std::string_view what) {
    for (std::size_t i = 0; i < what.size(); ++i) {
      char a = name[at + i], b = what[i];
      if (any_case) a = static_cast<char>(std::tolower(static_cast<unsigned char>(a))),
                    b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
      if (a != b) return false;
    }
    return true;
  };
  const std::size_t end = name.size() - suffix.size();
  if (!same(end, suffix)) return "";
  // "Brenmoor-app-1.4.2.tar" has `end` at 18 and gives the five characters from 13, "1.4.2". In
  // "Brenmoor-app-x-Brenmoor-app-2.0.tar" the first prefix is followed by letters, so the search
  // goes on and the second gives "2.0". The loop condition keeps the middle part from being empty.
  for (std::size_t q = 0; q + prefix.size() < end; ++q) {
    if (!same(q, prefix)) continue;
    const std::string middle = name.substr(q + prefix.size(), end - q - prefix.size());
    if (std::all_of(middle.begin(), middle.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
      return middle;
  }
  return "";
}

}  // namespace

// Accepts any letter case, while the search inside the ZIP takes only the exact spelling.
std::string _version_from_tar_name(const std::string& name) { return tar_name_version(name, true); }

// Picks the member with the highest version, checks its name and size, and writes that one below
// `dest`. On an error the partly written file is removed by the guard; on success the path is
// returned and the caller owns the file.
fs::path _extract_app_tar(const fs::path& zip_path, const fs::path& dest, std::uint64_t max_bytes) {
  int err = 0;
  // zip_discard closes the archive without writing anything back, which suits a file opened only
  // for reading.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &err), zip_discard);
  if (!za) throw UpdateError("The update package is not a readable ZIP file.");
  struct Candidate {
    zip_uint64_t index;
    std::string name;
    std::string version;
  };
  std::vector<Candidate> found;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string name = raw, slashed = raw;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Only the last part of the name is matched, so the archive may hold the tar in a sub-folder.
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, the whole name.
    const std::string base_name = slashed.substr(slashed.find_last_of('/') + 1);
    if (auto v = tar_name_version(base_name, false); !v.empty())
      found.push_back({static_cast<zip_uint64_t>(i), name, v});
  }
  if (found.empty()) throw UpdateError("ZIP does not contain Brenmoor-app-*.tar");
  // Newest first; the stable sort leaves members of equal version in archive order, so the choice
  // is repeatable.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return _version_gt(a.version, b.version);
  });
  const Candidate& pick = found.front();
  // Must come before the name is joined to `dest`, because clean_relative does not remove "..".
  if (has_unsafe_component(pick.name))
    throw UpdateError("The update package holds an unsafe member name: " + pick.name);
  zip_stat_t st;
  zip_stat_init(&st);
  // An early refusal that saves unpacking when the declared size is already over the limit.
  if (zip_stat_index(za.get(), pick.index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > max_bytes)
    throw UpdateError("The image archive in the update package is too large.");
  const fs::path out_path = dest / clean_relative(pick.name);
  fs::create_directories(out_path.parent_path());
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), pick.index, 0), zip_fclose);
  if (!zf) throw UpdateError("The update package cannot be read.");
  util::ScopedTempPath guard(out_path);
  {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + out_path.string());
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(::fdopen(fd, "wb"), std::fclose);
    std::string buf(1 << 20, '\0');
    std::uint64_t total = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(zf.get(), buf.data(), buf.size());
      if (got < 0) throw UpdateError("The update package cannot be read.");
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // The size in the directory is only a claim: the bytes written are counted.
      if (total > max_bytes) throw UpdateError("The image archive in the update package is too large.");
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got))
        throw std::runtime_error("cannot write " + out_path.string());
    }
    // Buffered data may fail to reach the disk only now, and the fclose in the deleter has no way
    // to report it.
    if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + out_path.string());
  }
  // From here the guard no longer deletes the file. The block above has already closed it, so it
  // is complete for the reader.
  guard.release();
  return out_path;
}

namespace {

std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
  return out;
}

// A missing key, a null and a non-object all read as one shared empty object, so lookups can be
// nested without checks. The result is a reference into `j`: it must be copied or used before a
// temporary `j` goes away.
const Json& member(const Json& j, const char* key) {
  static const Json empty = Json::object();
  return j.is_object() && j.contains(key) && !j[key].is_null() ? j[key] : empty;
}

// A pull is proven by the digest the engine records for the image, not by the pull's status.
std::string pinned_pulled_image(const docker::DockerEngine& engine, const std::string& image, const std::string& want) {
  // The engine lists digests as "name@sha256:hex". The end is compared in lower case with the
  // wanted digest, and something must stand before the "@". The matching entry is returned instead
  // of the tag, so the new container is bound to exactly this content even if the tag moves later.
  const Json info = engine.inspect_image(image);
  const std::string suffix = "@sha256:" + want;
  for (const auto& d : string_list(member(info, "RepoDigests")))
    if (d.size() > suffix.size() && util::lower_ascii(d.substr(d.size() - suffix.size())) == suffix) return d;
  throw ChecksumMismatch("Checksum mismatch — the pulled image " + image + " does not have the digest sha256:" +
                         want + " that the manifest names.");
}

}  // namespace

// Gets the new image into the engine, by package or by pull, and then starts the helper that swaps
// the containers. The package wins when the manifest offers both. Nothing about the running
// container is changed before the helper is spawned.
void _run_docker(const OJson& status, const std::string& target_version) {
  const OJson art = parse_docker_artifact(status);
  const std::string channel_version = _channel_package_version(art, "docker", "");
  if (!channel_version.empty()) {
    // A chosen target may be older (a rollback); only the running version itself is a no-op.
    const bool same = !_version_gt(channel_version, base::APP_VERSION) && !_version_gt(base::APP_VERSION, channel_version);
    // While 2.0 runs and no target is named, both 2.0 and 1.9 are refused; with a target only 2.0
    // is. Equal means that neither version is greater than the other.
    if (target_version.empty() ? !_version_gt(channel_version, base::APP_VERSION) : same)
      throw UpdateError("Docker channel still offers " + channel_version + "; current is " + base::APP_VERSION +
                            ". Refuse no-op update (hybrid manifest).",
                        "update_not_newer");
  }
  const docker::DockerEngine engine(docker::docker_socket_path(), DOWNLOAD_TIMEOUT);
  const std::string manifest_image = text_of(art, "image");
  const std::string package_url = text_of(art, "compose_package_url");
  const std::string want = text_of(art, "sha256");
  // Sixteen random bytes give a folder name of 32 hex digits, so runs do not meet each other's
  // leftovers.
  const fs::path work = _updates_dir() / util::hex_encode(util::random_bytes(16));
  // Set up before the folder exists, so a failure in the next lines cleans up as well. By the time
  // it removes the package, the engine has loaded the image.
  FolderGuard guard{work};
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
  std::string new_image;
  if (!package_url.empty()) {
    const fs::path pkg = work / _artifact_file_name(text_of(art, "filename"), package_url, "Brenmoor-Docker.zip");
    _set_job(OJson{{"status", "downloading"}});
    _download(package_url, pkg, _job_progress);
    _set_job(OJson{{"status", "verifying"}, {"progress", 82}, {"message", "Verifying checksum…"}});
    verify_sha256(pkg, want, true);
    // Checked again right before the package is opened: the file may have changed meanwhile.
    verify_sha256(pkg, want, true);
    const fs::path tar = _extract_app_tar(pkg, work);
    const std::string tar_version = _version_from_tar_name(tar.filename().string());
    if (!tar_version.empty()) {
      // The same rule as for the channel, now applied to the version inside the package, which may
      // differ from what the manifest says.
      const bool same = !_version_gt(tar_version, base::APP_VERSION) && !_version_gt(base::APP_VERSION, tar_version);
      if (target_version.empty() ? !_version_gt(tar_version, base::APP_VERSION) : same)
        throw UpdateError("Package contains Brenmoor-app-" + tar_version + ".tar but current is " +
                              base::APP_VERSION + ".",
                          "update_not_newer");
    }
    _set_job(OJson{{"status", "installing"}, {"progress", 85}, {"message", "Loading Docker image…"}});
    const std::string loaded = engine.load_image(
        tar, [](int p, const std::string& m) { _job_progress(85 + static_cast<int>(p * 0.08), m); });
    // When the load reports no image name, the tag from the manifest is used.
    new_image = loaded.empty() ? manifest_image : loaded;
  } else if (!manifest_image.empty()) {
    // Tested before the pull, since without a digest there would be nothing to prove the pulled
    // image with.
    if (want.empty())
      throw UpdateError("Manifest is missing SHA256 — refusing to run the installer.", "update_checksum_mismatch");
    _set_job(OJson{{"status", "installing"}, {"progress", 40}, {"message", "docker pull " + manifest_image}});
    engine.pull_image(manifest_image, _job_progress);
    new_image = pinned_pulled_image(engine, manifest_image, want);
  } else {
    throw UpdateError("Manifest has neither Docker ZIP nor image tag.");
  }
  if (new_image.empty()) throw UpdateError("Could not determine the new Docker image tag.");
  // The swap stops this container: asked again here, after the download, right before it.
  if (const std::string running = docker::running_operations_text(); !running.empty())
    throw UpdateError("Operations are running; the panel is not restarted until they end: " + running,
                      "update_jobs_running");
  // .env names the new image only once the new container runs (the helper writes it then and puts
  // it back if the swap rolls back), so a failed update never leaves the next start on it.
  _set_job(OJson{{"log_line", "KELTO_IMAGE=" + new_image + " once the new container runs (Fernet untouched)"}});
  const auto self_info = docker::find_self_container(engine);
  std::string target;
  if (self_info) {
    // Docker reports container names with a leading slash, which is stripped below before the name
    // goes to the helper.
    target = member(*self_info, "Name").is_string() ? member(*self_info, "Name").get<std::string>() : "";
    while (!target.empty() && target.front() == '/') target.erase(0, 1);
  }
  if (target.empty()) target = "brenmoor";
  _spawn_docker_helper(engine, self_info, target, new_image);
  _set_job(OJson{{"message", RESTART_TEXT_DOCKER}, {"log_line", "spawned docker helper container"}});
}

// Builds the create request for the helper: the new image, started with the helper flag, with the
// engine socket, the log folder and the .env folder mounted as the panel has them. What the helper
// must know travels in environment variables that docker_recreate_main reads.
nlohmann::ordered_json _helper_body(const docker::DockerEngine& engine, const std::optional<Json>& self_info,
                                    const std::string& target, const std::string& image) {
  std::vector<std::string> binds;
  std::string user;
  std::string log_file;
  if (self_info) {
    // Of the panel's binds only the socket is passed on; its data folders stay out of the helper.
    for (const auto& b : string_list(member(member(*self_info, "HostConfig"), "Binds")))
      if (b.find("docker.sock") != std::string::npos) binds.push_back(b);
    const Json& u = member(member(*self_info, "Config"), "User");
    user = u.is_string() ? u.get<std::string>() : "";
    // The helper's log lands in the panel's own log folder, so a failed swap leaves its trace.
    const fs::path logs = log_dir();
    if (!logs.empty())
      for (const auto& m : member(*self_info, "Mounts")) {
        const std::string dst = m.value("Destination", ""), src = m.value("Source", "");
        // Only a mount whose destination is exactly the log folder counts; without one the helper
        // gets no log path.
        if (!dst.empty() && !src.empty() && fs::path(dst) == logs) {
          binds.push_back(src + ":" + dst);
          log_file = (logs / "in-app-update.log").string();
        }
      }
  }
  if (std::none_of(binds.begin(), binds.end(), [](const std::string& b) { return b.find("docker.sock") != std::string::npos; }))
    binds.insert(binds.begin(), "/var/run/docker.sock:/var/run/docker.sock");
  Json entry, cmd = Json::array();
  try {
    // `cfg` is a copy on purpose: a reference would point into the temporary inspect result, which
    // is gone after this line.
    const Json cfg = member(engine.inspect_image(image), "Config");
    entry = member(cfg, "Entrypoint");
    // member() gives an empty object for a missing entry point; it is turned into null so that the
    // tests below see "none".
    if (entry.is_object()) entry = nullptr;
    cmd = member(cfg, "Cmd").is_array() ? member(cfg, "Cmd") : Json::array();
  } catch (const docker::DockerEngineError&) {
    entry = Json::array({"/app/brenmoor"});
    cmd = Json::array();
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Image"] = image;
  // With an entry point the flag replaces the image's Cmd and becomes its only argument. Without
  // one the program itself stands in Cmd, so the flag is appended there.
  if (entry.is_array() && !entry.empty()) {
    body["Entrypoint"] = entry;
    body["Cmd"] = Json::array({std::string(_HELPER_FLAG)});
  } else {
    body["Entrypoint"] = entry.is_array() ? entry : Json(nullptr);
    Json c = cmd;
    c.push_back(std::string(_HELPER_FLAG));
    body["Cmd"] = c;
  }
  // The helper reaches the engine where the inherited socket bind puts it inside the container.
  std::string sock;
  for (const auto& b : binds)
    if (b.find("docker.sock") != std::string::npos) {
      const size_t c = b.find(':');
      // The path inside the container lies between the first and second colon:
      // "/run/d/docker.sock:/var/run/docker.sock:ro" gives "/var/run/docker.sock". Without a
      // second colon the rest of the text is taken.
      if (c != std::string::npos) sock = b.substr(c + 1, b.find(':', c + 1) == std::string::npos ? std::string::npos : b.find(':', c + 1) - c - 1);
      break;
    }
  if (sock.empty()) sock = util::trim(util::environment_get("KELTO_DOCKER_SOCK").value_or(""));
  if (sock.empty()) sock = "/var/run/docker.sock";
  std::vector<std::string> env = {"KELTO_UPDATE_TARGET=" + target, "KELTO_UPDATE_IMAGE=" + image,
                                  "KELTO_DOCKER_SOCK=" + sock, "KELTO_IN_DOCKER=1"};
  if (!log_file.empty()) env.push_back("KELTO_UPDATE_LOG=" + log_file);
  // The install's .env reaches the helper at the panel's own path, so it can name the new image
  // there once the swap has proved itself.
  const std::string cdir = docker::compose_dir();
  std::error_code ec;
  if (!cdir.empty() && fs::is_regular_file(fs::path(cdir) / ".env", ec)) {
    std::string bind = cdir + ":" + cdir;  // the panel runs on the host: the path is the host's
    if (self_info) {
      std::size_t best = 0;
      for (const auto& m : member(*self_info, "Mounts")) {
        const std::string dst = m.value("Destination", ""), src = m.value("Source", "");
        // Tells whether the mount contains the compose folder. For "/host-compose/panel" a mount
        // at "/host-compose" gives "panel", while one at "/data" gives a path starting with ".."
        // and is skipped.
        const fs::path rel = fs::path(cdir).lexically_relative(dst);
        if (dst.empty() || src.empty() || rel.empty() || *rel.begin() == "..") continue;
        // The longest destination wins, because a deeper mount hides the one above it. The whole
        // mount is bound at its own path, so the .env file has the same path in the helper as in
        // the panel.
        if (dst.size() > best) {
          best = dst.size();
          bind = src + ":" + dst;
        }
      }
    }
    binds.push_back(bind);
    env.push_back("KELTO_UPDATE_ENV_FILE=" + (fs::path(cdir) / ".env").string());
  }
  body["Env"] = env;
  // The helper runs as the panel's own user: root only when the panel's container is so configured.
  if (!user.empty()) body["User"] = user;
  nlohmann::ordered_json host = nlohmann::ordered_json::object();
  host["Binds"] = binds;
  // Docker deletes the helper when it exits, so its output lasts only in the mounted log file.
  host["AutoRemove"] = true;
  // No network is needed: the engine is reached through the mounted socket.
  host["NetworkMode"] = "none";
  body["HostConfig"] = host;
  return body;
}

void _spawn_docker_helper(const docker::DockerEngine& engine, const std::optional<Json>& self_info,
                          const std::string& target, const std::string& image) {
  try {
    // A helper left from an earlier run would hold the name and make the create fail. Usually
    // there is none, so the error is ignored.
    engine.remove_container(UPDATE_HELPER_NAME, true);
  } catch (const std::exception&) {
  }
  const auto body = _helper_body(engine, self_info, target, image);
  engine.create_container(UPDATE_HELPER_NAME, body);
  engine.start_container(UPDATE_HELPER_NAME);
  // "Restarting" is said only once the helper really runs: it waits 2 s before it touches anything.
  try {
    const Json info = engine.inspect_container(UPDATE_HELPER_NAME);
    if (member(member(info, "State"), "Running") == true) return;
  } catch (const std::exception&) {
  }
  throw UpdateError("The update helper container ended before it took over.");
}

// Replaces `target` with a container of the same settings on the new image. The old one is parked
// under another name and not deleted until the new one has proved itself. Returns 0 on success and
// 1 after a failure, when a rollback was tried.
int _swap_container(const docker::DockerEngine& engine, const std::string& target, const std::string& image,
                    const std::string& env_file) {
  const std::string parked = target + std::string(_PREUPDATE_SUFFIX);
  // Read before anything is stopped: if this throws, the old container is still running untouched,
  // and the exception goes to the caller.
  const Json info = engine.inspect_container(target);
  const auto body = docker::spec_from_inspect(info, image);
  bool renamed = false;
  std::optional<std::string> env_before;  // set once .env names the new image
  try {
    engine.stop_container(target, 25);
    try {
      // A parked container from an earlier swap would block the rename; mostly there is none.
      engine.remove_container(parked, true);
    } catch (const std::exception&) {
    }
    engine.rename_container(target, parked);
    // Tells the rollback whether `target` still means the old container or perhaps a new one.
    renamed = true;
    engine.create_container(target, body);
    engine.start_container(target);
    // Started is not proof: a new program that ends at once must not replace the old one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (member(member(engine.inspect_container(target), "State"), "Running") != true)
      throw std::runtime_error("the new container does not keep running");
    if (!env_file.empty()) {
      const std::string before = util::read_file(env_file);
      util::set_dotenv_value(env_file, "KELTO_IMAGE", image);
      // Set only after the file was changed, so the rollback does not rewrite a file that was left
      // alone.
      env_before = before;
      spdlog::info("docker in-app update: KELTO_IMAGE={} in {}", image, env_file);
    }
    engine.remove_container(parked, true);
    spdlog::info("docker in-app update: {} -> {}", target, image);
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("docker recreate failed: {}", e.what());
    // The .env file goes back first, so that it names the old image again before the old container
    // is started.
    if (env_before) {
      try {
        util::restore_dotenv_text(env_file, *env_before);
      } catch (const std::exception& e2) {
        spdlog::error("docker recreate: .env could not be put back: {}", e2.what());
      }
    }
    try {
      // After the rename the name may belong to a half-made new container, which has to go before
      // the old one can take it back. Without the rename the old container was at most stopped,
      // and starting it is enough.
      if (renamed) {
        try {
          engine.remove_container(target, true);
        } catch (const std::exception&) {
        }
        engine.rename_container(parked, target);
      }
      engine.start_container(target);
    } catch (const std::exception& e2) {
      spdlog::error("rollback of {} failed: {}", target, e2.what());
    }
    return 1;
  }
}

// Entry point of the helper container. The exit code is 0 after a swap, 1 when the swap failed, 2
// without an image name and 3 when the target could not be inspected.
int docker_recreate_main() {
  const std::string log_file = util::trim(util::environment_get("KELTO_UPDATE_LOG").value_or(""));
  if (!log_file.empty()) {
    try {
      // Writes to the file and to stderr. Flushing at info level keeps each such line on disk even
      // if the process ends abruptly.
      auto logger = std::make_shared<spdlog::logger>(
          "update-helper", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file),
                                                   std::make_shared<spdlog::sinks::stderr_sink_mt>()});
      logger->flush_on(spdlog::level::info);
      spdlog::set_default_logger(logger);
    } catch (const std::exception& e) {
      // A log file that cannot be opened is no reason to give up; the default logger stays in
      // place.
      spdlog::warn("update helper log {}: {}", log_file, e.what());
    }
  }
  std::string target = util::environment_get("KELTO_UPDATE_TARGET").value_or("");
  if (target.empty()) target = "brenmoor";
  target = util::trim(target);
  const std::string image = util::trim(util::environment_get("KELTO_UPDATE_IMAGE").value_or(""));
  if (image.empty()) {
    spdlog::error("KELTO_UPDATE_IMAGE missing");
    return 2;
  }
  // Gives the panel time to see the helper running and to set its job to "restarting" before its
  // container is stopped.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const docker::DockerEngine engine(docker::docker_socket_path(), 180);
  try {
    return _swap_container(engine, target, image,
                           util::trim(util::environment_get("KELTO_UPDATE_ENV_FILE").value_or("")));
  } catch (const std::exception& e) {
    // Inspecting the target failed: nothing was changed.
    spdlog::error("docker recreate: {}", e.what());
    return 3;
  }
}

}  // namespace brenmoor::updates
