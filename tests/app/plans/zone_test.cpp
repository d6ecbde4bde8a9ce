// Zones of the database, stored times in the application zone, offset labels and zone choices.
#include <gtest/gtest.h>

#include "app/plans/clock.h"
#include "plans_test_util.h"

namespace brenmoor::app::plans::testing {
namespace {

// A name must match an entry of the zone database exactly. A trailing space, an empty name, an
// absolute path and a POSIX rule such as CET-1CEST are refused. So is Europe/../Europe/Warsaw,
// though as a file path it would lead to a real zone.
TEST(Zone, OnlyNamesOfTheZoneDatabase) {
  struct Case {
    const char* name;
    bool known;
  };
  const Case cases[] = {
      {"Europe/Warsaw", true},
      {"America/New_York", true},
      {"UTC", true},
      {"Asia/Kathmandu", true},
      {"Mars/Olympus", false},
      {"CET-1CEST", false},
      {"../etc/passwd", false},
      {"/etc/localtime", false},
      {"Europe/../Europe/Warsaw", false},
      {"", false},
      {"Europe/Warsaw ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Zone::locate(c.name).has_value(), c.known) << c.name;
}

TEST(StoredTime, BroughtIntoWarsaw) {
  const Zone w = zone("Europe/Warsaw");
  struct Case {
    const char* text;
    const char* expected;
  };
  // A text without an offset is read as UTC, so 12:00 in January becomes 13:00+01:00, and a bare
  // date means midnight UTC. An explicit offset is applied first: 12:00+02:00 is 10:00 UTC, hence
  // 11:00 in Warsaw. The two October rows lie an hour apart yet share the wall time 02:30, so
  // their offset alone tells them apart. Microseconds appear in the result when the text had them.
  const Case cases[] = {
      {"2024-01-15 12:00:00", "2024-01-15 13:00:00+01:00"},
      {"2024-07-15 12:00:00", "2024-07-15 14:00:00+02:00"},
      {"2024-10-27T00:30:00Z", "2024-10-27 02:30:00+02:00"},
      {"2024-10-27T01:30:00Z", "2024-10-27 02:30:00+01:00"},
      {"2024-01-15T12:00:00+02:00", "2024-01-15 11:00:00+01:00"},
      {"2024-01-15 12:00", "2024-01-15 13:00:00+01:00"},
      {"2024-01-15", "2024-01-15 01:00:00+01:00"},
      {"2024-05-01T02:00:07+00:00", "2024-05-01 04:00:07+02:00"},
      {"2024-05-01 02:00:07.250000", "2024-05-01 04:00:07.250000+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_time_in(c.text, w).iso(), c.expected) << c.text;
}

// Fields of the right shape are still checked against the calendar and the clock, so 30 February
// and hour 25 throw, as does text left over after a complete time.
TEST(StoredTime, UnreadableTextsRaise) {
  for (const char* t :
       {"", "yesterday", "2024-13-01", "2024-02-30 10:00", "2024-01-15T25:00", "2024-01-15 12:00 x"})
    EXPECT_THROW(stored_time_in(t, Zone()), std::invalid_argument) << t;
}

TEST(LocalTime, FormatsAndCalendarParts) {
  const Zone w = zone("Europe/Warsaw");
  const auto t = wall(w, 2024, 2, 29, 7, 5, 9);
  EXPECT_EQ(t.format("%Y-%m-%d %H:%M:%S %Z"), "2024-02-29 07:05:09 CET");
  // Weekdays count from Monday as 0, which makes Thursday 3.
  EXPECT_EQ(t.weekday(), 3);  // a Thursday
  EXPECT_EQ(t.day(), 29u);
  // A default Zone is UTC. The stored instant is the wall time less the winter offset of one hour,
  // 07:05:09 to 06:05:09.
  EXPECT_EQ(Zone().at(t.utc).iso(), "2024-02-29 06:05:09+00:00");
}

TEST(OffsetLabel, SignHoursAndMinutes) {
  // The sign comes from the seconds, before hours and minutes are cut to whole numbers: 19800
  // gives 5 h 30 min, while -30 leaves 0 h 0 min but keeps its minus.
  const std::pair<long long, const char*> cases[] = {
      {0, "UTC+00:00"},      {3600, "UTC+01:00"},   {19800, "UTC+05:30"},
      {-12600, "UTC-03:30"}, {-36000, "UTC-10:00"}, {-30, "UTC-00:00"},
  };
  for (const auto& [sec, label] : cases) EXPECT_EQ(_tz_offset_label(sec), label) << sec;
}

TEST(TimezoneChoices, CommonZonesSortedByOffsetThenLabel) {
  const SysMicros january(civil_micros(2025, 1, 15, 12, 0));
  const auto list = build_timezone_choices(january, std::string("Europe/Warsaw"));
  ASSERT_EQ(list.size(), 29u);
  EXPECT_EQ(list.front().label, "(UTC-11:00) Midway Island");
  // A missing value yields list.size(), one past the end, so the result may be used as an index
  // just for a zone known to be listed.
  auto pos = [&](const std::string& value) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].value == value) return i;
    return list.size();
  };
  // Berlin and Warsaw share +01:00 in January, as London and UTC share +00:00, so these pairs are
  // ordered by label. New York against UTC is ordered by offset.
  EXPECT_LT(pos("Europe/Berlin"), pos("Europe/Warsaw"));
  EXPECT_LT(pos("Europe/London"), pos("UTC"));
  EXPECT_EQ(list[pos("Europe/Warsaw")].label, "(UTC+01:00) Warsaw, Prague, Budapest");
  EXPECT_LT(pos("America/New_York"), pos("UTC"));

  const auto with_kathmandu = build_timezone_choices(january, std::string("Asia/Kathmandu"));
  // Warsaw is already among the 29 common zones and adds no second entry; Kathmandu is not, so it
  // makes 30.
  ASSERT_EQ(with_kathmandu.size(), 30u);
  bool found = false;
  for (const auto& c : with_kathmandu)
    if (c.value == "Asia/Kathmandu") {
      found = true;
      EXPECT_EQ(c.label, "(UTC+05:45) Kathmandu");
    }
  EXPECT_TRUE(found);
  // A zone outside the common list gets its label from the last part of its name, with underscores
  // turned into spaces.
  bool ho_chi_minh = false;
  for (const auto& c : build_timezone_choices(january, std::string("Asia/Ho_Chi_Minh")))
    ho_chi_minh = ho_chi_minh || c.label == "(UTC+07:00) Ho Chi Minh";
  EXPECT_TRUE(ho_chi_minh);
  // An unknown configured zone adds nothing.
  EXPECT_EQ(build_timezone_choices(january, std::string("Mars/Olympus")).size(), 29u);
  EXPECT_EQ(build_timezone_choices(january, std::nullopt).size(), 29u);
}

TEST(TimezoneChoices, OffsetsOfTheMomentOfListing) {
  // In July the same zone must show +02:00 where the January list shows +01:00.
  const SysMicros july(civil_micros(2025, 7, 15, 12, 0));
  const auto list = build_timezone_choices(july, std::nullopt);
  for (const auto& c : list) {
    if (c.value == "Europe/Warsaw") {
      EXPECT_EQ(c.label, "(UTC+02:00) Warsaw, Prague, Budapest");
    }
  }
}

}  // namespace
}  // namespace brenmoor::app::plans::testing
