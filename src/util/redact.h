#pragma once
#include <string>
#include <string_view>

namespace brenmoor::util {

//! The text with secrets replaced by "***" before it leaves the panel (Gotify, webhooks): values of
//! password/secret/token/key assignments (`password=x`, `PGPASSWORD: x`, `"secret": "x"`), the
//! user-info part of URLs (`scheme://user:pass@host`), and the query of signed URLs
//! (X-Amz-Signature, X-Amz-Credential, Signature, sig, token ...). Other text is kept as it is; a
//! text over 8 KiB is cut to its first 8 KiB (and " …") first.
std::string redact_secrets(std::string_view text);

//! The text for a user who may not see this machine's folders: every absolute path (POSIX or UNC)
//! replaced by "…"; a text over 4 KiB is cut to its first 4 KiB (and " …") first.
std::string redact_paths(const std::string& text);

}  // namespace brenmoor::util
