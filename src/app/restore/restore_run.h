#pragma once
// Restore runs: one backup into one database (run_restore) and all backups of one date
// (run_restore_all). Both run on the caller's thread.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/outcome.h"
#include "app/reporting/run_changes.h"

namespace brenmoor::app::restore {

using Record = nlohmann::ordered_json;

struct RestoreOptions {
  nlohmann::json server_id = nullptr;         // target server; null: refused (no server was chosen)
  nlohmann::json repository_id = nullptr;     // null: the active repository
  std::optional<std::string> target_db{};     // empty: the source database name
  nlohmann::json source_server_id = nullptr;  // server whose folder holds the backup; null: server_id
  bool send_email_report = true;
  bool send_gotify_report = false;
  std::optional<std::string> local_archive_path{};       // archive already on local disk: no fetch
  std::optional<std::string> encryption_key_override{};  // opens a .kvz instead of the configured key
  std::optional<std::string> job_id{};                   // stop requests of this job stop the run
  bool administrator = false;  // the caller may load an upload (a file this panel's backup did not make)
};

//! What one restore did: its status and last word, and `restore_report_row` when it restored.
struct RestoreOutcome : jobs::RunOutcome {
  std::optional<Record> row{};  // status "OK": set exactly when `status` is "ok"
  //! What the run changed in what the file asked for (reporting::change_entries); empty unless "ok".
  reporting::ChangeList changes = reporting::ChangeList::array();
};

//! Restores `file` of `db`. The row after a successful import; none after a stop ("cancelled"),
//! a refusal or a failure ("error"; recorded in monitor, audit, history and report). A stop is
//! honoured until the swap starts; one that comes later lets the swap finish. Errors before the
//! guarded section (unreadable server record, no suitable client, an archive location that cannot
//! be resolved, a server or repository id given that is not a positive whole number) throw.
//! Nothing is dropped before the archive has been opened and its SQL checked.
RestoreOutcome run_restore(const std::string& db, const std::string& file, const std::string& user = "system",
                           const RestoreOptions& options = {});

struct RestoreAllOptions {
  nlohmann::json source_server_id = nullptr;
  nlohmann::json target_server_id = nullptr;  // null: the source server
  nlohmann::json repository_id = nullptr;
  std::optional<std::vector<std::string>> databases{};  // none or empty: all databases
  bool send_email_report = true;
  bool send_gotify_report = false;
  std::optional<std::string> job_id{};
  bool administrator = false;  // as in RestoreOptions
};

//! Restores the backups of `date` (a naming-format date, YYYY-MM-DD) one database after another
//! and files one report for the date: "ok" when every one was restored, "cancelled" after a stop,
//! else "error". Throws std::invalid_argument for a malformed date.
jobs::RunOutcome run_restore_all(const std::string& date, const std::string& user = "system",
                                 const RestoreAllOptions& options = {});

}  // namespace brenmoor::app::restore
