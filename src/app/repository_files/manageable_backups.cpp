/*
 * Lists the backups of one database by joining three sources: the files in the repository folders,
 * the sizes in the backup_artifacts table and the origin marks lying beside uploaded files. The
 * listing resolves its scope first, loads the sizes, then walks the folders and turns each
 * accepted file name into an entry. Marks are applied before the check against the records,
 * because only logical files without an uploader are checked there. Database and folder errors
 * caught here are logged and leave the list with less detail or fewer entries.
 */
#include "app/repository_files/manageable_backups.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>

#include "app/reporting/report_finalizers.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "app/repository_files/written_backups.h"
#include "db_engines/preflight.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/schema.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {
namespace {

bool ends_with(const std::string& s, const std::string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Zero stands for an unknown size. At most 18 digits are accepted, since any such number fits in
// 64 bits and stoll cannot overflow; signs, blanks and other text also give zero.
std::int64_t to_size(const std::optional<std::string>& raw) {
  if (!raw) return 0;
  const std::string t = util::trim(*raw);
  if (t.empty() || t.size() > 18 || !util::is_all_digits(t)) return 0;
  return std::stoll(t);
}

}  // namespace

// A logical kind settles the answer before the name is looked at. Otherwise the name decides, in
// lower case and without the .qzenc ending: "Shop_diff_01.bak.qzenc" becomes "shop_diff_01.bak"
// and gives "diff". Log is tested before diff, so a name carrying both signs counts as a log, and
// one carrying neither is a full backup.
std::string _manageable_backup_type(const std::optional<std::string>& name, const std::optional<std::string>& kind) {
  if (util::lower_ascii(kind.value_or("")) == "logical") return "logical";
  std::string n = util::lower_ascii(name.value_or(""));
  if (ends_with(n, ".qzenc")) n.resize(n.size() - 6);
  if (ends_with(n, ".trn") || n.find("_log_") != std::string::npos) return "log";
  if (ends_with(n, ".diff") || n.find("_diff_") != std::string::npos) return "diff";
  return "full";
}

ManageableBackup _enrich_manageable_entry(const std::string& name, const std::string& kind, std::int64_t size_bytes) {
  ManageableBackup e;
  e.name = name;
  e.kind = kind.empty() ? "logical" : kind;
  e.backup_type = _manageable_backup_type(e.name, e.kind);
  // A negative size is treated like an unknown one, so the label below becomes a dash.
  e.size_bytes = size_bytes > 0 ? size_bytes : 0;
  e.size_label = e.size_bytes > 0 ? reporting::_format_byte_size(e.size_bytes) : "\u2014";
  if (auto t = parse_backup_datetime(name)) {
    using namespace std::chrono;
    // Splits the stamp into its calendar day and the time since midnight. A stamp of 5 March 2024,
    // 07:08:09 gives the day "2024-03-05" and the date "2024-03-05 07:08:09"; a name without a
    // stamp leaves both empty.
    const auto d = floor<days>(*t);
    const year_month_day ymd{d};
    const hh_mm_ss hms{*t - d};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    e.day = buf;
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    e.date = e.day + buf;
  }
  return e;
}

std::map<std::string, std::int64_t> _artifact_size_map(const std::string& db, const std::optional<long long>& server_id,
                                                       const std::optional<long long>& repository_id) {
  std::map<std::string, std::int64_t> out;
  try {
    metadata::ensure_backup_artifacts_schema();
  } catch (const std::exception& e) {
    // A failed schema step is only logged, and the query below is still tried.
    spdlog::debug("_artifact_size_map: {}", e.what());
  }
  try {
    std::string sql = "SELECT file_name, size_bytes FROM backup_artifacts WHERE database_name=$1 AND status='OK'";
    std::vector<metadata::db::Param> params{metadata::db::txt(db)};
    if (server_id) {
      params.push_back(metadata::db::num(*server_id));
      // The placeholder number is the parameter count after the push, so it stays right whichever
      // filters are present: the repository is $3 when a server is given and $2 when it is not.
      sql += " AND server_id=$" + std::to_string(params.size());
    }
    if (repository_id) {
      params.push_back(metadata::db::num(*repository_id));
      sql += " AND repository_id=$" + std::to_string(params.size());
    }
    auto c = metadata::db::Conn::open(5);
    for (const auto& row : c.exec(sql, params)) {
      const std::string name = row.size() > 0 && row[0] ? *row[0] : "";
      const std::int64_t size = row.size() > 1 ? to_size(row[1]) : 0;
      // Rows without a usable size are left out, so that the listing falls back to the size of the
      // file itself. When a name occurs in several rows, the last one read wins.
      if (!name.empty() && size > 0) out[name] = size;
    }
  } catch (const std::exception& e) {
    spdlog::debug("_artifact_size_map: {}", e.what());
  }
  return out;
}

std::vector<ManageableBackup> list_manageable_backups(const std::string& db, const std::optional<std::string>& server_id,
                                                      const std::optional<long long>& repository_id) {
  const auto scope = listing_scope(db, server_id, repository_id);
  // Without a resolved scope there is no folder to search, so the list is empty.
  if (!scope) return {};
  const auto& [sid, rid] = *scope;
  const auto sizes = _artifact_size_map(db, sid, rid);
  std::vector<ManageableBackup> logical, native;
  auto add = [&](std::vector<ManageableBackup>& group, const std::string& name, const std::string& kind,
                 std::int64_t size) {
    // A name found in several folders is listed once, from the first folder that has it. Native
    // and logical entries are compared only within their own group, so the same name may appear in
    // both.
    if (std::any_of(group.begin(), group.end(), [&](const auto& e) { return e.name == name; })) return;
    group.push_back(_enrich_manageable_entry(name, kind, size));
  };
  const auto repo = repository_for(rid);
  // The size the catalogue recorded first, else the file's own.
  auto size_for = [&](const std::string& folder, const std::string& name) -> std::int64_t {
    if (auto it = sizes.find(name); it != sizes.end()) return it->second;
    try {
      return repo.size(repo.below(folder, name));
    } catch (const std::exception&) {
      // A size that cannot be read becomes zero, which keeps the file in the list with an unknown
      // size.
      return 0;
    }
  };
  std::map<std::string, std::string> marks;  // mark name -> path
  for (const auto& folder : database_folders(repo, sid, db)) {
    for (bool is_native : {false, true}) {
      const std::string dir = is_native ? repo.below(folder, "native") : folder;
      if (!repo.isdir(dir)) continue;
      // Each directory has its own try, so one that cannot be listed does not hide the backups of
      // the others.
      try {
        const auto names = repo.listdir(dir);
        for (const auto& name : names)
          if (is_native ? _is_native_backup_file(name) : _is_restore_backup_file(name))
            add(is_native ? native : logical, name, is_native ? "native" : "logical", size_for(dir, name));
        // Marks are gathered only from the logical folder. Like the entries, the first mark found
        // under a name is kept.
        if (!is_native)
          for (const auto& name : names)
            if (is_origin_mark_name(name)) marks.emplace(name, repo.below(dir, name));
      } catch (const std::exception& e) {
        spdlog::debug("list_manageable_backups listdir({}): {}", dir, e.what());
      }
    }
  }
  for (auto& e : logical)
    if (auto it = marks.find(origin_mark_name(e.name)); it != marks.end()) {
      // These placeholders stay when the mark cannot be read. The file then still counts as an
      // upload, and the check for foreign files below passes over it.
      UploadOrigin o{"?", "?"};
      try {
        auto in = repo.open_read(it->second);
        // Reads at most 4096 bytes of the mark and cuts the buffer to what arrived, so no padding
        // reaches the parser.
        std::string text(4096, '\0');
        text.resize(in->read(text.data(), text.size()));
        o = parse_origin_mark(text);
      } catch (const std::exception& ex) {
        spdlog::warn("list_manageable_backups origin of {}: {}", e.name, ex.what());
      }
      e.uploaded_by = o.user;
      e.uploaded_at = o.at;
    }
  // What no mark names and no record proves was not made by this panel; the lists say so. Records
  // that cannot be read flag nothing: the load decides then.
  try {
    std::optional<RecordedFiles> records;
    for (auto& e : logical) {
      if (!e.uploaded_by.empty()) continue;
      // The records are loaded once, and only when some logical file has no uploader.
      if (!records) records = recorded_files(sid.value_or(0), db);
      e.foreign = !records->made_here(e.name, e.size_bytes);
    }
  } catch (const std::exception& ex) {
    spdlog::warn("list_manageable_backups records of {}: {}", db, ex.what());
  }
  auto by_name_desc = [](const ManageableBackup& a, const ManageableBackup& b) { return a.name > b.name; };
  std::stable_sort(native.begin(), native.end(), by_name_desc);
  std::stable_sort(logical.begin(), logical.end(), by_name_desc);
  // The native group leads and the logical one follows, each already sorted.
  native.insert(native.end(), logical.begin(), logical.end());
  return native;
}

// Builds the whole list to answer, so it costs as much as the listing and agrees with it on what
// counts as a backup.
bool _db_has_manageable_backups(const std::string& db, const std::optional<std::string>& server_id,
                                const std::optional<long long>& repository_id) {
  return !list_manageable_backups(db, server_id, repository_id).empty();
}

}  // namespace brenmoor::app::repository_files
