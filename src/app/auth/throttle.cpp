#include "app/auth/throttle.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brenmoor::app::auth {

LoginThrottle::LoginThrottle(Clock clock, int max_attempts, double window)
    : clock_(std::move(clock)), max_attempts_(max_attempts), window_(window) {}

double LoginThrottle::now() {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void LoginThrottle::set_clock_for_tests(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void LoginThrottle::clear() {
  std::lock_guard lock(mu_);
  login_attempts_.clear();
}

std::pair<bool, int> LoginThrottle::check_rate_limit(const std::string& ip_address) {
  std::lock_guard lock(mu_);
  const double t = now();
  auto it = login_attempts_.find(ip_address);
  if (it == login_attempts_.end()) return {true, 0};
  auto& times = it->second;
  std::erase_if(times, [&](double x) { return !(t - x < window_); });
  if (times.empty()) {
    login_attempts_.erase(it);
    return {true, 0};
  }
  const auto n = static_cast<int>(times.size());
  if (n >= max_attempts_) {
    // Open again once fewer than the limit remain: when the (n - limit + 1)-th oldest ages out.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    int remaining = static_cast<int>(window_ - (t - sorted[static_cast<std::size_t>(n - max_attempts_)]));
    return {false, std::max(0, remaining)};
  }
  return {true, 0};
}

void LoginThrottle::record_login_attempt(const std::string& ip_address, bool success) {
  std::lock_guard lock(mu_);
  if (success) {
    login_attempts_.erase(ip_address);
    return;
  }
  const double t = now();
  // Keys are chosen by the client: forget expired ones before the table grows without bound.
  if (login_attempts_.size() > 10000)
    std::erase_if(login_attempts_, [&](const auto& kv) { return kv.second.empty() || !(t - kv.second.back() < window_); });
  auto& times = login_attempts_[ip_address];
  times.push_back(t);
  if (times.size() > static_cast<size_t>(max_attempts_) * 2) times.erase(times.begin());
}

bool LoginThrottle::has_failures(const std::string& key) {
  std::lock_guard lock(mu_);
  const double t = now();
  auto it = login_attempts_.find(key);
  return it != login_attempts_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](double x) { return t - x < window_; });
}

int LoginThrottle::slow_down(const std::string& key, int free_attempts, double delay, double max_delay) {
  std::lock_guard lock(mu_);
  const double t = now();
  auto it = login_attempts_.find(key);
  if (it == login_attempts_.end()) return 0;
  const auto& times = it->second;
  int n = 0;
  double last = 0;
  for (double x : times)
    if (t - x < window_) {
      ++n;
      last = std::max(last, x);
    }
  if (n < free_attempts) return 0;
  double wait = delay;
  for (int i = free_attempts; i < n && wait < max_delay; ++i) wait *= 2;
  wait = std::min(wait, max_delay);
  const double remaining = last + wait - t;
  return remaining > 0 ? static_cast<int>(std::ceil(remaining)) : 0;
}

LoginThrottle& login_throttle() {
  static LoginThrottle t;
  return t;
}

LoginThrottle& reset_request_throttle() {
  static LoginThrottle t;
  return t;
}

LoginThrottle& account_login_throttle() {
  static LoginThrottle t({}, MAX_ACCOUNT_ATTEMPTS, ACCOUNT_WINDOW);
  return t;
}

LoginThrottle& reset_account_throttle() {
  static LoginThrottle t;
  return t;
}

LoginThrottle& password_check_throttle() {
  static LoginThrottle t;
  return t;
}

namespace {
std::string pair_key(const std::string& account, const std::string& address) {
  return account + '\n' + address;
}
std::string device_key(const std::string& account, const std::string& device) {
  return account + "\ndevice " + device;
}
//! The key whose failures slow this client: its device when it has one, else its address.
std::string own_key(const SignInClient& c) {
  return c.device ? device_key(c.account, *c.device) : pair_key(c.account, c.address);
}
}  // namespace

std::pair<bool, int> check_sign_in(const SignInClient& client) {
  const std::string key = own_key(client);
  auto own = login_throttle().check_rate_limit(key);
  if (!own.first || client.device) return own;
  // The account from every address (a forwarded address a client rotates at will is no key alone)
  // slows only addresses that failed for it: a fresh address is never kept out by other guessers.
  if (!login_throttle().has_failures(key)) return {true, 0};
  if (const int wait = account_login_throttle().slow_down(client.account, MAX_ACCOUNT_ATTEMPTS, ACCOUNT_SLOW_DOWN,
                                                          ACCOUNT_SLOW_DOWN_MAX);
      wait > 0)
    return {false, wait};
  return {true, 0};
}

void record_sign_in(const SignInClient& client, SignInOutcome outcome) {
  const bool success = outcome == SignInOutcome::success;
  login_throttle().record_login_attempt(own_key(client), success);
  if (!success) account_login_throttle().record_login_attempt(client.account);
}

}  // namespace brenmoor::app::auth
