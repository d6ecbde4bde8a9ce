#pragma once
// Internal: code-point helpers shared by the report modules. Report texts are measured, cut and
// wrapped by Unicode code points, never by bytes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace brenmoor::reports::detail {

//! The code points of UTF-8 text; an invalid byte counts as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
//! The first `n` code points of `s`.
std::string utf8_prefix(std::string_view s, std::size_t n);
std::size_t utf8_length(std::string_view s);

//! Unicode white space (what a Python str.strip/split treats as blank), the no-break space included.
bool is_unicode_space(char32_t c);
//! Without Unicode white space at both ends.
std::string strip(std::string_view s);

//! The text form of a report value: a text itself, an integer its digits, a real its shortest
//! decimal form, null the empty text, anything else its JSON text.
std::string text_form(const nlohmann::ordered_json& v);
std::string text_form(const nlohmann::json& v);

//! The machine's local time of `when` in a strftime format, without zone.
std::string local_time_text(std::chrono::system_clock::time_point when, const char* fmt);

//! Whether a JSON value is "true" the way a Python value is (null, "", 0, false, [] and {} are not).
bool truthy(const nlohmann::ordered_json& v);

}  // namespace brenmoor::reports::detail
