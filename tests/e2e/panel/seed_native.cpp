// The native SQL Server pages' seed: one SQL Server with a catalogued chain (FULL, DIFF, two LOGs)
// of "Sales" and a FULL of "Inventory", a PostgreSQL server and a local repository.
#include <filesystem>

#include "base/env.h"
#include "e2e/panel/test_panel.h"
#include "metadata/master_key.h"
#include "metadata/schema.h"
#include "util/crypto.h"

namespace brenmoor::e2e_panel {
namespace {

namespace fs = std::filesystem;
namespace md = metadata;

// Fills the catalogue with rows alone: no database server is contacted besides the metadata
// database, and no backup file is written. The rows hang together through fixed ids, as the
// artifacts refer to server 7 and repository 1, so those two must be inserted first. The Sales
// backups then refer to the id returned for their full backup.
class NativeSeed : public Seed {
 public:
  std::string landing() const override { return "/native_mssql"; }

  void prepare(Stage& st) override {
    base::env_set("KELTO_TEMP_DIR", (st.work / "staging").string());
    fs::create_directories(st.work / "staging");
  }

  void fill(Stage& st) override {
    auto& db = *st.db;
    md::ensure_backup_artifacts_schema();
    const std::string sealed = "'\\x" + util::hex_encode(md::seal_secret("pw")) + "'::bytea";
    // Names under .test are reserved and belong to no real host. Both servers share one sealed
    // placeholder password.
    db.exec(
        "INSERT INTO db_servers (id, name, host, port, username, password, engine, native_backup_path) "
        "VALUES "
        "(7, 'Production SQL', 'sql01.example.test', 1433, 'sa', " +
        sealed +
        ", 'mssql', '/var/opt/mssql/backup'), "
        "(8, 'Reports PG', 'pg01.example.test', 5432, 'postgres', " +
        sealed + ", 'postgres', NULL)");
    db.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'Local disk', '" +
            (st.work / "repo").string() + "')");
    // The parent and the two LSNs go into the statement without quotes, so the text "NULL" becomes
    // an SQL NULL and digits become a number. The remaining texts are quoted here, so callers pass
    // them bare.
    const auto add = [&](const std::string& db_name, const std::string& type, const std::string& file,
                         const std::string& finished, const std::string& parent, const std::string& first,
                         const std::string& last, long long size, bool enc) {
      return db.scalar(
          "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, "
          "backup_type, "
          "parent_artifact_id, file_name, storage_path, size_bytes, first_lsn, last_lsn, finished_at, "
          "extras_json) "
          "VALUES (7, 1, '" +
          db_name + "', gen_random_uuid(), '" + type + "', " + parent + ", '" + file + "', '/repo/" + file +
          "', " + std::to_string(size) + ", " + first + ", " + last + ", '" + finished +
          "', '{\"encrypted\": " + (enc ? "true" : "false") + "}') RETURNING id");
    };
    // The returned id is the parent of the diff and of both logs; the second log does not point to
    // the first.
    const std::string full =
        add("Sales", "full", "Sales_full_2026-12-20_01-00-00.bak.qzenc", "2026-12-20 01:04:11+00", "NULL",
            "31000000012300001", "31000000015600001", 734003200, true);
    add("Sales", "diff", "Sales_diff_2026-12-21_01-00-00.diff", "2026-12-21 01:01:40+00", full,
        "31000000016000001", "31000000019000001", 52428800, false);
    // The LSN ranges join without a gap: the diff ends at 31000000019000001 where this log begins,
    // and this log ends at 31000000020000001 where the next begins.
    add("Sales", "log", "Sales_log_2026-12-21_06-00-00.trn", "2026-12-21 06:00:12+00", full,
        "31000000019000001", "31000000020000001", 8388608, false);
    add("Sales", "log", "Sales_log_2026-12-21_12-00-00.trn", "2026-12-21 12:00:09+00", full,
        "31000000020000001", "31000000021000001", 9437184, false);
    // A full backup with no parent and no LSNs, so it stands outside any chain.
    add("Inventory", "full", "Inventory_full_2026-12-19_01-00-00.bak", "2026-12-19 01:10:00+00", "NULL",
        "NULL", "NULL", 1048576, false);
  }
};

}  // namespace

std::unique_ptr<Seed> native_seed() { return std::make_unique<NativeSeed>(); }

}  // namespace brenmoor::e2e_panel
