/*
 * Points the process-wide metadata settings at a temporary PostgreSQL database for each test and
 * puts them back afterwards. Derived fixtures must call both SetUp and TearDown of this class.
 */
#pragma once
// A scratch metadata database with the operation_jobs table, and a fresh registry.
#include <memory>

#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "jobs_fixture.h"
#include "support/test_env.h"

namespace brenmoor::app::jobs::testing {

class PgJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRENMOOR_REQUIRE_PG(pg);
    db_ = std::make_unique<::brenmoor::testing::ScratchPgDatabase>(pg);
    base::MetadataConnectionSettings s;
    s.host = pg.host;
    s.port = pg.port;
    s.user = pg.user;
    s.password = pg.password;
    metadata::db::set_metadata_server(s);
    metadata::db::set_metadata_database_name_for_tests(db_->name());
    // Must follow the two settings above, which choose the server and database the table is
    // created in.
    metadata::ensure_operation_jobs_schema();
    reset_registry_for_tests();
    // Four slots let a test hold several jobs at once.
    set_job_concurrency_source_for_tests([] { return std::optional<std::string>("4"); });
  }
  void TearDown() override {
    reset_registry_for_tests();
    set_job_concurrency_source_for_tests(nullptr);
    set_registry_clock_for_tests(nullptr);
    set_test_restore_report_sink(nullptr);
    metadata::db::set_metadata_server(std::nullopt);
    metadata::db::set_metadata_database_name_for_tests("Brenmoor");
    // The database object goes last, once the global settings no longer name it.
    db_.reset();
  }
  std::string scalar(const std::string& sql) { return db_->scalar(sql); }
  void exec(const std::string& sql) { db_->exec(sql); }

  std::unique_ptr<::brenmoor::testing::ScratchPgDatabase> db_;
};

}  // namespace brenmoor::app::jobs::testing
