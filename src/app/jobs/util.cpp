/*
 * Holds the UTF-8 and JSON-value helpers that the job code builds on. The text helpers step
 * through bytes by `seq_len`, which gives at least 1, so malformed text cannot stall them. The
 * value helpers start from `field`, which gives a null pointer for a missing key, and the readers
 * that take a pointer accept that null. `to_int` and `to_double` throw on unreadable values, so
 * callers that must go on catch `std::exception`.
 */
#include <cmath>
#include <cstdint>

#include "app/jobs/internal.h"

namespace brenmoor::app::jobs::detail {

namespace {

// Length of the UTF-8 sequence starting with byte `c` (1 for stray bytes).
std::size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

char32_t lower_cp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // U+00D7 "×" lies among the capitals but is no letter. Adding 32 would make it "÷", and the tick
  // count search, which runs on lowered text, would no longer find its sign.
  if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs: even upper / odd lower, except the two odd-upper runs.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In these runs the capital is odd: "Ń" U+0143 gives U+0144. Elsewhere it is even: "Ą" U+0104
    // gives U+0105.
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  return c;
}

}  // namespace

// `n` counts code points, not bytes, and a well-formed sequence is not split. A mark with a
// variation selector, such as "⛔️", uses up two.
std::string utf8_cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = seq_len(static_cast<unsigned char>(s[i]));
    // A sequence cut off by the end of the text is taken as far as it goes.
    if (i + len > s.size()) len = s.size() - i;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::size_t utf8_length(std::string_view s) {
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    i += seq_len(static_cast<unsigned char>(s[i]));
    ++count;
  }
  return count;
}

std::string utf8_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t len = seq_len(c);
    if (len == 1 || i + len > s.size()) {
      out += static_cast<char>(c < 0x80 ? lower_cp(c) : c);
      ++i;
      continue;
    }
    char32_t cp = (len == 2) ? (c & 0x1F) : (len == 3) ? (c & 0x0F) : (c & 0x07);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A broken sequence loses nothing: its first byte is copied as it is and reading resumes at
    // the very next byte.
    if (!valid) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    util::append_utf8(out, lower_cp(cp));
    i += len;
  }
  return out;
}


// The pointer leads into `rec`. It must not outlive `rec`, and adding or erasing keys there can
// invalidate it, since the ordered object keeps its entries in a vector.
const Record* field(const Record& rec, std::string_view key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

// Zero, false, "" and empty lists count as empty, but the text "0" does not.
bool is_empty_value(const Record* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0.0;
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

bool truthy(const Record* v) { return !is_empty_value(v); }

std::string as_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  return dump_json(v);
}

std::string text_field(const Record& rec, std::string_view key) {
  const Record* v = field(rec, key);
  return v ? as_text(*v) : std::string();
}

long long to_int(const Record* v, long long fallback) {
  // Only absent and null give the fallback. Empty text throws, like "1.5" or "12a", while " 12 "
  // gives 12 and the number 3.9 gives 3.
  if (!v || v->is_null()) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) return static_cast<long long>(v->get<unsigned long long>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("not a whole number");
    return static_cast<long long>(std::trunc(d));
  }
  if (v->is_string()) {
    const std::string t = trim(v->get_ref<const std::string&>());
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
    if (i >= t.size()) throw std::invalid_argument("invalid literal for a whole number: '" + t + "'");
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9')
        throw std::invalid_argument("invalid literal for a whole number: '" + t + "'");
    // Digits beyond the range of `long long` make `stoll` throw `std::out_of_range`, also a
    // `std::exception`.
    return std::stoll(t);
  }
  throw std::invalid_argument("not a whole number");
}

double to_double(const Record& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string t = trim(v.get_ref<const std::string&>());
    std::size_t pos = 0;
    double d = 0;
    try {
      d = std::stod(t, &pos);
    } catch (const std::exception&) {
      throw std::invalid_argument("could not convert to a number: '" + t + "'");
    }
    // `stod` stops at the first character it cannot use: "1.5x" leaves `pos` at 3 of 4 and is
    // refused.
    if (pos != t.size()) throw std::invalid_argument("could not convert to a number: '" + t + "'");
    return d;
  }
  throw std::invalid_argument("not a number");
}

// Bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw instead.
std::string dump_json(const Record& v) { return v.dump(-1, ' ', false, Record::error_handler_t::replace); }

Record as_list(const Record* v) {
  if (v && v->is_array()) return *v;
  return Record::array();
}

}  // namespace brenmoor::app::jobs::detail
