#pragma once
// The one bound on what uploads and the unpacking of uploads hold in the staging folder, shared by
// the whole process: no holder keeps more than half of it, and the holders that are no
// administrator keep, all together, at most three quarters, so an administrator always finds room;
// among those, a holder past its fair part (an eighth) leaves that part free, so a further user
// always finds room too.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brenmoor::util {

class StagingBudget {
 public:
  //! The bound in bytes; lowering it below what is held refuses new takes until enough is given back.
  void set_limit(std::uintmax_t bytes);
  std::uintmax_t limit() const;
  //! Takes `bytes` for `holder`; false (nothing taken) when the bound, the holder's share (half of
  //! the bound) or, for a holder that is no administrator, what all such holders may keep together
  //! would be exceeded.
  bool reserve(const std::string& holder, std::uintmax_t bytes);
  //! The most one holder may keep: half of the bound. A single upload larger than this can never fit.
  std::uintmax_t share() const;
  //! What `holder` may still take now, by every rule reserve() applies.
  std::uintmax_t room_for(const std::string& holder) const;
  //! Gives back `bytes` of `holder` (never more than it holds).
  void release(const std::string& holder, std::uintmax_t bytes);
  //! Bytes held in all.
  std::uintmax_t held() const;

 private:
  mutable std::mutex mutex_;
  std::uintmax_t limit_ = std::uintmax_t{4} << 30;
  std::uintmax_t held_ = 0;
  std::uintmax_t held_by_others_ = 0;  // by holders that are no administrator
  std::map<std::string, std::uintmax_t> held_by_;
  std::uintmax_t room_locked(const std::string& holder) const;
};

//! The process's budget, the one every upload and unpacking takes from.
StagingBudget& staging_budget();

//! The holder name of a signed-in user's share; an administrator's share is one of the room the
//! others cannot take.
std::string staging_holder_of_user(std::string_view user, bool administrator = false);
//! Whether `holder` names an administrator's share.
bool staging_holder_is_administrator(std::string_view holder);

//! A holder's take from the budget that grows with a file as it is written, in steps, and is given
//! back whole when the claim ends (or by release()). Safe to use from several threads.
class StagingClaim {
 public:
  static constexpr std::uintmax_t STEP = std::uintmax_t{4} << 20;

  explicit StagingClaim(std::string holder, StagingBudget& budget = staging_budget());
  ~StagingClaim();
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;

  //! Makes the claim cover `bytes` (a whole step ahead where the budget allows); false when the
  //! budget cannot cover them, keeping what was held.
  bool cover(std::uintmax_t bytes);
  //! The most the claim can cover now: what it holds and what its holder may still take.
  std::uintmax_t coverable() const;
  //! Gives back everything held.
  void release();
  std::uintmax_t held() const;

 private:
  StagingBudget& budget_;
  const std::string holder_;
  mutable std::mutex mutex_;
  std::uintmax_t held_ = 0;
};

}  // namespace brenmoor::util
