/*
 * Turns a folder or share typed by a user into the path that is stored, and decides whether it may
 * be used. Mapping between host and container paths is left to docker::docker_path_map; the
 * functions here add the stored setting, translated error texts and checks on the file system.
 * check_typed_repository ties them together: it maps the path first, then probes or makes a
 * missing local folder, and tests access last. is_refused_host_folder stands apart and works on
 * the text of the path alone.
 */
#include "app/settings/host_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/translations.h"
#include "docker/docker_path_map.h"
#include "metadata/settings_store.h"
#include "storage/repo_form.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cast matters: std::isalpha is undefined for negative char values, which bytes of non-ASCII
// paths can be. A bare "C:" without a separator does not count.
bool is_drive_path(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

// Lexical clean-up of a POSIX path: "//" and "." dropped, ".." taken back, no trailing "/".
std::string clean_posix(const std::string& path) {
  // Works as a stack: "/backup//x/../etc/." leaves "backup" and "etc", giving "/backup/etc". A
  // ".." with nothing left to take back is dropped, so "/../etc" becomes "/etc".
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

bool in_docker_runtime() { return docker::in_docker_runtime(); }

std::string host_backup_path(const std::optional<std::string>& preferred) {
  return docker::host_backup_path(preferred);
}

std::string _docker_backup_host_path() {
  // Stays empty when the settings store cannot be read, and the folder then comes from the
  // environment alone.
  std::optional<std::string> stored;
  try {
    stored = metadata::get_setting("docker", "backup_host_path");
  } catch (const std::exception&) {
  }
  return host_backup_path(stored);
}

std::string to_display_path(const std::string& stored, const std::optional<std::string>& host_folder) {
  return docker::to_display_path(stored, host_folder);
}

bool _looks_like_windows_or_unc_path(std::string_view path) { return docker::looks_like_windows_or_unc_path(path); }

std::pair<std::string, std::optional<std::string>> _repo_path_for_storage(const std::string& path,
                                                                          const std::string& lang) {
  // Must come first: a path refused as a root never reaches the mapping. An empty first member of
  // the pair goes with every error.
  if (auto refusal = storage::typed_root_refusal(path)) return {"", base::get_text(lang, *refusal)};
  // One rule for what is stored: the container path map's access decision.
  const std::string host = _docker_backup_host_path();
  auto [stored, error] = docker::docker_path_for_access(path, host.empty() ? std::nullopt : std::optional(host));
  if (!error) return {stored, std::nullopt};
  if (*error == docker::REPOSITORY_PATH_REQUIRED) return {"", base::get_text(lang, "Repository path is required.")};
  return {"", base::get_text(lang,
                             "That folder is not the current backup folder on this computer ({host}). Change "
                             "the backup folder under Settings → Backup repositories, or use an SMB/UNC path "
                             "for network storage.",
                             {{"host", host.empty() ? base::get_text(lang, "not set") : host}})};
}

std::optional<std::string> local_repository_folder_refusal(const std::string& path, const std::string& lang) {
  const fs::path wanted(path);
  std::error_code ec;
  // Climbs to the deepest folder that exists: for "/backup/a/b" with only "/backup" present, the
  // probe is made in "/backup". The root is its own parent, so the loop needs the break to end
  // there.
  fs::path probe_in = wanted;
  while (!probe_in.empty() && !fs::exists(probe_in, ec)) {
    if (probe_in == probe_in.parent_path()) break;
    probe_in = probe_in.parent_path();
  }
  // A relative path with no existing part climbs to an empty path and is refused here, as is one
  // whose deepest existing part is a file.
  if (probe_in.empty() || !fs::is_directory(probe_in, ec))
    return base::get_text(lang, "The repository folder {path} cannot be made: {what} is not a folder.",
                          {{"path", wanted.string()}, {"what", probe_in.string()}});
  // Making a real folder also finds read-only mounts, which permission bits would not show. The
  // process id keeps two processes from using the same probe name.
  const fs::path probe = probe_in / (".brenmoor-setup-probe-" + std::to_string(::getpid()));
  // create_directory returns false without an error code when the folder is already there; that
  // case is reported as "exists".
  if (!fs::create_directory(probe, ec) || ec)
    return base::get_text(lang, "The repository folder {path} cannot be made: {why}.",
                          {{"path", wanted.string()}, {"why", ec ? ec.message() : std::string("exists")}});
  fs::remove(probe, ec);
  return std::nullopt;
}

TypedRepositoryCheck check_typed_repository(const std::string& typed_path, const std::string& username,
                                            const std::string& password, const std::string& lang, bool make) {
  TypedRepositoryCheck out;
  if (util::trim(typed_path).empty()) {
    out.message = base::get_text(lang, "Repository path is required.");
    return out;
  }
  auto [stored, error] = _repo_path_for_storage(typed_path, lang);
  if (error) {
    out.message = *error;
    return out;
  }
  out.stored_path = stored;
  const auto repo = storage::Repository::at_root(stored, username, password);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // access test instead of being made as a folder.
  if (!repo.remote() && fs::path(stored).is_absolute() && !fs::exists(fs::symlink_status(stored, ec))) {
    // What setup makes, the settings make too, after the same check.
    if (auto refused = local_repository_folder_refusal(stored, lang)) {
      out.message = *refused;
      return out;
    }
    if (!make) {
      out.ok = true;
      out.message = base::get_text(lang, "The folder {path} does not exist yet; saving the repository makes it.",
                                   {{"path", stored}});
      return out;
    }
    // Makes all missing levels at once, then falls through to the access test, so a new folder is
    // tested like an old one.
    fs::create_directories(stored, ec);
    if (ec) {
      out.message = base::get_text(lang, "The repository folder {path} cannot be made: {why}.",
                                   {{"path", stored}, {"why", ec.message()}});
      return out;
    }
  }
  std::tie(out.ok, out.message) = repo.test_access(lang);
  return out;
}

bool is_refused_host_folder(const std::string& path) {
  std::string p = util::trim(path);
  if (p.empty()) return true;
  // From here on only "/" has to be compared, so "C:\" and "C:/" get the same answer.
  for (auto& c : p)
    if (c == '\\') c = '/';
  // The drive letter is cut off before the clean-up: "D:/x/.." leaves "/x/..", which becomes "/"
  // and is refused, while "D:/backup" leaves "/backup" and is accepted.
  if (is_drive_path(p)) {
    // A bare drive root ("C:/") holds the whole disk.
    std::string rest = clean_posix(p.substr(2));
    return rest == "/";
  }
  // Has to stand before clean_posix, which would merge the two slashes and turn the share
  // "//etc/x" into the system path "/etc/x".
  if (starts_with(p, "//")) return false;  // a share
  if (p.front() != '/') return false;
  const std::string c = clean_posix(p);
  if (c == "/") return true;
  static const char* const kSystem[] = {"/etc", "/usr", "/bin", "/sbin", "/boot", "/proc",
                                        "/sys", "/dev", "/root", "/var/lib/docker"};
  // The added "/" limits the match to whole folder names: "/etc/ssl" is refused, "/etcetera" is
  // not.
  for (const char* s : kSystem)
    if (c == s || starts_with(c, std::string(s) + "/")) return true;
  // /lib, /lib32, /lib64, /libx32 and whatever else begins with "lib" at the top.
  return starts_with(c, "/lib");
}

std::string env_form_of_path(const std::string& path) { return docker::format_host_path_for_env(path); }

}  // namespace brenmoor::app::settings
