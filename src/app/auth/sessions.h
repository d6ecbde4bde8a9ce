#pragma once
// Server-side sessions: the signed cookie carries a random session id and its issue time; the live
// sessions are rows of user_sessions (the id only as its SHA-256), so a session can be ended.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

inline constexpr const char* SESSION_ID = "sid";
inline constexpr const char* SESSION_ISSUED = "iat";

//! Idle and absolute lifetimes: the runtime options "session_idle_hours" (12) and
//! "session_max_age_days" (7).
std::chrono::seconds session_idle_limit();
std::chrono::seconds session_absolute_limit();

//! Writes a new session id and issue time into `session` and records the live session. Throws on a
//! database failure (the sign-in then fails instead of giving an unrevocable session).
void start_session(nlohmann::json& session, const std::string& username, long long user_id,
                   const std::string& client_address);
//! Ends the session the map names (logout). Never throws.
void end_session(const nlohmann::json& session);
//! Ends every session of `username` except `keep` (the acting session, when it is the user's own).
//! Returns false on a database failure (logged).
bool end_user_sessions(const std::string& username, const nlohmann::json* keep = nullptr);

//! What the store says about a session on this request.
struct LiveSession {
  bool live = false;
  long long user_id = 0;
  std::string role;             // normalised
  nlohmann::json permissions;   // null for administrators
};
//! Looks the session up with its account (idle and absolute limits, blocked or deleted user).
//! nullopt when the store cannot be read.
std::optional<LiveSession> look_up_session(const nlohmann::json& session);

}  // namespace brenmoor::app::auth
