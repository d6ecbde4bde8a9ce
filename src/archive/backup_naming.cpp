/*
 * Builds backup file names from a pattern with {tokens} and reads date stamps back out of such
 * names. Text is decoded to whole Unicode characters, cleaned, cut to a byte limit and encoded
 * again, so a limit does not split a character. build_backup_basename cleans the database and
 * server parts, expands the pattern and then cleans the whole once more. unique_backup_filename
 * adds a number when a name is occupied. parse_backup_datetime tries a fixed list of date forms,
 * so a change to the stamps written here has to be matched there.
 */
#include "archive/backup_naming.h"

#include "util/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

namespace brenmoor::archive {

namespace {

// The first two limits are passed to cut_bytes and count bytes of UTF-8, not characters: 200 bytes
// hold 100 letters such as "é". The third covers the complete file name, number and extension
// included.
constexpr std::size_t kDatabaseMax = 100;
constexpr std::size_t kNameMax = 200;
constexpr std::size_t kFileNameBytes = 255;

// Unicode character classes come from glibc's C.UTF-8 locale.
locale_t utf8_ctype() {
  // Created once, on first use, and kept for the life of the process; initialisation of a
  // function-local static is thread-safe. If C.UTF-8 is not installed, the plain C locale takes
  // its place, and letters outside ASCII then no longer count as word characters.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// The ASCII test comes first, which keeps the argument of std::isalnum within the range it is
// defined for.
bool is_word(char32_t c) {
  return c == U'_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0
                                : iswalnum_l(static_cast<wint_t>(c), utf8_ctype()) != 0);
}
// The separators 0x1C to 0x1F count as spaces here, although C's isspace rejects them. The
// no-break space 0xA0 is listed by hand because glibc's iswspace leaves it out.
bool is_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
                  : iswspace_l(static_cast<wint_t>(c), utf8_ctype()) != 0 || c == 0x85 || c == 0xA0;
}

// Invalid bytes become U+FFFD (neither word nor space).
std::u32string decode(std::string_view s) { return util::decode_utf8(s); }

std::string encode(const std::u32string& s) { return util::encode_utf8(s); }

std::u32string trim(const std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::u32string strip_underscores(const std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == U'_') ++b;
  while (e > b && s[e - 1] == U'_') --e;
  return s.substr(b, e - b);
}

// [^\w\-.] -> "_"
std::u32string replace_foreign(const std::u32string& s) {
  // Characters are replaced one for one, so runs stay: "a  b" with two spaces becomes "a__b".
  std::u32string out = s;
  for (auto& c : out)
    if (!is_word(c) && c != U'-' && c != U'.') c = U'_';
  return out;
}

// At most `max_bytes` bytes of UTF-8, whole characters only.
std::u32string cut_bytes(const std::u32string& s, std::size_t max_bytes) {
  // Stops at the first character that does not fit. With a limit of 5, "aé€" (1 + 2 + 3 bytes)
  // gives "aé", since 3 + 3 is over 5.
  std::size_t bytes = 0, n = 0;
  for (char32_t c : s) {
    std::size_t w = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes + w > max_bytes) break;
    bytes += w;
    ++n;
  }
  return s.substr(0, n);
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Calendar fields as they are printed: the full year and months from 1, whichever of the two
// functions below filled them.
struct Moment {
  int year, month, day, hour, minute, second;
};

Moment now_local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the caller's struct; localtime would share one buffer between threads.
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Moment split(LocalDateTime dt) {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day positive before 1970: one second before the epoch
  // is 23:59:59 of the previous day.
  auto days = floor<std::chrono::days>(dt);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{dt - days};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

std::optional<LocalDateTime> make_time(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  if (y < 1 || y > 9999 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days that the calendar lacks, such as month 13 or February 30.
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// Has to agree with value_of in build_backup_basename, whose last return handles whatever the
// earlier tests did not match as "server_id".
const std::array<std::string_view, 9> kTokens = {"database", "db",           "date",   "time",     "time_min",
                                                 "datetime", "datetime_min", "server", "server_id"};

}  // namespace

// The first pattern repeats the text of DEFAULT_PATTERN, so the two have to change together.
const std::vector<FilenamePreset> FILENAME_PRESETS = {
    {"default", "Backup name preset: database + date + time", "{database}_{date}_{time}",
     "shop_2026-06-05_14-30-45"},
    {"database_date", "Backup name preset: database + date", "{database}_{date}", "shop_2026-06-05"},
    {"database_datetime_server", "Backup name preset: database + date/time + server",
     "{database}_{datetime}_{server}", "shop_2026-06-05_14-30-45_Production"},
    {"server_database_datetime", "Backup name preset: server + database + date/time",
     "{server}_{database}_{datetime}", "Production_shop_2026-06-05_14-30-45"},
    {"database_date_server_id", "Backup name preset: database + date + server id",
     "{database}_{date}_{server_id}", "shop_2026-06-05_3"},
};

std::string cut_utf8_bytes(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the cut
  // would fall inside a character, so it moves back: "aé" cut to 2 bytes gives "a".
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string normalize_pattern(const std::optional<std::string>& pattern) {
  std::u32string t = trim(decode(pattern.value_or("")));
  return t.empty() ? std::string(DEFAULT_PATTERN) : encode(t);
}

// " my db! " is trimmed, becomes "my_db_" and ends as "my_db". A name with nothing left, such as
// "$$$", becomes "database", so the result is not empty.
std::string _sanitize_database(const std::optional<std::string>& database) {
  std::u32string t = strip_underscores(replace_foreign(trim(decode(database.value_or("")))));
  t = cut_bytes(t, kDatabaseMax);
  return t.empty() ? std::string("database") : encode(t);
}

// Foreign characters, dots among them, are dropped here instead of being replaced: "Prod (EU) #1"
// gives "Prod_EU_1". The result can be empty, and the caller has to handle that.
std::string _sanitize_part(const std::optional<std::string>& value, std::size_t max_len) {
  std::u32string t = trim(decode(value.value_or("")));
  std::u32string kept;
  for (char32_t c : t)
    if (is_word(c) || is_space(c) || c == U'-') kept.push_back(c);
  std::u32string joined;
  // Runs after the foreign characters are gone, so the two spaces left by "Prod & Test" form one
  // run and give a single underscore.
  for (std::size_t i = 0; i < kept.size();) {
    if (is_space(kept[i])) {
      while (i < kept.size() && is_space(kept[i])) ++i;
      joined.push_back(U'_');
    } else {
      joined.push_back(kept[i++]);
    }
  }
  joined = strip_underscores(joined);
  return encode(cut_bytes(joined, max_len));
}

std::string build_backup_basename(const std::optional<std::string>& pattern, const std::string& database,
                                  const NameOptions& options) {
  const std::string pat = normalize_pattern(pattern);
  Moment m = options.dt ? split(*options.dt) : now_local();
  // Matters only for the fallback name further down, which prints seconds at any resolution.
  if (options.time_resolution == "minutes") m.second = 0;
  char datebuf[32];
  std::snprintf(datebuf, sizeof datebuf, "%04d-%02d-%02d", m.year, m.month, m.day);
  const std::string date = datebuf;
  const std::string time_s = two(m.hour) + "-" + two(m.minute) + "-" + two(m.second);
  const std::string time_m = two(m.hour) + "-" + two(m.minute);
  // Any resolution other than "seconds" makes {time} and {datetime} leave the seconds out.
  const bool seconds = options.time_resolution == "seconds";
  const std::string db_part = _sanitize_database(database);
  std::string server_part = _sanitize_part(options.server_name);
  if (server_part.empty() && options.server_id) server_part = "server_" + std::to_string(*options.server_id);

  auto value_of = [&](std::string_view token) -> std::string {
    if (token == "database" || token == "db") return db_part;
    if (token == "date") return date;
    if (token == "time") return seconds ? time_s : time_m;
    if (token == "time_min") return time_m;
    if (token == "datetime") return date + "_" + (seconds ? time_s : time_m);
    if (token == "datetime_min") return date + "_" + time_m;
    if (token == "server") return server_part;
    return options.server_id ? std::to_string(*options.server_id) : std::string();
  };

  std::string expanded;
  // Only known tokens are expanded. An unknown or unclosed brace is copied as a plain character
  // and the scan goes on right behind it, so in "{x{date}" the inner token is still found.
  for (std::size_t i = 0; i < pat.size();) {
    if (pat[i] == '{') {
      auto close = pat.find('}', i);
      if (close != std::string::npos) {
        std::string_view name(pat.data() + i + 1, close - i - 1);
        if (std::find(kTokens.begin(), kTokens.end(), name) != kTokens.end()) {
          expanded += value_of(name);
          i = close + 1;
          continue;
        }
      }
    }
    expanded.push_back(pat[i++]);
  }

  std::u32string name = decode(expanded);
  // An empty token leaves neighbouring underscores: "{database}_{server}_{date}" without a server
  // expands to "shop__2026-06-05" and is joined to "shop_2026-06-05". The second strip removes
  // underscores that replace_foreign has put at the ends.
  std::u32string collapsed;
  for (char32_t c : name)
    if (!(c == U'_' && !collapsed.empty() && collapsed.back() == U'_')) collapsed.push_back(c);
  collapsed = strip_underscores(replace_foreign(strip_underscores(collapsed)));
  // Reached when the pattern yields nothing, for example "{server}" with neither a server name nor
  // an id.
  if (collapsed.empty()) collapsed = decode(db_part + "_" + date + "_" + time_s);
  return encode(cut_bytes(collapsed, kNameMax));
}

std::string build_backup_sql_filename(const std::optional<std::string>& pattern, const std::string& database,
                                      const NameOptions& options) {
  return build_backup_basename(pattern, database, options) + ".sql";
}

namespace {

// The date forms of backup names, tried in this order: Y M D h m s stand for the digits of each
// field; `open_end` forms must not be followed by a digit. Matched by hand: std::regex matching
// writes libstdc++'s shared ctype cache, a data race between threads that list backups at once.
struct DateForm {
  std::string_view shape;
  bool open_end;
};
// Longer forms come first: the bare date also fits the start of a full stamp and would lose its
// time.
constexpr DateForm kDateForms[] = {
    {"YYYY-MM-DD_hh-mm-ss", false},
    {"YYYY-MM-DD_hh-mm", true},
    {"YYYYMMDD_hhmmss", false},
    {"YYYY-MM-DD", true},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

//! The fields (year, month, day, hour, minute, second; 0 when the form lacks one) of the form's
//! leftmost place in `text`, or nullopt.
std::optional<std::array<int, 6>> leftmost_form(std::string_view text, const DateForm& f) {
  // The position of a letter in this string is the index of its field in the result; "M" is the
  // month and "m" the minute. Shape characters not listed here must match literally.
  constexpr std::string_view kFields = "YMDhms";
  for (std::size_t at = 0; at + f.shape.size() <= text.size(); ++at) {
    std::array<int, 6> v{};
    bool fits = true;
    for (std::size_t k = 0; fits && k < f.shape.size(); ++k) {
      const char want = f.shape[k], got = text[at + k];
      const std::size_t field = kFields.find(want);
      if (field == std::string_view::npos) {
        fits = got == want;
      } else if ((fits = is_digit(got))) {
        v[field] = v[field] * 10 + (got - '0');
      }
    }
    const std::size_t end = at + f.shape.size();
    // Refuses a place where the digits run on, as in "2026-06-051"; the search then continues one
    // character later.
    if (fits && f.open_end && end < text.size() && is_digit(text[end])) fits = false;
    if (fits) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalDateTime> parse_backup_datetime(const std::optional<std::string>& filename) {
  if (!filename || filename->empty()) return std::nullopt;
  std::string_view text = *filename;
  auto dot = text.rfind('.');
  if (dot != std::string_view::npos) text = text.substr(0, dot);
  for (const auto& form : kDateForms) {
    const auto v = leftmost_form(text, form);
    if (!v) continue;
    // A stamp that fits a form but is no real time falls through to the next form:
    // "2026-06-05_14-30-99" fails the first one and is read as 14:30 by the second.
    if (auto t = make_time((*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5])) return t;
  }
  return std::nullopt;
}

std::string name_with_utc_mark(const std::string& filename) {
  return parse_backup_datetime(filename) ? filename + " UTC" : filename;
}

std::string unique_backup_filename(const std::filesystem::path& folder, const std::string& basename,
                                   const std::string& extension, const std::vector<std::string>& taken) {
  // `taken` holds names that count as occupied even though the folder may not contain them.
  auto free = [&](const std::string& name) {
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) return false;
    std::error_code ec;
    return !std::filesystem::exists(folder / name, ec) && !ec;
  };
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : "_" + std::to_string(n);
    // The base name is cut anew for each number because the suffix grows: with ".kvz", "_2" leaves
    // 249 bytes and "_10" leaves 248. std::min keeps the unsigned subtraction from wrapping when
    // suffix and extension alone exceed the limit.
    std::string stem =
        cut_utf8_bytes(basename, kFileNameBytes - std::min(kFileNameBytes, suffix.size() + extension.size()));
    std::string candidate = stem + suffix + extension;
    if (free(candidate)) return candidate;
  }
}

}  // namespace brenmoor::archive
