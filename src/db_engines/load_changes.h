#pragma once
// What a load changed in what its file asked for (an owner given to another role, a definer made
// INVOKER, a grant left out, a setting not applied): one typed entry per change, gathered while the
// load runs and read by the run that records it. Thread-safe: a parallel load adds side by side.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brenmoor::db_engines {

//! One change, in the words of the rule that made it.
struct LoadChange {
  std::string object;  // the object's kind and name as written ("FUNCTION public.f()"); empty: the database
                       // itself (its owner, its properties line, default privileges of no schema), which
                       // the run's record names "DATABASE <name>" by the name the user gave it
  std::uint64_t line = 0;  // its line in the script; 0: not known
  std::string text;        // what was changed, naming the role it ended with
  bool operator==(const LoadChange&) const = default;
};

class LoadChanges {
 public:
  void add(LoadChange change);
  //! Every change so far, in the order they were added.
  std::vector<LoadChange> list() const;

 private:
  mutable std::mutex lock_;
  std::vector<LoadChange> changes_;
};

}  // namespace brenmoor::db_engines
