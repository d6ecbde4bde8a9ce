// One fuzz input is one schedule string of a plan. The parsers answer or say no; a crash, an
// exception or a hang is a finding.
#include <cstdint>
#include <string_view>

#include "app/plans/schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace brenmoor::app::plans::schedule;
  (void)parse_cron_time(text);
  (void)_parse_interval_minutes(text);
  return 0;
}
