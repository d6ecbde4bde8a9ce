#include "storage/paths/root_form.h"

#include "util/text.h"

namespace brenmoor::storage {

bool is_smb_path(const std::string& path) {
  const std::string t = util::trim(path);
  if (t.rfind("\\\\", 0) == 0 || t.rfind("//", 0) == 0) return true;
  return util::lower_ascii(t).rfind("smb://", 0) == 0;
}

// Shares are the kind reached with a network login; folders use the service's own account.
bool takes_runtime_login(const std::string& root) { return is_smb_path(root); }

bool preferred_default_root(const std::string& root) { return is_smb_path(root); }

}  // namespace brenmoor::storage
