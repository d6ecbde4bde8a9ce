#pragma once
// Holds the metadata wall clock at a chosen instant for one test and gives the system clock back.
#include "metadata/test_hooks.h"

namespace brenmoor::testing {

class ScopedClock {
 public:
  ScopedClock() = default;
  explicit ScopedClock(double epoch_seconds) { set(epoch_seconds); }
  ~ScopedClock() { metadata::set_clock_for_tests(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
  void set(double epoch_seconds) {
    metadata::set_clock_for_tests([epoch_seconds] { return epoch_seconds; });
  }
};

}  // namespace brenmoor::testing
