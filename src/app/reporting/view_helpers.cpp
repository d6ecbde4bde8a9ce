// What the report views share with the exports and the mails: reading CSV, names safe in a header, cells
// safe in a spreadsheet, the history filter's dates, and report files confined to the report folders.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "app/core/state.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/views.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace fs = std::filesystem;

// Walks the text once, one character at a time, with `quoted` telling whether commas and line
// breaks are data. A `max_records` of 0 means no limit; otherwise the walk stops as soon as that
// many records are complete.
std::vector<std::vector<std::string>> parse_csv_records(std::string_view input, std::size_t max_records) {
  std::string text = util::encode_utf8(util::decode_utf8(input));
  std::string_view s(text);
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> rec;
  std::string cell;
  bool quoted = false, cell_started = false;
  auto end_record = [&] {
    // `cell_started` tells an empty cell from no cell: "a," gives two cells, the second empty,
    // while a blank line gives a record with no cells, which read_history skips.
    if (cell_started || !rec.empty()) rec.push_back(std::move(cell));
    out.push_back(std::move(rec));
    rec.clear();
    cell.clear();
    cell_started = false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (max_records && out.size() >= max_records) return out;
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cell += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        cell += c;
      }
      ++i;
      continue;
    }
    // A quote opens a quoted cell only while the cell is empty; in the middle of a cell it is kept
    // as an ordinary character.
    if (c == '"' && cell.empty()) {
      quoted = cell_started = true;
    } else if (c == ',') {
      rec.push_back(std::move(cell));
      cell.clear();
      cell_started = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      end_record();
    } else {
      cell += c;
      cell_started = true;
    }
    ++i;
  }
  // Takes a last record that has no line end. After a final line break nothing is pending, so no
  // extra record appears.
  if ((cell_started || !rec.empty()) && !(max_records && out.size() >= max_records)) end_record();
  return out;
}

// Callers put the result between quotes in a Content-Disposition header, where a quote would end
// the name early and a line break would start a new header.
std::string header_safe_name(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '"' && c != '\0') out += c;
  return out;
}

// A leading apostrophe makes a spreadsheet take the cell as text: "=A1" becomes "'=A1". A lone "-"
// stays, since it is the log's mark for an empty field.
std::string guard_formula_cell(const std::string& value) {
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@') && value != "-")
    return "'" + value;
  return value;
}

// Reads local time into epoch seconds. The first 19 characters are tried as date and time, then
// the first 10 as a date at midnight, so "2026-05-01 99:00:00" still gives its day.
std::optional<long long> _parse_history_date(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string t = util::trim(*value);
  if (t.empty()) return std::nullopt;
  const std::string s = t.substr(0, std::min<std::size_t>(t.size(), 19));
  // The whole text must have the pattern's shape ("d" a digit, anything else itself).
  auto shaped = [](const std::string& txt, std::string_view shape) {
    if (txt.size() != shape.size()) return false;
    for (std::size_t i = 0; i < txt.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(txt[i])) : txt[i] != shape[i]) return false;
    return true;
  };
  auto parse = [&](const std::string& txt, const char* fmt) -> std::optional<long long> {
    if (!shaped(txt, std::string_view(fmt).size() > 8 ? "dddd-dd-dd dd:dd:dd" : "dddd-dd-dd")) return std::nullopt;
    std::tm tm{};
    std::istringstream in(txt);
    in >> std::get_time(&tm, fmt);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    std::tm check = tm;
    // Lets mktime find out whether summer time applies. It also normalises impossible dates, 30
    // February becoming 1 or 2 March, so the comparison below refuses whatever it had to change.
    check.tm_isdst = -1;
    const std::time_t when = std::mktime(&check);
    if (when == -1 || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon || check.tm_hour != tm.tm_hour ||
        check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec)
      return std::nullopt;
    return static_cast<long long>(when);
  };
  if (auto v = parse(s, "%Y-%m-%d %H:%M:%S")) return v;
  return parse(s.substr(0, std::min<std::size_t>(s.size(), 10)), "%Y-%m-%d");
}

// A failing settings lookup is only logged, so the other folder still counts. With no folder at
// all, confined_report_file finds nothing.
std::vector<fs::path> report_roots() {
  std::vector<fs::path> roots;
  try {
    roots.emplace_back(_reports_directory());
  } catch (const std::exception& e) {
    spdlog::warn("report_roots: {}", e.what());
  }
  if (!core::report_dir().empty()) roots.push_back(core::report_dir());
  return roots;
}

std::optional<fs::path> confined_report_file(const std::string& path, const std::vector<fs::path>& roots) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // Resolves links and ".." before comparing, and fails when the file does not exist. Callers get
  // this resolved path, the same one that was compared.
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots) {
    const fs::path r = fs::canonical(root, ec);
    if (ec) continue;
    // Compares by path component, not by text: under the root /srv/reports, the file
    // /srv/reports-old/a.csv becomes ../reports-old/a.csv and is refused.
    auto rel = real.lexically_relative(r);
    if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) return real;
  }
  return std::nullopt;
}

}  // namespace brenmoor::app::reporting
