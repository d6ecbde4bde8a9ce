#include "app/settings/host_paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/translations.h"
#include "docker/docker_path_map.h"
#include "metadata/settings_store.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace fs = std::filesystem;

namespace {

// Through the locked environment, so run-time changes (its overlay) count at once.
std::string env_or_empty(const char* name) { return util::trim(base::env_text(name)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_drive_path(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

// Lexical clean-up of a POSIX path: "//" and "." dropped, ".." taken back, no trailing "/".
std::string clean_posix(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string piece; std::getline(in, piece, '/');) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

bool in_docker_runtime() {
  // An explicit "0" from the installer wins over the file probe (a panel run inside some other container).
  if (env_or_empty("KELTO_IN_DOCKER") == "0") return false;
  std::error_code ec;
  if (fs::exists("/.dockerenv", ec)) return true;
  return env_or_empty("KELTO_IN_DOCKER") == "1" || env_or_empty("KELTO_IGNORE_CONFIG_LOCAL") == "1";
}

std::string host_backup_path(const std::optional<std::string>& preferred) {
  return docker::host_backup_path(preferred);
}

std::string _docker_backup_host_path() {
  std::optional<std::string> stored;
  try {
    stored = metadata::get_setting("docker", "backup_host_path");
  } catch (const std::exception&) {
  }
  return host_backup_path(stored);
}

std::string to_display_path(const std::string& stored, const std::optional<std::string>& host_folder) {
  const std::string p = util::trim(stored);
  if (starts_with(p, "s3://") || starts_with(p, "\\\\")) return p;
  if (!in_docker_runtime()) return p;
  const std::string root(CONTAINER_BACKUP_ROOT);
  if (p != root && !starts_with(p, root + "/")) return p;
  std::string host = host_folder && !host_folder->empty() ? *host_folder : host_backup_path();
  if (host.empty()) return p;
  std::string rel = p.substr(root.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) return host;
  const bool windows = _looks_like_windows_or_unc_path(host) || host.find('\\') != std::string::npos;
  const char sep = windows ? '\\' : '/';
  if (windows)
    for (auto& c : rel)
      if (c == '/') c = '\\';
  while (!host.empty() && (host.back() == '/' || host.back() == '\\')) host.pop_back();
  return host + sep + rel;
}

bool _looks_like_windows_or_unc_path(std::string_view path) { return docker::looks_like_windows_or_unc_path(path); }

std::pair<std::string, std::optional<std::string>> _repo_path_for_storage(const std::string& path,
                                                                          const std::string& lang) {
  const std::string p = util::trim(path);
  if (p.empty()) return {"", base::get_text(lang, "Repository path is required.")};
  if (!in_docker_runtime()) return {p, std::nullopt};
  const std::string lower = util::lower_ascii(p);
  if (starts_with(lower, "s3://") || starts_with(lower, "smb://")) return {p, std::nullopt};
  if (starts_with(p, "\\\\") || (starts_with(p, "//") && !starts_with(p, "//app/"))) return {p, std::nullopt};
  const std::string root(CONTAINER_BACKUP_ROOT);
  if (p == root || starts_with(p, root + "/")) return {p, std::nullopt};
  // A host path: under the bound host folder it becomes the same place under /app/backups.
  const std::string host = _docker_backup_host_path();
  if (!host.empty()) {
    auto norm = [](std::string s) {
      for (auto& c : s)
        if (c == '\\') c = '/';
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    const std::string h = norm(host), q = norm(p);
    const bool windows = is_drive_path(h);
    const std::string hc = windows ? util::lower_ascii(h) : h, qc = windows ? util::lower_ascii(q) : q;
    if (qc == hc) return {root, std::nullopt};
    if (starts_with(qc, hc + "/")) return {root + q.substr(h.size()), std::nullopt};
  }
  const bool looks_host = is_drive_path(p) || starts_with(p, "\\\\") || starts_with(p, "//") ||
                          (starts_with(p, "/") && !starts_with(p, "/app/"));
  if (looks_host)
    return {"", base::get_text(lang,
                               "That folder is not the current backup folder on this computer ({host}). Change "
                               "the backup folder under Settings → Backup repositories, or use an SMB/UNC path "
                               "for network storage.",
                               {{"host", host.empty() ? base::get_text(lang, "not set") : host}})};
  return {p, std::nullopt};
}

bool is_refused_host_folder(const std::string& path) {
  std::string p = util::trim(path);
  if (p.empty()) return true;
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (is_drive_path(p)) {
    // A bare drive root ("C:/") holds the whole disk.
    std::string rest = clean_posix(p.substr(2));
    return rest == "/";
  }
  if (starts_with(p, "//")) return false;  // a share
  if (p.front() != '/') return false;
  const std::string c = clean_posix(p);
  if (c == "/") return true;
  static const char* const kSystem[] = {"/etc", "/usr", "/bin", "/sbin", "/boot", "/proc",
                                        "/sys", "/dev", "/root", "/var/lib/docker"};
  for (const char* s : kSystem)
    if (c == s || starts_with(c, std::string(s) + "/")) return true;
  // /lib, /lib32, /lib64, /libx32 and whatever else begins with "lib" at the top.
  return starts_with(c, "/lib");
}

std::string env_form_of_path(const std::string& path) { return docker::format_host_path_for_env(path); }

}  // namespace brenmoor::app::settings
