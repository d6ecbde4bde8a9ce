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

}  // namespace brenmoor::util
