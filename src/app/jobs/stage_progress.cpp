/*
 * Turns the raw byte counts and running time of a stage into one translated line.
 * stage_progress_text writes the sizes first, then adds speed and remaining time when they can be
 * worked out, passing the seconds to short_duration for wording. No state is kept between calls,
 * so the rate is the average since the stage began.
 */
#include "app/jobs/stage_progress.h"

#include <cmath>
#include <cstdio>

#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::jobs {

namespace {
// Before this the rate says more about start-up than about the stage.
constexpr double kMinElapsed = 3.0;

std::string two_digits(long long v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld", v);
  return buf;
}
}  // namespace

std::string short_duration(std::string_view lang, double seconds) {
  // Rounding up keeps a last 0.2 s from reading "0 s"; negative, NaN and infinite input gives 0.
  const long long s = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(std::ceil(seconds)) : 0;
  const std::string l(lang);
  if (s < 60) return base::get_text(l, "{s} s", {{"s", std::to_string(s)}});
  if (s < 3600)
    return base::get_text(l, "{m} min {s} s", {{"m", std::to_string(s / 60)}, {"s", two_digits(s % 60)}});
  return base::get_text(l, "{h} h {m} min", {{"h", std::to_string(s / 3600)}, {"m", two_digits((s % 3600) / 60)}});
}

std::string stage_progress_text(std::string_view lang, std::uint64_t done, std::uint64_t total, double elapsed_sec) {
  const std::string l(lang);
  if (done > total) done = total;
  std::string out = base::get_text(l, "{done} of {total}",
                                   {{"done", util::format_byte_size(static_cast<long long>(done))},
                                    {"total", util::format_byte_size(static_cast<long long>(total))}});
  // The negated test also stops on a NaN time, and done == 0 would make the rate a zero divisor.
  if (!(elapsed_sec >= kMinElapsed) || done == 0 || done >= total) return out;
  const double rate = static_cast<double>(done) / elapsed_sec;
  const double left = static_cast<double>(total - done) / rate;
  out += " · " + base::get_text(l, "{rate}/s, about {left} left",
                                {{"rate", util::format_byte_size(static_cast<long long>(rate))},
                                 {"left", short_duration(lang, left)}});
  return out;
}

}  // namespace brenmoor::app::jobs
