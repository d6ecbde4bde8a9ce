// The wizard's guards, language and container paths.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/env.h"
#include "base/translations.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace fs = std::filesystem;

std::string _setup_wizard_lang(core::Request& req) {
  const auto q = req.query("lang");
  if (q && (*q == "en" || *q == "pl")) req.session()["lang"] = *q;
  auto it = req.session().find("lang");
  if (it != req.session().end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return "en";
}

namespace {
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

bool _setup_reconfig_unlocked(core::Request& req) {
  auto& s = req.session();
  auto it = s.find(_SETUP_RECONFIG_SESSION_KEY);
  if (it == s.end() || it->is_null()) return false;
  if ((it->is_string() && it->get<std::string>().empty()) || (it->is_number() && it->get<double>() == 0))
    return false;
  double stamp = 0;
  try {
    if (it->is_number()) {
      stamp = it->get<double>();
    } else if (it->is_string()) {
      std::size_t used = 0;
      const std::string t = it->get<std::string>();
      stamp = std::stod(t, &used);
      if (used != t.size()) throw std::invalid_argument("not a number");
    } else {
      throw std::invalid_argument("not a number");
    }
  } catch (const std::exception&) {
    s.erase(_SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  if (now_seconds() - stamp > _SETUP_RECONFIG_TTL_SEC) {
    s.erase(_SETUP_RECONFIG_SESSION_KEY);
    return false;
  }
  return true;
}

std::optional<std::string> _setup_guard_reconfig_message(core::Request& req, const std::string& lang) {
  switch (setup_state()) {
    case SetupState::needed:
      if (setup_caller_trusted(req)) return std::nullopt;
      return base::get_text(lang,
                            "Setup can be run from this computer only, or with the setup token printed in the "
                            "panel's log at start.");
    case SetupState::unreachable:
      return base::get_text(lang,
                            "The metadata database cannot be reached. The panel answers again as soon as its "
                            "PostgreSQL server is back; check that server and the connection settings.");
    case SetupState::ready:
      if (_setup_reconfig_unlocked(req)) return std::nullopt;
      return base::get_text(lang,
                            "This installation is already configured. Enter the original encryption key to "
                            "open setup.");
  }
  return std::nullopt;
}

core::Response wizard_error(int status, const std::string& message) {
  return core::json(core::Json{{"status", "ERROR"}, {"message", message}}, status);
}

std::optional<core::Response> _setup_api_guard_response(core::Request& req, const std::string& lang) {
  if (auto text = _setup_guard_reconfig_message(req, lang)) return wizard_error(403, *text);
  return std::nullopt;
}

// ---- container paths ----

namespace {
fs::path g_dockerenv = "/.dockerenv";

std::string normalize_fs_path(const std::string& path) {
  std::string s = path;
  for (auto& ch : s)
    if (ch == '\\') ch = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return util::lower_ascii(s);
}
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool is_container_backup_path(const std::string& path) {
  const std::string n = normalize_fs_path(path), root = normalize_fs_path(CONTAINER_BACKUP_ROOT);
  return n == root || starts_with(n, root + "/");
}
bool looks_like_windows_or_unc_path(const std::string& raw) {
  const std::string p = util::trim(raw);
  if (p.empty()) return false;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return starts_with(p, "\\\\") || starts_with(p, "//");
}
bool looks_like_host_fs_path(const std::string& raw) {
  const std::string p = util::trim(raw);
  if (p.empty()) return false;
  if (looks_like_windows_or_unc_path(p)) return true;
  return starts_with(p, "/") && !starts_with(p, "/app/");
}
bool is_share_path(const std::string& p) { return starts_with(p, "\\\\") || (starts_with(p, "//") && !starts_with(p, "//app/")); }
}  // namespace

void set_dockerenv_path_for_tests(const fs::path& path) { g_dockerenv = path; }

bool in_docker_runtime() {
  const std::string flag = base::env_text("KELTO_IN_DOCKER");
  if (flag == "1" || base::env_text("KELTO_IGNORE_CONFIG_LOCAL") == "1") return true;
  // The panel started natively on a machine that is itself a container says so explicitly.
  if (flag == "0") return false;
  std::error_code ec;
  return fs::exists(g_dockerenv, ec);
}

std::string host_backup_path(const std::optional<std::string>& preferred) {
  for (const std::string& v : {preferred.value_or(""), base::env_text("KELTO_BACKUP_HOST_PATH"),
                               base::env_text("KELTO_BACKUP_DIR")}) {
    const std::string t = util::trim(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string _docker_backup_host_path() {
  std::string stored;
  try {
    stored = util::trim(metadata::get_setting("docker", "backup_host_path").value_or(""));
  } catch (const std::exception&) {
  }
  return host_backup_path(stored.empty() ? std::nullopt : std::optional<std::string>(stored));
}

std::pair<std::string, std::optional<std::string>> _repo_path_for_storage(const std::string& user_path,
                                                                          const std::string& lang) {
  const std::string p = util::trim(user_path);
  if (p.empty()) return {"", base::get_text(lang, "Repository path is required.")};
  if (!in_docker_runtime()) return {p, std::nullopt};
  if (starts_with(p, "s3://") || is_share_path(p)) return {p, std::nullopt};
  if (is_container_backup_path(p)) {
    std::string s = p;
    for (auto& ch : s)
      if (ch == '\\') ch = '/';
    return {s, std::nullopt};
  }
  const std::string host = _docker_backup_host_path();
  if (!host.empty()) {
    const std::string n = normalize_fs_path(p), h = normalize_fs_path(host);
    if (n == h) return {CONTAINER_BACKUP_ROOT, std::nullopt};
    if (starts_with(n, h + "/")) return {std::string(CONTAINER_BACKUP_ROOT) + "/" + n.substr(h.size() + 1), std::nullopt};
  }
  if (looks_like_host_fs_path(p))
    return {p, base::get_text(lang,
                              "That folder is not the current backup folder on this computer ({host}). Change the "
                              "backup folder under Settings → Backup repositories, or use an SMB/UNC path for "
                              "network storage.",
                              {{"host", host.empty() ? "(not set)" : host}})};
  return {p, std::nullopt};
}

std::string to_display_path(const std::string& stored_path, const std::optional<std::string>& host_path) {
  const std::string s = util::trim(stored_path);
  if (s.empty() || !in_docker_runtime()) return s;
  if (starts_with(s, "s3://") || starts_with(s, "\\\\") || (starts_with(s, "//") && !is_container_backup_path(s)))
    return s;
  const std::string h = host_backup_path(host_path);
  if (h.empty() || !is_container_backup_path(s)) return s;
  if (normalize_fs_path(s) == normalize_fs_path(CONTAINER_BACKUP_ROOT)) return h;
  std::string rest = s;
  for (auto& ch : rest)
    if (ch == '\\') ch = '/';
  rest = rest.substr(std::string(CONTAINER_BACKUP_ROOT).size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const bool windows = h.find('\\') != std::string::npos ||
                       (h.size() >= 2 && std::isalpha(static_cast<unsigned char>(h[0])) && h[1] == ':');
  if (windows) {
    std::string out = h;
    for (auto& ch : out)
      if (ch == '/') ch = '\\';
    while (!out.empty() && out.back() == '\\') out.pop_back();
    if (!rest.empty()) {
      for (auto& ch : rest)
        if (ch == '/') ch = '\\';
      out += "\\" + rest;
    }
    return out;
  }
  std::string out = h;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!rest.empty()) out += "/" + rest;
  return out;
}

}  // namespace brenmoor::app::setup
