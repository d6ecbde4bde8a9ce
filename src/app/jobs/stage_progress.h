#pragma once
// The line a long stage of a backup shows on the monitor: how far, how fast, how long still.
#include <cstdint>
#include <string>
#include <string_view>

namespace brenmoor::app::jobs {

//! "{done} of {total}" and, once the stage has run for a few seconds and moved, its rate and the
//! time left at that rate, in `lang`. Sizes as the panel writes them elsewhere (KB, MB, GB).
std::string stage_progress_text(std::string_view lang, std::uint64_t done, std::uint64_t total, double elapsed_sec);

//! Whole seconds as "45 s", "3 min 05 s" or "1 h 02 min", in `lang`.
std::string short_duration(std::string_view lang, double seconds);

}  // namespace brenmoor::app::jobs
