/*
 * Slows password guessing by counting failed tries per key in memory, within a sliding time
 * window. check_sign_in runs before the password check and record_sign_in after it, with the same
 * SignInCheck, because a try may already have been counted in advance. One throttle refuses an
 * account and address pair outright, another makes the whole account wait longer and longer. Each
 * LoginThrottle guards its map with its own mutex, and the counts are gone after a restart.
 */
#include "app/auth/throttle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brenmoor::app::auth {

LoginThrottle::LoginThrottle(Clock clock, int max_attempts, double window)
    : clock_(std::move(clock)), max_attempts_(max_attempts), window_(window) {}

// An empty clock_ means system time. Reads clock_, so callers hold mu_.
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
  // A failure exactly window_ seconds old is dropped: with 300, one aged 299.9 still counts and
  // one aged 300 does not.
  std::erase_if(times, [&](double x) { return !(t - x < window_); });
  if (times.empty()) {
    login_attempts_.erase(it);
    return {true, 0};
  }
  const auto n = static_cast<int>(times.size());
  if (n >= max_attempts_) {
    // Open again once fewer than the limit remain: when the (n - limit + 1)-th oldest ages out.
    std::vector<double> sorted = times;
    // The wall clock can be set back, so the stored order need not be the time order.
    std::sort(sorted.begin(), sorted.end());
    // With a limit of 5 and 7 failures this takes sorted[2]: once the third oldest expires, four
    // remain. If it is 100 seconds old, the wait is 200. Fractions are cut off, so a refusal can
    // carry 0; test the flag, not the wait.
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
  record_locked(ip_address, now());
}

// Needs mu_ held, since the mutex is not recursive.
void LoginThrottle::record_locked(const std::string& key, double t) {
  // Keys are chosen by the client: forget expired ones before the table grows without bound.
  if (login_attempts_.size() > 10000)
    std::erase_if(login_attempts_, [&](const auto& kv) { return kv.second.empty() || !(t - kv.second.back() < window_); });
  auto& times = login_attempts_[key];
  times.push_back(t);
  // Keeps at most twice the limit per key. For the account throttle that is 20, and its wait is
  // already at the maximum from 15 failures on, so dropping older ones does not shorten it.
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
  return slow_down_locked(key, free_attempts, delay, max_delay, now());
}

// Needs mu_ held. Counts the failures inside the window without removing old ones; the wait runs
// from the newest.
int LoginThrottle::slow_down_locked(const std::string& key, int free_attempts, double delay, double max_delay,
                                    double t) {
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
  // With 10 free, 15 seconds delay and a maximum of 300: 10 failures wait 15, 12 wait 60, and 15
  // reach 480, cut to 300. The loop stops at the maximum, so `wait` cannot overflow.
  for (int i = free_attempts; i < n && wait < max_delay; ++i) wait *= 2;
  wait = std::min(wait, max_delay);
  const double remaining = last + wait - t;
  // Rounded up, so 0.2 seconds left gives 1 and 0 really means the wait is over.
  return remaining > 0 ? static_cast<int>(std::ceil(remaining)) : 0;
}

std::pair<int, double> LoginThrottle::admit(const std::string& key, int free_attempts, double delay,
                                            double max_delay) {
  std::lock_guard lock(mu_);
  const double t = now();
  // A refused try is not recorded here, so asking again does not lengthen the wait.
  if (const int wait = slow_down_locked(key, free_attempts, delay, max_delay, t); wait > 0) return {wait, 0};
  record_locked(key, t);
  return {0, t};
}

void LoginThrottle::forget(const std::string& key, double at) {
  std::lock_guard lock(mu_);
  auto it = login_attempts_.find(key);
  if (it == login_attempts_.end()) return;
  auto& times = it->second;
  // Exact comparison works because `at` is the very value admit stored. std::next(x).base() turns
  // the reverse iterator into a forward one to the same element. If the entry is already gone,
  // nothing happens.
  if (auto x = std::find(times.rbegin(), times.rend(), at); x != times.rend()) times.erase(std::next(x).base());
  if (times.empty()) login_attempts_.erase(it);
}

LoginThrottle& login_throttle() {
  static LoginThrottle t;
  return t;
}

LoginThrottle& reset_request_throttle() {
  static LoginThrottle t;
  return t;
}

// Built with its own limit and window instead of the defaults; device keys are counted in here
// too.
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

// Text that does not parse as IPv6, including plain IPv4, is its own key.
std::string address_key(const std::string& address) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    // The last 4 of the 16 bytes hold the IPv4 address, so both spellings share one count.
    char v4[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4)) return v4;
    return address;
  }
  // Clearing the lower 8 bytes gives all addresses of a /64 the same text.
  std::fill(std::begin(a6.s6_addr) + 8, std::end(a6.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &a6, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

namespace {
std::string pair_key(const std::string& account, const std::string& address) {
  return account + '\n' + address_key(address);
}
// Shares the account throttle's map with the bare account names; the suffix keeps the two kinds of
// key apart.
std::string device_key(const std::string& account, const std::string& device) {
  return account + "\ndevice " + device;
}
//! A device cookie that has not failed since its sign-in: the owner's browser.
bool proven_device(const SignInClient& c) {
  // Device failures age out with that throttle's window, so an hour after its last failure the
  // device is proven again.
  return c.device && !account_login_throttle().has_failures(device_key(c.account, *c.device));
}
}  // namespace

SignInCheck check_sign_in(const SignInClient& client) {
  // Leaves `counted` empty, which tells record_sign_in that nothing was counted in advance.
  if (proven_device(client)) return {};
  // A device that failed is slowed as an unknown client, by the account alone: its own failures
  // never lock it, so a stolen cookie is no lever against its owner's browser.
  if (!client.device) {
    // Comes before admit, so a try refused for its own address adds no failure to the account.
    if (auto [allowed, wait] = login_throttle().check_rate_limit(pair_key(client.account, client.address)); !allowed)
      return {false, wait, false, std::nullopt};
  }
  // Counted before the password is checked: tries at the same moment cannot all pass as free.
  const auto [wait, at] = account_login_throttle().admit(client.account, MAX_ACCOUNT_ATTEMPTS, ACCOUNT_SLOW_DOWN,
                                                         ACCOUNT_SLOW_DOWN_MAX);
  if (wait > 0) return {false, wait, true, std::nullopt};
  return {true, 0, false, at};
}

void record_sign_in(const SignInClient& client, const SignInCheck& check, SignInOutcome outcome) {
  auto& account = account_login_throttle();
  if (outcome == SignInOutcome::success) {
    // Takes back only this try's advance count; earlier failures of the account stay.
    if (check.counted) account.forget(client.account, *check.counted);
    if (client.device)
      account.record_login_attempt(device_key(client.account, *client.device), true);
    else
      login_throttle().record_login_attempt(pair_key(client.account, client.address), true);
    return;
  }
  // Only a proven device arrives here uncounted. For the others admit has already added the
  // failure, and a second one would double it.
  if (outcome == SignInOutcome::wrong_password && !check.counted) account.record_login_attempt(client.account);
  if (client.device) {
    if (outcome == SignInOutcome::wrong_password) account.record_login_attempt(device_key(client.account, *client.device));
    return;
  }
  // A try the address's own wait refused keeps that wait going; the account's wait alone is no
  // failure of this address.
  if (outcome == SignInOutcome::refused && check.account_wide) return;
  // Recording refused tries moves the reopening time: a sixth entry makes the second oldest
  // failure, not the oldest, decide when the address may try again.
  login_throttle().record_login_attempt(pair_key(client.account, client.address));
}

}  // namespace brenmoor::app::auth
