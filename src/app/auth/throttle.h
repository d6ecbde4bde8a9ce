#pragma once
// Failed sign-in throttle: at most a number of failures per key (client address, account) within a window.
#include <functional>
#include <map>
#include <mutex>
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
  void set_clock(Clock clock);
  void clear();

 private:
  double now();
  std::mutex mu_;
  Clock clock_;
  int max_attempts_;
  double window_;
  std::map<std::string, std::vector<double>> login_attempts_;
};

//! The process-wide sign-in throttle.
LoginThrottle& login_throttle();
//! The process-wide throttle of password-reset requests.
LoginThrottle& reset_request_throttle();
//! Failed sign-ins per user name (lower-cased), beside the per-address limit: slows guessing one
//! account from many addresses, while its owner waits at most the window.
inline constexpr int MAX_ACCOUNT_ATTEMPTS = 10;
LoginThrottle& account_login_throttle();
//! Reset requests per e-mail address (lower-cased).
LoginThrottle& reset_account_throttle();

std::pair<bool, int> check_rate_limit(const std::string& ip_address);
void record_login_attempt(const std::string& ip_address, bool success = false);

}  // namespace brenmoor::app::auth
