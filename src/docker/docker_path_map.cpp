#include "docker/docker_path_map.h"

#include <sys/stat.h>

#include "util/environment.h"
#include "util/text.h"

namespace brenmoor::docker {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_drive_start(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

bool is_drive_path(std::string_view p) {
  return is_drive_start(p) && p.size() >= 3 && (p[2] == '/' || p[2] == '\\');
}

std::string env_exact(const char* name) { return util::environment_get(name).value_or(""); }

// Backslashes to "/" and the trailing "/" removed; letters as they are.
std::string slash_form(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string backslashes_to_slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

bool in_docker_runtime(const std::filesystem::path& marker) {
  // An explicit "0" from the installer wins over the file probe (a panel run inside some other container).
  if (env_exact("KELTO_IN_DOCKER") == "0") return false;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return env_exact("KELTO_IN_DOCKER") == "1" || env_exact("KELTO_IGNORE_CONFIG_LOCAL") == "1";
}

std::string normalize_fs_path(std::string_view path) { return util::lower_ascii(slash_form(path)); }

bool looks_like_windows_or_unc_path(std::string_view path) {
  const std::string p = util::trim(path);
  if (p.empty()) return false;
  return is_drive_path(p) || starts_with(p, "\\\\") || starts_with(p, "//");
}

bool looks_like_host_fs_path(std::string_view path) {
  const std::string p = util::trim(path);
  if (p.empty()) return false;
  if (looks_like_windows_or_unc_path(p)) return true;
  return starts_with(p, "/") && !starts_with(p, "/app/");
}

std::string host_backup_path(const std::optional<std::string>& preferred) {
  const std::string from_host_path = util::trim(env_exact("KELTO_BACKUP_HOST_PATH"));
  const std::string from_dir = util::trim(env_exact("KELTO_BACKUP_DIR"));
  if (preferred) {
    if (auto p = util::trim(*preferred); !p.empty()) return p;
  }
  if (!from_host_path.empty()) return from_host_path;
  return from_dir;
}

bool is_container_backup_path(std::string_view path) {
  const std::string s = slash_form(path);
  return s == CONTAINER_BACKUP_ROOT || starts_with(s, std::string(CONTAINER_BACKUP_ROOT) + "/");
}

std::optional<std::string> _rel_under(std::string_view parent, std::string_view child) {
  const std::string p = slash_form(parent), c = slash_form(child);
  if (p.empty() || c.empty()) return std::nullopt;
  // A Windows drive or share ignores letter case; a Linux host folder does not.
  const bool fold = looks_like_windows_or_unc_path(parent) || is_drive_start(p) ||
                    parent.find('\\') != std::string_view::npos;
  const std::string pk = fold ? util::lower_ascii(p) : p, ck = fold ? util::lower_ascii(c) : c;
  if (pk == ck) return std::string();
  if (starts_with(ck, pk + "/")) return c.substr(p.size() + 1);
  return std::nullopt;
}

std::string to_container_path(std::string_view user_path, const std::optional<std::string>& host_path) {
  const std::string path = util::trim(user_path);
  if (path.empty() || !in_docker_runtime()) return path;
  if (starts_with(path, "s3://") || starts_with(path, "\\\\")) return path;
  if (starts_with(path, "//") && !starts_with(path, "//app/")) return path;
  if (is_container_backup_path(path)) return backslashes_to_slashes(path);
  const std::string host = host_backup_path(host_path);
  if (host.empty()) return path;
  const auto rel = _rel_under(host, path);
  if (!rel) return path;
  return rel->empty() ? std::string(CONTAINER_BACKUP_ROOT) : std::string(CONTAINER_BACKUP_ROOT) + "/" + *rel;
}

std::string to_display_path(std::string_view stored_path, const std::optional<std::string>& host_path) {
  const std::string path = util::trim(stored_path);
  if (path.empty() || !in_docker_runtime()) return path;
  if (starts_with(path, "s3://") || starts_with(path, "\\\\") || starts_with(path, "//")) return path;
  const std::string host = host_backup_path(host_path);
  if (host.empty() || !is_container_backup_path(path)) return path;
  if (slash_form(path) == CONTAINER_BACKUP_ROOT) return host;
  std::string rel = backslashes_to_slashes(path).substr(CONTAINER_BACKUP_ROOT.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (host.find('\\') != std::string::npos || is_drive_start(host)) {
    std::string base = host;
    for (auto& c : base)
      if (c == '/') c = '\\';
    while (!base.empty() && base.back() == '\\') base.pop_back();
    if (rel.empty()) return base;
    for (auto& c : rel)
      if (c == '/') c = '\\';
    return base + "\\" + rel;
  }
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return rel.empty() ? base : base + "/" + rel;
}

std::pair<std::string, std::optional<std::string>> docker_path_for_access(
    std::string_view user_path, const std::optional<std::string>& host_path) {
  const std::string path = util::trim(user_path);
  if (path.empty()) return {"", std::string(REPOSITORY_PATH_REQUIRED)};
  if (!in_docker_runtime()) return {path, std::nullopt};
  // A share is reached over the network by the panel itself, not through the bound folder.
  if (starts_with(path, "\\\\") || (starts_with(path, "//") && !starts_with(path, "//app/")))
    return {path, std::nullopt};
  std::string mapped = to_container_path(path, host_path);
  if (looks_like_host_fs_path(path) && !is_container_backup_path(mapped))
    return {mapped, std::string(HOST_PATH_NOT_MOUNTED)};
  return {mapped, std::nullopt};
}

std::string format_host_path_for_env(std::string_view path) {
  std::string p = util::trim(path);
  while (!p.empty() && p.front() == '"') p.erase(0, 1);
  while (!p.empty() && p.back() == '"') p.pop_back();
  while (!p.empty() && p.front() == '\'') p.erase(0, 1);
  while (!p.empty() && p.back() == '\'') p.pop_back();
  if (p.empty()) return "";
  if (is_drive_path(p) || p.find('\\') != std::string::npos) return backslashes_to_slashes(p);
  return p;
}

std::optional<std::tuple<std::string, std::string, std::string>> split_bind_for_container(
    std::string_view bind, std::string_view container_path) {
  const std::string b = util::trim(bind);
  const std::string marker = std::string(1, ':').append(container_path);
  const size_t at = b.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string host = b.substr(0, at);
  const std::string rest = b.substr(at + 1);
  if (rest == container_path) return std::make_tuple(host, std::string(container_path), std::string());
  if (starts_with(rest, std::string(container_path) + ":"))
    return std::make_tuple(host, std::string(container_path), rest.substr(container_path.size() + 1));
  return std::nullopt;
}

std::vector<std::string> replace_backup_bind(const std::vector<std::string>& binds, std::string_view new_host,
                                             std::string_view container_path) {
  const std::string host = format_host_path_for_env(new_host);
  std::vector<std::string> out;
  bool matched = false;
  for (const auto& entry : binds) {
    auto parts = split_bind_for_container(entry, container_path);
    if (!parts) {
      out.push_back(entry);
      continue;
    }
    matched = true;
    const std::string& mode = std::get<2>(*parts);
    out.push_back(host + ":" + std::string(container_path) + (mode.empty() ? "" : ":" + mode));
  }
  if (!matched) out.push_back(host + ":" + std::string(container_path));
  return out;
}

std::vector<std::string> set_env_list_value(const std::vector<std::string>& env_list, std::string_view key,
                                            std::string_view value) {
  const std::string prefix = std::string(key) + "=";
  std::vector<std::string> out;
  for (const auto& e : env_list)
    if (!starts_with(e, prefix)) out.push_back(e);
  out.push_back(prefix + std::string(value));
  return out;
}

}  // namespace brenmoor::docker
