/*
 * Keeps the fixed column catalogue of each operation type, turns a stored layout into complete
 * on/off maps, and cuts report tables to the columns such a map keeps. Normalising writes whatever
 * the raw value supplies over the defaults, so the result carries every flag and column key.
 * Filtering turns the enabled keys into catalogue positions, picks the cells at those positions
 * and, unless told otherwise, hands the table to the blank-column pass. Cells are matched to
 * columns by position alone, so the rows handed in must follow the catalogue's order.
 */
#include "reports/report_layout.h"

#include "archive/backup_naming.h"
#include "reports/text_util.h"
#include "util/text.h"

namespace brenmoor::reports {

using nlohmann::ordered_json;

// An entry's index here is also the cell's index in a row for filter_table_by_layout and
// mark_utc_names, so moving or inserting a column needs the same change where rows are built. The
// first column of a type is its fallback when a layout switches everything off; no list may be
// empty.
const std::vector<OperationColumns> REPORT_COLUMNS = {
    {"backup",
     {{"database", "Database"},
      {"file", "Backup file"},
      {"size", "Size"},
      {"dump", "Dump"},
      {"compression", "Compression"},
      {"duration", "Duration"},
      {"sql_size", "SQL size"}}},
    {"restore",
     {{"repository", "Repository"},
      {"source_server", "Source server"},
      {"target_server", "Target server"},
      {"source_database", "Source database"},
      {"target_database", "Target database"},
      {"file", "File"},
      {"size", "Size"},
      {"time", "Time"},
      {"tables", "Tables"},
      {"rows", "Rows"},
      {"status", "Status"}}},
    {"test_restore",
     {{"database", "Database"},
      {"target_database", "Target database"},
      {"file", "File"},
      {"status", "Status"},
      {"result", "Result"},
      {"verification", "Verification"},
      {"tables", "Tables"},
      {"rows", "Rows"},
      {"duration", "Duration"}}},
    {"migration",
     {{"source_server", "Source server"},
      {"source_database", "Source database"},
      {"target_server", "Target server"},
      {"target_database", "Target database"},
      {"time", "Time"},
      {"tables", "Tables"},
      {"rows", "Rows"},
      {"status", "Status"}}},
    {"upload", {{"database", "Database"}, {"file", "File"}, {"encrypted", "Encrypted"}, {"status", "Status"}}},
    {"decrypt",
     {{"database", "Database"},
      {"file", "File"},
      {"output_file", "Output file"},
      {"size", "Size"},
      {"status", "Status"}}},
};

const std::vector<std::pair<std::string_view, bool>> COMMON_DEFAULTS = {
    {"show_logo", true}, {"show_header_text", true}, {"show_generated_at", true}, {"show_retention_footer", true}};

// Compares exactly, so callers with loose input trim and lower-case it first. The pointer refers
// into REPORT_COLUMNS and must not be freed.
const std::vector<ReportColumn>* report_columns_for(std::string_view operation_type) {
  for (const auto& t : REPORT_COLUMNS)
    if (t.operation_type == operation_type) return &t.columns;
  return nullptr;
}

void mark_utc_names(std::string_view operation_type, Row& row) {
  const auto* columns = report_columns_for(operation_type);
  if (!columns) return;
  // Bounded by both lengths, so a row shorter than the catalogue is accepted.
  for (std::size_t i = 0; i < columns->size() && i < row.size(); ++i) {
    if ((*columns)[i].key != "file" || !row[i].is_string()) continue;
    // A file cell may carry notes after the name ("name — copied into …"): the mark goes beside
    // the name itself.
    const std::string cell = util::trim(row[i].get<std::string>());
    const auto notes = cell.find(kFileNoteSeparator);
    // Without a separator `notes` is npos and substr takes the whole cell; otherwise "a.sql —
    // copied" splits into "a.sql" and " — copied", and the tail is put back unchanged.
    const std::string name = cell.substr(0, notes);
    row[i] = archive::name_with_utc_mark(name) + (notes == std::string::npos ? "" : cell.substr(notes));
  }
}

bool _as_bool(const ordered_json& value, bool dflt) {
  if (value.is_null()) return dflt;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return dflt;  // a list or a map
  const auto s = util::lower_ascii(detail::strip(value.get_ref<const std::string&>()));
  // A blank text means off, whereas null means the default.
  if (s == "0" || s == "false" || s == "no" || s == "off" || s.empty()) return false;
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  return dflt;
}

namespace {

// Gives a shared empty map instead of failing, so callers can look keys up without checks.
// Otherwise the reference points into `v`, which must outlive it.
const ordered_json& member_map(const ordered_json& v, std::string_view key) {
  static const ordered_json empty = ordered_json::object();
  if (!v.is_object()) return empty;
  auto it = v.find(std::string(key));
  return (it != v.end() && it->is_object()) ? *it : empty;
}

ordered_json value_or_null(const ordered_json& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? ordered_json(nullptr) : *it;
}

// Walks the known flags, not the stored ones, so unknown keys are dropped and the order stays that
// of COMMON_DEFAULTS.
ordered_json read_flags(const ordered_json& common) {
  ordered_json out = ordered_json::object();
  for (const auto& [flag, dflt] : COMMON_DEFAULTS) {
    auto it = common.find(std::string(flag));
    out[std::string(flag)] = _as_bool(it == common.end() ? ordered_json(dflt) : *it, dflt);
  }
  return out;
}

bool empty_value(const ordered_json& v) { return !detail::truthy(v); }

}  // namespace

Layout default_report_layout() {
  Layout l = ordered_json::object();
  ordered_json common = ordered_json::object();
  for (const auto& [flag, dflt] : COMMON_DEFAULTS) common[std::string(flag)] = dflt;
  l["common"] = std::move(common);
  for (const auto& t : REPORT_COLUMNS) {
    ordered_json m = ordered_json::object();
    for (const auto& c : t.columns) m[std::string(c.key)] = true;
    l[std::string(t.operation_type)] = std::move(m);
  }
  return l;
}

Layout normalize_report_layout(const ordered_json& raw) {
  Layout result = default_report_layout();
  if (empty_value(raw)) return result;
  ordered_json value = raw;
  if (raw.is_string()) {
    // With exceptions switched off, malformed text yields a discarded value, and the defaults are
    // returned.
    value = ordered_json::parse(raw.get_ref<const std::string&>(), nullptr, false);
    if (value.is_discarded()) return result;
  }
  if (!value.is_object()) return result;
  result["common"] = read_flags(member_map(value, "common"));
  for (const auto& t : REPORT_COLUMNS) {
    const auto& m = member_map(value, t.operation_type);
    ordered_json out = ordered_json::object();
    bool any = false;
    for (const auto& c : t.columns) {
      // A key the stored layout lacks reads as null and so as on: a column added to the catalogue
      // later appears under layouts saved before it.
      const bool on = _as_bool(value_or_null(m, c.key), true);
      out[std::string(c.key)] = on;
      any = any || on;
    }
    // A report needs at least one column: an "upload" map with all four keys false comes back with
    // "database" on.
    if (!any) out[std::string(t.columns.front().key)] = true;
    result[std::string(t.operation_type)] = std::move(out);
  }
  return result;
}

Layout normalize_report_layout(std::string_view document_text) {
  // Wrapped as a JSON string value so that the other overload decodes it.
  return normalize_report_layout(ordered_json(std::string(document_text)));
}

std::vector<std::string> enabled_column_keys(const Layout& layout, std::string_view operation_type) {
  const auto type = util::lower_ascii(detail::strip(operation_type));
  const auto* cols = report_columns_for(type);
  if (!cols) return {};
  const auto& m = member_map(layout, type);
  std::vector<std::string> kept;
  for (const auto& c : *cols)
    if (_as_bool(value_or_null(m, c.key), true)) kept.emplace_back(c.key);
  // Repeats the first-column rule for layouts that did not go through normalize_report_layout.
  if (kept.empty()) kept.emplace_back(cols->front().key);
  return kept;
}

ordered_json common_flags(const Layout& layout) {
  if (empty_value(layout)) return read_flags(default_report_layout()["common"]);
  return read_flags(member_map(layout, "common"));
}

namespace {

std::string cell_text(const Row& row, std::size_t i) {
  // A cell missing from a short row counts as blank.
  if (i >= row.size()) return "";
  return detail::strip(detail::text_form(row[i]));
}

}  // namespace

ReportTable drop_blank_columns(const std::vector<Cell>& headers, const std::vector<Row>& rows,
                               const std::set<std::string, std::less<>>& blank_tokens) {
  ReportTable t;
  for (const auto& h : headers) t.headers.push_back(detail::text_form(h));
  // Without headers there are no positions to judge, so the rows pass through whole.
  if (t.headers.empty()) {
    t.rows = rows;
    return t;
  }
  std::vector<std::size_t> keep;
  for (std::size_t p = 0; p < t.headers.size(); ++p) {
    // With no rows nothing is judged blank, so a table of headers alone keeps them all.
    bool blank = !rows.empty();
    for (const auto& r : rows) {
      if (!blank_tokens.count(cell_text(r, p))) {
        blank = false;
        break;
      }
    }
    if (!blank) keep.push_back(p);
  }
  if (keep.empty()) keep.push_back(0);
  std::vector<std::string> hs;
  for (auto p : keep) hs.push_back(t.headers[p]);
  t.headers = std::move(hs);
  for (const auto& r : rows) {
    Row out;
    // Short rows are padded with empty text, so each row ends up as long as the header list.
    for (auto p : keep) out.push_back(p < r.size() ? r[p] : Cell(""));
    t.rows.push_back(std::move(out));
  }
  return t;
}

ReportTable filter_table_by_layout(std::string_view operation_type, const std::vector<Cell>& headers,
                                   const std::vector<Row>& rows, const Layout& layout, bool drop_all_blank) {
  const Layout effective = empty_value(layout) ? default_report_layout() : layout;
  const auto type = util::lower_ascii(detail::strip(operation_type));
  const auto* cols = report_columns_for(type);
  std::vector<Cell> hs;
  std::vector<Row> rs;
  // An unknown type has no catalogue order to cut by; its table keeps its columns here, though the
  // blank-column pass may still run on it.
  if (!cols) {
    for (const auto& h : headers) hs.emplace_back(detail::text_form(h));
    rs = rows;
  } else {
    const auto enabled = enabled_column_keys(effective, type);
    std::vector<std::size_t> chosen;
    // The outer loop runs over catalogue positions, so `chosen` is ascending and free of
    // duplicates whatever the order of the enabled keys.
    for (std::size_t p = 0; p < cols->size(); ++p)
      for (const auto& k : enabled)
        if (k == (*cols)[p].key) {
          chosen.push_back(p);
          break;
        }
    if (chosen.empty()) chosen.push_back(0);
    // A header the caller left out takes the catalogue's English label.
    for (auto p : chosen)
      hs.emplace_back(p < headers.size() ? detail::text_form(headers[p]) : std::string((*cols)[p].label));
    for (const auto& r : rows) {
      Row out;
      for (auto p : chosen) out.push_back(p < r.size() ? r[p] : Cell(""));
      rs.push_back(std::move(out));
    }
  }
  if (!drop_all_blank) {
    ReportTable t;
    for (const auto& h : hs) t.headers.push_back(h.get<std::string>());
    t.rows = std::move(rs);
    return t;
  }
  return drop_blank_columns(hs, rs);
}

}  // namespace brenmoor::reports
