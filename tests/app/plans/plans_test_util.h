#pragma once
// Wall readings and instants in named zones for the schedule tables.
#include <gtest/gtest.h>

#include <string>

#include "app/plans/schedule/schedule.h"

namespace brenmoor::app::plans::testing {

using namespace schedule;

inline Zone zone(const std::string& name) {
  auto z = Zone::locate(name);
  if (!z) ADD_FAILURE() << "zone database lacks " << name;
  return z.value_or(Zone());
}
//! The instant of a wall reading (first occurrence; after a gap the first instant after it).
inline LocalTime wall(const Zone& z, int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return z.from_local(civil_micros(y, m, d, hh, mm, ss));
}
//! An instant given in UTC, read in `z`.
inline LocalTime utc(const Zone& z, int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return z.at(SysMicros(civil_micros(y, m, d, hh, mm, ss)));
}
inline AppNow app(const LocalTime& t, const Zone& z) { return AppNow{t, z, z.name()}; }

}  // namespace brenmoor::app::plans::testing
