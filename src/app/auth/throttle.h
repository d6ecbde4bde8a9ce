#pragma once
// Failed sign-in throttle: at most a number of failures per key (client address, account) within a window.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmoor::app::auth {

inline constexpr int MAX_LOGIN_ATTEMPTS = 5;
inline constexpr double LOCKOUT_DURATION = 300.0;

class LoginThrottle {
 public:
  using Clock = std::function<double()>;  // wall clock, seconds since the epoch
  explicit LoginThrottle(Clock clock = {}, int max_attempts = MAX_LOGIN_ATTEMPTS,
                         double window = LOCKOUT_DURATION);
  //! (allowed, whole seconds until the address may try again; 0 when allowed).
  std::pair<bool, int> check_rate_limit(const std::string& ip_address);
  void record_login_attempt(const std::string& ip_address, bool success = false);
  //! Whether the key has a failure inside the window.
  bool has_failures(const std::string& key);
  //! Whole seconds until `key` may try again when it is slowed, else 0: past `free_attempts`
  //! failures inside the window, each further try waits `delay` seconds after the last failure,
  //! doubled for every failure past the free ones, at most `max_delay`.
  int slow_down(const std::string& key, int free_attempts, double delay, double max_delay);
  void set_clock_for_tests(Clock clock);
  void clear();

 private:
  double now();
  std::mutex mu_;
  Clock clock_;
  int max_attempts_;
  double window_;
  std::map<std::string, std::vector<double>> login_attempts_;
};

//! The process-wide sign-in throttle, keyed by account and client address together.
LoginThrottle& login_throttle();
//! The process-wide throttle of password-reset requests.
LoginThrottle& reset_request_throttle();
//! Failed sign-ins per user name (lower-cased) from every address: once over the limit, every try
//! of the account, from any address, waits ACCOUNT_SLOW_DOWN seconds after its last failure
//! (doubled for each further failure, at most ACCOUNT_SLOW_DOWN_MAX). Guesses from rotated
//! addresses are slowed to a few an hour while the owner still gets in after a short wait: the
//! account is slowed, never locked.
inline constexpr int MAX_ACCOUNT_ATTEMPTS = 10;
inline constexpr double ACCOUNT_SLOW_DOWN = 15.0;
inline constexpr double ACCOUNT_SLOW_DOWN_MAX = 240.0;
//! The account's failures count for an hour: about 25 guesses an hour at most, however many
//! addresses they come from.
inline constexpr double ACCOUNT_WINDOW = 3600.0;
LoginThrottle& account_login_throttle();
//! Reset requests per e-mail address (lower-cased).
LoginThrottle& reset_account_throttle();
//! Wrong own passwords of a signed-in user (archive-key reveal, migration package, the current
//! password of a password change), keyed by account and address; apart from the sign-in throttle.
LoginThrottle& password_check_throttle();

//! Who tries to sign in: the account (lower-cased), the client address and, when the browser
//! holds a valid device cookie for that account, its device id.
struct SignInClient {
  std::string account;
  std::string address;
  std::optional<std::string> device;
};
enum class SignInOutcome { success, wrong_password, refused };
//! (allowed, whole seconds to wait) for a sign-in. A browser with a device cookie is slowed only by
//! its own failures. Any other client is slowed by the failures of its address for the account
//! and, once the account is slowed, by the account's wait when its address failed for the account
//! too; a client that never failed is not slowed by anyone else's failures.
std::pair<bool, int> check_sign_in(const SignInClient& client);
//! Records a sign-in's outcome: a wrong password and a refused try count for the client's device
//! (or address) and for the account; a success clears the client's own failures only, so a
//! guesser stays slowed when the owner gets in.
void record_sign_in(const SignInClient& client, SignInOutcome outcome);

}  // namespace brenmoor::app::auth
