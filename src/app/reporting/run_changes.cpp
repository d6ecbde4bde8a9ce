#include "app/reporting/run_changes.h"

#include <spdlog/spdlog.h>

#include <cctype>

#include "app/auth/audit.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/relanguage.h"
#include "base/served_text.h"
#include "base/translations.h"

namespace brenmoor::app::reporting {

namespace {

std::string text_of(const nlohmann::ordered_json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

//! One change as a line of the report: "shop · line 12 · FUNCTION public.f(): what was done".
std::string change_line(const nlohmann::ordered_json& e, const std::string& lang) {
  std::string line = text_of(e, "database");
  const auto at = e.find("line");
  if (at != e.end() && at->is_number_unsigned() && at->get<std::uint64_t>() > 0)
    line += (line.empty() ? "" : " · ") +
            base::get_text(lang, "line {line}", {{"line", std::to_string(at->get<std::uint64_t>())}});
  return line + (line.empty() ? "" : " · ") + change_said(e, lang);
}

// "FUNCTION public.f()" names "public.f()"; a bare name names itself.
std::string_view named_part(std::string_view object) {
  const auto space = object.find(' ');
  return space == std::string_view::npos ? object : object.substr(space + 1);
}

}  // namespace

ChangeList change_entries(const std::string& database, const std::vector<db_engines::LoadChange>& changes) {
  // The texts were said in the language served while the load ran; readers may read another.
  const std::string lang = base::served_language();
  ChangeList out = ChangeList::array();
  // A change that names no object of the database is one of the database itself.
  for (const auto& c : changes)
    out.push_back({{"database", database},
                   {"object", c.object.empty() ? "DATABASE " + database : c.object},
                   {"line", c.line},
                   {"text", c.text},
                   {"lang", lang}});
  return out;
}

std::string change_said(const nlohmann::ordered_json& e, const std::string& lang) {
  const std::string written = text_of(e, "lang");
  std::string text = in_language(text_of(e, "text"), written.empty() ? "en" : written, lang);
  const std::string object = text_of(e, "object");
  // The database's own changes never name it themselves; a short name would be found anywhere.
  const std::string_view named =
      object.starts_with("DATABASE ") ? std::string_view(object) : named_part(object);
  if (object.empty() || text.find(named) != std::string::npos) return text;
  // "Its definer …" goes on after the object's name as "VIEW v: its definer …"; "GRANT …" stays.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return object + ": " + text;
}

ChangeList changes_as_said(const ChangeList& entries, const std::string& lang) {
  ChangeList out = ChangeList::array();
  if (!entries.is_array()) return out;
  for (auto e : entries) {
    if (e.is_object()) e["said"] = change_said(e, lang);
    out.push_back(std::move(e));
  }
  return out;
}

void record_run_changes(const std::optional<std::string>& job_id, const std::string& user, std::string_view action,
                        const std::string& database, const ChangeList& entries) {
  if (!entries.is_array() || entries.empty()) return;
  try {
    const std::string job = run_job_id(job_id);
    if (!job.empty()) jobs::_add_job_changes(job, entries);
    // A copy changes what its source had, a restore what its file asked for.
    const bool copy = action == "migrate";
    auth::log_audit(user, action,
                    (copy ? "Copy into " : "Restore of ") + database + " changed " + std::to_string(entries.size()) +
                        (copy ? " things its source had" : " things the file asked for") +
                        "; each is listed in the job's History detail" +
                        (job.empty() ? "" : " (job " + job + ")") + " and in the run's report",
                    true);
  } catch (const std::exception& e) {
    spdlog::warn("changes of {} not recorded: {}", database, e.what());
  }
}

std::string run_job_id(const std::optional<std::string>& job_id) {
  if (job_id) return *job_id;
  const std::string* own = jobs::_current_job_id();
  return own ? *own : std::string();
}

std::string with_changes_text(const std::string& lang, std::size_t n) {
  // Polish says it in the instrumental, the same for every count above one.
  if (n == 1) return base::get_text(lang, "with 1 change to what the file asked for");
  return base::get_text(lang, "with {n} changes to what the file asked for", {{"n", std::to_string(n)}});
}

std::string with_changes_said(const std::string& done_text, std::size_t n) {
  if (n == 0) return done_text;
  std::string done = done_text;
  if (done.starts_with("✅ ")) done = done.substr(std::string_view("✅ ").size());
  while (!done.empty() && (done.back() == '.' || done.back() == ' ')) done.pop_back();
  return "⚠️ " + jobs::_task_msg("{done} — {with}; each change is listed in History and the report.",
                                 {{"done", done}, {"with", with_changes_text(jobs::_task_lang(), n)}});
}

reports::ReportSection changes_section(const ChangeList& entries, const std::string& lang) {
  reports::ReportSection s;
  if (!entries.is_array() || entries.empty()) return s;
  s.heading = base::get_text(lang, "What the run changed in what the file asked for ({n}):",
                             {{"n", std::to_string(entries.size())}});
  for (const auto& e : entries) s.lines.push_back(change_line(e, lang));
  return s;
}

}  // namespace brenmoor::app::reporting
