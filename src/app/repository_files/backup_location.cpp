/*
 * Works out where a backup lies in a repository, which backups a database has and which one a
 * restore takes. An id is first turned into a repository handle, then a server id into one folder
 * (writing) or several candidate folders (reading), and the database and file names are put below
 * that. Listing and the available dates go through the same folder search, so backups stored under
 * an earlier server name stay visible. Order and selection rest on the date parsed from the file
 * name, not on file times. No state is kept between calls apart from a locale and compiled
 * patterns, each set up once.
 */
#include "app/repository_files/backup_location.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "app/auth/permissions.h"
#include "app/repository_files/repository_files.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/engine_text.h"
#include "db_engines/preflight.h"
#include "metadata/active_repository.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {
namespace {

std::string id_text(long long id) { return std::to_string(id); }

// Only the name is lowered, so the endings must be given in lower case. A missing name counts as
// empty and matches no ending of one or more characters.
bool ends_with_any(const OptText& name, const std::vector<std::string>& endings) {
  const std::string low = util::lower_ascii(name.value_or(""));
  for (const auto& e : endings)
    if (low.size() >= e.size() && low.compare(low.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

// Optionally signed decimal integer with blanks around it.
long long to_server_int(const std::string& raw) {
  const std::string t = util::trim(raw);
  // Skips one sign, so the size test below refuses both an empty text and a lone "-"; " +7 " gives
  // 7, "7a" throws.
  std::size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (t.size() == start || t.size() > 19 || !util::is_all_digits(std::string_view(t).substr(start)))
    throw std::invalid_argument("invalid server id: '" + raw + "'");
  return std::stoll(t);
}

locale_t utf8_locale() {
  // Created once on first use and kept for the life of the process, so callers must not free it.
  // In the plain "C" fallback letters outside ASCII are not classed as letters, and
  // clean_server_name then drops them.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Makes a server name fit for a folder name: letters, digits, "_" and "-" stay, each run of white
// space becomes one "_", everything else goes. "R&D  main!" becomes "RD_main". The result is empty
// when nothing usable is left, which the caller must handle.
std::string clean_server_name(const std::string& name) {
  auto is_space = [](char32_t cp) {
    return cp < 0x80 ? std::isspace(static_cast<int>(cp)) != 0
                     : iswspace_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
  };
  // Removal first, so a dropped character between blanks leaves one run of white space.
  std::u32string filtered;
  // U+FFFD, the Unicode replacement character, is refused explicitly instead of leaving it to the
  // locale. With "a & b" the "&" goes first, the two blanks then touch, and the loop below writes
  // "a_b".
  for (char32_t cp : util::decode_utf8(util::trim(name)))
    if (is_space(cp) || cp == U'_' || cp == U'-' ||
        (cp != 0xFFFD && iswalnum_l(static_cast<wint_t>(cp), utf8_locale())))
      filtered.push_back(cp);
  std::u32string kept;
  bool in_space = false;
  for (char32_t cp : filtered) {
    if (is_space(cp)) {
      if (!in_space) kept.push_back(U'_');
      in_space = true;
      continue;
    }
    in_space = false;
    kept.push_back(cp);
  }
  // Strips underscores at both ends, whether typed or made from blanks; a name of underscores
  // alone counts as empty.
  const auto first = kept.find_first_not_of(U'_');
  if (first == std::u32string::npos) return "";
  kept = kept.substr(first, kept.find_last_not_of(U'_') - first + 1);
  // Counts code points, not bytes, so the cut cannot split a UTF-8 sequence; the encoded name may
  // be longer than 50 bytes.
  if (kept.size() > 50) kept.resize(50);
  return util::encode_utf8(kept);
}

// The underscore after the prefix keeps ids apart: for server 1, "server_1" and "server_1_main"
// match but "server_12" does not.
bool server_folder_matches(const std::string& entry, const std::string& prefix) {
  return entry == prefix || entry.rfind(prefix + "_", 0) == 0;
}

// The folder argument can stay empty because the writing branch builds the name from metadata and
// never reads the repository.
std::string writing_server_part(long long sid) {
  auto folder = get_server_folder_name(id_text(sid), "", true);
  return folder ? *folder : "server_" + id_text(sid);
}

}  // namespace

bool is_reserved_root_folder(const std::string& name) {
  return std::find(RESERVED_ROOT_FOLDERS.begin(), RESERVED_ROOT_FOLDERS.end(), name) != RESERVED_ROOT_FOLDERS.end();
}

// Zero and negative ids mean "no server", so callers need only test whether a value is present.
std::optional<long long> _normalize_server_id_param(const std::optional<long long>& value) {
  if (!value || *value <= 0) return std::nullopt;
  return value;
}
std::optional<long long> _normalize_server_id_param(const OptText& value) { return core::parse_id(value, true); }

std::optional<long long> _effective_repository_id(const std::optional<long long>& repository_id) {
  return metadata::_effective_repository_id(repository_id);
}

// Server 7 named "Main DB" gives "server_7_Main_DB"; a missing or blank name, or one with no
// usable characters, gives "server_7". The id always leads, so the folder can still be found after
// the server is renamed.
std::string server_folder_for_writing(long long server_id, const OptText& server_name) {
  const std::string prefix = "server_" + id_text(server_id);
  if (!server_name || util::trim(*server_name).empty()) return prefix;
  const std::string cleaned = clean_server_name(*server_name);
  return cleaned.empty() ? prefix : prefix + "_" + cleaned;
}

// Writing uses the current name from metadata, whether or not that folder exists yet. Reading
// ignores the name and takes the first folder found on disk for the id.
OptText get_server_folder_name(const OptText& server_id, const std::string& backup_dir, bool for_writing) {
  if (!server_id) return std::nullopt;
  const long long id = to_server_int(*server_id);
  if (for_writing) return server_folder_for_writing(id, metadata::get_server_name(id_text(id)));
  return server_folder_names(storage::Repository::at_root(backup_dir), id).front();
}

OptText get_server_folder_name(const storage::Repository& repo, const OptText& server_id) {
  if (!server_id) return std::nullopt;
  return server_folder_names(repo, to_server_int(*server_id)).front();
}

// Finds every folder belonging to the server id, in the order the repository lists them. The
// result is never empty, and callers rely on that when they take front() without a check.
std::vector<std::string> server_folder_names(const storage::Repository& repo, long long server_id) {
  const std::string prefix = "server_" + id_text(server_id);
  std::vector<std::string> found;
  try {
    for (const auto& entry : repo.listdir(repo.root()))
      if (server_folder_matches(entry, prefix)) found.push_back(entry);
  } catch (const std::exception&) {
    // A root that is missing or cannot be read leaves the plain prefix.
  }
  if (found.empty()) found.push_back(prefix);
  return found;
}

std::string resolve_backup_file_path(const std::string& db_name, const std::string& file_name,
                                     const OptText& server_id, const std::optional<long long>& repository_id,
                                     const ResolveOptions& options) {
  return resolve_backup_file_path(repository_for(repository_id), db_name, file_name, server_id, options);
}

// Builds the path in a fixed order: both names are checked before they become part of a path, and
// the repository must be reachable before its folders are searched. The returned path is no proof
// that the file exists.
std::string resolve_backup_file_path(const storage::Repository& repo, const std::string& db_name,
                                     const std::string& file_name, const OptText& server_id,
                                     const ResolveOptions& options) {
  const std::string db = util::trim(db_name);
  const std::string file = util::trim(file_name);
  db_engines::assert_safe_filename(file);
  db_engines::assert_safe_filename(db);
  const auto sid = _normalize_server_id_param(server_id);
  // Raised here so that a repository out of reach is not mistaken for a missing backup: the folder
  // search below swallows listing errors and would fall back to a plain path.
  if (!repo.reachable()) {
    const bool share_or_creds = repo.remote() || repo.username();
    throw RepositoryNotFoundError(db_engines::etext(share_or_creds ? "No access to the repository: {path}"
                                                                   : "No access to the backup path: {path}",
                                                    {{"path", repo.root()}}));
  }
  std::string kind = util::lower_ascii(util::trim(options.kind.value_or("")));
  std::string sub = util::trim(options.subdir.value_or(""));
  while (!sub.empty() && (sub.front() == '/' || sub.front() == '\\')) sub.erase(0, 1);
  while (!sub.empty() && (sub.back() == '/' || sub.back() == '\\')) sub.pop_back();
  // Either option selects the "native" subfolder, in any letter case and with slashes around the
  // subdir, so "/Native/" works. Any other subdir has no effect on the path.
  const bool native = kind == "native" || util::lower_ascii(sub) == "native";
  auto place = [&](const std::string& db_folder) {
    return native ? repo.below(db_folder, "native", file) : repo.below(db_folder, file);
  };
  // Without a server the database folder sits directly below the repository root.
  if (!sid) return place(repo.path_of(db));
  if (options.for_writing) return place(repo.path_of(writing_server_part(*sid), db));
  // Reading: a renamed server keeps older folders; take the one that holds the file.
  const auto folders = server_folder_names(repo, *sid);
  for (const auto& folder : folders) {
    std::string candidate = place(repo.path_of(folder, db));
    if (repo.exists(candidate)) return candidate;
  }
  // No folder holds the file: the path in the first one is returned, so the caller fails on a
  // concrete path when it opens it.
  return place(repo.path_of(folders.front(), db));
}

// Falls back to the default backup folder when the id is unset, zero or no longer opens. Use
// chosen_repository where a missing repository must be an error instead of a silent change of
// place.
storage::Repository repository_for(const std::optional<long long>& repository_id) {
  const auto rid = _effective_repository_id(repository_id);
  if (rid && *rid != 0)
    if (auto stored = storage::Repository::open(*rid)) return *stored;
  return default_backup_folder();
}

storage::Repository chosen_repository(const std::optional<long long>& repository_id) {
  const auto rid = _effective_repository_id(repository_id);
  if (!rid || *rid == 0) return default_backup_folder();
  if (auto stored = storage::Repository::open(*rid)) return *stored;
  throw metadata::RepositoryError("Repository {id} does not exist", {{"id", std::to_string(*rid)}});
}

storage::Repository default_backup_folder() {
  OptText root = metadata::_opt("backup_dir");
  // The default folder on a share takes the runtime login, carried inside the handle.
  const auto target =
      metadata::_repo_credentials(std::nullopt, root && !root->empty() ? *root : base::base_config().BACKUP_DIR);
  return storage::Repository::at_root(target.root, target.username, target.password);
}

// ---- kinds, names and dates ----
bool _is_restore_backup_file(const OptText& name) { return ends_with_any(name, _RESTORE_BACKUP_EXTENSIONS); }
bool _is_native_backup_file(const OptText& name) { return ends_with_any(name, _NATIVE_BACKUP_EXTENSIONS); }
bool _is_manageable_backup_file(const OptText& name) {
  return _is_restore_backup_file(name) || _is_native_backup_file(name);
}
bool _is_plain_sql_upload_file(const OptText& name) {
  return ends_with_any(name, {".sql"}) && !ends_with_any(name, {".sql.gz", ".sql.7z"});
}
std::optional<archive::LocalDateTime> parse_backup_datetime(const std::string& filename) {
  return archive::parse_backup_datetime(filename);
}
OptText _backup_date_from_filename(const std::string& filename) {
  auto t = parse_backup_datetime(filename);
  if (!t) return std::nullopt;
  // Floors to whole days, dropping the time, so 2024-05-03 23:59 and 2024-05-03 00:01 both give
  // "2024-05-03".
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}
std::string _backup_name_pattern() { return archive::normalize_pattern(metadata::_opt("backup_filename_pattern")); }
// The server name is looked up only for a non-zero id, while the id itself is handed on as given;
// the name pattern is read from the settings on each call.
std::string _backup_sql_filename(const std::string& db, const std::optional<long long>& server_id,
                                 const std::optional<archive::LocalDateTime>& dt, const std::string& time_resolution) {
  archive::NameOptions o;
  if (server_id && *server_id != 0) o.server_name = metadata::get_server_name(id_text(*server_id));
  o.server_id = server_id;
  o.dt = dt;
  o.time_resolution = time_resolution;
  return archive::build_backup_sql_filename(_backup_name_pattern(), db, o);
}

// ---- guards ----
std::string _validate_db_name_for_engine(const OptText& name, const OptText& engine) {
  std::string key = util::lower_ascii(util::trim(engine.value_or("")));
  // An empty engine is held to the PostgreSQL rules, which are the stricter ones. One leading
  // character plus up to 62 more gives the 63 in the message.
  if (key.empty() || key == "postgres") {
    static const std::regex pg("^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$");
    const std::string t = util::trim(name.value_or(""));
    if (!std::regex_match(t, pg))
      throw std::invalid_argument(db_engines::etext(
          "Invalid database name (letters, digits, _, -, the first character not a digit, at most 63 characters)."));
    return t;
  }
  // Other engines may also start with a digit and use "$" and "#", up to 1 + 127 = 128 characters.
  // The first character still cannot be "-", "$" or "#".
  static const std::regex other("^[a-zA-Z0-9_][a-zA-Z0-9_$#-]{0,127}$");
  const std::string t = util::trim(name.value_or(""));
  if (!t.empty() && t.size() <= 128 && std::regex_match(t, other)) return t;
  throw std::invalid_argument(
      db_engines::etext("Invalid database name: {name}", {{"name", name ? "'" + *name + "'" : std::string("None")}}));
}

std::optional<long long> _enforce_restore_same_server(const OptText& source_server_id, const OptText& target_server_id,
                                                      const OptText& lang) {
  const std::string language = lang && !lang->empty() ? *lang : base::DEFAULT_LANGUAGE;
  // Fails closed: an id that is given must be a positive integer.
  auto parse = [&language](const OptText& raw, const char* refusal) -> std::optional<long long> {
    // Only an absent id counts as not given. An empty or blank text is refused below, so a caller
    // with nothing to say must pass no value at all.
    if (!raw) return std::nullopt;
    const std::string t = util::trim(*raw);
    // At most 18 digits always fit a long long, so stoll cannot overflow here. The digit test
    // comes first and also refuses signs, so "-5" and "+5" fail.
    if (t.empty() || t.size() > 18 || !util::is_all_digits(t) || std::stoll(t) <= 0)
      throw std::invalid_argument(base::get_text(language, refusal, {{"id", *raw}}));
    return std::stoll(t);
  };
  const auto src = parse(source_server_id, "Invalid source server id: '{id}'");
  const auto dst = parse(target_server_id, "Invalid target server id: '{id}'");
  // With a single id there is nothing to compare and that id is the answer; with neither the
  // result is empty. Two ids must be equal, so source 3 and target 4 throw.
  if (!src) return dst;
  if (!dst) return src;
  if (*src != *dst)
    throw std::invalid_argument(base::get_text(
        language,
        "Restore must use the same server as the backup source. To move data to another server or engine, use "
        "Migration."));
  return src;
}

// ---- listing and selection ----
void sort_backups_newest_first(std::vector<std::string>& names) {
  std::vector<std::pair<std::optional<archive::LocalDateTime>, std::string>> keyed;
  keyed.reserve(names.size());
  // The date is parsed before the name is moved: std::move is only a cast, and the string is
  // emptied later, when the pair is built inside emplace_back.
  for (auto& n : names) keyed.emplace_back(parse_backup_datetime(n), std::move(n));
  // Dated names come before undated ones, newer before older, and equal dates fall back to the
  // name in descending order. The outcome therefore does not depend on the order the repository
  // listed them in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second > b.second;
  });
  names.clear();
  for (auto& k : keyed) names.push_back(std::move(k.second));
}

// Gives one path without a server, otherwise the same database below each folder of that server.
// These are candidates: a path may not exist, and the caller has to cope with that.
std::vector<std::string> database_folders(const storage::Repository& repo, const std::optional<long long>& server_id,
                                          const std::string& db) {
  if (!server_id) return {repo.path_of(db)};
  std::vector<std::string> out;
  for (const auto& f : server_folder_names(repo, *server_id)) out.push_back(repo.path_of(f, db));
  return out;
}

std::optional<ListingScope> listing_scope(const std::string& db, const OptText& server_id,
                                          const std::optional<long long>& repository_id) {
  ListingScope scope{_normalize_server_id_param(server_id), _effective_repository_id(repository_id)};
  // An unacceptable database name yields no scope, which list_backups turns into an empty list,
  // while resolve_backup_file_path lets the same error through.
  try {
    db_engines::assert_safe_filename(db);
  } catch (const db_engines::PreflightError&) {
    return std::nullopt;
  }
  return scope;
}

std::vector<std::string> list_backups(const std::string& db, const OptText& server_id,
                                      const std::optional<long long>& repository_id) {
  const auto scope = listing_scope(db, server_id, repository_id);
  if (!scope) return {};
  const auto& [sid, rid] = *scope;
  const auto repo = repository_for(rid);
  std::vector<std::string> out;
  // Every folder of the server (older names too), then the database below it.
  for (const auto& folder : database_folders(repo, sid, db)) {
    std::vector<std::string> names;
    try {
      names = repo.listdir(folder);
    } catch (const std::exception&) {
      continue;  // no backups of it there, or unreadable: nothing to list
    }
    // A name present in several folders is listed once. resolve_backup_file_path searches the
    // folders in the order of the same listing, so that name leads to the first folder holding it.
    for (const auto& name : names)
      if (_is_restore_backup_file(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  sort_backups_newest_first(out);
  return out;
}

std::vector<std::string> available_backup_dates(const std::optional<long long>& server_id,
                                                const std::optional<long long>& repository_id,
                                                const std::optional<nlohmann::json>& session) {
  const auto rid = _effective_repository_id(repository_id);
  const auto repo = repository_for(rid);
  // Server id 0 is treated like no server: the databases directly below the root are searched.
  const bool with_server = server_id && *server_id != 0;
  std::vector<std::string> candidates;
  // The database folders below one folder; false when it cannot be listed.
  auto collect = [&](const std::string& folder, bool root_mode) {
    if (!repo.isdir(folder)) return false;
    std::vector<std::string> entries;
    try {
      entries = repo.listdir(folder);
    } catch (const std::exception& e) {
      spdlog::warn("available_backup_dates: listdir '{}': {}", folder, e.what());
      // The folder exists but could not be read, so it still counts as found; only a missing
      // folder gives false. The other folders are still searched.
      return true;
    }
    for (const auto& e : entries) {
      // At the root, server folders and reserved folders lie beside the databases and must not be
      // taken for databases; below a server folder each directory counts.
      if (root_mode && (e.rfind("server_", 0) == 0 || is_reserved_root_folder(e))) continue;
      // The duplicate test runs first because isdir asks the repository; a database found in an
      // older server folder needs no second query.
      if (std::find(candidates.begin(), candidates.end(), e) == candidates.end() && repo.isdir(repo.below(folder, e)))
        candidates.push_back(e);
    }
    return true;
  };
  if (with_server) {
    if (session && session->is_object()) {
      const auto perms = session->value("permissions", nlohmann::json());
      if (perms.is_object()) {
        const auto allowed = perms.value("allowed_servers", nlohmann::json::array());
        // A missing or empty list sets no limit at this step; the check for each database further
        // down still applies. Ids are accepted as numbers or as text, so 3 and "3" both allow
        // server 3.
        if (allowed.is_array() && !allowed.empty()) {
          bool ok = false;
          for (const auto& a : allowed)
            if ((a.is_number_integer() && a.get<long long>() == *server_id) ||
                (a.is_string() && a.get<std::string>() == id_text(*server_id)))
              ok = true;
          if (!ok) return {};
        }
      }
    }
    bool any_folder = false;
    // collect must stand on the left of ||. The other way round, the first folder found would
    // short-circuit the rest and databases that exist only in the remaining folders would be lost.
    for (const auto& f : server_folder_names(repo, *server_id))
      any_folder = collect(repo.path_of(f), false) || any_folder;
    if (!any_folder) return {};
  } else {
    collect(repo.root(), true);
  }
  // Dates written as YYYY-MM-DD sort as text in calendar order and the set drops repeats, so
  // walking it backwards returns each day once, newest first.
  std::set<std::string> days;
  const OptText sid_text = server_id ? OptText(id_text(*server_id)) : std::nullopt;
  for (const auto& db : candidates) {
    // A session narrows the result to databases it may access; without one no such filter applies.
    // Skipping before list_backups also saves listing their folders.
    if (session && session->is_object()) {
      std::optional<int> sid_int;
      if (with_server) sid_int = static_cast<int>(*server_id);
      if (!auth::can_access_database(*session, db, sid_int)) continue;
    }
    for (const auto& name : list_backups(db, sid_text, repository_id))
      if (auto d = _backup_date_from_filename(name)) days.insert(*d);
  }
  return {days.rbegin(), days.rend()};
}

// Reads "2024-05-03", "2024-05-03 14:30" or "2024-05-03T14:30:15.9" as local time; fractions are
// dropped, giving 14:30:15. Text that is no valid time gives an empty result, while a valid form
// with an offset throws.
std::optional<archive::LocalDateTime> parse_point_in_time(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$)");
  std::smatch m;
  const std::string t = util::trim(text);
  if (!std::regex_match(t, m, re)) return std::nullopt;
  // Backup names carry local times without a zone, so a point with "Z" or "+02:00" is refused
  // instead of being compared as if the offset were not there.
  if (m[7].matched)
    throw std::invalid_argument("A point in time with a UTC offset cannot be compared with backup times: " + t);
  using namespace std::chrono;
  const year_month_day ymd{year(std::stoi(m[1])), month(static_cast<unsigned>(std::stoi(m[2]))),
                           day(static_cast<unsigned>(std::stoi(m[3])))};
  // The pattern checks only digit counts; this refuses dates that are not in the calendar, such as
  // 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  // A date alone means midnight at its start, so "2024-05-03" as a restore point does not reach a
  // backup made at 02:00 that day.
  const int hh = m[4].matched ? std::stoi(m[4]) : 0, mi = m[5].matched ? std::stoi(m[5]) : 0,
            ss = m[6].matched ? std::stoi(m[6]) : 0;
  if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  return local_days(ymd) + hours(hh) + minutes(mi) + seconds(ss);
}

OptText pick_backup_for_restore(const std::vector<std::string>& backups, const OptText& selection,
                                const OptText& point_iso) {
  if (backups.empty()) return std::nullopt;
  // Points into the caller's list, which must stay unchanged while this runs. Names without a
  // readable date are left out and are used only when no name has one.
  std::vector<std::pair<archive::LocalDateTime, const std::string*>> dated;
  for (const auto& b : backups)
    if (auto t = parse_backup_datetime(b)) dated.emplace_back(*t, &b);
  // Newest by the date in the name, whatever order the list came in; equal times keep list order.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::string sel = util::lower_ascii(util::trim(selection.value_or("")));
  const std::string point_text = point_iso ? util::trim(*point_iso) : "";
  // Without "specific" and a point, the newest dated backup wins; if no name carries a date, the
  // first entry of the list is taken.
  if (sel != "specific" || point_text.empty()) return dated.empty() ? backups.front() : *dated.front().second;
  const auto point = parse_point_in_time(point_text);
  if (!point || dated.empty()) return dated.empty() ? backups.front() : *dated.front().second;
  // The list runs from newest to oldest, so the first hit is the latest backup not after the
  // point. With backups of 1, 3 and 5 May, a point on 4 May gives 3 May, and one on 30 April finds
  // none and throws.
  for (const auto& [t, name] : dated)
    if (t <= *point) return *name;
  // Restoring the earliest instead would bring back data newer than the point.
  throw std::invalid_argument("No backup at or before the point in time " + point_text);
}

}  // namespace brenmoor::app::repository_files
