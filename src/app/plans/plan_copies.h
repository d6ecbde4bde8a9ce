#pragma once
// Copies of one new backup file into the further repositories of a plan.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenmoor::app::plans {

struct PlanCopyRequest {
  std::string db, file;
  std::optional<long long> server_id;
  bool native = false;      // the file lies in the database's "native" folder
  std::string stored_path;  // the backup record's own full path, when it has one
  std::optional<long long> primary;
  std::vector<std::optional<long long>> extras;
  //! Called before each copy with the further repository's name (monitor text).
  std::function<void(const std::string& repo_name)> on_copy;
  //! Called after each copy that was written and whose size matched, with the repository's name.
  std::function<void(const std::string& repo_name)> on_copied;
};

//! Copies the file from the primary into every further repository, each under a temporary name
//! renamed when whole, then compares its size with the source. A primary held in a bucket or on a
//! share is fetched into staging once. A further repository that resolves to the same place as the
//! primary (or as an earlier copy of this step) is not written. Returns one warning text per
//! repository that did not receive its copy; never throws.
std::vector<std::string> copy_to_further_repositories(const PlanCopyRequest& rq);

}  // namespace brenmoor::app::plans
