#pragma once
// What the upload tests share: a script made an uploaded archive, and a test database made from a
// script uploaded beside server 7's backups, as the page starts one.

#include <filesystem>
#include <string>

namespace brenmoor::testing {

//! `sql` written as "upload.sql" in `work` and archived, encrypted with the backup key, as
//! `staging`/"upload.kvz" (where an upload waits for its restore); its path.
std::filesystem::path staged_upload(const std::filesystem::path& work, const std::filesystem::path& staging,
                                    const std::string& sql);

struct TestDbRun {
  std::string job_id;  // "create_test_db-<source>"
  std::string status;  // what run_create_test_db answered
};

//! Writes `script` as "upload.sql" into `repo`/server_7/`source` and makes the test database
//! `source`_test from it in its own job, as an administrator would; the job is released with the
//! run's status.
TestDbRun make_test_db_from_upload(const std::filesystem::path& repo, const std::string& source,
                                   const std::string& script);

}  // namespace brenmoor::testing
