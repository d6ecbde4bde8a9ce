/*
 * Keeps a database row for each signed-in session and decides on lookup whether the session map
 * still stands for a usable account. start_session stores the SHA-256 of a random id and puts the
 * id itself into the map; look_up_session hashes that id again to find the row, then checks the
 * limits, the user and the account. The end functions delete rows, which is what revokes a
 * session. Database work runs through with_sessions_table, which opens a connection per call and
 * creates the table when needed.
 */
#include "app/auth/sessions.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "app/auth/db.h"
#include "app/auth/internal.h"
#include "app/auth/permissions.h"
#include "metadata/runtime_settings.h"
#include "util/crypto.h"

namespace brenmoor::app::auth {

namespace {

// created_at carries the absolute limit and last_seen the idle one; both are set by the database
// clock.
constexpr const char* kCreateSessions =
    "CREATE TABLE IF NOT EXISTS user_sessions ("
    "session_hash VARCHAR(64) PRIMARY KEY, username VARCHAR(255) NOT NULL, user_id INTEGER, "
    "client_address VARCHAR(45), created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "last_seen TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* kSessionsIndex =
    "CREATE INDEX IF NOT EXISTS idx_user_sessions_username ON user_sessions (username)";
// last_seen is written at most this often per session.
constexpr int kTouchEverySec = 60;

// Spares the two CREATE statements after the first success. Set only after the commit, so a failed
// creation is tried again on the next call.
std::atomic<bool> g_table_ready{false};

void ensure_table(db::Conn& conn) {
  if (g_table_ready) return;
  db::Transaction tx(conn);
  tx.exec(kCreateSessions);
  tx.exec(kSessionsIndex);
  tx.commit();
  g_table_ready = true;
}

// Runs `op` on a fresh connection; a missing table (a database older than sessions) is created once
// and the step run again.
template <class Op>
auto with_sessions_table(Op op) {
  auto conn = open_metadata();
  ensure_table(conn);
  try {
    return op(conn);
  } catch (const db::Error& e) {
    // `op` may run twice, so it must be repeatable. The flag has to be cleared first, or
    // ensure_table would return without creating anything; an error from the second run goes to
    // the caller.
    if (!is_undefined_table(e)) throw;
    g_table_ready = false;
    ensure_table(conn);
    return op(conn);
  }
}

// The hash is taken over the hex text, not the raw bytes, exactly as start_session does. An id
// that is missing, not a string or not 64 characters long gives nullopt before any query.
std::optional<std::string> session_hash(const nlohmann::json& s) {
  auto it = s.find(SESSION_ID);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().size() != 64) return std::nullopt;
  return util::sha256_hex(it->get<std::string>());
}

// Zero, negative or unreadable options give the fallback, so a bad setting cannot make every
// session expire at once: 0 for session_idle_hours still means 12 hours.
long long limit_option(const char* key, long long fallback) {
  try {
    long long v = metadata::_opt_int(key, fallback);
    return v > 0 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::chrono::seconds session_idle_limit() { return std::chrono::hours(limit_option("session_idle_hours", 12)); }
std::chrono::seconds session_absolute_limit() {
  return std::chrono::hours(24 * limit_option("session_max_age_days", 7));
}

void start_session(nlohmann::json& s, const std::string& username, long long user_id,
                   const std::string& client_address) {
  // 32 bytes become 64 hex characters, the length session_hash insists on; change both together.
  const std::string sid = util::hex_encode(util::random_bytes(32));
  std::optional<std::string> address;
  // An address too long for the column is stored as NULL instead of failing the sign-in.
  if (!client_address.empty() && client_address.size() <= 45) address = client_address;
  with_sessions_table([&](db::Conn& conn) {
    db::Transaction tx(conn);
    tx.exec("INSERT INTO user_sessions (session_hash, username, user_id, client_address) VALUES ($1, $2, $3, $4)",
            {db::txt(util::sha256_hex(sid)), db::txt(username), db::num(user_id), db::maybe_txt(address)});
    // Sessions past their absolute limit are of no use to anyone.
    tx.exec("DELETE FROM user_sessions WHERE created_at < CURRENT_TIMESTAMP - make_interval(secs => $1)",
            {db::num(session_absolute_limit().count())});
    // The new row and the purge commit together. The purge goes by created_at only; a row that is
    // merely idle stays until it is looked up or reaches the absolute limit.
    tx.commit();
    return 0;
  });
  // Written only after the row is committed: if the database throws, the map is left as it was.
  s[SESSION_ID] = sid;
  s[SESSION_ISSUED] = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void end_session(const nlohmann::json& s) {
  auto hash = session_hash(s);
  if (!hash) return;
  try {
    with_sessions_table([&](db::Conn& conn) {
      db::Transaction tx(conn);
      tx.exec("DELETE FROM user_sessions WHERE session_hash=$1", {db::txt(*hash)});
      tx.commit();
      return 0;
    });
  } catch (const std::exception& e) {
    spdlog::warn("end_session: {}", e.what());
  }
}

bool end_user_sessions(const std::string& username, const nlohmann::json* keep) {
  std::string kept;
  // `keep` counts only when it belongs to `username`. An administrator ending another user's
  // sessions keeps none of them, and `kept` then equals no stored hash.
  if (keep)
    if (auto h = session_hash(*keep); h && session_user(*keep).value_or("") == username) kept = *h;
  try {
    with_sessions_table([&](db::Conn& conn) {
      db::Transaction tx(conn);
      tx.exec("DELETE FROM user_sessions WHERE username=$1 AND session_hash <> $2",
              {db::txt(username), db::txt(kept)});
      tx.commit();
      return 0;
    });
    return true;
  } catch (const std::exception& e) {
    spdlog::error("end_user_sessions: {}", e.what());
    return false;
  }
}

// Three answers: nullopt for a store that could not be read, live == false for a session that must
// not be used, and live == true with the account's current role and permissions.
std::optional<LiveSession> look_up_session(const nlohmann::json& s) {
  LiveSession out;
  auto user = session_user(s);
  auto hash = session_hash(s);
  if (!user || !hash) return out;  // no id: a cookie from before revocable sessions
  // A missing or unusable user id counts as 0, the same value the query gives for a NULL user_id.
  long long cookie_uid = 0;
  if (auto it = s.find(SESSION_USER_ID); it != s.end()) cookie_uid = detail::to_whole_number(*it).value_or(0);
  try {
    return with_sessions_table([&](db::Conn& tx) -> LiveSession {
    const auto idle = session_idle_limit().count();
    const auto absolute = session_absolute_limit().count();
    auto rows = tx.exec(
        "SELECT username, COALESCE(user_id, 0), "
        "EXTRACT(EPOCH FROM (CURRENT_TIMESTAMP - last_seen)), "
        "(created_at > CURRENT_TIMESTAMP - make_interval(secs => $2) AND "
        " last_seen > CURRENT_TIMESTAMP - make_interval(secs => $3)) "
        "FROM user_sessions WHERE session_hash=$1",
        {db::txt(*hash), db::num(absolute), db::num(idle)});
    // The row must agree with the map on both name and user id; otherwise the session is not live,
    // but the row stays.
    if (rows.empty() || rows[0][0].value_or("") != *user || db::as_int(rows[0][1]) != cookie_uid) return out;
    if (!db::as_bool(rows[0][3])) {
      tx.exec("DELETE FROM user_sessions WHERE session_hash=$1", {db::txt(*hash)});
      return out;
    }
    // A request 30 seconds after the last write changes nothing, one after 61 seconds does.
    // last_seen can thus lag by about a minute, and the idle limit may strike that much early.
    if (db::as_double(rows[0][2]) > kTouchEverySec)
      tx.exec("UPDATE user_sessions SET last_seen=CURRENT_TIMESTAMP WHERE session_hash=$1", {db::txt(*hash)});

    std::vector<db::Row> account;
    try {
      account = tx.exec("SELECT id, role, COALESCE(blocked, false), permissions FROM users WHERE username=$1",
                        {db::txt(*user)});
    } catch (const db::Error& e) {
      // SQLSTATE class 42 covers undefined columns, so a users table without blocked or
      // permissions is read as not blocked and without permissions.
      if (!is_class42(e)) throw;
      account = tx.exec("SELECT id, role, false, NULL::text FROM users WHERE username=$1", {db::txt(*user)});
    }
    if (account.empty()) {
      // The configured administrator signs in without a users row.
      if (cookie_uid != 0 || *user != detail::configured_username()) return out;
      out.live = true;
      out.role = "admin";
      out.permissions = nullptr;
      return out;
    }
    // Example: a session for id 17 is refused when the name now belongs to id 23. A session with
    // id 0 has no id to compare and takes over the row's.
    const auto& a = account[0];
    // A session of a deleted account must not carry over to a new account of the same name.
    if (db::as_bool(a[2]) || (cookie_uid != 0 && db::as_int(a[0]) != cookie_uid)) return out;
    out.live = true;
    out.user_id = db::as_int(a[0]);
    out.role = _normalized_role(a[1] ? *a[1] : "user");
    if (out.role.empty()) out.role = "user";
    if (out.role == "admin") {
      out.permissions = nullptr;
    } else {
      // Stays an empty object when the column is NULL, unparsable or not an object; null would
      // mark an administrator.
      out.permissions = nlohmann::json::object();
      if (a[3]) {
        auto parsed = nlohmann::json::parse(*a[3], nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) out.permissions = std::move(parsed);
      }
    }
    return out;
    });
  } catch (const std::exception& e) {
    spdlog::warn("session lookup: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace brenmoor::app::auth
