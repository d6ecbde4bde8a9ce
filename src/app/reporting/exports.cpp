/*
 * Walks the repository folders for backup files and answers with the list as CSV or as a PDF
 * summary. Both exports check the section right, take their folders from repo_roots and walk each
 * through scan_visible, which hands every file to a callback. The CSV writes one line per file,
 * while the PDF folds the files into a count, total size and newest date per database before
 * drawing. Administrators get the plain scan; other users get the same walk with access checks on
 * servers and databases. The PDF is also copied to the report folder, but the response is built
 * from memory and does not depend on that copy.
 */
#include "app/reporting/exports.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

#include <date/date.h>

#include "app/auth/access.h"
#include "app/core/state.h"
#include "app/core/answer_text.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/text_util.h"
#include "app/reporting/views.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/app_zone.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "reports/pdf_report_util.h"
#include "reports/pdf_writer.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultLabel = "Default (settings)";
// Compared as case-sensitive endings of the file name.
const char* const kBackupExts[] = {".kvz", ".7z", ".sql.7z", ".sql.gz"};

// Applied to folder names at both levels, repository and server folder; "role" matches as a prefix
// in any letter case, so "Roles_old" is skipped too.
bool is_skipped(const std::string& name) {
  return name.starts_with("_") || util::lower_ascii(name).starts_with("role");
}

bool is_dir(const fs::path& p) {
  // With the error code overload a missing or unreadable path is simply "not a directory" instead
  // of an exception.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Sub-folder names of `dir` that are not skipped, in code-point order; nothing when unlistable.
std::optional<std::vector<std::string>> sub_folders(const fs::path& dir, std::string* error) {
  std::error_code ec;
  std::vector<std::string> out;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_skipped(name) && is_dir(it->path())) out.push_back(name);
  }
  // An error halfway through the listing also lands here, so callers get either the complete list
  // or nothing, not a partial one.
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  return out;
}

void scan_database_folder(const fs::path& dir, const std::string& db,
                          const std::function<void(const BackupFileEntry&)>& each) {
  // Only files directly in the folder are reported, in whatever order the file system lists them;
  // sorting applies to folders alone.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    spdlog::debug("_scan_repo_files: listdir({}): {}", dir.string(), ec.message());
    return;
  }
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::none_of(std::begin(kBackupExts), std::end(kBackupExts), [&](const char* e) { return name.ends_with(e); }))
      continue;
    std::error_code fe;
    if (!fs::is_regular_file(it->path(), fe)) continue;
    const auto size = fs::file_size(it->path(), fe);
    // Sizes are whole kilobytes rounded down: 2047 bytes give 1 and 1023 give 0. A file whose size
    // cannot be read is still listed, with 0.
    each({db, name, fe ? 0 : static_cast<long long>(size / 1024)});
  }
}

// "server_<id>_..." gives the server id the folder belongs to.
std::optional<int> server_folder_id(const std::string& name) {
  // 7 is the length of "server_", which the caller must have checked. At most nine digits are
  // read, so the number fits an int. "server_12_main" gives 12, "server_main" gives nothing.
  std::size_t i = 7, j = i;
  while (j < name.size() && j - i < 9 && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
  if (j == i) return std::nullopt;
  return std::stoi(name.substr(i, j - i));
}

// Windows path rules (the drive or UNC prefix kept, separators folded, "." and ".." resolved);
// a path written with "/" only is taken as a POSIX path of this host.
std::string normalise_root(std::string root) {
  // One backslash anywhere, or a leading drive letter with a colon, selects the Windows rules, so
  // "C:/data" counts as Windows although it has no backslash.
  const bool windows = root.find('\\') != std::string::npos ||
                       (root.size() >= 2 && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':');
  if (!windows) {
    // Purely textual, the disk is not consulted: "/srv/backups/../old/" becomes "/srv/old". The
    // trailing slash is cut so that both spellings compare equal, while "/" itself stays.
    std::string n = fs::path(root).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n.empty() ? "." : n;
  }
  std::replace(root.begin(), root.end(), '/', '\\');
  std::string prefix;
  std::size_t pos = 0;
  if (root.starts_with("\\\\")) {
    prefix = "\\\\";
    pos = 2;
  } else if (root.size() >= 2 && root[1] == ':') {
    prefix = root.substr(0, 2);
    pos = 2;
  }
  // Rooted means a separator follows the drive, or starts a path that has no prefix; a UNC prefix
  // already carries its own backslashes.
  const bool rooted = !prefix.starts_with("\\\\") && pos < root.size() && root[pos] == '\\';
  std::vector<std::string> parts;
  std::size_t start = pos;
  while (start <= root.size()) {
    auto sep = root.find('\\', start);
    std::string part = root.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    // ".." removes the part before it. At the top of a rooted path there is nothing to remove and
    // it is dropped, so "C:\a\..\..\b" gives "C:\b"; a relative path without a prefix keeps it, so
    // "..\x" stays as it is.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted && prefix.empty()) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      // Empty parts never get here, which is what folds doubled and trailing separators:
      // "C:/data//full/" ends as "C:\data\full".
      parts.push_back(part);
    }
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string canonical_root(const std::string& root) {
  // Windows paths are left alone because making them absolute by this host's rules could put the
  // working directory in front. Other paths become absolute, so a relative and a full spelling of
  // one folder yield the same key; if that fails, the path is used as given.
  if (root.find('\\') != std::string::npos || (root.size() >= 2 && root[1] == ':')) return root;
  std::error_code ec;
  const auto abs = fs::absolute(root, ec);
  return ec ? root : normalise_root(abs.string());
}

// canon is both the folder to walk and the key that finds duplicates; label is what the reports
// show.
struct RepoRoot {
  std::string canon, label;
};

// The folders to list, in repository name order, each once; the default folder when none is.
std::vector<RepoRoot> repo_roots(const char* who) {
  std::vector<RepoRoot> out;
  std::set<std::string> seen;
  std::vector<metadata::db::Row> rows;
  // A database failure is only logged. The rows stay empty and the default folder below is listed
  // instead, so an export still gets an answer.
  try {
    auto c = metadata::db::Conn::open(5);
    rows = c.exec("SELECT name, path FROM repositories ORDER BY name");
  } catch (const std::exception& e) {
    spdlog::warn("{}: błąd pobierania repozytoriów: {}", who, e.what());
  }
  for (const auto& r : rows) {
    const std::string raw = util::trim(r.size() > 1 ? r[1].value_or("") : "");
    if (raw.empty()) continue;
    const std::string root = normalise_root(raw);
    const std::string canon = canonical_root(root);
    // Of several repositories on the same folder the first by name wins, and the files are not
    // listed twice.
    if (!seen.insert(canon).second) continue;
    const std::string name = r[0].value_or("");
    // A repository without a name is shown by its normalised path.
    out.push_back({canon, name.empty() ? root : name});
  }
  if (out.empty()) {
    // An empty setting counts as unset and gives way to the configured folder.
    std::string bdir = metadata::_opt("backup_dir").value_or("");
    if (bdir.empty()) bdir = base::base_config().BACKUP_DIR;
    out.push_back({canonical_root(normalise_root(bdir)), kDefaultLabel});
  }
  return out;
}

// The scan as the caller may see it: server folders and databases outside the allow lists are
// left out (never because of the name's shape alone).
void scan_visible(const core::Request& req, const std::string& root,
                  const std::function<void(const BackupFileEntry&)>& each) {
  // Administrators skip the filtered walk. A change to the folder layout or order in
  // _scan_repo_files has to be repeated below, or the two kinds of user see different lists.
  if (auth::_session_is_admin(req)) return _scan_repo_files(root, each);
  const auto& session = req.session();
  // The walk below mirrors _scan_repo_files' order.
  std::string err;
  if (!is_dir(root)) return _scan_repo_files(root, each);  // logs the warning
  auto top = sub_folders(root, &err);
  // The plain scan is called for its log message; it stops at the same listing error before it
  // reports a file.
  if (!top) return _scan_repo_files(root, each);
  for (const auto& name : *top) {
    const fs::path p = fs::path(root) / name;
    if (name.starts_with("server_")) {
      const auto sid = server_folder_id(name);
      // A denied server drops its whole folder before its databases are listed. When the name
      // gives no id, the decision is left to the database check, which then receives an empty
      // server id.
      if (sid && !auth::can_access_server(session, *sid)) continue;
      auto dbs = sub_folders(p, nullptr);
      if (!dbs) continue;
      for (const auto& db : *dbs)
        if (auth::can_access_database(session, db, sid)) scan_database_folder(p / db, db, each);
    } else if (auth::can_access_database(session, name)) {
      scan_database_folder(p, name, each);
    }
  }
}

std::string utf8_cut(const std::string& s, std::size_t keep, std::size_t max) {
  // Counting code points instead of bytes keeps a multi-byte character from being split. With keep
  // 29 and max 32, a text of 32 characters stays whole and one of 33 becomes 29 characters plus
  // the ellipsis.
  const auto cps = util::decode_utf8(s);
  if (cps.size() <= max) return s;
  return util::encode_utf8(cps.substr(0, keep)) + "\u2026";
}

}  // namespace

void _scan_repo_files(const std::string& root_path, const std::function<void(const BackupFileEntry&)>& each) {
  const fs::path root(root_path);
  if (!is_dir(root)) {
    spdlog::warn("_scan_repo_files: ścieżka nie istnieje lub nie jest katalogiem: {}", root_path);
    return;
  }
  std::string err;
  const auto top = sub_folders(root, &err);
  if (!top) {
    spdlog::warn("_scan_repo_files: brak dostępu do katalogu {}: {}", root_path, err);
    return;
  }
  if (top->empty()) {
    spdlog::info("_scan_repo_files: brak podkatalogów (lub wszystkie pominięte) w {}", root_path);
    return;
  }
  for (const auto& name : *top) {
    const fs::path p = root / name;
    if (!name.starts_with("server_")) {
      scan_database_folder(p, name, each);
      continue;
    }
    auto dbs = sub_folders(p, &err);
    if (!dbs) {
      spdlog::debug("_scan_repo_files: listdir({}): {}", p.string(), err);
      // One unreadable server folder does not stop the remaining ones.
      continue;
    }
    for (const auto& db : *dbs) scan_database_folder(p / db, db, each);
  }
}

std::string _format_size_kb(double size_kb) {
  char buf[64];
  if (size_kb <= 0) return "0 KB";
  // The input is in kilobytes, so 1048576 is 1 GB and 1024 is 1 MB; the larger limit has to be
  // tested first. 1536 gives "1.50 MB", and 1048575, just below the limit, gives "1024.00 MB".
  if (size_kb >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f GB", size_kb / 1048576);
  } else if (size_kb >= 1024) {
    std::snprintf(buf, sizeof buf, "%.2f MB", size_kb / 1024);
  } else if (size_kb == std::floor(size_kb)) {
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>(size_kb));
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", size_kb);
    // The shortest text that reads back as the same number.
    for (int prec = 1; prec <= 17; ++prec) {
      // Precision grows until the text reads back as the same double, which 17 digits guarantee:
      // 512.25 stops at 5 digits and gives "512.25 KB".
      std::snprintf(buf, sizeof buf, "%.*g", prec, size_kb);
      if (std::strtod(buf, nullptr) == size_kb) break;
    }
    return std::string(buf) + " KB";
  }
  return buf;
}

// Returns days since 1970-01-01, so "_1970-01-02" gives 1. Only the first match in the name is
// considered; when it is no real date the result is nothing, even if another date follows.
std::optional<std::int64_t> name_date_days(const std::string& file_name) {
  static const std::regex re(R"(_(\d{4})-(\d{2})-(\d{2}))");
  std::smatch m;
  if (!std::regex_search(file_name, m, re)) return std::nullopt;
  const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // The pattern checks digits only; this turns away the year 0000 and days such as 2024-02-30.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  return date::sys_days(ymd).time_since_epoch().count();
}

std::string _generate_backups_summary_pdf(const BackupSummary& summary, const std::string& lang) {
  auto pdf = reports::make_pdf_writer(false);
  pdf->add_page();
  pdf->set_auto_page_break(true, 15);
  const std::string base = core::base_dir().string();
  reports::register_dejavu(*pdf, base, 14);
  const std::string family = reports::pdf_font_name(base);
  auto t = [&](const char* key) { return base::get_text(lang, key); };
  pdf->cell(0, 10, t("Brenmoor – Database backup console"), false, 1, reports::Align::Center);
  pdf->set_font(family, 11);
  pdf->cell(0, 8, t("Backup list summary (all repositories)"), false, 1, reports::Align::Center);
  pdf->set_font(family, 9);
  pdf->cell(0, 6, t("Generated:") + " " + metadata::app_time_now_text(lang), false, 1, reports::Align::Center);
  pdf->ln(6);
  const std::vector<std::string> headers = {t("Repository"), t("Database"), t("Backups"), t("Last date"), t("Size")};
  const double widths[] = {60, 50, 20, 30, 28};
  // Drawn at the start and again on each page that row() opens. It also leaves the font at size 8,
  // which the data rows rely on.
  auto header_row = [&] {
    pdf->set_fill_color(220, 230, 220);
    pdf->set_font(family, 8);
    for (std::size_t i = 0; i < headers.size(); ++i)
      pdf->cell(widths[i], 7, util::encode_utf8(util::decode_utf8(headers[i]).substr(0, 30)), true, 0,
                reports::Align::Center, true);
    pdf->ln(7);
  };
  header_row();
  auto row = [&](const std::vector<std::string>& cells) {
    // The page is changed by hand before the row is drawn, because a break made by the writer
    // would not repeat the column headings.
    if (pdf->get_y() > 260) {
      pdf->add_page();
      header_row();
    }
    const reports::Align al[] = {reports::Align::Left, reports::Align::Left, reports::Align::Right,
                                 reports::Align::Center, reports::Align::Right};
    // The widths and alignments have five entries, so a row must not have more cells than that.
    for (std::size_t i = 0; i < cells.size(); ++i) pdf->cell(widths[i], 6, cells[i], true, 0, al[i]);
    pdf->ln(6);
  };
  for (const auto& [label, dbs] : summary) {
    const std::string repo_txt = utf8_cut(label, 29, 32);
    // A repository without backups still gets a row, so the reader sees that it was looked at.
    if (dbs.empty()) {
      row({repo_txt, "-", "0", "-", "0 KB"});
      continue;
    }
    for (const auto& [db, st] : dbs) {
      std::string last = "-";
      // Turns the day number from name_date_days back into YYYY-MM-DD; "-" stays when no file name
      // held a usable date.
      if (st.last_days) last = date::format("%F", date::sys_days(date::days(*st.last_days)));
      row({repo_txt, utf8_cut(db, 25, 28), std::to_string(st.count), last,
           util::encode_utf8(util::decode_utf8(_format_size_kb(static_cast<double>(st.total_kb))).substr(0, 12))});
    }
  }
  return pdf->output();
}

core::Response export_csv(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;
  // The list is a report: it speaks the report language, as its PDF does.
  const std::string lang = _get_report_language();
  std::string out = base::get_text(lang, "Repository,Database,File,Size") + "\r\n";
  auto line = [&out](std::initializer_list<std::string> cells) {
    bool first = true;
    for (const auto& c : cells) {
      if (!first) out += ',';
      first = false;
      // The formula guard comes first and the CSV quoting last, so the quoting covers whatever the
      // guard changed.
      out += csv_field(guard_formula_cell(c));
    }
    out += "\r\n";
  };
  for (const auto& repo : repo_roots("export_csv")) {
    // Counts what this user may see, so a repository whose files are all filtered out gets the
    // same "(no backups)" line as an empty one.
    long long count = 0;
    scan_visible(req, repo.canon, [&](const BackupFileEntry& e) {
      line({repo.label, e.db, e.filename, _format_size_kb(static_cast<double>(e.size_kb))});
      ++count;
    });
    if (count == 0) line({repo.label, "-", base::get_text(lang, "(no backups)"), "0 KB"});
  }
  core::Response r;
  r.body = std::move(out);
  r.content_type = "text/csv";
  r.set_header("Content-Disposition", "attachment; filename=\"backup_list.csv\"");
  return r;
}

core::Response export_pdf(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;
  try {
    BackupSummary summary;
    for (const auto& repo : repo_roots("export_pdf")) {
      // Indexing creates the entry before the scan, which is how a repository without files
      // reaches the PDF. Repositories with the same label add up in one entry.
      auto& dbs = summary[repo.label];
      scan_visible(req, repo.canon, [&](const BackupFileEntry& e) {
        auto& st = dbs[e.db];
        ++st.count;
        st.total_kb += e.size_kb;
        // Keeps the newest date. A file without a date in its name still adds to the count and
        // size.
        if (const auto d = name_date_days(e.filename); d && (!st.last_days || *d > *st.last_days)) st.last_days = d;
      });
    }
    const std::string pdf = _generate_backups_summary_pdf(summary, _get_report_language());
    // One copy is kept: the previous copies are removed, so repeated exports cannot fill the disk.
    try {
      const fs::path dir = core::report_dir();
      const fs::path path = dir / ("backup_list_" + metadata::now_app_tz().format("%Y%m%d_%H%M%S") + ".pdf");
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The prefix and suffix confine the removal to earlier copies of this export; other
        // reports in the folder stay.
        if (n.starts_with("backup_list_") && n.ends_with(".pdf") && it->path() != path) fs::remove(it->path(), ec);
      }
      util::atomic_write(path, pdf);
      spdlog::info("Zapisano kopię PDF do: {}", path.string());
    } catch (const std::exception& e) {
      // A failed copy is only logged; the user still gets the PDF held in memory.
      spdlog::warn("Nie udało się zapisać kopii PDF na dysku: {}", e.what());
    }
    core::Response r;
    r.body = pdf;
    r.content_type = "application/pdf";
    r.set_header("Content-Disposition", "attachment; filename=\"backup_list.pdf\"");
    return r;
  } catch (const std::exception& e) {
    // The exception text goes to the log only, while the user gets a general message with status
    // 500.
    spdlog::error("Błąd w /export_backups/pdf: {}", e.what());
    auto r = core::text(core::ui_text("The PDF could not be generated."), 500);
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
}

}  // namespace brenmoor::app::reporting
