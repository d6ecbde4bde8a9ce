#pragma once
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::util {

//! Without leading and trailing ASCII blanks (space, \t, \n, \r, \f, \v).
std::string trim(std::string_view s);
//! The same cut as `trim`, as a view into `s`.
std::string_view trim_view(std::string_view s);
//! ASCII letters lower-cased; every other byte as it is.
std::string lower_ascii(std::string_view s);
//! ASCII letters upper-cased; every other byte as it is.
std::string upper_ascii(std::string_view s);
//! True when `v` is one of `set`, compared exactly.
inline bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
//! True for one or more ASCII digits and nothing else.
bool is_all_digits(std::string_view s);
//! A whole decimal number: one optional '+' or '-', then ASCII digits only (no blanks). nullopt for
//! anything else and for a value outside long long.
std::optional<long long> parse_whole(std::string_view s);
//! The first `limit` characters (code points, not bytes) of UTF-8 text; a character is never cut, and
//! a byte that starts no whole sequence becomes U+FFFD, so the result is valid UTF-8 (JSON takes it).
std::string first_chars(std::string_view text, std::size_t limit);
//! The text with each byte that starts no whole UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
//! Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
//! Code points of UTF-8 text; each byte that does not start a whole sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);
//! UTF-8 text of code points.
std::string encode_utf8(std::u32string_view s);
//! The local time now in a strftime `format` (at most 63 bytes of output).
std::string local_time_text(const char* format);
//! "0 B", "512 B", "3 KB", "1.50 MB", "2.00 GB" (1024-based; KB whole, MB and GB two decimals).
std::string format_byte_size(long long num_bytes);
//! Letters, digits and the characters in `keep` stay; every other byte becomes %XX.
std::string percent_encode(std::string_view s, std::string_view keep);
//! A libpq keyword/value: in single quotes with backslash and quote escaped, so it is never read
//! as several keywords or as a connection string.
std::string pq_quote(std::string_view value);
//! `s` between two `q` with every `q` inside doubled: an SQL identifier (" or `) or a standard
//! string literal ('). Checks nothing else.
std::string enclose_doubling(std::string_view s, char q);

//! Copies the `n` bytes of `data` at `pos` to `out` and moves `pos` past them; false, copying nothing,
//! when fewer are left (a reader callback over bytes in memory).
inline bool take_bytes(std::string_view data, std::size_t& pos, unsigned char* out, std::size_t n) {
  if (pos > data.size() || n > data.size() - pos) return false;
  std::copy_n(data.data() + pos, n, out);
  pos += n;
  return true;
}

//! `line` without the '\n' and '\r' it ends with.
inline std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

//! The control character a C-style escape letter stands for (b f n r t v), or '\0' for another letter.
inline char control_escape(char letter) {
  switch (letter) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return '\0';
  }
}

}  // namespace brenmoor::util
