/*
 * Answers the GET requests of the pickers with JSON. Each handler checks the caller's rights first
 * and stops at the first refusal. The four that read backup folders then run
 * refuse_unknown_repository and refuse_unreadable_repository, in that order, because the catalogue
 * gives an empty list for an unreachable repository too. api_list_databases and
 * api_restore_databases_for_date filter names by the caller's rights themselves, while
 * available_dates and databases_with_backups do so through the session passed to them. Live
 * database lists come from list_databases_within under one deadline.
 */
#include "app/catalogue/pickers.h"

#include <algorithm>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/catalogue/catalogue.h"
#include "app/catalogue/db_lists.h"
#include "app/core/answer_text.h"
#include "app/core/request_ids.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"
#include "app/repository_files/upload_origin.h"
#include "archive/backup_naming.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/active_repository.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "storage/repo_usage.h"
#include "util/text.h"

namespace brenmoor::app::catalogue {

namespace rf = repository_files;
using core::Json;
using core::Request;
using core::Response;

namespace {

// A silent server must not hold a picker longer than this.
constexpr std::chrono::milliseconds kPickerListingDeadline{2500};

// The pickers serve the pages that show databases and backups; without one of these sections a
// caller gets a refusal, not an empty list.
const std::vector<std::string_view> kPickerSections = {"can_dashboard", "can_backup_restore", "can_plans"};
// Adds can_settings: a caller with that section alone may read repository usage, while the routes
// on kPickerSections still refuse them.
const std::vector<std::string_view> kUsageSections = {"can_dashboard", "can_backup_restore", "can_plans", "can_settings"};

std::optional<std::string> q(const Request& req, std::string_view name) { return req.query(name); }

// An absent parameter and a blank one both become the empty string here; q keeps them apart as
// nullopt and text.
std::string q_trimmed(const Request& req, std::string_view name) { return util::trim(req.query(name).value_or("")); }

// The catalogue server id: the given one (the front refused any that is no id), else the default server.
std::optional<long long> catalogue_server_id(const Request& req) {
  if (auto id = core::query_id(req, "server_id")) return id;
  auto d = metadata::get_default_server_id();
  return d ? std::optional<long long>(*d) : std::nullopt;
}

// The readability check and the handlers both take the id from here, so the folder that was
// checked is the folder that gets listed.
std::optional<long long> repository_id(const Request& req) {
  return metadata::_effective_repository_id(core::query_id(req, "repository_id"));
}

// Returns a reference into the session, so it must not be kept past the request. The static empty
// array gives the early returns something that outlives the call; missing or oddly typed
// permissions therefore read as a list without entries.
const Json& allowed_servers(const Request& req) {
  static const Json empty = Json::array();
  const auto& s = req.session();
  auto p = s.find("permissions");
  if (p == s.end() || !p->is_object()) return empty;
  auto a = p->find("allowed_servers");
  if (a == p->end() || !a->is_array()) return empty;
  return *a;
}

bool server_listed(const Json& allowed, long long sid) {
  // The type is tested before get, so an element that is not an integer is passed over and cannot
  // match.
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const Json& v) { return v.is_number_integer() && v.get<long long>() == sid; });
}

// Outside the caller's server allow list (an empty list allows every server).
bool server_refused(const Request& req, std::optional<long long> sid) {
  // No server, or 0, means the folders under the root, which no server list can exclude. With a
  // list of [2, 5], server 5 is allowed and server 3 is refused.
  if (!sid || *sid == 0) return false;
  const auto& allowed = allowed_servers(req);
  return !allowed.empty() && !server_listed(allowed, *sid);
}

// The origin key is present just for uploads and foreign files, so a reader must expect it to be
// missing. An uploader's name wins over the foreign mark when an entry has both.
Json manageable_json(const rf::ManageableBackup& b, const std::string& lang) {
  Json j{{"name", b.name},           {"kind", b.kind}, {"backup_type", b.backup_type},
         {"size_bytes", b.size_bytes}, {"size_label", b.size_label}, {"date", b.date},
         {"day", b.day}};
  // An upload shows where it came from: it is the administrator's to restore.
  if (!b.uploaded_by.empty())
    j["origin"] = rf::origin_label(rf::UploadOrigin{b.uploaded_by, b.uploaded_at}, lang);
  else if (b.foreign)
    j["origin"] = base::get_text(lang, "not made by this panel");
  return j;
}

// The repository_files functions take the server id as text; no server stays nullopt and does not
// turn into "0".
std::optional<std::string> sid_text(std::optional<long long> sid) {
  return sid ? std::optional<std::string>(std::to_string(*sid)) : std::nullopt;
}

}  // namespace

bool query_flag(const Request& req, std::string_view name) {
  // An absent value, "0" and any other word read as false, so a mistyped flag leaves the option
  // off. " Yes " becomes "yes" and turns it on.
  const std::string v = util::lower_ascii(q_trimmed(req, name));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<Response> refuse_unknown_repository(const Request& req, const std::optional<std::string>& raw) {
  const std::string t = util::trim(raw.value_or(""));
  // Text that is not a plain number is let through here, as this check answers for ids alone; " 12
  // " is trimmed first and goes on to the lookup.
  if (!util::is_all_digits(t)) return std::nullopt;
  // Digits beyond the id range name no repository either.
  const auto id = core::parse_id(t);
  if (!id || metadata::repository_exists(*id) == false)
    return core::json_error(404, req.t("Repository not found"));
  return std::nullopt;
}

namespace {
// Why a repository's root could not be listed, as the listing routes answer it; nullopt when the
// failure was only a bucket prefix with nothing below it yet (it lists as "not found", as a missing
// bucket does: the access check tells them apart, and words the reason for the user). Any other
// failure of a bucket whose access check passes is still no empty list.
std::optional<Response> unreadable(const Request& req, const storage::Repository& repo,
                                   const std::exception& e, bool not_found = false) {
  // The access check is asked after the listing failed, to get a reason worded in the caller's
  // language. If it passes all the same, the exception's text takes its place, so the 502 does not
  // go out without a reason.
  auto [ok, reason] = repo.test_access(req.lang());
  if (ok && not_found && repo.folders_implicit()) return std::nullopt;
  if (ok) reason = e.what();
  spdlog::warn("backup listing of '{}' refused: {}", repo.root(), e.what());
  return core::json_error(502, req.t("The backup folder could not be read: {reason}", {{"reason", reason}}));
}
}  // namespace

// Lists the root and throws the result away: the call is made to see whether it fails. It has to
// run before the catalogue is read, since afterwards an unreachable folder and one without backups
// look the same. Every call lists the root once more, on top of the listing the handler does
// itself.
std::optional<Response> refuse_unreadable_repository(const Request& req) {
  const auto rid = repository_id(req);
  const auto repo = rf::repository_for(rid);
  try {
    repo.listdir(repo.root());
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& e) {
    // The panel's own default folder on this machine is made by the first backup: until then it
    // holds none. A stored repository's folder is the user's and must be there.
    const bool not_found = e.code() == std::errc::no_such_file_or_directory;
    if ((!rid || *rid == 0) && !repo.remote() && not_found) return std::nullopt;
    return unreadable(req, repo, e, not_found);
  } catch (const std::exception& e) {
    // not_found keeps its default of false here, so an error of this kind is answered with 502
    // even when the access check passes.
    return unreadable(req, repo, e);
  }
}

// Reads the server rows first, then fetches all their database lists together and joins the two by
// id. The metadata connection and the listings have separate limits, so a slow server does not
// hold up the reading of the rows.
Response api_list_databases_and_servers(Request& req) {
  // Administrators only, and answered 403 also to a caller who is not signed in (audited either way).
  if (auto denied = auth::require(req, {.admin = true, .json = true}))
    return denied->status == 401 ? core::json_error(403, core::ui_text("Access denied.")) : *denied;
  Json servers = Json::array();
  std::vector<long long> ids;
  try {
    auto c = metadata::db::Conn::open(5);
    for (const auto& r : c.exec("SELECT id, name, host, engine FROM db_servers ORDER BY id")) {
      const long long id = std::stoll(r[0].value_or("0"));
      const std::string name = r[1].value_or("");
      servers.push_back({{"id", id},
                         {"name", name.empty() ? core::ui_text("Server {id}", {{"id", std::to_string(id)}}) : name},
                         {"host", r[2].value_or("")},
                         {"engine", base::normalize_engine_name(r[3])}});
      ids.push_back(id);
    }
  } catch (const std::exception& e) {
    spdlog::warn("api_list_databases_and_servers: błąd pobierania serwerów: {}", e.what());
    return core::json({{"ok", true}, {"servers", Json::array()}, {"databases_by_server", Json::array()}});
  }
  // The deadline covers all servers together: ten silent ones delay the answer by about 2.5
  // seconds, not 25.
  const auto lists = list_databases_within(ids, kPickerListingDeadline);
  Json groups = Json::array();
  for (const auto& s : servers) {
    // at() finds an entry for each id, because finish_listings returns one for every id asked for,
    // answered or not.
    const auto& l = lists.at(s["id"].get<long long>());
    // Names are missing both after a failure and after the deadline, and either gives reachable
    // false with an empty list. A server that answered and has no databases gives the same empty
    // list with reachable true.
    groups.push_back({{"server_id", s["id"]},
                      {"server_name", s["name"]},
                      {"databases", l.names.value_or(std::vector<std::string>{})},
                      {"reachable", l.names.has_value()}});
  }
  return core::json({{"ok", true}, {"servers", servers}, {"databases_by_server", groups}});
}

// Takes the name from db_name, or from db when db_name is empty. Unlike the folder pickers it does
// not fall back to the default server: without a server id or a name the answer is simply false,
// and no server is asked.
Response api_database_exists(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_backup_restore", .json = true})) return *denied;
  std::string name = q(req, "db_name").value_or("");
  if (name.empty()) name = q(req, "db").value_or("");
  name = util::trim(name);
  const auto id = core::query_id(req, "server_id");
  if (!id || name.empty()) return core::json({{"exists", false}});
  const std::string sid = std::to_string(*id);
  // The server list binds callers who are not administrators, and it is checked before the server
  // is contacted.
  if (server_refused(req, *id) && !auth::_session_is_admin(req))
    return core::json_error(403, core::ui_text("You may not use this server."));
  return core::json({{"exists", metadata::database_exists_on_server(sid, name)}});
}

Response api_list_databases(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kPickerSections, .json = true})) return *denied;
  const std::optional<long long> sid = catalogue_server_id(req);
  Json names = Json::array();
  bool reachable = true;
  // A missing or refused server skips the listing and leaves reachable true, so the caller gets an
  // empty list without the unreachable mark.
  if (sid && !server_refused(req, sid)) {
    // The entry is copied on purpose: the map is a temporary that is gone at the end of this
    // statement, and a reference into it would dangle.
    auto l = list_databases_within({*sid}, kPickerListingDeadline).at(*sid);
    reachable = l.names.has_value();
    for (const auto& n : l.names.value_or(std::vector<std::string>{}))
      if (auth::can_access_database(req, n, static_cast<int>(*sid))) names.push_back(n);
  }
  Json out{{"databases", names}};
  if (!reachable) out["unreachable"] = true;
  return core::json(out);
}

Response api_repo_usage(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kUsageSections, .json = true})) return *denied;
  const bool admin = auth::_session_is_admin(req);
  Json rows = Json::array();
  // No usage result gives an empty array with status 200, the same as a result without rows.
  auto usage = storage::get_repo_usage();
  if (usage)
    for (const auto& r : *usage) {
      // Works on a copy of the row, so the path is removed from the answer and not from the usage
      // result.
      Json j = r;
      // Where a repository lives (a share, its folders) is for those who manage it.
      if (!admin) j.erase("path");
      rows.push_back(std::move(j));
    }
  return core::json(rows);
}

Response api_available_dates(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kPickerSections, .json = true})) return *denied;
  if (auto refused = refuse_unknown_repository(req, q(req, "repository_id"))) return *refused;
  if (auto refused = refuse_unreadable_repository(req)) return *refused;
  const auto sid = catalogue_server_id(req);
  const auto rid = repository_id(req);
  // The session goes along so that available_dates leaves out the days of databases the caller may
  // not see; passing nullptr here would show the days of all of them.
  return core::json({{"dates", available_dates(sid, rid, &req.session())}});
}

Response api_databases_with_backups(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kPickerSections, .json = true})) return *denied;
  if (auto refused = refuse_unknown_repository(req, q(req, "repository_id"))) return *refused;
  if (auto refused = refuse_unreadable_repository(req)) return *refused;
  const bool include_native = query_flag(req, "include_native");
  const auto sid = catalogue_server_id(req);
  const auto rid = repository_id(req);
  return core::json({{"databases", databases_with_backups(sid, rid, include_native, &req.session())}});
}

// The catalogue function behind this route applies no allow list, so the server check and the
// check of each name below are what keep other databases out of the answer. Both must stay if the
// handler is changed.
Response api_restore_databases_for_date(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kPickerSections, .json = true})) return *denied;
  if (auto refused = refuse_unknown_repository(req, q(req, "repository_id"))) return *refused;
  if (auto refused = refuse_unreadable_repository(req)) return *refused;
  const std::string date = q_trimmed(req, "date");
  const auto sid = catalogue_server_id(req);
  const auto rid = repository_id(req);
  // An empty date is a picker with nothing chosen yet and gets an empty list, while a date that
  // does not exist, such as "2024-02-30", gets a 400. Both come after the repository checks, so an
  // unreadable folder is reported first.
  if (date.empty()) return core::json({{"databases", Json::array()}});
  if (!is_iso_date(date)) return core::json_error(400, req.t("Invalid date: use YYYY-MM-DD"));
  if (server_refused(req, sid)) return core::json({{"databases", Json::array()}});
  // Server 0 stands for no server, so the access check gets nullopt and not an id of 0.
  std::optional<int> perm_sid = sid && *sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
  Json names = Json::array();
  for (const auto& n : databases_with_backup_for_date(sid, date, rid))
    if (auth::can_access_database(req, n, perm_sid)) names.push_back(n);
  return core::json({{"databases", names}});
}

// Returns the backups of one database in one of two shapes. With manage or include_native the
// entries of files are objects from manageable_json; without either they are the plain results of
// list_backups. The origins and details maps are keyed by file name and are filled in both cases,
// so a reader of the plain form can look a file up there.
Response api_backup_files(Request& req) {
  if (auto denied = auth::require(req, {.any_section = kPickerSections, .json = true})) return *denied;
  if (auto refused = refuse_unknown_repository(req, q(req, "repository_id"))) return *refused;
  if (auto refused = refuse_unreadable_repository(req)) return *refused;
  const std::string db = q_trimmed(req, "db");
  const bool manage = query_flag(req, "manage");
  const bool include_native = query_flag(req, "include_native");
  // This early answer has no origins or details keys, unlike the full one at the end.
  if (db.empty()) return core::json({{"files", Json::array()}});
  // The name is checked before it reaches a folder lookup: it must be a safe file name, and one
  // like "-x" is refused because it could be read as an option.
  if (!is_usable_database_name(db)) return core::json_error(400, req.t("Invalid database name"));
  const auto sid = catalogue_server_id(req);
  const auto rid = repository_id(req);
  std::optional<int> perm_sid = sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
  if (!auth::can_access_database(req, db, perm_sid)) return core::json_error(403, core::ui_text("You may not use this database."));
  Json files = Json::array();
  if (manage || include_native) {
    auto entries = rf::list_manageable_backups(db, sid_text(sid), rid);
    // Logical backups first, then the native files, each as listed (by name, descending).
    std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.kind != "native"; });
    // manage alone asks for the object form but still leaves native files out; include_native lets
    // them in.
    for (const auto& e : entries)
      if (include_native || e.kind != "native") files.push_back(manageable_json(e, req.lang()));
  } else {
    for (const auto& n : rf::list_backups(db, sid_text(sid), rid)) files.push_back(n);
  }
  // Uploads and files no record proves carry their origin, so the restore form can say whose file
  // it is; every file its size and whether the time in its name is UTC.
  Json origins = Json::object();
  Json details = Json::object();
  // The listing is read again for the maps, and skipped when there is nothing to describe. The
  // loop does not look at include_native, so the maps may name native files that files leaves out.
  if (!files.empty())
    for (const auto& e : rf::list_manageable_backups(db, sid_text(sid), rid)) {
      if (!e.uploaded_by.empty())
        origins[e.name] = rf::origin_label(rf::UploadOrigin{e.uploaded_by, e.uploaded_at}, req.lang());
      else if (e.foreign)
        origins[e.name] = base::get_text(req.lang(), "not made by this panel");
      details[e.name] = {{"size_bytes", e.size_bytes},
                         {"size_label", e.size_bytes > 0 ? e.size_label : std::string()},
                         {"utc_name", archive::parse_backup_datetime(e.name).has_value()}};
    }
  return core::json({{"files", files}, {"origins", origins}, {"details", details}});
}

// All eight routes are GET and change nothing in a repository or on a server; a handler that does
// would need another method.
void register_routes(core::RouteTable& routes) {
  routes.add("/api/list_databases_and_servers", {"GET"}, "api_list_databases_and_servers",
             api_list_databases_and_servers);
  routes.add("/api/database_exists", {"GET"}, "api_database_exists", api_database_exists);
  routes.add("/api/list_databases", {"GET"}, "api_list_databases", api_list_databases);
  routes.add("/api/repo_usage", {"GET"}, "api_repo_usage", api_repo_usage);
  routes.add("/api/available_dates", {"GET"}, "api_available_dates", api_available_dates);
  routes.add("/api/databases_with_backups", {"GET"}, "api_databases_with_backups", api_databases_with_backups);
  routes.add("/api/restore_databases_for_date", {"GET"}, "api_restore_databases_for_date",
             api_restore_databases_for_date);
  routes.add("/api/backup_files", {"GET"}, "api_backup_files", api_backup_files);
}

}  // namespace brenmoor::app::catalogue
