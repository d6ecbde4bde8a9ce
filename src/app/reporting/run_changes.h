#pragma once
// What a run changed in what its file asked for (owners given to another role, definers made
// INVOKER, grants left out, settings not applied), recorded where people look: kept whole with the
// run's job (History's detail), below its report's table and in its mail, counted in one audit row,
// and named in its last word ("⚠️ ... with N changes").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_engines/load_changes.h"
#include "reports/pdf_report_util.h"

namespace brenmoor::app::reporting {

//! Entries {database, object, line, text, lang}, in the order the runs made them; `lang` is the
//! language `text` was written in.
using ChangeList = nlohmann::ordered_json;

//! The entries of `changes`, each naming `database`; a change of no object of it is the database's
//! own, its object "DATABASE <database>".
ChangeList change_entries(const std::string& database, const std::vector<db_engines::LoadChange>& changes);

//! What happened, naming the object, in `lang`: "VIEW v_stock: its definer … holds no right on …";
//! the text alone where it names its object itself. Never throws (beyond allocation).
std::string change_said(const nlohmann::ordered_json& entry, const std::string& lang);
//! `entries` with each one's `said` in `lang`, for pages that show them.
ChangeList changes_as_said(const ChangeList& entries, const std::string& lang);

//! Keeps `entries` with the job (`job_id`, else the job of this thread) and writes one audit row
//! naming how many there are and where they are listed. Nothing for none. Never throws.
void record_run_changes(const std::optional<std::string>& job_id, const std::string& user, std::string_view action,
                        const std::string& database, const ChangeList& entries);

//! The job a run's changes are kept with: `job_id`, else the job of this thread, else empty.
std::string run_job_id(const std::optional<std::string>& job_id);

//! "with 8 changes to what the file asked for" in `lang`.
std::string with_changes_text(const std::string& lang, std::size_t n);

//! The last word of a run that changed `n` things: "⚠️ " + `done_text` (its ✅ and closing full stop
//! dropped) + the count and where to read them, in the monitor's language; unchanged for none.
std::string with_changes_said(const std::string& done_text, std::size_t n);

//! The report's closing section of `entries` in `lang`: one line per change, none for none.
reports::ReportSection changes_section(const ChangeList& entries, const std::string& lang);

}  // namespace brenmoor::app::reporting
