#pragma once
// The audit log: one audit_log row per security-relevant action. log_audit never throws.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

//! Writes one audit_log row. `details`: null gives "", a string is stored unchanged, anything else as
//! JSON text (", " and ": " separators, non-ASCII unescaped). Without `ip_address` the client address of
//! the request served on this thread is used, if any. Failures are logged as a warning and swallowed.
void log_audit(const std::optional<std::string>& user_name, std::string_view action_type,
               const nlohmann::ordered_json& details = nullptr, bool success = true,
               const std::optional<std::string>& ip_address = std::nullopt);

//! The client address that log_audit uses on this thread; the request pipeline sets it per request.
void set_request_client_address(std::optional<std::string> address);
std::optional<std::string> request_client_address();

//! JSON text with ", " / ": " separators; `ensure_ascii` writes non-ASCII as \u escapes.
std::string dump_spaced_json(const nlohmann::ordered_json& value, bool ensure_ascii);

}  // namespace brenmoor::app::auth
