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

std::uintmax_t StagingBudget::room_locked(const std::string& holder) const {
  // One holder keeps at most half of the bound, so one user's uploads never shut out the others;
  // those that are no administrator keep three quarters together, so two of them never shut out
  // the administrator.
  const auto share = limit_ / 2;
  const auto it = held_by_.find(holder);
  const std::uintmax_t mine = it == held_by_.end() ? 0 : it->second;
  std::uintmax_t room = std::min(limit_ - std::min(limit_, held_), share - std::min(share, mine));
  if (!staging_holder_is_administrator(holder)) {
    const auto others = limit_ - limit_ / 4;
    const auto free = others - std::min(others, held_by_others_);
    // A fair part (an eighth of the bound) stays free for one more user: past its own fair part a
    // holder grows only while that much is left, so no two users take a third one's upload.
    const auto fair = limit_ / 8;
    const auto own_part = fair - std::min(fair, mine);
    room = std::min(room, std::max(std::min(free, own_part), free - std::min(free, fair)));
  }
  return room;
}

bool StagingBudget::reserve(const std::string& holder, std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > room_locked(holder)) return false;
  held_ += bytes;
  if (!staging_holder_is_administrator(holder)) held_by_others_ += bytes;
  held_by_[holder] += bytes;
  return true;
}

std::uintmax_t StagingBudget::share() const {
  std::lock_guard lock(mutex_);
  return limit_ / 2;
}

std::uintmax_t StagingBudget::room_for(const std::string& holder) const {
  std::lock_guard lock(mutex_);
  return room_locked(holder);
}

void StagingBudget::release(const std::string& holder, std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_by_.find(holder);
  if (it == held_by_.end()) return;
  const auto given = std::min(it->second, bytes);
  held_ -= std::min(held_, given);
  if (!staging_holder_is_administrator(holder)) held_by_others_ -= std::min(held_by_others_, given);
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

std::string staging_holder_of_user(std::string_view user, bool administrator) {
  return (administrator ? "admin:" : "user:") + std::string(user);
}

bool staging_holder_is_administrator(std::string_view holder) { return holder.starts_with("admin:"); }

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

std::uintmax_t StagingClaim::coverable() const {
  std::lock_guard lock(mutex_);
  return held_ + budget_.room_for(holder_);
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
