#include "storage/paths/root_form.h"

#include "util/text.h"

namespace brenmoor::storage {

bool is_smb_path(const std::string& path) {
  const std::string t = util::trim(path);
  if (t.rfind("\\\\", 0) == 0 || t.rfind("//", 0) == 0) return true;
  return util::lower_ascii(t).rfind("smb://", 0) == 0;
}

std::string smb_share_key(const std::string& path) {
  if (!is_smb_path(path)) return "";
  std::string t = util::trim(path);
  if (util::lower_ascii(t).rfind("smb://", 0) == 0)
    t = t.substr(6);
  else
    t = t.substr(2);
  for (auto& ch : t)
    if (ch == '\\') ch = '/';
  auto first = t.find('/');
  std::string server = t.substr(0, first);
  std::string share;
  if (first != std::string::npos) {
    auto second = t.find('/', first + 1);
    share = t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  if (server.empty()) return "";
  return util::lower_ascii(server) + "/" + util::lower_ascii(share);
}

// Shares are the kind reached with a network login; folders use the service's own account.
bool takes_runtime_login(const std::string& root) { return is_smb_path(root); }

bool preferred_default_root(const std::string& root) { return is_smb_path(root); }

bool shares_login(const std::string& bound_root, const std::string& root) {
  const std::string key = smb_share_key(bound_root);
  return !key.empty() && key == smb_share_key(root);
}

}  // namespace brenmoor::storage
