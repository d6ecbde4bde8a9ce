/*
 * Writes upload files for restore tests and takes one test-database run through its whole job. One
 * helper packs a script into an encrypted archive. The other saves a plain script in the server's
 * folder, acquires a job, runs the creation under it and releases it with the answer.
 */
#include "test_db_from_upload.h"

#include <fstream>

#include "app/jobs/registry.h"
#include "app/restore/test_database.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"

namespace brenmoor::testing {

std::filesystem::path staged_upload(const std::filesystem::path& work, const std::filesystem::path& staging,
                                    const std::string& sql) {
  const std::filesystem::path plain = work / "upload.sql";
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before the
  // archiver reads it.
  std::ofstream(plain, std::ios::binary | std::ios::trunc) << sql;
  const std::filesystem::path out = staging / "upload.kvz";
  archive::create_archive(plain.string(), out.string(), metadata::_backup_encryption_key());
  return out;
}

TestDbRun make_test_db_from_upload(const std::filesystem::path& repo, const std::string& source,
                                   const std::string& script) {
  const std::filesystem::path folder = repo / "server_7" / source;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "upload.sql", std::ios::binary) << script;
  TestDbRun run{"create_test_db-" + source, {}};
  app::jobs::JobFields f;
  f.kind = "restore";
  f.server_id = 7;
  // A job that was not acquired must not be released, so this path returns early.
  if (!app::jobs::_acquire_job(run.job_id, "create_test_db:" + source, f)) return {run.job_id, "not started"};
  app::restore::TestDbRequest r;
  r.source_db = source;
  r.test_db = source + "_test";
  r.file = "upload.sql";
  r.server_id = "7";
  r.repository_id = 1;
  r.user = "ola";
  r.job_id = run.job_id;
  r.administrator = true;
  {
    // The braces end this scope before the job is released.
    const app::jobs::JobThreadScope scope(run.job_id);
    run.status = app::restore::run_create_test_db(r);
  }
  app::jobs::_release_job(run.job_id, run.status);
  return run;
}

}  // namespace brenmoor::testing
