#include "app/repository_files/upload_origin.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <tuple>

#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/app_zone.h"
#include "metadata/repositories.h"
#include "storage/repository.h"
#include <filesystem>
#include "util/text.h"
#include "util/zone.h"

namespace brenmoor::app::repository_files {

namespace {

constexpr std::size_t kMarkLimit = 4096;  // a mark is a few dozen bytes; more is never read

// A file a missing answer proves absent; any other failure is thrown, so an unreadable mark is
// never taken for no mark.
bool present(const storage::Repository& repo, const std::string& path) {
  try {
    repo.size(path);
    return true;
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
}

std::string read_mark(const storage::Repository& repo, const std::string& path) {
  auto in = repo.open_read(path);
  std::string text(kMarkLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const std::size_t n = in->read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

}  // namespace

std::string origin_mark_name(const std::string& file) { return file + ORIGIN_MARK_SUFFIX; }

bool is_origin_mark_name(const std::string& name) { return util::lower_ascii(name).ends_with(ORIGIN_MARK_SUFFIX); }

UploadOrigin upload_origin_now(const std::string& user) {
  return UploadOrigin{user, util::Zone().at(util::system_now()).format("%Y-%m-%dT%H:%M:%SZ")};
}

std::string origin_time_text(const UploadOrigin& origin, const std::string& lang) {
  // A mark that could not be read says "?", which is no time to bring into the zone.
  return origin.at == "?" ? origin.at : metadata::app_time_text(origin.at, lang);
}

std::string origin_mark_text(const UploadOrigin& origin) {
  return nlohmann::json{{"origin", "upload"}, {"uploaded_by", origin.user}, {"uploaded_at", origin.at}}.dump() + "\n";
}

UploadOrigin parse_origin_mark(const std::string& text) {
  UploadOrigin o{"?", "?"};
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return o;
  if (auto it = j.find("uploaded_by"); it != j.end() && it->is_string() && !it->get<std::string>().empty())
    o.user = util::first_chars(it->get<std::string>(), 200);
  if (auto it = j.find("uploaded_at"); it != j.end() && it->is_string() && !it->get<std::string>().empty())
    o.at = util::first_chars(it->get<std::string>(), 40);
  return o;
}

std::string origin_label(const UploadOrigin& origin, const std::string& lang) {
  return base::get_text(lang, "uploaded by {user} on {date}", {{"user", origin.user}, {"date", origin_time_text(origin, lang)}});
}

std::string origin_audit_note(const std::optional<UploadOrigin>& origin) {
  if (!origin) return "";
  return " (uploaded by " + origin->user + " on " + origin->at + ")";
}

std::optional<UploadOrigin> read_upload_origin(const std::string& db, const std::string& file,
                                               const std::optional<std::string>& server_id,
                                               const std::optional<long long>& repository_id) {
  db_engines::assert_safe_filename(file);
  const auto repo = repository_for(repository_id);
  const std::string mark = origin_mark_name(resolve_backup_file_path(repo, db, file, server_id));
  if (!present(repo, mark)) return std::nullopt;
  return parse_origin_mark(read_mark(repo, mark));
}

void remove_upload_origin(const std::string& db, const std::string& file, const std::optional<std::string>& server_id,
                          const std::optional<long long>& repository_id) {
  try {
    const auto repo = repository_for(repository_id);
    const std::string mark = origin_mark_name(resolve_backup_file_path(repo, db, file, server_id));
    if (present(repo, mark)) repo.remove(mark);
  } catch (const std::exception& e) {
    spdlog::warn("origin mark of {} not removed: {}", file, e.what());
  }
}

namespace {

struct OriginRead {
  std::optional<UploadOrigin> origin;
  bool unknown = false;  // the mark could not be read: counts as an upload
};

OriginRead read_origin(const std::string& db, const std::string& file, const std::optional<std::string>& server_id,
                       const std::optional<long long>& repository_id) {
  OriginRead o;
  try {
    o.origin = read_upload_origin(db, file, server_id, repository_id);
  } catch (const std::exception& e) {
    spdlog::warn("origin of {} could not be read: {}", file, e.what());
    o.unknown = true;
  }
  return o;
}

// The refusal text for a load of that file by an administrator or not, attended or not.
std::optional<std::string> origin_refusal(const OriginRead& o, bool administrator, bool unattended,
                                          const std::string& file, const std::string& lang) {
  if (o.unknown && (unattended || !administrator))
    return base::get_text(lang, "The origin of backup {file} could not be checked; only the administrator can restore it now.",
                          {{"file", file}});
  if (!o.origin) return std::nullopt;
  const base::TextValues values{{"file", file}, {"user", o.origin->user}, {"date", origin_time_text(*o.origin, lang)}};
  if (unattended)
    return base::get_text(lang,
                          "Backup {file} was uploaded by {user} on {date}, not made by this panel; a test restore takes only this panel's backups.",
                          values);
  if (administrator) return std::nullopt;
  return base::get_text(lang, "Backup {file} was uploaded by {user} on {date}, not made by this panel; only the administrator can restore it.",
                        values);
}

}  // namespace

std::optional<std::string> upload_restore_refusal(const nlohmann::json& session, const std::string& db,
                                                  const std::string& file,
                                                  const std::optional<std::string>& server_id,
                                                  const std::optional<long long>& repository_id,
                                                  const std::string& lang, std::optional<UploadOrigin>* origin_out) {
  const auto o = read_origin(db, file, server_id, repository_id);
  if (origin_out) *origin_out = o.origin;
  return origin_refusal(o, auth::_session_is_admin(session), false, file, lang);
}

OpenedBackup open_backup_for_load(const std::string& db, const std::string& file,
                                  const std::optional<std::string>& server_id,
                                  const std::optional<long long>& repository_id, const BackupLoader& loader,
                                  const std::string& lang) {
  db_engines::assert_safe_filename(file);
  const auto o = read_origin(db, file, server_id, repository_id);
  const std::string note = o.unknown ? " (origin could not be read)" : origin_audit_note(o.origin);
  if (auto refused = origin_refusal(o, loader.administrator, loader.unattended, file, lang)) {
    auth::log_audit(loader.user, loader.audit_action,
                    "Access denied to restore uploaded file: " + file + note + ", database: " + db, false);
    throw UploadLoadRefused(*refused);
  }
  if (o.origin)
    auth::log_audit(loader.user, loader.audit_action, "Loading uploaded file: " + file + note + ", database: " + db,
                    true);
  OpenedBackup b;
  b.origin = o.origin;
  const auto rid = _effective_repository_id(repository_id);
  const auto repo = repository_for(rid);
  const std::string path = resolve_backup_file_path(repo, db, file, server_id);
  std::error_code ec;
  if (repo.local_path(path) && std::filesystem::is_regular_file(path, ec)) {
    // A backup on a local disk is only read: no copy of it in staging first.
    b.path = path;
    b.size_kb = std::max<long long>(1, static_cast<long long>(std::filesystem::file_size(path, ec) / 1024));
    return b;
  }
  std::tie(b.path, b.size_kb) = _materialize_backup_archive(db, file, server_id, rid);
  b.copy = true;
  return b;
}

std::optional<std::string> direct_upload_restore_refusal(const nlohmann::json& session, const std::string& lang) {
  if (auth::_session_is_admin(session)) return std::nullopt;
  return base::get_text(lang, "Restoring an uploaded file needs the administrator role.");
}

}  // namespace brenmoor::app::repository_files
