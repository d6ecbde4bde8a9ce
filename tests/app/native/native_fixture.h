/*
 * Builds a scratch metadata database in layers and lets tests script a SQL Server for it:
 * add_artifact writes catalogue rows, NativeDb migrates the schema, and NativeRun adds servers,
 * folders and hooks. A test queues the statements it expects on fake_.server, and the code under
 * test reaches that same server through the adapter hook. The hooks are global, so NativeRun sets
 * them for each test and resets them in TearDown.
 */
#pragma once
// A scratch metadata database with the catalogue, and rows of it written the way a run writes them.
#include <functional>
#include <string>

#include "app/native/native_backup.h"
#include "db_engines/mssql/mssql_fixture.h"
#include "metadata/metadata_fixture.h"
#include "storage/repo_access.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace brenmoor::app::native::testing {

// The fields parent, first_lsn, last_lsn, size and extras go into the statement as written, so a
// caller passes SQL there: a number, NULL, or a literal with its own quotes. The text fields get
// their quotes from add_artifact and must not hold a quote themselves.
struct ArtifactRow {
  std::string type = "full";
  std::string finished = "2024-05-01 10:00:00+00";  // "" for NULL
  std::string parent = "NULL";
  std::string first_lsn = "NULL", last_lsn = "NULL";
  std::string status = "OK", format = "native", engine = "mssql";
  int server = 7;
  std::string db = "Sales";
  std::string extras = "NULL";
  std::string size = "100";
  std::string storage = "/repo/f";
  std::string file = "";  // empty: a fresh name
};

//! Inserts one catalogue row through `scalar` (a query returning its first value); returns its id.
inline long long add_artifact(const std::function<std::string(const std::string&)>& scalar, const ArtifactRow& r) {
  // Shared by the whole test process and moved on only for rows without a file name: the first
  // such full row becomes f1.full, a log row after it f2.log.
  static int n = 0;
  const std::string fin = r.finished.empty() ? "NULL" : "'" + r.finished + "'";
  return std::stoll(scalar(
      "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
      "parent_artifact_id, file_name, storage_path, size_bytes, first_lsn, last_lsn, finished_at, status, engine, "
      "format, extras_json) VALUES (" +
      std::to_string(r.server) + ", 1, '" + r.db + "', gen_random_uuid(), '" + r.type + "', " + r.parent + ", '" +
      (r.file.empty() ? std::string("f").append(std::to_string(++n)).append(".").append(r.type) : r.file) + "', '" + r.storage + "', " + r.size +
      ", " + r.first_lsn + ", " + r.last_lsn + ", " + fin + ", '" + r.status + "', '" + r.engine + "', '" + r.format +
      "', " + r.extras + ") RETURNING id"));
}

class NativeDb : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it is checked
    // here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    migrate();
  }
  using Row = ArtifactRow;
  long long add(const Row& r) {
    return add_artifact([this](const std::string& q) { return scalar(q); }, r);
  }
};

//! SQL Server 7 ("prod", the scripted fake) with its backup folder, a PostgreSQL server 8 and the
//! local repository 1, with the runs' clock and staging names fixed.
class NativeRun : public NativeDb {
 protected:
  void SetUp() override {
    NativeDb::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    work_ = util::ScopedTempPath::folder();
    sql_dir_ = work_.path() / "mssql-backup";
    repo_ = work_.path() / "repo";
    std::filesystem::create_directories(sql_dir_);
    std::filesystem::create_directories(repo_);
    env_.set("KELTO_MSSQL_NATIVE_STAGING", nullptr);
    env_.set("KELTO_TEMP_DIR", (work_.path() / "tmp").string());
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password, native_backup_path) VALUES (7, "
         "'prod', 'mssql', 'db1', 1433, 'panel', " + sealed_literal("s3cret") + ", '" + sql_dir_.string() + "')");
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (8, 'pg', 'postgres', "
         "'db1', 5432, 'u', " + sealed_literal("p") + ")");
    exec("INSERT INTO repositories (id, name, path) VALUES (1, 'local', '" + repo_.string() + "')");
    // Captured by the hook below so that each adapter a run makes answers from the one script and
    // log the test holds.
    auto server = fake_.server;
    native_hooks().adapter = [server](const base::ServerCredentials& c) {
      brenmoor::testing::MssqlFake f;
      f.server = server;
      return std::make_unique<db_engines::MssqlAdapter>(f.adapter(c));
    };
    native_hooks().now = [] {
      return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} + std::chrono::minutes{8} +
             std::chrono::seconds{9};
    };
    // Fixes the staging folder's name to restore_r1, which tests spell out in the statements they
    // expect.
    native_hooks().run_id = [] { return std::string("r1"); };
  }
  void TearDown() override {
    reset_native_hooks_for_tests();
    NativeDb::TearDown();
  }

  brenmoor::testing::MssqlFake fake_;
  util::ScopedTempPath work_;
  std::filesystem::path sql_dir_, repo_;
  brenmoor::testing::ScopedEnv env_;
};

}  // namespace brenmoor::app::native::testing
