#pragma once
// What a repository root's written form says about it, for the layers below storage (the
// catalogue and its choice of a default root and login), which must not tell the kinds apart
// themselves. Pure text rules: no I/O, never throws.
#include <string>

namespace brenmoor::storage {

//! True for `\\...`, `//...` or `smb://...` (any case) after trimming.
bool is_smb_path(const std::string& path);

//! Whether a root without a stored login takes the runtime one (settings repo_user/repo_password).
bool takes_runtime_login(const std::string& root);
//! Whether a repository with this root comes before the others when a caller names none.
bool preferred_default_root(const std::string& root);

}  // namespace brenmoor::storage
