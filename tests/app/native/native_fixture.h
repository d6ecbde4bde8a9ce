#pragma once
// A scratch metadata database with the catalogue, and rows of it written the way a run writes them.
#include <string>

#include "metadata/metadata_fixture.h"

namespace brenmoor::app::native::testing {

class NativeDb : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    migrate();
  }
  struct Row {
    std::string type = "full";
    std::string finished = "2024-05-01 10:00:00+00";  // "" for NULL
    std::string parent = "NULL";
    std::string first_lsn = "NULL", last_lsn = "NULL";
    std::string status = "OK", format = "native", engine = "mssql";
    int server = 7;
    std::string db = "Sales";
    std::string extras = "NULL";
    std::string size = "100";
  };
  long long add(const Row& r) {
    static int n = 0;
    const std::string fin = r.finished.empty() ? "NULL" : "'" + r.finished + "'";
    return std::stoll(scalar(
        "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
        "parent_artifact_id, file_name, storage_path, size_bytes, first_lsn, last_lsn, finished_at, status, engine, "
        "format, extras_json) VALUES (" +
        std::to_string(r.server) + ", 1, '" + r.db + "', gen_random_uuid(), '" + r.type + "', " + r.parent + ", 'f" +
        std::to_string(++n) + "." + r.type + "', '/repo/f', " + r.size + ", " + r.first_lsn + ", " + r.last_lsn +
        ", " + fin + ", '" + r.status + "', '" + r.engine + "', '" + r.format + "', " + r.extras + ") RETURNING id"));
  }
};

}  // namespace brenmoor::app::native::testing
