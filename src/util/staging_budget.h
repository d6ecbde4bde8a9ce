#pragma once
// The one bound on what uploads and the unpacking of uploads hold in the staging folder, shared by
// the whole process, with no holder keeping more than half of it.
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
  //! Takes `bytes` for `holder`; false (nothing taken) when the bound or the holder's share (half
  //! of the bound) would be exceeded.
  bool reserve(const std::string& holder, std::uintmax_t bytes);
  //! Gives back `bytes` of `holder` (never more than it holds).
  void release(const std::string& holder, std::uintmax_t bytes);
  //! Bytes held in all.
  std::uintmax_t held() const;

 private:
  mutable std::mutex mutex_;
  std::uintmax_t limit_ = std::uintmax_t{4} << 30;
  std::uintmax_t held_ = 0;
  std::map<std::string, std::uintmax_t> held_by_;
};

//! The process's budget, the one every upload and unpacking takes from.
StagingBudget& staging_budget();

//! The holder name of a signed-in user's share.
std::string staging_holder_of_user(std::string_view user);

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
