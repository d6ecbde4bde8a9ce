/*
 * Collects entries under one mutex; list returns a copy, so readers hold no lock while using it.
 */
#include "db_engines/load_changes.h"

namespace brenmoor::db_engines {

void LoadChanges::add(LoadChange change) {
  std::lock_guard lk(lock_);
  changes_.push_back(std::move(change));
}

std::vector<LoadChange> LoadChanges::list() const {
  std::lock_guard lk(lock_);
  return changes_;
}

}  // namespace brenmoor::db_engines
