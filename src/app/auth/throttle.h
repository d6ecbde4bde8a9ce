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
  //! slow_down and, when it gives 0, the try counted as a failure at once under the same lock, so
  //! tries at the same moment see each other: (0, the time it was counted at) or (wait, 0).
  std::pair<int, double> admit(const std::string& key, int free_attempts, double delay, double max_delay);
  //! Takes back the failure admit counted at `at` (the try turned out right).
  void forget(const std::string& key, double at);
  void set_clock_for_tests(Clock clock);
  void clear();

 private:
  double now();
  int slow_down_locked(const std::string& key, int free_attempts, double delay, double max_delay, double t);
  void record_locked(const std::string& key, double t);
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
//! of the account from a client that has not proven itself (no device cookie of a successful
//! sign-in, or one that failed since) waits ACCOUNT_SLOW_DOWN seconds after the account's last
//! failure, doubled for each further failure, at most ACCOUNT_SLOW_DOWN_MAX. Guesses from rotated
//! addresses are slowed to a few an hour while the owner's browser still gets in at once: the
//! account is slowed, never locked.
inline constexpr int MAX_ACCOUNT_ATTEMPTS = 10;
inline constexpr double ACCOUNT_SLOW_DOWN = 15.0;
inline constexpr double ACCOUNT_SLOW_DOWN_MAX = 300.0;
//! The account's failures count for an hour: at most 25 guesses in any hour (ten free, then 15,
//! 30, 60, 120, 240 s and 300 s apart), however many addresses they come from.
inline constexpr double ACCOUNT_WINDOW = 3600.0;
inline constexpr int ACCOUNT_GUESSES_PER_HOUR = 25;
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
//! What check_sign_in decided, handed back to record_sign_in.
struct SignInCheck {
  bool allowed = true;
  int wait = 0;  // whole seconds until the client may try again; 0 when allowed
  bool account_wide = false;  // the wait is the account's, not the client's own
  std::optional<double> counted;  // the account failure counted in advance for this try
};
//! The key an address counts under: itself, an IPv6 address by its /64 (one client holds them all),
//! an IPv4-mapped one as the IPv4 address.
std::string address_key(const std::string& address);
//! Whether a sign-in may go on. A browser holding a device cookie of a successful sign-in that has
//! not failed since is never slowed. Any other client (no cookie, or a cookie that failed) waits
//! for the failures of its address (its /64) for the account, then, once the account is past its
//! free failures, for the account's slow-down whatever its address. A try it lets through already
//! counts as a failure of the account (so tries at the same moment see each other) until
//! record_sign_in says it succeeded.
SignInCheck check_sign_in(const SignInClient& client);
//! Records a sign-in's outcome: a wrong password counts for the account and for the client's
//! address, or for its device when it has one (that device loses its exemption, nothing more); a
//! refused try counts for the address alone; a success clears the client's own failures only, so a
//! guesser stays slowed when the owner gets in.
void record_sign_in(const SignInClient& client, const SignInCheck& check, SignInOutcome outcome);

}  // namespace brenmoor::app::auth
