// Repository root paths judged against the target installation's kind.
#include "base/env.h"
#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::installation_migration {

namespace {

constexpr const char* kDockerRoot = "/app/backups";

std::string windows_default_dir() {
  std::string base = base::env_get("ProgramData").value_or("");
  if (base.empty()) base = "C:\\ProgramData";
  if (base.back() != '\\' && base.back() != '/') base += '\\';
  return base + "Brenmoor\\backups";
}

// Buckets and shares are reached the same way from either kind of installation.
bool is_remote_root(const std::string& path) { return !storage::on_local_disk(path); }

Json decision(std::string path, bool automatic, bool needs_user, const char* note,
              const std::string& original) {
  return Json{{"path", std::move(path)},
              {"auto", automatic},
              {"needs_user", needs_user},
              {"note", note},
              {"original", original}};
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  return v.dump();
}

}  // namespace

std::string default_local_backup_dir(const std::optional<std::string>& distribution,
                                     const std::string& env_backup) {
  const std::string chosen =
      util::trim(!env_backup.empty() ? env_backup : base::env_get("KELTO_BACKUP_DIR").value_or(""));
  if (!chosen.empty()) return chosen;
  if (util::lower_ascii(distribution.value_or("")) == "docker") return kDockerRoot;
  return windows_default_dir();
}

bool _is_docker_path(const std::optional<std::string>& path) {
  std::string p = path.value_or("");
  for (char& c : p)
    if (c == '\\') c = '/';
  return p.rfind("/app/", 0) == 0 || p.rfind("/data/", 0) == 0 || p.rfind("/var/", 0) == 0;
}

bool re_win_path(const std::optional<std::string>& p) {
  const std::string s = p.value_or("");
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) &&
      static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':' && (s[2] == '\\' || s[2] == '/'))
    return true;
  return s.rfind("\\\\", 0) == 0;
}

bool _is_windows_path(const std::optional<std::string>& path) { return re_win_path(path.value_or("")); }

Json remap_repository_path(const std::optional<std::string>& path,
                           const std::optional<std::string>& source_distribution,
                           const std::optional<std::string>& target_distribution,
                           const std::optional<std::string>& target_default) {
  const std::string original = util::trim(path.value_or(""));
  const std::string src = util::lower_ascii(source_distribution.value_or(""));
  const std::string dst = util::lower_ascii(target_distribution.value_or(""));
  const std::string def = util::trim(target_default.value_or(""));
  const bool same = src == dst;
  const bool docker_path = _is_docker_path(original);
  const bool windows_path = _is_windows_path(original);

  if (original.empty()) return decision(def, true, def.empty(), "empty_repo_path", original);
  // A share or a bucket is never swapped for a local folder.
  if (is_remote_root(original)) return decision(original, false, false, "unchanged", original);
  if (same && dst == "windows" && docker_path)
    return decision(def.empty() ? original : def, true, def.empty(), "docker_path_on_windows", original);
  if (same && dst == "docker" && windows_path)
    return decision(def.empty() ? kDockerRoot : def, true, false, "windows_path_on_docker", original);
  if (same) return decision(original, false, false, "unchanged", original);
  if (dst == "windows" && (docker_path || src == "docker"))
    return decision(def, true, def.empty(), "mapped_docker_to_windows_default", original);
  if (dst == "docker" && (windows_path || src == "windows"))
    return decision(def.empty() ? kDockerRoot : def, true, false, "mapped_windows_to_docker_default",
                    original);
  return decision(original, false, true, "unknown_cross_platform", original);
}

Json preview_remap(const Json& pkg, const std::string& target_distribution,
                   const std::string& target_default_backup) {
  std::string source_distribution;
  if (auto s = pkg.find("source"); s != pkg.end() && !s->is_null() && !(s->is_object() && s->empty())) {
    if (!s->is_object()) throw std::runtime_error("package source is not an object");
    if (auto d = s->find("distribution"); d != s->end()) source_distribution = text_of(*d);
  }
  Json rows = Json::array();
  if (auto t = pkg.find("tables"); t != pkg.end()) {
    if (!t->is_object()) throw std::runtime_error("package tables is not an object");
    if (auto r = t->find("repositories"); r != t->end() && !r->is_null() && !(r->is_array() && r->empty())) {
      if (!r->is_array()) throw std::runtime_error("package table repositories is not a list");
      rows = *r;
    }
  }
  Json entries = Json::array(), needs = Json::array(), autos = Json::array();
  for (const auto& raw : rows) {
    const Json row = _decode_row(raw);
    std::string path;
    if (auto p = row.find("path"); p != row.end()) path = text_of(*p);
    Json d = remap_repository_path(path, source_distribution, target_distribution, target_default_backup);
    Json entry = Json::object();
    entry["id"] = row.contains("id") ? row["id"] : Json(nullptr);
    entry["name"] = row.contains("name") ? row["name"] : Json(nullptr);
    for (auto it = d.begin(); it != d.end(); ++it) entry[it.key()] = it.value();
    if (entry["needs_user"].get<bool>()) needs.push_back(entry);
    if (entry["auto"].get<bool>()) autos.push_back(entry);
    entries.push_back(std::move(entry));
  }
  return Json{{"source_distribution", source_distribution},
              {"target_distribution", target_distribution},
              {"repositories", entries},
              {"needs_user", needs},
              {"auto_changes", autos}};
}

}  // namespace brenmoor::installation_migration
