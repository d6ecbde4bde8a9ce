/*
 * Checks password strength, makes bcrypt hashes and verifies them. Making and verifying share
 * run_crypt: a new hash passes a freshly generated setting, while a check passes the stored hash
 * itself, whose leading part holds cost and salt. Hashes stored with another cost therefore still
 * verify after BCRYPT_COST changes.
 */
#include "app/auth/passwords.h"

#include <crypt.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/core/answer_text.h"
#include "util/crypto.h"

namespace brenmoor::app::auth {
namespace {
constexpr std::string_view SPECIALS = "!@#$%^&*()_+-=[]{}|;:,.<>?";

// Lets the length rule count characters instead of bytes: eight two-byte letters are 16 bytes but
// give 8 entries.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c);  // an invalid sequence counts as one (negative) character
  }
  return out;
}

// The 60 characters are 4 of prefix, 2 of cost, a "$", 22 of salt and 31 of digest.
bool bcrypt_shaped(std::string_view hash) {
  if (hash.size() != 60) return false;
  auto pre = hash.substr(0, 4);
  return pre == "$2a$" || pre == "$2b$" || pre == "$2y$";
}

std::string run_crypt(std::string_view password, const char* setting) {
  // crypt_data is tens of kilobytes large, so it goes on the heap, not the stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // A leading "*" marks libxcrypt's failure text, which must never be returned as if it were a
  // hash.
  if (!out || out[0] == '*') throw std::runtime_error("bcrypt failed");
  return out;
}
}  // namespace

std::pair<bool, std::string> validate_password_strength(std::optional<std::string_view> password) {
  if (!password || password->empty()) return {false, core::ui_text("The password cannot be empty.")};
  auto cps = code_points(*password);
  if (cps.size() < 8) return {false, core::ui_text("The password must have at least 8 characters.")};
  bool upper = false, lowerc = false, digit = false, special = false;
  for (UChar32 c : cps) {
    // An invalid sequence has counted towards the length but satisfies no character group.
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) upper = true;
    if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) lowerc = true;
    int nt = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (nt == U_NT_DECIMAL || nt == U_NT_DIGIT) digit = true;
    // The range test must come before the cast: U+0121 cut to one byte would be 0x21, which is
    // "!".
    if (c < 128 && SPECIALS.find(static_cast<char>(c)) != std::string_view::npos) special = true;
  }
  std::string missing;
  auto add = [&](bool ok, const char* item) {
    if (ok) return;
    if (!missing.empty()) missing += ", ";
    missing += core::ui_text(item);
  };
  add(upper, "an upper-case letter");
  add(lowerc, "a lower-case letter");
  add(digit, "a digit");
  add(special, "a special character (!@#$%^&*()_+-=[]{}|;:,.<>?)");
  if (missing.empty()) return {true, ""};
  return {false, core::ui_text("The password must contain: ") + missing};
}

std::string hash_password(std::string_view password) {
  // crypt reads a C string and would stop at the NUL, ignoring the rest of the password.
  if (password.find('\0') != std::string_view::npos) throw std::runtime_error("password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer and length 0, libxcrypt draws the random salt bytes from the system
  // itself.
  if (!crypt_gensalt_rn("$2b$", BCRYPT_COST, nullptr, 0, setting, sizeof setting))
    throw std::runtime_error("bcrypt salt generation failed");
  return run_crypt(password, setting);
}

bool check_password(std::string_view password, std::string_view hash) {
  if (!bcrypt_shaped(hash)) throw std::runtime_error("malformed password hash");
  if (password.find('\0') != std::string_view::npos) return false;
  std::string stored(hash);
  auto computed = run_crypt(password, stored.c_str());
  return util::constant_time_equal(computed, stored);
}

}  // namespace brenmoor::app::auth
