/*
 * Checks a name and password at sign-in and creates user rows. verify_user asks the users table
 * first and turns to the configured administrator only when the name has no row or the stored data
 * cannot be used. add_user checks and hashes the password before it opens a connection. Both retry
 * with fewer columns when the users table lacks the newer ones.
 */
#include "app/auth/users.h"

#include <spdlog/spdlog.h>

#include "app/core/answer_text.h"
#include "app/auth/db.h"
#include "app/auth/internal.h"
#include "app/auth/passwords.h"
#include "app/auth/permission_edit.h"
#include "util/crypto.h"

namespace brenmoor::app::auth {

namespace {
// A hash of nothing anyone knows, checked for names without a row, so that an unknown name costs the
// same bcrypt work as a known one.
const std::string& dummy_hash() {
  // Made once, on the first call; hashing anew each time would add a second round of bcrypt work.
  static const std::string hash = hash_password(util::hex_encode(util::random_bytes(16)));
  return hash;
}
}  // namespace

VerifyResult verify_user(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return {};
  try {
    std::optional<std::string> name, hash, role;
    bool blocked = false;
    bool found = false;
    {
      // The inner block ends the connection's life before the slow bcrypt check; the values needed
      // later are copied out.
      auto tx = open_metadata();
      std::vector<db::Row> rows;
      bool with_blocked = true;
      try {
        rows = tx.exec(
            "SELECT username, password_hash, role, COALESCE(blocked, false) FROM users WHERE username=$1;",
            {db::txt(username)});
      } catch (const db::Error& e) {
        if (!is_class42(e)) throw;
        // The shorter query has no fourth column, so r[3] must not be read.
        with_blocked = false;
        rows = tx.exec("SELECT username, password_hash, role FROM users WHERE username=$1;", {db::txt(username)});
      }
      if (!rows.empty()) {
        found = true;
        const auto& r = rows[0];
        name = r[0].value_or("");
        hash = r[1].value_or("");
        role = r[2].value_or("");
        blocked = with_blocked && db::as_bool(r[3]);
      }
    }
    if (found) {
      // A malformed stored hash throws: the configured administrator below decides then.
      const bool ok = check_password(password, *hash);
      // A row is final: a wrong password or a block ends here, even when the name is also the
      // configured administrator's. The block is tested after the hash, so it costs the same work.
      if (!ok || blocked) return {};
      return {true, name, role->empty() ? std::string("user") : *role};
    }
  } catch (const std::exception& e) {
    spdlog::warn("verify_user: błąd odczytu użytkowników z bazy: {}", e.what());
  }
  // Reached without a row, after a failed read or after a malformed hash. The result is dropped;
  // only the time spent matters.
  try {
    (void)check_password(password, dummy_hash());
  } catch (const std::exception&) {
  }
  const auto cfg_user = detail::configured_username();
  const auto cfg_pass = detail::configured_password();
  // Without a configured password this way in is closed.
  if (cfg_pass == detail::UNSET_PASSWORD || cfg_pass.empty()) return {};
  // Both compared in full, in time that does not depend on where they differ.
  bool name_ok = util::constant_time_equal(username, cfg_user);
  // Computed before the && below, which would otherwise skip it for a wrong name.
  bool pass_ok = util::constant_time_equal(password, cfg_pass);
  if (name_ok && pass_ok) return {true, cfg_user, std::string("admin")};
  return {};
}

void add_user(const std::string& username, const std::string& password, const std::string& role,
              const std::optional<nlohmann::ordered_json>& permissions,
              const std::optional<std::string>& email) {
  auto [ok, message] = validate_password_strength(password);
  if (!ok) throw WeakPasswordError(core::ui_text("Weak password: ") + message);
  const std::string hash = hash_password(password);
  std::optional<std::string> perms_text;
  // Null or empty permissions are stored as NULL, which look_up_session reads as an empty object
  // for non-administrators.
  if (permissions && !permissions->is_null() && !permissions->empty())
    perms_text = serialize_permissions(*permissions);
  std::optional<std::string> mail;
  if (email) {
    auto t = detail::trim(*email);
    if (!t.empty()) mail = t;
  }
  auto conn = open_metadata();
  // Widest first; each step drops newer columns, and their values are then not stored.
  const char* attempts[] = {
      "INSERT INTO users (username, password_hash, role, blocked, permissions, email) VALUES ($1, $2, $3, "
      "false, $4, $5)",
      "INSERT INTO users (username, password_hash, role, blocked, permissions) VALUES ($1, $2, $3, false, "
      "$4)",
      "INSERT INTO users (username, password_hash, role) VALUES ($1, $2, $3)",
  };
  for (int i = 0; i < 3; ++i) {
    try {
      // A new transaction per attempt, because PostgreSQL refuses further statements in one that
      // has failed.
      db::Transaction tx(conn);
      std::vector<db::Param> params{db::txt(username), db::txt(hash), db::txt(role)};
      // The parameters must match the placeholders: five, four, then three.
      if (i <= 1) params.push_back(db::maybe_txt(perms_text));
      if (i == 0) params.push_back(db::maybe_txt(mail));
      tx.exec(attempts[i], params);
      tx.commit();
      return;
    } catch (const db::Error& e) {
      // Only class 42 errors lead to the next statement; others, such as a unique violation, are
      // thrown at once.
      if (i == 2 || !is_class42(e)) throw;
    }
  }
}

}  // namespace brenmoor::app::auth
