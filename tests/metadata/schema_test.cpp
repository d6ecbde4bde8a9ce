/*
 * Runs the schema pass against a PostgreSQL database and compares the resulting columns and
 * indexes with a fixed table of expectations. The database tests start from an empty, an outdated
 * or an obstructed layout, run the pass or a single step, and then look at both the catalog and
 * the captured log. Because a ready schema is not processed again, tests that need another pass
 * first call reset_schema_state_for_tests(). The last two tests replace the pass with a stub, and
 * one of them the clock too, to check when the gate in front of it lets a run through.
 */
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "metadata_fixture.h"

namespace brenmoor::metadata::testing {
namespace {

// One expected column. The strings must match PostgreSQL's own rendering, since they are compared
// as text: "character varying(50)" and not "VARCHAR(50)", and a default together with its cast.
struct Col {
  const char* table;
  const char* column;
  const char* type;
  const char* def;  // as PostgreSQL renders it; "" for none
  // The opposite sense of is_nullable in the catalog: true here is compared with "NO" there.
  bool not_null;
};

// The full layout every installation ends with.
const Col kExpected[] = {
    {"settings", "id", "integer", "nextval('settings_id_seq'::regclass)", true},
    {"settings", "category", "character varying(50)", "", true},
    {"settings", "key", "character varying(255)", "", true},
    {"settings", "value", "bytea", "", true},
    {"users", "id", "integer", "nextval('users_id_seq'::regclass)", true},
    {"users", "username", "character varying(255)", "", true},
    {"users", "password_hash", "character varying(255)", "", true},
    {"users", "role", "character varying(50)", "'user'::character varying", false},
    {"users", "blocked", "boolean", "false", false},
    {"users", "permissions", "text", "", false},
    {"users", "email", "character varying(255)", "", false},
    {"users", "language", "character varying(10)", "'en'::character varying", false},
    {"password_reset_tokens", "token", "character varying(64)", "", true},
    {"password_reset_tokens", "user_id", "integer", "", true},
    {"password_reset_tokens", "expires_at", "timestamp without time zone", "", true},
    {"audit_log", "id", "integer", "nextval('audit_log_id_seq'::regclass)", true},
    {"audit_log", "timestamp", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
    {"audit_log", "user_name", "character varying(255)", "", false},
    {"audit_log", "ip_address", "character varying(45)", "", false},
    {"audit_log", "action_type", "character varying(100)", "", true},
    {"audit_log", "details", "text", "", false},
    {"audit_log", "success", "boolean", "true", false},
    {"db_servers", "id", "integer", "nextval('db_servers_id_seq'::regclass)", true},
    {"db_servers", "name", "character varying(100)", "", false},
    {"db_servers", "engine", "character varying(20)", "'postgres'::character varying", false},
    {"db_servers", "instance", "character varying(128)", "", false},
    {"db_servers", "host", "character varying(255)", "", false},
    {"db_servers", "port", "integer", "5432", false},
    {"db_servers", "username", "character varying(100)", "", false},
    {"db_servers", "password", "bytea", "", false},
    {"db_servers", "native_backup_path", "character varying(512)", "", false},
    {"db_servers", "trust_server_certificate", "boolean", "false", false},
    {"db_servers", "allow_unencrypted_driver", "boolean", "false", false},
    {"repositories", "id", "integer", "nextval('repositories_id_seq'::regclass)", true},
    {"repositories", "name", "character varying(100)", "", false},
    {"repositories", "path", "character varying(512)", "", false},
    {"repositories", "username", "character varying(100)", "", false},
    {"repositories", "password", "bytea", "", false},
    {"repositories", "storage_type", "character varying(20)", "'filesystem'::character varying", false},
    {"repositories", "config_json", "text", "", false},
    {"backup_plans", "id", "integer", "nextval('backup_plans_id_seq'::regclass)", true},
    {"backup_plans", "name", "character varying(200)", "", true},
    {"backup_plans", "server_id", "integer", "", false},
    {"backup_plans", "repository_id", "integer", "", false},
    {"backup_plans", "databases_json", "text", "", false},
    {"backup_plans", "schedule_cron", "character varying(100)", "", false},
    {"backup_plans", "retention_days", "integer", "30", false},
    {"backup_plans", "last_run_at", "timestamp without time zone", "", false},
    {"backup_plans", "schedule_slot_key", "character varying(64)", "", false},
    {"backup_plans", "created_at", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
    {"backup_plans", "servers_json", "text", "", false},
    {"backup_plans", "repositories_json", "text", "", false},
    {"backup_plans", "retention_config_json", "text", "", false},
    {"backup_plans", "schedule_type", "character varying(50)", "'manual'::character varying", false},
    {"backup_plans", "send_email_report", "boolean", "true", false},
    {"backup_plans", "send_gotify_report", "boolean", "false", false},
    {"backup_plans", "notify_success", "boolean", "true", false},
    {"backup_plans", "include_roles_backup", "boolean", "false", false},
    {"backup_plans", "enabled", "boolean", "true", false},
    {"backup_plans", "plan_mode", "character varying(20)", "'backup'::character varying", false},
    {"backup_plans", "test_target_server_id", "integer", "", false},
    {"backup_plans", "test_db_suffix", "character varying(100)", "'_test'::character varying", false},
    {"backup_plans", "test_cleanup", "boolean", "true", false},
    {"backup_plans", "test_backup_selection", "character varying(20)", "'latest'::character varying", false},
    {"backup_plans", "test_backup_point", "character varying(32)", "", false},
    {"backup_plans", "test_target_servers_json", "text", "", false},
    {"backup_plans", "backup_engine_mode", "character varying(20)", "'logical'::character varying", false},
    {"backup_plans", "native_backup_type", "character varying(16)", "'full'::character varying", false},
    {"backup_plans", "native_encrypt", "boolean", "false", false},
    {"backup_plans", "native_policy_json", "text", "", false},
    {"chart_cache", "id", "integer", "nextval('chart_cache_id_seq'::regclass)", true},
    {"chart_cache", "database_name", "character varying(255)", "", true},
    {"chart_cache", "server_id", "integer", "", false},
    {"chart_cache", "repository_id", "integer", "", false},
    {"chart_cache", "chart_data", "jsonb", "", true},
    {"chart_cache", "updated_at", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
    {"operation_jobs", "id", "character varying(96)", "", true},
    {"operation_jobs", "label", "text", "", false},
    {"operation_jobs", "kind", "character varying(64)", "", false},
    {"operation_jobs", "plan_id", "integer", "", false},
    {"operation_jobs", "status", "character varying(32)", "", true},
    {"operation_jobs", "phase", "character varying(64)", "", false},
    {"operation_jobs", "message", "text", "", false},
    {"operation_jobs", "server_name", "text", "", false},
    {"operation_jobs", "progress", "bigint", "0", false},
    {"operation_jobs", "done", "bigint", "0", false},
    {"operation_jobs", "total", "bigint", "0", false},
    {"operation_jobs", "ok_count", "bigint", "0", false},
    {"operation_jobs", "error_count", "bigint", "0", false},
    {"operation_jobs", "current_item", "text", "", false},
    {"operation_jobs", "started_at", "double precision", "", false},
    {"operation_jobs", "finished_at", "double precision", "", false},
    {"operation_jobs", "elapsed_sec", "bigint", "0", false},
    {"operation_jobs", "log_json", "text", "", false},
    {"operation_jobs", "details_json", "text", "", false},
    {"operation_jobs", "created_at", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
    {"operation_jobs", "scope_json", "text", "", false},
    {"operation_jobs", "changes_json", "text", "", false},
    {"operation_jobs", "process_id", "bigint", "", false},
    {"operation_jobs", "said_json", "text", "", false},
    {"backup_artifacts", "id", "bigint", "nextval('backup_artifacts_id_seq'::regclass)", true},
    {"backup_artifacts", "server_id", "integer", "", true},
    {"backup_artifacts", "repository_id", "integer", "", true},
    {"backup_artifacts", "database_name", "text", "", true},
    {"backup_artifacts", "backup_set_id", "uuid", "", true},
    {"backup_artifacts", "backup_type", "character varying(8)", "", true},
    {"backup_artifacts", "parent_artifact_id", "bigint", "", false},
    {"backup_artifacts", "file_name", "text", "", true},
    {"backup_artifacts", "storage_path", "text", "", false},
    {"backup_artifacts", "size_bytes", "bigint", "", false},
    {"backup_artifacts", "first_lsn", "numeric", "", false},
    {"backup_artifacts", "last_lsn", "numeric", "", false},
    {"backup_artifacts", "checkpoint_lsn", "numeric", "", false},
    {"backup_artifacts", "database_backup_lsn", "numeric", "", false},
    {"backup_artifacts", "family_guid", "uuid", "", false},
    {"backup_artifacts", "started_at", "timestamp with time zone", "", false},
    {"backup_artifacts", "finished_at", "timestamp with time zone", "", false},
    {"backup_artifacts", "status", "character varying(16)", "'OK'::character varying", false},
    {"backup_artifacts", "engine", "character varying(16)", "'mssql'::character varying", false},
    {"backup_artifacts", "format", "character varying(16)", "'native'::character varying", false},
    {"backup_artifacts", "extras_json", "text", "", false},
    {"backup_artifacts", "created_at", "timestamp with time zone", "CURRENT_TIMESTAMP", false},
    {"written_backups", "id", "bigint", "nextval('written_backups_id_seq'::regclass)", true},
    {"written_backups", "server_id", "integer", "0", true},
    {"written_backups", "repository_id", "integer", "", false},
    {"written_backups", "database_name", "text", "", true},
    {"written_backups", "file_name", "text", "", true},
    {"written_backups", "size_bytes", "bigint", "", true},
    {"written_backups", "sha256", "character(64)", "", true},
    {"written_backups", "created_at", "timestamp with time zone", "CURRENT_TIMESTAMP", false},
    {"swap_journal", "id", "bigint", "nextval('swap_journal_id_seq'::regclass)", true},
    {"swap_journal", "server_key", "text", "", true},
    {"swap_journal", "engine", "character varying(16)", "", true},
    {"swap_journal", "kind", "character varying(16)", "", true},
    {"swap_journal", "target", "text", "", true},
    {"swap_journal", "token", "character varying(32)", "", true},
    {"swap_journal", "names_json", "text", "", true},
    {"swap_journal", "run_owner", "text", "", true},
    {"swap_journal", "step", "character varying(32)", "", true},
    {"swap_journal", "saved", "text", "", false},
    {"swap_journal", "saved_sha256", "character(64)", "", false},
    {"swap_journal", "is_open", "boolean", "true", true},
    {"swap_journal", "created_at", "timestamp with time zone", "CURRENT_TIMESTAMP", false},
    {"swap_journal", "updated_at", "timestamp with time zone", "CURRENT_TIMESTAMP", false},
    {"swap_journal", "process_id", "bigint", "", false},
    {"swap_journal", "job_id", "text", "", false},
    {"panel_processes", "id", "bigint", "nextval('panel_processes_id_seq'::regclass)", true},
    {"panel_processes", "host", "text", "", true},
    {"panel_processes", "pid", "integer", "", true},
    {"panel_processes", "started_at", "timestamp with time zone", "CURRENT_TIMESTAMP", false},
    {"panel_processes", "lease_until", "timestamp with time zone", "", false},
    {"panel_processes", "host_key", "text", "", false},
    {"operation_reports", "id", "integer", "nextval('operation_reports_id_seq'::regclass)", true},
    {"operation_reports", "created_at", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
    {"operation_reports", "operation_type", "character varying(32)", "", true},
    {"operation_reports", "user_name", "character varying(255)", "", false},
    {"operation_reports", "server_id", "integer", "", false},
    {"operation_reports", "repository_id", "integer", "", false},
    {"operation_reports", "title", "character varying(512)", "", true},
    {"operation_reports", "csv_path", "text", "", false},
    {"operation_reports", "pdf_path", "text", "", false},
    {"operation_reports", "email_sent", "boolean", "false", false},
    {"operation_reports", "metadata", "jsonb", "'{}'::jsonb", false},
    {"backup_metrics", "id", "integer", "nextval('backup_metrics_id_seq'::regclass)", true},
    {"backup_metrics", "database_name", "character varying(255)", "", true},
    {"backup_metrics", "server_id", "integer", "", false},
    {"backup_metrics", "repository_id", "integer", "", false},
    {"backup_metrics", "backup_file", "character varying(512)", "", true},
    {"backup_metrics", "backup_date", "date", "", false},
    {"backup_metrics", "size_kb", "bigint", "", false},
    {"backup_metrics", "duration_sec", "numeric", "", false},
    {"backup_metrics", "status", "character varying(32)", "", false},
    {"backup_metrics", "created_at", "timestamp without time zone", "CURRENT_TIMESTAMP", false},
};

// Returns the whole layout as one string with a line per column, such as
// "settings.category|character varying(50)||NO". COALESCE is needed because joining a null default
// would make the whole line null, and string_agg would then leave that column out without a sign.
// The fixed order lets two layouts be compared as plain text. Only character types carry a length,
// so a numeric precision would not show.
const char* kColumnsQuery =
    "SELECT string_agg(table_name || '.' || column_name || '|' || "
    "CASE WHEN character_maximum_length IS NOT NULL THEN data_type || '(' || character_maximum_length || ')' "
    "ELSE data_type END || '|' || COALESCE(column_default, '') || '|' || is_nullable, E'\\n' "
    "ORDER BY table_name, column_name) FROM information_schema.columns WHERE table_schema = 'public'";

// The name filter leaves out the indexes PostgreSQL makes for primary keys and unique constraints,
// whose generated names end in _pkey or _key and start with the table name.
const char* kIndexesQuery =
    "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'public' "
    "AND indexname LIKE 'idx_%'";

// Turns the text from kColumnsQuery into a map from "table.column" to the rest of the line. For
// "users.blocked|boolean|false|YES" the key is "users.blocked" and the value "boolean|false|YES".
// Empty input gives an empty map.
std::map<std::string, std::string> parse_columns(const std::string& agg) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < agg.size()) {
    size_t end = agg.find('\n', start);
    // The last line has no newline after it, so it runs to the end of the text.
    if (end == std::string::npos) end = agg.size();
    std::string line = agg.substr(start, end - start);
    // Only the first bar splits the line. Type, default and nullability stay joined, which is the
    // form the comparison uses, and a bar inside a default does no harm.
    size_t bar = line.find('|');
    out[line.substr(0, bar)] = line.substr(bar + 1);
    start = end + 1;
  }
  return out;
}

using MetadataSchema = MetadataDb;

TEST_F(MetadataSchema, FreshDatabaseGetsEveryColumnAndIndex) {
  // Created before migrate() so that the warnings of the first pass are counted.
  LogCapture logs;
  migrate();
  auto actual = parse_columns(scalar(kColumnsQuery));
  std::set<std::string> expected_names;
  for (const auto& c : kExpected) {
    const std::string name = std::string(c.table) + "." + c.column;
    expected_names.insert(name);
    // Builds the same form as the query: the row for users.blocked becomes "boolean|false|YES".
    const std::string want = std::string(c.type) + "|" + c.def + "|" + (c.not_null ? "NO" : "YES");
    // Checked before the lookup below, because operator[] would add an empty entry for a missing
    // name and hide what went wrong.
    ASSERT_TRUE(actual.count(name)) << "missing column " << name;
    EXPECT_EQ(actual[name], want) << name;
  }
  // The other direction: a column added to the schema also needs a row in kExpected, or this
  // fails.
  for (const auto& [name, _] : actual)
    EXPECT_TRUE(expected_names.count(name)) << "unexpected column " << name;
  // An exact list in sorted order, so a new idx_ index has to be entered here at its sorted place.
  EXPECT_EQ(
      scalar(kIndexesQuery),
      "idx_audit_log_action,idx_audit_log_timestamp,idx_audit_log_user,idx_backup_artifacts_chain,"
      "idx_backup_artifacts_set,idx_backup_metrics_db,idx_chart_cache_db_repo,idx_operation_jobs_finished,"
      "idx_operation_jobs_plan,idx_operation_reports_created,idx_operation_reports_type,idx_swap_journal_open");
  EXPECT_EQ(logs.warnings(), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "ensure_application_schema: schemat aplikacji gotowy"), 1);

  // The constraints the rest of the system leans on.
  exec("INSERT INTO users (username, password_hash) VALUES ('a', 'h')");
  // Gives no column names, so it relies on the order token, user_id, expires_at. The subquery
  // works because the table holds exactly one user; a second one would make it an error.
  exec("INSERT INTO password_reset_tokens VALUES ('t', (SELECT id FROM users), now())");
  exec("DELETE FROM users");
  EXPECT_EQ(scalar("SELECT count(*) FROM password_reset_tokens"), "0");  // ON DELETE CASCADE
  exec("INSERT INTO settings (category, key, value) VALUES ('app', 'k', 'x')");
  // The second row differs only in its value, so it is the pair of category and key that must be
  // unique. An upsert with ON CONFLICT (category, key) cannot run without such a constraint.
  EXPECT_THROW(exec("INSERT INTO settings (category, key, value) VALUES ('app', 'k', 'y')"),
               std::runtime_error);
}

TEST_F(MetadataSchema, SecondPassChangesNothingAndLogsNoWarning) {
  migrate();
  // Columns and indexes in one string, so that any change in name, type, default or nullability
  // shows up in a single comparison.
  const std::string before = scalar(kColumnsQuery) + scalar(kIndexesQuery);
  LogCapture logs;
  // Forgets that the schema is ready, so that the call below does the whole pass again on tables
  // that already exist.
  reset_schema_state_for_tests();
  EXPECT_TRUE(ensure_application_schema(true));
  EXPECT_EQ(scalar(kColumnsQuery) + scalar(kIndexesQuery), before);
  EXPECT_EQ(logs.warnings(), 0);
  // The users columns exist: recognised by SQLSTATE, logged at debug only.
  EXPECT_EQ(logs.count(spdlog::level::debug, "już istnieje"), 4);
  EXPECT_EQ(logs.count(spdlog::level::info, "dodano kolumnę"), 0);
}

TEST_F(MetadataSchema, OldLayoutIsUpgradedAndBackFilled) {
  // Lacks blocked, permissions and language, which the pass has to add.
  exec(
      "CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, "
      "password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user', email VARCHAR(255))");
  exec(
      "CREATE TABLE db_servers (id SERIAL PRIMARY KEY, name VARCHAR(100), host VARCHAR(255), "
      "port INTEGER DEFAULT 5432, username VARCHAR(100), password BYTEA)");
  // The path is limited to 255 characters here, against 512 in the expected layout, so an existing
  // column has to be widened and not just new ones added.
  exec(
      "CREATE TABLE repositories (id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(255), "
      "username VARCHAR(100), password BYTEA)");
  // Created after db_servers and repositories because its foreign keys refer to both.
  exec(
      "CREATE TABLE backup_plans (id SERIAL PRIMARY KEY, name VARCHAR(200) NOT NULL, "
      "server_id INTEGER REFERENCES db_servers(id), repository_id INTEGER REFERENCES repositories(id), "
      "databases_json TEXT, schedule_cron VARCHAR(100), retention_days INTEGER DEFAULT 30, "
      "last_run_at TIMESTAMP, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  // The rows go in before the upgrade, so that the checks below can see what the added columns
  // hold for data that was already there.
  exec("INSERT INTO users (username, password_hash, email) VALUES ('old', 'h', 'o@x')");
  exec("INSERT INTO db_servers (name) VALUES ('a'), ('b')");
  exec("INSERT INTO repositories (name, path) VALUES ('r', '/x')");
  exec("INSERT INTO backup_plans (name) VALUES ('p')");
  // The engine column as an earlier version left it: some rows blank or null.
  exec("ALTER TABLE db_servers ADD COLUMN engine VARCHAR(20)");
  // Server a gets two blanks and b keeps a real engine; c follows with a null. As the column
  // already exists, adding it with a default would fill none of these, so the pass has to repair
  // the values itself.
  exec("UPDATE db_servers SET engine = CASE name WHEN 'a' THEN '  ' ELSE 'mysql' END");
  exec("INSERT INTO db_servers (name, engine) VALUES ('c', NULL)");
  // Process marks from before the leases: the row keeps its lock alone as its proof of life.
  exec(
      "CREATE TABLE panel_processes (id BIGSERIAL PRIMARY KEY, host TEXT NOT NULL, pid INTEGER NOT NULL, "
      "started_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP)");
  exec("INSERT INTO panel_processes (host, pid) VALUES ('old', 42)");

  // Starts only now, so that the counts below cover the upgrade and not the preparation.
  LogCapture logs;
  migrate();
  // Joins 'old', 42 and a dash for each null into "old42--", which proves that both new columns
  // were added and left null. Without coalesce a single null would make the whole result null.
  EXPECT_EQ(scalar("SELECT host || pid || coalesce(lease_until::text, '-') || coalesce(host_key, '-') FROM "
                   "panel_processes"),
            "old42--");
  auto actual = parse_columns(scalar(kColumnsQuery));
  // Compares names only. Types and defaults are checked for a fresh database, and the widened path
  // by its behaviour at the end of this test.
  for (const auto& c : kExpected)
    EXPECT_TRUE(actual.count(std::string(c.table) + "." + c.column)) << c.table << "." << c.column;
  EXPECT_EQ(logs.warnings(), 0);
  // One message each for blocked, permissions and language.
  EXPECT_EQ(logs.count(spdlog::level::info, "dodano kolumnę"), 3);  // email was there
  // Blank and null both become postgres, while mysql is left alone: the repair must not overwrite
  // a value somebody chose.
  EXPECT_EQ(scalar("SELECT string_agg(name || '=' || engine, ',' ORDER BY name) FROM db_servers"),
            "a=postgres,b=mysql,c=postgres");
  // "false" and "en" joined: the old user received the defaults of the new columns.
  EXPECT_EQ(scalar("SELECT blocked::text || language FROM users"), "falseen");
  EXPECT_EQ(scalar("SELECT storage_type FROM repositories"), "filesystem");
  // "backup", "true" and "full" joined, again from the defaults given to an old row.
  EXPECT_EQ(scalar("SELECT plan_mode || enabled::text || native_backup_type FROM backup_plans"),
            "backuptruefull");
  // 300 characters fit only if the limit of 255 was raised.
  exec("UPDATE repositories SET path = repeat('p', 300)");
  // One more than 512, so the wider column still has a limit.
  EXPECT_THROW(exec("UPDATE repositories SET path = repeat('p', 513)"), std::runtime_error);
}

TEST_F(MetadataSchema, MissingTableIsAFailureNotAnExistingColumn) {
  // Under a Polish server locale "relation does not exist" reads "nie istnieje"; the step must still
  // see a failure, because it goes by SQLSTATE.
  LogCapture logs;
  // Called on its own, before any step has created the users table, so that adding a column has to
  // fail.
  ensure_users_columns();
  // The failure is logged and not thrown, and the warning names the column being added.
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_users_columns: błąd dodawania kolumny blocked"), 1);
  EXPECT_EQ(logs.count(spdlog::level::debug, "już istnieje"), 0);
  // The audit_log table is still absent afterwards, so the step did not create it after its
  // failure.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'audit_log'"), "0");
}

TEST_F(MetadataSchema, ServerDownEndsThePassAtTheFirstRaisingStep) {
  take_server_down();
  LogCapture logs;
  // Clears the ready flag and the time of the last attempt, so that the gate does not answer in
  // place of a real pass.
  reset_schema_state_for_tests();
  EXPECT_FALSE(ensure_application_schema());
  EXPECT_EQ(logs.count(spdlog::level::err, "Błąd podczas tworzenia tabel: "), 1);
  // The users step is still reached after the table step has logged its error, so that first
  // failure alone does not end the pass.
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_users_columns: "), 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_db_servers_columns: "), 1);
  // Zero here shows that the pass had ended before this step; the warning counted next is the one
  // from the pass as a whole.
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_backup_plans_columns: "), 0);
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_application_schema: "), 1);
  // Called directly, this step lets the error reach its caller, unlike ensure_users_columns(),
  // which logs a failure and returns. Callers outside the pass have to expect the exception.
  EXPECT_THROW(ensure_backup_artifacts_schema(), std::exception);
}

TEST_F(MetadataSchema, CreateDatabaseOnceThenReportsItExists) {
  // The lookup in pg_database below compares the name with its exact case. PostgreSQL folds
  // unquoted names to lower case, so a name with a capital letter is found only if it was quoted
  // when created.
  const std::string name = ::brenmoor::testing::unique_name("Brenmoor");
  db::set_metadata_database_name_for_tests(name);
  LogCapture logs;
  // Called twice on purpose: the first call creates the database, and the second must find it and
  // return without an error. The two log counts tell these outcomes apart.
  create_database_if_not_exists();
  create_database_if_not_exists();
  EXPECT_EQ(logs.count(spdlog::level::info, "została utworzona"), 1);
  EXPECT_EQ(logs.count(spdlog::level::info, "już istnieje"), 1);
  EXPECT_EQ(
      ::brenmoor::testing::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"),
      "1");
  ::brenmoor::testing::pg_exec(pg_, "DROP DATABASE \"" + name + "\"");
}

TEST_F(MetadataSchema, ReportTablesAreTheSixthStepAndTheirFailureFailsThePass) {
  // A table in the way makes the report step's index fail; nothing later may run.
  exec("CREATE TABLE backup_metrics (x int)");
  LogCapture logs;
  reset_schema_state_for_tests();
  EXPECT_FALSE(ensure_application_schema());
  // Steps before it ran, steps after it did not, and nothing of the step stayed.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'chart_cache'"), "1");
  // The position of the step is checked through its neighbours: chart_cache comes from before it
  // and exists, operation_jobs comes after it and does not.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'operation_jobs'"),
            "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'operation_reports'"),
            "0");
  // One failure gives two warnings, the first from the step itself and the second from the pass
  // that it ended.
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_reports_schema: "), 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_application_schema: "), 1);
}

TEST_F(MetadataSchema, EveryPromisedTableExistsAfterThePassOrItIsNotReady) {
  migrate();
  // to_regclass gives null for an unknown name where a cast to regclass would raise an error, so a
  // missing table shows as a failed comparison that names it.
  for (const char* t : promised_tables())
    EXPECT_EQ(scalar(std::string("SELECT to_regclass('") + t + "') IS NOT NULL"), "t") << t;
  // A later pass finds each table again, whichever goes missing; none is taken on trust.
  for (const char* t : {"operation_reports", "backup_metrics", "audit_log"}) {
    exec(std::string("DROP TABLE ") + t);
    // Without this the gate would still count the schema as ready and return true without looking,
    // and the dropped table would stay missing.
    reset_schema_state_for_tests();
    EXPECT_TRUE(ensure_application_schema()) << t;
    EXPECT_EQ(scalar(std::string("SELECT to_regclass('") + t + "') IS NOT NULL"), "t") << t;
  }
  // A step that only logs (here the users step, its table made unreachable) leaves the schema not ready.
  exec("DROP TABLE password_reset_tokens; DROP TABLE users CASCADE; CREATE VIEW users AS SELECT 1 AS id");
  LogCapture logs;
  reset_schema_state_for_tests();
  // A foreign key cannot refer to a view, so password_reset_tokens cannot be created again. The
  // users step only logs its trouble, which is why the pass needs its own check for missing tables
  // to return false.
  EXPECT_FALSE(ensure_application_schema());
  EXPECT_EQ(logs.count(spdlog::level::warn, "missing tables: "), 1);
}

// The gate in front of the pass, with a counting stub pass and a fake clock.
TEST(MetadataSchemaGate, RetriesAtMostEvery15SecondsUnlessForced) {
  double now = 1000.0;
  // The lambda reads now by reference, so assigning to that variable moves the clock. No test has
  // to wait for real seconds.
  set_clock_for_tests([&] { return now; });
  int runs = 0;
  bool fail = true;
  // Stands in for the pass. Throwing is how it reports a failure, and the gate has to turn that
  // into a false result and not let it escape.
  reset_schema_state_for_tests([&] {
    ++runs;
    if (fail) throw std::runtime_error("down");
  });
  struct Step {
    double at;
    bool force;
    bool fail_next;
    bool expect;
    // The total number of runs so far, not the runs of this step; a value equal to the one before
    // means that the gate held the call back.
    int expect_runs;
  };
  // The 15 seconds count from the last run, not from the last call. The call at 1014.99 is 14.99 s
  // after the run at 1000 and is held back; the one at 1015 is exactly 15 s after it and runs. If
  // refused calls restarted the wait, that one would be refused as well. The last two rows show
  // that a failed forced run returns false to its caller but does not take away the ready state.
  const Step steps[] = {
      {1000.0, false, true, false, 1},   // first call runs and fails
      {1005.0, false, true, false, 1},   // held back
      {1014.99, false, true, false, 1},  // still held back
      {1015.0, false, true, false, 2},   // exactly 15 s later: runs again
      {1016.0, true, false, true, 3},    // forced ignores the gate, succeeds
      {1017.0, false, false, true, 3},   // ready: no run
      {1018.0, true, true, false, 4},    // forced run on a ready schema fails...
      {1019.0, false, true, true, 4},    // ...but the schema stays ready
  };
  for (const auto& s : steps) {
    // Clock and outcome must both be set before the call, since the gate and the stub read them
    // during it.
    now = s.at;
    fail = s.fail_next;
    EXPECT_EQ(ensure_application_schema(s.force), s.expect) << s.at;
    EXPECT_EQ(runs, s.expect_runs) << s.at;
  }
  // The stub and the clock both refer to local variables of this test, so they are removed before
  // it returns.
  reset_schema_state_for_tests();
  set_clock_for_tests(nullptr);
}

TEST(MetadataSchemaGate, ConcurrentCallersRunThePassOnce) {
  // Atomic, because if the gate did let several callers in, their stubs would count at the same
  // time.
  std::atomic<int> runs{0};
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, both where the callers count themselves and where the stub waits.
  int callers = 0;
  // The pass holds on until every caller has come, so the others arrive while it runs.
  reset_schema_state_for_tests([&] {
    ++runs;
    std::unique_lock<std::mutex> lock(m);
    // Waiting releases m, so the remaining callers can still add themselves. If all four have come
    // already, it returns at once. The limit of 20 seconds keeps a caller that never arrives from
    // hanging the test.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return callers == 4; });
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      {
        // The inner block ends the lock before the schema call. The thread that runs the pass
        // takes m again inside the stub, so holding it here would block that thread on itself.
        std::lock_guard<std::mutex> lock(m);
        ++callers;
      }
      cv.notify_all();
      // A caller counts itself just before this call, so it may arrive while the pass runs or
      // shortly after it. In the first case it has to share the run, in the second it finds the
      // schema ready; the total stays at one either way.
      ensure_application_schema();
    });
  for (auto& t : ts) t.join();
  // Read after the joins, when no caller can add another run.
  EXPECT_EQ(runs.load(), 1);
  // The success of the shared run was kept, so a later caller gets true.
  EXPECT_TRUE(ensure_application_schema());
  // Drops the stub before the mutex, the condition variable and the counter it refers to go out of
  // scope.
  reset_schema_state_for_tests();
}

}  // namespace
}  // namespace brenmoor::metadata::testing
