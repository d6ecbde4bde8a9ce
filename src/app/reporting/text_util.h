#pragma once
// Small text helpers of the reporting area.
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::app::reporting::text {

//! The first `n` code points of a UTF-8 text.
std::string utf8_prefix(std::string_view s, size_t n);
//! Trimmed and lower-cased (ASCII).
std::string lower_trim(std::string_view s);
//! A whole decimal number with an optional sign, blanks around it allowed; nothing otherwise.
std::optional<long long> parse_whole(std::string_view s);
//! `s` with every occurrence of `part` removed (nothing removed for an empty part).
std::string erase_all(std::string s, std::string_view part);

//! The local time now through strftime `format`.
//! `epoch_seconds` through strftime `format` (local time, or UTC), then ".ffffff" unless the
//! microseconds are 0.
std::string time_with_micros(double epoch_seconds, const char* format, bool utc);

}  // namespace brenmoor::app::reporting::text
