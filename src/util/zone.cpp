#include "util/zone.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <stdexcept>

namespace brenmoor::util {

using std::chrono::microseconds;

namespace {

date::local_days days_of(microseconds local) {
  return date::floor<date::days>(date::local_time<microseconds>(local));
}

date::year_month_day ymd_of(microseconds local) { return date::year_month_day(days_of(local)); }

// Names as the zone files spell them; anything else (a path step, a rule text) is refused before
// the database is asked.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string two(long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", v);
  return buf;
}

std::string offset_text(int offset_sec, bool colon) {
  const int a = offset_sec < 0 ? -offset_sec : offset_sec;
  std::string s = offset_sec < 0 ? "-" : "+";
  s += two(a / 3600);
  if (colon) s += ":";
  s += two((a / 60) % 60);
  return s;
}

}  // namespace

microseconds civil_micros(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  const date::sys_days days{date::year{y} / date::month{m} / date::day{d}};
  return std::chrono::duration_cast<microseconds>(days.time_since_epoch()) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

int LocalTime::year() const { return static_cast<int>(ymd_of(local).year()); }
unsigned LocalTime::month() const { return static_cast<unsigned>(ymd_of(local).month()); }
unsigned LocalTime::day() const { return static_cast<unsigned>(ymd_of(local).day()); }
int LocalTime::weekday() const {
  // ISO encoding is Monday 1 .. Sunday 7.
  return static_cast<int>(date::weekday(days_of(local)).iso_encoding()) - 1;
}
long long LocalTime::local_days() const { return days_of(local).time_since_epoch().count(); }

std::string LocalTime::format(std::string_view pattern) const {
  const auto day_start = std::chrono::duration_cast<microseconds>(days_of(local).time_since_epoch());
  const long long in_day = std::chrono::duration_cast<std::chrono::seconds>(local - day_start).count();
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d", year());
        out += buf;
        break;
      }
      case 'm':
        out += two(month());
        break;
      case 'd':
        out += two(day());
        break;
      case 'H':
        out += two(in_day / 3600);
        break;
      case 'M':
        out += two((in_day / 60) % 60);
        break;
      case 'S':
        out += two(in_day % 60);
        break;
      case 'Z':
        out += abbrev;
        break;
      case 'z':
        out += offset_text(offset_sec, false);
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += pattern[i];
    }
  }
  return out;
}

std::string LocalTime::iso() const {
  std::string s = format("%Y-%m-%d %H:%M:%S");
  const long long frac = local.count() % 1000000;
  if (frac != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%06lld", frac < 0 ? frac + 1000000 : frac);
    s += buf;
  }
  return s + offset_text(offset_sec, true);
}

std::optional<Zone> Zone::locate(std::string_view name) {
  if (!plausible_zone_name(name)) return std::nullopt;
  try {
    const date::time_zone* tz = date::locate_zone(name);
    if (!tz) return std::nullopt;
    Zone z;
    z.tz_ = tz;
    z.name_ = std::string(name);
    return z;
  } catch (...) {
    return std::nullopt;
  }
}

LocalTime Zone::at(SysMicros instant) const {
  LocalTime t;
  t.utc = instant;
  if (tz_) {
    const auto info = tz_->get_info(date::floor<std::chrono::seconds>(instant));
    t.offset_sec = static_cast<int>(info.offset.count());
    t.abbrev = info.abbrev;
  }
  t.local = instant.time_since_epoch() + std::chrono::seconds(t.offset_sec);
  return t;
}

LocalTime Zone::from_local(microseconds local) const {
  if (!tz_) return at(SysMicros(local));
  const auto info = tz_->get_info(date::floor<std::chrono::seconds>(date::local_time<microseconds>(local)));
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // For an ambiguous reading `first` is the offset in force before the change: the first occurrence.
      return at(SysMicros(local - std::chrono::duration_cast<microseconds>(info.first.offset)));
    case date::local_info::nonexistent:
    default:
      return at(SysMicros(std::chrono::duration_cast<microseconds>(info.second.begin.time_since_epoch())));
  }
}

bool zone_database_available() {
  try {
    return !date::get_tzdb().zones.empty();
  } catch (...) {
    return false;
  }
}

SysMicros system_now() { return date::floor<microseconds>(std::chrono::system_clock::now()); }

namespace {

struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  int digits(std::size_t n, const char* what) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (done() || s[i] < '0' || s[i] > '9')
        throw std::invalid_argument(std::string("Invalid isoformat string: bad ") + what);
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  void expect(char c, const char* what) {
    if (peek() != c) throw std::invalid_argument(std::string("Invalid isoformat string: expected ") + what);
    ++i;
  }
};

}  // namespace

IsoTime parse_iso_time(std::string_view text) {
  Reader r{text};
  const int y = r.digits(4, "year");
  r.expect('-', "'-'");
  const int mo = r.digits(2, "month");
  r.expect('-', "'-'");
  const int d = r.digits(2, "day");
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) throw std::invalid_argument("Invalid isoformat string: day is out of range for month");
  IsoTime out;
  int hh = 0, mi = 0, ss = 0;
  long long us = 0;
  if (!r.done()) {
    if (r.peek() != 'T' && r.peek() != ' ')
      throw std::invalid_argument("Invalid isoformat string: bad separator");
    ++r.i;
    hh = r.digits(2, "hour");
    r.expect(':', "':'");
    mi = r.digits(2, "minute");
    if (r.peek() == ':') {
      ++r.i;
      ss = r.digits(2, "second");
      if (r.peek() == '.' || r.peek() == ',') {
        ++r.i;
        std::size_t n = 0;
        while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
          if (n < 6) us = us * 10 + (r.peek() - '0');
          ++n;
          ++r.i;
        }
        if (n == 0) throw std::invalid_argument("Invalid isoformat string: bad fraction");
        for (std::size_t k = n; k < 6; ++k) us *= 10;
      }
    }
    if (hh > 23 || mi > 59 || ss > 59)
      throw std::invalid_argument("Invalid isoformat string: time out of range");
    if (!r.done()) {
      const char c = r.peek();
      if (c == 'Z') {
        ++r.i;
        out.offset_sec = 0;
      } else if (c == '+' || c == '-') {
        ++r.i;
        const int oh = r.digits(2, "offset hours");
        int om = 0;
        if (r.peek() == ':') ++r.i;
        if (!r.done()) om = r.digits(2, "offset minutes");
        if (oh > 23 || om > 59) throw std::invalid_argument("Invalid isoformat string: offset out of range");
        out.offset_sec = (c == '-' ? -1 : 1) * (oh * 3600 + om * 60);
      }
    }
  }
  if (!r.done()) throw std::invalid_argument("Invalid isoformat string: trailing characters");
  out.fields =
      civil_micros(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), hh, mi, ss) + microseconds(us);
  return out;
}

LocalTime stored_time_in(std::string_view text, const Zone& zone) {
  std::string s(text);
  for (std::size_t p = s.find('Z'); p != std::string::npos; p = s.find('Z', p + 6)) s.replace(p, 1, "+00:00");
  const IsoTime t = parse_iso_time(s);
  const microseconds utc = t.fields - std::chrono::seconds(t.offset_sec.value_or(0));
  return zone.at(SysMicros(utc));
}

std::string _tz_offset_label(long long total_sec) {
  const std::string sign = total_sec >= 0 ? "+" : "-";
  const long long minutes = (total_sec < 0 ? -total_sec : total_sec) / 60;
  return "UTC" + sign + two(minutes / 60) + ":" + two(minutes % 60);
}

}  // namespace brenmoor::util
