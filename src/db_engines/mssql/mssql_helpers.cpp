// The free functions of the SQL Server adapter: script tool settings, endpoints, GO batches, result
// draining, error texts and the datetimeoffset converter.
#include <sys/stat.h>

#include <cstdint>
#include <cctype>

#include "base/env.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/engine_traits.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

bool is_line_boundary(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_unicode_space(char32_t c) {
  if (c == U' ' || c == U'\t' || c == 0x1F || c == 0xA0 || is_line_boundary(c)) return true;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string trim32(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// Upper case for ASCII, Latin-1 and Latin Extended-A: what the markers and the keywords need
// (the Polish ł and ą among them).
char32_t upper_cp(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  return c;
}

std::u32string upper32(std::u32string s) {
  for (auto& c : s) c = upper_cp(c);
  return s;
}

// Lines of a text cut at every boundary; a boundary at the end opens no further line.
std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::u32string cur;
  bool pending = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (is_line_boundary(c)) {
      if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      lines.push_back(std::move(cur));
      cur.clear();
      pending = false;
    } else {
      cur.push_back(c);
      pending = true;
    }
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* const kImportModes[] = {"sqlcmd", "odbc", "auto", "auto-fallback"};

// (known, normalised) for the current value of KELTO_MSSQL_IMPORT.
std::pair<bool, std::string> read_import_mode() {
  std::string v = util::lower_ascii(util::trim(base::env_get("KELTO_MSSQL_IMPORT").value_or("")));
  for (auto& c : v)
    if (c == '_') c = '-';
  if (v.empty()) return {true, "auto"};
  for (const char* m : kImportModes)
    if (v == m) return {true, v};
  return {false, v};
}

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

}  // namespace

// ---- script tool settings -------------------------------------------------------------------------

std::optional<std::string> resolve_sqlcmd() {
  // The client's own install folder first: a PATH entry must not be able to shadow it.
  std::string pf = base::env_get("ProgramFiles").value_or("");
  if (pf.empty()) pf = "C:\\Program Files";
  for (const char* version : {"170", "130"}) {
    const std::string candidate = pf + "/Microsoft SQL Server/Client SDK/ODBC/" + version + "/Tools/Binn/SQLCMD.EXE";
    if (regular_file(candidate)) return candidate;
  }
  const std::string found = util::find_program_on_path("sqlcmd", base::env_get("PATH").value_or(""));
  if (!found.empty()) return found;
  return std::nullopt;
}

std::string mssql_import_mode() {
  auto [known, mode] = read_import_mode();
  return known ? mode : "auto";
}

std::optional<std::string> mssql_import_mode_unknown() {
  auto [known, mode] = read_import_mode();
  if (known) return std::nullopt;
  return mode;
}

int mssql_rows_per_insert(const std::vector<MssqlColumnRecord>& cols) {
  static const std::set<std::string, std::less<>> sized = {"nvarchar", "varchar", "varbinary", "nchar", "char", "binary"};
  for (const auto& rec : cols) {
    const std::string type = rec.size() > 1 ? util::lower_ascii(odbc::to_text(rec[1])) : "";
    std::optional<long long> length;
    if (rec.size() > 3) {
      if (auto p = std::get_if<long long>(&rec[3]))
        length = *p;
      else if (auto d = std::get_if<double>(&rec[3]))
        length = static_cast<long long>(*d);
      else if (auto s = std::get_if<std::string>(&rec[3]); s && !util::trim(*s).empty())
        try {
          length = std::stoll(*s);
        } catch (const std::exception&) {
        }
    }
    if (_MSSQL_SINGLE_ROW_TYPES.count(type)) return 1;
    if (sized.count(type) && (!length || *length == -1)) return 1;
  }
  const std::size_t n = std::max<std::size_t>(1, cols.size());
  if (n >= 40) return 10;
  if (n >= 20) return 25;
  return 50;
}

// ---- endpoints ------------------------------------------------------------------------------------

std::vector<std::string> mssql_server_candidates(std::string_view host, int port, std::string_view instance,
                                                 bool quick) {
  std::string h = util::trim(host);
  if (h.empty()) h = "127.0.0.1";
  const std::string p = std::to_string(login_port("mssql", port));
  const std::string inst = util::trim(instance);
  std::vector<std::string> out{"tcp:" + h + "," + p, h + "," + p};
  if (!inst.empty()) out.push_back(h + "\\" + inst);
  if (!quick) out.push_back(h);
  return out;
}

// ---- batches and results --------------------------------------------------------------------------

std::vector<std::string> split_go_batches(std::string_view content, bool skip_use) {
  std::vector<std::string> batches;
  std::vector<std::u32string> pending;
  auto flush = [&] {
    std::u32string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) joined.push_back(U'\n');
      joined += pending[i];
    }
    pending.clear();
    const std::u32string t = trim32(joined);
    if (!t.empty()) batches.push_back(util::encode_utf8(t));
  };
  for (auto& line : split_lines(util::decode_utf8(content))) {
    const std::u32string key = upper32(trim32(line));
    if (skip_use && key.rfind(U"USE ", 0) == 0) continue;
    if (key == U"GO") {
      flush();
      continue;
    }
    pending.push_back(std::move(line));
  }
  flush();
  return batches;
}

std::size_t _line_break_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (b == '\n' || b == '\v' || b == '\f' || (b >= 0x1C && b <= 0x1E)) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

bool _is_go_line(std::string_view line) { return upper32(trim32(util::decode_utf8(line))) == U"GO"; }

void consume_odbc_results(odbc::OdbcCursor* cur) {
  if (!cur) return;
  do {
    try {
      while (cur->fetchone()) {
      }
    } catch (const odbc::OdbcError& e) {
      // A result without rows (DDL, SET, a row count) has nothing to read; anything else is an
      // error of the statement itself.
      if (e.sqlstate() != "24000") throw;
    }
  } while (cur->nextset());
}

std::string _safe_err_preview(std::string_view text, int limit) {
  std::u32string folded;
  bool space = false;
  for (char32_t c : util::decode_utf8(text)) {
    if (is_unicode_space(c)) {
      space = true;
      continue;
    }
    if (space && !folded.empty()) folded.push_back(U' ');
    space = false;
    folded.push_back(c);
  }
  if (static_cast<long long>(folded.size()) <= limit) return util::encode_utf8(folded);
  if (limit <= 0) return "…";
  return util::encode_utf8(folded.substr(0, static_cast<std::size_t>(limit - 1))) + "…";
}

std::string _safe_err_preview(const std::exception& exc, int limit) { return _safe_err_preview(exc.what(), limit); }

bool _is_transient_odbc_error(std::string_view text) {
  static const std::vector<std::u32string> markers = [] {
    std::vector<std::u32string> m;
    for (const char* s : {"08S01", "HYT00", "HYT01", "CONNECTIONREAD", "CONNECTIONWRITE", "COMMUNICATION LINK",
                          "BŁĄD ŁĄCZA", "BLAD LACZA", "TCP PROVIDER", "SEM_TIMEOUT", "TIMEOUT EXPIRED"})
      m.push_back(util::decode_utf8(s));
    return m;
  }();
  const std::u32string up = upper32(util::decode_utf8(text));
  for (const auto& m : markers)
    if (up.find(m) != std::u32string::npos) return true;
  return false;
}

bool _is_transient_odbc_error(const std::exception& exc) { return _is_transient_odbc_error(exc.what()); }

// ---- converters -----------------------------------------------------------------------------------

odbc::Value _mssql_datetimeoffset_converter(const odbc::Value& raw_value) {
  const auto* raw = std::get_if<odbc::Bytes>(&raw_value);
  if (!raw) return raw_value;  // null, a date-time already, a text or a number
  if (raw->size() != 20)
    throw std::invalid_argument("datetimeoffset: expected 20 bytes, got " + std::to_string(raw->size()));
  auto s16 = [&](std::size_t at) {
    return static_cast<int>(static_cast<std::int16_t>((*raw)[at] | ((*raw)[at + 1] << 8)));
  };
  const std::uint32_t fraction = static_cast<std::uint32_t>((*raw)[12]) | (static_cast<std::uint32_t>((*raw)[13]) << 8) |
                                 (static_cast<std::uint32_t>((*raw)[14]) << 16) |
                                 (static_cast<std::uint32_t>((*raw)[15]) << 24);
  odbc::DateTimeOffset d;
  d.year = s16(0);
  d.month = s16(2);
  d.day = s16(4);
  d.hour = s16(6);
  d.minute = s16(8);
  d.second = s16(10);
  d.microsecond = static_cast<int>(fraction / 1000);
  d.offset_minutes = s16(16) * 60 + s16(18);
  const bool valid = d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
                     d.day <= days_in_month(d.year, d.month) && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 &&
                     d.minute <= 59 && d.second >= 0 && d.second <= 59 && d.microsecond <= 999999 &&
                     d.offset_minutes > -24 * 60 && d.offset_minutes < 24 * 60;
  if (!valid) throw std::invalid_argument("datetimeoffset: value out of range");
  return d;
}

void _register_mssql_odbc_converters(odbc::OdbcConnection& conn) {
  try {
    conn.add_output_converter(odbc::SQL_SS_TIMESTAMPOFFSET_TYPE, _mssql_datetimeoffset_converter);
  } catch (...) {
    // The connection stays usable without it.
  }
}

bool _has_line_boundary(std::string_view text) {
  for (char32_t c : util::decode_utf8(text))
    if (is_line_boundary(c)) return true;
  return false;
}

std::string mask_password_hashes(std::string_view text) {
  // "WITH <blanks> PASSWORD <blanks> = <blanks> 0x<hex>": the hex run is replaced. Scanned by hand,
  // as a script batch may be long and a regular expression recurses per character.
  const std::size_t n = text.size();
  const auto word_at = [&](std::size_t at, std::string_view w) {
    if (at + w.size() > n) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(text[at + k])) != w[k]) return false;
    return true;
  };
  const auto blanks = [&](std::size_t at) {
    while (at < n && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
  };
  std::string out;
  out.reserve(n);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!word_at(i, "with")) continue;
    std::size_t j = blanks(i + 4);
    if (j == i + 4 || !word_at(j, "password")) continue;
    j = blanks(j + 8);
    if (j >= n || text[j] != '=') continue;
    j = blanks(j + 1);
    if (j + 1 >= n || text[j] != '0' || (text[j + 1] != 'x' && text[j + 1] != 'X')) continue;
    std::size_t end = j + 2;
    while (end < n && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(copied, j - copied));
    out += "<password hash hidden>";
    copied = end;
    i = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace brenmoor::db_engines
