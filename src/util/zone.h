#pragma once
// Zones of the IANA database (date/tz on the system zone files), local readings in a zone, and the
// ISO 8601 reading of stored times. No settings, no database: the caller names the zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace brenmoor::util {

using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
using SysMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

//! One instant as read in one zone: its wall-clock reading and its UTC offset.
struct LocalTime {
  SysMicros utc{};                    // the instant
  std::chrono::microseconds local{};  // wall reading, as microseconds since 1970-01-01T00:00 local
  int offset_sec = 0;                 // east positive
  std::string abbrev = "UTC";

  //! Calendar parts of the wall reading.
  int year() const;
  unsigned month() const;
  unsigned day() const;
  //! Monday 0 .. Sunday 6.
  int weekday() const;
  //! Whole days since 1970-01-01 of the wall reading's date.
  long long local_days() const;
  //! "2024-05-01 02:05:00+02:00" (a fraction only when not zero).
  std::string iso() const;
  //! strftime-like: %Y %m %d %H %M %S %Z %z, other characters as written.
  std::string format(std::string_view pattern) const;
};

//! A zone of the database, or fixed UTC.
class Zone {
 public:
  //! Fixed UTC.
  Zone() = default;
  //! The zone of that name from the database's own list; nullopt for a name it does not hold (a
  //! path, a POSIX rule, a typo) or when no database is available. Never throws; thread-safe.
  static std::optional<Zone> locate(std::string_view name);
  //! The zone's name ("UTC" for fixed UTC).
  const std::string& name() const { return name_; }
  bool is_fixed_utc() const { return tz_ == nullptr; }

  LocalTime at(SysMicros instant) const;
  //! The instant of a wall reading: an ambiguous reading is its first occurrence; a reading inside
  //! a gap is the first instant after the gap.
  LocalTime from_local(std::chrono::microseconds local) const;

 private:
  const date::time_zone* tz_ = nullptr;
  std::string name_ = "UTC";
};

//! True when the system zone database can be opened.
bool zone_database_available();

//! The current instant.
SysMicros system_now();

//! A parsed ISO 8601 text: the wall fields and the offset when the text carries one.
struct IsoTime {
  std::chrono::microseconds fields{};  // as microseconds since 1970-01-01T00:00
  std::optional<int> offset_sec;
};
//! Reads "YYYY-MM-DD", optionally "T" or a blank and "HH:MM[:SS[.ffffff]]", optionally "Z" or
//! "+HH:MM"/"-HH:MM"/"+HHMM"/"+HH". Throws std::invalid_argument with a short reason.
IsoTime parse_iso_time(std::string_view text);

//! A stored time brought into `zone`: "Z" read as "+00:00", a value without offset taken as UTC.
//! Throws std::invalid_argument for an unreadable text.
LocalTime stored_time_in(std::string_view text, const Zone& zone);

//! "UTC", a sign ("+" for 0 and above) and HH:MM of the absolute offset cut to whole minutes.
std::string _tz_offset_label(long long total_sec);

//! Microseconds since 1970-01-01T00:00 for a civil date and time.
std::chrono::microseconds civil_micros(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0);

}  // namespace brenmoor::util
