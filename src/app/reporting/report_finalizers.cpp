/*
 * Turns the results of finished operations into report tables, mail texts and PDF makers, and
 * hands them to finalize_operation_report, which files and sends them. The result records are
 * loosely typed JSON, so cells are built through small readers that settle what a missing, null or
 * textual value means. The finalisers look up their translated texts in the language of
 * _get_report_language, not in one named by the caller. A PDF maker is only passed on here: it
 * runs later, on the rows it is then given, and reads the look settings at that moment. Cells and
 * headers are matched by position alone.
 */
#include "app/reporting/report_finalizers.h"

#include "app/reporting/run_changes.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/reporting/mail_params.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_status.h"
#include "base/translations.h"
#include "metadata/runtime_settings.h"
#include "reports/operation_report_pdf.h"
#include "reports/pdf_report_util.h"
#include "reports/report_metrics.h"
#include "reports/report_registry.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

using ojson = nlohmann::ordered_json;


// A field that is missing or holds no value counts as absent.
const ojson* field(const ojson& rec, const char* key) {
  // A record that is no object has no fields, so callers may pass any JSON value without checking
  // it first.
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return nullptr;
  // Points into `rec`: valid only while the caller's record is alive and unchanged.
  return &*it;
}

// Strings come without the quotes dump() would put around them; anything else is its JSON text, so
// 12 gives "12" and true gives "true".
std::string text_of(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// `absent` stands in for a missing or null field only. An empty string in the record comes back
// empty, so a caller that wants a default for that too has to test the result, as
// _backup_report_csv_row does for the status.
std::string field_text(const ojson& rec, const char* key, const std::string& absent = "") {
  const ojson* v = field(rec, key);
  return v ? text_of(*v) : absent;
}

// Reads a JSON value as a whole number, cutting fractions toward zero: 3.9 gives 3, -3.9 gives -3,
// true gives 1, " 42 " gives 42. Text that is no number or does not fit throws, and so do null,
// arrays and objects; the size cells let that exception pass to their caller.
long long whole(const ojson& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string t = util::trim(v.get<std::string>());
    size_t used = 0;
    const long long n = std::stoll(t, &used, 10);  // throws for a text that is no number
    // stoll stops at the first character it cannot use, so "12abc" would pass as 12; comparing the
    // count of characters read (2 of 5) rejects it.
    if (used != t.size()) throw std::invalid_argument("invalid literal for int(): '" + t + "'");
    return n;
  }
  throw std::invalid_argument("not a whole number: " + v.dump());
}

// Duration cell: "-" when absent, format_seconds of the value as a real, else its own text.
std::string duration_cell(const ojson* v) {
  // Only a null pointer means absent. A JSON null passed by address would fall through to text_of
  // and give an empty cell, so callers turn it into nullptr first.
  if (!v) return "-";
  if (v->is_number()) return format_seconds(v->get<double>());
  if (v->is_string()) {
    const std::string t = util::trim(v->get<std::string>());
    try {
      size_t used = 0;
      const double d = std::stod(t, &used);
      // stod also accepts "inf" and "nan" and stops early at trailing text. "12.5s" uses 4 of 5
      // characters, fails the test and is shown as written.
      if (used == t.size() && std::isfinite(d)) return format_seconds(d);
    } catch (...) {
    }
  }
  return text_of(*v);
}

// The order of the keys is the order of the columns, so a change here needs the same change in the
// code that builds the rows.
std::vector<Cell> translated(const std::string& lang, std::initializer_list<const char*> keys) {
  std::vector<Cell> out;
  for (const char* k : keys) out.emplace_back(base::get_text(lang, k));
  return out;
}

// The options every finaliser hands on unchanged.
template <class Source>
ReportOptions common_options(const Source& src, const std::string& lang) {
  // A template because the option structs of the finalisers share these member names but no base
  // class; renaming one of the members in a single struct breaks the build here.
  ReportOptions ro;
  ro.lang = lang;
  ro.server_id = src.server_id;
  ro.repository_id = src.repository_id;
  ro.send_email_report = src.send_email_report;
  ro.send_gotify_report = src.send_gotify_report;
  return ro;
}

base::TextValues with(std::initializer_list<std::pair<const std::string, std::string>> values) {
  return base::TextValues(values);
}

// Read when a report is drawn, so a settings change applies to the next report.
reports::ReportPdfSettings report_pdf_settings() {
  reports::ReportPdfSettings s;
  s.base_dir = core::base_dir().string();
  s.layout = _get_report_layout();
  s.accent_color = metadata::_opt("report_accent_color");
  s.header_text = metadata::_opt("report_header_text");
  s.logo_path = metadata::_opt("report_logo_path");
  return s;
}

}  // namespace

// ---- generic operation reports ----------------------------------------------------------------

PdfGenerator _make_generic_pdf_generator(const std::string& title, const std::string& subtitle,
                                         const std::vector<Cell>& headers,
                                         const std::string& operation_type) {
  // Case and outer blanks do not matter, and an empty type takes the backup layout. For backup and
  // restore the title, subtitle and headers given here are not used, as those makers have layouts
  // of their own.
  const std::string key = util::lower_ascii(util::trim(operation_type));
  if (key.empty() || key == "backup") return backup_report_pdf_generator();
  if (key == "restore") return restore_report_pdf_generator();
  // Captured by value, since the maker is called after this function has returned and its
  // reference parameters may be gone.
  return [title, subtitle, headers, key](const std::vector<Row>& rows, const std::string& lang,
                                         const reports::ReportSection& closing) {
    const auto layout = _get_report_layout();
    // A copy, because mark_utc_names edits rows in place and the caller's rows also go into the
    // CSV. Marking comes before the layout filter, while each row still has its full set of cells.
    std::vector<Row> marked = rows;
    for (auto& row : marked) reports::mark_utc_names(key, row);
    auto table = reports::filter_table_by_layout(key, headers, marked, layout);
    const auto flags = reports::common_flags(layout);
    // A flag the layout does not mention counts as on; only an explicit false hides the part. The
    // contains test has to come first, as reading a missing key of a const JSON object is
    // undefined.
    auto flag = [&](const char* name) { return !flags.contains(name) || flags[name].get<bool>(); };
    const bool show_logo = flag("show_logo");
    const bool show_header = flag("show_header_text");
    // value_or covers a setting that is absent, the test below one that is stored but blank: "  "
    // trims to nothing and takes the same default colour.
    std::string accent = util::trim(metadata::_opt("report_accent_color").value_or("#1a4d8c"));
    if (accent.empty()) accent = "#1a4d8c";

    reports::GenericPdfRequest q;
    q.title = title;
    q.subtitle = subtitle;
    q.headers.assign(table.headers.begin(), table.headers.end());
    q.rows = std::move(table.rows);
    q.lang = lang;
    q.get_text = [](const std::string& l, const std::string& k) { return base::get_text(l, k); };
    q.base_dir = core::base_dir().string();
    q.report_logo_path = show_logo ? metadata::_opt("report_logo_path").value_or("") : "";
    q.report_header_text = show_header ? metadata::_opt("report_header_text").value_or("") : "";
    q.show_logo = show_logo;
    q.show_generated_at = flag("show_generated_at");
    q.accent_color = accent;
    q.closing = closing;
    return reports::generate_generic_operation_pdf(q);
  };
}

std::optional<ReportResult> _finalize_ops_report(const std::string& operation_type, const std::string& title,
                                                 const std::string& user, const std::vector<Cell>& headers,
                                                 const std::vector<Row>& rows, const std::string& /*lang*/,
                                                 const OpsReportOptions& o) {
  // The report service would file an empty table as long as it has a title, so the rule that an
  // operation without rows leaves no report is kept here.
  if (rows.empty()) return std::nullopt;
  const std::string lang = _get_report_language();
  const std::string subtitle = base::get_text(lang, "Operation report subtitle");
  ReportOptions ro = common_options(o, lang);
  ro.email_subject = o.email_subject;
  ro.email_body = o.email_body;
  ro.metadata = o.metadata;
  ro.filename_stem = o.filename_stem;
  ro.closing = changes_section(o.changes, lang);
  // The headers go in twice: once for the CSV and once captured by the PDF maker, which receives
  // only rows when it is called. Both must be the same list, or the PDF columns would not fit
  // their cells.
  return finalize_operation_report(operation_type, title, user, headers, rows,
                                   _make_generic_pdf_generator(title, subtitle, headers, operation_type), ro);
}

std::vector<Cell> _restore_report_headers(const std::string& lang) {
  return translated(lang, {"Repository", "Source server", "Target server", "Source database",
                           "Target database", "File", "Size", "Time", "Tables", "Rows", "Status"});
}

// Not the restore order: each database follows its own server, and there is no repository, file or
// size column. A row built for one table does not fit the other.
std::vector<Cell> _migration_report_headers(const std::string& lang) {
  return translated(lang, {"Source server", "Source database", "Target server", "Target database", "Time",
                           "Tables", "Rows", "Status"});
}

std::pair<std::string, std::string> _inventory_report_cells(
    const std::string& engine, const std::optional<metadata::ServerCredentials>& creds,
    const std::string& database) {
  const auto inv =
      reports::collect_database_inventory(engine, creds.value_or(metadata::ServerCredentials{}), database);
  // An unknown count is passed on as JSON null, which keeps it apart from a known count of 0.
  auto cell = [](const std::optional<long long>& v) {
    return reports::format_int(v ? ojson(*v) : ojson(nullptr));
  };
  return {cell(inv.tables), cell(inv.rows)};
}

// ---- backup batch -------------------------------------------------------------------------------

std::vector<Cell> _backup_report_headers(const std::string& lang) {
  // One header for each cell of _backup_report_csv_row, in the same order; the status cell stands
  // under "Dump".
  return translated(lang, {"Database", "Backup file", "Size", "Dump", "Compression", "Duration", "SQL size"});
}

std::string _format_byte_size(long long bytes) { return util::format_byte_size(bytes); }

// Only the decimal point is swapped, as the unit names hold no full stop. The backup table does
// not go through here: its cells use _format_byte_size and keep the point in every language.
std::string size_text(long long bytes, const std::string& lang) {
  std::string out = util::format_byte_size(bytes);
  if (lang == "pl")
    for (char& c : out)
      if (c == '.') c = ',';
  return out;
}

Row _backup_report_csv_row(const nlohmann::ordered_json& r) {
  std::string size;
  // The exact byte count wins; size_kb is used only when it is absent.
  if (const ojson* b = field(r, "size_bytes")) {
    size = _format_byte_size(whole(*b));
  } else {
    const ojson* kb = field(r, "size_kb");
    // An empty size_kb counts as unknown and gives 0 bytes, where whole() would throw on it. A
    // value of 3 gives 3 * 1024 = 3072 bytes; a fraction is dropped before the multiplication.
    const bool empty = !kb || (kb->is_string() && kb->get<std::string>().empty());
    size = _format_byte_size(empty ? 0 : whole(*kb) * 1024);
  }
  std::string status = field_text(r, "status");
  if (status.empty()) status = "OK";
  std::string compression;
  // A ready percentage is shown as it is. Without one the compression is taken out of the info
  // text, or out of the status text when there is no info, as the second of the two columns parsed
  // from it.
  if (const ojson* pct = field(r, "compression_pct")) {
    compression = text_of(*pct);
  } else {
    std::string info = field_text(r, "compression_info");
    if (info.empty()) info = status;
    compression = reports::parse_backup_status_columns(ojson(info)).second;
  }
  const ojson* sql = field(r, "sql_size_bytes");
  return Row{ojson(field_text(r, "db")),
             ojson(field_text(r, "file")),
             ojson(size),
             ojson(status),
             ojson(compression),
             ojson(duration_cell(field(r, "duration_sec"))),
             ojson(sql ? _format_byte_size(whole(*sql)) : std::string("-"))};
}

// The closing section is not drawn by this maker; _finalize_backup_batch_report sets none.
PdfGenerator backup_report_pdf_generator() {
  return [](const std::vector<Row>& rows, const std::string& lang, const reports::ReportSection&) {
    return reports::generate_pdf_report(rows, lang, report_pdf_settings());
  };
}

PdfGenerator restore_report_pdf_generator() {
  return [](const std::vector<Row>& rows, const std::string& lang, const reports::ReportSection& closing) {
    // A fresh settings object on each call, so the closing section set on it belongs to this one
    // report.
    auto settings = report_pdf_settings();
    settings.closing = closing;
    return reports::generate_pdf_restore_report(rows, lang, settings);
  };
}

std::optional<ReportResult> _finalize_backup_batch_report(const BackupBatchReport& b) {
  if (b.backup_results.empty()) return std::nullopt;
  const std::string lang = _get_report_language();
  std::vector<Row> rows;
  ojson databases = ojson::array();
  long long success = 0;
  for (const auto& r : b.backup_results) {
    rows.push_back(_backup_report_csv_row(r));
    // A result without a name adds null, so the list keeps one entry per result in the order of
    // the rows.
    databases.push_back(r.is_object() && r.contains("db") ? r["db"] : ojson(nullptr));
    // Only the exact text "OK" is a success; a missing status or any other value ends up among the
    // errors. The type is tested before get, which would throw on a status that is no string.
    if (r.is_object() && r.contains("status") && r["status"].is_string() &&
        r["status"].get<std::string>() == "OK")
      ++success;
  }
  const long long n = static_cast<long long>(b.backup_results.size());
  // Taken as the remainder, so the two counts add up to n: 5 results with 3 successes give 2
  // errors.
  const long long errors = n - success;
  const std::string timestamp = report_time_text(lang);

  base::TextValues subject_values = with({{"timestamp", timestamp}});
  // The run's one word: a database that failed makes it an error, as its job's status says.
  base::TextValues body_values = with({{"elapsed", format_seconds(b.elapsed)},
                                       {"n", std::to_string(n)},
                                       {"success", std::to_string(success)},
                                       {"errors", std::to_string(errors)},
                                       {"status", status_word(errors > 0 ? "error" : "ok", lang)}});
  // Applied after the built-in values, so an extra with the same name, such as "n", replaces the
  // computed one in both texts.
  for (const auto& [k, v] : b.email_extra) {
    subject_values[k] = v;
    body_values[k] = v;
  }
  const auto headers = _backup_report_headers(lang);
  const PdfGenerator pdf = backup_report_pdf_generator();

  ReportOptions ro = common_options(b, lang);
  ro.email_subject = base::get_text(lang, b.email_subject_key, subject_values);
  ro.email_body = base::get_text(lang, b.email_body_key, body_values);
  // "errors" is more than a record: finalize_operation_report reads it to decide whether the push
  // message announces an error.
  ro.metadata = {{"databases", databases}, {"success", success}, {"errors", errors}};
  ro.filename_stem = b.filename_stem;
  return finalize_operation_report("backup", b.title, b.user, headers, rows, pdf, ro);
}

// ---- test restore -------------------------------------------------------------------------------

Row _test_restore_report_row(const nlohmann::ordered_json& r, const std::string& lang) {
  std::string detail = util::trim(field_text(r, "detail"));
  if (detail.empty()) detail = "\u2014";
  const ojson* cleaned = field(r, "cleaned_up");
  // Only a boolean true says "Cleaned up"; a missing field, 1 or the text "true" gives "Kept".
  const bool cleaned_up = cleaned && cleaned->is_boolean() && cleaned->get<bool>();
  auto count = [&](const char* key) -> std::string {
    const ojson* v = field(r, key);
    if (!v) return "-";
    if (v->is_string()) return v->get<std::string>().empty() ? "-" : v->get<std::string>();
    return reports::format_int(*v);
  };
  // The one word for how the test ended: a restore with changes is no plain OK.
  const ojson* changes = field(r, "changes");
  // Changes alter the word only for a restore that ended OK. A failed one keeps its own status, so
  // the failure is not hidden behind "with_changes".
  const bool changed = field_text(r, "status") == "OK" && changes && changes->is_array() && !changes->empty();
  return Row{ojson(field_text(r, "db")),
             ojson(field_text(r, "target_db")),
             ojson(field_text(r, "file", "-")),
             ojson(status_word(changed ? "with_changes" : field_text(r, "status"), lang)),
             ojson(detail),
             ojson(base::get_text(lang, cleaned_up ? "Cleaned up" : "Kept")),
             ojson(count("tables")),
             ojson(count("rows")),
             ojson(duration_cell(field(r, "elapsed")))};
}

std::optional<ReportResult> _finalize_test_restore_report(const TestRestoreReport& t) {
  const std::string lang = _get_report_language();
  const auto headers = translated(lang, {"Database", "Target database", "File", "Status", "Result",
                                         "Verification", "Tables", "Rows", "Duration"});
  std::vector<Row> rows;
  // Counted on their own rather than from the rows, because the placeholder row below is no test:
  // a plan with no databases reports 0 tests, 0 successes and 0 errors.
  long long n = 0, success = 0;
  if (t.test_results.is_array()) {
    for (const auto& r : t.test_results) {
      rows.push_back(_test_restore_report_row(r, lang));
      ++n;
      // field_text comes first: it is empty for a record that is no object or has no status, so
      // the lookup by key after it is reached only when the key exists.
      if (field_text(r, "status") == "OK" && r["status"].is_string()) ++success;
    }
  }
  // Unlike the other finalisers, this one files a report for an empty run too, with one row that
  // says why. It needs nine cells, one for each header above.
  if (rows.empty())
    rows.push_back(Row{ojson(base::get_text(lang, "No databases in plan scope")), "-", "-", "SKIPPED", "",
                       "-", "-", "-", "-"});
  const long long errors = n - success;
  const std::string timestamp = report_time_text(lang);
  const std::string title =
      base::get_text(lang, "Test restore report title", with({{"plan_name", t.plan_name}}));
  const std::string subtitle = base::get_text(lang, "Operation report subtitle");
  const std::string elapsed_text = duration_cell(t.elapsed.is_null() ? nullptr : &t.elapsed);

  // The changes of all results in one flat list, in the order of the results: two databases with 2
  // and 1 changes give 3 entries. It decides the subject and the outcome word as well as the
  // closing section.
  ChangeList changes = ChangeList::array();
  if (t.test_results.is_array())
    for (const auto& r : t.test_results)
      if (r.is_object() && r.contains("changes") && r["changes"].is_array())
        for (const auto& c : r["changes"]) changes.push_back(c);
  // The run's one word, as its job says it: an error, else with changes, else OK (or what the run
  // was cut by).
  const std::string outcome =
      !t.outcome.empty() ? t.outcome : errors > 0 ? "error" : !changes.empty() ? "with_changes" : "ok";
  ReportOptions ro = common_options(t, lang);
  // A verification whose restores changed what their backups asked for says so before it is opened.
  ro.email_subject = base::get_text(
      lang, errors == 0 && !changes.empty() ? "Report subject test restore plan with changes" : "Report subject test restore plan",
      with({{"plan_name", t.plan_name}, {"timestamp", timestamp}}));
  ro.email_body = base::get_text(lang, "Report body test restore plan",
                                 with({{"plan_name", t.plan_name},
                                       {"elapsed", elapsed_text},
                                       {"n", std::to_string(n)},
                                       {"success", std::to_string(success)},
                                       {"errors", std::to_string(errors)},
                                       {"status", status_word(outcome, lang)}}));
  ro.metadata = {{"plan_id", t.plan_id},
                 {"plan_name", t.plan_name},
                 {"success", success},
                 {"errors", errors},
                 {"elapsed_sec", t.elapsed}};
  // The service puts its own prefix and the operation type in front, so plan 7 is filed under the
  // stem "raport_test_restore_test_restore_7".
  ro.filename_stem = "test_restore_" + std::to_string(t.plan_id);
  ro.closing = changes_section(changes, lang);
  return finalize_operation_report("test_restore", title, t.user, headers, rows,
                                   _make_generic_pdf_generator(title, subtitle, headers, "test_restore"), ro);
}

// Call before jobs or password resets need these services. A font problem is only logged and does
// not stop the installation.
void install_reporting_services() {
  // Checked once at start, so a missing font is seen before the first report needs it.
  if (const auto problem = reports::report_font_problem(core::base_dir().string()))
    spdlog::warn("Czcionka raportów PDF niedostępna ({}); raporty użyją systemowej czcionki bezszeryfowej.",
                 *problem);
  install_password_reset_sender();
  // The job registry hands over its own struct, copied here field by field; a field added to both
  // needs a line here. The server and repository ids stay null, which stores the report without
  // them.
  jobs::set_test_restore_report_sink([](const jobs::PartialTestRestoreReport& p) {
    TestRestoreReport t;
    t.test_results = p.test_results;
    t.user = p.user;
    t.send_email_report = p.send_email_report;
    t.elapsed = p.elapsed;
    t.lang = p.lang;
    t.plan_name = p.plan_name;
    t.plan_id = p.plan_id;
    t.send_gotify_report = p.send_gotify_report;
    t.outcome = "interrupted";  // the job a restart cut
    // The answer is dropped, as nobody waits for it; finalize_operation_report logs its own
    // failures.
    _finalize_test_restore_report(t);
  });
}

}  // namespace brenmoor::app::reporting
