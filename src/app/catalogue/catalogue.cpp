#include "app/catalogue/catalogue.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/auth/permissions.h"
#include "app/reporting/chart_series.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"
#include "db_engines/preflight.h"
#include "metadata/active_repository.h"
#include "storage/repo_io.h"

namespace brenmoor::app::catalogue {

namespace rf = repository_files;

namespace {


// The database folders of one walk, in listing order; empty when the repository, the root or the
// server folder cannot be read.
std::vector<std::string> candidate_folders(std::optional<long long> server_id, std::optional<long long> repository_id) {
  const auto rid = metadata::_effective_repository_id(repository_id);
  auto ctx = rf::_repo_access_context(rid);
  if (!ctx) return {};
  std::vector<std::string> out;
  auto collect = [&](const std::string& parent, bool root_mode) {
    if (!storage::r_isdir(parent, ctx->username, ctx->password)) return;
    std::vector<std::string> entries;
    try {
      entries = storage::r_listdir(parent, ctx->username, ctx->password);
    } catch (const std::exception&) {
      return;  // gone, denied or unreachable: nothing to report
    }
    for (const auto& e : entries) {
      if (root_mode && (e.rfind("server_", 0) == 0 || rf::is_reserved_root_folder(e))) continue;
      if (!is_usable_database_name(e)) continue;
      if (!storage::r_isdir(storage::r_join(parent, e), ctx->username, ctx->password)) continue;
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
  };
  if (server_id) {
    // A renamed server keeps its older folders; each of them holds databases of the server.
    for (const auto& folder : rf::server_folder_names(*server_id, ctx->root, ctx->username, ctx->password))
      collect(storage::r_join(ctx->root, folder), false);
  } else {
    collect(ctx->root, true);
  }
  return out;
}

std::optional<long long> positive(std::optional<long long> id) {
  return id && *id > 0 ? id : std::nullopt;
}

void sort_names(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

bool is_usable_database_name(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  try {
    db_engines::assert_safe_filename(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_iso_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int y = std::stoi(text.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

std::vector<std::string> databases_with_backups(std::optional<long long> server_id,
                                                std::optional<long long> repository_id, bool include_native,
                                                const nlohmann::json* session) {
  const auto sid = positive(server_id);
  if (sid && session && session->is_object()) {
    const auto perms = session->value(auth::SESSION_PERMISSIONS, nlohmann::json::object());
    if (perms.is_object()) {
      const auto allowed = perms.value("allowed_servers", nlohmann::json::array());
      if (allowed.is_array() && !allowed.empty()) {
        const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const nlohmann::json& v) {
          return v.is_number_integer() && v.get<long long>() == *sid;
        });
        if (!listed) return {};
      }
    }
  }
  const std::optional<std::string> sid_text = sid ? std::optional<std::string>(std::to_string(*sid)) : std::nullopt;
  std::vector<std::string> found;
  for (const auto& name : candidate_folders(sid, repository_id)) {
    const bool has = include_native ? rf::_db_has_manageable_backups(name, sid_text, repository_id)
                                    : !rf::list_backups(name, sid_text, repository_id).empty();
    if (has) found.push_back(name);
  }
  if (session) {
    std::optional<int> perm_sid = sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
    std::erase_if(found, [&](const std::string& n) { return !auth::can_access_database(*session, n, perm_sid); });
  }
  sort_names(found);
  return found;
}

std::vector<std::string> databases_with_backup_for_date(std::optional<long long> server_id, const std::string& date,
                                                        std::optional<long long> repository_id) {
  if (date.empty()) return {};
  const auto sid = positive(server_id);
  const std::optional<std::string> sid_text = sid ? std::optional<std::string>(std::to_string(*sid)) : std::nullopt;
  std::vector<std::string> found;
  for (const auto& name : candidate_folders(sid, repository_id)) {
    for (const auto& file : rf::list_backups(name, sid_text, repository_id)) {
      if (rf::_backup_date_from_filename(file) == date || file.find(date) != std::string::npos) {
        found.push_back(name);
        break;
      }
    }
  }
  sort_names(found);
  return found;
}

void install_chart_file_scan() {
  reporting::ChartFileScan scan;
  scan.effective_repository_id = [](const std::optional<std::string>& rid) -> std::optional<int> {
    auto v = metadata::_effective_repository_id(rid);
    if (!v || *v > 2147483647LL) return std::nullopt;
    return static_cast<int>(*v);
  };
  scan.access = [](std::optional<int> rid) -> std::optional<std::pair<std::string, std::string>> {
    auto ctx = rf::_repo_access_context(rid ? std::optional<long long>(*rid) : std::nullopt);
    if (!ctx) return std::nullopt;
    return std::make_pair(ctx->username.value_or(""), ctx->password.value_or(""));
  };
  scan.list_backups = [](const std::string& db, const std::optional<std::string>& sid, std::optional<int> rid) {
    return rf::list_backups(db, sid, rid ? std::optional<long long>(*rid) : std::nullopt);
  };
  scan.file_size = [](const std::string& db, const std::string& file, const std::optional<std::string>& sid,
                      std::optional<int> rid, const std::string& user, const std::string& password) -> long long {
    // The files of one database come one after another: its folders are found once, not per file.
    struct Folders {
      std::string key;
      std::optional<rf::AccessContext> ctx;
      std::vector<std::string> folders;
    };
    thread_local Folders last;
    const std::string key = db + '\n' + sid.value_or("") + '\n' + (rid ? std::to_string(*rid) : std::string());
    if (last.key != key) {
      last = Folders{key, rf::_repo_access_context(rid ? std::optional<long long>(*rid) : std::nullopt), {}};
      if (last.ctx) last.folders = rf::database_folders(*last.ctx, rf::_normalize_server_id_param(sid), db);
    }
    if (!last.ctx) throw std::runtime_error("repository not reachable");
    const auto u = user.empty() ? std::nullopt : std::optional<std::string>(user);
    const auto p = password.empty() ? std::nullopt : std::optional<std::string>(password);
    for (const auto& folder : last.folders) {
      const std::string path = storage::r_join(folder, file);
      if (storage::r_exists(path, u, p)) return storage::r_getsize(path, u, p);
    }
    throw std::runtime_error("backup file not found: " + file);
  };
  reporting::set_chart_file_scan(std::move(scan));
}

}  // namespace brenmoor::app::catalogue
