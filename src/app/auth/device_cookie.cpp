/*
 * Issues and reads back a signed cookie that ties a random device id to an account, using the
 * session codec under a derived key. Both directions must derive that key alike, and callers must
 * spell the account the same way each time, since it is hashed for the name and compared exactly
 * on reading.
 */
#include "app/auth/device_cookie.h"

#include <cmath>
#include <stdexcept>

#include "app/core/web.h"
#include "util/crypto.h"

namespace brenmoor::app::auth {
namespace {

// A key of its own, so a device cookie never verifies as a session cookie nor the other way round.
std::string device_key(std::string_view installation_key) {
  if (installation_key.empty()) throw std::invalid_argument("device cookie signing key is empty");
  return util::hmac_sha256(installation_key, "brenmoor sign-in device");
}

}  // namespace

std::string device_cookie_name(const std::string& account) {
  // Hashing gives a fixed-length name of characters a cookie name allows, whatever the account
  // contains.
  return "signin_device_" + util::sha256_hex(account).substr(0, 16);
}

std::string issue_device_cookie(std::string_view installation_key, const std::string& account, double now) {
  const core::Json mark = {{"account", account},
                           {"device", util::hex_encode(util::random_bytes(16))},
                           {"expires", static_cast<long long>(now) + DEVICE_COOKIE_LIFETIME}};
  return core::encode_session(mark, device_key(installation_key));
}

std::optional<std::string> read_device_cookie(std::string_view installation_key, std::string_view value,
                                              const std::string& account, double now) {
  // Tested here because device_key throws on an empty key, while reading has to answer nullopt.
  if (installation_key.empty()) return std::nullopt;
  const core::Json mark = core::decode_session(value, device_key(installation_key));
  const auto a = mark.find("account"), d = mark.find("device"), e = mark.find("expires");
  // Presence and type are settled before the get calls below, which would throw on a mismatch.
  if (a == mark.end() || d == mark.end() || e == mark.end() || !a->is_string() || !d->is_string() ||
      !e->is_number_integer())
    return std::nullopt;
  if (a->get<std::string>() != account || d->get<std::string>().empty()) return std::nullopt;
  // The moment of expiry itself counts as expired; the negated form also refuses a NaN clock
  // value.
  if (!(now < static_cast<double>(e->get<long long>()))) return std::nullopt;
  return d->get<std::string>();
}

}  // namespace brenmoor::app::auth
