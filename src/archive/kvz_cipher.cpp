/*
 * Turns a configured key into the 32 raw bytes the cipher needs, and makes new keys as text. Text
 * keys go through a forgiving base64 decoder, first with the URL-safe characters allowed and
 * padding added, then, if that throws, as standard base64 with only the text's own padding. Raw
 * keys skip the decoding but must pass the same length check.
 */
#include <algorithm>
#include <string>

#include "archive/kvz_detail.h"
#include "base/served_text.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::archive {

namespace {

// The URL-safe mode adds - and _ to the standard alphabet instead of replacing + and /, so text in
// either style decodes.
int b64_value(unsigned char c, bool urlsafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (urlsafe && c == '-')) return 62;
  if (c == '/' || (urlsafe && c == '_')) return 63;
  return -1;
}

// The lenient decoding: foreign characters are skipped, a completing pad ends the text.
std::string lenient_b64(std::string_view text, bool urlsafe) {
  for (unsigned char c : text)
    if (c >= 0x80) throw InvalidValueError("string argument should contain only ASCII characters");
  std::string out;
  int quad = 0, pads = 0;
  std::uint32_t acc = 0;
  std::size_t data_chars = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Two data characters need two pads and three need one; a pad that comes earlier in a group
      // is skipped.
      if (quad >= 2 && quad + ++pads >= 4) {
        quad = 0;
        break;
      }
      continue;
    }
    int v = b64_value(c, urlsafe);
    if (v < 0) continue;
    pads = 0;
    ++data_chars;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++quad;
    // Each character adds 6 bits, so a byte is ready at the second, third and fourth: TWFu gives
    // 77, 97 and 110, the text Man.
    if (quad == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    if (quad == 3) out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    if (quad == 4) {
      out.push_back(static_cast<char>(acc & 0xFF));
      quad = 0;
      acc = 0;
    }
  }
  if (quad == 1)
    throw InvalidValueError("Invalid base64-encoded string: number of data characters (" +
                            std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw InvalidValueError("Incorrect padding");
  return out;
}

InvalidValueError length_error(std::size_t n) {
  return InvalidValueError(base::served_text("The key must have {size} bytes (it has {have})",
                                            {{"size", std::to_string(KEY_SIZE)}, {"have", std::to_string(n)}}));
}

}  // namespace

std::string _ensure_key(const ArchiveKey& key) {
  if (std::holds_alternative<std::monostate>(key))
    throw InvalidValueError("Brak klucza szyfrowania kopii zapasowych (backup_encryption_key)");
  if (const auto* b = std::get_if<KeyBytes>(&key)) {
    if (b->bytes.size() != KEY_SIZE) throw length_error(b->bytes.size());
    return b->bytes;
  }
  std::string text = util::trim(std::get<std::string>(key));
  std::string raw;
  try {
    // A 43-character key ends in a group of three; the first added pad completes it and decoding
    // stops there.
    raw = lenient_b64(text + "==", true);
  } catch (const InvalidValueError&) {
    raw = lenient_b64(text, false);
  }
  if (raw.size() != KEY_SIZE) throw length_error(raw.size());
  return raw;
}

std::string generate_key() {
  // 32 bytes encode to 43 characters plus one pad, which _ensure_key can do without.
  std::string text = util::base64url_encode(util::random_bytes(KEY_SIZE));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace brenmoor::archive
