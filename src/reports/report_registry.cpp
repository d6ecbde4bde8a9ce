/*
 * Keeps operation reports and backup metrics in the PostgreSQL metadata database, writes report
 * files, deletes both files and rows past their retention, and draws a generic table report as
 * PDF. Each database function opens its own connection and transaction, and what it writes counts
 * only after the commit. Schema set-up logs and rethrows its errors; the other database functions
 * log a standard exception and return an empty result or, for retention, the count reached.
 * write_report_files yields a pair of paths; report rows hold such paths, and run_report_retention
 * follows them to the files before deleting the row.
 */
#include "reports/report_registry.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <string_view>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "reports/pdf_report_util.h"
#include "reports/text_util.h"

namespace brenmoor::reports {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace db = metadata::db;

namespace {

// report_of reads these columns by index, so a change to the order here must be made there too.
// The metadata is fetched as text because it is parsed on this side.
constexpr const char* kReportColumns =
    "SELECT id, created_at, operation_type, user_name, server_id, repository_id, title, csv_path, pdf_path, "
    "email_sent, metadata::text FROM operation_reports";

// Turns numbers into decimal text and leaves an unset value unset, so that an optional id can be
// bound like an optional text.
template <typename T>
std::optional<std::string> opt_text(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>)
    return *v;
  else
    return std::to_string(*v);
}

const std::optional<std::string>& field_text(const std::optional<std::string>& f) { return f; }

std::optional<int> field_int(const std::optional<std::string>& f) {
  if (!f) return std::nullopt;
  return static_cast<int>(db::as_int(f));
}

OperationReport report_of(const db::Row& r) {
  OperationReport rep;
  rep.id = static_cast<int>(db::as_int(r[0]));
  if (auto t = field_text(r[1])) rep.created_at = ReportTimestamp{*t};
  rep.operation_type = field_text(r[2]).value_or("");
  rep.user_name = field_text(r[3]);
  rep.server_id = field_int(r[4]);
  rep.repository_id = field_int(r[5]);
  rep.title = field_text(r[6]).value_or("");
  rep.csv_path = field_text(r[7]);
  rep.pdf_path = field_text(r[8]);
  rep.email_sent = r[9] && db::as_bool(r[9]);
  auto meta = field_text(r[10]);
  if (meta && !meta->empty()) {
    // Metadata that does not parse leaves the field at its default; the rest of the report is
    // still returned.
    auto parsed = ordered_json::parse(*meta, nullptr, false);
    if (!parsed.is_discarded() && !parsed.is_null()) rep.metadata = parsed;
  }
  return rep;
}

// The overloads pick the binding by C++ type. Pass std::string rather than a bare literal: a
// character pointer converts to bool before it converts to std::string, and would be bound as a
// boolean.
db::Param param(const std::string& v) { return db::txt(v); }
db::Param param(const std::optional<std::string>& v) { return db::maybe_txt(v); }
db::Param param(bool v) { return db::boolean(v); }
db::Param param(long long v) { return db::num(v); }
db::Param param(int v) { return db::num(v); }

template <typename... P>
std::vector<db::Row> exec(db::Transaction& w, const std::string& sql, const P&... params) {
  return w.exec(sql, {param(params)...});
}

}  // namespace

// Turns the database's text into ISO form with either no fraction or exactly six digits:
// "2024-05-01 10:20:30.5" becomes "2024-05-01T10:20:30.500000", and a fraction of zeros is
// dropped.
std::string ReportTimestamp::iso() const {
  std::string out = text;
  if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
  const auto dot = out.find('.');
  if (dot == std::string::npos) return out;
  std::string frac = out.substr(dot + 1);
  if (frac.find_first_not_of('0') == std::string::npos) return out.substr(0, dot);
  // Pads on the right with zeros, or cuts, since these are decimal places: ".5" is 500000
  // microseconds, not 5.
  frac.resize(6, '0');
  return out.substr(0, dot + 1) + frac;
}

void to_json(ordered_json& j, const OperationReport& r) {
  j = ordered_json::object();
  j["id"] = r.id;
  j["created_at"] = r.created_at ? ordered_json(r.created_at->iso()) : ordered_json(nullptr);
  j["operation_type"] = r.operation_type;
  j["user_name"] = r.user_name ? ordered_json(*r.user_name) : ordered_json(nullptr);
  j["server_id"] = r.server_id ? ordered_json(*r.server_id) : ordered_json(nullptr);
  j["repository_id"] = r.repository_id ? ordered_json(*r.repository_id) : ordered_json(nullptr);
  j["title"] = r.title;
  j["csv_path"] = r.csv_path ? ordered_json(*r.csv_path) : ordered_json(nullptr);
  j["pdf_path"] = r.pdf_path ? ordered_json(*r.pdf_path) : ordered_json(nullptr);
  j["email_sent"] = r.email_sent;
  j["metadata"] = r.metadata;
}

void to_json(ordered_json& j, const MetricSeriesEntry& e) {
  j = ordered_json::object();
  j["date"] = e.date ? ordered_json(*e.date) : ordered_json(nullptr);
  j["size_kb"] = e.size_kb;
  j["duration_sec"] = e.duration_sec ? ordered_json(*e.duration_sec) : ordered_json(nullptr);
  j["file"] = e.file;
  j["status"] = e.status ? ordered_json(*e.status) : ordered_json(nullptr);
}

// Starts from the configured metadata server and replaces only host, password and database name,
// so the remaining settings still apply.
db::Conn _pg_conn(const std::string& pg_host, const std::string& pg_password) {
  auto settings = db::metadata_server();
  settings.host = pg_host;
  settings.password = pg_password;
  settings.dbname = db::metadata_database_name();
  return db::Conn::open_at(settings);
}

void ensure_reports_schema(const std::string& pg_host, const std::string& pg_password) {
  try {
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    // All statements share one transaction, and PostgreSQL rolls back schema changes too, so a
    // failure part-way leaves the schema as it was.
    for (const char* s : metadata::reports_schema_statements()) w.exec(s);
    w.commit();
  } catch (const std::exception& e) {
    spdlog::warn("ensure_reports_schema: {}", e.what());
    // Passed on, unlike in the other functions here, so the caller learns that the tables may not
    // be there.
    throw;
  }
}

std::optional<int> insert_operation_report(const std::string& pg_host, const std::string& pg_password,
                                           const NewOperationReport& r) {
  try {
    // Null and the empty map are both stored as "{}". The replace handler swaps invalid UTF-8 for
    // a substitute character; the default handler would throw, and the report row would be lost.
    const std::string meta =
        (r.metadata.is_null() || (r.metadata.is_object() && r.metadata.empty()))
            ? "{}"
            : r.metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    auto res = exec(w,
                    "INSERT INTO operation_reports (operation_type, user_name, server_id, repository_id, title, "
                    "csv_path, pdf_path, email_sent, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb) "
                    "RETURNING id",
                    r.operation_type, r.user_name, opt_text(r.server_id), opt_text(r.repository_id), r.title,
                    r.csv_path, r.pdf_path, r.email_sent, meta);
    // The id is handed back only if the commit below succeeds, so a returned id means a stored
    // row.
    const int id = static_cast<int>(db::as_int(res[0][0]));
    w.commit();
    return id;
  } catch (const std::exception& e) {
    spdlog::error("insert_operation_report: {}", e.what());
    return std::nullopt;
  }
}

std::vector<OperationReport> list_operation_reports(const std::string& pg_host, const std::string& pg_password,
                                                    const ReportListFilter& f) {
  try {
    // "1=1" keeps the WHERE clause valid when no filter is set and lets every real condition be
    // joined with AND.
    std::vector<std::string> clauses{"1=1"};
    std::vector<std::string> values;
    auto add = [&](const std::optional<std::string>& v, const std::string& clause_fmt) {
      if (!v || v->empty()) return;
      // The value is added first, so the list's new size is its placeholder number. With only
      // user_name and date_to set, the SQL has user_name = $1, the date as $2, LIMIT $3 and OFFSET
      // $4. The values themselves never enter the SQL text.
      values.push_back(*v);
      const auto n = "$" + std::to_string(values.size());
      std::string clause = clause_fmt;
      clause.replace(clause.find("%s"), 2, n);
      clauses.push_back(clause);
    };
    add(f.operation_type, "operation_type = %s");
    add(f.user_name, "user_name = %s");
    add(f.date_from, "created_at >= %s::date");
    // Makes the end date inclusive: "2024-05-31" matches everything before midnight at the start
    // of 1 June, whereas a plain <= would stop at the start of 31 May.
    add(f.date_to, "created_at < (%s::date + interval '1 day')");
    std::string where;
    for (std::size_t i = 0; i < clauses.size(); ++i) where += (i ? " AND " : "") + clauses[i];
    // Limit and offset must be the last two values, because the SQL below numbers them from the
    // end of the list.
    values.push_back(std::to_string(f.limit));
    values.push_back(std::to_string(f.offset));
    const auto sql = std::string(kReportColumns) + " WHERE " + where + " ORDER BY created_at DESC LIMIT $" +
                     std::to_string(values.size() - 1) + " OFFSET $" + std::to_string(values.size());
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    std::vector<db::Param> params;
    for (const auto& v : values) params.push_back(db::txt(v));
    auto res = w.exec(sql, params);
    std::vector<OperationReport> out;
    for (const auto& row : res) out.push_back(report_of(row));
    return out;
  } catch (const std::exception& e) {
    spdlog::error("list_operation_reports: {}", e.what());
    return {};
  }
}

std::optional<OperationReport> get_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                    int report_id) {
  try {
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    auto res = exec(w, std::string(kReportColumns) + " WHERE id = $1", report_id);
    // An unknown id and a failed query both give nothing; only the failure leaves a log entry.
    if (res.empty()) return std::nullopt;
    return report_of(res[0]);
  } catch (const std::exception& e) {
    spdlog::error("get_operation_report: {}", e.what());
    return std::nullopt;
  }
}

void upsert_backup_metric(const std::string& pg_host, const std::string& pg_password, const BackupMetric& m) {
  try {
    std::optional<std::string> duration;
    if (m.duration_sec) {
      // JSON has no form for NaN or infinity and would print "null". The throw ends in the catch
      // below, so such a metric is logged and not stored.
      if (!std::isfinite(*m.duration_sec)) throw std::invalid_argument("duration_sec is not a finite number");
      // The JSON writer gives the shortest text that reads back as the same number and ignores the
      // locale; std::to_string would cut it to six decimals.
      duration = nlohmann::json(*m.duration_sec).dump();
    }
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    // A record that meets an existing key replaces its figures instead of adding a second point to
    // the chart. It also renews created_at, which fetch_backup_metrics_series uses to order
    // entries of equal date.
    exec(w,
         "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, backup_date, size_kb, "
         "duration_sec, status) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
         "ON CONFLICT (database_name, server_id, repository_id, backup_file) DO UPDATE SET "
         "backup_date = EXCLUDED.backup_date, size_kb = EXCLUDED.size_kb, duration_sec = EXCLUDED.duration_sec, "
         "status = EXCLUDED.status, created_at = CURRENT_TIMESTAMP",
         m.database_name, opt_text(m.server_id), opt_text(m.repository_id), m.backup_file, m.backup_date, m.size_kb,
         duration, m.status);
    w.commit();
  } catch (const std::exception& e) {
    spdlog::warn("upsert_backup_metric: {}", e.what());
  }
}

namespace {
// Tests only the shape of the first ten characters, digits with dashes at positions 4 and 7;
// "2024-99-99" passes as well.
bool looks_like_iso_date(std::string_view s) {
  if (s.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
}  // namespace

std::vector<MetricSeriesEntry> fetch_backup_metrics_series(const std::string& pg_host,
                                                           const std::string& pg_password,
                                                           const std::string& database_name,
                                                           std::optional<int> server_id,
                                                           std::optional<int> repository_id) {
  try {
    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    // IS NOT DISTINCT FROM treats two NULLs as equal, so an unset server or repository id finds
    // the rows stored without one; a plain = would match no row in that case.
    auto res = exec(w,
                    "SELECT backup_date, size_kb, duration_sec, backup_file, status FROM backup_metrics "
                    "WHERE database_name = $1 AND (server_id IS NOT DISTINCT FROM $2::integer) "
                    "AND (repository_id IS NOT DISTINCT FROM $3::integer) "
                    "ORDER BY backup_date NULLS LAST, created_at",
                    database_name, opt_text(server_id), opt_text(repository_id));
    std::vector<MetricSeriesEntry> out;
    for (const auto& r : res) {
      MetricSeriesEntry e;
      e.file = field_text(r[3]).value_or("");
      e.date = field_text(r[0]);
      // The file name stands in for a missing date only when it starts with one: charts parse
      // the date as YYYY-MM-DD, and "db_2024-05" would sort and plot as nonsense.
      if (!e.date && looks_like_iso_date(e.file)) e.date = e.file.substr(0, 10);
      // A missing size is charted as 0, while a missing duration stays unset and is written as
      // null.
      e.size_kb = r[1] ? db::as_int(r[1]) : 0;
      if (r[2]) e.duration_sec = std::stod(*r[2]);
      e.status = field_text(r[4]);
      out.push_back(std::move(e));
    }
    return out;
  } catch (const std::exception& e) {
    spdlog::warn("fetch_backup_metrics_series: {}", e.what());
    return {};
  }
}

// ---------------------------------------------------------------- report files

std::string safe_report_stem(std::string_view filename_stem) {
  // Works on whole code points, so the cut at 80 cannot split a multi-byte character. "db/main
  // copy" becomes "db_main_copy".
  auto u = detail::to_u32(filename_stem);
  for (auto& c : u)
    if (c == U' ' || c == U'/' || c == U'\\') c = U'_';
  if (u.size() > 80) u.resize(80);
  return detail::to_utf8(u);
}

namespace {

std::string csv_field(const Cell& v) {
  std::string s = detail::text_form(v);
  // A text starting with one of these signs gets an apostrophe, so that a spreadsheet shows it as
  // text instead of evaluating it: "=A1" becomes "'=A1". Numeric cells such as -5 keep their form,
  // and so does a lone "-", the usual mark for an empty value.
  if (v.is_string() && s.size() > 1 && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) s = "'" + s;
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  // Runs after the apostrophe step, so the quotes enclose the finished text. Inner quotes are
  // doubled: a"b becomes "a""b".
  std::string q = "\"";
  for (char c : s) q += (c == '"') ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

void csv_line(std::string& out, const std::vector<Cell>& cells) {
  // A single empty cell would otherwise leave a blank line, which many CSV readers skip; the pair
  // of quotes keeps it as a row.
  if (cells.size() == 1 && detail::text_form(cells[0]).empty()) {
    out += "\"\"\r\n";
    return;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csv_field(cells[i]);
  }
  out += "\r\n";
}

// Creates `path` exclusively and writes all of `data`; false when the name is taken.
bool write_new_file(const fs::path& path, std::string_view data) {
  // O_EXCL makes the test for the name and the creation one step, so two writers cannot both get
  // the same file. Mode 0600 limits access to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    // A signal may interrupt the call before anything is written; it is simply repeated. A partial
    // write moves `done` forward, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and remove may overwrite errno before the exception is built.
      const int err = errno;
      ::close(fd);
      std::error_code ec;
      fs::remove(path, ec);
      throw std::system_error(err, std::generic_category(), "Cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only on close, so a failure here also removes the file
  // instead of leaving a possibly incomplete one.
  if (::close(fd) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(path, ec);
    throw std::system_error(err, std::generic_category(), "Cannot write " + path.string());
  }
  return true;
}

}  // namespace

std::string report_csv_text(const std::vector<Cell>& headers, const std::vector<Row>& rows) {
  std::string out;
  csv_line(out, headers);
  for (const auto& r : rows) csv_line(out, r);
  return out;
}

// Writes the CSV and the optional PDF under one shared name and returns both paths, the second
// empty when there is no PDF. Existing files are never overwritten: if "x_stamp" is taken the pair
// becomes "x_stamp_2", then "x_stamp_3". Other write errors are thrown to the caller.
ReportPaths write_report_files(const std::string& report_dir, std::string_view filename_stem,
                               const std::vector<Cell>& csv_headers, const std::vector<Row>& csv_rows,
                               std::optional<std::string_view> pdf_bytes, std::string_view stamp) {
  fs::create_directories(report_dir);
  const std::string base = safe_report_stem(filename_stem) + "_" + std::string(stamp);
  const std::string csv = report_csv_text(csv_headers, csv_rows);
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
    const fs::path csv_path = fs::path(report_dir) / (name + ".csv");
    const fs::path pdf_path = fs::path(report_dir) / (name + ".pdf");
    std::error_code ec;
    // Looks for the PDF name first to avoid creating a CSV that would have to be removed again.
    // This is only a shortcut; the exclusive creation below decides.
    if (fs::exists(pdf_path, ec)) continue;
    if (!write_new_file(csv_path, csv)) continue;
    if (!pdf_bytes) return {csv_path.string(), ""};
    try {
      if (!write_new_file(pdf_path, *pdf_bytes)) {
        // The PDF name was taken after the check above. The CSV is given up too, so that both
        // files carry the same number on the next try.
        fs::remove(csv_path, ec);
        continue;
      }
    } catch (...) {
      // Without the PDF the pair is incomplete, so the CSV goes as well before the error is passed
      // on.
      fs::remove(csv_path, ec);
      throw;
    }
    return {csv_path.string(), pdf_path.string()};
  }
  throw std::runtime_error("No free report file name for " + base);
}

void remove_regular_file(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so links, directories and missing paths are left
  // alone. This form of remove throws on failure; run_report_retention tolerates that error.
  if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path);
}

namespace {

// Whether `path` names a regular file (not a link) inside `dir`.
bool inside_report_dir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  // Both sides are made absolute and canonical first, so ".." parts and linked folders are
  // resolved before the comparison. An error in either step counts as outside.
  const auto root = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  const auto file = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const auto parent = file.parent_path();
  // Compares whole path components: "/data/reports2/a.csv" is not inside "/data/reports", although
  // the text begins the same. Subfolders of the report folder do count as inside.
  auto r = root.begin(), p = parent.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == parent.end() || *r != *p) return false;
  return true;
}

bool is_file_system_error(const std::exception& e) {
  return dynamic_cast<const fs::filesystem_error*>(&e) != nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr;
}

}  // namespace

// Deletes report rows older than the given number of days, along with their files, and returns how
// many rows it handled. Errors are logged, not thrown. The clock, the file removal and the audit
// log come in through `opt`; without a removal function the files stay while the rows still go.
int run_report_retention(const std::string& pg_host, const std::string& pg_password, int retention_days,
                         const RetentionOptions& opt) {
  // Zero or a negative number switches retention off; otherwise the cutoff would be now or later
  // and take in every report.
  if (retention_days <= 0) return 0;
  int count = 0;
  try {
    const auto now = opt.now ? opt.now() : std::chrono::system_clock::now();
    // Wall-clock arithmetic on the local time, as the rows' created_at is stored.
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // time_t holds whole seconds, so the microseconds are taken separately and appended to the
    // cutoff text below, 1500 becoming ".001500".
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // timegm reads the local clock time as if it were UTC, so each day is exactly 86400 seconds
    // and a daylight-saving change does not shift the hour. From 12:00 on 1 April, two days back
    // is 12:00 on 30 March. gmtime_r then undoes the same reading.
    std::time_t naive = timegm(&tm) - static_cast<std::time_t>(retention_days) * 86400;
    std::tm cut{};
    gmtime_r(&naive, &cut);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &cut);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros < 0 ? 0 : micros));
    const std::string cutoff = std::string(buf) + frac;

    auto c = _pg_conn(pg_host, pg_password);
    db::Transaction w(c);
    auto rows = exec(w, "SELECT id, csv_path, pdf_path FROM operation_reports WHERE created_at < $1::timestamp",
                     cutoff);
    for (const auto& r : rows) {
      // Columns 1 and 2 of the query are the CSV and the PDF path.
      for (int col : {1, 2}) {
        auto p = field_text(r[col]);
        if (!p || p->empty()) continue;
        // A missing file fails this test too, hence the check below: only a path that exists is
        // worth a warning. Either way the file is left alone and the row is still deleted.
        if (!inside_report_dir(*p, opt.report_dir)) {
          std::error_code ec;
          if (fs::exists(*p, ec)) spdlog::warn("run_report_retention: pominięto plik poza folderem raportów: {}", *p);
          continue;
        }
        try {
          if (opt.remove_file_fn) opt.remove_file_fn(*p);
        } catch (const std::exception& e) {
          // Trouble with a single file does not stop the run, and its row goes all the same. Any
          // other exception ends the run through the outer handler.
          if (!is_file_system_error(e)) throw;
        }
      }
      exec(w, "DELETE FROM operation_reports WHERE id = $1", static_cast<int>(db::as_int(r[0])));
      ++count;
    }
    w.commit();
    // Written only after the commit, so the audit log does not report a removal that was rolled
    // back; a run with nothing to remove leaves no entry.
    if (count > 0 && opt.log_audit_fn)
      opt.log_audit_fn("system", "report_retention",
                       "Removed " + std::to_string(count) + " report(s) older than " + std::to_string(retention_days) +
                           " days",
                       true);
  } catch (const std::exception& e) {
    spdlog::error("run_report_retention: {}", e.what());
  }
  return count;
}

// ---------------------------------------------------------------- generic operation report PDF

std::string generate_generic_operation_pdf(const GenericPdfRequest& q) {
  const RgbColor accent = parse_hex_rgb(q.accent_color ? ordered_json(*q.accent_color) : ordered_json(nullptr));
  const RgbColor header_fill = lighten_rgb(accent, 0.78);
  auto pdf = q.make_writer ? q.make_writer() : make_pdf_writer(false);
  pdf->add_page();
  pdf->set_auto_page_break(true, 15);
  // Fonts are registered before anything is drawn, since both the chrome and the table write text.
  register_dejavu(*pdf, q.base_dir, 10);
  const std::string family = pdf_font_name(q.base_dir);
  const std::string label = q.get_text ? q.get_text(q.lang, "Generated:") : std::string("Generated:");

  ReportChrome chrome;
  chrome.base_dir = q.base_dir;
  chrome.title = q.title;
  chrome.subtitle = q.subtitle;
  chrome.header_text = q.report_header_text.value_or("");
  chrome.logo_path = q.report_logo_path.value_or("");
  chrome.show_logo = q.show_logo;
  chrome.show_generated_at = q.show_generated_at;
  chrome.generated_label = label;
  chrome.lang = q.lang;
  chrome.accent_rgb = accent;
  draw_report_chrome(*pdf, chrome);

  const std::size_t n = q.headers.size();
  constexpr double usable = 190.0;
  std::vector<double> widths;
  if (!q.col_widths || q.col_widths->empty()) {
    widths = suggest_col_widths(q.headers, usable);
  } else {
    widths = *q.col_widths;
    double total = 0;
    for (double w : widths) total += w;
    // Widths that add up to 0 would otherwise cause a division by zero in the scaling.
    if (total == 0) total = 1.0;
    // Given widths are scaled to the usable width: 50, 50 and 100 add up to 200 and become 47.5,
    // 47.5 and 95. A difference of up to 1 is accepted as rounding.
    if (std::fabs(total - usable) > 1)
      for (double& w : widths) w = w * usable / total;
  }
  const auto status_col = find_status_column_index(q.headers);
  pdf->set_font(family, 8);
  // The whole table is built before drawing, because the final widths depend on the words in every
  // row.
  std::vector<std::vector<ordered_json>> table;
  for (const auto& row : q.rows) {
    // Each row is padded with empty text or cut to the number of headers, so that its cells line
    // up with the widths.
    std::vector<ordered_json> cells(n, ordered_json(""));
    for (std::size_t i = 0; i < n && i < row.size(); ++i) cells[i] = row[i];
    table.push_back(std::move(cells));
  }
  // Words are never cut: a column gets the room its widest word needs.
  widths = fit_widths_to_words(*pdf, q.headers, table, widths);
  draw_table_header(*pdf, q.headers, widths, 7, header_fill);
  for (std::size_t ri = 0; ri < table.size(); ++ri) {
    const auto& cells = table[ri];
    TableRowStyle st;
    st.line_height = 5;
    st.min_row_height = 7;
    st.max_lines_per_cell = 4;
    st.status_col_index = status_col;
    // Shades every second data row, starting with the second; the header has its own fill.
    if (ri % 2 == 1) st.zebra_fill = RgbColor{245, 248, 252};
    draw_table_row(*pdf, cells, widths, st);
  }
  draw_report_section(*pdf, q.closing, usable);
  return pdf->output();
}

}  // namespace brenmoor::reports
