/*
 * Brings the metadata database to the shape the application needs: creates missing tables, adds
 * columns to older ones and finally checks that the promised tables exist.
 * ensure_application_schema is the gate; it runs the pass under a lock, remembers success and
 * spaces out retries after a failure. The steps open their own connections and are written to be
 * repeated on a database that is already complete. Order matters, since the base tables come first
 * and later steps alter them. Some steps log a failure and return while others rethrow and end the
 * pass, which is why the table check comes last.
 */
#include "metadata/schema.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "metadata/metadata_db.h"
#include "metadata/test_hooks.h"

namespace brenmoor::metadata {

namespace {

// One value per (category, key), kept as bytes rather than text.
constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings ("
    "id SERIAL PRIMARY KEY, category VARCHAR(50) NOT NULL, key VARCHAR(255) NOT NULL, "
    "value BYTEA NOT NULL, UNIQUE (category, key))";
// The columns in kUsersColumns are not repeated here, so a new table is complete only after
// ensure_users_columns.
constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users ("
    "id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL, password_hash VARCHAR(255) NOT NULL, "
    "role VARCHAR(50) DEFAULT 'user')";
constexpr const char* kCreateDbServers =
    "CREATE TABLE IF NOT EXISTS db_servers ("
    "id SERIAL PRIMARY KEY, name VARCHAR(100), engine VARCHAR(20) DEFAULT 'postgres', instance VARCHAR(128), "
    "host VARCHAR(255), port INTEGER DEFAULT 5432, username VARCHAR(100), password BYTEA)";
// storage_type, config_json and the wider path come from ensure_repositories_columns, for new and
// old tables alike.
constexpr const char* kCreateRepositories =
    "CREATE TABLE IF NOT EXISTS repositories ("
    "id SERIAL PRIMARY KEY, name VARCHAR(100), path VARCHAR(255), username VARCHAR(100), password BYTEA)";
// Has foreign keys to db_servers and repositories, so it must be created after both. IF NOT EXISTS
// leaves an older table untouched: a new column reaches existing installations through
// kPlanColumns, not through this text.
constexpr const char* kCreateBackupPlans =
    "CREATE TABLE IF NOT EXISTS backup_plans ("
    "id SERIAL PRIMARY KEY, name VARCHAR(200) NOT NULL, server_id INTEGER REFERENCES db_servers(id), "
    "repository_id INTEGER REFERENCES repositories(id), databases_json TEXT, schedule_cron VARCHAR(100), "
    "retention_days INTEGER DEFAULT 30, last_run_at TIMESTAMP, schedule_slot_key VARCHAR(64), "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, servers_json TEXT, repositories_json TEXT, "
    "retention_config_json TEXT, schedule_type VARCHAR(50) DEFAULT 'manual', "
    "send_email_report BOOLEAN DEFAULT true, send_gotify_report BOOLEAN DEFAULT false, "
    "notify_success BOOLEAN DEFAULT true, include_roles_backup BOOLEAN DEFAULT false, "
    "enabled BOOLEAN DEFAULT true, plan_mode VARCHAR(20) DEFAULT 'backup', test_target_server_id INTEGER, "
    "test_db_suffix VARCHAR(100) DEFAULT '_test', test_cleanup BOOLEAN DEFAULT true, "
    "test_backup_selection VARCHAR(20) DEFAULT 'latest', test_backup_point VARCHAR(32), "
    "test_target_servers_json TEXT)";

// Both parts are pasted into the SQL text, because identifiers and types cannot be bound as
// parameters. Keep them literals from this code.
struct ColumnDef {
  const char* name;
  const char* definition;
};

// PostgreSQL gives existing rows the default of an added column, so older accounts become
// unblocked with language 'en', while permissions and email stay NULL.
constexpr ColumnDef kUsersColumns[] = {
    {"blocked", "BOOLEAN DEFAULT false"},
    {"permissions", "TEXT"},
    {"email", "VARCHAR(255)"},
    {"language", "VARCHAR(10) DEFAULT 'en'"},
};

// Deleting a user removes that user's tokens too, through the cascade.
constexpr const char* kCreateResetTokens =
    "CREATE TABLE IF NOT EXISTS password_reset_tokens ("
    "token VARCHAR(64) PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
    "expires_at TIMESTAMP NOT NULL)";
// user_name is plain text with no foreign key, so entries outlive the account they name.
constexpr const char* kCreateAuditLog =
    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, user_name VARCHAR(255), "
    "ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT, success BOOLEAN DEFAULT true)";
constexpr const char* kAuditIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_audit_log_timestamp ON audit_log (timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_audit_log_user ON audit_log (user_name)",
    "CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log (action_type)",
};

// Applied to new and old tables alike, so a column already named in kCreateBackupPlans is simply
// skipped. The engine mode and native_* columns exist in this list alone. Defaults apply to
// existing plans as well: they come out enabled and in 'backup' mode.
constexpr ColumnDef kPlanColumns[] = {
    {"servers_json", "TEXT"},
    {"repositories_json", "TEXT"},
    {"retention_config_json", "TEXT"},
    {"schedule_type", "VARCHAR(50) DEFAULT 'manual'"},
    {"send_email_report", "BOOLEAN DEFAULT true"},
    {"send_gotify_report", "BOOLEAN DEFAULT false"},
    {"include_roles_backup", "BOOLEAN DEFAULT false"},
    {"enabled", "BOOLEAN DEFAULT true"},
    {"plan_mode", "VARCHAR(20) DEFAULT 'backup'"},
    {"test_target_server_id", "INTEGER"},
    {"test_db_suffix", "VARCHAR(100) DEFAULT '_test'"},
    {"test_cleanup", "BOOLEAN DEFAULT true"},
    {"test_backup_selection", "VARCHAR(20) DEFAULT 'latest'"},
    {"test_backup_point", "VARCHAR(32)"},
    {"test_target_servers_json", "TEXT"},
    {"schedule_slot_key", "VARCHAR(64)"},
    {"backup_engine_mode", "VARCHAR(20) DEFAULT 'logical'"},
    {"native_backup_type", "VARCHAR(8) DEFAULT 'full'"},
    {"native_encrypt", "BOOLEAN DEFAULT false"},
    {"notify_success", "BOOLEAN DEFAULT true"},
    {"native_policy_json", "TEXT"},
};

// PostgreSQL treats NULLs as distinct in a UNIQUE constraint, so this one holds a single row per
// database where both ids are set.
constexpr const char* kCreateChartCache =
    "CREATE TABLE IF NOT EXISTS chart_cache ("
    "id SERIAL PRIMARY KEY, database_name VARCHAR(255) NOT NULL, server_id INTEGER, repository_id INTEGER, "
    "chart_data JSONB NOT NULL, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE (database_name, server_id, repository_id))";

// The id is text with no default, so whoever inserts a job supplies it. process_id and said_json
// are added by ensure_operation_jobs_schema, for a new table too.
constexpr const char* kCreateOperationJobs =
    "CREATE TABLE IF NOT EXISTS operation_jobs ("
    "id VARCHAR(96) PRIMARY KEY, label TEXT, kind VARCHAR(64), plan_id INTEGER, status VARCHAR(32) NOT NULL, "
    "phase VARCHAR(64), message TEXT, server_name TEXT, progress BIGINT DEFAULT 0, done BIGINT DEFAULT 0, "
    "total BIGINT DEFAULT 0, ok_count BIGINT DEFAULT 0, error_count BIGINT DEFAULT 0, current_item TEXT, "
    "started_at DOUBLE PRECISION, finished_at DOUBLE PRECISION, elapsed_sec BIGINT DEFAULT 0, log_json "
    "TEXT, "
    "details_json TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, scope_json TEXT, changes_json TEXT)";

// The columns of the UNIQUE constraint are all NOT NULL, so a second row for the same file in the
// same place is refused. The LSN columns are NUMERIC because a SQL Server LSN can run to 25
// digits, more than BIGINT holds. parent_artifact_id is no foreign key: the database does not stop
// a parent row from being deleted.
constexpr const char* kCreateBackupArtifacts =
    "CREATE TABLE IF NOT EXISTS backup_artifacts ("
    "id BIGSERIAL PRIMARY KEY, server_id INTEGER NOT NULL, repository_id INTEGER NOT NULL, "
    "database_name TEXT NOT NULL, backup_set_id UUID NOT NULL, backup_type VARCHAR(8) NOT NULL, "
    "parent_artifact_id BIGINT, file_name TEXT NOT NULL, storage_path TEXT, size_bytes BIGINT, "
    "first_lsn NUMERIC, last_lsn NUMERIC, checkpoint_lsn NUMERIC, database_backup_lsn NUMERIC, "
    "family_guid UUID, started_at TIMESTAMPTZ, finished_at TIMESTAMPTZ, status VARCHAR(16) DEFAULT 'OK', "
    "engine VARCHAR(16) DEFAULT 'mssql', format VARCHAR(16) DEFAULT 'native', extras_json TEXT, "
    "created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE (repository_id, server_id, database_name, file_name))";

// Every archive a backup run of this panel wrote, as it was written: what proves a file in a
// repository is this panel's own (an origin mark or its absence proves nothing).
constexpr const char* kCreateWrittenBackups =
    "CREATE TABLE IF NOT EXISTS written_backups ("
    "id BIGSERIAL PRIMARY KEY, server_id INTEGER NOT NULL DEFAULT 0, repository_id INTEGER, "
    "database_name TEXT NOT NULL, file_name TEXT NOT NULL, size_bytes BIGINT NOT NULL, "
    "sha256 CHAR(64) NOT NULL, created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE (server_id, database_name, file_name, sha256))";

// What the panel makes on a database server while it replaces a database (a scratch, an old content
// put aside, a swap, a put-back), written before it is made and step by step as it goes: after a
// crash only these rows say what is the panel's. `saved` holds what a put-back remakes, `saved_sha256`
// its digest as written.
constexpr const char* kCreateSwapJournal =
    "CREATE TABLE IF NOT EXISTS swap_journal ("
    "id BIGSERIAL PRIMARY KEY, server_key TEXT NOT NULL, engine VARCHAR(16) NOT NULL, kind VARCHAR(16) NOT NULL, "
    "target TEXT NOT NULL, token VARCHAR(32) NOT NULL, names_json TEXT NOT NULL, run_owner TEXT NOT NULL, "
    "step VARCHAR(32) NOT NULL, saved TEXT, saved_sha256 CHAR(64), is_open BOOLEAN NOT NULL DEFAULT true, "
    "created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP)";

// Every panel process that used this metadata database; each holds an advisory lock keyed by its row
// and renews its lease while it runs (process_mark.h).
constexpr const char* kCreatePanelProcesses =
    "CREATE TABLE IF NOT EXISTS panel_processes (id BIGSERIAL PRIMARY KEY, host TEXT NOT NULL, pid INTEGER NOT "
    "NULL, started_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP)";

// The report registry's tables live in the same database; the pass creates them itself, so no
// start-up road can mark the schema ready without them.
constexpr const char* kReportsStatements[] = {
    "CREATE TABLE IF NOT EXISTS operation_reports ("
    "id SERIAL PRIMARY KEY, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "operation_type VARCHAR(32) NOT NULL, "
    "user_name VARCHAR(255), "
    "server_id INTEGER, "
    "repository_id INTEGER, "
    "title VARCHAR(512) NOT NULL, "
    "csv_path TEXT, "
    "pdf_path TEXT, "
    "email_sent BOOLEAN DEFAULT false, "
    "metadata JSONB DEFAULT '{}'::jsonb)",
    "CREATE INDEX IF NOT EXISTS idx_operation_reports_created ON operation_reports(created_at DESC);",
    "CREATE INDEX IF NOT EXISTS idx_operation_reports_type ON operation_reports(operation_type);",
    "CREATE TABLE IF NOT EXISTS backup_metrics ("
    "id SERIAL PRIMARY KEY, "
    "database_name VARCHAR(255) NOT NULL, "
    "server_id INTEGER, "
    "repository_id INTEGER, "
    "backup_file VARCHAR(512) NOT NULL, "
    "backup_date DATE, "
    "size_kb BIGINT, "
    "duration_sec NUMERIC(12, 2), "
    "status VARCHAR(32), "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE(database_name, server_id, repository_id, backup_file))",
    "CREATE INDEX IF NOT EXISTS idx_backup_metrics_db ON backup_metrics(database_name, server_id, repository_id);",
};

// A table added to a step belongs here as well; otherwise the pass can report success without it.
constexpr const char* kPromisedTables[] = {
    "settings",          "users",          "password_reset_tokens", "audit_log",
    "db_servers",        "repositories",   "backup_plans",          "chart_cache",
    "operation_reports", "backup_metrics", "operation_jobs",        "backup_artifacts",
    "written_backups",   "swap_journal",   "panel_processes",
};

// Held for a whole pass. Where g_pass_override_lock is also needed, it is taken second, in
// run_pass and in the test reset; keep that order to avoid a deadlock.
std::mutex g_schema_ensure_lock;
// Set after a pass has run to its end, and cleared by the test reset alone.
std::atomic<bool> g_schema_ready{false};
// Start of the latest attempt in now_seconds() time; 0.0 means none yet.
std::atomic<double> g_schema_last_attempt{0.0};
std::mutex g_pass_override_lock;
// When set, it stands in for the whole pass, the final table check included.
std::function<void()> g_pass_override;

// A step that logs and returns could leave a table out; the pass answers for every table it promises.
void check_promised_tables() {
  auto c = db::Conn::open(5);
  std::string missing;
  for (const char* t : kPromisedTables) {
    // to_regclass gives NULL for an unknown name instead of raising an error, so the loop can go
    // on, and the boolean arrives as the text "t". Missing names are gathered so that one error
    // lists them all, such as "missing tables: users, audit_log".
    auto rows = c.exec("SELECT to_regclass($1) IS NOT NULL", {db::txt(t)});
    if (rows.empty() || rows[0][0].value_or("") != "t") missing += (missing.empty() ? "" : ", ") + std::string(t);
  }
  if (!missing.empty()) throw std::runtime_error("missing tables: " + missing);
}

void run_pass() {
  std::function<void()> over;
  {
    std::lock_guard<std::mutex> g(g_pass_override_lock);
    // Copied so that the call below runs without this lock.
    over = g_pass_override;
  }
  if (over) {
    over();
    return;
  }
  // The tables must exist before the ensure_*_columns steps alter them. This step does not throw
  // when it fails; a later ALTER or the final check then ends the pass.
  create_tables_if_not_exists();
  ensure_users_columns();
  ensure_db_servers_columns();
  ensure_backup_plans_columns();
  ensure_repositories_columns();
  ensure_reports_tables();
  ensure_operation_jobs_schema();
  ensure_backup_artifacts_schema();
  ensure_written_backups_schema();
  ensure_process_schema();
  ensure_swap_journal_schema();
  check_promised_tables();
}

// Runs the statements in one transaction; nothing stays unless all succeed.
void in_transaction(db::Conn& c, const std::vector<std::string>& statements) {
  db::in_transaction(c, [&] {
    for (const auto& s : statements) c.exec(s);
  });
}

}  // namespace

// Connects to the "postgres" database, because the wanted one may not exist and CREATE DATABASE
// has to be issued from another. A failure inside the try is logged and not passed on, so a return
// does not prove the database exists.
void create_database_if_not_exists() {
  const std::string name = db::metadata_database_name();
  try {
    auto c = db::Conn::open(5, std::string("postgres"));
    auto rows = c.exec("SELECT 1 FROM pg_database WHERE datname=$1", {db::txt(name)});
    if (!rows.empty()) {
      spdlog::info("Baza {} już istnieje.", name);
      return;
    }
    // A database name cannot be a bound parameter here, so it is quoted by hand with inner quotes
    // doubled: my"db becomes "my""db".
    std::string quoted = "\"";
    for (char ch : name) quoted += (ch == '"') ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    try {
      // Sent outside any transaction, since PostgreSQL refuses CREATE DATABASE inside a
      // transaction block.
      c.exec("CREATE DATABASE " + quoted);
    } catch (const db::Error& e) {
      // Another start created it between the lookup and the statement.
      if (e.sqlstate() != "42P04") throw;
      spdlog::info("Baza {} już istnieje.", name);
      return;
    }
    spdlog::info("Baza {} została utworzona.", name);
  } catch (const std::exception& e) {
    spdlog::error("Błąd podczas tworzenia bazy {}: {}", name, e.what());
  }
}

void create_tables_if_not_exists() {
  try {
    auto c = db::Conn::open(5);
    // The order of this list matters: servers and repositories come before the plans that refer to
    // them. No transaction surrounds the loop, so tables created before a failure remain and the
    // next pass carries on from there.
    for (const char* s :
         {kCreateSettings, kCreateUsers, kCreateDbServers, kCreateRepositories, kCreateBackupPlans})
      c.exec(s);
    spdlog::info("Tabele settings i users zostały utworzone lub już istnieją.");
  } catch (const std::exception& e) {
    // Logged, not rethrown. If db_servers is missing afterwards, ensure_db_servers_columns fails
    // on it and ends the pass.
    spdlog::error("Błąd podczas tworzenia tabel: {}", e.what());
  }
}

void ensure_users_columns() {
  try {
    auto c = db::Conn::open(5);
    // Must stay outside a transaction: after the first failed statement PostgreSQL would reject
    // the rest of the block, and an existing column is an expected failure here.
    for (const auto& col : kUsersColumns) {
      try {
        // Plain ADD COLUMN: an existing column is told apart by its SQLSTATE, never by message text.
        c.exec(std::string("ALTER TABLE users ADD COLUMN ") + col.name + " " + col.definition);
        spdlog::info("ensure_users_columns: dodano kolumnę {}", col.name);
      } catch (const db::Error& e) {
        // 42701 is PostgreSQL's duplicate_column, the normal answer for each column once an
        // earlier pass has added it.
        if (e.sqlstate() == "42701") {
          spdlog::debug("ensure_users_columns: kolumna {} już istnieje", col.name);
          continue;
        }
        spdlog::warn("ensure_users_columns: błąd dodawania kolumny {}: {}", col.name, e.what());
        // Goes to the outer handler, so the remaining columns and the token and audit tables are
        // left for a later pass.
        throw;
      }
    }
    // The token and audit tables are committed together; a failure in creating either undoes both.
    db::in_transaction(c, [&] {
      c.exec(kCreateResetTokens);
      c.exec(kCreateAuditLog);
      for (const char* idx : kAuditIndexes) {
        // A failed statement would abort the whole transaction and take both new tables with it.
        // Rolling back to the savepoint confines the loss to one index, and the loop goes on to
        // the next.
        c.exec("SAVEPOINT audit_idx");
        try {
          c.exec(idx);
          c.exec("RELEASE SAVEPOINT audit_idx");
        } catch (const db::Error&) {
          c.exec("ROLLBACK TO SAVEPOINT audit_idx");
        }
      }
    });
  } catch (const std::exception& e) {
    // Not rethrown, so the pass continues; a token or audit table that is still missing is caught
    // by check_promised_tables.
    spdlog::warn("ensure_users_columns: {}", e.what());
  }
}

void ensure_db_servers_columns() {
  try {
    auto c = db::Conn::open(5);
    // The closing UPDATE needs the engine column added above it, and being in the same transaction
    // it is never left half done. Rows whose engine is NULL or just blanks, such as '  ', become
    // 'postgres'; other values stay.
    in_transaction(
        c, {
               "ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS engine VARCHAR(20) DEFAULT 'postgres'",
               "ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS instance VARCHAR(128)",
               "ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS native_backup_path VARCHAR(512)",
               "ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS trust_server_certificate BOOLEAN DEFAULT false",
               "ALTER TABLE db_servers ADD COLUMN IF NOT EXISTS allow_unencrypted_driver BOOLEAN DEFAULT false",
               "UPDATE db_servers SET engine = 'postgres' WHERE engine IS NULL OR TRIM(engine) = ''",
           });
  } catch (const std::exception& e) {
    spdlog::warn("ensure_db_servers_columns: {}", e.what());
    throw;
  }
}

// Shared by the plan step and ensure_chart_cache_table, so the table and its index are made the
// same way on both roads.
static void create_chart_cache(db::Conn& c) {
  c.exec(kCreateChartCache);
  c.exec("CREATE INDEX IF NOT EXISTS idx_chart_cache_db_repo ON chart_cache (database_name, repository_id)");
}

void ensure_backup_plans_columns() {
  try {
    auto c = db::Conn::open(5);
    // Without a surrounding transaction, columns added before a failure stay, and IF NOT EXISTS
    // lets the next pass skip them.
    for (const auto& col : kPlanColumns)
      c.exec(std::string("ALTER TABLE backup_plans ADD COLUMN IF NOT EXISTS ") + col.name + " " +
             col.definition);
    // Has to follow the loop, which creates this column as VARCHAR(8) where it is missing.
    // Repeating it on a column already at 16 is harmless.
    c.exec("ALTER TABLE backup_plans ALTER COLUMN native_backup_type TYPE VARCHAR(16)");
    // chart_cache has no step of its own in run_pass; this call is what makes it part of the pass.
    create_chart_cache(c);
  } catch (const std::exception& e) {
    spdlog::warn("ensure_backup_plans_columns: {}", e.what());
    throw;
  }
}

// Makes the table without a full pass. Errors go straight to the caller, with no log line from
// here.
void ensure_chart_cache_table() {
  auto c = db::Conn::open(5);
  create_chart_cache(c);
}

void ensure_repositories_columns() {
  try {
    auto c = db::Conn::open(5);
    // Existing rows get 'filesystem' as well, the same default get_repository_storage_type gives.
    c.exec("ALTER TABLE repositories ADD COLUMN IF NOT EXISTS storage_type VARCHAR(20) DEFAULT 'filesystem'");
    c.exec("ALTER TABLE repositories ADD COLUMN IF NOT EXISTS config_json TEXT");
    try {
      c.exec("ALTER TABLE repositories ALTER COLUMN path TYPE VARCHAR(512)");
    } catch (const db::Error&) {
      // Widening is retried on every pass; a failure here changes nothing else.
    }
  } catch (const std::exception& e) {
    // Not rethrown: the pass goes on to the report tables even when these columns could not be
    // added.
    spdlog::warn("ensure_repositories_columns: {}", e.what());
  }
}

void ensure_operation_jobs_schema() {
  try {
    auto c = db::Conn::open(5);
    // Creates or completes the table before the widening below looks at its columns. In the index,
    // NULLS LAST puts jobs without a finish time at the end; PostgreSQL's DESC would otherwise
    // list them first.
    in_transaction(c, {
                          kCreateOperationJobs,
                          "CREATE INDEX IF NOT EXISTS idx_operation_jobs_finished ON operation_jobs "
                          "(finished_at DESC NULLS LAST)",
                          "CREATE INDEX IF NOT EXISTS idx_operation_jobs_plan ON operation_jobs (plan_id)",
                          // The servers and database a row is about, so allow lists can filter history.
                          "ALTER TABLE operation_jobs ADD COLUMN IF NOT EXISTS scope_json TEXT",
                          // What a run changed in what its file asked for, kept whole with the job.
                          "ALTER TABLE operation_jobs ADD COLUMN IF NOT EXISTS changes_json TEXT",
                          // The panel process that runs it (panel_processes).
                          "ALTER TABLE operation_jobs ADD COLUMN IF NOT EXISTS process_id BIGINT",
                          // What a restart said of the run, by its texts' keys (read per reader).
                          "ALTER TABLE operation_jobs ADD COLUMN IF NOT EXISTS said_json TEXT",
                      });
    // Byte counts and long runs pass INTEGER: older tables get the counters widened once.
    auto narrow = c.exec(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'operation_jobs' AND data_type = 'integer' AND column_name IN "
        "('progress', 'done', 'total', 'ok_count', 'error_count', 'elapsed_sec')");
    // The names come from the catalogue but are limited to the six in the query, so they can be
    // pasted into SQL. An old table with INTEGER progress and done gives two ALTERs; a table
    // created with kCreateOperationJobs gives none.
    std::vector<std::string> widen;
    for (const auto& r : narrow)
      widen.push_back("ALTER TABLE operation_jobs ALTER COLUMN " + r[0].value_or("") + " TYPE BIGINT");
    // Changing INTEGER to BIGINT makes PostgreSQL rewrite the table under an exclusive lock, so no
    // transaction is opened when nothing is narrow. With several columns, either all are widened
    // or none.
    if (!widen.empty()) db::in_transaction(c, [&] {
        for (const auto& w : widen) c.exec(w);
      });
  } catch (const std::exception& e) {
    spdlog::warn("ensure_operation_jobs_schema: {}", e.what());
    throw;
  }
}

void ensure_backup_artifacts_schema() {
  try {
    auto c = db::Conn::open(5);
    // The first index ends in finished_at DESC, so the newest backup of one type for one database
    // is found at its front. The second gathers the artifacts of one backup set.
    in_transaction(
        c, {
               kCreateBackupArtifacts,
               "CREATE INDEX IF NOT EXISTS idx_backup_artifacts_chain ON backup_artifacts "
               "(server_id, database_name, backup_type, finished_at DESC)",
               "CREATE INDEX IF NOT EXISTS idx_backup_artifacts_set ON backup_artifacts (backup_set_id)",
           });
  } catch (const std::exception& e) {
    spdlog::warn("ensure_backup_artifacts_schema: {}", e.what());
    throw;
  }
}

void ensure_written_backups_schema() {
  try {
    auto c = db::Conn::open(5);
    // The digest is part of the unique key, so a file name written again with other content gets
    // its own row. repository_id is not part of it: the same archive in a second repository
    // conflicts with the first row. server_id is NOT NULL with default 0, because NULLs would
    // count as distinct and let duplicates in.
    c.exec(kCreateWrittenBackups);
  } catch (const std::exception& e) {
    spdlog::warn("ensure_written_backups_schema: {}", e.what());
    throw;
  }
}

//! Adds `column` to `table` when it lacks it: asked first, since an ALTER takes the table's strongest
//! lock even when it changes nothing, and these run before every use of the table.
static void add_column_once(db::Conn& c, const char* table, const char* column, const char* type) {
  const auto r = c.exec(
      "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
      "AND column_name = $2",
      {db::txt(table), db::txt(column)});
  // The count arrives as text; anything but "0" means the column is there and no lock on the table
  // is needed.
  if (!r.empty() && r[0][0].value_or("0") != "0") return;
  // IF NOT EXISTS still matters: another process may add the column between the question and this
  // statement.
  c.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN IF NOT EXISTS " + column + " " + type);
}

void ensure_process_schema() {
  try {
    auto c = db::Conn::open(5);
    // The two columns below are absent from the CREATE text, so a new table gets them here just as
    // an old one does. Rows written before they existed keep NULL in both.
    c.exec(kCreatePanelProcesses);
    // Until when the process proves itself alive (renewed by the metadata server's clock); none: a
    // panel from before the leases, whose lock alone counts.
    add_column_once(c, "panel_processes", "lease_until", "TIMESTAMPTZ");
    // The machine it runs on (host name, boot, process namespace): where its death can be proven.
    add_column_once(c, "panel_processes", "host_key", "TEXT");
  } catch (const std::exception& e) {
    spdlog::warn("ensure_process_schema: {}", e.what());
    throw;
  }
}

void ensure_swap_journal_schema() {
  // Once per metadata database and process: every journal write asks, a restore writes a dozen.
  static std::mutex ensured_mutex;
  // Lives as long as the process. Keyed by server and database, so work against another metadata
  // database runs the step again.
  static std::set<std::string> ensured;
  const auto server = db::metadata_server();
  // The '\0' separators keep the parts apart. Without them host "h1" with port 5432 and host "h"
  // with port 15432 would both start "h15432".
  const std::string key =
      server.host + '\0' + std::to_string(server.port) + '\0' + db::metadata_database_name();
  {
    // Held for the lookup, not for the database work. Two first callers may therefore both run the
    // statements, which are written to be repeated.
    std::lock_guard lock(ensured_mutex);
    if (ensured.count(key)) return;
  }
  try {
    auto c = db::Conn::open(5);
    // The partial index covers open rows alone, so it stays small as closed journal rows pile up.
    in_transaction(c, {kCreateSwapJournal,
                       "CREATE INDEX IF NOT EXISTS idx_swap_journal_open ON swap_journal (server_key) WHERE is_open"});
    // The panel process that owns the row's run (panel_processes); none: a panel from before the marks.
    add_column_once(c, "swap_journal", "process_id", "BIGINT");
    // The job whose run made the row (operation_jobs): a killed run's record says what became of it.
    add_column_once(c, "swap_journal", "job_id", "TEXT");
    // Reached after all statements succeeded. A failure leaves the key out, and the next call
    // tries again.
    std::lock_guard lock(ensured_mutex);
    ensured.insert(key);
  } catch (const std::exception& e) {
    spdlog::warn("ensure_swap_journal_schema: {}", e.what());
    throw;
  }
}

// The span points at a static array, so it stays valid for the life of the program.
std::span<const char* const> reports_schema_statements() { return kReportsStatements; }

std::span<const char* const> promised_tables() { return kPromisedTables; }

void ensure_reports_tables() {
  try {
    auto c = db::Conn::open(5);
    // Both tables and their indexes are committed together. The first CREATE INDEX relies on the
    // CREATE TABLE before it, so the array order must be kept.
    db::in_transaction(c, [&] {
      for (const char* st : kReportsStatements) c.exec(st);
    });
  } catch (const std::exception& e) {
    spdlog::warn("ensure_reports_schema: {}", e.what());
    throw;
  }
}

// True means a pass has completed in this process, now or earlier. False means that this attempt
// failed or that the last one is too recent to repeat; the caller may simply ask again later.
// `force` skips both the remembered success and the waiting time, but still waits for the lock.
bool ensure_application_schema(bool force) {
  if (!force && g_schema_ready.load()) return true;
  auto gated = [&](double now) {
    // An attempt that started at 100.0 blocks unforced callers until 100.0 + SCHEMA_RETRY_SEC; a
    // stored 0.0 blocks nobody.
    const double last = g_schema_last_attempt.load();
    return !force && last != 0.0 && now - last < SCHEMA_RETRY_SEC;
  };
  // Asked before locking, so during an outage callers get false at once instead of queueing behind
  // a pass that waits on connections.
  if (gated(now_seconds())) return false;
  std::lock_guard<std::mutex> g(g_schema_ensure_lock);
  // Asked again, because another thread may have finished the pass while this one waited for the
  // lock.
  if (!force && g_schema_ready.load()) return true;
  // Likewise for failure: a thread that waited through a failed pass does not start another
  // straight away.
  if (gated(now_seconds())) return false;
  // Stored before the pass, so a failed attempt counts too and the waiting time runs from its
  // start.
  g_schema_last_attempt.store(now_seconds());
  try {
    run_pass();
  } catch (const std::exception& e) {
    spdlog::warn("ensure_application_schema: {}", e.what());
    return false;
  } catch (...) {
    // Catches what is not a std::exception, so nothing thrown by the pass or its test replacement
    // reaches the caller.
    spdlog::warn("ensure_application_schema: unknown error");
    return false;
  }
  // Must come after run_pass has returned; set earlier, it would let other threads use tables that
  // are not there yet.
  g_schema_ready.store(true);
  spdlog::info("ensure_application_schema: schemat aplikacji gotowy");
  return true;
}

void reset_schema_state_for_tests(std::function<void()> pass) {
  // Waits for a running pass to end, so that pass cannot mark the schema ready after the reset.
  std::lock_guard<std::mutex> g(g_schema_ensure_lock);
  g_schema_ready.store(false);
  g_schema_last_attempt.store(0.0);
  std::lock_guard<std::mutex> g2(g_pass_override_lock);
  // An empty function brings the real pass back.
  g_pass_override = std::move(pass);
}

}  // namespace brenmoor::metadata
