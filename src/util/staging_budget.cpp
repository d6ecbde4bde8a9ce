#include "util/staging_budget.h"

#include <algorithm>
#include <utility>

namespace brenmoor::util {

void StagingBudget::set_limit(std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
}

std::uintmax_t StagingBudget::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

bool StagingBudget::reserve(const std::string& holder, std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  // One holder keeps at most half of the bound, so one user's uploads never shut out the others.
  const auto share = limit_ / 2;
  const auto it = held_by_.find(holder);
  const std::uintmax_t mine = it == held_by_.end() ? 0 : it->second;
  if (bytes > limit_ - std::min(limit_, held_) || bytes > share - std::min(share, mine)) return false;
  held_ += bytes;
  held_by_[holder] = mine + bytes;
  return true;
}

void StagingBudget::release(const std::string& holder, std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_by_.find(holder);
  if (it == held_by_.end()) return;
  const auto given = std::min(it->second, bytes);
  held_ -= std::min(held_, given);
  it->second -= given;
  if (it->second == 0) held_by_.erase(it);
}

std::uintmax_t StagingBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

StagingBudget& staging_budget() {
  static StagingBudget budget;
  return budget;
}

std::string staging_holder_of_user(std::string_view user) { return "user:" + std::string(user); }

StagingClaim::StagingClaim(std::string holder, StagingBudget& budget)
    : budget_(budget), holder_(std::move(holder)) {}

StagingClaim::~StagingClaim() { release(); }

bool StagingClaim::cover(std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes <= held_) return true;
  // A step ahead keeps the budget's lock rare; near the bound only what is written is taken.
  const std::uintmax_t ahead = (bytes / STEP + 1) * STEP;
  for (const auto want : {ahead - held_, bytes - held_}) {
    if (budget_.reserve(holder_, want)) {
      held_ += want;
      return true;
    }
  }
  return false;
}

void StagingClaim::release() {
  std::lock_guard lock(mutex_);
  if (held_ > 0) budget_.release(holder_, std::exchange(held_, 0));
}

std::uintmax_t StagingClaim::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace brenmoor::util
