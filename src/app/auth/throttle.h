#pragma once
// Failed sign-in throttle: at most MAX_LOGIN_ATTEMPTS failures per client address within LOCKOUT_DURATION.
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
  explicit LoginThrottle(Clock clock = {});
  //! (allowed, whole seconds until the address may try again; 0 when allowed).
  std::pair<bool, int> check_rate_limit(const std::string& ip_address);
  void record_login_attempt(const std::string& ip_address, bool success = false);
  void set_clock(Clock clock);
  void clear();

 private:
  double now();
  std::mutex mu_;
  Clock clock_;
  std::map<std::string, std::vector<double>> login_attempts_;
};

//! The process-wide sign-in throttle.
LoginThrottle& login_throttle();
//! The process-wide throttle of password-reset requests.
LoginThrottle& reset_request_throttle();

std::pair<bool, int> check_rate_limit(const std::string& ip_address);
void record_login_attempt(const std::string& ip_address, bool success = false);

}  // namespace brenmoor::app::auth
