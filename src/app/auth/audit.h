#pragma once
// The audit log: one audit_log row per security-relevant action. log_audit never throws.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

//! Writes one audit_log row. `details`: null gives "", a string is stored unchanged, anything else as
//! JSON text (", " and ": " separators, non-ASCII unescaped). Without `ip_address` the client address of
//! the request served on this thread is used, if any; an address that is no IP address is stored as
//! the request's peer, the text cut into the details. Texts are made valid UTF-8 and cut to their
//! columns, so request input never makes the insert fail. Failures are logged and swallowed.
void log_audit(const std::optional<std::string>& user_name, std::string_view action_type,
               const nlohmann::ordered_json& details = nullptr, bool success = true,
               const std::optional<std::string>& ip_address = std::nullopt);

//! The client address that log_audit uses on this thread; the request pipeline sets it per request.
void set_request_client_address(std::optional<std::string> address);
std::optional<std::string> request_client_address();
//! The TCP peer of the request on this thread: stored instead of a client address that is no IP address.
void set_request_peer_address(std::optional<std::string> address);
std::optional<std::string> request_peer_address();

//! JSON text with ", " / ": " separators; `ensure_ascii` writes non-ASCII as \u escapes.
std::string dump_spaced_json(const nlohmann::ordered_json& value, bool ensure_ascii);

}  // namespace brenmoor::app::auth
