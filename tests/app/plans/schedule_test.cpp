// Schedule strings, slots, keys and the due check, in Europe/Warsaw and America/New_York.
#include <gtest/gtest.h>

#include "app/plans/schedule/schedule.h"
#include "plans_test_util.h"

namespace brenmoor::app::plans::testing {
namespace {

using nlohmann::json;

// The result holds minute, hour, day of month and weekday. The month field is not kept, so 13
// passes, and a sixth field is ignored. Numbers are not range-checked: 75 and -1 are returned as
// they stand, which lets the later checks report them. Steps, ranges and weekday names make the
// whole text unreadable.
TEST(ParseCronTime, FieldsAsThePlanEditorWritesThem) {
  struct Case {
    std::optional<std::string> text;
    // Two levels of absence: an empty outer value means the text is no such schedule, while an
    // empty day or weekday inside means that field was a star.
    std::optional<CronTime> expected;
  };
  const Case cases[] = {
      {"30 2 * * *", CronTime{30, 2, std::nullopt, std::nullopt}},
      {"0 3 * * 6", CronTime{0, 3, std::nullopt, 6}},
      {"15 1 10 * *", CronTime{15, 1, 10, std::nullopt}},
      {"  30   2 *\t* *  ", CronTime{30, 2, std::nullopt, std::nullopt}},
      {"30 2 * * * 9", CronTime{30, 2, std::nullopt, std::nullopt}},
      {"30 2 * 13 *", CronTime{30, 2, std::nullopt, std::nullopt}},
      {"75 2 * * *", CronTime{75, 2, std::nullopt, std::nullopt}},
      {"+5 -1 * * *", CronTime{5, -1, std::nullopt, std::nullopt}},
      {"30 2 * *", std::nullopt},
      {"*/5 * * * *", std::nullopt},
      {"0 1-5 * * *", std::nullopt},
      {"0 3 * * MON", std::nullopt},
      {"INTERVAL:30", std::nullopt},
      {"POLICY", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cron_time(c.text), c.expected) << c.text.value_or("<none>");
}

// Lenient by design of the table: a missing or unusable time becomes 02:00, a missing weekday 0
// and a missing day 1. Range is not checked, so "25:70" turns into "70 25 * * *";
// validate_schedule_fields is the one that refuses it.
TEST(GenerateCron, SchedulesFromTheFormFields) {
  struct Case {
    std::string type;
    // Held as json because the form may send a number, a text or null, and the result depends on
    // which it was.
    json time, weekday, day, minutes;
    std::optional<std::string> expected;
  };
  // For minutes, the number 0 and the empty text count as not given and yield 15, but the text "0"
  // is a given value and is raised to 1. Values above a day are cut to 1440, and 90.9 loses its
  // fraction.
  const Case cases[] = {
      {"daily", "02:00", nullptr, nullptr, nullptr, "0 2 * * *"},
      {"daily", "14:05", nullptr, nullptr, nullptr, "5 14 * * *"},
      {"daily", " 7:30 ", nullptr, nullptr, nullptr, "30 7 * * *"},
      {"weekly", "02:00", nullptr, nullptr, nullptr, "0 2 * * 0"},
      {"weekly", "02:00", 6, nullptr, nullptr, "0 2 * * 6"},
      {"monthly", "03:15", nullptr, nullptr, nullptr, "15 3 1 * *"},
      {"monthly", "03:15", nullptr, 31, nullptr, "15 3 31 * *"},
      {"daily", "02:00:00", nullptr, nullptr, nullptr, "0 2 * * *"},
      {"daily", "2", nullptr, nullptr, nullptr, "0 2 * * *"},
      {"weekly", "", nullptr, nullptr, nullptr, "0 2 * * 0"},
      {"monthly", nullptr, nullptr, nullptr, nullptr, "0 2 1 * *"},
      {"daily", "25:70", nullptr, nullptr, nullptr, "70 25 * * *"},
      {"manual", "02:00", 3, 4, 5, std::nullopt},
      {"policy", "02:00", nullptr, nullptr, nullptr, std::nullopt},
      {"hourly", "02:00", nullptr, nullptr, nullptr, std::nullopt},
      {"interval", "09:00", nullptr, nullptr, nullptr, "INTERVAL:15"},
      {"interval", nullptr, nullptr, nullptr, 0, "INTERVAL:15"},
      {"interval", nullptr, nullptr, nullptr, "", "INTERVAL:15"},
      {"interval", nullptr, nullptr, nullptr, "0", "INTERVAL:1"},
      {"interval", nullptr, nullptr, nullptr, -5, "INTERVAL:1"},
      {"interval", nullptr, nullptr, nullptr, 5, "INTERVAL:5"},
      {"interval", nullptr, nullptr, nullptr, 2000, "INTERVAL:1440"},
      {"interval", nullptr, nullptr, nullptr, "abc", "INTERVAL:15"},
      {"interval", nullptr, nullptr, nullptr, 90.9, "INTERVAL:90"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_cron_from_schedule(c.type, c.time, c.weekday, c.day, c.minutes), c.expected)
        << c.type << " " << c.time.dump() << " " << c.minutes.dump();
}

// Two kinds of failure are kept apart. A text that starts as an interval but has no usable number
// gives 15, whereas a text of another kind gives nullopt, so a caller can tell that it is no
// interval at all. Numbers are held between 1 and 1440: 0 becomes 1 and 99999 becomes 1440.
TEST(ParseIntervalMinutes, ReadsBackTheInterval) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"INTERVAL:30", 30},
      {"  interval: 45 ", 45},
      {"INTERVAL:0", 1},
      {"INTERVAL:99999", 1440},
      {"INTERVAL:", 15},
      {"INTERVAL:1.5", 15},
      {"INTERVAL:30:10", 15},
      {"0 2 * * *", std::nullopt},
      {"POLICY", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_parse_interval_minutes(c.text), c.expected) << c.text.value_or("<none>");
}

// The key carries the slot's planned time, not the time of the call, so 02:30 and 23:59:59 on one
// day give the same key. That is what lets a late check recognise a slot already taken. After
// midnight the old slot is gone and nothing is due until the next one begins.
TEST(DueSlotKey, SlotFromItsMinuteToTheEndOfItsDay) {
  const Zone w = zone("Europe/Warsaw");
  struct Case {
    const char* type;
    const char* cron;
    LocalTime now;
    std::optional<std::string> expected;
  };
  // A day the month lacks is skipped, not moved: the 31st yields nothing on 30 April, and the 29th
  // nothing on 28 February or 1 March 2025. The type must also match the text, so an interval type
  // with a five-field text has no slot, nor has a daily one with a star for its hour or minute.
  const Case cases[] = {
      {"daily", "30 2 * * *", wall(w, 2025, 3, 10, 2, 29, 59), std::nullopt},
      {"daily", "30 2 * * *", wall(w, 2025, 3, 10, 2, 30, 0), "daily:2025-03-10T02:30"},
      {"daily", "30 2 * * *", wall(w, 2025, 3, 10, 23, 59, 59), "daily:2025-03-10T02:30"},
      {"daily", "30 2 * * *", wall(w, 2025, 3, 11, 2, 30, 0), "daily:2025-03-11T02:30"},
      {"daily", "30 2 * * *", wall(w, 2025, 12, 31, 23, 0), "daily:2025-12-31T02:30"},
      // Monday is 0: 2025-03-10 is a Monday, 2025-03-16 a Sunday.
      {"weekly", "0 3 * * 0", wall(w, 2025, 3, 10, 3, 0), "weekly:2025-03-10T03:00"},
      {"weekly", "0 3 * * 0", wall(w, 2025, 3, 11, 3, 0), std::nullopt},
      {"weekly", "0 3 * * 6", wall(w, 2025, 3, 16, 4, 0), "weekly:2025-03-16T03:00"},
      {"weekly", "0 3 * * 7", wall(w, 2025, 3, 16, 4, 0), std::nullopt},
      {"weekly", "0 3 * * *", wall(w, 2025, 3, 16, 4, 0), std::nullopt},
      // Month ends and leap days.
      {"monthly", "0 1 31 * *", wall(w, 2025, 4, 30, 12, 0), std::nullopt},
      {"monthly", "0 1 31 * *", wall(w, 2025, 5, 31, 12, 0), "monthly:2025-05-31T01:00"},
      {"monthly", "0 1 29 * *", wall(w, 2024, 2, 29, 12, 0), "monthly:2024-02-29T01:00"},
      {"monthly", "0 1 29 * *", wall(w, 2025, 2, 28, 12, 0), std::nullopt},
      {"monthly", "0 1 29 * *", wall(w, 2025, 3, 1, 12, 0), std::nullopt},
      {"monthly", "0 1 30 * *", wall(w, 2024, 2, 29, 12, 0), std::nullopt},
      {"monthly", "0 1 * * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"monthly", "0 1 32 * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"interval", "INTERVAL:30", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"policy", "POLICY", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"manual", "30 2 * * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"interval", "30 2 * * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"daily", "* 2 * * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
      {"daily", "30 * * * *", wall(w, 2025, 5, 31, 12, 0), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(due_schedule_slot_key(c.type, c.cron, c.now), c.expected)
        << c.type << " " << c.cron << " " << c.now.iso();
}

// Minute and hour are checked before the type, so even an interval plan, which has no slot, throws
// on a bad hour. A weekday of 7 or a day of 32 does not throw; the table above expects no slot for
// them.
TEST(DueSlotKey, OutOfRangeHourOrMinuteRaisesForAnyType) {
  const Zone w = zone("Europe/Warsaw");
  const auto now = wall(w, 2025, 5, 31, 12, 0);
  EXPECT_THROW(due_schedule_slot_key("daily", "75 2 * * *", now), ScheduleError);
  EXPECT_THROW(due_schedule_slot_key("weekly", "0 25 * * 1", now), ScheduleError);
  EXPECT_THROW(due_schedule_slot_key("interval", "0 -1 * * *", now), ScheduleError);
}

// The zone's clock jumps: a slot inside a gap runs at the first minute after it; a slot inside a
// repeated hour runs once, at its first occurrence.
TEST(DaylightSaving, GapRunsAtTheFirstMinuteAfterIt) {
  struct Case {
    const char* zone_name;
    // The date is kept apart from the two readings so that the planned 02:30, which no clock
    // showed that day, can be resolved on its own further down.
    int y;
    unsigned m, d;
    LocalTime before, after;  // the last reading before the jump, the first after it
    const char* cron;
    const char* key;
    const char* last_run;  // the day before, as stored
  };
  const Zone w = zone("Europe/Warsaw"), ny = zone("America/New_York");
  // In Warsaw the two readings are 00:59:59 and 01:00:00 UTC, in New York 06:59:59 and 07:00:00
  // UTC. The last runs fall after the slot of the day before, so the slot in the gap is the only
  // one that can be due.
  const Case cases[] = {
      {"Europe/Warsaw", 2025, 3, 30, wall(w, 2025, 3, 30, 1, 59, 59), wall(w, 2025, 3, 30, 3, 0),
       "30 2 * * *", "daily:2025-03-30T02:30", "2025-03-29 08:00:00"},
      {"America/New_York", 2025, 3, 9, wall(ny, 2025, 3, 9, 1, 59, 59), wall(ny, 2025, 3, 9, 3, 0),
       "30 2 * * *", "daily:2025-03-09T02:30", "2025-03-08 08:00:00"},
  };
  for (const auto& c : cases) {
    const Zone z = zone(c.zone_name);
    const std::optional<std::string> last = c.last_run;
    // One second before the jump the clock reads 01:59:59, short of 02:30, so the plan must still
    // wait.
    EXPECT_FALSE(should_run_plan("daily", c.cron, last, std::nullopt, app(c.before, z))) << c.zone_name;
    EXPECT_EQ(c.after.utc - c.before.utc, std::chrono::seconds(1))
        << c.zone_name << ": the readings are adjacent";
    EXPECT_TRUE(should_run_plan("daily", c.cron, last, std::nullopt, app(c.after, z))) << c.zone_name;
    // The key keeps the planned 02:30 although the run starts at 03:00, so later checks that day
    // compare against the same key.
    EXPECT_EQ(due_schedule_slot_key("daily", c.cron, c.after), c.key) << c.zone_name;
    // The nominal time itself resolves to the first instant after the gap.
    const auto nominal = wall(z, c.y, c.m, c.d, 2, 30);
    EXPECT_EQ(nominal.utc, c.after.utc) << c.zone_name;
  }
}

TEST(DaylightSaving, RepeatedHourRunsOnceAtItsFirstOccurrence) {
  struct Case {
    const char* zone_name;
    LocalTime first, second;  // the two instants that read as the slot time
    // Ten minutes after the slot in Warsaw and fifteen in New York, and in both cases before the
    // second occurrence.
    std::string run_end_utc;  // the first run's end, as the plan row stores it
    const char* cron;
  };
  const Zone w = zone("Europe/Warsaw"), ny = zone("America/New_York");
  const Case cases[] = {
      // 2024-10-27 02:30 Warsaw: 00:30 UTC (+02:00) and 01:30 UTC (+01:00).
      {"Europe/Warsaw", utc(w, 2024, 10, 27, 0, 30), utc(w, 2024, 10, 27, 1, 30), "2024-10-27 00:40:00",
       "30 2 * * *"},
      // 2025-11-02 01:30 New York: 05:30 UTC (-04:00) and 06:30 UTC (-05:00).
      {"America/New_York", utc(ny, 2025, 11, 2, 5, 30), utc(ny, 2025, 11, 2, 6, 30), "2025-11-02 05:45:00",
       "30 1 * * *"},
  };
  for (const auto& c : cases) {
    const Zone z = zone(c.zone_name);
    // Precondition of the test: the same wall reading with different offsets. If the zone data did
    // not repeat the hour, the checks below would prove nothing.
    ASSERT_EQ(c.first.local, c.second.local) << c.zone_name << ": both instants read the same";
    ASSERT_NE(c.first.offset_sec, c.second.offset_sec);
    const auto key = due_schedule_slot_key("daily", c.cron, c.first);
    // Without this, two empty keys would compare equal in the next check and hide a missing slot.
    ASSERT_TRUE(key);
    EXPECT_EQ(due_schedule_slot_key("daily", c.cron, c.second), key) << "one key for both occurrences";
    // Any run well before the slot will do; the value stands for a plan that has run, but not for
    // this slot.
    const std::optional<std::string> yesterday = "2020-01-01 00:00:00";
    EXPECT_TRUE(should_run_plan("daily", c.cron, yesterday, std::nullopt, app(c.first, z))) << c.zone_name;
    // After the first run ended, the second occurrence finds the slot done.
    EXPECT_FALSE(should_run_plan("daily", c.cron, c.run_end_utc, key, app(c.second, z))) << c.zone_name;
    // Before the second occurrence the repeated readings are earlier than the slot: nothing is due.
    const auto early_second = z.at(c.second.utc - std::chrono::minutes(20));
    // In Warsaw this is 01:10 UTC, which reads 02:10 for the second time. The reading is before
    // 02:30, so there is no slot, even though the plan already ran at that slot an hour earlier.
    EXPECT_FALSE(should_run_plan("daily", c.cron, c.run_end_utc, key, app(early_second, z))) << c.zone_name;
    // The wall reading of the slot is its first occurrence.
    EXPECT_EQ(z.from_local(c.first.local).utc, c.first.utc) << c.zone_name;
  }
}

// An interval counts real time: across a daylight-saving change the wall clock jumps an hour, the
// plan does not run an hour late (spring) or early (autumn).
TEST(DaylightSaving, IntervalsMeasureRealElapsedTime) {
  struct Case {
    const char* what;
    const char* zone_name;
    const char* last_run;  // UTC, as the plan row stores it
    LocalTime not_yet, due;  // 59 and 60 real minutes after the last run
  };
  const Zone w = zone("Europe/Warsaw"), ny = zone("America/New_York");
  const Case cases[] = {
      // Warsaw 2025-03-30: 01:30 +01:00 is 00:30 UTC; an hour later the wall reads 03:30.
      {"spring forward", "Europe/Warsaw", "2025-03-30 00:30:00", utc(w, 2025, 3, 30, 1, 29),
       utc(w, 2025, 3, 30, 1, 30)},
      // Warsaw 2024-10-27: 02:30 +02:00 is 00:30 UTC; an hour later the wall reads 02:30 again.
      {"fall back", "Europe/Warsaw", "2024-10-27 00:30:00", utc(w, 2024, 10, 27, 1, 29),
       utc(w, 2024, 10, 27, 1, 30)},
      {"fall back, New York", "America/New_York", "2025-11-02 05:10:00", utc(ny, 2025, 11, 2, 6, 9),
       utc(ny, 2025, 11, 2, 6, 10)},
  };
  for (const auto& c : cases) {
    const Zone z = zone(c.zone_name);
    const std::optional<std::string> last = c.last_run;
    // In spring, 59 real minutes after 01:30 the Warsaw clock reads 03:29. A difference of wall
    // readings would be 119 minutes and start the plan too soon.
    EXPECT_FALSE(should_run_plan("interval", "INTERVAL:60", last, std::nullopt, app(c.not_yet, z))) << c.what;
    // In autumn the reading 60 minutes later equals that of the last run, so a wall difference
    // would be 0 and the plan would wait another hour. The bound is inclusive: exactly 60 minutes
    // is enough.
    EXPECT_TRUE(should_run_plan("interval", "INTERVAL:60", last, std::nullopt, app(c.due, z))) << c.what;
  }
}

// For timed plans the slot must have begun and the last run must not cover it. A run at 01:00
// Warsaw leaves the 02:00 slot due, one at 03:00 does not. Weekly and monthly plans also look
// further back: a Friday run leaves the Monday slot three days later not due, and a run on the 3rd
// leaves the 15th of that month not due.
TEST(ShouldRunPlan, DecisionsOverThePlanRow) {
  const Zone w = zone("Europe/Warsaw");
  using S = std::optional<std::string>;
  struct Case {
    const char* what;
    const char* type;
    // The key alone does not settle the matter. A matching key blocks the slot if the last run is
    // at or past it, or is present but unreadable. With no last run, or one from the day before,
    // the slot is still due, so a claim whose run never finished does not lose the backup.
    S cron, last_run, key;
    // A Warsaw reading, while last_run is UTC. At 03:00 in May it is 01:00 UTC: a last run at
    // 00:50 is 10 minutes old and too early for INTERVAL:15, one at 00:45 is exactly 15 and due.
    LocalTime now;
    bool expected;
  };
  // Last runs are stored as UTC without zone; Warsaw is +01:00 in March, +02:00 in May.
  const Case cases[] = {
      {"daily before its time", "daily", "0 2 * * *", "2025-03-09 01:05:00", S{},
       wall(w, 2025, 3, 10, 1, 59, 59), false},
      {"daily at its time", "daily", "0 2 * * *", "2025-03-09 01:05:00", S{}, wall(w, 2025, 3, 10, 2, 0, 0),
       true},
      {"daily catch-up late in the day", "daily", "0 2 * * *", "2025-03-09 01:05:00", S{},
       wall(w, 2025, 3, 10, 23, 59), true},
      {"daily never ran", "daily", "0 2 * * *", S{}, S{}, wall(w, 2025, 3, 10, 3, 0), true},
      {"daily run by hand before the slot", "daily", "0 2 * * *", "2025-03-10 00:00:00", S{},
       wall(w, 2025, 3, 10, 2, 0), true},
      {"daily run by hand after the slot", "daily", "0 2 * * *", "2025-03-10 02:00:00", S{},
       wall(w, 2025, 3, 10, 4, 0), false},
      {"weekly Monday after a Friday run", "weekly", "0 3 * * 0", "2025-03-07 10:00:00", S{},
       wall(w, 2025, 3, 10, 3, 30), false},
      {"weekly Monday after a Monday run before the slot", "weekly", "0 3 * * 0", "2025-03-10 00:30:00", S{},
       wall(w, 2025, 3, 10, 3, 30), true},
      {"weekly a week later", "weekly", "0 3 * * 0", "2025-03-03 02:10:00", S{}, wall(w, 2025, 3, 10, 3, 30),
       true},
      {"weekly on another day", "weekly", "0 3 * * 0", S{}, S{}, wall(w, 2025, 3, 11, 3, 30), false},
      {"monthly 15th after a run on the 3rd", "monthly", "0 2 15 * *", "2025-05-03 10:00:00", S{},
       wall(w, 2025, 5, 15, 3, 0), false},
      {"monthly 15th after last month's run", "monthly", "0 2 15 * *", "2025-04-15 00:10:00", S{},
       wall(w, 2025, 5, 15, 3, 0), true},
      {"monthly 31st in April", "monthly", "0 2 31 * *", S{}, S{}, wall(w, 2025, 4, 30, 3, 0), false},
      {"interval never ran", "interval", "INTERVAL:15", S{}, S{}, wall(w, 2025, 5, 15, 3, 0), true},
      {"interval too early", "interval", "INTERVAL:15", "2025-05-15 00:50:00", S{},
       wall(w, 2025, 5, 15, 3, 0), false},
      {"interval elapsed", "interval", "INTERVAL:15", "2025-05-15 00:45:00", S{}, wall(w, 2025, 5, 15, 3, 0),
       true},
      {"interval type with a five-field text", "interval", "0 2 * * *", "2025-05-15 00:45:00", S{},
       wall(w, 2025, 5, 15, 3, 0), true},
      {"daily type with an interval text", "daily", "INTERVAL:30", S{}, S{}, wall(w, 2025, 5, 15, 3, 0),
       false},
      {"policy row itself", "policy", "POLICY", S{}, S{}, wall(w, 2025, 5, 15, 3, 0), false},
      {"manual", "manual", "0 2 * * *", S{}, S{}, wall(w, 2025, 5, 15, 3, 0), false},
      {"empty schedule", "daily", "", S{}, S{}, wall(w, 2025, 5, 15, 3, 0), false},
      {"slot completed", "daily", "0 2 * * *", "2025-05-15 00:20:00", "daily:2025-05-15T02:00",
       wall(w, 2025, 5, 15, 3, 0), false},
      {"stale key without a last run", "daily", "0 2 * * *", S{}, "daily:2025-05-15T02:00",
       wall(w, 2025, 5, 15, 3, 0), true},
      {"pre-schedule claim", "daily", "0 2 * * *", "2025-05-14 00:20:00", "daily:2025-05-15T02:00",
       wall(w, 2025, 5, 15, 3, 0), true},
      {"claimed, last run unreadable", "daily", "0 2 * * *", "yesterday", "daily:2025-05-15T02:00",
       wall(w, 2025, 5, 15, 3, 0), false},
      {"another slot's key", "daily", "0 2 * * *", "2025-05-14 00:20:00", "daily:2025-05-14T02:00",
       wall(w, 2025, 5, 15, 3, 0), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_run_plan(c.type, c.cron, c.last_run, c.key, app(c.now, w)), c.expected) << c.what;
}

// A bad hour is an exception and not a quiet false, so a loop over several plans has to catch it
// per plan or one bad row ends the loop.
TEST(ShouldRunPlan, OutOfRangeTimeRaises) {
  const Zone w = zone("Europe/Warsaw");
  EXPECT_THROW(
      should_run_plan("daily", "0 25 * * *", std::nullopt, std::nullopt, app(wall(w, 2025, 5, 1, 3, 0), w)),
      ScheduleError);
}

// Reports in advance what the due check would throw on or never match. Day 31 is valid, since it
// merely skips the shorter months, but day 0 and 32, weekday 7 and a weekly plan without a weekday
// can never come due.
TEST(ScheduleProblem, StoredValuesThatCanNeverBeJudged) {
  struct Case {
    const char* type;
    std::optional<std::string> cron;
    // Only the presence of a problem is compared; its wording is left open.
    bool invalid;
  };
  // Interval plans are not judged by their text here, so even "junk" passes, and manual plans need
  // no text at all.
  const Case cases[] = {
      {"daily", "0 2 * * *", false},   {"weekly", "0 3 * * 6", false},     {"monthly", "0 3 31 * *", false},
      {"daily", "75 2 * * *", true},   {"daily", "0 25 * * *", true},      {"daily", "-1 2 * * *", true},
      {"weekly", "0 3 * * 7", true},   {"weekly", "0 3 * * *", true},      {"monthly", "0 3 32 * *", true},
      {"monthly", "0 3 0 * *", true},  {"daily", "INTERVAL:30", true},     {"daily", "* 2 * * *", true},
      {"daily", std::nullopt, true},   {"interval", "INTERVAL:30", false}, {"interval", "junk", false},
      {"manual", std::nullopt, false}, {"policy", "POLICY", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schedule_problem(c.type, c.cron).has_value(), c.invalid)
        << c.type << " " << c.cron.value_or("<none>");
}

// Stricter than generate_cron_from_schedule, which quietly repairs its input. Seconds, a missing
// time and 1441 minutes are refused here, while the generator would cut them off, use 02:00 or
// store 1440. Running this check before saving keeps a user's typing error from turning into
// another schedule.
TEST(ValidateScheduleFields, RefusedBeforeSaving) {
  struct Case {
    const char* type;
    json time, weekday, day, minutes;
    // nullopt means the fields may be saved.
    std::optional<std::string> error;
  };
  // A weekday may be a number or a text holding one, so "0" passes, but 2.5 and "1 * *" are no
  // whole numbers. A missing interval is accepted, because the generator has a default of 15
  // minutes for it.
  const Case cases[] = {
      {"daily", "02:30", nullptr, nullptr, nullptr, std::nullopt},
      {"daily", "23:59", nullptr, nullptr, nullptr, std::nullopt},
      {"daily", "24:00", nullptr, nullptr, nullptr, "Invalid schedule time."},
      {"daily", "12:75", nullptr, nullptr, nullptr, "Invalid schedule time."},
      {"daily", "02:00:00", nullptr, nullptr, nullptr, "Invalid schedule time."},
      {"daily", nullptr, nullptr, nullptr, nullptr, "Invalid schedule time."},
      {"weekly", "02:00", 6, nullptr, nullptr, std::nullopt},
      {"weekly", "02:00", "0", nullptr, nullptr, std::nullopt},
      {"weekly", "02:00", 7, nullptr, nullptr, "Invalid schedule weekday."},
      {"weekly", "02:00", "1 * *", nullptr, nullptr, "Invalid schedule weekday."},
      {"weekly", "02:00", 2.5, nullptr, nullptr, "Invalid schedule weekday."},
      {"monthly", "02:00", nullptr, 31, nullptr, std::nullopt},
      {"monthly", "02:00", nullptr, 0, nullptr, "Invalid schedule day of month."},
      {"monthly", "02:00", nullptr, "x", nullptr, "Invalid schedule day of month."},
      {"interval", nullptr, nullptr, nullptr, 60, std::nullopt},
      {"interval", nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {"interval", nullptr, nullptr, nullptr, 1441, "Invalid schedule interval."},
      {"interval", nullptr, nullptr, nullptr, "abc", "Invalid schedule interval."},
      {"manual", nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {"hourly", "02:00", nullptr, nullptr, nullptr, "Invalid schedule type."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_schedule_fields(c.type, c.time, c.weekday, c.day, c.minutes), c.error)
        << c.type << " " << c.time.dump() << " " << c.weekday.dump() << " " << c.day.dump();
}

TEST(WeekdayName, MondayIsZero) {
  EXPECT_EQ(weekday_name(0, "en"), "Monday");
  EXPECT_EQ(weekday_name(6, "en"), "Sunday");
  EXPECT_EQ(weekday_name(0, "pl"), "poniedziałek");
  // Outside 0 to 6 the number itself is returned as text, so a bad stored weekday can still be
  // shown.
  EXPECT_EQ(weekday_name(7, "en"), "7");
}

TEST(IntervalClaimKey, SameStateSameKeyAndALostRunRetriedADayLater) {
  // Builds an instant from a day in May 2025 and a UTC time, with no zone involved, because
  // interval keys rest on real time.
  const auto at = [](int d, int h, int m) { return SysMicros(civil_micros(2025, 5, d, h, m)); };
  const std::optional<std::string> last = "2025-05-10 08:00:00";
  // The key is made of the last run and a counter. The current time only reaches it through the
  // counter, so checks at 09:00 and 09:30 get one key and can claim the run just once.
  EXPECT_EQ(interval_claim_key("INTERVAL:60", last, at(10, 9, 0)), "interval:2025-05-10T08:00:00#0");
  EXPECT_EQ(interval_claim_key("INTERVAL:60", last, at(10, 9, 30)),
            interval_claim_key("INTERVAL:60", last, at(10, 9, 0)));
  // More than a day later with the last run unchanged, the counter goes from 0 to 1. The new key
  // lets the run be claimed again after an earlier claim that never recorded its end.
  EXPECT_EQ(interval_claim_key("INTERVAL:60", last, at(11, 9, 5)), "interval:2025-05-10T08:00:00#1");
  // Both calls use the same instant, so the difference comes from the last run alone: a recorded
  // run opens the way for the next claim.
  EXPECT_NE(interval_claim_key("INTERVAL:60", std::string("2025-05-10 09:01:00"), at(10, 10, 5)),
            interval_claim_key("INTERVAL:60", last, at(10, 10, 5)));
  // Without a last run the word "never" takes its place. The number after it is left open here,
  // and only the start of the key is compared.
  EXPECT_EQ(interval_claim_key("INTERVAL:60", std::nullopt, at(10, 9, 0)).rfind("interval:never#", 0), 0u);
}

}  // namespace
}  // namespace brenmoor::app::plans::testing
