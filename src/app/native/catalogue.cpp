/*
 * Looks up native SQL Server backups in the metadata database and turns their rows into Artifact
 * values and JSON. The queries go through open_catalogue, which prepares the schema and sets the
 * session to UTC, and rows selected with ARTIFACT_COLUMNS are decoded by position in
 * _artifact_row_to_dict. Times are read by a strict parser with two looser fallbacks and written
 * back in one UTC form, which lets the choice of a backup for a point in time compare them.
 */
#include "app/native/catalogue.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "util/text.h"

namespace brenmoor::app::native {

namespace db = metadata::db;
using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Reads exactly `n` digits at `i`.
bool digits(const std::string& s, std::size_t& i, std::size_t n, int& out) {
  // The width is checked first, so the loop cannot read past the end. On failure i stays where it
  // was, but out may already hold part of a number.
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
    out = out * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

// Refuses days the calendar lacks, such as 2023-02-29, before they are turned into a day count.
std::optional<sys_days> make_date(int y, int m, int d) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// Takes a date, then optionally a time, a fraction and an offset, and refuses the text if anything
// is left over. "20240131T1015+0200" gives a wall time of 10:15 and an offset of 120 minutes; the
// offset is stored beside the wall time, not applied to it.
std::optional<IsoTime> parse_strict(const std::string& s) {
  std::size_t i = 0;
  int y, mo, d;
  if (!digits(s, i, 4, y)) return std::nullopt;
  // The character after the year settles the style for the whole date: "2024-01-31" and "20240131"
  // pass, "2024-0131" does not.
  const bool dashes = i < s.size() && s[i] == '-';
  if (dashes) ++i;
  if (!digits(s, i, 2, mo)) return std::nullopt;
  if (dashes && (i >= s.size() || s[i++] != '-')) return std::nullopt;
  if (!digits(s, i, 2, d)) return std::nullopt;
  const auto date = make_date(y, mo, d);
  if (!date) return std::nullopt;
  IsoTime t{sys_time<microseconds>(*date), std::nullopt};
  if (i == s.size()) return t;
  // The separator is not checked, so both "T" and a blank work. A text that ends right after it
  // fails at the hour.
  ++i;  // one separator character
  int h = 0, mi = 0, sec = 0;
  long long us = 0;
  if (!digits(s, i, 2, h) || h > 23) return std::nullopt;
  const bool colons = i < s.size() && s[i] == ':';
  // Reads the next two-digit part in the style set after the hour. On failure i goes back to
  // before the colon, so the code below sees the unread text and either takes it as an offset or
  // refuses it.
  auto more = [&](int& v, int max) {
    const std::size_t save = i;
    if (colons) {
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
    if (!digits(s, i, 2, v) || v > max) {
      i = save;
      return false;
    }
    return true;
  };
  // The order matters: seconds are tried only after minutes, and a fraction only after seconds.
  if (more(mi, 59) && more(sec, 59) && i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Six digits are kept and further ones are cut without rounding, so ".1234567" gives 123456.
      // The padding below turns ".5" into 500000.
      if (n < 6) us = us * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 6; ++k) us *= 10;
  }
  t.wall += hours(h) + minutes(mi) + seconds(sec) + microseconds(us);
  if (i == s.size()) return t;
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  // The colon and the minutes of the offset are optional: "+02" gives 120 and "-03:30" gives -210.
  const int sign = s[i++] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!digits(s, i, 2, oh) || oh > 23) return std::nullopt;
  if (i < s.size() && s[i] == ':') ++i;
  if (i < s.size() && !digits(s, i, 2, om)) return std::nullopt;
  if (i != s.size() || om > 59) return std::nullopt;
  t.offset_minutes = sign * (oh * 60 + om);
  return t;
}

// Fallback for texts with a tail the strict reader refuses: only the first 19 or 16 characters are
// read and no offset is set. The longer form expects a blank before the time, the shorter one a
// "T". "2024-05-01 10:20:30 CEST" is read as 10:20:30.
std::optional<IsoTime> parse_prefix(const std::string& s, bool with_seconds) {
  const std::size_t n = with_seconds ? 19 : 16;
  if (s.size() < n) return std::nullopt;
  const std::string p = s.substr(0, n);
  int y, mo, d, h, mi, sec = 0, used = 0;
  const int got = with_seconds ? std::sscanf(p.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used)
                               : std::sscanf(p.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &used);
  // sscanf also accepts fields shorter than their width, so %n has to show that the whole prefix
  // was used. It does not add to the returned count, hence 6 and 5.
  if (got != (with_seconds ? 6 : 5) || used != static_cast<int>(n) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  const auto date = make_date(y, mo, d);
  if (!date) return std::nullopt;
  return IsoTime{sys_time<microseconds>(*date) + hours(h) + minutes(mi) + seconds(sec), std::nullopt};
}

// NULL and empty text both mean no value; text that does not start with a number makes std::stoll
// throw.
std::optional<long long> int_or_none(const OptText& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::stoll(*v);
}

// A timestamptz as the UTC connection prints it, turned into the record's ISO text.
OptText iso_of_db(const OptText& v) {
  // "2024-05-01 10:20:30.5+00" becomes "2024-05-01T10:20:30.500000+00:00". Text that cannot be
  // read as a time is passed on unchanged.
  if (!v) return std::nullopt;
  const auto t = _parse_iso_dt(v);
  return t ? OptText(iso_utc(t->utc())) : v;
}

// The schema call comes first so that the queries find their table. The time zone is set on each
// connection because PostgreSQL prints timestamptz in the zone of the session.
db::Conn open_catalogue() {
  metadata::ensure_backup_artifacts_schema();
  auto c = db::Conn::open(5);
  c.exec("SET TIME ZONE 'UTC'");
  return c;
}

// Callers must pass the server id first and the database name second. Rows come newest first, with
// the higher id winning a tie and rows without a finish time last; the lookups below rely on that
// order.
const char* const kFullWhere =
    " WHERE server_id = $1 AND database_name = $2 AND backup_type = 'full' AND status = 'OK' "
    "AND format = 'native' AND engine = 'mssql' ORDER BY finished_at DESC NULLS LAST, id DESC";

}  // namespace

// The order is a contract with _artifact_row_to_dict, which reads indexes 0 to 15. The list query
// adds its two counts behind them, so a column added here moves those as well.
const char* const ARTIFACT_COLUMNS =
    "id, server_id, repository_id, database_name, backup_set_id::text, backup_type, parent_artifact_id, file_name, "
    "storage_path, size_bytes, first_lsn::text, last_lsn::text, started_at, finished_at, status, extras_json";

std::string iso_utc(sys_time<microseconds> t) {
  // floor, unlike a plain cast, rounds towards the past, so times before 1970 also get the right
  // day and a time of day that is not negative.
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const hh_mm_ss hms{t - day_point};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // Microseconds are written only when they are not zero, so a whole second ends in ":30+00:00"
  // and half a second more in ":30.500000+00:00".
  if (const auto us = hms.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out + "+00:00";
}

// Each "Z" is first rewritten as "+00:00", since the strict reader knows only numeric offsets. It
// must be tried before the prefix readers, which would drop an offset it can read.
std::optional<IsoTime> _parse_iso_dt(const OptText& value) {
  if (!value) return std::nullopt;
  std::string s = util::trim(*value);
  std::string z;
  for (char c : s) z += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  if (auto t = parse_strict(z)) return t;
  if (auto t = parse_prefix(z, true)) return t;
  return parse_prefix(z, false);
}

Artifact _artifact_row_to_dict(const std::vector<std::optional<std::string>>& r) {
  Artifact a;
  // Both helpers treat a short row like a NULL column, so a missing index is not read.
  const auto text = [&](std::size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); };
  const auto opt = [&](std::size_t i) { return i < r.size() ? r[i] : std::nullopt; };
  // The id is the one required column: without it, std::stoll throws on the empty text.
  a.id = std::stoll(text(0));
  a.server_id = int_or_none(opt(1));
  a.repository_id = int_or_none(opt(2));
  a.database_name = text(3);
  a.backup_set_id = opt(4) && !opt(4)->empty() ? opt(4) : std::nullopt;
  a.backup_type = text(5);
  a.parent_artifact_id = int_or_none(opt(6));
  a.file_name = text(7);
  a.storage_path = opt(8);
  a.size_bytes = int_or_none(opt(9)).value_or(0);
  a.first_lsn = opt(10);
  a.last_lsn = opt(11);
  a.started_at = iso_of_db(opt(12));
  a.finished_at = iso_of_db(opt(13));
  a.status = text(14);
  // Extras that are broken JSON, or JSON other than an object, are ignored, so the rest of the
  // record stays usable.
  if (const auto ej = opt(15); ej && !ej->empty()) {
    try {
      auto j = ordered_json::parse(*ej);
      if (j.is_object()) a.extras = std::move(j);
    } catch (const std::exception&) {
    }
  }
  // Only a JSON true counts as encrypted; the string "true" or the number 1 does not.
  const auto enc = a.extras.find("encrypted");
  a.encrypted = enc != a.extras.end() && enc->is_boolean() && enc->get<bool>();
  return a;
}

// Missing values are written as null, so their keys are present in each object. The counts are
// added only on request, because a plain row does not carry them.
ordered_json artifact_json(const Artifact& a, bool with_counts) {
  const auto o = [](const auto& v) -> ordered_json { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json j = {{"id", a.id},
                    {"server_id", o(a.server_id)},
                    {"repository_id", o(a.repository_id)},
                    {"database_name", a.database_name},
                    {"backup_set_id", o(a.backup_set_id)},
                    {"backup_type", a.backup_type},
                    {"parent_artifact_id", o(a.parent_artifact_id)},
                    {"file_name", a.file_name},
                    {"storage_path", o(a.storage_path)},
                    {"size_bytes", a.size_bytes},
                    {"first_lsn", o(a.first_lsn)},
                    {"last_lsn", o(a.last_lsn)},
                    {"started_at", o(a.started_at)},
                    {"finished_at", o(a.finished_at)},
                    {"status", a.status},
                    {"encrypted", a.encrypted},
                    {"extras", a.extras}};
  if (with_counts) {
    j["diff_count"] = a.diff_count;
    j["log_count"] = a.log_count;
  }
  return j;
}

std::vector<Artifact> list_native_mssql_full_artifacts(std::optional<long long> server_id,
                                                       const std::string& database_name, long long limit) {
  auto c = open_catalogue();
  std::string where = "backup_type='full' AND status='OK' AND format='native' AND engine='mssql'";
  std::vector<db::Param> params;
  // Each value is pushed before its placeholder is written, so size() is its number. With no
  // server id but a database name, the name is $1 and the limit $2.
  if (server_id) {
    params.push_back(db::num(*server_id));
    where += " AND server_id=$" + std::to_string(params.size());
  }
  if (!database_name.empty()) {
    params.push_back(db::txt(database_name));
    where += " AND database_name=$" + std::to_string(params.size());
  }
  params.push_back(db::num(limit));
  const std::string sql =
      std::string("SELECT ") + ARTIFACT_COLUMNS +
      ", (SELECT COUNT(*) FROM backup_artifacts d WHERE d.parent_artifact_id = a.id AND d.backup_type = 'diff' "
      "AND d.status = 'OK'), (SELECT COUNT(*) FROM backup_artifacts l WHERE l.parent_artifact_id = a.id AND "
      "l.backup_type = 'log' AND l.status = 'OK') FROM backup_artifacts a WHERE " +
      where + " ORDER BY finished_at DESC NULLS LAST, id DESC LIMIT $" + std::to_string(params.size());
  std::vector<Artifact> out;
  for (const auto& row : c.exec(sql, params)) {
    Artifact a = _artifact_row_to_dict(row);
    // These are the two subquery counts behind the shared columns: differential and log backups
    // with status OK whose parent is this full backup.
    a.diff_count = int_or_none(row[16]).value_or(0);
    a.log_count = int_or_none(row[17]).value_or(0);
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::pair<long long, OptText>> _find_latest_native_full_artifact(long long server_id,
                                                                               const std::string& database_name) {
  auto c = open_catalogue();
  const auto rows = c.exec(std::string("SELECT id, backup_set_id::text FROM backup_artifacts") + kFullWhere + " LIMIT 1",
                           {db::num(server_id), db::txt(database_name)});
  if (rows.empty()) return std::nullopt;
  const auto& set = rows[0][1];
  // An empty set id is returned as no value, the same way _artifact_row_to_dict treats it.
  return std::make_pair(std::stoll(*rows[0][0]), set && !set->empty() ? set : std::nullopt);
}

// The point counts only when the selection is "specific", in any letter case, and the time can be
// read. Otherwise the newest full backup is returned, also for an unknown selection word.
std::optional<Artifact> _pick_native_full_artifact_for_test(long long server_id, const std::string& database_name,
                                                            const std::string& selection, const OptText& point_iso) {
  const std::string sel = util::lower_ascii(util::trim(selection.empty() ? "latest" : selection));
  std::optional<IsoTime> point;
  if (sel == "specific" && point_iso && !util::trim(*point_iso).empty()) point = _parse_iso_dt(point_iso);
  auto c = open_catalogue();
  const auto rows = c.exec(std::string("SELECT ") + ARTIFACT_COLUMNS + " FROM backup_artifacts" + kFullWhere,
                           {db::num(server_id), db::txt(database_name)});
  if (rows.empty()) return std::nullopt;
  std::vector<Artifact> fulls;
  for (const auto& r : rows) fulls.push_back(_artifact_row_to_dict(r));
  if (!point) return fulls.front();
  // Going from newest to oldest, the first backup finished at or before the point is the closest
  // one. With finishes at 18:00, 12:00 and 08:00 and a point of 13:00, the 12:00 one is returned.
  // One without a readable finish time is accepted when reached.
  for (const auto& f : fulls) {
    const auto fin = _parse_iso_dt(f.finished_at);
    if (!fin || fin->utc() <= point->utc()) return f;
  }
  // Reached when each backup finished after the point; the oldest is then the nearest to it.
  return fulls.back();
}

}  // namespace brenmoor::app::native
