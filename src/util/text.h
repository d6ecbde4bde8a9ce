#pragma once
#include <string>
#include <string_view>

namespace brenmoor::util {

//! Without leading and trailing ASCII blanks (space, \t, \n, \r, \f, \v).
std::string trim(std::string_view s);
//! Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
//! A libpq keyword/value: in single quotes with backslash and quote escaped, so it is never read
//! as several keywords or as a connection string.
std::string pq_quote(std::string_view value);

}  // namespace brenmoor::util
