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
#include "storage/repository.h"

namespace brenmoor::app::catalogue {

namespace rf = repository_files;

namespace {


// The database folders of one walk: each name with every folder that holds it (a renamed server
// keeps its older folders), in listing order. The repository's handle carries its login, so a share
// and a bucket are walked as a folder is.
struct Walk {
  std::optional<storage::Repository> repo;
  std::vector<std::pair<std::string, std::vector<std::string>>> databases;

  // Names of the folder's entries, or nothing when it cannot be read.
  std::vector<std::string> list(const std::string& folder) const {
    try {
      return repo->listdir(folder);
    } catch (const std::exception&) {
      return {};
    }
  }
  bool has_file(const std::string& name, bool include_native) const {
    for (const auto& [db, folders] : databases) {
      if (db != name) continue;
      for (const auto& f : folders) {
        for (const auto& e : list(f))
          if (rf::_is_restore_backup_file(e)) return true;
        if (include_native)
          for (const auto& e : list(repo->below(f, "native")))
            if (rf::_is_native_backup_file(e)) return true;
      }
    }
    return false;
  }
  //! The restorable backup files of one database, from every folder that holds it.
  std::vector<std::string> files(const std::vector<std::string>& folders) const {
    std::vector<std::string> out;
    for (const auto& f : folders)
      for (auto& e : list(f))
        if (rf::_is_restore_backup_file(e)) out.push_back(std::move(e));
    return out;
  }
};

Walk walk(std::optional<long long> server_id, std::optional<long long> repository_id) {
  Walk w;
  w.repo = rf::repository_for(repository_id);
  const auto& repo = *w.repo;
  auto collect = [&](const std::string& parent, bool root_mode) {
    std::vector<std::string> entries;
    try {
      entries = repo.listdir(parent);
    } catch (const std::exception&) {
      return;  // gone, denied or unreachable: nothing to report
    }
    for (const auto& e : entries) {
      if (root_mode && (e.rfind("server_", 0) == 0 || rf::is_reserved_root_folder(e))) continue;
      if (!is_usable_database_name(e)) continue;
      const std::string path = repo.below(parent, e);
      if (!repo.isdir(path)) continue;
      auto it = std::find_if(w.databases.begin(), w.databases.end(), [&](const auto& d) { return d.first == e; });
      if (it == w.databases.end())
        w.databases.push_back({e, {path}});
      else
        it->second.push_back(path);
    }
  };
  if (server_id) {
    for (const auto& folder : rf::server_folder_names(repo, *server_id)) collect(repo.path_of(folder), false);
  } else {
    collect(repo.root(), true);
  }
  return w;
}

bool session_lacks_server(const nlohmann::json* session, long long sid) {
  if (!session || !session->is_object()) return false;
  const auto perms = session->value(auth::SESSION_PERMISSIONS, nlohmann::json::object());
  if (!perms.is_object()) return false;
  const auto allowed = perms.value("allowed_servers", nlohmann::json::array());
  if (!allowed.is_array() || allowed.empty()) return false;
  return !std::any_of(allowed.begin(), allowed.end(),
                      [&](const nlohmann::json& v) { return v.is_number_integer() && v.get<long long>() == sid; });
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
  if (sid && session_lacks_server(session, *sid)) return {};
  const auto w = walk(sid, repository_id);
  std::vector<std::string> found;
  for (const auto& [name, folders] : w.databases)
    if (w.has_file(name, include_native)) found.push_back(name);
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
  const auto w = walk(positive(server_id), repository_id);
  std::vector<std::string> found;
  for (const auto& [name, folders] : w.databases) {
    for (const auto& file : w.files(folders)) {
      if (rf::_backup_date_from_filename(file) == date || file.find(date) != std::string::npos) {
        found.push_back(name);
        break;
      }
    }
  }
  sort_names(found);
  return found;
}

std::vector<std::string> available_dates(std::optional<long long> server_id, std::optional<long long> repository_id,
                                         const nlohmann::json* session) {
  const auto sid = positive(server_id);
  if (sid && session_lacks_server(session, *sid)) return {};
  const auto w = walk(sid, repository_id);
  std::set<std::string> days;
  std::optional<int> perm_sid = sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
  for (const auto& [name, folders] : w.databases) {
    if (session && !auth::can_access_database(*session, name, perm_sid)) continue;
    for (const auto& file : w.files(folders))
      if (auto d = rf::_backup_date_from_filename(file)) days.insert(*d);
  }
  return {days.rbegin(), days.rend()};
}

void install_chart_file_scan() {
  reporting::ChartFileScan scan;
  scan.effective_repository_id = [](const std::optional<std::string>& rid) -> std::optional<int> {
    auto v = metadata::_effective_repository_id(rid);
    if (!v || *v > 2147483647LL) return std::nullopt;
    return static_cast<int>(*v);
  };
  scan.access = [](std::optional<int> rid) -> std::optional<std::pair<std::string, std::string>> {
    const auto repo = rf::repository_for(rid ? std::optional<long long>(*rid) : std::nullopt);
    if (!repo.reachable()) return std::nullopt;
    return std::make_pair(repo.username().value_or(""), repo.password().value_or(""));
  };
  scan.list_backups = [](const std::string& db, const std::optional<std::string>& sid, std::optional<int> rid) {
    return rf::list_backups(db, sid, rid ? std::optional<long long>(*rid) : std::nullopt);
  };
  scan.file_size = [](const std::string& db, const std::string& file, const std::optional<std::string>& sid,
                      std::optional<int> rid, const std::string&, const std::string&) -> long long {
    // The files of one database come one after another: its folders are found once, not per file.
    struct Folders {
      std::string key;
      std::optional<storage::Repository> repo;
      std::vector<std::string> folders;
    };
    thread_local Folders last;
    const std::string key = db + '\n' + sid.value_or("") + '\n' + (rid ? std::to_string(*rid) : std::string());
    if (last.key != key) {
      last = Folders{key, rf::repository_for(rid ? std::optional<long long>(*rid) : std::nullopt), {}};
      last.folders = rf::database_folders(*last.repo, rf::_normalize_server_id_param(sid), db);
    }
    for (const auto& folder : last.folders) {
      const std::string path = last.repo->below(folder, file);
      if (last.repo->exists(path)) return last.repo->size(path);
    }
    throw std::runtime_error("backup file not found: " + file);
  };
  reporting::set_chart_file_scan(std::move(scan));
}

}  // namespace brenmoor::app::catalogue
