#include "jobs_fixture.h"

#include <spdlog/spdlog.h>

#include "metadata/metadata_db.h"

namespace brenmoor::app::jobs::testing {

void use_unreachable_metadata() {
  base::MetadataConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = 1;
  s.user = "postgres";
  metadata::db::set_metadata_server(s);
}

void restore_metadata() { metadata::db::set_metadata_server(std::nullopt); }

void RegistryTest::SetUp() {
  // spdlog builds its registry on first use; do that here, not first on a worker thread (the
  // uninstrumented library hides its own synchronisation from ThreadSanitizer).
  spdlog::default_logger_raw();
  use_unreachable_metadata();
  reset_registry_for_tests();
  set_job_concurrency_source_for_tests([this] { return concurrency_; });
}

void RegistryTest::TearDown() {
  reset_registry_for_tests();
  set_job_concurrency_source_for_tests(nullptr);
  set_registry_clock_for_tests(nullptr);
  restore_metadata();
}

}  // namespace brenmoor::app::jobs::testing
