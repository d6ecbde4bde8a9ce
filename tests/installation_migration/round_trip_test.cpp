// Export on A, apply on B: two real metadata databases with different master keys.
#include <gtest/gtest.h>

#include <sstream>

#include "base/fernet.h"
#include "installation_migration/internal.h"
#include "migration_fixture.h"
#include "util/subprocess.h"

namespace brenmoor::installation_migration::testing {
namespace {

std::string member_text(const std::string& zip_bytes) {
  // Loading proves the archive; the member text itself is re-serialised for inspection.
  return package_json_text(load_package_bytes(zip_bytes));
}

// Adds the two halves of a migration to the fixture. export_a reads A and loads the package back
// from its zip bytes, so the loader's checks run each time; apply_b proves A's key on the
// package's own samples and writes to B under B's key. Between the two, tests alter the package to
// provoke a refusal.
class MigrationRoundTrip : public TwoInstallations {
 protected:
  Json export_a() { return load_package_bytes(export_package(conn(*a_), "windows", "1.0.64", kKeyA).bytes); }
  // The source is exported as Windows, so a Docker target makes the local path change. "ola" is
  // the account that must survive when users are replaced; seed_target creates it on B.
  ApplyOptions docker_target(bool replace_users) {
    ApplyOptions o;
    o.target_distribution = "docker";
    o.target_default_backup = "/app/backups";
    o.target_app_settings = {{"pg_bin", "/usr/lib/postgresql/15/bin"}};
    o.replace_users = replace_users;
    o.applying_user = "ola";
    return o;
  }
  // The key proof runs first, so a MigrationError may come from it or from the apply; only the
  // message tells them apart.
  Json apply_b(const Json& pkg, const ApplyOptions& o) {
    return apply_package(pkg, conn(*b_), prove_fernet_key(kKeyA, collect_fernet_samples(pkg)),
                         base::Fernet(kKeyB), o);
  }
  // An apply that goes through gives "applied", which holds none of the expected message parts, so
  // a missing refusal fails the comparison. Exceptions of other types escape.
  std::string refusal(const Json& pkg, const ApplyOptions& o) {
    try {
      apply_b(pkg, o);
      return "applied";
    } catch (const MigrationError& e) {
      return e.what();
    }
  }
  std::string secret_b(const std::string& sql) { return opened(kKeyB, b_->scalar(sql)); }
  // B as pg_dump writes it (schema, rows and sequence positions), without the per-run restrict key.
  std::string pg_dump_b() {
    util::SubprocessOptions o;
    o.argv = {"pg_dump", "--no-owner", "-h", pg_.host, "-p", std::to_string(pg_.port), "-U", pg_.user, "-d",
              b_->name()};
    // The password goes through the environment, so it does not appear among the arguments.
    o.env = util::inherited_environment({{"PGPASSWORD", pg_.password}});
    auto r = util::run(std::move(o));
    // A failed pg_dump is recorded but does not end the helper. Two failed dumps could compare
    // equal, and then only this check fails the test.
    EXPECT_TRUE(r.ok()) << r.stderr_tail;
    std::istringstream in(r.stdout_text);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("\\restrict", 0) != 0 && line.rfind("\\unrestrict", 0) != 0) out += line + "\n";
    return out;
  }
};

TEST_F(MigrationRoundTrip, SecretsResealedPathsRemappedAndTargetRowsKeptWhereTheyMust) {
  seed_source();
  seed_target();
  // The key is passed with a blank and a line break around it, as it might be pasted, and the
  // export must still accept it.
  auto built = export_package(conn(*a_), "windows", "1.0.64", std::string(" ") + kKeyA + "\n");
  // A does hold a reset token, so 0 shows that the rows were left out, not that there were none.
  EXPECT_EQ(built.summary["tables"]["password_reset_tokens"], 0);
  const Json pkg = load_package_bytes(built.bytes);
  const std::string text = member_text(built.bytes);
  EXPECT_NE(text.find("z Gdańska"), std::string::npos);
  EXPECT_EQ(text.find("live-token-of-adam"), std::string::npos) << "reset tokens never travel";
  // Timestamps travel in ISO form; a fraction is written with six digits, so .5 becomes .500000.
  EXPECT_EQ(pkg["tables"]["backup_plans"][0]["last_run_at"], "2025-01-31T13:05:09");
  EXPECT_EQ(pkg["tables"]["backup_plans"][0]["created_at"], "2025-01-30T10:00:00.500000");
  EXPECT_TRUE(pkg["tables"]["repositories"][0]["password"].is_null());
  EXPECT_TRUE(pkg["tables"]["db_servers"][0]["password"].contains("__b64__"));

  Json result = apply_b(pkg, docker_target(true));
  // Only the drive path of repository 5 takes the default folder; the share and the bucket keep
  // theirs. The ids are strings because they are JSON object keys.
  EXPECT_EQ(result["repo_paths_applied"],
            Json::parse(R"({"5": "/app/backups", "6": "\\\\nas\\share", "8": "s3://bucket/p"})"));

  EXPECT_EQ(secret_b("SELECT password FROM db_servers WHERE id = 3"), "pw-prod");
  EXPECT_EQ(secret_b("SELECT password FROM db_servers WHERE id = 4"), "pw-shop");
  EXPECT_EQ(secret_b("SELECT password FROM repositories WHERE id = 6"), "pw-nas");
  EXPECT_EQ(secret_b("SELECT value FROM settings WHERE category = 'smtp' AND key = 'password'"),
            "smtp-secret");
  // B's stored value and the one in target_app_settings are the same text, so this shows that A's
  // path did not win, not which of the two was used.
  EXPECT_EQ(secret_b("SELECT value FROM settings WHERE category = 'app' AND key = 'pg_bin'"),
            "/usr/lib/postgresql/15/bin");
  EXPECT_EQ(secret_b("SELECT value FROM settings WHERE category = 'app' AND key = 'language'"), "pl");
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM settings WHERE category = 'alerts'"), "0");
  // B's own server "old" is gone: servers are replaced, not merged.
  EXPECT_EQ(b_->scalar("SELECT string_agg(name, ',' ORDER BY id) FROM db_servers"), "prod,shop");
  EXPECT_EQ(b_->scalar("SELECT last_run_at::text FROM backup_plans WHERE id = 9"), "2025-01-31 13:05:09");

  // Users replaced, the applying account kept as it was; the package's id 1 moved aside.
  EXPECT_EQ(b_->scalar("SELECT string_agg(username || ':' || role || ':' || password_hash, ',' ORDER BY "
                       "username) FROM users"),
            "adam:admin:$2b$12$hashOfAdam,ola:admin:$2b$12$olaOnB,żaneta:user:$2b$12$hashOfZaneta");
  // Ola keeps id 1, which adam had on A, so adam had to get another one. The package's own ola
  // row, with role "user", changed nothing.
  EXPECT_EQ(b_->scalar("SELECT id FROM users WHERE username = 'ola'"), "1");
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM password_reset_tokens"), "0");
  // The audit log grew: B's own row first, A's appended.
  EXPECT_EQ(b_->scalar("SELECT string_agg(user_name || ':' || details, ',' ORDER BY id) FROM audit_log"),
            "ola:on B,adam:z Gdańska");
  // Sequences continue after the package ids.
  EXPECT_EQ(b_->scalar("INSERT INTO db_servers (name) VALUES ('next') RETURNING id"), "5");
  EXPECT_EQ(b_->scalar("INSERT INTO backup_plans (name) VALUES ('next') RETURNING id"), "10");
}

// The record of the backups an installation wrote travels with it, appended beside the target's own
// and never twice: a moved installation still proves its backups its own.
TEST_F(MigrationRoundTrip, TheRecordOfWrittenBackupsTravelsAndIsAppendedOnce) {
  seed_source();
  seed_target();
  const char* insert =
      "INSERT INTO written_backups (server_id, repository_id, database_name, file_name, size_bytes, sha256) "
      "VALUES ";
  a_->exec(std::string(insert) + "(3, 5, 'shop', 'shop_2025-01-31_13-05-09.kvz', 4096, repeat('a', 64))");
  b_->exec(std::string(insert) + "(1, 1, 'crm', 'crm_2025-02-01_10-00-00.kvz', 100, repeat('b', 64))");
  const Json pkg = export_a();
  ASSERT_EQ(pkg["tables"]["written_backups"].size(), 1u) << pkg["tables"].dump();
  // The second round meets the row the first one added. Users are not replaced here, as the record
  // does not depend on them.
  for (int round = 0; round < 2; ++round) apply_b(pkg, docker_target(false));
  // Sorted by id, B's own row stands first and A's follows a single time after both rounds.
  EXPECT_EQ(b_->scalar("SELECT string_agg(server_id || ':' || database_name || ':' || file_name || ':' || "
                       "size_bytes || ':' "
                       "|| left(sha256, 1), ',' ORDER BY id) FROM written_backups"),
            "1:crm:crm_2025-02-01_10-00-00.kvz:100:b,3:shop:shop_2025-01-31_13-05-09.kvz:4096:a");
}

TEST_F(MigrationRoundTrip, UsersStayUnlessReplacingIsAskedFor) {
  seed_source();
  seed_target();
  // Sorted by id and including the hash, so a user who was overwritten or moved in the order would
  // show up.
  const std::string users_before =
      b_->scalar("SELECT string_agg(username || password_hash, ',' ORDER BY id) FROM users");
  Json result = apply_b(export_a(), docker_target(false));
  EXPECT_EQ(result["users_replaced"], false);
  EXPECT_EQ(b_->scalar("SELECT string_agg(username || password_hash, ',' ORDER BY id) FROM users"),
            users_before);
  // As the users stay, so must their reset tokens; replacing the users empties this table.
  EXPECT_EQ(b_->scalar("SELECT token FROM password_reset_tokens"), "token-of-bartek");
}

TEST_F(MigrationRoundTrip, RefusalsLeaveTheTargetUnchanged) {
  seed_source();
  seed_target();
  const Json good = export_a();
  const std::string before = dump(*b_);

  // The proof and the other secrets still open with key A, so the key check passes and it is the
  // apply that meets a secret it cannot reseal. Index 1 is server 4, which the message must name.
  Json third_key_secret = good;
  third_key_secret["tables"]["db_servers"][1]["password"] =
      Json{{"__b64__", *_b64(base::Fernet(kKeyC).encrypt("x"))}};
  Json duplicate_plan = good;
  duplicate_plan["tables"]["backup_plans"].push_back(good["tables"]["backup_plans"][0]);
  Json unknown_column = good;
  unknown_column["tables"]["repositories"][2]["colour"] = "blue";

  struct Case {
    std::string name;
    Json pkg;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"secret of a third key", third_key_secret, "nothing was applied: db_servers #4 (shop) password"},
      {"duplicate id halfway", duplicate_plan, "Import failed on table backup_plans: "},
      {"column the target lacks", unknown_column, "Import failed on table repositories: "},
  };
  // One `before` serves all cases because each has to leave B untouched; a case that changes rows
  // makes the later ones fail too.
  for (const auto& c : cases) {
    EXPECT_NE(refusal(c.pkg, docker_target(true)).find(c.message_part), std::string::npos) << c.name;
    EXPECT_EQ(dump(*b_), before) << c.name;
  }

  // The preview was made with another default folder: it sends repository 5 to "/srv/elsewhere",
  // while this apply would choose "/app/backups". The mismatch must be refused, so that nothing
  // other than what was previewed gets written.
  ApplyOptions changed = docker_target(true);
  changed.expected_remap = preview_remap(good, "docker", "/srv/elsewhere");
  EXPECT_NE(refusal(good, changed).find("run the preview again"), std::string::npos);
  EXPECT_EQ(dump(*b_), before);
}

// A failure after the apply has emptied tables and written rows leaves the target exactly as it
// was: rows, sequence positions and all. The cases fail late (after the clear, after the
// inserts, after the sequences were moved), so only the one transaction can undo them.
TEST_F(MigrationRoundTrip, AFailureHalfwayLeavesTheTargetByteIdentical) {
  seed_source();
  seed_target();
  const Json good = export_a();
  Json bad_audit = good;  // audit rows come last, after the sequences were reset
  bad_audit["tables"]["audit_log"][0]["colour"] = "blue";
  Json duplicate_plan = good;
  duplicate_plan["tables"]["backup_plans"].push_back(good["tables"]["backup_plans"][0]);

  struct Case {
    std::string name;
    Json pkg;
    std::string setup;  // SQL on B before the apply
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"audit row the target cannot take", bad_audit, "", "Import failed on table audit_log: "},
      {"duplicate id halfway", duplicate_plan, "", "Import failed on table backup_plans: "},
      // TRUNCATE refused, then DELETE refused on one table: its old rows would stay beside the
      // new ones, so nothing may be applied at all.
      {"a table that cannot be emptied", good,
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'kept'; END$$;"
       "CREATE TRIGGER no_truncate BEFORE TRUNCATE ON db_servers EXECUTE FUNCTION refuse();"
       "CREATE TRIGGER no_delete BEFORE DELETE ON db_servers FOR EACH ROW EXECUTE FUNCTION refuse();",
       "Could not empty table db_servers, so nothing was applied: "},
  };
  // A failure no statement made (a cell that cannot be written out) after the clear and the
  // inserts: the transaction is still undone, never committed.
  Json bad_cell = good;
  // A lone 0xff byte is not UTF-8: the value can be held in a Json but not written out as text, so
  // the exception comes from the program and not from the server.
  bad_cell["tables"]["audit_log"][0]["details"] = Json{{"note", std::string("\xff")}};
  const std::string untouched = pg_dump_b();
  // Any exception type will do here. refusal() would not fit, as it handles only MigrationError.
  EXPECT_ANY_THROW(apply_b(bad_cell, docker_target(true)));
  EXPECT_EQ(pg_dump_b(), untouched) << "a failure outside SQL";
  for (const auto& c : cases) {
    // The setup runs before the snapshot because pg_dump also prints functions and triggers. Its
    // case has to stay last: the triggers remain on B and would stop any later case at emptying
    // db_servers.
    if (!c.setup.empty()) b_->exec(c.setup);
    const std::string before = pg_dump_b();
    EXPECT_NE(refusal(c.pkg, docker_target(true)).find(c.message_part), std::string::npos) << c.name;
    EXPECT_EQ(pg_dump_b(), before) << c.name;
  }
  EXPECT_EQ(b_->scalar("SELECT string_agg(name, ',' ORDER BY id) FROM db_servers"), "old");
}

TEST_F(MigrationRoundTrip, ThirdKeyAndTamperedArchiveAreRefused) {
  seed_source();
  const std::string zip = export_package(conn(*a_), "windows", "1.0.64", kKeyA).bytes;
  const Json pkg = load_package_bytes(zip);
  // EXPECT_THROW checks only the type, so the inner handler compares the text and throws again.
  EXPECT_THROW(
      {
        try {
          prove_fernet_key(kKeyC, collect_fernet_samples(pkg));
        } catch (const MigrationError& e) {
          EXPECT_STREQ(e.what(), _FERNET_UNLOCK_HINT);
          throw;
        }
      },
      MigrationError);
  std::string tampered = zip;
  // With the 12-letter member name a plain zip header ends at byte 42, so 40 plus a third of the
  // size falls into the compressed data. One flipped bit there must be enough for a refusal.
  tampered[40 + tampered.size() / 3] ^= 0x01;
  EXPECT_THROW(load_package_bytes(tampered), MigrationError);
}

TEST_F(MigrationRoundTrip, ForeignKeysFromOutsideTablesStopTheApply) {
  seed_source();
  seed_target();
  // The table lies outside the package's list but points at one inside it. With ON DELETE CASCADE,
  // emptying repositories would take the note along, so the apply has to stop before it clears
  // anything.
  b_->exec(
      "CREATE TABLE repo_notes (id SERIAL PRIMARY KEY, repository_id INTEGER REFERENCES repositories(id) "
      "ON DELETE CASCADE, note TEXT)");
  b_->exec("INSERT INTO repositories (id, name, path) VALUES (50, 'mine', '/app/backups/mine')");
  b_->exec("INSERT INTO repo_notes (repository_id, note) VALUES (50, 'keep me')");
  const std::string before = dump(*b_);
  EXPECT_NE(refusal(export_a(), docker_target(true)).find("repo_notes → repositories"), std::string::npos);
  EXPECT_EQ(dump(*b_), before);
  // dump() does not read repo_notes, so the note is checked on its own.
  EXPECT_EQ(b_->scalar("SELECT note FROM repo_notes"), "keep me");
}

TEST_F(MigrationRoundTrip, OverridesApplyOnlyWhereTheyNameAListedRepositoryWithAPath) {
  seed_source();
  ApplyOptions o = docker_target(false);
  // A blank override counts as none, so 5 takes the remapped default; the one for 6 is trimmed and
  // used; 99 names no repository in the package and leaves no trace in the result.
  o.repo_path_overrides = Json::parse(R"({"5": "  ", "6": " /srv/nas-mount ", "99": "/srv/none"})");
  Json result = apply_b(export_a(), o);
  EXPECT_EQ(result["repo_paths_applied"],
            Json::parse(R"({"5": "/app/backups", "6": "/srv/nas-mount", "8": "s3://bucket/p"})"));
  EXPECT_EQ(b_->scalar("SELECT string_agg(id || '=' || path, ',' ORDER BY id) FROM repositories"),
            "5=/app/backups,6=/srv/nas-mount,8=s3://bucket/p");
}

TEST_F(MigrationRoundTrip, APackageWithoutTablesEmptiesTheConfigurationButKeepsMachineSettings) {
  seed_target();
  b_->exec("DROP TABLE chart_cache");  // a missing table of the list is passed over
  // There is no "tables" entry at all. The proof is needed even so, because a key cannot be proven
  // without at least one sample.
  Json pkg = Json{{"format", PACKAGE_FORMAT},
                  {"package_version", 1},
                  {"fernet_proof", {{"__b64__", *_b64(base::Fernet(kKeyA).encrypt("proof"))}}}};
  Json result = apply_b(pkg, docker_target(false));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM db_servers"), "0");
  // The setting that belongs to the machine is the one row left, still readable with B's key.
  EXPECT_EQ(b_->scalar("SELECT string_agg(category || '/' || key, ',') FROM settings"), "app/pg_bin");
  EXPECT_EQ(secret_b("SELECT value FROM settings"), "/usr/lib/postgresql/15/bin");
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM audit_log"), "1") << "the audit log is never emptied";
  // Replacing users was not asked for, so both seeded accounts stay although the package has none.
  EXPECT_EQ(b_->scalar("SELECT count(*) FROM users"), "2");
  // An emptied table continues at 2, as the sequence is marked used at 1.
  EXPECT_EQ(b_->scalar("INSERT INTO backup_plans (name) VALUES ('first') RETURNING id"), "2");

  ApplyOptions not_kept = docker_target(false);
  // With this switched off the package's value wins, even though docker_target still supplies a
  // pg_bin of its own.
  not_kept.keep_target_app_keys = false;
  seed_source();
  apply_b(export_a(), not_kept);
  EXPECT_EQ(secret_b("SELECT value FROM settings WHERE key = 'pg_bin'"), "C:\\pg\\bin");
}

TEST_F(MigrationRoundTrip, ExportSkipsMissingTablesAndRefusesCellsItCannotCarry) {
  seed_source();
  a_->exec("DROP TABLE password_reset_tokens");
  // Without a key the export still works, but it cannot add a proof; the package then holds null
  // there.
  auto built = export_package(conn(*a_), "docker", "1.0.64", std::nullopt);
  const Json pkg = load_package_bytes(built.bytes);
  // A table missing on A is absent from the package, unlike one that exists and is exported with
  // no rows.
  EXPECT_FALSE(pkg["tables"].contains("password_reset_tokens"));
  EXPECT_TRUE(pkg["fernet_proof"].is_null());
  EXPECT_EQ(pkg["tables"]["users"].size(), 3u);
  EXPECT_EQ(built.summary["source"]["distribution"], "docker");

  // The default gives the seeded plan the value 1.5, so the export meets a NUMERIC cell. It must
  // throw instead of dropping or rounding the value.
  a_->exec("ALTER TABLE backup_plans ADD COLUMN budget NUMERIC DEFAULT 1.5");
  EXPECT_THROW(export_package(conn(*a_), "docker", "1.0.64", kKeyA), std::runtime_error);
}

}  // namespace
}  // namespace brenmoor::installation_migration::testing
