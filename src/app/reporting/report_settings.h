#pragma once
// Settings and formatting shared by every report: the report language, the report folder, the
// Gotify title of a report, yes/no request flags and duration texts. Stateless; any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! "pl" or "en": the stored ("app", report_language), else the session language while a request is
//! served on this thread, else "pl". Never throws.
std::string _get_report_language();
//! The language of what an operation files and mails (its report, its mail): the stored
//! ("app", report_language), else "pl", whoever's request started it. Never throws.
std::string _operation_report_language();

//! The runtime `backup_dir`, else BACKUP_DIR, joined with "_raporty". Not created here.
std::string _reports_directory();

//! "Brenmoor – " + the operation's label (+ " ERROR").
std::string _gotify_title_for_operation(std::string_view operation_type, bool is_error);

//! A yes/no value: empty/null gives `def`; booleans as they are; numbers true when not 0; texts
//! true for 1/true/yes/on (trimmed, any case). Never throws.
bool _coerce_bool_flag(const nlohmann::json& value, bool def = false);

//! A yes/no entry of `data`, else of the current request's JSON body (when it is JSON), else of
//! its form. `def` when the source or the entry is missing. `data` null: the request is read, so
//! this may only run on a request thread.
bool _request_bool_flag(std::string_view name, bool def = false, const nlohmann::json* data = nullptr);

//! "<h>h <m>min <s>s" of a non-negative number of seconds, rounded half to even.
std::string format_seconds(double sec);

//! The time now in the application zone as "%Y-%m-%d_%H-%M", for report file names.
std::string report_timestamp();
//! The time now in the application zone and `lang`'s format, as a report mail names it.
std::string report_time_text(const std::string& lang);

}  // namespace brenmoor::app::reporting
