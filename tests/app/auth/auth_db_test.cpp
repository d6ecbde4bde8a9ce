/*
 * Tests audit rows, permission loading, the stored-role check and account creation by calling the
 * auth functions directly and reading the result back from PostgreSQL, with no HTTP in between.
 * ScratchMetadata creates the tables and then points the auth connector at them; the assertions
 * read through the scratch database object, which does not go through that connector. The
 * connector and the request addresses outlive a single call, so tests put them back before the
 * next step depends on them. Table-driven cases name the failing row in the assertion message.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/auth/audit.h"
#include "app/auth/db.h"
#include "app/auth/permissions.h"
#include "app/auth/users.h"
#include "auth_http_support.h"
#include "base/metadata_connection.h"

using namespace brenmoor::testing::auth;
namespace auth = brenmoor::app::auth;
using nlohmann::json;

namespace {
//! Points this area's connections at a scratch database with the given tables.
struct ScratchMetadata {
  // The tables are created before the connector is installed, so no auth call can reach a database
  // without them. A test with another table layout passes its own schema.
  explicit ScratchMetadata(const brenmoor::testing::ServerParams& pg, const char* schema = kFullSchema)
      : db(pg) {
    db.exec(schema);
    brenmoor::base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, db.name()};
    // The settings are captured by value because the connector is called long after this
    // constructor and its local variable are gone.
    auth::set_metadata_connector_for_tests([s] { return brenmoor::base::open_metadata_connection(s); });
  }
  // The body runs before the member db is destroyed, so the connector stops pointing at the
  // database before the database object goes away.
  ~ScratchMetadata() { auth::set_metadata_connector_for_tests({}); }
  brenmoor::testing::ScratchPgDatabase db;
};
}  // namespace

TEST(AuthAudit, RowsAsWritten) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchMetadata m(pg);
  // Reads one column of the newest row, newest meaning highest id. COALESCE turns SQL NULL into a
  // visible marker, which keeps NULL apart from an empty string. The name is spliced in as SQL
  // text, so it must be a column of audit_log.
  auto last = [&](const char* col) {
    return m.db.scalar(std::string("SELECT COALESCE(") + col +
                       "::text, '<null>') FROM audit_log ORDER BY id DESC LIMIT 1");
  };
  // A missing user is stored as NULL, while null details become an empty string and not NULL.
  auth::log_audit(std::nullopt, "login_failed", nullptr, false);
  EXPECT_EQ(last("details"), "");
  EXPECT_EQ(last("user_name"), "<null>");
  EXPECT_EQ(last("ip_address"), "<null>") << "outside a request no address";
  EXPECT_EQ(last("success"), "false");

  // The ordered type keeps baza, ok, n in that sequence; plain json would sort them to baza, n,
  // ok. The stored text has a blank after each colon and comma and keeps the Polish letter
  // unescaped.
  nlohmann::ordered_json details{{"baza", "sprzedaż"}, {"ok", true}, {"n", 3}};
  auth::set_request_client_address("192.0.2.7");
  auth::log_audit("jan", "backup", details);
  EXPECT_EQ(last("details"), "{\"baza\": \"sprzedaż\", \"ok\": true, \"n\": 3}");
  EXPECT_EQ(last("ip_address"), "192.0.2.7");
  auth::log_audit("jan", "backup", "plain", true, "198.51.100.2");
  EXPECT_EQ(last("ip_address"), "198.51.100.2") << "an explicit address wins";
  // The join makes sure the row is written before it is read. The request address set above
  // belongs to the main thread, so this row gets none.
  std::thread([] { auth::log_audit("worker", "restore"); }).join();
  EXPECT_EQ(last("user_name"), "worker");
  EXPECT_EQ(last("ip_address"), "<null>") << "another thread has no request address";
  auth::set_request_client_address(std::nullopt);

  // Request input never costs the row: too long a name is cut, a client address that is no IP
  // address is stored as the peer with the text cut into the details, bad bytes are replaced.
  EXPECT_NO_THROW(auth::log_audit(std::string(300, 'u'), "login"));
  EXPECT_EQ(last("user_name"), std::string(255, 'u'));
  auth::set_request_peer_address("127.0.0.1");
  // The 60 digits fit under the cut at 100 characters and are kept whole, while 300 letters are
  // cut to 100. Carriage return, line feed and the byte 0xff each become one question mark. The
  // expected literal is split between its two question marks because together with the next sign
  // they would spell a trigraph.
  struct AddressCase {
    std::string sent, stored, details;
  } address_cases[] = {
      {"203.0.113.9", "203.0.113.9", "x"},
      {"2001:db8::1", "2001:db8::1", "x"},
      {std::string(60, '1'), "127.0.0.1", "x [client address: " + std::string(60, '1') + "]"},
      {std::string(300, 'a'), "127.0.0.1", "x [client address: " + std::string(100, 'a') + "]"},
      {"1.2.3.4\r\n<script>\xff", "127.0.0.1", "x [client address: 1.2.3.4?" "?<script>?]"},
      {"zażółć", "127.0.0.1", "x [client address: zażółć]"},
  };
  for (const auto& c : address_cases) {
    auth::log_audit("jan", "login", "x", true, c.sent);
    EXPECT_EQ(last("ip_address"), c.stored) << c.sent;
    EXPECT_EQ(last("details"), c.details) << c.sent;
  }
  auth::set_request_peer_address(std::nullopt);

  // No database: the row is lost, the caller goes on.
  const auto before = m.db.scalar("SELECT COUNT(*) FROM audit_log");
  // This connector fails before any SQL is sent, so the call below has to swallow the exception
  // itself. The row count taken beforehand shows that nothing was written.
  auth::set_metadata_connector_for_tests(
      []() -> std::unique_ptr<pqxx::connection> { throw std::runtime_error("down"); });
  EXPECT_NO_THROW(auth::log_audit("jan", "login"));
  brenmoor::base::MetadataConnectionSettings s{pg.host, pg.port, pg.user, pg.password, m.db.name()};
  auth::set_metadata_connector_for_tests([s] { return brenmoor::base::open_metadata_connection(s); });
  EXPECT_EQ(m.db.scalar("SELECT COUNT(*) FROM audit_log"), before);
}

// Whatever cannot be used as a permission object loads as an empty one: NULL, blanks, broken JSON,
// a JSON array, or a user without a row. The caller therefore gets an object in each case and no
// exception.
TEST(AuthAccounts, LoadUserPermissionsTable) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchMetadata m(pg);
  m.db.exec(
      "INSERT INTO users (username, password_hash, permissions) VALUES "
      "('null', 'x', NULL), ('blank', 'x', '   '), ('bad', 'x', '{not json'), ('list', 'x', '[1,2]'), "
      "('good', 'x', '{\"can_logs\": true}')");
  struct Case {
    const char* user;
    json expected;
  } cases[] = {{"null", json::object()}, {"blank", json::object()},   {"bad", json::object()},
               {"list", json::object()}, {"missing", json::object()}, {"good", {{"can_logs", true}}}};
  for (const auto& c : cases) EXPECT_EQ(auth::load_user_permissions(c.user), c.expected) << c.user;
  // The same user had a permission just before, so the empty result now comes from the dropped
  // column.
  m.db.exec("ALTER TABLE users DROP COLUMN permissions");
  EXPECT_EQ(auth::load_user_permissions("good"), json::object());
}

TEST(AuthAccounts, EffectiveAdminReadsStoredRole) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchMetadata m(pg);
  m.db.exec(
      "INSERT INTO users (username, password_hash, role) VALUES ('raised', 'x', ' Admin'), ('plain', 'x', "
      "'user')");
  // The stored role is ' Admin', so it is trimmed and lower-cased before the comparison, and it
  // outweighs the role user in the session.
  EXPECT_TRUE(auth::_effective_session_is_admin(json{{"user", "raised"}, {"role", "user"}}));
  EXPECT_FALSE(auth::_effective_session_is_admin(json{{"user", "plain"}, {"role", "user"}}));
  // Either source is enough: the session says admin here although the row says user. Without a
  // user name, as in the next check, the session role alone decides.
  EXPECT_TRUE(auth::_effective_session_is_admin(json{{"user", "plain"}, {"role", "admin"}}));
  EXPECT_FALSE(auth::_effective_session_is_admin(json{{"role", "user"}}));
}

TEST(AuthAccounts, AddUserOnThreeTableLayouts) {
  BRENMOOR_REQUIRE_PG(pg);
  struct Layout {
    const char* name;
    const char* schema;
    const char* row;  // what is stored, as text
  } layouts[] = {
      {"full", kFullSchema, "ola|user|false|{\"can_logs\": true}|ola@example.com"},
      {"no email",
       "CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, "
       "password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', blocked BOOLEAN DEFAULT false, "
       "permissions TEXT)",
       "ola|user|false|{\"can_logs\": true}|-"},
      {"minimal",
       "CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, "
       "password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user')",
       "ola|user|-|-|-"},
  };
  for (const auto& l : layouts) {
    ScratchMetadata m(pg, l.schema);
    auth::add_user("ola", "Ola-Pass-1!", "user", nlohmann::ordered_json{{"can_logs", true}},
                   " ola@example.com ");
    // A column the layout lacks makes the query throw and reads as a dash, so an absent column
    // differs from one holding NULL. No ordering is needed because the table holds a single row.
    auto col = [&](const char* c) {
      try {
        return m.db.scalar(std::string("SELECT COALESCE(") + c + "::text, '<null>') FROM users");
      } catch (...) {
        return std::string("-");
      }
    };
    std::string row = col("username") + "|" + col("role") + "|" + col("blocked") + "|" + col("permissions") +
                      "|" + col("email");
    EXPECT_EQ(row, l.row) << l.name;
    // This prefix marks a bcrypt hash with cost 12, so the password was hashed and not stored as
    // given.
    EXPECT_EQ(col("password_hash").substr(0, 7), "$2b$12$") << l.name;
    try {
      auth::add_user("ola", "Ola-Pass-1!");
      ADD_FAILURE() << l.name << ": a second row of one name was written";
    } catch (const brenmoor::metadata::db::Error& e) {
      // 23505 is PostgreSQL's unique violation: the duplicate is stopped by the UNIQUE constraint
      // and reaches the caller as a database error.
      EXPECT_EQ(e.sqlstate(), "23505") << l.name;
    }
  }
  ScratchMetadata m(pg);
  try {
    auth::add_user("weak", "abc");
    ADD_FAILURE() << "weak password accepted";
  } catch (const auth::WeakPasswordError& e) {
    EXPECT_STREQ(e.what(), "Weak password: The password must have at least 8 characters.");
  }
  // An empty permission object and a blank address are both stored as NULL. The final count of one
  // row also shows that the weak password was refused before anything was inserted.
  auth::add_user("blank", "Ola-Pass-1!", "user", nlohmann::ordered_json::object(), "   ");
  EXPECT_EQ(m.db.scalar("SELECT COALESCE(permissions, '<null>') || COALESCE(email, '<null>') FROM users"),
            "<null><null>");
  EXPECT_EQ(m.db.scalar("SELECT COUNT(*) FROM users"), "1");
}
