/*
 * Builds the two databases the migration tests run between, fills them with rows and reads them
 * back. SetUp applies the schema to each by pointing the process-wide metadata target at it, B
 * last, so B stays the target until TearDown resets it. The seed functions write plain SQL with
 * secrets passed through sealed(); tests read them back with opened() and compare whole states
 * with dump(). conn() binds a connection factory to one database, whatever the process-wide target
 * is.
 */
#include "migration_fixture.h"

#include <pqxx/pqxx>

#include "base/fernet.h"
#include "base/metadata_connection.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "util/crypto.h"

namespace brenmoor::installation_migration::testing {

namespace md = metadata;

namespace {
base::MetadataConnectionSettings settings_of(const brenmoor::testing::ServerParams& pg,
                                             const std::string& db) {
  return base::MetadataConnectionSettings{pg.host, pg.port, pg.user, pg.password, db};
}
void point_metadata_at(const brenmoor::testing::ServerParams& pg, const std::string& db) {
  md::db::set_metadata_server(settings_of(pg, db));
  md::db::set_metadata_database_name_for_tests(db);
}
}  // namespace

void TwoInstallations::SetUp() {
  // The macro brings `pg` into scope, so it has to stand before every line that uses it.
  BRENMOOR_REQUIRE_PG(pg);
  pg_ = pg;
  a_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg);
  b_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg);
  // The order matters: each pass moves the process-wide target, and the last one leaves it on B.
  for (auto* db : {a_.get(), b_.get()}) {
    point_metadata_at(pg, db->name());
    // A failure ends SetUp here; GoogleTest then skips the test body but still runs TearDown.
    ASSERT_TRUE(md::ensure_application_schema(true));
  }
  // The key must match the target, which is now B. Dropping the setting cache keeps values read
  // from an earlier database from being served for this one.
  md::set_process_master_key(kKeyB);
  md::_invalidate_setting_cache();
}

void TwoInstallations::TearDown() {
  md::db::set_metadata_server(std::nullopt);
  md::db::set_metadata_database_name_for_tests("Brenmoor");
  md::_invalidate_setting_cache();
}

// Hex digits hold no quote or backslash, so the literal can be pasted into an INSERT as it is.
// Encrypting the same text twice gives different literals, so compare secrets through opened().
std::string TwoInstallations::sealed(const std::string& key, const std::string& plain) {
  return "'\\x" + util::hex_encode(base::Fernet(key).encrypt(plain)) + "'::bytea";
}

// A wrong key and a malformed token both come back as the marker text, so a comparison fails with
// something readable instead of an exception ending the test.
std::string TwoInstallations::opened(const std::string& key, const std::string& bytea_hex) {
  try {
    return base::Fernet(key).decrypt(md::db::Conn::bytea(bytea_hex));
  } catch (const std::exception&) {
    return "<unreadable>";
  }
}

// Rows are sorted by their own JSON text, so their order on disk makes no difference; COALESCE is
// there because string_agg over no rows is NULL. Each listed table must exist. Sequence positions
// and written_backups are not covered.
std::string TwoInstallations::dump(brenmoor::testing::ScratchPgDatabase& db) {
  std::string out;
  for (const char* t : {"settings", "users", "db_servers", "repositories", "backup_plans",
                        "password_reset_tokens", "audit_log", "chart_cache"})
    out += std::string(t) + ": " +
           db.scalar(
               std::string(
                   "SELECT COALESCE(string_agg(row_to_json(x)::text, '|' ORDER BY row_to_json(x)::text), '') "
                   "FROM ") +
               t + " x") +
           "\n";
  return out;
}

// The settings are captured by value, so the factory outlives this call, and each use opens a new
// connection.
ConnFactory TwoInstallations::conn(brenmoor::testing::ScratchPgDatabase& db) {
  auto s = settings_of(pg_, db.name());
  return [s] { return brenmoor::metadata::db::Conn::open_at(s, base::transfer_limits()); };
}

void TwoInstallations::seed_source() {
  a_->exec(
      "INSERT INTO users (id, username, password_hash, role, email) VALUES "
      "(1, 'adam', '$2b$12$hashOfAdam', 'admin', 'adam@example.com'), (2, 'ola', '$2b$12$olaFromA', 'user', "
      "NULL), "
      "(7, 'żaneta', '$2b$12$hashOfZaneta', 'user', NULL)");
  a_->exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES "
      "(3, 'prod', 'postgres', 'db1', 5432, 'pg', " +
      sealed(kKeyA, "pw-prod") +
      "), "
      "(4, 'shop', 'mysql', 'db2', 3306, 'root', " +
      sealed(kKeyA, "pw-shop") + ")");
  // One repository of each kind the remapping tells apart: a local folder without a password, a
  // share and a bucket.
  a_->exec(
      "INSERT INTO repositories (id, name, path, username, password) VALUES "
      "(5, 'local', 'D:\\Backups', NULL, NULL), "
      "(6, 'nas', '\\\\nas\\share', 'u', " +
      sealed(kKeyA, "pw-nas") +
      "), "
      "(8, 'cloud', 's3://bucket/p', 'AK', " +
      sealed(kKeyA, "pw-s3") + ")");
  // Settings with different fates on import: pg_bin gives way to the target's own value unless
  // keeping is switched off, last_alert_level does not arrive, the other two do.
  a_->exec(
      "INSERT INTO settings (category, key, value) VALUES "
      "('app', 'pg_bin', " +
      sealed(kKeyA, "C:\\pg\\bin") +
      "), "
      "('smtp', 'password', " +
      sealed(kKeyA, "smtp-secret") +
      "), "
      "('alerts', 'last_alert_level', " +
      sealed(kKeyA, "critical") +
      "), "
      "('app', 'language', " +
      sealed(kKeyA, "pl") + ")");
  a_->exec(
      "INSERT INTO backup_plans (id, name, server_id, repository_id, last_run_at, created_at) VALUES "
      "(9, 'nightly', 3, 5, '2025-01-31 13:05:09', '2025-01-30 10:00:00.5')");
  a_->exec(
      "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES "
      "('live-token-of-adam', 1, now() + interval '1 hour')");
  a_->exec(
      "INSERT INTO audit_log (timestamp, user_name, action_type, details) VALUES "
      "('2025-01-31 13:05:09', 'adam', 'login', 'z Gdańska')");
}

// No user ids are given, so on a fresh database ola gets 1 and bartek 2, which the token row below
// relies on. Ola's id is adam's on A, and the name ola exists on both sides with another hash and
// role.
void TwoInstallations::seed_target() {
  b_->exec(
      "INSERT INTO users (username, password_hash, role) VALUES ('ola', '$2b$12$olaOnB', 'admin'), "
      "('bartek', '$2b$12$bartek', 'user')");
  b_->exec(
      "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES "
      "('token-of-bartek', 2, now() + interval '1 hour')");
  b_->exec("INSERT INTO settings (category, key, value) VALUES ('app', 'pg_bin', " +
           sealed(kKeyB, "/usr/lib/postgresql/15/bin") + ")");
  b_->exec("INSERT INTO db_servers (name, host, password) VALUES ('old', 'old-host', " +
           sealed(kKeyB, "old") + ")");
  b_->exec("INSERT INTO audit_log (user_name, action_type, details) VALUES ('ola', 'login', 'on B')");
}

}  // namespace brenmoor::installation_migration::testing
