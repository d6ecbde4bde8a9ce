/*
 * Answers the web requests for job operations, the history log and stored reports, as pages, JSON
 * or downloads. A handler first checks the caller's section right, then loads records and drops
 * those the session may not see, and shapes the answer from the rest. Jobs come from the database
 * or the in-memory lists, history lines from a CSV file read into a HistoryTable, and report files
 * only through confined_report_file. Stored codes and headers stay as written; the reader's
 * wording is put on copies on the way out. register_routes ties the handlers to their paths.
 */
#include "app/reporting/views.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <iomanip>
#include <cstdint>
#include <variant>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/core/state.h"
#include "app/jobs/internal.h"
#include "app/jobs/registry.h"
#include "app/jobs/routes.h"
#include "app/reporting/exports.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/reporting/smtp.h"
#include "app/reporting/text_util.h"
#include "archive/backup_naming.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/app_zone.h"
#include "metadata/metadata_db.h"
#include "reports/report_registry.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace fs = std::filesystem;
using jobs::Record;
using text::lower_trim;
using text::parse_whole;

namespace {

constexpr const char* kServerError = "A server error occurred.";  // a table key
// More rows are fetched than shown because the visibility filter drops some and collapsing a
// series merges others: up to 200 stored rows feed a page of at most 80 entries.
constexpr std::size_t kHistoryPageRows = 200;
constexpr std::size_t kHistoryPageShown = 80;
constexpr std::size_t kPreviewRows = 500;
// A LOG series never stands for more entries than its merged details can hold.
constexpr std::size_t kChildrenMax = jobs::_LOG_SERIES_DETAILS_MAX;

// Falls back to the default language when the session is no object, or its "lang" is missing, not
// a string or empty, so callers can always use the result as a language code.
std::string session_lang(const core::Request& req) {
  const auto& s = req.session();
  if (s.is_object())
    if (auto it = s.find("lang"); it != s.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

std::string session_user_name(const core::Request& req) { return auth::session_user(req.session()).value_or(""); }

// Who may open the operations views: any of these sections.
const std::vector<std::string_view> kOperationsSections = {"can_dashboard", "can_plans", "can_backup_restore"};

bool may_see_job(const core::Request& req, const Record& meta) { return jobs::_job_visible_to(req.session(), meta); }

// A query number: its whole decimal value, else the default.
long long query_number(const core::Request& req, std::string_view name, long long fallback) {
  // An absent, blank or unreadable value gives the fallback, so "abc" acts like no parameter.
  // Negative numbers pass through, and the caller has to bound them.
  const auto raw = req.query(name);
  if (!raw || util::trim(*raw).empty()) return fallback;
  return parse_whole(*raw).value_or(fallback);
}

// `fetch` counts stored rows, not entries returned. Rows are filtered before they are collapsed,
// so a series is built only from runs this caller may see, and the result can be shorter than
// `fetch`.
std::vector<Record> history_views(const core::Request& req, long long fetch) {
  std::vector<Record> views;
  for (const auto& row : jobs::_list_operation_jobs_from_db(fetch, 0)) {
    const Record meta = jobs::_operation_job_row_to_meta(row);
    if (!may_see_job(req, meta)) continue;
    const Record* id = jobs::detail::field(row, "id");
    views.push_back(jobs::_job_view_in(jobs::_job_public_view(id ? jobs::detail::as_text(*id) : std::string(),
                                                              meta, std::nullopt, true, false),
                                       session_lang(req)));
  }
  return jobs::_collapse_operation_history(views);
}

// The charset is named because the translated texts hold letters outside ASCII.
core::Response text_status(std::string body, int status) {
  auto r = core::text(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

// The file name goes through header_safe_name since it lands inside a quoted header value.
// "nosniff" holds the browser to the declared type, which matters most when `inline_view` lets it
// display the file in place.
core::Response attachment(const fs::path& path, std::string content_type, bool inline_view = false) {
  auto r = core::send_file(path, {}, std::move(content_type));
  r.set_header("Content-Disposition", std::string(inline_view ? "inline" : "attachment") + "; filename=\"" +
                                          header_safe_name(path.filename().string()) + "\"");
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

// The counterpart of attachment() for a body built in memory, with the same name cleaning and
// "nosniff" header.
core::Response buffer_download(std::string body, std::string content_type, std::string_view name) {
  core::Response r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.set_header("Content-Disposition", "attachment; filename=\"" + header_safe_name(name) + "\"");
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

// Binary mode keeps the bytes as stored, for the CSV parser and for mail attachments. An empty
// file gives an empty string; nothing is returned only when opening or reading fails.
std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// The formula guard runs before csv_field, so its apostrophe becomes part of the field's content
// and is inside any quoting that csv_field adds.
std::string csv_line(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csv_field(guard_formula_cell(cells[i]));
  }
  return out + "\r\n";
}

// ---- history log ----

// "2026-05-01T12:00:00Z" of an epoch second.
std::string utc_iso(long long epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Maps the Polish headers stored in the file to the English keys of the translation table. Callers
// trim a header before looking it up, and one that is not listed is handled by the caller's own
// fallback.
const std::map<std::string, std::string, std::less<>>& header_keys() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"Data", "Date"}, {"Typ", "Type"},     {"Baza", "Database"},
      {"Plik", "File"}, {"Status", "Status"}, {"Użytkownik", "User"}};
  return m;
}

// `entries`, `sizes` and `jobs` run in parallel: index k speaks of the same line in each, so
// whatever filters one must filter the others alike.
struct HistoryTable {
  std::vector<std::string> raw_headers;
  std::vector<std::vector<std::string>> entries;  // not empty ones
  //! The stored six-column layout: a Size column follows, from the eighth field.
  bool sized = false;
  std::vector<std::optional<long long>> sizes;  // one per entry; nothing: unknown (older lines)
  std::vector<std::string> jobs;                // one per entry: the run's job (field 9), or empty
};

// A line's servers and databases pass the caller's allow lists: the first server with the database
// field, a migration's target (the second server) with the file field.
bool may_see_history_line(const core::Request& req, const std::vector<std::string>& rec) {
  const std::vector<int> servers = rec.size() > 6 ? parse_history_servers(rec[6]) : std::vector<int>{};
  // A missing field, a blank one and "-" all mean that the line names no database, so the scope
  // check then gets no name to compare.
  auto name = [&rec](std::size_t i) -> std::optional<std::string> {
    if (rec.size() <= i) return std::nullopt;
    std::string v = util::trim(rec[i]);
    if (v.empty() || v == "-") return std::nullopt;
    return v;
  };
  // With one server or none the list goes on as it is, together with the database field. The empty
  // list stands for a line without a server.
  if (servers.size() < 2) return auth::can_see_scope(req.session(), servers, name(2));
  // With servers 3, 7 and 9, server 3 is checked with field 2, server 7 with field 3, and 9 with
  // field 2 again. One refusal hides the whole line.
  return auth::can_see_scope(req.session(), {servers[0]}, name(2)) &&
         auth::can_see_scope(req.session(), {servers[1]}, name(3)) &&
         (servers.size() == 2 || auth::can_see_scope(req.session(),
                                                     std::vector<int>(servers.begin() + 2, servers.end()), name(2)));
}

// The history file as the caller may see it: a line is shown when its servers (the seventh field,
// after the header's six) and its databases pass the caller's allow lists; a line without a server
// only to callers no allow list limits. The seventh field itself is never shown; the eighth is the size.
HistoryTable read_history(const core::Request& req) {
  HistoryTable t;
  // A file that is missing or cannot be read gives a table without headers or entries, which the
  // callers render as empty.
  const auto text = read_whole(core::history_path());
  if (!text) return t;
  auto records = parse_csv_records(*text);
  if (records.empty()) return t;
  t.raw_headers = std::move(records.front());
  const std::size_t shown = t.raw_headers.size();
  // Exactly six headers mark the layout whose lines carry further fields without a header: servers
  // at index 6, size at 7 and job at 8.
  t.sized = shown == 6;
  for (std::size_t i = 1; i < records.size(); ++i) {
    auto& rec = records[i];
    if (rec.empty()) continue;
    if (!may_see_history_line(req, rec)) continue;
    // Size and job must be taken before the line is cut to the header's width below, because the
    // cut removes the fields they are read from. The access check above needs the server field for
    // the same reason.
    t.sizes.push_back(t.sized && rec.size() > 7 ? parse_history_size(rec[7]) : std::nullopt);
    t.jobs.push_back(t.sized && rec.size() > 8 ? util::trim(rec[8]) : std::string());
    if (rec.size() > shown && shown >= 6) rec.resize(shown);
    t.entries.push_back(std::move(rec));
  }
  return t;
}

// A line's type and status as its reader reads them; the file keeps its codes.
void said_in(std::vector<std::string>& cells, const std::string& lang) {
  // Works by column position, 1 for the type and 4 for the status, and leaves shorter rows alone.
  // history_html relies on this when it passes rows that end at the column it is asking about.
  if (cells.size() > 1) cells[1] = history_type_word(cells[1], lang);
  if (cells.size() > 4) cells[4] = status_word(util::trim(cells[4]), lang);
}

// "1.50 MB" in English, "1,50 MB" in Polish; a dash when the size is unknown.
std::string history_size_text(const std::optional<long long>& bytes, const std::string& lang) {
  return bytes ? size_text(*bytes, lang) : "\u2014";
}

// ---- stored reports ----

std::string created_at_text(const reports::OperationReport& r) {
  if (!r.created_at) return "";
  std::string iso = r.created_at->iso();
  // Index 10 is where the date ends: "2026-05-01T12:00:00" becomes "2026-05-01 12:00:00".
  if (iso.size() > 10 && iso[10] == 'T') iso[10] = ' ';
  return iso;
}

// An administrator sees every report. Others need their own name on it and, when it names a
// server, access to that server; a server id of 0 counts as none. A report without a user name is
// therefore for administrators alone.
bool may_see_report(const core::Request& req, const reports::OperationReport& r) {
  if (auth::_session_is_admin(req)) return true;
  if (!r.user_name || *r.user_name != session_user_name(req)) return false;
  return !r.server_id || *r.server_id == 0 || auth::can_access_server(req, *r.server_id);
}

struct ListedNames {
  std::map<int, std::string> servers, repos;
};

// The names of the listed servers and repositories on one connection, one query per table, with
// the single-name lookups' fallbacks ("Server N" in the caller's language, the path, "Repo N"). Nothing on failure: the
// list then shows the ids.
ListedNames listed_names(const std::set<int>& server_ids, const std::set<int>& repo_ids) {
  ListedNames out;
  if (server_ids.empty() && repo_ids.empty()) return out;
  // The ids travel as one bound JSON text, so {3, 7} becomes "[3,7]" and the SQL stays the same
  // for a set of any size.
  auto ids_param = [](const std::set<int>& ids) { return metadata::db::txt(nlohmann::json(ids).dump()); };
  constexpr const char* kIdsIn = " WHERE id IN (SELECT json_array_elements_text($1::json)::int)";
  try {
    auto c = metadata::db::Conn::open(5);
    if (!server_ids.empty())
      for (const auto& r : c.exec(std::string("SELECT id, name FROM db_servers") + kIdsIn, {ids_param(server_ids)})) {
        const std::string id = r[0].value_or("");
        std::string name = r[1].value_or("");
        if (name.empty()) name = core::ui_text("Server {id}", {{"id", id}});
        out.servers[std::stoi(id)] = util::trim(name);
      }
    if (!repo_ids.empty())
      for (const auto& r : c.exec(std::string("SELECT id, name, path FROM repositories") + kIdsIn, {ids_param(repo_ids)})) {
        const std::string id = r[0].value_or("");
        std::string name = r[1].value_or("");
        if (name.empty()) name = r[2].value_or("");
        if (name.empty()) name = "Repo " + id;
        out.repos[std::stoi(id)] = util::trim(name);
      }
  } catch (const std::exception& e) {
    spdlog::warn("api_reports names: {}", e.what());
    // A failure in the second query also drops the names from the first, so the result is either
    // complete or empty.
    out = {};
  }
  return out;
}

// A Response comes back in both cases, so `denied` is the only sign of a refusal; the caller must
// test it before using the returned value.
core::Response report_api_denied(core::Request& req, bool& denied) {
  auto refusal = auth::require(req, {.section = "can_reports", .json = true});
  denied = refusal.has_value();
  return refusal ? std::move(*refusal) : core::Response{};
}

// The stored report of the path id the caller may see, or the answer that refuses it.
std::variant<reports::OperationReport, core::Response> load_report(core::Request& req) {
  bool denied = false;
  auto refusal = report_api_denied(req, denied);
  if (denied) return refusal;
  const auto& cfg = base::base_config();
  const auto id = req.param_int("report_id");
  std::optional<reports::OperationReport> report;
  // An id that is missing, below 1 or above the 32-bit range never reaches the database and ends
  // in the same 404 as an unknown report.
  if (id && *id > 0 && *id <= INT32_MAX) report = reports::get_operation_report(cfg.SERVER, cfg.PGPASSWORD, *id);
  if (!report) return core::json({{"error", core::ui_text("Report not found.")}}, 404);
  // This check has to follow the lookup, because it compares the owner and the server held in the
  // report itself.
  if (!may_see_report(req, *report)) return core::json({{"error", core::ui_text("Access denied.")}}, 403);
  return *report;
}

// The newest report the caller may take: the process-wide one for an administrator, else the
// newest stored report filed under the caller's own name.
// `timestamp` gets when it was filed, as a stored time the mails bring into the application zone.
std::optional<std::pair<std::string, std::string>> last_report_paths(const core::Request& req,
                                                                     std::string* timestamp) {
  // The administrator's branch reads the in-memory snapshot and asks no database. A path that is
  // missing from it becomes an empty string, which confined_report_file later refuses.
  if (auth::_session_is_admin(req)) {
    const auto snap = core::last_report_files();
    if (!snap || !snap->is_object() || snap->empty()) return std::nullopt;
    auto text = [&](const char* k) {
      auto it = snap->find(k);
      return it != snap->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (timestamp) *timestamp = text("filed_at");
    return std::make_pair(text("csv"), text("pdf"));
  }
  const auto& cfg = base::base_config();
  reports::ReportListFilter f;
  f.user_name = session_user_name(req);
  // A few reports are fetched rather than one, because the newest may name a server the caller can
  // no longer open; the loop takes the first that passes may_see_report.
  f.limit = 20;
  for (const auto& r : reports::list_operation_reports(cfg.SERVER, cfg.PGPASSWORD, f)) {
    if (!may_see_report(req, r)) continue;
    if (timestamp && r.created_at) *timestamp = r.created_at->iso();
    return std::make_pair(r.csv_path.value_or(""), r.pdf_path.value_or(""));
  }
  return std::nullopt;
}

// No report, an empty path, a file that is gone and a file outside the report folders all end in
// the same 404 text.
core::Response last_report_file(core::Request& req, bool pdf) {
  if (auto d = auth::require_section(req, "can_reports")) return *d;
  const std::string missing = base::get_text(session_lang(req), pdf ? "No PDF report" : "No CSV report");
  const auto paths = last_report_paths(req, nullptr);
  if (!paths) return text_status(missing, 404);
  const auto file = confined_report_file(pdf ? paths->second : paths->first, report_roots());
  if (!file) return text_status(missing, 404);
  return attachment(*file, pdf ? "application/pdf" : "text/csv");
}

}  // namespace

// ---- operations ----

//! Job views with what a restart said of them in `lang`.
std::vector<Record> in_lang(std::vector<Record> views, const std::string& lang) {
  for (auto& v : views) v = jobs::_job_view_in(std::move(v), lang);
  return views;
}

core::Response operations(core::Request& req) {
  if (auto d = auth::require(req, {.any_section = kOperationsSections})) return *d;
  // history_views has already filtered and collapsed the rows, so the cut below counts entries the
  // reader would see and not stored rows.
  auto history = history_views(req, kHistoryPageRows);
  if (history.size() > kHistoryPageShown) history.resize(kHistoryPageShown);
  // The running and recent lists get the same visibility rule as the history, applied while each
  // snapshot is made.
  const jobs::JobFilter visible = [&req](const std::string&, const Record& m) { return may_see_job(req, m); };
  core::Json ctx{
      {"max_concurrent_jobs", jobs::_max_concurrent_jobs()},
      {"initial_jobs", core::Json(jobs::_jobs_snapshot(visible))},
      {"initial_recent", core::Json(in_lang(jobs::_recent_jobs_snapshot(20, visible), session_lang(req)))},
      {"initial_history", core::Json(history)}};
  // The script's copy is built from the values already placed in the context, so the template and
  // the page script start from the same lists.
  ctx["initial_json"] = core::Json{{"jobs", ctx["initial_jobs"]},
                                   {"recent", ctx["initial_recent"]},
                                   {"history", ctx["initial_history"]},
                                   {"max_concurrent_jobs", ctx["max_concurrent_jobs"]}}
                            .dump(-1, ' ', true, core::Json::error_handler_t::replace);
  // A stored row's text that is no UTF-8 (an older panel's, or a file name posted as bytes) is shown
  // with U+FFFD in its place: one bad row never takes the page from everyone.
  // The page script reads the JSON from a <script type="application/json"> block.
  std::string& j = ctx["initial_json"].get_ref<std::string&>();
  // A "</script>" inside a job's text would end the block early. JSON reads "\/" as "/", so the
  // script still gets the same text after parsing.
  for (std::size_t p = 0; (p = j.find("</", p)) != std::string::npos;) j.replace(p, 2, "<\\/");
  ctx["title"] = req.t("Operations");
  return core::render_template(req, "operations.html", std::move(ctx));
}

core::Response api_operations_history(core::Request& req) {
  if (auto denied = auth::require(req, {.any_section = kOperationsSections, .json = true})) return *denied;
  const long long limit = query_number(req, "limit", 80);
  const long long offset = query_number(req, "offset", 0);
  // Up to three stored rows are read per wanted entry, since collapsing shrinks the list: a limit
  // of 80 reads 240 rows, and from 100 on the cap of 300 holds.
  const long long fetch = std::min<long long>(300, 3 * limit);
  const auto all = history_views(req, fetch < 1 ? 1 : fetch);
  const long long n = static_cast<long long>(all.size());
  // Turns a position into an index within 0 and n, where a negative one counts from the end: with
  // n = 50, -10 gives 40 and 70 gives 50.
  auto pos = [n](long long p) { return p < 0 ? std::max<long long>(0, n + p) : std::min(p, n); };
  // The offset counts collapsed entries and not stored rows. When it lies past the end both bounds
  // become n and the list is empty.
  const long long from = pos(offset), to = pos(offset + limit);
  core::Json list = core::Json::array();
  for (long long i = from; i < to; ++i) {
    core::Json entry(all[static_cast<std::size_t>(i)]);
    list.push_back(std::move(entry));
  }
  return core::json({{"jobs", list}, {"limit", limit}, {"offset", offset}});
}

// A job's detail with each change said in the reader's language, naming its object.
core::Json detail_said(Record view, const std::string& lang) {
  // The view is translated first, and its changes are then reworded in that same copy; the stored
  // record keeps its form.
  view = jobs::_job_view_in(std::move(view), lang);
  if (auto it = view.find("changes"); it != view.end()) *it = changes_as_said(*it, lang);
  return core::Json(view);
}

// Looks the job up in the database first. With child ids in the query, the details, log and
// counters of those runs are merged into one record; without a row and without children, the
// in-memory lists are searched.
core::Response api_operations_history_detail(core::Request& req) {
  using namespace jobs::detail;
  if (auto denied = auth::require(req, {.any_section = kOperationsSections, .json = true})) return *denied;
  const std::string job_id = req.param("job_id").value_or("");
  const core::Json not_found = {{"error", "not_found"}};

  std::vector<std::string> child_list;
  {
    const std::string raw = req.query("children").value_or("");
    std::size_t start = 0;
    // Splits at commas and drops blank parts, so "a,,b" gives a and b. The cap bounds the work
    // that a long query can ask for.
    while (start <= raw.size() && child_list.size() < kChildrenMax) {
      const auto comma = raw.find(',', start);
      std::string part = util::trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty()) child_list.push_back(std::move(part));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  const auto row = jobs::_get_operation_job_from_db(job_id);
  // Only a request for a single job falls back to memory. With children named, the merge below can
  // start from an empty record instead.
  if (!row && child_list.empty()) {
    std::optional<Record> view;
    {
      // Held over both searches, so a job cannot move from the active to the recent list between
      // them. The view is made under the lock too, because `rec` refers into the shared lists.
      std::lock_guard lk(_active_jobs_lock);
      for (const auto& [id, rec] : _active_jobs)
        if (id == job_id) {
          if (may_see_job(req, rec)) view = jobs::_job_public_view(job_id, rec, std::nullopt, false, true);
          break;
        }
      // Reached when the active list gave no view; here the id is read from the record, as this
      // list is not keyed by job id.
      if (!view)
        for (const auto& rec : _recent_jobs) {
          const Record* id = field(rec, "id");
          if ((id ? as_text(*id) : std::string()) == job_id) {
            if (may_see_job(req, rec)) view = jobs::_job_public_view(job_id, rec, std::nullopt, true, true);
            break;
          }
        }
    }
    // A job the caller may not see leaves `view` empty as well, so the answer does not tell it
    // from an unknown id.
    if (!view) return core::json(not_found, 404);
    return core::json(detail_said(std::move(*view), session_lang(req)));
  }

  // Without a row of its own the job starts as an empty record labelled with its id, and the
  // children fill it.
  Record meta = row ? jobs::_operation_job_row_to_meta(*row)
                    : Record{{"id", job_id}, {"label", job_id}, {"details", Record::array()},
                             {"log", Record::array()}, {"ok", 0}, {"errors", 0}};
  if (!may_see_job(req, meta)) return core::json(not_found, 404);

  if (!child_list.empty()) {
    Record merged_details = as_list(field(meta, "details"));
    Record merged_log = as_list(field(meta, "log"));
    // Starts with the job's own id, so a parent that is listed among its children is not counted
    // twice.
    std::set<std::string> seen{job_id};
    long long ok_sum = to_int(field(meta, "ok")), err_sum = to_int(field(meta, "errors"));
    // One call brings the rows of all children. The loop then follows the order of the request, so
    // the merged details do so too.
    const auto child_rows = jobs::_get_operation_jobs_from_db(child_list);
    for (const auto& cid : child_list) {
      // A repeated id, an id without a row and a run the caller may not see are each skipped, and
      // add nothing to the lists or the sums.
      if (!seen.insert(cid).second) continue;
      const auto crow = child_rows.find(cid);
      if (crow == child_rows.end()) continue;
      const Record cm = jobs::_operation_job_row_to_meta(crow->second);
      if (!may_see_job(req, cm)) continue;
      for (const auto& d : as_list(field(cm, "details")))
        if (merged_details.size() < jobs::_LOG_SERIES_DETAILS_MAX) merged_details.push_back(d);
      for (const auto& l : as_list(field(cm, "log")))
        if (merged_log.size() < jobs::_LOG_SERIES_LOG_MAX) merged_log.push_back(l);
      // The counters take each run in full even after the details or the log have reached their
      // caps, so the totals can exceed the entries listed.
      ok_sum += to_int(field(cm, "ok"));
      err_sum += to_int(field(cm, "errors"));
    }
    while (merged_details.size() > jobs::_LOG_SERIES_DETAILS_MAX) merged_details.erase(merged_details.size() - 1);
    while (merged_log.size() > jobs::_LOG_SERIES_LOG_MAX) merged_log.erase(merged_log.size() - 1);
    meta["details"] = merged_details;
    meta["log"] = merged_log;
    meta["ok"] = ok_sum;
    meta["errors"] = err_sum;
    meta["kind"] = "plan-log";
    // The tick count is the larger of the stored number, at least 1, and the number of child ids:
    // 3 stored ticks with 5 children give 5.
    long long ticks = to_int(field(meta, "log_ticks"));
    if (ticks == 0) ticks = 1;
    ticks = std::max<long long>(static_cast<long long>(child_list.size()), ticks);
    meta["log_ticks"] = ticks;
    const std::string label = text_field(meta, "label");
    const std::string sep = " \u2014 LOG";
    // Cuts an existing suffix before adding it again, so "Nightly — LOG" stays "Nightly — LOG" and
    // a plain "Nightly" gains it. When the suffix is absent, find gives npos and the whole label
    // is kept.
    std::string base = util::trim(label.substr(0, label.find(sep)));
    if (base.empty()) base = label.empty() ? "LOG" : label;
    meta["label"] = base + sep;
    meta["message"] = core::ui_text("LOG ×{ticks} · total OK {ok}, errors {errors}",
                                    {{"ticks", std::to_string(ticks)},
                                     {"ok", std::to_string(ok_sum)},
                                     {"errors", std::to_string(err_sum)}});
  }
  const Record* mid = field(meta, "id");
  // Prefers the record's own id and takes the one from the path when that is missing or null.
  const std::string vid = mid && !mid->is_null() ? as_text(*mid) : job_id;
  return core::json(detail_said(jobs::_job_public_view(vid, meta, std::nullopt, true, true), session_lang(req)));
}

// ---- history log ----

core::Response history(core::Request& req) {
  if (auto d = auth::require_section(req, "can_history")) return *d;
  std::error_code ec;
  // Only a missing file is answered with 404. A file whose lines are all hidden from the caller
  // still downloads, with just its header.
  if (!fs::exists(core::history_path(), ec)) return text_status(core::ui_text("No history yet."), 404);
  const auto t = read_history(req);
  // The stored header stays as written (other readers know it); the download speaks the session's language.
  const std::string lang = session_lang(req);
  std::vector<std::string> shown_headers;
  for (const auto& h : t.raw_headers) {
    const auto it = header_keys().find(util::trim(h));
    // Polish readers get the stored header unchanged, as do headers without a known key; others
    // get the translated word.
    shown_headers.push_back(lang == "pl" || it == header_keys().end() ? h : base::get_text(lang, it->second));
  }
  if (t.sized) shown_headers.push_back(base::get_text(lang, "Size (bytes)"));
  std::string out = shown_headers.empty() ? std::string() : csv_line(shown_headers);
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    // Works on a copy, because said_in overwrites the type and status codes.
    auto cells = t.entries[i];
    said_in(cells, lang);
    // Lines of another layout carry no separate size, so they are written with their own cells and
    // without padding.
    if (!t.sized) {
      out += csv_line(cells);
      continue;
    }
    // Short lines are padded so that the size stays in its column.
    cells.resize(6);
    // An unknown size leaves an empty cell and not 0, which would read as a backup of no bytes.
    cells.push_back(t.sizes[i] ? std::to_string(*t.sizes[i]) : std::string());
    out += csv_line(cells);
  }
  return buffer_download(std::move(out), "text/csv; charset=utf-8", "history.csv");
}

// Builds the page in three passes over the log: rows of the last year, then the choices of each
// column filter, then the cells. The filters come from the kept rows only, so no choice points to
// a line that is not on the page.
core::Response history_html(core::Request& req) {
  if (auto d = auth::require_section(req, "can_history")) return *d;
  const std::string lang = session_lang(req);
  const auto t = read_history(req);
  core::Json headers = core::Json::array();
  for (const auto& h : t.raw_headers) {
    const auto it = header_keys().find(util::trim(h));
    headers.push_back(base::get_text(lang, it != header_keys().end() ? it->second : h));
  }
  const long long year_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      365LL * 24 * 3600;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::optional<long long>> sizes;
  std::vector<std::string> row_jobs;
  for (std::size_t k = 0; k < t.entries.size(); ++k) {
    const auto& e = t.entries[k];
    const auto dt = _parse_history_date(e.empty() ? std::nullopt : std::optional<std::string>(e[0]));
    // A line whose date cannot be read is kept, since its age is unknown. Row, size and job are
    // pushed together to keep the three lists in step.
    if (!dt || *dt >= year_ago) {
      rows.push_back(e);
      sizes.push_back(t.sizes[k]);
      row_jobs.push_back(t.jobs[k]);
    }
  }
  core::Json options = core::Json::array();
  for (std::size_t i = 0; i < t.raw_headers.size(); ++i) {
    // The set removes duplicates and sorts. It holds the trimmed stored codes, which the filters
    // below send as values while showing translated words.
    std::set<std::string> vals;
    for (const auto& r : rows) {
      std::string v = i < r.size() ? util::trim(r[i]) : std::string();
      if (!v.empty()) vals.insert(std::move(v));
    }
    options.push_back(core::Json(std::vector<std::string>(vals.begin(), vals.end())));
  }
  // The Date filter offers days in the application zone, newest first, written in the page
  // language's format; a first cell that is no time is offered as it is.
  const util::Zone zone = metadata::get_app_tz();
  std::vector<std::string> days;
  std::map<std::string, std::string, std::greater<>> day_options;
  for (const auto& r : rows) {
    const auto at = r.empty() ? std::nullopt : _parse_history_date(r[0]);
    // A bare date has no time of day, and moving its midnight into another zone could change the
    // day, so it is offered as written. An empty string still goes into `days` to keep one element
    // per row.
    if (!at || util::trim(r[0]).size() < 19) {
      days.emplace_back();
      const std::string v = r.empty() ? std::string() : util::trim(r[0]);
      if (!v.empty()) day_options.emplace(v, v);
      continue;
    }
    const auto local = zone.at(util::SysMicros(std::chrono::seconds(*at)));
    days.push_back(local.format("%Y-%m-%d"));
    // The key is the ISO day, so the descending map puts newer days first whatever the shown
    // format is: 2026-05-01 reads "01.05.2026" in Polish and "01/05/2026" otherwise. Further rows
    // of the same day add nothing.
    day_options.emplace(days.back(), local.format(lang == "pl" ? "%d.%m.%Y" : "%d/%m/%Y"));
  }
  // Rows for the template: cells paired with their column index, newest first is the page's choice.
  core::Json row_list = core::Json::array();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    core::Json cells = core::Json::array();
    // Keeps the stored row beside the translated one: a cell's "value" holds the code that filters
    // compare, and its "text" holds what is read.
    std::vector<std::string> shown = r;
    said_in(shown, lang);
    for (std::size_t i = 0; i < r.size(); ++i) {
      core::Json cell = {{"value", r[i]},
                         {"text", shown[i]},
                         {"col", i},
                         {"label", i < headers.size() ? headers[i] : core::Json("")}};
      // A run with changes opens its record, where each change is listed; one a restart cut, where
      // what became of its database is said.
      if (i == 4 && !row_jobs[k].empty()) cell["job"] = util::percent_encode(row_jobs[k], "-_.~");
      // A backup's name carries its time in UTC while the date column is in the app's zone.
      if (i == 3 && archive::parse_backup_datetime(util::trim(r[i]))) cell["utc_name"] = true;
      if (i == 2 || i == 3) {
        // Long names break after their separators, never inside a word.
        core::Json parts = core::Json::array();
        std::string part;
        // The separator stays at the end of its part, so "shop_full-1.dump" gives "shop_",
        // "full-", "1." and "dump", and the parts joined again are the original name.
        for (char ch : r[i]) {
          part += ch;
          if (ch == '_' || ch == '-' || ch == '.' || ch == '/') {
            parts.push_back(part);
            part.clear();
          }
        }
        if (!part.empty()) parts.push_back(part);
        cell["wraps"] = true;
        cell["parts"] = parts;
      }
      cells.push_back(std::move(cell));
    }
    // The date is written in this process's clock; the page shows the instant in the app's zone.
    if (!cells.empty()) {
      if (auto at = _parse_history_date(r[0]); at && util::trim(r[0]).size() >= 19) cells[0]["iso"] = utc_iso(*at);
      // Must equal the value used for this row in `day_options`: the ISO day for a full time, or
      // else the trimmed text of the first cell. Otherwise the Date filter would not match the
      // row.
      cells[0]["day"] = days[k].empty() ? util::trim(r[0]) : days[k];
    }
    core::Json row = {{"cells", cells}};
    if (t.sized) {
      // A short line is padded so that its size stands under the Size header.
      for (std::size_t i = r.size(); i < 6; ++i)
        row["cells"].push_back({{"value", ""}, {"col", i}, {"label", i < headers.size() ? headers[i] : core::Json("")}});
      // An unknown size has empty "bytes" but a dash as its text, so the page can tell it from a
      // size of 0.
      row["size"] = {{"bytes", sizes[k] ? std::to_string(*sizes[k]) : std::string()},
                     {"text", history_size_text(sizes[k], lang)},
                     {"label", base::get_text(lang, "Size")}};
    }
    row_list.push_back(std::move(row));
  }
  core::Json filters = core::Json::array();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    core::Json choices = core::Json::array();
    if (i == 0)
      for (const auto& [value, text] : day_options) choices.push_back({{"value", value}, {"text", text}});
    else
      for (const auto& v : options[i]) {
        // said_in goes by position, so the code is placed at its own column in an otherwise empty
        // row: for column 4 the row has five cells and the last one comes back as the status word.
        std::vector<std::string> one(i + 1);
        one[i] = v.get<std::string>();
        said_in(one, lang);
        choices.push_back({{"value", v}, {"text", one[i]}});
      }
    // The filter's "value" stays the stored code, so the choice works the same in each language.
    filters.push_back({{"col", i}, {"header", headers[i]}, {"options", choices}});
  }
  return core::render_template(req, "history.html",
                               {{"title", req.t("History")},
                                {"headers", headers},
                                {"size_header", t.sized ? core::Json(base::get_text(lang, "Size")) : core::Json()},
                                {"rows", row_list},
                                {"column_options", options},
                                {"filters", filters},
                                {"has_filters", !filters.empty()},
                                {"has_rows", !rows.empty()}});
}

// ---- stored reports ----

core::Response reports_page(core::Request& req) {
  if (auto d = auth::require_section(req, "can_reports")) return *d;
  return core::render_template(req, "reports.html", {{"title", req.t("Reports")}, {"is_admin", auth::_session_is_admin(req)}});
}

core::Response api_reports_list(core::Request& req) {
  bool denied = false;
  auto refusal = report_api_denied(req, denied);
  if (denied) return refusal;
  // A blank parameter counts as not given, so an empty form field does not filter by an empty
  // text.
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    std::string v = util::trim(req.query(k).value_or(""));
    if (v.empty()) return std::nullopt;
    return v;
  };
  reports::ReportListFilter f;
  f.operation_type = text("operation_type");
  f.date_from = text("date_from");
  f.date_to = text("date_to");
  f.user_name = text("user");
  // Has to come after the "user" parameter is read: it overwrites that value, so a caller who is
  // no administrator can ask only for their own reports.
  if (!auth::_session_is_admin(req)) f.user_name = session_user_name(req);
  // Text that is no number gives 100, and numbers are then held within 1 and 500: "0" becomes 1
  // and "9999" becomes 500.
  f.limit = std::clamp<long long>(parse_whole(req.query("limit").value_or("100")).value_or(100), 1, 500);
  f.offset = std::max<long long>(0, parse_whole(req.query("offset").value_or("0")).value_or(0));
  const auto& cfg = base::base_config();
  std::vector<reports::OperationReport> rows;
  std::set<int> server_ids, repo_ids;
  for (auto& r : reports::list_operation_reports(cfg.SERVER, cfg.PGPASSWORD, f)) {
    // This check runs on the rows the database has already limited, so a page can hold fewer
    // reports than its limit.
    if (!may_see_report(req, r)) continue;
    if (r.server_id && *r.server_id != 0) server_ids.insert(*r.server_id);
    if (r.repository_id && *r.repository_id != 0) repo_ids.insert(*r.repository_id);
    rows.push_back(std::move(r));
  }
  // The ids are collected first and looked up together, which keeps the number of queries the same
  // for a long list as for a short one.
  const auto names = listed_names(server_ids, repo_ids);
  auto name_of = [](const std::map<int, std::string>& m, int id) {
    auto it = m.find(id);
    // When the lookup failed or the row is gone, the id itself is shown as the name.
    return it != m.end() && !it->second.empty() ? it->second : std::to_string(id);
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j = r;
    if (r.server_id && *r.server_id != 0) j["server_name"] = name_of(names.servers, *r.server_id);
    if (r.repository_id && *r.repository_id != 0) j["repository_name"] = name_of(names.repos, *r.repository_id);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json out{{"reports", list}, {"limit", f.limit}, {"offset", f.offset}};
  return core::json_ordered(out);
}

core::Response api_reports_download(core::Request& req) {
  // load_report returns either the report or a finished refusal, so the rights, the id and the
  // ownership are settled before the file is touched.
  auto loaded = load_report(req);
  if (auto* r = std::get_if<core::Response>(&loaded)) return *r;
  const auto& report = std::get<reports::OperationReport>(loaded);
  std::string fmt = req.query("format").value_or("");
  if (fmt.empty()) fmt = "pdf";
  fmt = lower_trim(fmt);
  const std::string inl = lower_trim(req.query("inline").value_or(""));
  const bool inline_view = inl == "1" || inl == "true" || inl == "yes";
  // A missing or empty format means PDF; any other text than "pdf" selects the CSV.
  const bool pdf = fmt == "pdf";
  // The path comes from the stored report and still has to resolve to an existing file inside a
  // report folder. An absent path becomes an empty string and ends in the 404 below.
  const auto file = confined_report_file((pdf ? report.pdf_path : report.csv_path).value_or(""), report_roots());
  if (!file) return core::json({{"error", base::get_text(session_lang(req), "The report file does not exist")}}, 404);
  auto resp = attachment(*file, pdf ? "application/pdf" : "text/csv", inline_view);
  // Lets the viewer's own browser reuse a displayed PDF for a minute. "private" keeps shared
  // caches from storing a report that belongs to one user.
  if (pdf && inline_view) resp.set_header("Cache-Control", "private, max-age=60");
  return resp;
}

core::Response api_reports_preview(core::Request& req) {
  auto loaded = load_report(req);
  if (auto* r = std::get_if<core::Response>(&loaded)) return *r;
  const auto& report = std::get<reports::OperationReport>(loaded);
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  // A report without a usable CSV still gets its preview, with empty headers and rows; only a file
  // that is there but cannot be opened gives an error.
  if (const auto file = confined_report_file(report.csv_path.value_or(""), report_roots())) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      spdlog::warn("api_reports_preview read csv: cannot open {}", file->string());
      return core::json({{"error", core::ui_text("The report CSV could not be read.")}}, 500);
    }
    // Enough bytes for the header and the shown rows; a huge file is never read whole.
    std::string buf(8 << 20, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Shrinks the buffer to the bytes read. Without this the unused rest would reach the parser as
    // NUL characters and form a false last cell.
    buf.resize(static_cast<std::size_t>(in.gcount()));
    // One record more than the shown rows, because the first is the header: 501 records give up to
    // 500 rows.
    auto recs = parse_csv_records(buf, kPreviewRows + 1);
    if (!recs.empty()) {
      headers = std::move(recs.front());
      for (std::size_t i = 1; i < recs.size(); ++i) rows.push_back(std::move(recs[i]));
    }
  }
  const std::string id = std::to_string(report.id);
  // Tests the file on disk and not just the stored path, so the page does not offer a PDF that is
  // gone.
  const bool has_pdf = confined_report_file(report.pdf_path.value_or(""), report_roots()).has_value();
  nlohmann::ordered_json out{{"id", report.id},
                             {"title", report.title},
                             {"operation_type", report.operation_type},
                             {"created_at", created_at_text(report)},
                             {"user_name", report.user_name.value_or("")},
                             {"headers", headers},
                             {"rows", rows},
                             {"row_count", rows.size()},
                             {"truncated", rows.size() >= kPreviewRows},
                             {"has_pdf", has_pdf},
                             {"pdf_url", "/api/reports/" + id + "/download?format=pdf&inline=1"},
                             {"csv_url", "/api/reports/" + id + "/download?format=csv"}};
  return core::json_ordered(out);
}

// ---- the newest report ----

core::Response last_report_csv(core::Request& req) { return last_report_file(req, false); }
core::Response last_report_pdf(core::Request& req) { return last_report_file(req, true); }

// Finds the newest report the caller may take, reads its files into memory and mails them to the
// configured recipients, not to the caller.
core::Response resend_report(core::Request& req) {
  if (auto d = auth::require_section(req, "can_reports")) return *d;
  std::string stamp;
  const auto paths = last_report_paths(req, &stamp);
  if (!paths) return text_status(core::ui_text("No report to send."), 404);
  try {
    const auto roots = report_roots();
    // A report filed without its PDF (the drawing failed) is sent with its CSV alone.
    const bool has_pdf = !paths->second.empty();
    const auto csv = confined_report_file(paths->first, roots);
    const auto pdf = has_pdf ? confined_report_file(paths->second, roots) : std::nullopt;
    // The CSV is required. A PDF path that is stored but cannot be resolved stops the mail,
    // whereas an empty path only means that the report has none.
    if (!csv || (has_pdf && !pdf)) throw std::runtime_error("report file missing or outside the report folder");
    auto csv_bytes = read_whole(*csv);
    auto pdf_bytes = pdf ? read_whole(*pdf) : std::optional<std::string>();
    // Both files are read before the message is put together, so a read error cannot lead to a
    // mail with part of the report.
    if (!csv_bytes || (pdf && !pdf_bytes)) throw std::runtime_error("report file cannot be read");
    std::vector<MailAttachment> att{{csv->filename().string(), std::move(*csv_bytes), "text", "csv"}};
    if (pdf) att.push_back({pdf->filename().string(), std::move(*pdf_bytes), "application", "pdf"});
    const std::string mail_lang = _operation_report_language();  // the recipients' language, as for every report mail
    // The subject carries the time the report was filed, or the current time when none is known.
    if (send_error_email(base::get_text(mail_lang, "[Backup] Report sent again \u2013 {timestamp}",
                                       {{"timestamp", stamp.empty() ? report_time_text(mail_lang)
                                                                    : metadata::app_time_text(stamp, mail_lang)}}),
                         base::get_text(mail_lang, "The backup report was sent again at a user's request."), att))
      spdlog::info("✅ Raport backupu został wysłany ponownie.");
    return core::redirect("/dashboard");
  } catch (const std::exception& e) {
    // The cause goes to the log alone, since it may hold file paths; the user gets the general
    // text.
    spdlog::error("Błąd wysyłania raportu ponownie: {}", e.what());
    return text_status(core::ui_text(kServerError), 500);
  }
}

// The table holds no access rule, so a handler added here has to check the caller itself, as those
// above do in their first step. Sending the report again is the one POST, because it causes a mail
// while the others only read.
void register_routes(core::RouteTable& routes) {
  routes.add("/operations", {"GET"}, "operations", operations);
  routes.add("/api/operations/history", {"GET"}, "api_operations_history", api_operations_history);
  routes.add("/api/operations/history/<job_id>", {"GET"}, "api_operations_history_detail",
             api_operations_history_detail);
  routes.add("/history", {"GET"}, "history", history);
  routes.add("/history_html", {"GET"}, "history_html", history_html);
  routes.add("/reports", {"GET"}, "reports_page", reports_page);
  routes.add("/api/reports", {"GET"}, "api_reports_list", api_reports_list);
  routes.add("/api/reports/<int:report_id>/download", {"GET"}, "api_reports_download", api_reports_download);
  routes.add("/api/reports/<int:report_id>/preview", {"GET"}, "api_reports_preview", api_reports_preview);
  routes.add("/last_report/csv", {"GET"}, "last_report_csv", last_report_csv);
  routes.add("/last_report/pdf", {"GET"}, "last_report_pdf", last_report_pdf);
  routes.add("/resend_report", {"POST"}, "resend_report", resend_report);
  routes.add("/export_backups/csv", {"GET"}, "export_csv", export_csv);
  routes.add("/export_backups/pdf", {"GET"}, "export_pdf", export_pdf);
}

}  // namespace brenmoor::app::reporting
