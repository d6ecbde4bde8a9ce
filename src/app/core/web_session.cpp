// The session cookie codec: base64url(JSON) "." base64url(HMAC-SHA256(key, payload)), unpadded.
#include <stdexcept>

#include "app/core/web_internal.h"
#include "util/crypto.h"

namespace brenmoor::app::core {

namespace {

// A 32-byte MAC encodes to 44 characters ending in one '=', so 43 remain. Decoding relies on the
// stripping, since '=' fails is_b64url_text.
std::string unpadded_b64url(std::string_view bytes) {
  std::string s = util::base64url_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

bool is_b64url_text(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::string encode_session(const Json& session, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("session signing key is empty");
  // Invalid UTF-8 in a session string becomes U+FFFD here; the default handler would throw
  // instead.
  std::string payload = unpadded_b64url(session.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The MAC covers the encoded text, not the JSON, so decode_session can check it before decoding
  // anything.
  return payload + "." + unpadded_b64url(util::hmac_sha256(key, payload));
}

// Each rejection yields an empty object, so a caller cannot tell a bad cookie from an empty
// session.
Json decode_session(std::string_view value, std::string_view key) {
  auto dot = value.rfind('.');
  if (dot == std::string_view::npos || key.empty() || value.size() > kSessionCookieLimit) return Json::object();
  std::string_view payload = value.substr(0, dot);
  std::string_view mac_text = value.substr(dot + 1);
  // The signature is compared as text, so only the one encoding the panel writes is accepted.
  if (!is_b64url_text(payload) ||
      !util::constant_time_equal(mac_text, unpadded_b64url(util::hmac_sha256(key, payload))))
    return Json::object();
  // From here on the payload is known to have been signed with this key.
  auto raw = util::base64_decode(payload);
  if (!raw) return Json::object();
  auto parsed = detail::parse_json_bounded(*raw, kJsonDepthLimit);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

}  // namespace brenmoor::app::core
