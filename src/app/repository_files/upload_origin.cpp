#include "app/repository_files/upload_origin.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <stdexcept>

#include "app/auth/permissions.h"
#include "app/repository_files/backup_location.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/repositories.h"
#include "storage/repository.h"
#include <filesystem>
#include "util/text.h"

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
  return UploadOrigin{user, util::local_time_text("%Y-%m-%d %H:%M")};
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
  return base::get_text(lang, "uploaded by {user} on {date}", {{"user", origin.user}, {"date", origin.at}});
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

std::optional<std::string> upload_restore_refusal(const nlohmann::json& session, const std::string& db,
                                                  const std::string& file,
                                                  const std::optional<std::string>& server_id,
                                                  const std::optional<long long>& repository_id,
                                                  const std::string& lang, std::optional<UploadOrigin>* origin_out) {
  std::optional<UploadOrigin> origin;
  bool unknown = false;
  try {
    origin = read_upload_origin(db, file, server_id, repository_id);
  } catch (const std::exception& e) {
    spdlog::warn("origin of {} could not be read: {}", file, e.what());
    unknown = true;
  }
  if (origin_out) *origin_out = origin;
  if (auth::_session_is_admin(session)) return std::nullopt;
  if (unknown)
    return base::get_text(lang, "The origin of backup {file} could not be checked; only the administrator can restore it now.",
                          {{"file", file}});
  if (origin)
    return base::get_text(lang, "Backup {file} was uploaded by {user} on {date}, not made by this panel; only the administrator can restore it.",
                          {{"file", file}, {"user", origin->user}, {"date", origin->at}});
  return std::nullopt;
}

std::optional<std::string> unattended_restore_refusal(const std::string& db, const std::string& file,
                                                      const std::optional<std::string>& server_id,
                                                      const std::optional<long long>& repository_id,
                                                      const std::string& lang) {
  try {
    const auto origin = read_upload_origin(db, file, server_id, repository_id);
    if (!origin) return std::nullopt;
    return base::get_text(lang,
                          "Backup {file} was uploaded by {user} on {date}, not made by this panel; a test restore takes only this panel's backups.",
                          {{"file", file}, {"user", origin->user}, {"date", origin->at}});
  } catch (const std::exception& e) {
    spdlog::warn("origin of {} could not be read: {}", file, e.what());
    return base::get_text(lang, "The origin of backup {file} could not be checked; only the administrator can restore it now.",
                          {{"file", file}});
  }
}

std::optional<std::string> direct_upload_restore_refusal(const nlohmann::json& session, const std::string& lang) {
  if (auth::_session_is_admin(session)) return std::nullopt;
  return base::get_text(lang, "Restoring an uploaded file needs the administrator role.");
}

}  // namespace brenmoor::app::repository_files
