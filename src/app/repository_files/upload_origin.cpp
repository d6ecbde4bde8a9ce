#include "app/repository_files/upload_origin.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <filesystem>
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/core/staging.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/written_backups.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/app_zone.h"
#include "metadata/repositories.h"
#include "storage/repository.h"
#include "util/crypto.h"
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

// What the mark and the panel's records say of a stored file.
struct OriginRead {
  std::optional<UploadOrigin> origin;  // an upload's mark
  bool unknown = false;                // the mark or the records could not be read: proves nothing
  bool missing = false;                // no such file: the load fails on its own
  bool recorded_before = false;        // a backup of this panel from before the write records
  std::vector<std::string> hashes;     // write records of the file's size: proven once one matches
  bool proven() const { return recorded_before || !hashes.empty(); }
  bool foreign() const { return !unknown && !missing && !origin && !proven(); }
  //! Whether the file's bytes are hashed against the write records (a backup from before the
  //! records is proven by them alone). An upload is hashed against every record of its size: the
  //! bytes decide, not the mark beside them.
  bool hashed() const { return !hashes.empty() && !recorded_before; }
};

OriginRead read_origin(const std::string& db, const std::string& file, const std::optional<std::string>& server_id,
                       const std::optional<long long>& repository_id) {
  OriginRead o;
  try {
    o.origin = read_upload_origin(db, file, server_id, repository_id);
    const auto repo = repository_for(repository_id);
    const std::string path = resolve_backup_file_path(repo, db, file, server_id);
    long long size = 0;
    try {
      size = repo.size(path);
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) throw;
      o.missing = true;
      return o;
    }
    if (o.origin) {
      o.hashes = written_hashes_of_size(size);
      return o;
    }
    const auto records = written_records(written_server_id(server_id), db, file, size);
    for (const auto& w : records.written)
      if (w.size_bytes == size) o.hashes.push_back(w.sha256);
    o.recorded_before = records.recorded_before;
  } catch (const std::exception& e) {
    spdlog::warn("origin of {} could not be read: {}", file, e.what());
    o = OriginRead{};
    o.unknown = true;
  }
  return o;
}

std::string foreign_refusal(bool unattended, const std::string& file, const std::string& lang) {
  return base::get_text(
      lang,
      unattended ? "Backup {file} was not made by this panel; a test restore takes only this panel's backups."
                 : "Backup {file} was not made by this panel; only the administrator can restore it.",
      {{"file", file}});
}

std::optional<std::string> upload_refusal(const UploadOrigin& origin, bool administrator, bool unattended,
                                          const std::string& file, const std::string& lang);

// The refusal text for a load of that file by an administrator or not, attended or not.
std::optional<std::string> origin_refusal(const OriginRead& o, bool administrator, bool unattended,
                                          const std::string& file, const std::string& lang) {
  if (o.unknown && (unattended || !administrator))
    return base::get_text(lang, "The origin of backup {file} could not be checked; only the administrator can restore it now.",
                          {{"file", file}});
  if (o.foreign() && (unattended || !administrator)) return foreign_refusal(unattended, file, lang);
  // An upload whose size a write record has is judged by its bytes once they are at hand.
  if (!o.origin || o.hashed()) return std::nullopt;
  return upload_refusal(*o.origin, administrator, unattended, file, lang);
}

std::optional<std::string> upload_refusal(const UploadOrigin& origin, bool administrator, bool unattended,
                                          const std::string& file, const std::string& lang) {
  const base::TextValues values{{"file", file}, {"user", origin.user}, {"date", origin_time_text(origin, lang)}};
  if (unattended)
    return base::get_text(lang,
                          "Backup {file} was uploaded by {user} on {date}, not made by this panel; a test restore takes only this panel's backups.",
                          values);
  if (administrator) return std::nullopt;
  return base::get_text(lang, "Backup {file} was uploaded by {user} on {date}, not made by this panel; only the administrator can restore it.",
                        values);
}

std::string audit_note(const OriginRead& o) {
  if (o.unknown) return " (origin could not be read)";
  if (o.foreign()) return " (not made by this panel)";
  return origin_audit_note(o.origin);
}

//! Copy: the bytes the load reads. A file of a remote repository is copied into staging, and so is a
//! local one when `freeze` (its bytes are about to be proven: whoever can write the folder cannot
//! swap them after the proof); any other local file is read where it is. Throws.
OpenedBackup copy_step(const storage::Repository& repo, const std::string& path, bool freeze, const std::string& db,
                       const std::string& file, const std::optional<std::string>& server_id,
                       const std::optional<long long>& rid) {
  OpenedBackup b;
  std::error_code ec;
  if (!freeze && repo.local_path(path) && std::filesystem::is_regular_file(path, ec)) {
    b.path = path;
    b.size_kb = std::max<long long>(1, static_cast<long long>(std::filesystem::file_size(path, ec) / 1024));
  } else {
    std::tie(b.path, b.size_kb) = _materialize_backup_archive(db, file, server_id, rid);
    b.copy = true;
  }
  return b;
}

//! Prove: whether `b`'s bytes are those a backup run of this panel wrote (hashed against the write
//! records where there are some). A load that must be proven (unattended, or not the administrator)
//! and is not is refused before anything is loaded: the staging copy removed, the refusal audited.
//! The administrator may load anything, and that load is hashed too: a proven backup keeps its
//! owners and grants as recorded, any other file gets the foreign file's rules. Throws
//! UploadLoadRefused.
void prove_step(OpenedBackup& b, const OriginRead& o, const BackupLoader& loader, const std::string& db,
                const std::string& file, const std::string& lang) {
  if (!o.hashed()) {
    b.proven = !o.origin && o.recorded_before;
    return;
  }
  std::string got;
  try {
    got = util::sha256_hex_of_file(b.path);
  } catch (const std::exception& e) {
    spdlog::warn("backup {} not hashed: {}", file, e.what());
  }
  b.proven = std::find(o.hashes.begin(), o.hashes.end(), got) != o.hashes.end();
  if (b.proven) {
    b.origin.reset();  // an upload of the panel's own bytes is the panel's own
    return;
  }
  const auto refusal = o.origin ? upload_refusal(*o.origin, loader.administrator, loader.unattended, file, lang)
                                : (!loader.unattended && loader.administrator
                                       ? std::nullopt
                                       : std::optional<std::string>(foreign_refusal(loader.unattended, file, lang)));
  if (!refusal) {
    if (o.origin)
      auth::log_audit(loader.user, loader.audit_action,
                      "Loading uploaded file: " + file + origin_audit_note(o.origin) + ", database: " + db, true);
    return;
  }
  if (b.copy) core::_safe_unlink(b.path);
  auth::log_audit(loader.user, loader.audit_action,
                  "Access denied to restore uploaded file: " + file +
                      (o.origin ? origin_audit_note(o.origin) : std::string(" (not the content this panel wrote)")) +
                      ", database: " + db,
                  false);
  throw UploadLoadRefused(*refusal);
}

}  // namespace

std::optional<std::string> upload_restore_refusal(const nlohmann::json& session, const std::string& db,
                                                  const std::string& file,
                                                  const std::optional<std::string>& server_id,
                                                  const std::optional<long long>& repository_id,
                                                  const std::string& lang, std::optional<UploadOrigin>* origin_out) {
  auto o = read_origin(db, file, server_id, repository_id);
  const bool administrator = auth::_session_is_admin(session);
  if (o.origin && o.hashed() && !administrator) {
    // Its bytes decide; where they lie on a local disk they are read now, so an upload that is
    // not the panel's own is refused before anything starts (elsewhere the load decides).
    try {
      const auto repo = repository_for(repository_id);
      const std::string path = resolve_backup_file_path(repo, db, file, server_id);
      if (repo.local_path(path)) {
        const std::string got = util::sha256_hex_of_file(path);
        if (std::find(o.hashes.begin(), o.hashes.end(), got) == o.hashes.end())
          o.hashes.clear();
        else
          o.origin.reset();
      }
    } catch (const std::exception& e) {
      spdlog::warn("upload {} not hashed before its load: {}", file, e.what());
    }
  }
  if (origin_out) *origin_out = o.origin;
  return origin_refusal(o, administrator, false, file, lang);
}

OpenedBackup open_backup_for_load(const std::string& db, const std::string& file,
                                  const std::optional<std::string>& server_id,
                                  const std::optional<long long>& repository_id, const BackupLoader& loader,
                                  const std::string& lang) {
  db_engines::assert_safe_filename(file);
  const auto o = read_origin(db, file, server_id, repository_id);
  const std::string note = audit_note(o);
  const auto refuse = [&](const std::string& text) {
    auth::log_audit(loader.user, loader.audit_action,
                    "Access denied to restore uploaded file: " + file + note + ", database: " + db, false);
    return UploadLoadRefused(text);
  };
  if (auto refused = origin_refusal(o, loader.administrator, loader.unattended, file, lang))
    throw refuse(*refused);
  if ((o.origin && !o.hashed()) || o.foreign())
    auth::log_audit(loader.user, loader.audit_action, "Loading uploaded file: " + file + note + ", database: " + db,
                    true);
  const auto rid = _effective_repository_id(repository_id);
  const auto repo = repository_for(rid);
  // Only the bytes the backup run wrote are its own: a file of the recorded name and size with
  // other content is not.
  OpenedBackup b = copy_step(repo, resolve_backup_file_path(repo, db, file, server_id), o.hashed(), db, file,
                             server_id, rid);
  b.origin = o.origin;
  prove_step(b, o, loader, db, file, lang);
  return b;
}

bool made_by_this_panel(const std::string& local_path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(local_path, ec);
  if (ec) return false;
  const auto hashes = written_hashes_of_size(static_cast<long long>(size));
  if (hashes.empty()) return false;
  return std::find(hashes.begin(), hashes.end(), util::sha256_hex_of_file(local_path)) != hashes.end();
}

std::optional<std::string> direct_upload_restore_refusal(const nlohmann::json& session, const std::string& lang) {
  if (auth::_session_is_admin(session)) return std::nullopt;
  return base::get_text(lang, "Restoring an uploaded file needs the administrator role.");
}

}  // namespace brenmoor::app::repository_files
