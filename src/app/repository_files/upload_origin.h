#pragma once
// The origin of a stored backup that came in through the upload form: a small mark file beside it
// ("<file>.origin") says who brought it in and when. Such a file was not made by this panel's own
// backup run, so only the administrator restores it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brenmoor::app::repository_files {

struct UploadOrigin {
  std::string user;  // who uploaded it
  std::string at;    // "%Y-%m-%d %H:%M" local time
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

//! The refusal text (in `lang`) when `session` may not restore that stored file: an upload needs
//! the administrator role, and a mark that cannot be read counts as one. `origin_out` gets the
//! origin for the audit row. Nothing is fetched but the mark.
std::optional<std::string> upload_restore_refusal(const nlohmann::json& session, const std::string& db,
                                                  const std::string& file,
                                                  const std::optional<std::string>& server_id,
                                                  const std::optional<long long>& repository_id,
                                                  const std::string& lang,
                                                  std::optional<UploadOrigin>* origin_out = nullptr);

//! The refusal text (in `lang`) when a run without a session (a test-restore plan) picked a file
//! that is an upload, or whose mark cannot be read: such runs take only this panel's backups.
std::optional<std::string> unattended_restore_refusal(const std::string& db, const std::string& file,
                                                      const std::optional<std::string>& server_id,
                                                      const std::optional<long long>& repository_id,
                                                      const std::string& lang);

//! The refusal text (in `lang`) of a restore straight from the upload form by a non-administrator.
std::optional<std::string> direct_upload_restore_refusal(const nlohmann::json& session, const std::string& lang);

//! The audit words naming an origin: " (uploaded by X on D)", "" for a backup this panel made.
std::string origin_audit_note(const std::optional<UploadOrigin>& origin);

}  // namespace brenmoor::app::repository_files
