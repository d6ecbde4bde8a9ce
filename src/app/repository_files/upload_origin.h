#pragma once
// The origin of a stored backup. A file is this panel's own only when the record its backup run
// kept proves it (name, size and SHA-256; see written_backups.h); every other file is foreign and
// only the administrator restores it. An upload also carries a mark beside it ("<file>.origin")
// saying who brought it in and when; the absence of a mark proves nothing.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace brenmoor::app::repository_files {

struct UploadOrigin {
  std::string user;  // who uploaded it
  std::string at;    // UTC: "%Y-%m-%dT%H:%M:%SZ" (older marks "%Y-%m-%d %H:%M" without zone)
  bool operator==(const UploadOrigin&) const = default;
};

inline constexpr const char* ORIGIN_MARK_SUFFIX = ".origin";

//! The mark's name beside `file`.
std::string origin_mark_name(const std::string& file);
//! True for a name that is a mark (any letter case), never a backup.
bool is_origin_mark_name(const std::string& name);
//! The origin of an upload by `user` now.
UploadOrigin upload_origin_now(const std::string& user);
//! The mark's contents.
std::string origin_mark_text(const UploadOrigin& origin);
//! The origin a mark's contents tell; a mark that cannot be read still marks an upload ("?").
UploadOrigin parse_origin_mark(const std::string& text);
//! When it came, in the application zone and `lang`'s format.
std::string origin_time_text(const UploadOrigin& origin, const std::string& lang);
//! "uploaded by X on D" in `lang`.
std::string origin_label(const UploadOrigin& origin, const std::string& lang);

//! The mark of a stored backup (local folder, share or bucket); none when it has none. Throws when
//! the repository cannot tell (unreachable, unreadable).
std::optional<UploadOrigin> read_upload_origin(const std::string& db, const std::string& file,
                                               const std::optional<std::string>& server_id,
                                               const std::optional<long long>& repository_id);

//! Removes the mark beside a deleted backup; a missing mark is no error. Never throws.
void remove_upload_origin(const std::string& db, const std::string& file,
                          const std::optional<std::string>& server_id,
                          const std::optional<long long>& repository_id);

//! The refusal text (in `lang`) when `session` may not restore that stored file: an upload or a file
//! no record of this panel proves needs the administrator role, and a mark or records that cannot
//! be read count as such. `origin_out` gets an upload's origin for the audit row. Nothing is fetched
//! but the mark, the file's size and the records.
std::optional<std::string> upload_restore_refusal(const nlohmann::json& session, const std::string& db,
                                                  const std::string& file,
                                                  const std::optional<std::string>& server_id,
                                                  const std::optional<long long>& repository_id,
                                                  const std::string& lang,
                                                  std::optional<UploadOrigin>* origin_out = nullptr);

//! The refusal text (in `lang`) of a restore straight from the upload form by a non-administrator.
std::optional<std::string> direct_upload_restore_refusal(const nlohmann::json& session, const std::string& lang);

//! Who loads a stored backup into a database; the file's origin decides whether they may.
struct BackupLoader {
  std::string user;             // named in the audit row
  bool administrator = false;   // may load an upload
  bool unattended = false;      // a plan's run: only this panel's backups, whoever owns the plan
  std::string audit_action = "restore";
};

//! A stored backup at hand for loading.
struct OpenedBackup {
  std::string path;       // on local disk
  long long size_kb = 0;
  bool copy = false;      // a copy in staging, the caller's to remove; else the repository's own file
  std::optional<UploadOrigin> origin;
  //! The bytes opened are those a backup run of this panel wrote (their SHA-256 is recorded): the
  //! accounts the backup names came from the live database.
  bool proven = false;
};

//! A load refused for the file's origin; what() is the refusal text.
class UploadLoadRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The one way a restore, a test database or a test restore gets the backup it loads. The origin is
//! read first: a file that is not this panel's own (an upload, a file no record proves, one whose
//! mark or records cannot be read) that `loader` may not load throws UploadLoadRefused (in `lang`)
//! before anything is fetched, after an audit row naming the file and its origin; a foreign file
//! that is loaded gets its audit row too. A backup on a local disk is read in place, any other is
//! copied into staging; for a loader other than the administrator the bytes opened must then have
//! a recorded SHA-256, or the copy goes and UploadLoadRefused is thrown. A file with a recorded
//! SHA-256 is read from a copy whose hash is checked whoever loads it (`proven`). Throws what the
//! fetch throws.
OpenedBackup open_backup_for_load(const std::string& db, const std::string& file,
                                  const std::optional<std::string>& server_id,
                                  const std::optional<long long>& repository_id, const BackupLoader& loader,
                                  const std::string& lang);

//! Whether the bytes of a file on local disk are an archive this panel's backup run wrote (its size
//! and SHA-256 in a write record). Throws when the records or the file cannot be read.
bool made_by_this_panel(const std::string& local_path);

//! The audit words naming an origin: " (uploaded by X on D)", "" for a backup this panel made.
std::string origin_audit_note(const std::optional<UploadOrigin>& origin);

}  // namespace brenmoor::app::repository_files
